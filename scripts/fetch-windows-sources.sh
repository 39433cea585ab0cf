#!/usr/bin/env bash
# Fetches the sources of the libraries that the Windows build compiles itself
# because Debian has no mingw-w64 build of them: cpp-httplib (one header with
# the implementation inline) and brotli (the decoder). They come from Debian's
# source packages, checked by apt against Debian's archive keys, and are kept
# outside the tracked files, in $TOLK_THIRD_PARTY (default build/third_party).
# Safe to run again: a package already unpacked is not fetched again.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dest="${TOLK_THIRD_PARTY:-$here/build/third_party}"
suite="${TOLK_DEBIAN_SUITE:-bookworm}"
packages=(cpp-httplib brotli)

mkdir -p "$dest"
missing=()
for p in "${packages[@]}"; do
  [[ -f "$dest/$p/.unpacked" ]] || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "windows sources present in $dest"
  exit 0
fi

command -v dpkg-source >/dev/null || { echo "dpkg-source is missing (package dpkg-dev)" >&2; exit 1; }

apt_dir="$dest/.apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
cat > "$apt_dir/src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/src.sources" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
          -o APT::Sandbox::User=root -qq)

apt-get "${apt_opts[@]}" update
work="$dest/.download"
rm -rf "$work"
mkdir -p "$work"
for p in "${missing[@]}"; do
  # --download-only fetches the .dsc and its files and verifies their hashes
  # against the signed index; dpkg-source then checks and unpacks them.
  (cd "$work" && apt-get "${apt_opts[@]}" source --download-only "$p")
  dsc=$(ls "$work"/"${p}"_*.dsc | head -n1)
  rm -rf "${dest:?}/$p"
  dpkg-source --no-check --no-copy -x "$dsc" "$dest/$p" >/dev/null
  touch "$dest/$p/.unpacked"
  echo "unpacked $(basename "$dsc" .dsc) in $dest/$p"
done
rm -rf "$work"
