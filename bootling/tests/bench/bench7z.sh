#!/usr/bin/env bash
# The 7z extraction benchmark: how fast Bootling's 7z adapter unpacks a large LZMA archive from
# a window on a package file, against 7-Zip's C reference extractor (7zdec.exe, under Wine like
# the adapter) and against Debian's native 7z (`7z x`, no Wine). Not a test; run by hand:
#   bootling/tests/bench/bench7z.sh [RUNS] [SIZES...]          e.g. bench7z.sh 3 50 200
# RUNS (default 3) extractions of each kind per payload size, alternating; SIZES in MB (default
# 50 200). The build is the one this machine runs (BUILD_DIR and KQ_TEST_ARCH as for test.sh);
# bench7z and 7zdec are built in it when missing. Each size's data (mildly compressible text in
# one LZMA solid block, inside a larger package file) is made once and kept in
# BUILD_DIR/bench7z-data for later runs; delete that folder to make it afresh.
# Prints each run's times and peaks, then per size the medians and the ratios
# adapter/7zdec and adapter/native 7z, computed from the benchmark's own "run" lines only.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
. "$root/tools/kqenv.sh"
runs=${1:-3}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "usage: bench7z.sh [RUNS] [SIZES...]" >&2; exit 2; }
shift $(( $# > 0 ? 1 : 0 ))
sizes=${*:-50 200}
bin="$kq_build/$kq_arch/bin"
if [ ! -f "$bin/bench7z.exe" ] || [ ! -f "$bin/7zdec.exe" ]; then
    echo "== building bench7z and 7zdec ($kq_arch) in $kq_build/$kq_arch"
    [ -f "$kq_build/$kq_arch/build.ninja" ] || kq_configure "$kq_arch"
    cmake --build "$kq_build/$kq_arch" --target bench7z 7zdec | tail -n 1
fi
kq_wine_environment
export KQ_WINE=$kq_wine
data="$kq_build/bench7z-data"
work=$(mktemp -d "${TMPDIR:-/tmp}/bench7z.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
winpath() { printf 'Z:%s' "${1//\//\\}"; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for mb in $sizes; do
    [[ "$mb" =~ ^[1-9][0-9]*$ ]] || { echo "bench7z.sh: size \"$mb\" is not a number of MB" >&2; exit 2; }
    set_dir="$data/$mb"
    if [ ! -f "$set_dir/package.bin" ] || [ ! -f "$set_dir/payload.7z" ]; then
        echo "== making the ${mb} MB payload (kept in $set_dir)"
        rm -rf "$set_dir"
        mkdir -p "$set_dir/src"
        # Base64 text of random bytes: LZMA gets it to about three quarters of its size.
        (base64 -w 76 /dev/urandom || true) | head -c $((mb * 1048576)) > "$set_dir/src/payload.bin"
        (cd "$set_dir/src" && 7z a -t7z -bd -m0=LZMA:d=16m:mf=hc4 -ms=on -mhc=on -mmt=2 "$set_dir/payload.7z" payload.bin >/dev/null)
        rm -rf "$set_dir/src"
        # The archive at 1 MB into a package-like file, with data behind it.
        head -c 1048576 /dev/urandom > "$set_dir/package.tmp"
        cat "$set_dir/payload.7z" >> "$set_dir/package.tmp"
        head -c 524288 /dev/urandom >> "$set_dir/package.tmp"
        mv "$set_dir/package.tmp" "$set_dir/package.bin"
    fi
    length=$(stat -c %s "$set_dir/payload.7z")
    echo "== payload ${mb} MB, archive $((length / 1048576)) MB, $runs runs"

    # The adapter and 7zdec under Wine, alternating (bench7z.exe checks that both give the same bytes).
    mkdir -p "$work/wine"
    "$root/tools/wine-session" "$kq_wine" "$bin/bench7z.exe" run "$(winpath "$set_dir/package.bin")" 1048576 "$length" \
        "$(winpath "$set_dir/payload.7z")" "$(winpath "$work/wine")" "$runs" | tr -d '\r' >"$work/wine.all"
    # 7zdec's own chatter stays out; the benchmark's lines are shown and used.
    grep -E '^(run [0-9]+:|median:|peak working set:)' "$work/wine.all" | tee "$work/wine.out" || true
    # Native 7z on the same archive.
    : > "$work/native.times"
    for ((i = 1; i <= runs; ++i)); do
        rm -rf "$work/native"
        start=$(date +%s.%N)
        7z x -y -bd -o"$work/native" "$set_dir/payload.7z" >/dev/null
        end=$(date +%s.%N)
        seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
        echo "$seconds" >> "$work/native.times"
        echo "native run $i: 7z x $seconds s"
    done
    rm -rf "$work/native" "$work/wine"

    # The summary comes from the "run N:" lines of this benchmark alone.
    ours=$(sed -n 's/^run [0-9]*: ours \([0-9.]*\) s.*/\1/p' "$work/wine.out")
    reference=$(sed -n 's/^run [0-9]*: .*, reference \([0-9.]*\) s.*/\1/p' "$work/wine.out")
    if [ "$(printf '%s\n' "$ours" | grep -c .)" -ne "$runs" ] || [ "$(printf '%s\n' "$reference" | grep -c .)" -ne "$runs" ]; then
        echo "bench7z.sh: bench7z.exe did not report $runs runs" >&2
        exit 1
    fi
    # Each ratio is the median of the runs' own ratios (run i of the adapter against run i of
    # the other), as bench7z.exe computes its adapter/7zdec ratio.
    m_ours=$(printf '%s\n' "$ours" | median)
    m_reference=$(printf '%s\n' "$reference" | median)
    m_native=$(median < "$work/native.times")
    r_reference=$(paste <(printf '%s\n' "$ours") <(printf '%s\n' "$reference") | awk '$2 > 0 { print $1 / $2 }' | median)
    r_native=$(paste <(printf '%s\n' "$ours") "$work/native.times" | awk '$2 > 0 { print $1 / $2 }' | median)
    awk -v mb="$mb" -v o="$m_ours" -v r="$m_reference" -v n="$m_native" -v rr="$r_reference" -v rn="$r_native" 'BEGIN {
        printf "summary %s MB: median adapter %.2f s, 7zdec %.2f s, native 7z %.2f s; ratio adapter/7zdec %.3f, adapter/native 7z %.3f\n",
            mb, o, r, n, rr, rn }'
done
