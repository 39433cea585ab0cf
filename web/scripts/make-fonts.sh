#!/usr/bin/env bash
# Makes the page's two TrueType fonts from the Anek Bangla WOFF2 files that the
# Fontsource npm packages ship (web/node_modules, installed by `npm ci`):
#   public/fonts/AnekBangla-VariableFont_wdth_wght.ttf  variable: wght 100-800, wdth 75-125
#   public/fonts/AnekBangla-Bold.ttf                    static bold (700)
# Only the Latin subset is used: every text of the page is English, and it
# keeps the fonts at about a sixth of the full family's weight.
# The fonts are committed, so the page build needs nothing from here; run this
# again after updating the Fontsource packages. Needs woff2_decompress (Debian: woff2).
set -euo pipefail
web="$(cd "$(dirname "$0")/.." && pwd)"
variable_src="$web/node_modules/@fontsource-variable/anek-bangla/files/anek-bangla-latin-standard-normal.woff2"
bold_src="$web/node_modules/@fontsource/anek-bangla/files/anek-bangla-latin-700-normal.woff2"
out="$web/public/fonts"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

decompress() {  # <woff2> <ttf>
  cp "$1" "$work/in.woff2"
  woff2_decompress "$work/in.woff2" >/dev/null
  # Content-type sniffing must see a TrueType header: 00 01 00 00 or "true".
  local magic
  magic="$(head -c 4 "$work/in.ttf" | od -An -tx1 | tr -d ' \n')"
  if [[ $magic != 00010000 && $magic != 74727565 ]]; then
    echo "make-fonts: $1 is not TrueType inside (header $magic)" >&2
    exit 1
  fi
  mv "$work/in.ttf" "$2"
}

mkdir -p "$out"
decompress "$variable_src" "$out/AnekBangla-VariableFont_wdth_wght.ttf"
decompress "$bold_src" "$out/AnekBangla-Bold.ttf"
cp "$web/node_modules/@fontsource-variable/anek-bangla/LICENSE" "$web/art/fonts/OFL.txt"
ls -l "$out"
