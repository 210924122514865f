"""A Python process and pel_cli on the same board: each sees what the other
wrote, and the dialog's own texts and counter bytes match pel's."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

import numpy

import pel

LOOPBACK_OUTPUT, LOOPBACK_INPUT = 1, 3
FIFO_DATA = 1
FIFO_BYTES = 32768


def pel_cli(*arguments: str, cwd: pathlib.Path) -> list[str]:
    """Runs pel_cli on the same namespace's board; its result lines."""
    done = subprocess.run([os.environ["PEL_CLI"], *arguments], cwd=cwd,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_writes_are_seen_both_ways(reg: pel.RegService,
                                   tmp_path: pathlib.Path) -> None:
    reg.write(4, 0x2A0, 0xBEEF)
    assert pel_cli("read", "4", "2A0", cwd=tmp_path) == ["0x02A0 = 0xBEEF"]
    assert pel_cli("write", "4", "2A1", "1234",
                   cwd=tmp_path) == ["0x02A1 := 0x1234"]
    assert reg.read(4, 0x2A1) == 0x1234


def test_fifo_data_crosses_between_the_processes(
        reg: pel.RegService, tmp_path: pathlib.Path) -> None:
    # pel_cli puts the dialog's 16-bit counter into the loopback; pel gets it.
    pel_cli("put", str(LOOPBACK_OUTPUT), "--pattern", "16", cwd=tmp_path)
    received = numpy.zeros(FIFO_BYTES, numpy.uint8)
    reg.read_into_direct(LOOPBACK_INPUT, FIFO_DATA, received)
    assert numpy.array_equal(received, pel.counter_pattern(16, FIFO_BYTES))
    # pel puts the 64-bit counter; pel_cli gets it into its data file.
    reg.write_block_direct(LOOPBACK_OUTPUT, FIFO_DATA,
                           pel.counter_pattern(64, FIFO_BYTES))
    pel_cli("get", str(LOOPBACK_INPUT), "--file", "got.bin", cwd=tmp_path)
    assert (tmp_path / "got.bin").read_bytes() == pel.counter_pattern(
        64, FIFO_BYTES).tobytes()


def test_every_counter_pattern_is_the_dialogs(
        reg: pel.RegService, tmp_path: pathlib.Path) -> None:
    for bits in (8, 16, 32, 64):
        pel_cli("put", str(LOOPBACK_OUTPUT), "--pattern", str(bits), "--size",
                "1000", cwd=tmp_path)
        assert reg.read_block_direct(LOOPBACK_INPUT, FIFO_DATA,
                                     1000) == pel.counter_pattern(
                                         bits, 1000).tobytes(), bits


def test_the_dialogs_texts_are_pels(shell: pel.Shell, reg: pel.RegService,
                                    tmp_path: pathlib.Path) -> None:
    info = shell.boards[0]
    expected = [f"board: {info.name}, DevID = 0x{info.dev_id:x}, "
                f"RevID = 0x{info.rev_id:x}, PID = {info.pid}, "
                f"Bus = {info.bus}, Dev = {info.dev}."]
    for tetrad, entry in enumerate(pel.tetrad_list(reg)):
        status = pel.read_status(reg, tetrad)
        expected += [f"tetrad {tetrad}: {entry}",
                     f"tetrad {tetrad} {pel.describe_fifo(reg, tetrad).line}",
                     f"tetrad {tetrad} status: 0x{status.hex} {status.bits}"]
    assert pel_cli("info", cwd=tmp_path) == expected


FOUR_TETRADS = """\
[board.four]
name = Four tetrads
drivers = larvon
[board.four.tetrad.0]
type = 0x01
[board.four.tetrad.1]
type = 0x41
[board.four.tetrad.2]
type = 0x5A
[board.four.tetrad.3]
type = 0x00
"""


def test_a_board_of_four_tetrads_has_four_types_in_pel_and_pel_cli(
        tmp_path: pathlib.Path) -> None:
    (tmp_path / "zam.ini").write_text(FOUR_TETRADS)
    with pel.Shell(str(tmp_path / "zam.ini")) as shell, \
            shell.open(shell.boards[0].id) as board, \
            board.capture("REG0") as reg:
        types = pel.tetrad_types(reg)
        entries = pel.tetrad_list(reg)
    assert types == [0x01, 0x41, 0x5A, 0x00]
    done = subprocess.run([os.environ["PEL_CLI"], "info"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "board has 4 tetrads\n")
    listed = [found.group(1) for found in
              map(re.compile(r"tetrad \d+: (.*)").fullmatch,
                  done.stdout.splitlines()) if found]
    assert listed == entries


def test_the_example_passes_on_a_board_an_earlier_run_left_full(
        tmp_path: pathlib.Path) -> None:
    pel_cli("put", str(LOOPBACK_OUTPUT), cwd=tmp_path)   # the loopback full
    example = pathlib.Path(__file__).parents[2] / "examples" / "test_board.py"
    # On this test's board, not in namespaces of its own as the suite runs it.
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "--rootdir", str(tmp_path), str(example)],
        cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
