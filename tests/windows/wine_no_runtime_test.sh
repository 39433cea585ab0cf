#!/usr/bin/env bash
# The Windows window program on a machine without the WebView2 runtime (Wine
# has none): with the real WebView2Loader.dll beside it, tolk-updater.exe
# writes its report on standard error, shows one message box saying that the
# runtime is missing and where to get it, and once the box is closed ends
# with status 101, leaving no process behind.
#   wine_no_runtime_test.sh WINE_RUN PREFIX PROGRAM ARTIFACTS
# Runs under its own Xvfb server; the screenshot of the box is
# ARTIFACTS/windows-no-runtime.png.
set -uo pipefail
WINE_RUN=$1 prefix=$2 program=$3 artifacts=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/tolk-no-runtime.XXXXXX")
xvfb_pid="" app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/../support/xvfb.sh"
fail() {
  echo "FAIL: $*"
  for f in "$work"/out.txt "$work"/err.txt; do
    [[ -s $f ]] && { echo "--- $(basename "$f")"; tr -d '\r' <"$f" | tail -n 20; }
  done
  exit 1
}

# The program and its loader in a folder of their own, as installed.
mkdir -p "$work/app"
cp "$program" "$(dirname "$program")/WebView2Loader.dll" "$work/app/" ||
  fail "tolk-updater.exe or WebView2Loader.dll missing in $(dirname "$program")"

# Wine's display driver is chosen when its server starts: let a server of
# a headless run end first, so that this run's server gets the display.
WINEPREFIX="$prefix" wineserver -w 2>/dev/null
start_xvfb

NO_COLOR=1 "$WINE_RUN" "$prefix" "$work/app/tolk-updater.exe" \
  >"$work/out.txt" 2>"$work/err.txt" &
app_pid=$!

# The message box: a window titled tolk-updater.
box=""
for _ in $(seq 240); do
  box=$(xdotool search --name '^tolk-updater$' 2>/dev/null | head -n 1)
  [[ -n $box ]] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended without showing a message box"
  sleep 0.25
done
[[ -n $box ]] || fail "no message box within 60 s"
sleep 1  # let it paint
mkdir -p "$artifacts"
import -window root "$artifacts/windows-no-runtime.png" ||
  fail "could not take the screenshot"
echo "message box shown (screenshot $artifacts/windows-no-runtime.png)"

# The program waits for the box: it must still be running.
kill -0 "$app_pid" 2>/dev/null || fail "the program ended while its message box was up"
# The report is on standard error before the box appears.
report=$(tr -d '\r' <"$work/err.txt" | grep '^Error: running the application failed: ')
[[ $report == *"the Microsoft Edge WebView2 Runtime is not installed"* ]] ||
  fail "no report naming the missing runtime on standard error"
echo "report: $report"

# Closing the box (its OK button takes Return) ends the program with 101.
xdotool windowactivate --sync "$box" 2>/dev/null
xdotool key --window "$box" Return
for _ in $(seq 120); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.25
done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end after its message box was closed"
wait "$app_pid"
status=$?
app_pid=""
((status == 101)) || fail "exit status $status, expected 101"
echo "exit status 101 after the box was closed"

# Nothing of this run stays: the Wine server ends once its last process has.
timeout 30 env WINEPREFIX="$prefix" wineserver -w || fail "Wine processes were left running"
echo "no process left behind"
