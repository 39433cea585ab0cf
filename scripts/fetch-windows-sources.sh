#!/usr/bin/env bash
# Fetches what the Windows build uses from outside into $TOLK_THIRD_PARTY
# (default build/third_party), outside the tracked files:
#   - the sources of cpp-httplib (one header with the implementation inline)
#     and brotli (the decoder), which Debian has no mingw-w64 build of: from
#     Debian's source packages, checked by apt against Debian's archive keys,
#     fetched from the Debian archive that this machine's own apt
#     configuration names;
#   - the Microsoft WebView2 SDK (the window host's header and loader DLL):
#     the NuGet package pinned in cmake/windows/webview2-sdk.csproj, restored
#     with `dotnet restore` into $TOLK_THIRD_PARTY/nuget.
# Safe to run again: what is already in place is not asked for again.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dest="${TOLK_THIRD_PARTY:-$here/build/third_party}"
suite="${TOLK_DEBIAN_SUITE:-bookworm}"
mkdir -p "$dest"

# ---- Debian source packages -------------------------------------------------

# The base address of the archive that serves `$suite`'s main component, as
# apt itself reads it from sources.list and sources.list.d (one-line and
# deb822 files alike; no downloaded package lists needed).
debian_archive() {
  apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(COMPONENT) $(REPO_URI)' 2>/dev/null |
    awk -v suite="$suite" '$1 == "deb" && $2 == suite && $3 == "main" { print $4; exit }'
}

fetch_debian_sources() {
  local packages=(cpp-httplib brotli) missing=() p
  for p in "${packages[@]}"; do
    [[ -f "$dest/$p/.unpacked" ]] || missing+=("$p")
  done
  if ((${#missing[@]} == 0)); then
    echo "windows sources present in $dest"
    return 0
  fi

  command -v dpkg-source >/dev/null || { echo "dpkg-source is missing (package dpkg-dev)" >&2; return 1; }
  local archive
  archive=$(debian_archive)
  if [[ -z $archive ]]; then
    echo "apt's configuration names no archive for Debian $suite main (see /etc/apt/sources.list.d)" >&2
    return 1
  fi

  local apt_dir="$dest/.apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  cat > "$apt_dir/src.sources" <<SOURCES
Types: deb-src
URIs: $archive
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  local apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/src.sources" -o Dir::Etc::SourceParts=/dev/null
                  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
                  -o APT::Sandbox::User=root -qq)

  apt-get "${apt_opts[@]}" update
  local work="$dest/.download" dsc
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
}

# ---- WebView2 SDK (NuGet) ---------------------------------------------------

fetch_webview2_sdk() {
  local project="$here/cmake/windows/webview2-sdk.csproj" version
  version=$(sed -n 's/.*Include="Microsoft\.Web\.WebView2" Version="\[\([0-9.]*\)\]".*/\1/p' "$project")
  [[ -n $version ]] || { echo "no pinned Microsoft.Web.WebView2 version in $project" >&2; return 1; }
  local package="$dest/nuget/microsoft.web.webview2/$version"
  # NuGet writes .nupkg.metadata last, once the package is unpacked.
  if [[ -f $package/.nupkg.metadata ]]; then
    echo "WebView2 SDK $version present in $package"
    return 0
  fi
  command -v dotnet >/dev/null || { echo "dotnet is missing: it restores the WebView2 SDK" >&2; return 1; }

  # Restored from a copy, so that NuGet's own files stay out of the sources.
  local work="$dest/.webview2-restore"
  rm -rf "$work"
  mkdir -p "$work"
  cp "$project" "$work/"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$work/$(basename "$project")" --packages "$dest/nuget" --verbosity quiet
  [[ -f $package/.nupkg.metadata ]] || { echo "the WebView2 SDK $version was not restored" >&2; return 1; }
  rm -rf "$work"
  echo "restored the WebView2 SDK $version in $package"
}

fetch_debian_sources
fetch_webview2_sdk
