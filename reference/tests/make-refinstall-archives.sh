#!/bin/sh
# Makes the product archives the reference install's tests install, with the 7z command:
#   make-refinstall-archives.sh OUTDIR
# OUTDIR/product and OUTDIR/many are the source trees (the tests compare installed files with
# them), OUTDIR/product.7z and OUTDIR/many.7z the archives.
set -eu
out=$1
rm -rf "$out"
mkdir -p "$out/product/sub/deeper" "$out/product/emptydir" "$out/many"

product=$out/product
printf 'hello from the product\r\n' > "$product/readme.txt"
printf 'read only\n' > "$product/ro.txt"
chmod 444 "$product/ro.txt"
seq 1 150000 > "$product/sub/big.txt"
head -c 300001 /dev/urandom > "$product/sub/deeper/data.bin"

# 200 files in four folders, each with its own content.
for d in 0 1 2 3; do
    mkdir -p "$out/many/d$d"
    for f in $(seq -w 0 49); do
        printf 'file %s of folder %s\n' "$f" "$d" > "$out/many/d$d/f$f.txt"
        seq 1 "$((d * 50 + ${f#0} + 1))" >> "$out/many/d$d/f$f.txt"
    done
done

(cd "$product" && 7z a -t7z -bd -y -m0=LZMA -ms=on -mhc=on "$out/product.7z" . >/dev/null)
# Not solid: the decoder reports progress before each file, so a cancel can come part way.
(cd "$out/many" && 7z a -t7z -bd -y -m0=LZMA -ms=off -mhc=on "$out/many.7z" . >/dev/null)

# A product folder whose "sub" is a symbolic link to a folder outside it: Windows code cannot
# make links under Wine, but sees this one as a reparse point.
mkdir -p "$out/linkworld/outside" "$out/linkworld/product"
printf 'not the product'"'"'s\n' > "$out/linkworld/outside/big.txt"
ln -s ../outside "$out/linkworld/product/sub"
