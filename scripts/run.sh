#!/usr/bin/env bash
# Installs what is missing, builds, and opens the dialog on the built-in simulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
exec build/bin/pel_bench "$@"
