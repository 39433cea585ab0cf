#!/usr/bin/env bash
# The shipped Windows programs carry no debug information, and their debug
# files turn an address into a place in the code:
#   check_debug_info.sh PROGRAM:SOURCE...
# PROGRAM has no .debug_* section and a debug link naming PROGRAM.debug;
# PROGRAM.debug beside it has the debug information (checked by its
# checksum through the link), and addr2line maps the address of main to
# SOURCE (the file that holds main) and a line number.
set -euo pipefail
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
addr2line=${ADDR2LINE:-x86_64-w64-mingw32-addr2line}
nm=${NM:-x86_64-w64-mingw32-nm}
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for entry in "$@"; do
  program=${entry%%:*} source=${entry#*:}
  name=$(basename "$program")
  sections=$("$objdump" -h "$program")
  if grep -q ' \.debug_' <<<"$sections"; then
    fail "$name ships debug sections: $(grep -o '\.debug_[a-z_]*' <<<"$sections" | tr '\n' ' ')"
  fi
  # The link's text as objdump -s shows it: the name, a zero, the checksum.
  hex=$("$objdump" -s -j .gnu_debuglink "$program" 2>/dev/null |
    awk '/^ [0-9a-f]+ / { for (i = 2; i <= 5; ++i) if ($i ~ /^([0-9a-f][0-9a-f])+$/ && length($i) <= 8) printf "%s", $i }')
  linked=$(printf '%b' "$(sed 's/../\\x&/g' <<<"$hex")" | tr '\0' '\n' | head -n 1)
  [[ $linked == "$name.debug" ]] || fail "$name has no debug link to $name.debug (found '$linked')"
  debug="$program.debug"
  [[ -f $debug ]] || { fail "$debug is missing"; continue; }
  grep -q ' \.debug_info' <<<"$("$objdump" -h "$debug")" || fail "$debug has no .debug_info"
  main=$("$nm" "$debug" | awk '$3 == "main" { print $1 }')
  [[ -n $main ]] || { fail "$debug has no symbol main"; continue; }
  place=$("$addr2line" -e "$debug" "0x$main")
  if [[ $place =~ /$source:[0-9]+ ]]; then
    echo "$name: no debug sections, $(stat -c %s "$program") bytes; main at 0x$main is $place"
  else
    fail "$debug maps main (0x$main) to '$place', not to $source"
  fi
done
exit $status
