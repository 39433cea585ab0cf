#!/usr/bin/env bash
# Runs a Windows test program under Wine with simulated devices on real drive
# letters: each drive is a folder of this test's own, linked from the Wine
# prefix's dosdevices folder; jlsim.exe plugs a guitar body on one of them.
#   wine_drives_test.sh WINE_RUN PREFIX JLSIM_EXE TEST_EXE [ARGS...]
set -euo pipefail
wine_run=$1 prefix=$2 jlsim=$3 program=$4
shift 4

# Make sure the prefix exists (the first Wine run creates it).
"$wine_run" "$prefix" cmd /c exit 0 >/dev/null 2>&1 || true
dosdevices="$prefix/dosdevices"
[[ -d $dosdevices ]] || { echo "no dosdevices folder in $prefix" >&2; exit 1; }

# Three letters that no drive uses now: body, empty drive, absent letter.
letters=()
for l in m n o p q r s t u v w x y; do
  [[ -e $dosdevices/$l: || -L $dosdevices/$l: ]] || letters+=("$l")
  ((${#letters[@]} == 3)) && break
done
((${#letters[@]} == 3)) || { echo "no free drive letters in $prefix" >&2; exit 1; }
body=${letters[0]} empty=${letters[1]} absent=${letters[2]}

work=$(mktemp -d)
cleanup() {
  rm -f "$dosdevices/$body:" "$dosdevices/$empty:"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/$body" "$work/$empty"
ln -s "$work/$body" "$dosdevices/$body:"
ln -s "$work/$empty" "$dosdevices/$empty:"
# Wine reads the dosdevices folder when its server starts: a server that is
# still running (another Wine program, or the 3 s it lingers) would not see
# the new letters. Wait for it to end; the next Wine program starts a new one.
WINEPREFIX="$prefix" wineserver -w

upper() { tr '[:lower:]' '[:upper:]' <<<"$1"; }
"$wine_run" "$prefix" "$jlsim" plug "$(upper "$body")" body --stay --duration-ms 400
[[ -f $work/$body/jlsim-device.txt ]] || { echo "jlsim did not plug the body on $body:" >&2; exit 1; }

export TOLK_TEST_BODY_DRIVE TOLK_TEST_EMPTY_DRIVE TOLK_TEST_ABSENT_DRIVE
TOLK_TEST_BODY_DRIVE=$(upper "$body")
TOLK_TEST_EMPTY_DRIVE=$(upper "$empty")
TOLK_TEST_ABSENT_DRIVE=$(upper "$absent")
"$wine_run" "$prefix" "$program" "$@"
