#!/usr/bin/env bash
# The library handover between the two families under Wine: jlsim.exe plugs
# a guitar body and a receiver on two drive letters, then the test program
# switches between the families' monitors with the real Win32 layer.
#   wine_handover_test.sh WINE_RUN PREFIX JLSIM_EXE TEST_EXE
set -euo pipefail
WINE_RUN=$1 prefix=$2 jlsim=$3 program=$4
source "$(dirname "$0")/wine_drives.sh"

wine_drives_setup "$prefix" 3
body=${DRIVE_LETTERS[0]} receiver=${DRIVE_LETTERS[1]}
"$WINE_RUN" "$prefix" "$jlsim" plug "$body" body --stay
"$WINE_RUN" "$prefix" "$jlsim" plug "$receiver" receiver --stay
for letter in "$body" "$receiver"; do
  [[ -f ${DRIVE_FOLDERS[$letter]}/jlsim-device.txt ]] || { echo "jlsim did not plug a device on $letter:" >&2; exit 1; }
done

TOLK_TEST_BODY_DRIVE=$body TOLK_TEST_RECEIVER_DRIVE=$receiver "$WINE_RUN" "$prefix" "$program"
