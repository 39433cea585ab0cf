#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Safe to run again: apt-get skips what is present, npm ci only runs when
# the lock file changed since the last install.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libbrotli-dev brotli libspdlog-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libcpp-httplib-dev libboost-dev
  libgtest-dev libgmock-dev libusb-1.0-0-dev libcli11-dev libsystemd-dev dbus-daemon
  clang-14 libclang-rt-14-dev
  nodejs npm
  xvfb xauth xdotool imagemagick chromium libxdamage-dev
  librsvg2-bin woff2 python3 python3-fonttools optipng
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64 nsis osslsigncode openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs/npm may come from elsewhere than Debian on a developer machine.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page dependencies, reinstalled only when the lock file changed.
stamp="$here/web/node_modules/.lock-stamp"
if [[ -f "$here/web/package-lock.json" ]]; then
  if [[ ! -f $stamp ]] || ! cmp -s "$here/web/package-lock.json" "$stamp"; then
    (cd "$here/web" && npm ci --no-audit --no-fund)
    cp "$here/web/package-lock.json" "$stamp"
  fi
fi
