#!/usr/bin/env bash
# Runs a Windows test program under Wine with simulated devices on real drive
# letters (wine_drives.sh): jlsim.exe plugs a guitar body on one, a second
# one stays without a device, a third letter has no drive.
#   wine_drives_test.sh WINE_RUN PREFIX JLSIM_EXE TEST_EXE [ARGS...]
set -euo pipefail
WINE_RUN=$1 prefix=$2 jlsim=$3 program=$4
shift 4
source "$(dirname "$0")/wine_drives.sh"

wine_drives_setup "$prefix" 3
body=${DRIVE_LETTERS[0]} empty=${DRIVE_LETTERS[1]} absent=${DRIVE_LETTERS[2]}
"$WINE_RUN" "$prefix" "$jlsim" plug "$body" body --stay --duration-ms 400
[[ -f ${DRIVE_FOLDERS[$body]}/jlsim-device.txt ]] || { echo "jlsim did not plug the body on $body:" >&2; exit 1; }

TOLK_TEST_BODY_DRIVE=$body TOLK_TEST_EMPTY_DRIVE=$empty TOLK_TEST_ABSENT_DRIVE=$absent \
  "$WINE_RUN" "$prefix" "$program" "$@"
