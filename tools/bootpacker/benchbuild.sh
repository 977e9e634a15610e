#!/usr/bin/env bash
# Measures "bootpack build --reference" of a product folder against makensis (solid LZMA) of the
# same folder on this machine: build time and package size of each, and the ratios.
#   tools/bootpacker/benchbuild.sh [SIZE_MB]      (default 200; BUILD_DIR as for test.sh)
# The folder is made once: half incompressible bytes, half repetitive text, in a few folders.
# Not a test: run it by hand on a quiet machine after a build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size_mb=${1:-200}
command -v makensis >/dev/null || { echo "benchbuild: makensis not found (apt-get install nsis)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/benchbuild.XXXXXX")
trap 'rm -rf "$work"' EXIT

product=$work/product
mkdir -p "$product/bin" "$product/data" "$product/docs"
half=$((size_mb / 2))
for i in $(seq 1 "$half"); do head -c 1048576 /dev/urandom > "$product/bin/part$i.bin"; done
for i in $(seq 1 $((size_mb - half))); do
    # yes ends on the closed pipe, which pipefail would take for a failure.
    { yes "line $i of the product's documentation, repeated to fill a megabyte" || true; } |
        head -c 1048576 > "$product/docs/doc$i.txt"
done
cat > "$work/app.json" <<'JSON'
{"ProductId": "Bench", "IsolationId": "{3B1A6C2E-8D4F-4E6A-9B2C-1D3E5F7A9C0B}", "IsolationRegistryHive": "Software\\Bench"}
JSON
cat > "$work/bench.nsi" <<NSI
SetCompressor /SOLID lzma
OutFile "$work/nsis-setup.exe"
InstallDir "\$PROGRAMFILES\\Bench"
Section
SetOutPath "\$INSTDIR"
File /r "$product/*"
SectionEnd
NSI

now() { date +%s.%N; }
t0=$(now)
"$root/tools/bootpack" build --reference --product "$product" --settings "$work/app.json" -o "$work/bootpack-setup.exe" >/dev/null
t1=$(now)
makensis -V1 "$work/bench.nsi" >/dev/null
t2=$(now)
bp_time=$(echo "$t1 - $t0" | bc -l)
nsis_time=$(echo "$t2 - $t1" | bc -l)
bp_size=$(stat -c %s "$work/bootpack-setup.exe")
nsis_size=$(stat -c %s "$work/nsis-setup.exe")
printf 'product folder: %d MB\n' "$size_mb"
printf 'bootpack: %8.2f s  %12d bytes\n' "$bp_time" "$bp_size"
printf 'makensis: %8.2f s  %12d bytes\n' "$nsis_time" "$nsis_size"
printf 'time ratio (bootpack / makensis): %.2f\n' "$(echo "$bp_time / $nsis_time" | bc -l)"
printf 'size ratio (bootpack / makensis): %.3f\n' "$(echo "$bp_size / $nsis_size" | bc -l)"
