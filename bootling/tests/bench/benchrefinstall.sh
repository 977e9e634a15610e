#!/usr/bin/env bash
# Runs the reference install benchmark by hand: for each payload size (MB) makes mildly
# compressible data, packs it with the 7z command into one LZMA solid block (as bench7z.sh
# does), puts the archive into a larger package file and lets benchrefinstall.exe install it
# through the reference install and extract it through the 7z adapter (bench7z.exe), alternating,
# then uninstall it. Prints the ratios install/extraction and uninstall/install per size, and the
# install's peak memory of the largest size against the smallest. The archives use a 16 MB LZMA
# dictionary, which the decoder holds whole; 7z shrinks it for a smaller payload, so sizes from
# 16 MB up compare the install's own memory (the default: 20 and 200).
#   bootling/tests/bench/benchrefinstall.sh [BUILD_DIR] [RUNS] [SIZES...]   e.g. benchrefinstall.sh build/i686 3 20 200
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/i686}
runs=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
sizes=${*:-20 200}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin=$build/bin
for exe in benchrefinstall bench7z Bootling; do
    [ -x "$bin/$exe.exe" ] || { echo "build benchrefinstall, bench7z and Bootling first" >&2; exit 1; }
done
if grep -q 'x86-64' <(file -b "$bin/benchrefinstall.exe" 2>/dev/null || echo x86-64); then wine=/usr/lib/wine/wine64; else wine=wine; fi

work=$(mktemp -d /tmp/benchrefinstall.XXXXXX)
trap 'rm -rf "$work"' EXIT
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all KQ_WINE=$wine
declare -A peak extract
for mb in $sizes; do
    rm -rf "$work"/*
    mkdir -p "$work/src"
    # Base64 text of random bytes: LZMA gets it to about three quarters of its size.
    (base64 -w 76 /dev/urandom || true) | head -c $((mb * 1048576)) > "$work/src/payload.bin"
    (cd "$work/src" && 7z a -t7z -bd -m0=LZMA:d=16m:mf=hc4 -ms=on -mhc=on -mmt=2 "$work/payload.7z" payload.bin >/dev/null)
    rm -rf "$work/src"
    head -c 1048576 /dev/urandom > "$work/package.bin"
    cat "$work/payload.7z" >> "$work/package.bin"
    head -c 524288 /dev/urandom >> "$work/package.bin"
    length=$(stat -c %s "$work/payload.7z")
    rm -f "$work/payload.7z"
    echo "== payload ${mb} MB, archive $((length / 1048576)) MB, $runs runs"
    "$root/tools/wine-session" "$wine" "$bin/benchrefinstall.exe" run "Z:${work//\//\\}\\package.bin" 1048576 "$length" \
        "Z:${work//\//\\}" "$runs" | tee "$work/out.txt"
    peak[$mb]=$(sed -n 's/^peak working set: install \([0-9.]*\) MB.*/\1/p' "$work/out.txt")
    extract[$mb]=$(sed -n 's/^peak working set: install [0-9.]* MB, extraction \([0-9.]*\) MB.*/\1/p' "$work/out.txt")
done
set -- $sizes
first=$1
last=${!#}
if [ "$first" != "$last" ]; then
    echo "install peak working set: ${peak[$first]} MB at $first MB, ${peak[$last]} MB at $last MB," \
        "ratio $(awk -v a="${peak[$last]}" -v b="${peak[$first]}" 'BEGIN { printf "%.3f", a / b }');" \
        "above the extraction's: $(awk -v a="${peak[$first]}" -v b="${extract[$first]}" 'BEGIN { printf "%.1f", a - b }') MB" \
        "and $(awk -v a="${peak[$last]}" -v b="${extract[$last]}" 'BEGIN { printf "%.1f", a - b }') MB"
fi
