#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARGS...]
# The build uses it as the emulator of the Windows build (tests, test
# discovery). PREFIX is a Wine prefix in the build tree, created here on the
# first run (that takes a while once); later runs reuse it. Headless: no
# display is used unless TOLK_WINE_DISPLAY names one (an X display such as
# :5), and Wine's own debug output is off unless WINEDEBUG is set.
set -euo pipefail
if (($# < 2)); then
  echo "usage: $0 PREFIX PROGRAM [ARGS...]" >&2
  exit 2
fi
prefix=$1
shift

export WINEPREFIX="$prefix"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko download prompts, no menu entries for the host desktop.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
unset DISPLAY WAYLAND_DISPLAY

wine=""
for candidate in /usr/lib/wine/wine64 wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then
    wine=$(command -v "$candidate")
    break
  fi
done
[[ -n $wine ]] || { echo "wine is not installed" >&2; exit 127; }

mkdir -p "$(dirname "$prefix")"
# Tests may start in parallel: one of them creates the prefix, the others wait.
exec 9>"$prefix.lock"
flock 9
if [[ ! -f $prefix/.tolk-ready ]]; then
  "$wine" wineboot --init >/dev/null 2>&1 || true
  wineserver -w
  [[ -f $prefix/system.reg ]] || { echo "could not create the Wine prefix $prefix" >&2; exit 1; }
  touch "$prefix/.tolk-ready"
fi
flock -u 9
exec 9>&-

if [[ -n ${TOLK_WINE_DISPLAY:-} ]]; then
  export DISPLAY="$TOLK_WINE_DISPLAY"
fi

exec "$wine" "$@"
