#!/usr/bin/env bash
# A first run: builds Bootling and bootpack, makes the sample package from the sample product in
# tools/samplepackage (7z archives made now, stub and package signed with a throwaway
# certificate), test-extracts it with Bootling under Wine and shows what came out: the exit
# code, where the files went and where the log is. Then it installs the sample product
# silently (VantrySetup.exe /qn), shows the installed files, the Uninstall entry and the run's
# log, and uninstalls it again with the cached program (CacheStub.exe /uninstall /qn).
#   ./demo.sh            (after ./setup.sh; BUILD_DIR as for test.sh)
#   ./demo.sh --ui       the install shows the reference UI's window: its progress (the engine
#                        is held at half the product for a few seconds, so it can be seen) and
#                        its end page. On $DISPLAY the end page waits until you press Close; on a
#                        virtual display (no $DISPLAY) nobody can, so the UI script closes it
#                        at once (EndPage=close) and the log shows it was there.
# Everything lands in BUILD_DIR/demo and the build's Wine prefix; a second run starts afresh,
# and the install is taken away again on every way out.
set -euo pipefail
cd "$(dirname "$0")"
ui=0
case "${1:-}" in
    --ui) ui=1 ;;
    "") ;;
    *) echo "usage: $0 [--ui]" >&2; exit 2 ;;
esac
. tools/kqenv.sh
build=$kq_build
arch=$kq_arch
export BUILD_DIR=$build KQ_TEST_ARCH=$arch BOOTPACK_ARCH=$arch
bin="$build/$arch/bin"
echo "== building Bootling, bootpack, the exit-code runner and the reference modules ($arch) in $build/$arch"
kq_configure "$arch"
cmake --build "$build/$arch" -j "$(nproc)" --target Bootling bootpack winrun reference_modules | tail -n 1

kq_wine_environment

demo="$build/demo"
package="$demo/package/VantrySetup.exe"
extracted="$demo/extracted"
logs="$demo/logs"
[ ! -d "$demo" ] || { chmod -R u+w "$demo"; rm -rf "$demo"; }
echo "== making the sample package"
tools/samplepackage/make.sh "$demo/package" "$bin/Bootling.exe"
tools/bootpack inspect "$package" | sed 's/^/   /'

# Bootling logs when the debug options of its isolation ask for it. An isolate.ini beside the
# package names the package's own isolation; its options (in Wine's registry, through the
# 64-bit view, which a 32-bit Bootling reads as well) send the log to $logs.
# The id is the one the package carries, read back by bootpack; without one the options key
# below would be the whole isolation tree, which the clean-up would then remove.
silo=$(tools/bootpack settings get "$package" IsolationId | tr -d '\r')
if ! [[ "$silo" =~ ^\{[0-9A-Fa-f-]{36}\}$ ]]; then
    echo "demo.sh: the package has no usable IsolationId (\"$silo\")" >&2
    exit 1
fi
printf '[isolation]\r\nsilo=%s\r\n' "$silo" > "$demo/package/isolate.ini"
mkdir -p "$logs"
options="HKLM\\Software\\Quillane\\Isolation\\$silo"
reg() { /usr/lib/wine/wine64 reg "$@" >/dev/null 2>&1; }
winlogs="Z:${logs//\//\\}"
# The install part: where a 32-bit program's files, cache and run logs land in the prefix.
drive_c="$WINEPREFIX/drive_c"
programfiles="$drive_c/Program Files (x86)"
[ -d "$programfiles" ] || programfiles="$drive_c/Program Files"
product="$programfiles/Vantry"
cache="$programfiles/OstrelInstaller/$silo/Vantry/6.0.0.94"
runlogs="$drive_c/ProgramData/OstrelInstaller/Logs"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantry'
installed=0
# Takes the sample product away again (also when the demo stops half way): the cached program's
# quiet uninstall, then the cache itself.
# The run logs (one folder per run) that this demo makes are copied into $logs and removed.
mkdir -p "$runlogs"
runlogs_before=$(ls "$runlogs")
keep_run_logs() {
    ls "$runlogs" | grep -vxF -e "$runlogs_before" | while read -r folder; do
        [ -n "$folder" ] || continue
        cp "$runlogs/$folder"/*.log "$logs/" 2>/dev/null || true
        rm -rf "${runlogs:?}/$folder"
    done
}
uninstall_product() {
    if [ "$installed" = 1 ] && [ -f "$cache/CacheStub.exe" ]; then
        installed=0
        BOOTLING_NO_RESTART=1 tools/winrun "$cache/CacheStub.exe" /uninstall /qn >/dev/null 2>&1 || true
    fi
    rm -rf "$programfiles/OstrelInstaller/$silo"
}
uninstall_product
trap 'uninstall_product; keep_run_logs; reg delete "$options" /f || true' EXIT
reg add "$options\\Orvane\\Debug\\DebugOutput" /v DebugType /t REG_DWORD /d 1 /f
reg add "$options\\Orvane\\Debug\\DebugOutput" /v OutputToFile /t REG_DWORD /d 1 /f
reg add "$options\\Orvane\\Debug\\DebugOutput" /v AppendProcessIdToFile /t REG_DWORD /d 0 /f
reg add "$options\\Orvane\\Debug\\DebugOutput" /v Directory /t REG_SZ /d "$winlogs" /f

echo "== test extraction: VantrySetup.exe /qn /TEST <folder> /TESTMODE 1"
status=0
if ! tools/testextract "$package" "$extracted" --product --no-log | sed 's/^/   /'; then status=1; fi

echo "== results"
echo "   package:         $package"
echo "   extracted into:  $extracted"
echo "   product files:   $extracted/Archive"
# The package itself: Windows' verdict on its signature (valid with the settings block behind
# the certificate; osslsigncode's strict check refuses that table by design) and every archive.
verdicts=$(tools/bootpack inspect "$package" | tr -d '\r')
if grep -qF "Windows verdict (WinVerifyTrust, default checks): 0x00000000 (valid)" <<<"$verdicts"; then
    echo "   package:         its signature verifies (Windows verdict; strict verdict: settings block behind the certificate)"
else
    echo "   package:         its signature does NOT verify"
    grep -F "verdict" <<<"$verdicts" | sed 's/^/   /'
    status=1
fi
if tools/bootpack check "$package" >/dev/null; then
    echo "   package:         every archive decodes and every CRC matches (bootpack check)"
else
    echo "   package:         an archive does NOT decode (bootpack check)"
    status=1
fi
if [ -f "$extracted/CacheStub.exe" ]; then
    if osslsigncode verify -CAfile "$demo/package/cert.pem" -in "$extracted/CacheStub.exe" >/dev/null 2>&1; then
        echo "   CacheStub.exe:   its own signature verifies again (osslsigncode verify)"
    else
        echo "   CacheStub.exe:   its signature does NOT verify"
        status=1
    fi
fi
log="$logs/CacheStub.log"
if [ -f "$log" ]; then
    echo "   log (UTF-16):    $log"
    echo "== the log's lines of the test extraction"
    iconv -f UTF-16 -t UTF-8 "$log" | tr -d '\r' | grep -E "test extraction|Returned" | sed 's/^/   /' || true
else
    echo "   no log was written"
fi

# The real install: the package with the reference engine, silent, with the restart a
# restart-requiring product would force suppressed (BOOTLING_NO_RESTART=1).
newest_log() { ls -t "$runlogs"/*/OstrelInstall-*.log 2>/dev/null | head -1; }
run_log_name() { echo "$logs/$(basename "$1")"; }
show_log() {
    iconv -f UTF-16 -t UTF-8 "$1" | tr -d '\r' | sed 's/^[^:]*: 0x[0-9A-F]* : //' \
        | grep -E "$2" | sed 's/^/   /' || true
}
if [ "$ui" = 1 ]; then
    echo "== install with the progress window: VantrySetup.exe"
    install_args=()
    # A Wine server started without a display cannot show windows later: a fresh one starts.
    wineserver -k </dev/null >/dev/null 2>&1 || true; wineserver -w </dev/null >/dev/null 2>&1 || true
    # The engine holds once half the product is written, until the hold file goes (3 s later).
    hold="$demo/hold.txt"
    : > "$hold"
    printf '[engine]\r\nHoldFile=Z:%s\r\nHoldPercent=50\r\n' "${hold//\//\\}" > "$demo/RefEngine.ini"
    export REFENGINE_SCRIPT="Z:${demo//\//\\}\\RefEngine.ini"
    (sleep 3; rm -f "$hold") &
    if [ -z "${DISPLAY:-}" ]; then
        echo "   (no DISPLAY: the window shows on a virtual display; its end page closes itself)"
        printf '[ui]\r\nEndPage=close\r\n' > "$demo/RefUI.ini"
        export REFUI_SCRIPT="Z:${demo//\//\\}\\RefUI.ini"
        run_ui=(xvfb-run -a -s "-screen 0 1024x768x24")
    else
        echo "   (the window stops at half the product for 3 s; press Close on its end page to go on)"
        run_ui=()
    fi
else
    echo "== silent install: VantrySetup.exe /qn"
    install_args=(/qn)
    run_ui=()
fi
installed=1
code=$(BOOTLING_NO_RESTART=1 "${run_ui[@]}" tools/winrun "$package" "${install_args[@]}" 2>/dev/null | tr -d '\r' | tail -n 1) || [ $? -eq 1 ]
unset REFENGINE_SCRIPT REFUI_SCRIPT
echo "   exit code: $code"
[ "$code" = 0x00000000 ] || status=1
# The virtual display is gone again: so must be the Wine server that used it.
[ "${#run_ui[@]}" = 0 ] || { wineserver -k </dev/null >/dev/null 2>&1 || true; wineserver -w </dev/null >/dev/null 2>&1 || true; }
echo "== installed files ($product)"
if [ -d "$product" ]; then
    (cd "$product" && find . -type f | sed 's|^\./|   |' | sort)
else
    echo "   none"
    status=1
fi
echo "== the Uninstall entry (HKLM, 32-bit view)"
"$kq_wine" reg query "$uninstall_key" 2>/dev/null | tr -d '\r' | grep -E "REG_" | sed 's/^ */   /' || { echo "   none"; status=1; }
log=$(newest_log)
if [ -n "$log" ]; then
    echo "== the install's log (kept as $(run_log_name "$log")):"
    show_log "$log" "UI object created|Extracting Layout|Install product|engine returned|RefEngine: held|RefUI: end page|Returned"
fi

echo "== uninstall: CacheStub.exe /uninstall /qn (the cached program)"
code=$(BOOTLING_NO_RESTART=1 tools/winrun "$cache/CacheStub.exe" /uninstall /qn | tr -d '\r' | tail -n 1) || [ $? -eq 1 ]
installed=0
echo "   exit code: $code"
[ "$code" = 0x00000000 ] || status=1
if [ -d "$product" ] && [ -n "$(find "$product" -type f)" ]; then
    echo "   files left in $product"; status=1
else
    echo "   the product's files are gone"
fi
if "$kq_wine" reg query "$uninstall_key" >/dev/null 2>&1; then
    echo "   the Uninstall entry is still there"; status=1
else
    echo "   the Uninstall entry is gone"
fi
log=$(newest_log)
[ -z "$log" ] || show_log "$log" "Uninstall product|engine returned"
exit $status
