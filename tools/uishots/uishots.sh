#!/usr/bin/env bash
# Screenshots of the reference UI for the README, made from a real run so that they stay true:
# builds Bootling and the reference modules, makes the sample package (tools/samplepackage),
# and installs it with the UI on a virtual display (Xvfb, Wine's virtual desktop, a Wine prefix
# of its own). The reference engine's script holds the install once half the product is written;
# the script takes the progress window there, lets the install finish and takes the end page,
# then presses Close and uninstalls the product again.
#   tools/uishots/uishots.sh [OUTDIR]      (after ./setup.sh; BUILD_DIR as for test.sh)
# Writes OUTDIR/setup-progress.png and OUTDIR/setup-end.png (OUTDIR: docs/images), each the
# window alone, cut from a dump of the screen (xwd) by tools/uishots/xwd2png.py.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/kqenv.sh
out=${1:-docs/images}
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
build=$kq_build
arch=$kq_arch
export BUILD_DIR=$build KQ_TEST_ARCH=$arch BOOTPACK_ARCH=$arch
command -v xwd >/dev/null || { echo "uishots: xwd is missing (x11-apps; ./setup.sh installs it)" >&2; exit 1; }
echo "== building Bootling, bootpack, the window list and the reference modules ($arch)"
kq_configure "$arch"
cmake --build "$build/$arch" -j "$(nproc)" --target Bootling bootpack winrun kqwinlist reference_modules | tail -n 1
bin="$build/$arch/bin"
work="$build/uishots"
[ ! -d "$work" ] || { chmod -R u+w "$work"; rm -rf "$work"; }
mkdir -p "$work" "$out"
echo "== making the sample package"
tools/samplepackage/make.sh "$work/package" "$bin/Bootling.exe" >/dev/null
# A prefix of its own: the screenshots need Wine's virtual desktop and a fresh install.
export WINEPREFIX="$build/$arch/uishots-prefix"
kq_wine_environment
echo "== installing with the UI on a virtual display"
xvfb-run -a -s "-screen 0 1024x768x24" tools/wine-session bash tools/uishots/shoot.sh "$work" "$bin" "$out"
echo "== written: $out/setup-progress.png, $out/setup-end.png"
