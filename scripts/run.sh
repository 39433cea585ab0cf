#!/usr/bin/env bash
# Installs what is missing, builds the release build and starts the updater
# with a simulated guitar body (drive E) and receiver (drive F) plugged in.
# With a display it opens the window; without one it starts the browser host
# and prints the address to open.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

bin=build/release
jlsim="$bin/vendor-sim/jlsim"
"$jlsim" plug E body
"$jlsim" plug F receiver
echo "Simulated devices (drive root: $("$jlsim" root 2>/dev/null || echo default)):"
"$jlsim" list

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  exec "$bin/src/app/tolk-updater"
else
  echo "No display: starting the browser host; open the whole address it prints (it carries this launch's token)."
  exec "$bin/src/app/tolk-updater-web" "$@"
fi
