#!/usr/bin/env bash
# The Windows command line (tolk-updater-cli.exe) under Wine with simulated
# devices plugged by jlsim.exe: a guitar body updated (status 0, the outcome
# in words, the preparation run for real, elevated under Wine), a failing
# receiver (status 1) with --json whose lines are parsed, `list --json`, and
# nothing left behind (tmp.dll and its folder).
#   wine_cli_test.sh WINE_RUN PREFIX JLSIM_EXE CLI_EXE
set -euo pipefail
WINE_RUN=$1 prefix=$2 jlsim=$3 cli=$4
source "$(dirname "$0")/wine_drives.sh"

wine_drives_setup "$prefix" 3
body=${DRIVE_LETTERS[0]} receiver=${DRIVE_LETTERS[1]}
work=$WINE_DRIVES_WORK
fail() { echo "$*" >&2; exit 1; }

# Programs run elevated under Wine: tmp.dll goes to a folder of the
# elevated copy's own under the system's temporary folder (tolk-updater, or
# a fresh name beginning with it), which the program removes at its end.
system_temp=$(WINEPREFIX="$prefix" winepath -u 'C:\windows\temp' 2>/dev/null | tr -d '\r')
[[ -d $system_temp ]] || fail "no system temporary folder at $system_temp"
# Other programs' runs in this prefix may have left such folders, with their
# tmp.dll: what counts is what is there now and was not before.
ours() {
  { compgen -G "$system_temp/tolk-updater*" || true
    find "$system_temp" -path "$system_temp/tolk-updater*" -name tmp.dll; } | sort -u
}
before=$(ours)
left_behind() { comm -13 <(echo "$before") <(ours); }

"$WINE_RUN" "$prefix" "$jlsim" plug "$body" body --duration-ms 600
status=0
NO_COLOR=1 "$WINE_RUN" "$prefix" "$cli" update body --drive "$body" --wait 60 \
  >"$work/body.out" 2>"$work/body.err" || status=$?
tr -d '\r' <"$work/body.out" | sed 's/^/body: /'
((status == 0)) || { cat "$work/body.err" >&2; fail "update body ended with $status, not 0"; }
tr -d '\r' <"$work/body.out" | grep -qE "^Updated: the guitar body on drive $body \(R73_9E16_245K\) was updated to firmware body-1\.0\.0 in [0-9]+\.[0-9] s\.$" ||
  fail "no outcome line for the guitar body"
# Standard output is a file here: whole lines, no control characters.
if tr -d '\r\n' <"$work/body.out" | grep -qP '[\x00-\x1f\x7f]'; then fail "control characters in the output"; fi
# The preparation ran (elevated under Wine): the three usbflags subkeys are
# absent, one error line each on standard error.
lines=$(tr -d '\r' <"$work/body.err" | grep -c 'ERROR ui::utils::registry::windows_impl: Failed to' || true)
((lines == 3)) || { cat "$work/body.err" >&2; fail "expected 3 usbflags lines from the preparation, got $lines"; }
[[ -z $(left_behind) ]] || fail "left behind: $(left_behind)"

"$WINE_RUN" "$prefix" "$jlsim" plug "$receiver" receiver --fail-at 40 --duration-ms 400
status=0
"$WINE_RUN" "$prefix" "$cli" update receiver --json >"$work/receiver.out" 2>"$work/receiver.err" || status=$?
((status == 1)) || { cat "$work/receiver.err" >&2; fail "a failing receiver ended with $status, not 1"; }
python3 - "$work/receiver.out" "$receiver" <<'PY'
import json, sys
text = open(sys.argv[1], newline="").read()
drive = sys.argv[2]
lines = [json.loads(line) for line in text.splitlines()]
statuses = [line["status"] for line in lines if line["event"] == "status"]
assert statuses == ["CONNECTED", "UPDATING", "FAILED_DEVICE_DISCONNECTED"], statuses
percents = [line["percent"] for line in lines if line["event"] == "progress"]
assert percents[:21] == list(range(0, 42, 2)), percents
outcome = lines[-1]
assert outcome["event"] == "outcome" and outcome["result"] == "failed" and outcome["percent"] == 40, outcome
assert lines[0]["event"] == "start" and lines[0]["schema"] == 1, lines[0]
assert all(line.get("drive") == drive and line.get("family") == "receiver" and line.get("identity") == "KRW_7QM42_318F"
           for line in lines[1:]), lines
print(f"receiver: {len(lines)} JSON lines, outcome {outcome['result']} at {outcome['percent']} %")
PY
[[ -z $(left_behind) ]] || fail "left behind: $(left_behind)"

# list: the failed receiver is still in update mode (the body left it).
status=0
"$WINE_RUN" "$prefix" "$cli" list --json >"$work/list.out" 2>"$work/list.err" || status=$?
((status == 0)) || { cat "$work/list.err" >&2; fail "list ended with $status, not 0"; }
python3 - "$work/list.out" "$receiver" <<'PY'
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1], newline="").read().splitlines()]
assert lines[0]["event"] == "start" and lines[0]["command"] == "list", lines[0]
devices = [(line["drive"], line["family"], line["identity"]) for line in lines[1:]]
assert devices == [(sys.argv[2], "receiver", "KRW_7QM42_318F")], devices
print(f"list: {devices}")
PY
[[ -z $(left_behind) ]] || fail "left behind: $(left_behind)"
echo "command line under Wine passed"
