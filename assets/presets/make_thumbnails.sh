#!/bin/sh
# Renders the thumbnails of the shipped presets into thumbnails/: each preset source sealed,
# rendered small with the Legacy engine on the first GPU adapter, and the PNG preview stored as
# JPEG. Run again only when a shipped preset changes, and look at the pictures.
#
# Usage: make_thumbnails.sh BUILD_DIR   (a build with zelvik-preset and zelvik-render)
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for stem in double-gauss-100mm-f1.1 double-gauss-50mm-f2; do
  "$build/tools/zelvik-preset/zelvik-preset" seal "$here/$stem.json" "$work/$stem.zelvik" --epoch 0
  # The cards show thumbnails at 9:7.
  "$build/tools/zelvik-render/zelvik-render" --engine legacy --size 288x224 "$work/$stem.zelvik" "$work/$stem.exr"
  oiiotool "$work/$stem.png" --ch R,G,B -o "$here/thumbnails/$stem.jpg"
done
