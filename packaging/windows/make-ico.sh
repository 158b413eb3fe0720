#!/bin/sh
# make-ico.sh OUT.ico IMAGE.png...: a Windows icon file that holds the PNG images as they are
# (Windows reads PNG entries since Vista). Each image must be square, 256 pixels at most.
set -eu
out="$1"
shift

byte() { printf "\\$(printf %03o "$1")"; }
le16() { byte $(($1 & 255)); byte $((($1 >> 8) & 255)); }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
# The width from the PNG header: 4 bytes, big-endian, at offset 16.
width() { od -An -tu1 -j16 -N4 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }'; }

{
    le16 0
    le16 1
    le16 $#
    offset=$((6 + 16 * $#))
    for png in "$@"; do
        w=$(width "$png")
        size=$(wc -c < "$png")
        [ "$w" -ge 256 ] && w=0 # 0 stands for 256
        byte "$w"
        byte "$w"
        byte 0
        byte 0
        le16 1
        le16 32
        le32 "$size"
        le32 "$offset"
        offset=$((offset + size))
    done
    cat "$@"
} > "$out"
