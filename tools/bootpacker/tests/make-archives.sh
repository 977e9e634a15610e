#!/bin/sh
# Makes the 7z archives the package tests build from.
#   make-archives.sh FOLDER
set -eu
out=$1
rm -rf "$out"
mkdir -p "$out/src/ui" "$out/src/install" "$out/src/product/bin" "$out/src/aux"
echo "UI module" > "$out/src/ui/SetupShell.txt"
echo "Install engine" > "$out/src/install/SetupCore.txt"
echo "Product readme" > "$out/src/product/readme.txt"
# Incompressible data larger than one copy buffer (1 MB) of the tool.
head -c 1500000 /dev/urandom > "$out/src/product/bin/payload.bin"
# Not "aux.txt": AUX is a device name, which Bootling refuses to unpack (and so bootpack to pack).
echo "Aux data" > "$out/src/aux/auxdata.txt"
for name in ui install product aux; do
    case $name in
        ui) archive=TestUI.7z ;;
        install) archive=TestInstall.7z ;;
        product) archive=TestProduct.7z ;;
        aux) archive=TestAux.7z ;;
    esac
    (cd "$out/src/$name" && 7z a -bd -mx=1 "$out/$archive" . >/dev/null)
done
rm -rf "$out/src"
# Archives that must be refused: a text file posing as one, and a stored (uncompressed) archive
# with one byte of its data changed, so that it decodes and fails on its CRC.
echo "just text, not an archive" > "$out/NotAnArchive.7z"
mkdir -p "$out/src/stored"
head -c 65536 /dev/urandom > "$out/src/stored/data.bin"
(cd "$out/src/stored" && 7z a -bd -m0=Copy "$out/Corrupt.7z" . >/dev/null)
rm -rf "$out/src"
printf '\377' | dd of="$out/Corrupt.7z" bs=1 seek=1000 conv=notrunc 2>/dev/null
