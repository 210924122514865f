#!/usr/bin/env python3
"""Runs every benchmark program briefly and checks that its figures cannot flatter.

    benchmarks/check_figures.py BUILD_FOLDER

Each program runs with --quick and a short minimum time, its runs written as
Google Benchmark JSON and its goals as JSON (PEL_BENCH_GOALS_JSON). Fails when

- a rate (bytes or items per second) differs by more than 5 % from the same
  work over real time: a rate taken on the calling thread's CPU time while
  other threads, processes or the network did the work;
- a floor, the work a case cannot avoid, is slower than the case it bounds:
  its median slower than the case's by more than the allowance below, the
  spread that brief runs on a busy machine showed between a case and a floor
  doing the same work (a floor of other work was 11 to 17 times slower);
- a program fails, or prints no goal at all.

bench_python.py runs too, with few repetitions: its figures are on the wall
clock by construction (time.perf_counter on both sides), so only its exit
status is checked.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

PROGRAMS = ("bench_driver", "bench_zam", "bench_dialog_data", "bench_locks", "bench_regmap",
            "bench_remote", "bench_wire")
REMOTE_PROGRAMS = ("bench_remote", "bench_wire")  # built only with the remote boards
ANALYSIS_ONLY = ("bench_wire",)  # comparisons only, no goal
RATE_COUNTERS = ("bytes_per_second", "items_per_second")
RATE_TOLERANCE = 0.05
FLOOR_ALLOWANCE = 0.25
BRIEF_FLAGS = ("--quick", "--benchmark_min_time=0.1")
# Run names that time on the wall clock (or on a time the case measured itself).
WALL_CLOCK_MARKS = ("/real_time", "/manual_time")
MEMORY_FOLDER = "/dev/shm" if os.access("/dev/shm", os.W_OK) else tempfile.gettempdir()


def rate_faults(program: str, report: dict) -> list[str]:
    faults = []
    for run in report.get("benchmarks", []):
        if run.get("run_type") != "iteration" or run.get("error_occurred"):
            continue
        name = run["name"]
        rates = [c for c in RATE_COUNTERS if c in run]
        if not rates or any(mark in name for mark in WALL_CLOCK_MARKS):
            continue
        real, cpu = run["real_time"], run["cpu_time"]
        if real <= 0:
            faults.append(f"{program}: {name}: no real time to judge its rate by")
            continue
        # The printed rate is work over CPU time; over real time it would be this much.
        deviation = abs(cpu / real - 1)
        if deviation > RATE_TOLERANCE:
            faults.append(
                f"{program}: {name}: {rates[0]} is taken on CPU time "
                f"({cpu:.4g} against {real:.4g} {run['time_unit']} real): "
                f"{deviation:.0%} from the work over real time")
    return faults


def floor_faults(program: str, goals: list[dict]) -> list[str]:
    faults = []
    for goal in goals:
        case, floor = goal["case"], goal["against"]
        if not goal.get("against_floor") or not case["measured"] or not floor["measured"]:
            continue
        # "at least" goals compare rates (more is faster), "at most" goals times.
        if goal["bound"] == "at least":
            slower = floor["median"] < case["median"] * (1 - FLOOR_ALLOWANCE)
        else:
            slower = floor["median"] > case["median"] * (1 + FLOOR_ALLOWANCE)
        if slower:
            faults.append(
                f"{program}: {goal['label']}: the floor ({floor['name']}, "
                f"median {floor['median']:.4g} {floor['unit']}) is slower than "
                f"the case it bounds ({case['name']}, median "
                f"{case['median']:.4g} {case['unit']})")
    return faults


def run_program(path: Path, folder: Path) -> list[str]:
    program = path.name
    runs, goals = folder / f"{program}.json", folder / f"{program}.goals.json"
    command = [str(path), *BRIEF_FLAGS, f"--benchmark_out={runs}",
               "--benchmark_out_format=json"]
    # Files in memory: a floor is judged against its case, not against the disk's writeback
    # of whatever else the machine wrote (which spread "Get data" from 8 to 925 MiB/s).
    environment = {**os.environ, "PEL_BENCH_GOALS_JSON": str(goals), "TMPDIR": MEMORY_FOLDER}
    done = subprocess.run(command, env=environment, capture_output=True, text=True,
                          timeout=600)
    if done.returncode != 0:
        return [f"{program}: exit status {done.returncode}\n{done.stdout[-3000:]}{done.stderr[-3000:]}"]
    if not runs.exists() or not goals.exists():
        return [f"{program}: wrote no figures ({runs} or {goals} missing)"]
    goal_list = json.loads(goals.read_text())
    if not goal_list and program not in ANALYSIS_ONLY:
        return [f"{program}: printed no goal"]
    report = json.loads(runs.read_text())
    print(f"{program}: {len(report.get('benchmarks', []))} runs, {len(goal_list)} goals")
    return rate_faults(program, report) + floor_faults(program, goal_list)


def run_python_benchmark(build: Path) -> list[str]:
    native = build / "benchmarks" / "python"
    script = Path(__file__).resolve().parent / "python" / "bench_python.py"
    if not native.is_dir():
        return []
    environment = {**os.environ,
                   "PYTHONPATH": f"{build / 'python'}:{native}"}
    done = subprocess.run(["/usr/bin/python3", str(script), "--repetitions", "3"],
                          env=environment, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        return [f"bench_python.py: exit status {done.returncode}\n{done.stdout[-3000:]}{done.stderr[-3000:]}"]
    print("bench_python.py: ran")
    return []


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = Path(sys.argv[1])
    faults: list[str] = []
    with tempfile.TemporaryDirectory(prefix="check_figures_") as folder:
        for program in PROGRAMS:
            path = build / "bin" / program
            if path.exists():
                faults += run_program(path, Path(folder))
            elif program not in REMOTE_PROGRAMS:
                faults.append(f"{program}: not built in {build / 'bin'}")
    faults += run_python_benchmark(build)
    for fault in faults:
        print(f"FAULT {fault}", file=sys.stderr)
    print(f"figures check: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
