#!/usr/bin/env bash
# Turns a crash address of a Windows program of this build into a place in
# the code, with the debug file that the build keeps beside the program:
#   windows-crash-line.sh PROGRAM.exe.debug OFFSET
# OFFSET (hex) is the address inside the program's image: the "Fault
# offset" of Windows' application error event, or a crash address minus the
# address where the program was loaded. The debug file must come from the
# same build as the program that crashed.
set -euo pipefail
if (($# != 2)); then
  echo "usage: $0 PROGRAM.debug OFFSET" >&2
  exit 2
fi
debug=$1 offset=$2
base=$(x86_64-w64-mingw32-objdump -p "$debug" | awk '$1 == "ImageBase" { print $2 }')
[[ -n $base ]] || { echo "no image base in $debug" >&2; exit 1; }
address=$(printf '0x%x' $((16#$base + 16#${offset#0x})))
echo "address $address (image base 0x$base + offset 0x${offset#0x}):"
x86_64-w64-mingw32-addr2line -f -C -i -e "$debug" "$address"
