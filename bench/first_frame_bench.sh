#!/usr/bin/env bash
# Exec -> settled page: the window program beside a bare WebKitGTK window of
# the same size with a trivial page, taking turns in one run under one Xvfb
# server, each start with a fresh profile. frame_watch (frame_watch.cpp)
# watches each window from outside: when it is mapped, its first drawn
# picture, its first picture with content (not one flat colour) and the
# settled one (no change for 1.5 s). Prints each start, the medians, how
# often the first picture with content was the settled page, and the ratio
# of the medians (settled, window program over bare window); keeps the
# pictures of the last start of each as PNG in ARTIFACTS.
#
#   first_frame_bench.sh TOLK_UPDATER BARE_WINDOW FRAME_WATCH ARTIFACTS [STARTS]
set -uo pipefail
updater=$1 bare=$2 frame_watch=$3 artifacts=$4 starts=${5:-7}

work=$(mktemp -d "${TMPDIR:-/tmp}/tolk-first-frame.XXXXXX")
xvfb_pid=""
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "first_frame_bench: $*" >&2
  exit 1
}
source "$(dirname "$0")/../tests/support/xvfb.sh"
start_xvfb
unset WAYLAND_DISPLAY
export NO_AT_BRIDGE=1 TOLK_LOG=off ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
mkdir -p "$artifacts"

# One start of `program` with a fresh profile; prints frame_watch's line.
watch() {
  local name=$1 program=$2 run=$3
  local home="$work/home-$name-$run"
  mkdir -p "$home/runtime" && chmod 700 "$home/runtime"
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
    XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/runtime \
    "$frame_watch" --settle 1500 --timeout 60000 --shots "$work/$name" -- "$program"
}

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A settled first content frames same
for run in $(seq "$starts"); do
  # Taking turns, the other one first every second start.
  order=(bare updater)
  ((run % 2 == 0)) && order=(updater bare)
  for name in "${order[@]}"; do
    program=$bare
    [[ $name == updater ]] && program=$updater
    if ! line=$(watch "$name" "$program" "$run"); then
      printf '%-8s start %d: no settled page within 60 s (left out)\n' "$name" "$run"
      continue
    fi
    printf '%-8s start %d: %s\n' "$name" "$run" "$line"
    settled[$name]+="$(field settled "$line") "
    first[$name]+="$(field first "$line") "
    content[$name]+="$(field content "$line") "
    frames[$name]+="$(field frames "$line") "
    [[ $(field content_is_settled "$line") == yes ]] && same[$name]=$((${same[$name]:-0} + 1))
  done
done

for name in bare updater; do
  [[ -n ${settled[$name]:-} ]] || fail "$name: no start reached a settled page"
  for shot in first content settled; do convert "$work/$name-$shot.ppm" "$artifacts/$name-$shot.png"; done
done
echo "-- medians of the settled starts (ms from exec)"
for name in bare updater; do
  s=$(tr ' ' '\n' <<<"${settled[$name]}" | grep . | median)
  f=$(tr ' ' '\n' <<<"${first[$name]}" | grep . | median)
  c=$(tr ' ' '\n' <<<"${content[$name]}" | grep . | median)
  n=$(tr ' ' '\n' <<<"${frames[$name]}" | grep . | sort -n | tail -n 1)
  printf '%-8s first frame %s, first content %s, settled %s; at most %s distinct frames; first content = settled page in %d of %d starts\n' \
    "$name" "$f" "$c" "$s" "$n" "${same[$name]:-0}" "$(wc -w <<<"${settled[$name]}")"
  eval "median_$name=$s"
done
awk -v u="$median_updater" -v b="$median_bare" \
  'BEGIN { printf "exec -> settled page, tolk-updater / bare WebKitGTK window: %.2fx (goal <= 1.1x)\n", u / b }'
echo "pictures: $artifacts/{bare,updater}-{first,content,settled}.png"
