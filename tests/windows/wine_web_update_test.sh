#!/usr/bin/env bash
# One whole guitar-body update under Wine: the Windows browser host
# (tolk-updater-web.exe) runs in Wine on loopback, jlsim.exe has plugged a
# simulated body on a Wine drive, and web_update_client.mjs drives the
# backend from Linux over HTTP like the page does.
#   wine_web_update_test.sh WINE_RUN PREFIX JLSIM_EXE HOST_EXE CLIENT_MJS
set -euo pipefail
WINE_RUN=$1 prefix=$2 jlsim=$3 host=$4 client=$5
source "$(dirname "$0")/wine_drives.sh"

wine_drives_setup "$prefix" 2
body=${DRIVE_LETTERS[0]}
"$WINE_RUN" "$prefix" "$jlsim" plug "$body" body --duration-ms 1500
echo "guitar body plugged on $body:"

out="$WINE_DRIVES_WORK/host.out" err="$WINE_DRIVES_WORK/host.err"
NO_COLOR=1 "$WINE_RUN" "$prefix" "$host" --port 0 >"$out" 2>"$err" &
host_pid=$!
WINE_TEST_PIDS+=("$host_pid")

# The address as printed, token included: the client uses it as a whole.
address=""
for _ in $(seq 1 240); do
  address=$(tr -d '\r' <"$err" | grep -E -m1 '^http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{32}$' || true)
  [[ -n $address ]] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.25
done
if [[ -z $address ]]; then
  echo "the browser host did not start:" >&2
  cat "$err" >&2
  exit 1
fi
echo "browser host under Wine at ${address%%\?*}"

node "$client" "$address"

# The client closed the window: the host ends with status 0.
for _ in $(seq 1 120); do
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.25
done
if kill -0 "$host_pid" 2>/dev/null; then
  echo "the browser host did not end after the window was closed" >&2
  exit 1
fi
status=0
wait "$host_pid" || status=$?
WINE_TEST_PIDS=()
tr -d '\r' <"$out" | sed 's/^/host: /'
if ((status != 0)); then
  echo "the browser host ended with status $status" >&2
  exit 1
fi
# The preparation ran the usbflags removal for real (elevated under Wine):
# with none of the three subkeys present, three error lines.
lines=$(tr -d '\r' <"$out" | grep -c 'ERROR ui::utils::registry::windows_impl: Failed to' || true)
if ((lines != 3)); then
  echo "expected 3 usbflags lines from the preparation, got $lines" >&2
  exit 1
fi
echo "whole update under Wine passed"
