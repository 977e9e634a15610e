#!/usr/bin/env bash
# The install run benchmark, run by hand: Bootling.exe end to end with the reference engine.
# For each payload size (MB; default 20 and 200) it makes mildly compressible data, packs it with
# the 7z command into one LZMA solid block (as bench7z.sh does), builds an unsigned package with
# the reference modules and that product archive (bootpack), and then, inside one Wine session,
# alternates per run:
#   - bench7z.exe: the project's 7z adapter extracting the same archive from a package file
#     (its time, "ours"; it also runs 7-Zip's reference extractor, not counted here),
#   - Package.exe /qn (benchrun.exe: wall-clock time and peak working set) on an empty cache,
#   - CacheStub.exe /uninstall /qn from the cache the install made.
# It prints the medians and the ratios: install / 7z extraction, uninstall / install, and the
# install's peak working set at the largest size against the smallest.
#   bootling/tests/bench/benchinstallrun.sh [BUILD_DIR] [RUNS] [SIZES...]   e.g. ... build 3 20 200
# BUILD_DIR as for test.sh (default: build). Everything made (packages, caches, installed files,
# run logs, registry entries) is removed afterwards. BOOTLING_NO_RESTART=1 is set for the runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

if [ "${1:-}" = --measure ]; then
    # Inside the Wine session: $2 work folder, $3 runs, $4 bin folder, $5 Program Files (Linux
    # path), $6 sizes.
    work=$2; runs=$3; bin=$4; programfiles=$5; sizes=$6
    wine=${KQ_WINE:-wine}
    winpath() { printf 'Z:%s' "${1//\//\\}"; }
    median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
    for mb in $sizes; do
        silo=$(cat "$work/$mb.silo")
        length=$(cat "$work/$mb.length")
        cachewin="C:\\Program Files (x86)\\OstrelInstaller\\$silo\\BenchRun\\6.0.0.94"
        [ -d "$(dirname "$programfiles")/Program Files (x86)" ] || cachewin="C:\\Program Files\\OstrelInstaller\\$silo\\BenchRun\\6.0.0.94"
        extract=() install=() uninstall=() ws=0
        for ((i = 0; i < runs; ++i)); do
            rm -rf "$programfiles/OstrelInstaller/$silo" "$work/out"
            mkdir -p "$work/out"
            seconds=$("$wine" "$bin/bench7z.exe" run "$(winpath "$work/$mb.bin")" 1048576 "$length" \
                "$(winpath "$work/$mb.7z")" "$(winpath "$work/out")" 1 | tr -d '\r' | sed -n 's/^median: ours \([0-9.]*\) s.*/\1/p')
            rm -rf "$work/out"
            extract+=("$(awk -v s="$seconds" 'BEGIN { printf "%d", s * 1000 }')")
            line=$("$wine" "$bin/benchrun.exe" 1 "$(winpath "$work/$mb.exe") /qn" | tr -d '\r' | grep '^run 1:')
            case "$line" in *"exit 0x00000000"*) ;; *) echo "install failed: $line" >&2; exit 1 ;; esac
            install+=("$(echo "$line" | awk '{ print $3 }')")
            ws=$(echo "$line" | awk -v m="$ws" '{ print ($8 > m ? $8 : m) }')
            line=$("$wine" "$bin/benchrun.exe" 1 "\"$cachewin\\CacheStub.exe\" /uninstall /qn" | tr -d '\r' | grep '^run 1:')
            case "$line" in *"exit 0x00000000"*) ;; *) echo "uninstall failed: $line" >&2; exit 1 ;; esac
            uninstall+=("$(echo "$line" | awk '{ print $3 }')")
        done
        rm -rf "$programfiles/OstrelInstaller/$silo"
        e=$(printf '%s\n' "${extract[@]}" | median)
        n=$(printf '%s\n' "${install[@]}" | median)
        u=$(printf '%s\n' "${uninstall[@]}" | median)
        echo "$mb MB payload ($((length / 1048576)) MB archive), medians of $runs: 7z extraction $e ms, /qn install $n ms, /uninstall /qn $u ms; install peak working set $ws KB"
        awk -v e="$e" -v n="$n" -v u="$u" 'BEGIN { printf "   ratio install / 7z extraction %.3f (limit 1.25), uninstall / install %.3f (limit 0.2)\n", n / e, u / n }'
        echo "$mb $ws" >> "$work/peaks"
    done
    read -r first_mb first_ws < <(head -1 "$work/peaks")
    read -r last_mb last_ws < <(tail -1 "$work/peaks")
    if [ "$first_mb" != "$last_mb" ]; then
        awk -v a="$last_ws" -v b="$first_ws" -v m="$last_mb" -v n="$first_mb" \
            'BEGIN { printf "install peak working set: %d KB at %s MB, %d KB at %s MB, ratio %.3f\n", b, n, a, m, a / b }'
    fi
    exit 0
fi

build=${1:-build}
runs=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
sizes=${*:-20 200}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
export BUILD_DIR=$build
. "$root/tools/kqenv.sh"
bin="$kq_build/$kq_arch/bin"
for program in Bootling.exe benchrun.exe bench7z.exe bootpack.exe reference/SetupCore.dll reference/SetupShell.dll; do
    [ -f "$bin/$program" ] || { echo "$0: no $program in $bin: build first (cmake --build ... --target Bootling benchrun bench7z bootpack reference_modules)" >&2; exit 1; }
done
kq_wine_environment
export BOOTLING_NO_RESTART=1
drive_c="$WINEPREFIX/drive_c"
programfiles="$drive_c/Program Files (x86)"
[ -d "$programfiles" ] || programfiles="$drive_c/Program Files"
logroot="$drive_c/ProgramData/OstrelInstaller/Logs"
mkdir -p "$logroot"

work=$(mktemp -d /tmp/benchinstallrun.XXXXXX)
logs_before=$(mktemp)
ls "$logroot" > "$logs_before"
cleanup() {
    for silo_file in "$work"/*.silo; do
        [ -f "$silo_file" ] && rm -rf "$programfiles/OstrelInstaller/$(cat "$silo_file")"
    done
    rm -rf "$programfiles/BenchRun"
    ls "$logroot" | grep -vxF -f "$logs_before" | while read -r folder; do rm -rf "${logroot:?}/$folder"; done
    rm -rf "$work" "$logs_before"
}
trap cleanup EXIT

# The reference modules as make.sh packs them: the UI archive unpacks into the cache as it is,
# the install archive's InstallPackage folder becomes the layout.
mkdir -p "$work/ui" "$work/install/InstallPackage"
cp "$bin/reference/SetupShell.dll" "$work/ui/"
(cd "$bin/reference" && find . -name SetupShell.loc) | while read -r loc; do
    mkdir -p "$work/ui/$(dirname "$loc")"; cp "$bin/reference/$loc" "$work/ui/$loc"
done
cp "$bin/reference/SetupCore.dll" "$work/install/InstallPackage/"
(cd "$work/ui" && 7z a -t7z -bd -y "$work/UI.7z" . >/dev/null)
(cd "$work/install" && 7z a -t7z -bd -y "$work/Install.7z" . >/dev/null)
for mb in $sizes; do
    mkdir -p "$work/src"
    # Base64 text of random bytes: LZMA gets it to about three quarters of its size.
    (base64 -w 76 /dev/urandom || true) | head -c $((mb * 1048576)) > "$work/src/payload.bin"
    (cd "$work/src" && 7z a -t7z -bd -m0=LZMA:d=16m:mf=hc4 -ms=on -mhc=on -mmt=2 "$work/$mb.7z" payload.bin >/dev/null)
    rm -rf "$work/src"
    stat -c %s "$work/$mb.7z" > "$work/$mb.length"
    # bench7z reads the archive from a window on a larger file, as the install does.
    { head -c 1048576 /dev/urandom; cat "$work/$mb.7z"; head -c 524288 /dev/urandom; } > "$work/$mb.bin"
    "$root/tools/bootpack" build --sign-later --stub "$bin/Bootling.exe" --ui "$work/UI.7z" \
        --install "$work/Install.7z" --product "$work/$mb.7z" -o "$work/$mb.exe" >/dev/null
    "$root/tools/bootpack" settings import "$work/$mb.exe" "$root/tools/samplepackage/settings.json" >/dev/null
    silo="{$(python3 -c 'import uuid; print(str(uuid.uuid4()).upper())')}"
    echo "$silo" > "$work/$mb.silo"
    "$root/tools/bootpack" settings set "$work/$mb.exe" IsolationId "$silo" >/dev/null
    "$root/tools/bootpack" settings set "$work/$mb.exe" ProductId BenchRun >/dev/null
    echo "package ${mb} MB: $(stat -c %s "$work/$mb.exe") bytes, product archive $(cat "$work/$mb.length") bytes"
done

"$root/tools/wine-session" bash "$0" --measure "$work" "$runs" "$bin" "$programfiles" "$sizes"
