"""Threads: the GIL is let go around every shell call, so threads on two
tetrads (or one service) work side by side and a long block transfer does not
stall the others."""

from __future__ import annotations

import sys
import threading
from typing import Callable, Iterator

import numpy
import pytest

import pel

EXTERNAL_SOURCE = 5
FIFO_DATA = 1
ROUNDS = 2000


def run_together(*work: Callable[[], None]) -> None:
    """Runs each callable in a thread of its own; re-raises a failure."""
    failures: list[BaseException] = []
    start = threading.Barrier(len(work))

    def run(job: Callable[[], None]) -> None:
        try:
            start.wait()
            job()
        except BaseException as error:   # handed to the test's thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(job,)) for job in work]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def round_trips(service: pel.RegService, tetrad: int) -> Callable[[], None]:
    def work() -> None:
        for k in range(ROUNDS):
            value = (tetrad << 12 | k) & 0xFFFF
            service.write(tetrad, 0x200, value)
            assert service.read(tetrad, 0x200) == value
    return work


@pytest.fixture
def second(board: pel.Board) -> Iterator[pel.RegService]:
    with board.capture("REG0") as captured:
        yield captured


def test_two_services_on_two_tetrads(reg: pel.RegService,
                                     second: pel.RegService) -> None:
    run_together(round_trips(reg, 0), round_trips(second, 7))


def test_one_service_shared_by_two_threads(reg: pel.RegService) -> None:
    run_together(round_trips(reg, 1), round_trips(reg, 2))


@pytest.fixture
def no_forced_switches() -> Iterator[None]:
    # The interpreter then gives the GIL to another thread only where a call
    # lets go of it.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(previous)


def test_register_reads_go_on_during_a_long_block_transfer(
        reg: pel.RegService, second: pel.RegService,
        no_forced_switches: None) -> None:
    block = numpy.zeros(16 << 20, numpy.uint8)
    transfer_over = threading.Event()
    reads = [0]
    reads_during_transfers: list[int] = []

    def read_registers() -> None:
        while not transfer_over.is_set():
            assert second.read(0, 0x100) == 0x01
            reads[0] += 1

    def transfer() -> None:
        # Without forced switches no other thread runs between the two counts
        # but for a call that lets go of the GIL: only the transfer itself can.
        try:
            for _ in range(200):
                before = reads[0]
                reg.read_into_direct(EXTERNAL_SOURCE, FIFO_DATA, block)
                reads_during_transfers.append(reads[0] - before)
                if reads_during_transfers[-1] > 0:
                    break
        finally:
            transfer_over.set()

    run_together(read_registers, transfer)
    assert reads_during_transfers[-1] > 0, reads_during_transfers


def open_boards(shell: pel.Shell, board: pel.Board) -> Callable[[], object]:
    return lambda: shell.open(0)


def capture_services(shell: pel.Shell, board: pel.Board
                     ) -> Callable[[], object]:
    return lambda: board.capture("REG0")


@pytest.mark.parametrize("closing, opening", [
    ("shell", open_boards), ("shell", capture_services),
    ("board", capture_services),
], ids=["shell-boards", "shell-services", "board-services"])
def test_closing_while_another_thread_opens_children(
        closing: str,
        opening: Callable[[pel.Shell, pel.Board], Callable[[], object]]
        ) -> None:
    # Whatever the other thread got before or during the close goes with it.
    for _ in range(50):
        with pel.Shell() as shell:
            board = shell.open(0)
            make = opening(shell, board)
            children = [make() for _ in range(4)]
            started = threading.Event()

            def keep_opening() -> None:
                started.set()
                try:
                    while True:
                        children.append(make())
                except ValueError:      # closed
                    pass

            thread = threading.Thread(target=keep_opening)
            thread.start()
            started.wait()
            (shell if closing == "shell" else board).close()
            thread.join()
            assert all(child.closed for child in children)  # type: ignore


def test_two_threads_starting_a_shell_at_once_get_one() -> None:
    for _ in range(50):
        shells: list[pel.Shell] = []
        refused: list[RuntimeError] = []

        def start() -> None:
            try:
                shells.append(pel.Shell())
            except RuntimeError as error:
                refused.append(error)

        run_together(start, start)
        assert (len(shells), len(refused)) == (1, 1)
        shells[0].close()
