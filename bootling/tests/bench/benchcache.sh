#!/usr/bin/env bash
# The install cache benchmark, run by hand. Builds two packages from the build's Bootling.exe
# that differ only in the size of their product archive (2 MB and 200 MB of random data, stored),
# then, inside one Wine session, times /qn runs (the reference engine told not to install, so a
# run ends once the engine has started on the cache: the product archive is never read) with
# benchrun.exe and prints the ratios:
#   - first run (extraction into an empty cache), 200 MB against 2 MB: time and peak memory;
#   - a run on a complete cache (complete.dat) against a no-op program start (exitwith.exe 0).
#   bootling/tests/bench/benchcache.sh [BUILD_DIR] [RUNS]      e.g. benchcache.sh build 7
# BUILD_DIR is the build folder as for test.sh (default: build); the programs of the architecture
# this machine runs are used. Everything made (packages, caches, run logs) is removed afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

if [ "${1:-}" = --measure ]; then
    # Inside the Wine session: $2 work folder, $3 runs, $4 bin folder, $5 install root (Linux path).
    work=$2; runs=$3; bin=$4; installroot=$5
    wine=${KQ_WINE:-wine}
    winpath() { printf 'Z:%s' "${1//\//\\}"; }
    # On a machine shared with other work the fastest of several runs shows best what the
    # program itself costs; the medians are printed beside it.
    median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
    fastest() { sort -n | head -1; }
    measure() {  # runs, command line → "fastest_ms working_set_kb private_kb median_ms" of benchrun's last line
        "$wine" "$bin/benchrun.exe" "$1" "$2" | tr -d '\r' | awk '/^median:/ { print $14, $7, $11, $2 }'
    }
    first_run() {  # package, silo → "time ws private" medians over $runs fresh extractions
        local times=() ws=0 pv=0 line
        for ((i = 0; i < runs; ++i)); do
            rm -rf "$installroot/$2"
            line=$(measure 1 "$(winpath "$1") /qn")
            times+=("${line%% *}")
            ws=$(echo "$line" | awk -v m="$ws" '{ print ($2 > m ? $2 : m) }')
            pv=$(echo "$line" | awk -v m="$pv" '{ print ($3 > m ? $3 : m) }')
        done
        echo "$(printf '%s\n' "${times[@]}" | fastest) $ws $pv $(printf '%s\n' "${times[@]}" | median)"
    }
    read -r small_ms small_ws small_pv small_median < <(first_run "$work/Small.exe" "$(cat "$work/small.silo")")
    read -r large_ms large_ws large_pv large_median < <(first_run "$work/Large.exe" "$(cat "$work/large.silo")")
    echo "first run, 2 MB product:   fastest ${small_ms} ms (median ${small_median}), peak working set ${small_ws} KB, peak private ${small_pv} KB"
    echo "first run, 200 MB product: fastest ${large_ms} ms (median ${large_median}), peak working set ${large_ws} KB, peak private ${large_pv} KB"
    awk -v a="$large_ms" -v b="$small_ms" -v c="$large_ws" -v d="$small_ws" -v e="$large_pv" -v f="$small_pv" \
        'BEGIN { printf "ratio 200 MB / 2 MB: time %.2f, peak working set %.2f, peak private %.2f\n", a / b, c / d, e / f }'

    # A complete cache: the payload is not extracted again.
    silo=$(cat "$work/small.silo")
    : > "$installroot/$silo/Bench/6.0.0.94/complete.dat"
    "$wine" "$bin/benchrun.exe" 1 "$(winpath "$work/Small.exe") /qn" >/dev/null
    read -r cached_ms _ _ cached_median < <(measure "$runs" "$(winpath "$work/Small.exe") /qn")
    read -r noop_ms _ _ noop_median < <(measure "$runs" "$(winpath "$bin/exitwith.exe") 0")
    # The program itself ending at once (a test extraction refused for want of /qn): what its
    # start costs before any step of the run.
    read -r bare_ms _ _ bare_median < <(measure "$runs" "$(winpath "$bin/Bootling.exe") /TEST refused")
    echo "complete cache run: fastest ${cached_ms} ms (median ${cached_median}); no-op program start: fastest ${noop_ms} ms (median ${noop_median})"
    echo "bare start of the program, ending at once: fastest ${bare_ms} ms (median ${bare_median})"
    awk -v a="$cached_ms" -v b="$noop_ms" -v c="$bare_ms" 'BEGIN {
        printf "ratio complete cache / no-op start: %.2f; bare start / no-op start: %.2f; complete cache / bare start: %.2f\n", a / b, c / b, a / c }'
    exit 0
fi

build=${1:-build}
runs=${2:-5}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
export BUILD_DIR=$build
. "$root/tools/kqenv.sh"
bin="$kq_build/$kq_arch/bin"
for program in Bootling.exe benchrun.exe exitwith.exe bootpack.exe; do
    [ -f "$bin/$program" ] || { echo "$0: no $program in $bin: build first (cmake --build ... --target benchrun)" >&2; exit 1; }
done
kq_wine_environment
installroot="$WINEPREFIX/drive_c/Program Files (x86)/OstrelInstaller"
logroot="$WINEPREFIX/drive_c/ProgramData/OstrelInstaller/Logs"
mkdir -p "$logroot"

work=$(mktemp -d /tmp/benchcache.XXXXXX)
logs_before=$(mktemp)
ls "$logroot" > "$logs_before"
cleanup() {
    for silo_file in "$work"/*.silo; do
        [ -f "$silo_file" ] && rm -rf "$installroot/$(cat "$silo_file")"
    done
    # The run logs this benchmark made: the log folders that were not there before.
    ls "$logroot" | grep -vxF -f "$logs_before" | while read -r folder; do rm -rf "${logroot:?}/$folder"; done
    rm -rf "$work" "$logs_before"
}
trap cleanup EXIT

# The engine is told not to install: the runs end after the steps up to the install run, the
# layout and the engine's start, so the product archive is only handed on, never decoded.
printf '[engine]\nInstall=0\n' > "$work/noinstall.ini"
export REFENGINE_SCRIPT="Z:${work//\//\\}\\noinstall.ini"
for size in small:2 large:200; do
    name=${size%%:*}; mb=${size##*:}
    mkdir -p "$work/$name"
    head -c $((mb * 1048576)) /dev/urandom > "$work/$name/product.bin"
    (cd "$work/$name" && 7z a -t7z -bd -y -mx=0 "$work/$name.7z" product.bin >/dev/null)
    rm -rf "${work:?}/$name"
    package=$work/${name^}.exe
    "$root/tools/bootpack" build --sign-later --stub "$bin/Bootling.exe" --reference \
        --product "$work/$name.7z" -o "$package" >/dev/null
    "$root/tools/bootpack" settings import "$package" "$root/tools/samplepackage/settings.json" >/dev/null
    silo="{$(python3 -c 'import uuid; print(str(uuid.uuid4()).upper())')}"
    echo "$silo" > "$work/$name.silo"
    "$root/tools/bootpack" settings set "$package" IsolationId "$silo" >/dev/null
    "$root/tools/bootpack" settings set "$package" ProductId Bench >/dev/null
    echo "package ${name}: $(stat -c %s "$package") bytes, product archive $(stat -c %s "$work/$name.7z") bytes"
done

"$root/tools/wine-session" bash "$0" --measure "$work" "$runs" "$bin" "$installroot"
