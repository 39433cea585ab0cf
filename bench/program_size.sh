#!/usr/bin/env bash
# Sizes of the files of a program as they ship: program_size.sh FILE...
# For each file: its size and the bytes of debug sections in it (none for a
# shipped file); where the build keeps FILE.debug beside it, that file's size
# too (it stays in the build tree and is not shipped).
set -euo pipefail
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
mib() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1048576 }'; }
total=0
for file in "$@"; do
  bytes=$(stat -c %s "$file")
  total=$((total + bytes))
  # objdump -h: "Idx Name Size(hex) ..." per section.
  debug=0
  while read -r size; do
    debug=$((debug + 16#$size))
  done < <("$objdump" -h "$file" 2>/dev/null | awk '$2 ~ /^\.(debug_|zdebug_)/ { print $3 }')
  line="$(basename "$file"): $bytes bytes ($(mib "$bytes") MiB), debug sections: $debug bytes"
  if [[ -f $file.debug ]]; then
    line+="; debug information kept beside it in $(basename "$file").debug: $(stat -c %s "$file.debug") bytes"
  fi
  echo "$line"
done
(($# > 1)) && echo "together: $total bytes ($(mib "$total") MiB)"
exit 0
