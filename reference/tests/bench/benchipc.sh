#!/usr/bin/env bash
# The IPC benchmark, run by hand: inside one Wine session, benchipc.exe sends 100 commands (or
# SENDS) from one process to an IPC server of kqIPC.dll in another and 100 round trips over a
# bare named pipe, and prints the medians and their ratio.
#   reference/tests/bench/benchipc.sh [BUILD_DIR] [SENDS]
# BUILD_DIR is the build folder as for test.sh (default: build); build benchipc and the
# reference modules first (cmake --build BUILD_DIR/i686 --target benchipc reference_modules).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
sends=${2:-100}
bin=$build/i686/bin
[ -f "$bin/benchipc.exe" ] && [ -f "$bin/reference/kqIPC.dll" ] || {
    echo "$0: build benchipc and reference_modules in $build/i686 first" >&2; exit 2; }
export WINEPREFIX=$build/i686/wineprefix
"$root/tools/wine-session" sh -c "cd '$bin' && \${KQ_WINE:-wine} ./benchipc.exe $sends" | tr -d '\r'
