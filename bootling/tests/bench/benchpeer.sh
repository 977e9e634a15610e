#!/usr/bin/env bash
# The peer benchmark, run by hand: Bootling with the reference engine against an NSIS installer
# of the same product folder, and both against the floor, Debian's native `7z x` of the product
# archive bootpack makes.
#
# The product folder (MB of mildly compressible data in four files plus 50 small files in five
# subfolders) and its checksum list are kept in BUILD_DIR/benchpeer-data/MB for later runs
# (delete that folder to make it afresh). Inside one Wine session, alternating per run:
#   - build: `tools/bootpack build --reference` (unsigned; the settings imported after it) and
#     `makensis` of a script written here (solid LZMA, install to Program Files, an uninstaller
#     and an Uninstall key): wall-clock time and package size;
#   - floor: `7z x` of the product archive, natively;
#   - silent install (`/qn`, `/S`) on a clean machine, a rerun of it on the installed product,
#     and the silent uninstall (`CacheStub.exe /uninstall /qn`, `uninst.exe /S`), each through
#     benchrun.exe (the uninstalls with --tree: both hand work to a copy of themselves, and the
#     time runs until that copy has ended too); peak working set of the installer process.
#   Every install and rerun is checked against the checksum list of the product folder and every
#   uninstall for an empty install folder and a removed Uninstall key, so that no contender wins
#   by skipping work.
# Then the start-up cost, in the same session: a no-op program (exitwith.exe 0), a no-op NSIS
# installer (`/S`, an empty section), and three bare starts of Bootling.exe that end before any
# step of an install: `/? /qn` (help, silent: no message box), `/TEST x` (refused for want of
# /qn) and `/qn` of the program alone in a folder of its own (no package: "ProductID not set"),
# started RUNS times each.
# It prints a table of medians and the ratios ours/NSIS and ours/floor.
#   bootling/tests/bench/benchpeer.sh [BUILD_DIR] [RUNS] [MB]     default: build 5 200
# BUILD_DIR as for test.sh. Needs makensis (Debian's nsis) and 7z. BOOTLING_NO_RESTART=1 is set.
# BENCHPEER_7Z="-m0=LZMA:d=8m ..." tries other 7z settings for our product archive: the build then
# makes the archive with `7z a -t7z $BENCHPEER_7Z` (timed with the build) and gives it to
# bootpack, and the floor extracts that archive.
# Everything made (packages, caches, installed files, run logs, registry entries) is removed
# afterwards; only the product folder stays in BUILD_DIR/benchpeer-data.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

product_id=BenchPeer
nsis_id=BenchPeerNsis
cache_version=1.0.0.1

if [ "${1:-}" = --measure ]; then
    # Inside the Wine session: $2 work folder, $3 runs, $4 bin folder, $5 Program Files (Linux
    # path), $6 data folder (product, sums, Product.7z), $7 silo.
    work=$2; runs=$3; bin=$4; programfiles=$5; data=$6; silo=$7
    wine=${KQ_WINE:-wine}
    winpath() { printf 'Z:%s' "${1//\//\\}"; }
    median() { sort -n | awk '{ a[NR] = $1 } END { n = NR; print (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2) }'; }
    now_ms() { date +%s%3N; }
    fail() { echo "benchpeer: $*" >&2; exit 1; }
    pf_win='C:\Program Files (x86)'
    [ "$(basename "$programfiles")" = "Program Files (x86)" ] || pf_win='C:\Program Files'
    ours_dir="$programfiles/$product_id"
    nsis_dir="$programfiles/$nsis_id"
    cachestub="$pf_win\\OstrelInstaller\\$silo\\$product_id\\$cache_version\\CacheStub.exe"
    uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

    # benchrun's line of one run: "ms ws_kb exit".
    timed() {
        local line
        line=$("$wine" "$bin/benchrun.exe" "$@" | tr -d '\r' | grep '^run 1:') || fail "no run: $*"
        echo "$line" | awk '{ print $3, $8, $NF }'
    }
    # The installed folder holds exactly the product's files with their contents (NSIS's
    # uninstaller beside them is not the product's).
    verify_install() {
        [ -d "$1" ] || fail "$2: nothing installed in $1"
        (cd "$1" && find . -type f ! -path ./uninst.exe -print0 | sort -z | xargs -0 md5sum) > "$work/installed.md5"
        cmp -s "$work/installed.md5" "$data/sums.md5" || fail "$2: the installed files differ from the product's"
    }
    verify_uninstall() {
        [ ! -e "$1" ] || fail "$2: $1 is still there after the uninstall"
        if "$wine" reg query "$uninstall_key\\$3" </dev/null >/dev/null 2>&1; then fail "$2: Uninstall key $3 is still there"; fi
    }
    registered() {
        "$wine" reg query "$uninstall_key\\$1" </dev/null >/dev/null 2>&1 || fail "no Uninstall key $1 after the install"
    }
    check_exit() { [ "$1" = 0x00000000 ] || fail "$2 ended with $1"; }

    declare -a ob nb fl oi ni orr nr ou nu
    ows=0 nws=0
    osize=0 nsize=0
    run_ours() {
        local t0 t1 ms ws code
        rm -f "$work/Ours.exe"
        t0=$(now_ms)
        if [ -n "${BENCHPEER_7Z:-}" ]; then
            rm -f "$work/Product.7z"
            # shellcheck disable=SC2086 # the options are words
            (cd "$data/product" && 7z a -t7z -bd -y $BENCHPEER_7Z -mtm=off -mtc=off -mta=off "$work/Product.7z" . >/dev/null)
            "$root/tools/bootpack" build --sign-later --reference --product "$work/Product.7z" -o "$work/Ours.exe" >/dev/null
        else
            "$root/tools/bootpack" build --sign-later --reference --product "$data/product" -o "$work/Ours.exe" >/dev/null
        fi
        "$root/tools/bootpack" settings import "$work/Ours.exe" "$work/settings.json" >/dev/null
        t1=$(now_ms); ob+=($((t1 - t0))); osize=$(stat -c %s "$work/Ours.exe")
        read -r ms ws code < <(timed 1 "$(winpath "$work/Ours.exe") /qn")
        check_exit "$code" "our install"; oi+=("$ms"); ows=$((ws > ows ? ws : ows))
        verify_install "$ours_dir" "our install"; registered "$product_id"
        read -r ms ws code < <(timed 1 "$(winpath "$work/Ours.exe") /qn")
        check_exit "$code" "our rerun"; orr+=("$ms"); ows=$((ws > ows ? ws : ows))
        verify_install "$ours_dir" "our rerun"
        read -r ms ws code < <(timed --tree 1 "\"$cachestub\" /uninstall /qn")
        check_exit "$code" "our uninstall"; ou+=("$ms")
        verify_uninstall "$ours_dir" "our uninstall" "$product_id"
        [ ! -e "$programfiles/OstrelInstaller/$silo/$product_id" ] || fail "our uninstall left the install cache"
    }
    run_nsis() {
        local t0 t1 ms ws code
        rm -f "$work/Nsis.exe"
        t0=$(now_ms)
        makensis -V1 "$work/peer.nsi" >/dev/null
        t1=$(now_ms); nb+=($((t1 - t0))); nsize=$(stat -c %s "$work/Nsis.exe")
        read -r ms ws code < <(timed 1 "$(winpath "$work/Nsis.exe") /S")
        check_exit "$code" "NSIS install"; ni+=("$ms"); nws=$((ws > nws ? ws : nws))
        verify_install "$nsis_dir" "NSIS install"; registered "$nsis_id"
        read -r ms ws code < <(timed 1 "$(winpath "$work/Nsis.exe") /S")
        check_exit "$code" "NSIS rerun"; nr+=("$ms"); nws=$((ws > nws ? ws : nws))
        verify_install "$nsis_dir" "NSIS rerun"
        read -r ms ws code < <(timed --tree 1 "\"$pf_win\\$nsis_id\\uninst.exe\" /S")
        check_exit "$code" "NSIS uninstall"; nu+=("$ms")
        verify_uninstall "$nsis_dir" "NSIS uninstall" "$nsis_id"
    }
    run_floor() {
        local t0 t1
        rm -rf "$work/floor"
        t0=$(now_ms)
        local archive="$data/Product.7z"
        [ -z "${BENCHPEER_7Z:-}" ] || archive="$work/Product.7z"
        7z x -y -bd -o"$work/floor" "$archive" >/dev/null
        t1=$(now_ms); fl+=($((t1 - t0)))
        rm -rf "$work/floor"
    }

    # Wine's helpers (rpcss, the desktop) are started before the first measured run, outside it.
    "$wine" "$bin/benchrun.exe" 1 "$(winpath "$work/NoOp.exe") /S" >/dev/null
    "$wine" "$bin/benchrun.exe" 1 "$(winpath "$bin/Bootling.exe") /? /qn" >/dev/null
    for ((i = 1; i <= runs; ++i)); do
        # Who goes first alternates, so that neither always meets a warm or a cold page cache.
        if ((i % 2)); then run_ours; run_nsis; else run_nsis; run_ours; fi
        run_floor
        echo "run $i: build ${ob[-1]}/${nb[-1]} ms, install ${oi[-1]}/${ni[-1]} ms, rerun ${orr[-1]}/${nr[-1]} ms," \
            "uninstall ${ou[-1]}/${nu[-1]} ms (ours/NSIS), 7z x ${fl[-1]} ms"
    done

    m() { printf '%s\n' "$@" | median; }
    mob=$(m "${ob[@]}"); mnb=$(m "${nb[@]}"); mfl=$(m "${fl[@]}")
    moi=$(m "${oi[@]}"); mni=$(m "${ni[@]}"); mor=$(m "${orr[@]}"); mnr=$(m "${nr[@]}")
    mou=$(m "${ou[@]}"); mnu=$(m "${nu[@]}")
    echo
    echo "medians of $runs runs ($(du -sm "$data/product" | cut -f1) MB product folder):"
    awk -v ob="$mob" -v nb="$mnb" -v os="$osize" -v ns="$nsize" -v oi="$moi" -v ni="$mni" -v fl="$mfl" \
        -v orr="$mor" -v nr="$mnr" -v ou="$mou" -v nu="$mnu" -v ow="$ows" -v nw="$nws" 'BEGIN {
        printf "%-24s %12s %12s %12s %9s %11s\n", "", "ours", "NSIS", "7z x", "ours/NSIS", "ours/floor"
        printf "%-24s %10.2f s %10.2f s %12s %9.2f\n", "build", ob / 1000, nb / 1000, "", ob / nb
        printf "%-24s %9.1f MB %9.1f MB %12s %9.3f\n", "package size", os / 1048576, ns / 1048576, "", os / ns
        printf "%-24s %10.2f s %10.2f s %10.2f s %9.2f %11.2f\n", "silent install", oi / 1000, ni / 1000, fl / 1000, oi / ni, oi / fl
        printf "%-24s %10.2f s %10.2f s %12s %9.2f\n", "rerun, installed", orr / 1000, nr / 1000, "", orr / nr
        printf "%-24s %10.2f s %10.2f s %12s %9.2f\n", "silent uninstall", ou / 1000, nu / 1000, "", ou / nu
        printf "%-24s %9.1f MB %9.1f MB %12s %9.2f\n", "peak working set", ow / 1024, nw / 1024, "", ow / nw
    }'
    echo "(rerun: ours finds its complete cache and the product installed and installs nothing again;"
    echo " NSIS writes every file again. Both leave the checked files in place.)"

    # The start-up cost.
    startup() {  # command line → "median_ms fastest_ms peak_working_set_kb"
        "$wine" "$bin/benchrun.exe" "$runs" "$1" | tr -d '\r' | awk '/^median:/ { print $2, $14, $7 }'
    }
    read -r noop_med noop_fast noop_ws < <(startup "$(winpath "$bin/exitwith.exe") 0")
    read -r nsisnoop_med nsisnoop_fast nsisnoop_ws < <(startup "$(winpath "$work/NoOp.exe") /S")
    read -r help_med help_fast help_ws < <(startup "$(winpath "$bin/Bootling.exe") /? /qn")
    read -r bare_med bare_fast bare_ws < <(startup "$(winpath "$bin/Bootling.exe") /TEST refused")
    read -r alone_med alone_fast alone_ws < <(startup "$(winpath "$work/alone/Bootling.exe") /qn")

    echo
    echo "start-up, $runs starts each (median / fastest; peak working set):"
    echo "  no-op program (exitwith.exe 0)        $noop_med / $noop_fast ms; $noop_ws KB"
    echo "  no-op NSIS installer (/S)             $nsisnoop_med / $nsisnoop_fast ms; $nsisnoop_ws KB"
    echo "  Bootling.exe /? /qn                   $help_med / $help_fast ms; $help_ws KB"
    echo "  Bootling.exe /TEST x (refused)        $bare_med / $bare_fast ms; $bare_ws KB"
    echo "  Bootling.exe /qn, no package          $alone_med / $alone_fast ms; $alone_ws KB"
    awk -v a="$help_med" -v b="$bare_med" -v c="$alone_med" -v n="$nsisnoop_med" -v z="$noop_med" 'BEGIN {
        printf "  ratios to the NSIS no-op (medians): /? /qn %.2f, /TEST refused %.2f, /qn no package %.2f; NSIS no-op / no-op program %.2f\n",
            a / n, b / n, c / n, n / z }'
    # The isolation's registry root of this run's silo.
    "$wine" reg delete 'HKLM\Software\Ostrel\BenchPeer' /f </dev/null >/dev/null 2>&1 || true
    exit 0
fi

build=${1:-build}
runs=${2:-5}
mb=${3:-200}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
export BUILD_DIR=$build
. "$root/tools/kqenv.sh"
bin="$kq_build/$kq_arch/bin"
for program in Bootling.exe benchrun.exe exitwith.exe bootpack.exe reference/SetupCore.dll reference/SetupShell.dll; do
    [ -f "$bin/$program" ] || { echo "$0: no $program in $bin: build first (./test.sh)" >&2; exit 1; }
done
for tool in makensis 7z; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing (setup.sh installs it)" >&2; exit 1; }
done
kq_wine_environment
export BOOTLING_NO_RESTART=1
drive_c="$WINEPREFIX/drive_c"
# A new prefix is made first: which Program Files the 32-bit installs use depends on it.
[ -d "$drive_c/windows" ] || { "$kq_wine" wineboot </dev/null >/dev/null 2>&1; wineserver -w </dev/null >/dev/null 2>&1; } || true
programfiles="$drive_c/Program Files (x86)"
[ -d "$programfiles" ] || programfiles="$drive_c/Program Files"
logroot="$drive_c/ProgramData/OstrelInstaller/Logs"
mkdir -p "$logroot"

# The product folder, kept for later runs.
data="$kq_build/benchpeer-data/$mb"
if [ ! -f "$data/sums.md5" ]; then
    rm -rf "$data"
    mkdir -p "$data/product/data"
    # Base64 text of random bytes: LZMA gets it to about three quarters of its size.
    for part in 1 2 3 4; do
        (base64 -w 76 /dev/urandom || true) | head -c $((mb * 1048576 / 4)) > "$data/product/data/part$part.bin"
    done
    for n in $(seq 1 50); do
        folder="$data/product/docs/sub$((n % 5))"
        mkdir -p "$folder"
        (base64 -w 76 /dev/urandom || true) | head -c $((1024 + n * 397)) > "$folder/note$n.txt"
    done
    # The floor's archive: the product folder as bootpack packs it (the same 7z options).
    (cd "$data/product" && 7z a -t7z -bd -y -mx=5 -mtm=off -mtc=off -mta=off "$data/Product.7z" . >/dev/null)
    (cd "$data/product" && find . -type f -print0 | sort -z | xargs -0 md5sum) > "$data/sums.md5.new"
    mv "$data/sums.md5.new" "$data/sums.md5"
fi

work=$(mktemp -d /tmp/benchpeer.XXXXXX)
silo="{$(python3 -c 'import uuid; print(str(uuid.uuid4()).upper())')}"
logs_before=$(mktemp)
ls "$logroot" > "$logs_before"
cleanup() {
    rm -rf "${programfiles:?}/OstrelInstaller/$silo" "${programfiles:?}/$product_id" "${programfiles:?}/$nsis_id"
    rm -f "$logroot/RefEngine-$silo.state"
    ls "$logroot" | grep -vxF -f "$logs_before" | while read -r folder; do rm -rf "${logroot:?}/$folder"; done
    rm -rf "$work" "$logs_before"
}
trap cleanup EXIT
[ ! -e "$programfiles/$product_id" ] && [ ! -e "$programfiles/$nsis_id" ] ||
    { echo "$0: $programfiles holds $product_id or $nsis_id already: remove them first" >&2; exit 1; }

cat > "$work/settings.json" <<EOF
{
  "ProductId": "$product_id",
  "VersionMajor": 1, "VersionMinor": 0, "VersionBuild": 0, "VersionRevision": 1,
  "DefaultLanguage": "0901",
  "ProductName": "Peer Benchmark",
  "Manufacturer": "Ostrel",
  "IsolationId": "$silo",
  "IsolationRegistryHive": "Software\\\\Ostrel\\\\BenchPeer"
}
EOF

# The NSIS installer of the same folder, as a release engineer writes it: solid LZMA with its
# default settings, Program Files, an uninstaller that removes exactly what was installed.
{
    echo 'Unicode true'
    echo 'SetCompressor /SOLID lzma'
    echo "Name \"Peer Benchmark\""
    echo "OutFile \"$work/Nsis.exe\""
    echo "InstallDir \"\$PROGRAMFILES\\$nsis_id\""
    echo 'RequestExecutionLevel admin'
    echo 'Section'
    echo '  SetOutPath "$INSTDIR"'
    echo "  File /r \"$data/product/*\""
    echo '  WriteUninstaller "$INSTDIR\uninst.exe"'
    key="Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$nsis_id"
    echo "  WriteRegStr HKLM \"$key\" \"DisplayName\" \"Peer Benchmark\""
    echo "  WriteRegStr HKLM \"$key\" \"DisplayVersion\" \"$cache_version\""
    echo "  WriteRegStr HKLM \"$key\" \"Publisher\" \"Ostrel\""
    echo "  WriteRegStr HKLM \"$key\" \"InstallLocation\" \"\$INSTDIR\""
    echo "  WriteRegStr HKLM \"$key\" \"UninstallString\" '\"\$INSTDIR\\uninst.exe\"'"
    echo "  WriteRegStr HKLM \"$key\" \"QuietUninstallString\" '\"\$INSTDIR\\uninst.exe\" /S'"
    echo 'SectionEnd'
    echo 'Section "Uninstall"'
    (cd "$data/product" && find . -type f | sort) | while read -r file; do
        file=${file#./}; echo "  Delete \"\$INSTDIR\\${file//\//\\}\""
    done
    (cd "$data/product" && find . -mindepth 1 -type d | sort -r) | while read -r folder; do
        folder=${folder#./}; echo "  RMDir \"\$INSTDIR\\${folder//\//\\}\""
    done
    echo '  Delete "$INSTDIR\uninst.exe"'
    echo '  RMDir "$INSTDIR"'
    echo "  DeleteRegKey HKLM \"$key\""
    echo 'SectionEnd'
} > "$work/peer.nsi"
# A no-op installer: what starting an NSIS installer costs.
{
    echo 'Unicode true'
    echo 'SetCompressor /SOLID lzma'
    echo 'Name "No-op"'
    echo "OutFile \"$work/NoOp.exe\""
    echo 'RequestExecutionLevel admin'
    echo 'Section'
    echo 'SectionEnd'
} > "$work/noop.nsi"
makensis -V1 "$work/noop.nsi" >/dev/null
mkdir -p "$work/alone"
cp "$bin/Bootling.exe" "$work/alone/"
echo "product folder $data/product: $(du -sm "$data/product" | cut -f1) MB; 7z product archive $(stat -c %s "$data/Product.7z") bytes"
[ -z "${BENCHPEER_7Z:-}" ] || echo "our product archive: 7z a -t7z $BENCHPEER_7Z"
echo "machine load before: $(uptime)"

"$root/tools/wine-session" bash "$0" --measure "$work" "$runs" "$bin" "$programfiles" "$data" "$silo"
echo "machine load after: $(uptime)"
