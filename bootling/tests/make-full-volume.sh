#!/bin/sh
# A small volume with no room left, for the full-disk test: a tmpfs mounted at FOLDER and filled
# to its last block, with the marker file "full.marker" that tells the test it is there.
#   make-full-volume.sh mount FOLDER     (needs root; without it nothing is made, and the test skips)
#   make-full-volume.sh unmount FOLDER
set -u
action=$1
folder=$2
case "$action" in
    mount)
        mkdir -p "$folder"
        mount -t tmpfs -o size=256k tmpfs "$folder" 2>/dev/null || { echo "no full volume: cannot mount (not root?)"; exit 0; }
        : >"$folder/full.marker"
        dd if=/dev/zero of="$folder/filler" bs=4096 2>/dev/null
        dd if=/dev/zero of="$folder/filler2" bs=1 2>/dev/null
        echo "full volume at $folder: $(df -k "$folder" | tail -n 1)"
        ;;
    unmount)
        umount "$folder" 2>/dev/null
        rmdir "$folder" 2>/dev/null
        exit 0
        ;;
esac
