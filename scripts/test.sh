#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage_start=0
stage() {
  [ "$stage_start" -eq 0 ] || echo "== done in $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
  echo "== $*"
}

stage "setup"
scripts/setup.sh

stage "plain build and tests (build/)"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$jobs"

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
TSAN_OPTIONS="suppressions=$PWD/tests/tsan_suppressions.txt:halt_on_error=1:second_deadlock_stack=1" \
  "${no_aslr[@]}" ctest --test-dir build/tsan --output-on-failure -j"$jobs"

stage "all passed"
