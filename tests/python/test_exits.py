"""A script may end while daemon threads are still inside pel's calls: the
interpreter ends them on its way out, and the process exits 0."""

from __future__ import annotations

import pathlib
import subprocess
import sys

import pytest

RUNS = 5

PROLOGUE = """
import threading, time
import numpy
import pel
shell = pel.Shell()
board = shell.open(shell.boards[0].id)
reg = board.capture("REG0")
started = threading.Semaphore(0)
"""

# What each daemon thread sets up, and does for ever; main ends 0.2 s after
# they have all begun.
WORK = {
    "register reads": (4, "pass", "reg.read(0, 0x100)"),
    "64 MiB block reads": (2, "buffer = numpy.empty(64 << 20, numpy.uint8)",
                           "reg.read_into_direct(5, 1, buffer)"),
}


def script(threads: int, setup: str, loop: str) -> str:
    return PROLOGUE + f"""
def work():
    {setup}
    started.release()
    while True:
        {loop}
for _ in range({threads}):
    threading.Thread(target=work, daemon=True).start()
for _ in range({threads}):
    started.acquire()
time.sleep(0.2)
"""


@pytest.mark.parametrize("work", WORK)
def test_a_script_ends_with_daemon_threads_in_calls(
        work: str, tmp_path: pathlib.Path) -> None:
    code = script(*WORK[work])
    for run in range(RUNS):
        done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, f"run {run}: {done.stderr}"
