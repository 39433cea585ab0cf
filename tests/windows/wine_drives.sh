# Sourced by the Wine test scripts: drive letters for simulated devices.
#   wine_drives_setup PREFIX N   sets DRIVE_LETTERS (N free upper-case letters,
#                                the first N-1 linked to fresh folders, the
#                                last one left absent) and DRIVE_FOLDERS
#                                (letter -> Linux folder); removed on exit.
# A drive of Wine is a link "<letter>:" in the prefix's dosdevices folder.

wine_drives_setup() {
  local prefix=$1 count=$2
  # Make sure the prefix exists (the first Wine run creates it).
  "$WINE_RUN" "$prefix" cmd /c exit 0 >/dev/null 2>&1 || true
  WINE_DOSDEVICES="$prefix/dosdevices"
  [[ -d $WINE_DOSDEVICES ]] || { echo "no dosdevices folder in $prefix" >&2; return 1; }

  # The drives' folders live beside the prefix. Links of earlier runs that
  # were killed before their clean-up point to folders that are gone: remove
  # them, so that they do not count as drives.
  local drives_root="${prefix}-drives" link
  mkdir -p "$drives_root"
  for link in "$WINE_DOSDEVICES"/?:; do
    if [[ -L $link && $(readlink "$link") == "$drives_root"/* && ! -e $link ]]; then
      rm -f "$link"
    fi
  done

  local free=() l
  for l in m n o p q r s t u v w x y; do
    [[ -e $WINE_DOSDEVICES/$l: || -L $WINE_DOSDEVICES/$l: ]] || free+=("$l")
    ((${#free[@]} == count)) && break
  done
  ((${#free[@]} == count)) || { echo "no free drive letters in $prefix" >&2; return 1; }

  WINE_DRIVES_WORK=$(mktemp -d "$drives_root/run.XXXXXX")
  WINE_DRIVE_LINKS=()
  trap wine_drives_cleanup EXIT
  DRIVE_LETTERS=()
  declare -gA DRIVE_FOLDERS=()
  local i
  for ((i = 0; i < count; ++i)); do
    l=${free[i]}
    DRIVE_LETTERS+=("${l^^}")
    if ((i < count - 1)); then
      mkdir -p "$WINE_DRIVES_WORK/${l^^}"
      ln -s "$WINE_DRIVES_WORK/${l^^}" "$WINE_DOSDEVICES/$l:"
      WINE_DRIVE_LINKS+=("$WINE_DOSDEVICES/$l:")
      DRIVE_FOLDERS[${l^^}]="$WINE_DRIVES_WORK/${l^^}"
    fi
  done
  # Wine reads the dosdevices folder when its server starts: a server that
  # is still running (another Wine program, or the 3 s it lingers) would not
  # see the new letters. Wait for it to end; the next Wine program starts a
  # new one.
  WINEPREFIX="$prefix" wineserver -w
}

wine_drives_cleanup() {
  local status=$?
  for pid in "${WINE_TEST_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -f "${WINE_DRIVE_LINKS[@]}"
  [[ -n ${WINE_DRIVES_WORK:-} ]] && rm -rf "$WINE_DRIVES_WORK"
  return $status
}
WINE_TEST_PIDS=()
