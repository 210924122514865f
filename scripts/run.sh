#!/usr/bin/env bash
# Installs what is missing, builds, and opens the dialog on the built-in simulated board
# (the shell serves it when there is no zam.ini). Without a display it runs the same
# dialog logic from the command line instead: pel_cli info.
set -euo pipefail
here=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh build
# The data file "tst_data.bin" and any zam.ini are taken from where the script was started.
cd "$here"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): running $root/build/bin/pel_cli info instead."
  exec "$root/build/bin/pel_cli" info
fi
exec "$root/build/bin/pel_bench" "$@"
