#!/bin/sh
# Packages of the install run tests, made from the sample package's archives (the sample fixture
# runs first) and a product archive of their own, unsigned:
#   make-installrun-packages.sh OUTDIR SAMPLE_DIR BOOTLING_EXE
#   OUTDIR/Many.exe   a product of 200 small files below "many\" (many\f000.bin ... many\f199.bin)
# bootpack runs through tools/bootpack (BUILD_DIR, BOOTPACK_ARCH and WINEPREFIX as there).
set -eu
[ $# -eq 3 ] || { echo "usage: $0 OUTDIR SAMPLE_DIR BOOTLING_EXE" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$1; sample=$2; stub=$3
rm -rf "$out"
mkdir -p "$out/many/many"
i=0
while [ $i -lt 200 ]; do
    name=$(printf 'f%03d.bin' $i)
    head -c $((1024 + i * 37)) /dev/urandom > "$out/many/many/$name"
    i=$((i + 1))
done
(cd "$out/many" && 7z a -t7z -bd -y -mx=5 "$out/Many.7z" . >/dev/null)
rm -rf "$out/many"
"$root/tools/bootpack" build --sign-later --stub "$stub" --ui "$sample/archives/UI.7z" \
    --install "$sample/archives/Install.7z" --product "$out/Many.7z" -o "$out/Many.exe" >"$out/bootpack.log" 2>&1 \
    || { cat "$out/bootpack.log" >&2; exit 1; }
"$root/tools/bootpack" settings import "$out/Many.exe" "$root/tools/samplepackage/settings.json" >"$out/bootpack.log" 2>&1 \
    || { cat "$out/bootpack.log" >&2; exit 1; }
rm -f "$out/bootpack.log"
