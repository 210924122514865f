"""Checks of the built-in simulated board with pel, to copy and adapt.

Run with pytest, pel importable (PYTHONPATH=build/python from the build tree):

    PYTHONPATH=build/python /usr/bin/python3 -m pytest examples/test_board.py
"""

from __future__ import annotations

from typing import Iterator

import numpy
import pytest

import pel

LOOPBACK_OUTPUT = 1   # "FIFO: output, internal": what is put here...
LOOPBACK_INPUT = 3    # ... is got from here
FIFO_DATA = 1         # the direct register of a FIFO's data


@pytest.fixture
def reg() -> Iterator[pel.RegService]:
    with pel.Shell() as shell:
        # The board keeps what an earlier run left in it, as a powered one
        # does: start it afresh (refused while another process has it open).
        shell.reset(shell.boards[0].id)
        with shell.open(shell.boards[0].id) as board, \
                board.capture("REG0") as service:
            yield service


def test_counter_pattern_through_the_loopback(reg: pel.RegService) -> None:
    size = pel.describe_fifo(reg, LOOPBACK_OUTPUT).size
    assert size is not None
    sent = pel.counter_pattern(16, size)
    reg.write_block_direct(LOOPBACK_OUTPUT, FIFO_DATA, sent)
    received = numpy.empty_like(sent)
    reg.read_into_direct(LOOPBACK_INPUT, FIFO_DATA, received)
    assert numpy.array_equal(received, sent)
    assert pel.read_status(reg, LOOPBACK_INPUT).empty


def test_soak_test_of_a_general_purpose_register(reg: pel.RegService) -> None:
    result = pel.soak_test(reg, 0, 0x200, 0xABCD, passes=100, pause=0.001)
    assert result.mismatches == 0, result.first
