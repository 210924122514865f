"""pel beside C on the built-in board, in one run: one read() beside one
ZAM_ctrl of the same command, and read_into_direct of 1, 16 and 256 MiB from
the external source beside the same block read from C, with the peak memory of
a transfer.

    PYTHONPATH=build/python:build/benchmarks/python /usr/bin/python3 \\
        benchmarks/python/bench_python.py [--repetitions N]

Figures are medians of interleaved repetitions, with min and max. Goals: a
read() at most 500 ns more than C's; at least 0.9 of C's MiB/s; peak memory at
most 1.1 x the buffer.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy

# Before any board is opened: the run's board is its own and goes with the run.
if "PEL_BENCH_CHILD" not in os.environ:
    os.environ["PEL_OBJECT_NAMESPACE"] = f"bench_python_{os.getpid()}"

import pel  # noqa: E402
import pel_bench_native  # noqa: E402

EXTERNAL_SOURCE = 5
FIFO_DATA = 1
TYPE_ID = 0x100
READS_PER_REPETITION = 200_000
MIB = 1 << 20
SIZES_MIB = (1, 16, 256)
READ_GOAL_NS = 500.0
THROUGHPUT_GOAL = 0.9
PEAK_GOAL = 1.1


def cpu_model() -> str:
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def spread(values: list[float]) -> str:
    return (f"median {statistics.median(values):10.1f}"
            f"  min {min(values):10.1f}"
            f"  max {max(values):10.1f}")


def python_read_ns(reg: pel.RegService) -> float:
    read = reg.read
    start = time.perf_counter_ns()
    for _ in range(READS_PER_REPETITION):
        read(0, TYPE_ID)
    return (time.perf_counter_ns() - start) / READS_PER_REPETITION


def bench_read(reg: pel.RegService, repetitions: int) -> None:
    c_ns: list[float] = []
    py_ns: list[float] = []
    for _ in range(repetitions):
        c_ns.append(pel_bench_native.ctrl_read_ns(reg.handle, 0, TYPE_ID,
                                                  READS_PER_REPETITION))
        py_ns.append(python_read_ns(reg))
    extra = [p - c for p, c in zip(py_ns, c_ns)]
    print(f"read(0, 0x100), {repetitions} repetitions of "
          f"{READS_PER_REPETITION} calls, ns per call:")
    print(f"  ZAM_ctrl from C      {spread(c_ns)}")
    print(f"  RegService.read      {spread(py_ns)}")
    print(f"  difference           {spread(extra)}   "
          f"goal at most {READ_GOAL_NS:.0f}")


def bench_transfers(reg: pel.RegService, repetitions: int) -> None:
    print("read_into_direct from the external source, MiB/s:")
    for size_mib in SIZES_MIB:
        size = size_mib * MIB
        # One touched array for both sides: the same pages (and the same
        # transparent huge pages, which numpy asks for) under C and pel.
        array = numpy.ones(size, numpy.uint8)
        c_rate: list[float] = []
        py_rate: list[float] = []
        for _ in range(repetitions):
            c_rate.append(size_mib / pel_bench_native.read_seconds(
                reg.handle, EXTERNAL_SOURCE, FIFO_DATA, array))
            start = time.perf_counter()
            reg.read_into_direct(EXTERNAL_SOURCE, FIFO_DATA, array)
            py_rate.append(size_mib / (time.perf_counter() - start))
        ratios = [p / c for p, c in zip(py_rate, c_rate)]
        print(f"  {size_mib:3d} MiB  C          {spread(c_rate)}")
        print(f"  {size_mib:3d} MiB  pel        {spread(py_rate)}")
        print(f"  {size_mib:3d} MiB  pel / C    "
              f"median {statistics.median(ratios):10.3f}"
              f"  min {min(ratios):10.3f}  max {max(ratios):10.3f}   "
              f"goal at least {THROUGHPUT_GOAL}")
        del array


def peak_rss_kib() -> int:
    """This process's peak resident memory. Not ru_maxrss: that one keeps the
    peak of the parent that started the process."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def peak_growth_kib(size: int) -> int:
    """Peak RSS growth of one transfer into a new array, in a fresh process."""
    with pel.Shell() as shell, shell.open(shell.boards[0].id) as board:
        reg = board.capture("REG0")
        reg.read_into_direct(EXTERNAL_SOURCE, FIFO_DATA, bytearray(4096))
        before = peak_rss_kib()
        array = numpy.empty(size, numpy.uint8)
        reg.read_into_direct(EXTERNAL_SOURCE, FIFO_DATA, array)
        after = peak_rss_kib()
        del array
    return after - before


def bench_peak(repetitions: int) -> None:
    size = SIZES_MIB[-1] * MIB
    ratios: list[float] = []
    for _ in range(repetitions):
        child = subprocess.run(
            [sys.executable, __file__, "--peak-child", str(size)],
            env={**os.environ, "PEL_BENCH_CHILD": "1"}, check=True,
            capture_output=True, text=True)
        ratios.append(int(child.stdout) * 1024 / size)
    print(f"peak memory of a {SIZES_MIB[-1]} MiB read_into_direct in a fresh "
          f"process, x the buffer:")
    print(f"  median {statistics.median(ratios):.3f}  min {min(ratios):.3f}  "
          f"max {max(ratios):.3f}   goal at most {PEAK_GOAL}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=15)
    parser.add_argument("--peak-child", type=int, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.peak_child:
        print(peak_growth_kib(arguments.peak_child))
        return 0
    print(f"CPU: {cpu_model()}")
    print(f"Python {sys.version.split()[0]}, numpy {numpy.__version__}")
    try:
        with pel.Shell() as shell, shell.open(shell.boards[0].id) as board:
            with board.capture("REG0") as reg:
                bench_read(reg, arguments.repetitions)
                bench_transfers(reg, max(3, arguments.repetitions // 3))
        bench_peak(5)
    finally:
        if not pel_bench_native.remove_namespace(
                os.environ["PEL_OBJECT_NAMESPACE"]):
            print("could not remove the benchmark's board", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
