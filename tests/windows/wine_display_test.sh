#!/usr/bin/env bash
# Runs a Windows test program under Wine with an X display of its own (for
# tests that open real windows): wine_display_test.sh WINE_RUN PREFIX PROGRAM
set -uo pipefail
WINE_RUN=$1 prefix=$2 program=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tolk-wine-display.XXXXXX")
xvfb_pid=""
trap '[[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "$0")/../support/xvfb.sh"
# Wine's display driver is chosen when its server starts: let a server of a
# headless run end first.
WINEPREFIX="$prefix" wineserver -w 2>/dev/null
start_xvfb
"$WINE_RUN" "$prefix" "$program"
