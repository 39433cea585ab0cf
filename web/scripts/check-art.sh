#!/usr/bin/env bash
# Checks that the committed images, icons and fonts match their sources:
#   - web/public/imgs holds exactly the images of web/art/manifest.txt;
#   - each source SVG and each served image has the manifest's pixel size;
#   - re-rendering the sources gives the same SVG bytes and the same PNG pixels
#     (PNG bytes may differ with the optimiser, pixels may not);
#   - the application icons are 32-bit RGBA at 16, 24, 32, 48, 64 and 256 px,
#     and tolk.ico holds those six images, 32 bits each;
#   - the two fonts are TrueType (what the content-type sniffing looks for).
# Prints one line per failure and a closing "N passed, N failed" line; exits 1
# on any failure. Run it after editing a source: render-art.sh fixes a mismatch.
set -uo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
art="$repo/web/art"
imgs="$repo/web/public/imgs"
icons="$repo/resources/icons"
python=python3
if [[ -x /usr/bin/python3 ]]; then python=/usr/bin/python3; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

if ! TOLK_ART_NO_OPTIMISE=1 bash "$repo/web/scripts/render-art.sh" "$work" >"$work/render.log" 2>&1; then
  cat "$work/render.log"
  fail "render-art.sh did not complete"
  echo "$passed passed, $failed failed"
  exit 1
fi

pixel_size() { identify -format '%w %h' "$1" 2>/dev/null; }
same_pixels() {  # <a> <b>: true when no pixel differs (alpha included)
  local differing
  differing="$(compare -metric AE "$1" "$2" null: 2>&1)"
  [[ $differing == 0 ]]
}
svg_size() {  # width and height attributes of the root element
  "$python" - "$1" <<'EOF'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print(root.get("width"), root.get("height"))
EOF
}

# Exactly the manifest's images are served.
grep -v '^\s*\(#\|$\)' "$art/manifest.txt" | awk '{print $1}' | sort >"$work/expected"
(cd "$imgs" && find . -type f | sed 's|^\./||' | sort) >"$work/served"
if diff -u "$work/expected" "$work/served" >"$work/diff"; then pass; else
  fail "web/public/imgs differs from web/art/manifest.txt:"; sed -n '3,$p' "$work/diff"
fi

while read -r path width height; do
  source="$art/imgs/${path%.*}.svg"
  served="$imgs/$path"
  fresh="$work/web/public/imgs/$path"
  if [[ ! -f $source ]]; then fail "$path: no source ${source#"$repo"/}"; continue; fi
  if [[ $(svg_size "$source") == "$width $height" ]]; then pass; else
    fail "$path: source is $(svg_size "$source"), manifest says $width $height"
  fi
  if [[ ! -f $served ]]; then fail "$path: not rendered"; continue; fi
  case "$path" in
    *.svg)
      if cmp -s "$served" "$fresh"; then pass; else fail "$path: out of date, run web/scripts/render-art.sh"; fi
      ;;
    *.png)
      if [[ $(pixel_size "$served") == "$width $height" ]]; then pass; else
        fail "$path: image is $(pixel_size "$served"), manifest says $width $height"
      fi
      if same_pixels "$served" "$fresh"; then pass; else fail "$path: pixels differ from its source, run web/scripts/render-art.sh"; fi
      ;;
  esac
done < <(grep -v '^\s*\(#\|$\)' "$art/manifest.txt")

for size in 16 24 32 48 64 256; do
  icon="$icons/app-icon-$size.png"
  if [[ ! -f $icon ]]; then fail "app-icon-$size.png missing"; continue; fi
  # Colour type 6 (RGBA) at 8 bits per channel: byte 25 of the file, in IHDR.
  colour_type="$(od -An -tu1 -j25 -N1 "$icon" | tr -d ' ')"
  bit_depth="$(od -An -tu1 -j24 -N1 "$icon" | tr -d ' ')"
  if [[ $(pixel_size "$icon") == "$size $size" && $colour_type == 6 && $bit_depth == 8 ]]; then pass; else
    fail "app-icon-$size.png is $(pixel_size "$icon"), colour type $colour_type, depth $bit_depth; want ${size}x$size RGBA 8-bit"
  fi
  if same_pixels "$icon" "$work/resources/icons/app-icon-$size.png"; then pass; else fail "app-icon-$size.png out of date"; fi
done

ico_report="$("$python" - "$icons/tolk.ico" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
_, kind, count = struct.unpack("<HHH", data[:6])
entries = []
for i in range(count):
    w, h, _, _, _, bits, _, _ = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
    entries.append(f"{w or 256}x{h or 256}@{bits}")
print(kind, " ".join(entries))
EOF
)"
if [[ $ico_report == "1 16x16@32 24x24@32 32x32@32 48x48@32 64x64@32 256x256@32" ]]; then pass; else
  fail "tolk.ico holds: $ico_report"
fi
for frame in 0 1 2 3 4 5; do
  if same_pixels "$icons/tolk.ico[$frame]" "$work/resources/icons/tolk.ico[$frame]"; then pass; else
    fail "tolk.ico image $frame out of date"
  fi
done

for font in AnekBangla-VariableFont_wdth_wght.ttf AnekBangla-Bold.ttf; do
  magic="$(head -c 4 "$repo/web/public/fonts/$font" 2>/dev/null | od -An -tx1 | tr -d ' \n')"
  if [[ $magic == 00010000 || $magic == 74727565 ]]; then pass; else fail "$font: not TrueType (header '$magic')"; fi
done

echo "$passed passed, $failed failed"
((failed == 0))
