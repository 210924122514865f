#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds, and runs every test; then the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and again under ThreadSanitizer;
# then runs each fuzz target for a bounded time (PEL_FUZZ_SECONDS, default 45).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage_name=
stage_start=0
stage() {
  [ -z "$stage_name" ] || echo "== $stage_name: done in $((SECONDS - stage_start)) s"
  stage_name=$1
  stage_start=$SECONDS
  echo "== $stage_name"
}

stage "setup"
scripts/setup.sh

stage "format check"
scripts/check-format.sh

stage "plain build and tests (build/)"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$jobs"

stage "benchmark figures check (build/)"
# Every benchmark briefly: no rate on CPU time where the wall clock should judge, no floor
# slower than the case it bounds.
benchmarks/check_figures.py build

stage "ASan+UBSan build and tests (build/asan)"
scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DPEL_SANITIZE=ON -DPEL_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

stage "TSan build and tests (build/tsan)"
scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEL_SANITIZE_THREAD=ON -DPEL_BUILD_BENCHMARKS=OFF
# TSan needs its fixed memory layout, which kernels with more mmap randomisation than
# 28 bits break ("unexpected memory mapping"): there, run without address randomisation.
no_aslr=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
  no_aslr=(setarch "$(uname -m)" -R)
fi
# The longest access history TSan keeps (history_size=7): a report on gRPC's callback state
# whose earlier access it has forgotten ("failed to restore the stack") matches none of the
# suppressions, which name that earlier access.
TSAN_OPTIONS="suppressions=$PWD/tests/tsan_suppressions.txt:halt_on_error=1:second_deadlock_stack=1:history_size=7" \
  "${no_aslr[@]}" ctest --test-dir build/tsan --output-on-failure -j"$jobs"

stage "fuzz build and bounded runs (build/fuzz)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEL_FUZZ=ON \
  -DPEL_BUILD_GUI=OFF -DPEL_BUILD_BENCHMARKS=OFF >/dev/null
fuzz_targets=(zam_config side_entry regmap zamd_service chunk_decoder)
cmake --build build/fuzz --target "${fuzz_targets[@]/#/fuzz_}"
fuzz_seconds=${PEL_FUZZ_SECONDS:-45}
for target in "${fuzz_targets[@]}"; do
  # New inputs go to the build folder; the seeds and kept crash inputs are only read.
  corpus=build/fuzz/corpus/$target
  crashes=build/fuzz/crashes/$target
  log=build/fuzz/$target.log
  mkdir -p "$corpus" "$crashes"
  echo "-- fuzz_$target for $fuzz_seconds s (log: $log)"
  if ! build/fuzz/bin/fuzz_"$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$crashes/" \
      "$corpus" "tests/fuzz/$target/corpus" "tests/fuzz/$target/crashes" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$target FAILED: its input is in $PWD/$crashes/ ('Test unit written to' above)."
    echo "Copy it into tests/fuzz/$target/crashes/ to keep it as a regression test."
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
done

stage "all passed"
