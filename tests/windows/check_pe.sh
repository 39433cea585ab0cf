#!/usr/bin/env bash
# Checks a Windows program or DLL with the cross toolchain's objdump.
#   check_pe.sh exports FILE NAME...     FILE exports every NAME, undecorated
#   check_pe.sh imports FILE DLL...      FILE imports from no DLL outside the list
set -euo pipefail
mode=$1 file=$2
shift 2
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
dump=$("$objdump" -p "$file")
case $mode in
  exports)
    table=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump")
    status=0
    for name in "$@"; do
      if ! grep -Eq "^[[:space:]]+\[[[:space:]]*[0-9]+\] $name\$" <<<"$table"; then
        echo "missing export: $name" >&2
        status=1
      fi
    done
    ((status == 0)) && echo "exports present: $*"
    exit $status
    ;;
  imports)
    allowed=" $(tr '[:upper:]' '[:lower:]' <<<"$*") "
    status=0
    while read -r dll; do
      lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
      if [[ $allowed != *" $lower "* ]]; then
        echo "unexpected import: $dll" >&2
        status=1
      fi
    done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
    ((status == 0)) && echo "imports only from: $*"
    exit $status
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
