#!/bin/sh
# Renders the page's artwork from the drawings in this folder into ../assets.
# Needs node, rsvg-convert (librsvg2-bin) and ImageMagick's convert.
set -eu
cd "$(dirname "$0")"
node icons.mjs
node background.mjs
for n in settings close minimize; do
  rsvg-convert -w 28 -h 28 "$n.svg" -o "../assets/$n.png"
done
rsvg-convert background.svg -o /tmp/ef-background.png
# Film grain and a soft cloud layer give the flat drawing texture.
convert /tmp/ef-background.png \
  \( -size 1600x990 -seed 7 plasma:grey40-grey60 -colorspace Gray -blur 0x6 \) -compose softlight -composite \
  -seed 11 -attenuate 0.55 +noise Gaussian \
  -sampling-factor 4:4:4 -quality 90 -strip ../assets/background.jpg
rm -f /tmp/ef-background.png
ls -l ../assets
