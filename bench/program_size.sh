#!/usr/bin/env bash
# Sizes of the files of a program as they ship: program_size.sh FILE...
set -euo pipefail
total=0
for file in "$@"; do
  bytes=$(stat -c %s "$file")
  total=$((total + bytes))
  echo "$(basename "$file"): $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.2f", b / 1048576 }') MiB)"
done
(($# > 1)) && echo "together: $total bytes ($(awk -v b="$total" 'BEGIN { printf "%.2f", b / 1048576 }') MiB)"
exit 0
