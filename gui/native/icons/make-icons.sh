#!/usr/bin/env bash
# Renders the program's icons from icon.svg with Debian's tools (librsvg2-bin, icnsutils).
# The outputs are committed; run this again after changing icon.svg.
#   32x32.png  128x128.png  128x128@2x.png  icon.png (512)   - PNG, 8-bit RGBA
#   icon.ico   - six PNG images: 32, 16, 24, 48, 64, 256 pixels, in that order
#   icon.icns  - 16, 32, 128, 256, 512 pixels
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
svg="$here/icon.svg"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

render() {  # size output
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio --format png "$svg" --output "$2"
}

render 32 "$here/32x32.png"
render 128 "$here/128x128.png"
render 256 "$here/128x128@2x.png"
render 512 "$here/icon.png"

# little-endian integers as raw bytes
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }

# icon.ico: the header, one 16-byte directory entry per image, then the PNG files themselves.
sizes=(32 16 24 48 64 256)
for s in "${sizes[@]}"; do render "$s" "$tmp/$s.png"; done
{
  le16 0; le16 1; le16 ${#sizes[@]}
  offset=$((6 + 16 * ${#sizes[@]}))
  for s in "${sizes[@]}"; do
    bytes=$(stat -c %s "$tmp/$s.png")
    dim=$((s == 256 ? 0 : s))  # 0 stands for 256
    printf "\\x$(printf %02x $dim)\\x$(printf %02x $dim)\\x00\\x00"
    le16 1; le16 32; le32 "$bytes"; le32 "$offset"
    offset=$((offset + bytes))
  done
  for s in "${sizes[@]}"; do cat "$tmp/$s.png"; done
} > "$tmp/icon.ico"
mv "$tmp/icon.ico" "$here/icon.ico"

for s in 16 32 128 256 512; do [ -f "$tmp/$s.png" ] || render "$s" "$tmp/$s.png"; done
png2icns "$tmp/icon.icns" "$tmp/16.png" "$tmp/32.png" "$tmp/128.png" "$tmp/256.png" "$tmp/512.png" >/dev/null
mv "$tmp/icon.icns" "$here/icon.icns"
