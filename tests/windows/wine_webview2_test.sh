#!/usr/bin/env bash
# The Windows window program run for real (webview2_window.test.mjs):
# tolk-updater.exe under Wine and Xvfb, with the WebView2 runtime stand-in
# (webview2_runtime/) beside it as WebView2Loader.dll and a headless
# Chromium on loopback behind the stand-in; jlsim.exe plugs simulated
# devices on two Wine drives, and wine_drive.exe makes a third drive
# arrive while the program runs; window_command.exe minimises and restores
# the program's window as the taskbar would.
#   wine_webview2_test.sh WINE_RUN PREFIX JLSIM_EXE PROGRAM STANDIN_DLL PAGE_DIST ARTIFACTS TEST_MJS WINE_DRIVE_EXE WINDOW_COMMAND_EXE
# Screenshots: ARTIFACTS/windows-webview2-*.png. TOLK_TEST_NAME_PATTERN, when
# set, runs only the tests whose names match it (node --test-name-pattern).
set -euo pipefail
WINE_RUN=$1 prefix=$2 jlsim=$3 program=$4 standin=$5 page_dist=$6 artifacts=$7 test=$8 wine_drive=$9 window_command=${10}
here=$(cd "$(dirname "$0")" && pwd)

source "$here/wine_drives.sh"
wine_drives_setup "$prefix" 3
work=$WINE_DRIVES_WORK
# The third letter, absent until the test adds it: its link goes with the others.
arriving=${DRIVE_LETTERS[2]}
mkdir -p "$work/$arriving"
WINE_DRIVE_LINKS+=("$WINE_DOSDEVICES/${arriving,,}:")

# Wine's display driver is chosen when its server starts; wine_drives_setup
# has waited for the last one to end.
xvfb_pid=""
fail() { echo "FAIL: $*"; exit 1; }
source "$here/../support/xvfb.sh"
start_xvfb
WINE_TEST_PIDS+=("$xvfb_pid")

# The program and the stand-in in a folder of their own, as installed.
mkdir -p "$work/app"
cp "$program" "$work/app/"
cp "$standin" "$work/app/WebView2Loader.dll"

TOLK_WINE_RUN=$WINE_RUN TOLK_WINE_PREFIX=$prefix TOLK_JLSIM=$jlsim TOLK_APP_DIR=$work/app TOLK_WORK=$work \
  TOLK_PAGE_DIST=$page_dist TOLK_ARTIFACTS=$artifacts TOLK_DRIVES="${DRIVE_LETTERS[0]} ${DRIVE_LETTERS[1]}" \
  TOLK_WINE_DRIVE=$wine_drive TOLK_WINDOW_COMMAND=$window_command TOLK_ARRIVING_DRIVE="$arriving $work/$arriving" \
  node --test --test-concurrency=1 ${TOLK_TEST_NAME_PATTERN:+"--test-name-pattern=$TOLK_TEST_NAME_PATTERN"} "$test"
