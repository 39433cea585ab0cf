#!/usr/bin/env bash
# Renders the page's images and the application icon from their SVG sources.
#
#   render-art.sh [OUT_ROOT]
#
# Writes OUT_ROOT/web/public/imgs/<path> for every line of web/art/manifest.txt
# and OUT_ROOT/resources/icons/ (app-icon-<n>.png, tolk.ico). OUT_ROOT is the
# repository by default; check-art.sh renders into a temporary one and compares.
# Texts are outlined with the Anek Bangla variable font first (outline_text.py),
# so nothing depends on the fonts installed on the machine.
# Needs: rsvg-convert (librsvg2-bin), python3 with fontTools (python3-fonttools),
# ImageMagick's convert for the .ico; optipng (optional) shrinks the page PNGs.
# TOLK_ART_NO_OPTIMISE=1 skips optipng (check-art.sh compares pixels, not bytes).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
out_root="${1:-$repo}"
art="$repo/web/art"
font="$repo/web/public/fonts/AnekBangla-VariableFont_wdth_wght.ttf"
imgs="$out_root/web/public/imgs"
icons="$out_root/resources/icons"

# Debian's python3 has fontTools; a python3 from a version manager may not.
python=python3
if [[ -x /usr/bin/python3 ]]; then python=/usr/bin/python3; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

outline() {  # <source.svg> <out.svg>
  "$python" "$repo/web/scripts/outline_text.py" "$font" "$1" "$2"
}

render_png() {  # <outlined.svg> <width> <height> <out.png>
  rsvg-convert --format=png --width="$2" --height="$3" --output="$4" "$1"
}

grep -v '^\s*\(#\|$\)' "$art/manifest.txt" | while read -r path width height; do
  source="$art/imgs/${path%.*}.svg"
  target="$imgs/$path"
  mkdir -p "$(dirname "$target")"
  outlined="$work/outlined.svg"
  outline "$source" "$outlined"
  case "$path" in
    *.svg) cp "$outlined" "$target" ;;
    *.png)
      render_png "$outlined" "$width" "$height" "$target"
      if [[ -z ${TOLK_ART_NO_OPTIMISE:-} ]] && command -v optipng >/dev/null; then optipng -quiet -o2 -strip all "$target"; fi
      ;;
    *) echo "render-art: unknown kind of image: $path" >&2; exit 1 ;;
  esac
done

# Application icon: kept as 32-bit RGBA at every size (no colour-type
# reduction), as the Windows icon group and the window icon expect.
mkdir -p "$icons"
outline "$art/app-icon.svg" "$work/app-icon.svg"
sizes=(16 24 32 48 64 256)
for size in "${sizes[@]}"; do
  # The small sizes have their own hinted drawing where one exists.
  source="$work/app-icon.svg"
  if [[ -f "$art/app-icon-small.svg" && $size -le 24 ]]; then
    outline "$art/app-icon-small.svg" "$work/app-icon-small.svg"
    source="$work/app-icon-small.svg"
  fi
  render_png "$source" "$size" "$size" "$work/icon-$size.png"
  convert "$work/icon-$size.png" -define png:color-type=6 -define png:bit-depth=8 \
    -strip "PNG32:$icons/app-icon-$size.png"
done
ico_inputs=()
for size in "${sizes[@]}"; do ico_inputs+=("$icons/app-icon-$size.png"); done
convert "${ico_inputs[@]}" "$icons/tolk.ico"
