#!/usr/bin/env bash
# The Windows installer's size: the file a person downloads, against the
# files it installs.   installer_size.sh SETUP_EXE STAGED_FOLDER
set -euo pipefail
setup=$1 stage=$2
setup_bytes=$(stat -c %s "$setup")
payload_bytes=$(find "$stage" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "installer $(basename "$setup"): $setup_bytes bytes ($(awk -v b="$setup_bytes" 'BEGIN { printf "%.2f", b / 1048576 }') MiB)"
echo "files it installs (its uninstaller aside): $payload_bytes bytes in $(find "$stage" -type f | wc -l) files;" \
  "the installer is $(awk -v s="$setup_bytes" -v p="$payload_bytes" 'BEGIN { printf "%.1f", 100 * s / p }') % of that"
(cd "$stage" && find . -type f -printf '%s %P\n' | sort -rn | head -n 5 | sed 's/^/  largest: /')
# Programs that Setup carries for itself (not installed), beside the files.
if [[ -d $stage/../setup ]]; then
  (cd "$stage/../setup" && find . -type f -printf '%s %P\n' | sed 's/^/  Setup carries for itself: /')
fi
