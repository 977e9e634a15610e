#!/usr/bin/env bash
# Runs the module-load benchmark by hand: the wrappers' Load of the engine and UI modules (frame
# Initialize included) against bare loads of the same files, in one process.
#   bootling/tests/bench/benchmodules.sh [BUILD_DIR] [CACHE_FOLDER] [RUNS]
# Without CACHE_FOLDER (a Windows path, or a Unix path that is turned into one) the build's
# module doubles are used; give a folder that holds the real SetupCore.dll and SetupShell.dll
# (with their language folders) to measure those.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/i686}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin=$build/bin
[ -x "$bin/benchmodules.exe" ] && [ -f "$bin/hostdouble.dll" ] || { echo "build benchmodules and hostdouble first" >&2; exit 1; }
args=()
if [ -n "${2:-}" ]; then
    case "$2" in /*) args+=("Z:${2//\//\\}") ;; *) args+=("$2") ;; esac
    args+=("${3:-21}")
fi
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all
"$root/tools/wine-session" wine "$bin/benchmodules.exe" "${args[@]}"
