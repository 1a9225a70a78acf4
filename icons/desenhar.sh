#!/bin/sh
# Draws the application icon, selvarine.svg beside this script, as 8-bit RGBA
# PNG files of SIZE × SIZE pixels: FOLDER/SIZE.png for each size given.
# CONVERT is ImageMagick's convert. The build draws the icons built into the
# program and installed with it this way (cmake/icones.cmake), and gerar.sh
# the files of this folder.
# Usage: desenhar.sh CONVERT FOLDER SIZE...
set -eu
[ "$#" -ge 3 ] || { echo "usage: desenhar.sh CONVERT FOLDER SIZE..." >&2; exit 2; }
convert=$1
pasta=$2
shift 2
svg="$(dirname "$0")/selvarine.svg"
mkdir -p "$pasta"
for tamanho in "$@"; do
  case "$tamanho" in
    '' | *[!0-9]*) echo "desenhar.sh: not a size: $tamanho" >&2; exit 2 ;;
  esac
  "$convert" -background none -density 96 "$svg" -resize "${tamanho}x${tamanho}" -depth 8 -strip \
    "PNG32:$pasta/$tamanho.png"
done
