#!/usr/bin/env bash
# Draws the icon files of this folder from selvarine.svg (ImageMagick, through
# desenhar.sh, as the build draws the icons built into the program): the
# files that the application's configuration names for packages of other
# systems (32x32.png, 128x128.png, 128x128@2x.png, icon.ico, icon.icns).
# Run it again after changing the drawing; these files are committed.
set -euo pipefail
cd "$(dirname "$0")"
im=/usr/bin/convert
[ -x "$im" ] || im=convert
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

./desenhar.sh "$im" "$tmp" 16 24 32 48 64 128 256 512 1024
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png
"$im" "$tmp/16.png" "$tmp/24.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/256.png" icon.ico

# Apple icon file: "icns", total length, then entries of type, length, PNG data
# (lengths big-endian, counting the 8 header bytes).
be32() { printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)))"; }
: > "$tmp/corpo"
for par in icp4:16 icp5:32 ic07:128 ic08:256 ic09:512 ic10:1024; do
  tipo=${par%%:*}
  png="$tmp/${par##*:}.png"
  { printf '%s' "$tipo"; be32 $(( $(stat -c %s "$png") + 8 )); cat "$png"; } >> "$tmp/corpo"
done
{ printf 'icns'; be32 $(( $(stat -c %s "$tmp/corpo") + 8 )); cat "$tmp/corpo"; } > icon.icns
