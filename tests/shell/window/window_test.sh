#!/usr/bin/env bash
# Runs a window program under its own Xvfb server and checks it.
#   window_test.sh updater    <program> <artifacts dir> <send_close> icon|no-icon
#     the window opens titled tolk-updater at 800x405 without decorations,
#     with the 32x32 icon when the build has one, shows the page (screenshot:
#     <artifacts>/window-updater.png), dragging the title bar moves it, and
#     a window-manager close ends the program with status 0, and the log
#     file under $XDG_STATE_HOME holds what standard output got.
#   window_test.sh bridge     <probe> <artifacts dir> <send_close>
#     the probe page's round trips all pass, its window.close exits 0, and
#     GLib's records and the refused navigation appear in the program's log.
#   window_test.sh first_frame <program> <artifacts dir> <send_close> <frame_watch>
#     watched from outside (frame_watch: every change of the window's
#     picture), the first picture with anything drawn in it is already the
#     finished page, not its layout without its pictures and words
#     (pictures: <artifacts>/window-first-frame-{first,content,settled}.png).
#   window_test.sh flash <program> <artifacts dir> <send_close> <jlsim>
#     while a slow simulated flash runs (started by clicking the page as a
#     person does), a window-manager close does not close: the page is
#     asked instead, the flash ends with the device out of update mode, and
#     a close after it ends the program with status 0; SIGTERM during the
#     flash says on standard error that the program ends when the flash
#     ends, and it does so, with status 143.
#   window_test.sh no_display <program> <artifacts dir> <send_close>
#     with neither DISPLAY nor WAYLAND_DISPLAY the program exits 101 with its
#     report on standard error; the same with a log folder that cannot be
#     written, after one warning.
set -uo pipefail
mode=$1 program=$2 artifacts=$3 send_close=$4 icon=${5:-no-icon}

work=$(mktemp -d "${TMPDIR:-/tmp}/tolk-window-test.XXXXXX")
xvfb_pid=""
app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/out.txt "$work"/err.txt; do
    [[ -s $f ]] && { echo "--- $(basename "$f")"; tail -n 40 "$f"; }
  done
  exit 1
}

# The web view's data and cache go to this test's own folder; GTK processes
# keep what they allocate until exit, so leak reports would only be noise.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
export XDG_CONFIG_HOME="$work/home/config" XDG_RUNTIME_DIR="$work/runtime" XDG_STATE_HOME="$work/home/state"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export NO_AT_BRIDGE=1 NO_COLOR=1
unset WAYLAND_DISPLAY

source "$(dirname "$0")/../../support/xvfb.sh"

# Waits for the program to end (at most $1 seconds); sets `status`.
wait_for_exit() {
  for _ in $(seq $(($1 * 10))); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$app_pid" 2>/dev/null && fail "the program did not end within $1 s"
  wait "$app_pid"
  status=$?
  app_pid=""
}

case $mode in
no_display)
  env -u DISPLAY -u WAYLAND_DISPLAY "$program" >"$work/out.txt" 2>"$work/err.txt"
  status=$?
  [[ $status -eq 101 ]] || fail "exit status $status, expected 101"
  grep -q "^Error: running the application failed: cannot open a display" "$work/err.txt" ||
    fail "no start-up report on standard error"
  echo "no display: exit status 101, report: $(grep '^Error:' "$work/err.txt")"
  # A state folder that cannot hold the log file (a regular file is in the
  # way): one warning, and the program goes on to the same end.
  touch "$work/state-is-a-file"
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_STATE_HOME="$work/state-is-a-file" "$program" >"$work/out.txt" 2>"$work/err.txt"
  status=$?
  [[ $status -eq 101 ]] || fail "exit status $status with an unwritable log folder, expected 101"
  [[ $(grep -c "^warning: no log file" "$work/err.txt") -eq 1 ]] || fail "not exactly one warning about the log file"
  grep -q "^Error: running the application failed: cannot open a display" "$work/err.txt" ||
    fail "no start-up report after the log file warning"
  echo "unwritable log folder: $(grep '^warning:' "$work/err.txt")"
  ;;

first_frame)
  frame_watch=$5
  start_xvfb
  line=$(TOLK_LOG=off "$frame_watch" --settle 1500 --timeout 60000 --shots "$work/frame" -- "$program" 2>"$work/err.txt") ||
    fail "no settled page: $line"
  echo "frames of the window: $line"
  mkdir -p "$artifacts"
  for shot in first content settled; do
    convert "$work/frame-$shot.ppm" "$artifacts/window-first-frame-$shot.png" || fail "cannot keep the $shot picture"
  done
  [[ $line == *" content_is_settled=yes"* ]] ||
    fail "the first picture with content is not the finished page: $artifacts/window-first-frame-content.png"
  ;;

bridge)
  start_xvfb
  "$program" >"$work/out.txt" 2>"$work/err.txt" &
  app_pid=$!
  wait_for_exit 90
  cat "$work/out.txt"
  [[ $status -eq 0 ]] || fail "exit status $status, expected 0"
  grep -q "^bridge round trip: all checks passed$" "$work/out.txt" || fail "the page did not report"
  grep -q "gtk: refused a navigation away from the page: https://example.invalid/elsewhere" "$work/out.txt" ||
    fail "the refused navigation was not logged"
  grep -q "^[0-9T:.-]*Z  WARN gtk: probe: a GLib record$" "$work/out.txt" ||
    fail "the GLib record did not reach the log"
  ;;

updater)
  start_xvfb
  # Debug level, so that the log (standard output and file) has lines.
  TOLK_LOG=debug "$program" >"$work/out.txt" 2>"$work/err.txt" &
  app_pid=$!
  # Polled rather than `search --sync`: xdotool gives up with an X error
  # when a window it looks at vanishes meanwhile, as GTK's start-up windows do.
  window=""
  for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --name '^tolk-updater$' 2>/dev/null | head -n 1)
    [[ -n $window ]] && break
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended before its window opened"
    sleep 0.1
  done
  [[ -n $window ]] || fail "no visible window titled tolk-updater"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  echo "window $window: ${WIDTH}x${HEIGHT} at $X,$Y"
  [[ $WIDTH -eq 800 && $HEIGHT -eq 405 ]] || fail "window size ${WIDTH}x${HEIGHT}, expected 800x405"
  # No frame: GTK asks the window manager for no decorations (Motif hints,
  # second field 2 = decorations given, third 0 = none).
  xprop -id "$window" _MOTIF_WM_HINTS | grep -q "= 0x2, 0x0, 0x0" ||
    fail "decorations requested: $(xprop -id "$window" _MOTIF_WM_HINTS)"
  window_icon=$(xprop -id "$window" _NET_WM_ICON | head -n 2 | tr -d '\n')
  if [[ $icon == icon ]]; then
    [[ $window_icon == *"Icon (32 x 32)"* ]] || fail "no 32x32 window icon: $window_icon"
  else
    [[ $window_icon == *"not found"* ]] || fail "a window icon although the build has none: $window_icon"
  fi

  # The page is drawn once the window shows more than the view's blank
  # background; wait for that, then keep the picture.
  mkdir -p "$artifacts"
  shot="$artifacts/window-updater.png"
  colours=0
  for _ in $(seq 60); do
    sleep 0.5
    import -window root -crop 800x405+"$X"+"$Y" +repage "$shot" 2>/dev/null || continue
    colours=$(identify -format '%k' "$shot" 2>/dev/null || echo 0)
    ((colours > 8)) && break
  done
  ((colours > 8)) || fail "the page was not drawn (only $colours colours)"
  # Let images and fonts settle, then keep the final picture.
  sleep 1
  import -window root -crop 800x405+"$X"+"$Y" +repage "$shot"
  echo "screenshot $shot: $(identify -format '%k' "$shot") colours"

  # Dragging the page's title bar (its drag area) moves the window: the
  # page asks for window.start_dragging, the shell starts a move from the
  # press (GTK moves the window itself when no window manager runs).
  xdotool mousemove $((X + 300)) $((Y + 12)) sleep 0.3 mousedown 1 sleep 0.5 \
    mousemove $((X + 350)) $((Y + 60)) sleep 0.3 mousemove $((X + 400)) $((Y + 112)) sleep 0.5 mouseup 1
  sleep 0.5
  start_x=$X start_y=$Y
  eval "$(xdotool getwindowgeometry --shell "$window")"
  echo "after dragging the title bar by 100,100: at $X,$Y"
  [[ $X -eq $((start_x + 100)) && $Y -eq $((start_y + 100)) ]] ||
    fail "the window moved to $X,$Y, expected $((start_x + 100)),$((start_y + 100))"

  "$send_close" "$window" || fail "could not send the close request"
  wait_for_exit 10
  [[ $status -eq 0 ]] || fail "exit status $status after closing, expected 0"
  if grep -q "Error:" "$work/err.txt"; then fail "errors on standard error"; fi
  [[ -d $XDG_DATA_HOME/com.tolk.ui ]] || fail "no web view data folder under $XDG_DATA_HOME/com.tolk.ui"
  echo "closed by the window manager: exit status 0"
  # The log file holds what standard output got (same filter, no colour).
  log_file=$XDG_STATE_HOME/com.tolk.ui/logs/tolk-updater.log
  [[ -f $log_file ]] || fail "no log file $log_file"
  cmp -s "$log_file" "$work/out.txt" || fail "the log file differs from standard output"
  echo "log file $log_file: $(wc -l <"$log_file") lines, as on standard output"
  ;;

flash)
  jlsim=$5
  start_xvfb
  # The page's controls at 800x405 (the same page in every host): the guitar
  # body's button on the home page, then Update on its device page. A miss
  # presses nothing else (no other control lies under these points).
  body_button="287 222" update_button="673 312"
  flash_ms=15000
  export TOLK_DRIVES="$work/drives"
  device="$TOLK_DRIVES/E/jlsim-device.txt"
  for case in window_manager_close sigterm; do
    "$jlsim" plug E body --duration-ms "$flash_ms" >/dev/null || fail "jlsim plug failed"
    TOLK_LOG=info "$program" >"$work/out.txt" 2>"$work/err.txt" &
    app_pid=$!
    window=""
    for _ in $(seq 300); do
      window=$(xdotool search --onlyvisible --name '^tolk-updater$' 2>/dev/null | head -n 1)
      [[ -n $window ]] && break
      kill -0 "$app_pid" 2>/dev/null || fail "$case: the program ended before its window opened"
      sleep 0.1
    done
    [[ -n $window ]] || fail "$case: no visible window"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # Press the body's button, then Update, until the flash writes.
    started=""
    for attempt in $(seq 30); do
      if [[ -s $TOLK_DRIVES/E/firmware.bin ]]; then started=yes; break; fi
      # shellcheck disable=SC2086
      set -- $body_button
      ((attempt % 4 == 1)) && xdotool mousemove $((X + $1)) $((Y + $2)) click 1
      sleep 1
      set -- $update_button
      xdotool mousemove $((X + $1)) $((Y + $2)) click 1
      sleep 1
    done
    [[ -n $started ]] || fail "$case: the flash did not start from the page"
    [[ -f $device ]] || fail "$case: the flash ended before the test could act"

    case $case in
    window_manager_close)
      "$send_close" "$window" || fail "could not send the close request"
      sleep 2
      kill -0 "$app_pid" 2>/dev/null || fail "a window-manager close during the flash ended the program"
      grep -q "a close was asked for while a flash runs: the page asks the person first" "$work/out.txt" ||
        fail "the page was not asked"
      for _ in $(seq $((flash_ms / 100 + 300))); do [[ -f $device ]] || break; sleep 0.1; done
      [[ -f $device ]] && fail "the flash did not end"
      sleep 1
      kill -0 "$app_pid" 2>/dev/null || fail "the program ended after the flash although nothing closed it"
      "$send_close" "$window" || fail "could not send the close request"
      wait_for_exit 10
      [[ $status -eq 0 ]] || fail "exit status $status after a close once the flash ended, expected 0"
      echo "window-manager close during the flash: the page was asked, the flash ended, a later close exits 0"
      ;;
    sigterm)
      kill -TERM "$app_pid"
      sleep 1
      kill -0 "$app_pid" 2>/dev/null || fail "SIGTERM during the flash ended the program"
      grep -q "A firmware update is running: the program ends when it has ended." "$work/err.txt" ||
        fail "no notice on standard error"
      wait_for_exit $((flash_ms / 1000 + 30))
      [[ $status -eq 143 ]] || fail "exit status $status after SIGTERM during the flash, expected 143"
      [[ -f $device ]] && fail "the program ended before the flash"
      echo "SIGTERM during the flash: the program ended with 143 once the device was updated"
      ;;
    esac
    if grep -q "recorded as cut off" "$work/out.txt"; then fail "$case: a flash was recorded as cut off"; fi
    "$jlsim" unplug E >/dev/null
  done
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
exit 0
