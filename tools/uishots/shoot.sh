#!/usr/bin/env bash
# The part of uishots.sh that runs on the virtual display, inside a Wine session:
#   shoot.sh WORK BIN OUTDIR
# WORK holds the sample package (WORK/package), BIN the build's programs.
set -euo pipefail
work=$1
bin=$2
out=$3
wine=${KQ_WINE:-wine}
here=$(cd "$(dirname "$0")" && pwd)
package="$work/package/VantrySetup.exe"
title="Vantry Sample Setup"

# The engine holds once half the product is written, until the hold file goes; the end page
# waits for Close (the UI script's default, said here in so many words).
hold="$work/hold.txt"
: > "$hold"
printf '[engine]\r\nHoldFile=%s\r\nHoldPercent=50\r\n' "$(winepath -w "$hold")" > "$work/RefEngine.ini"
printf '[ui]\r\nEndPage=wait\r\n' > "$work/RefUI.ini"
export REFENGINE_SCRIPT="$(winepath -w "$work/RefEngine.ini")"
export REFUI_SCRIPT="$(winepath -w "$work/RefUI.ini")"
export BOOTLING_NO_RESTART=1

# "0x<handle> <process id> <left>,<top>,<width>,<height> <title>": the rectangle.
window_rect() {
    "$wine" "$bin/kqwinlist.exe" --wait "$title" --timeout 60000 --rect </dev/null | tr -d '\r' | awk '{print $3}'
}
shot() {
    local name=$1 rect
    rect=$(window_rect)
    [ -n "$rect" ] || { echo "uishots: the window \"$title\" did not show" >&2; return 1; }
    xwd -root -silent > "$work/$name.xwd"
    python3 "$here/xwd2png.py" "$work/$name.xwd" "$rect" "$out/$name.png"
    echo "   $name: the window at $rect"
}

"$wine" "$package" </dev/null >"$work/run.out" 2>&1 &
run=$!
window_rect >/dev/null
# The engine reaches half the product within a moment of the window showing.
sleep 3
shot setup-progress
rm -f "$hold"
sleep 4
shot setup-end
"$wine" "$bin/kqwinlist.exe" --close "$title" --timeout 10000 </dev/null >/dev/null
wait "$run" || true

# The product goes again: the cached program's quiet uninstall.
cache=$(ls -d "$WINEPREFIX"/drive_c/Program\ Files*/OstrelInstaller/*/Vantry/6.0.0.94 2>/dev/null | head -1 || true)
if [ -n "$cache" ] && [ -f "$cache/CacheStub.exe" ]; then
    "$wine" "$cache/CacheStub.exe" /uninstall /qn </dev/null >/dev/null 2>&1 || true
fi
