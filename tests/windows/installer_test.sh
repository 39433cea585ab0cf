#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of this test's own
# (made anew each run, with its own TMPDIR and so its own Wine server).
#
#   installer_test.sh silent WINE_RUN WORK SETUP STAGE PROGRAM VERSION -- MAKENSIS... SCRIPT
#     /S installs the staged files into Program Files\TOLK Updater with the
#     Start-menu shortcut and every value of the Apps entry; a newer build (the same script and files, made here
#     with a higher version) replaces it and leaves one Apps entry with the
#     newer version, and the older one silently goes back over it; the
#     quiet uninstall removes the files, the shortcut and the entry and
#     keeps a file planted in the profile folder.
#   installer_test.sh interactive WINE_RUN WORK SETUP STAGE PROGRAM VERSION ARTIFACTS
#     a person's install under Xvfb: welcome page, the desktop shortcut
#     ticked, finish page (screenshots in ARTIFACTS: installer-*.png); the
#     installed program runs (the window program, without a WebView2
#     runtime: its message box, then status 101); then
#     the same installer again asks before it reinstalls, and No leaves
#     everything as it was; with a WebView2 runtime registered, Yes
#     replaces the installation and the finish page offers to start it.
set -uo pipefail
mode=$1 WINE_RUN=$2 work=$3 setup=$4 stage=$5 program=$6 version=$7
shift 7

rm -rf "$work"
mkdir -p "$work/tmp"
prefix="$work/prefix"
export TMPDIR="$work/tmp" NO_COLOR=1
xvfb_pid=""
# A prefix takes some 700 MB: it stays only when the test failed.
cleanup() {
  local status=$?
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  ((status == 0)) && rm -rf "$prefix"
  return $status
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
wine() { "$WINE_RUN" "$prefix" "$@"; }
# Waits until every process of the prefix has ended (uninstallers restart
# themselves from the temporary folder, and Setup starts the old one).
wine_idle() { WINEPREFIX="$prefix" wineserver -w; }

product="TOLK Updater"
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"
install_dir="$prefix/drive_c/Program Files/$product"
windows_dir="C:\\Program Files\\$product"
start_menu="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$product.lnk"
desktop="$prefix/drive_c/users/Public/Desktop/$product.lnk"

# An Xvfb server of this test's own, for Wine's windows too.
source "$(dirname "$0")/../support/xvfb.sh"
# Waits for a visible window named $1 (a regular expression); sets window.
find_window() {
  window=""
  for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -n 1)
    [[ -n $window ]] && return 0
    sleep 0.2
  done
  fail "no visible window named $1"
}
# Keeps a picture of the window in $artifacts/installer-$1.png.
shoot() {
  sleep 1
  import -window "$window" "$artifacts/installer-$1.png" || fail "no screenshot of $1"
  echo "screenshot $artifacts/installer-$1.png: $(identify -format '%wx%h, %k colours' "$artifacts/installer-$1.png")"
}

# Waits (at most 30 s) for process $1 to end with status $2; $3 names it.
wait_for_exit() {
  local status
  for _ in $(seq 150); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$1" 2>/dev/null && fail "$3 did not end"
  wait "$1"
  status=$?
  ((status == $2)) || fail "$3 ended with status $status, expected $2"
}

# The Apps entry's values as "name=value" lines (reg's view of the 64-bit
# registry), empty when the entry is missing.
entry_values() {
  wine reg query "$key" /reg:64 2>/dev/null | tr -d '\r' |
    sed -n 's/^    \([A-Za-z]*\)    REG_[A-Z_]*    \(.*\)$/\1=\2/p'
}
entry_value() { entry_values | sed -n "s/^$1=//p"; }
# How many Apps entries name the product, in both registry views.
entry_count() {
  local view
  for view in 64 32; do
    wine reg query "${key%\\*}" /s /reg:$view 2>/dev/null | tr -d '\r'
  done | grep -c "^    DisplayName    REG_SZ    $product\$"
}

# Every staged file is installed unchanged, with the uninstaller and nothing
# else beside them.
check_installed_files() {
  [[ -d $install_dir ]] || fail "no folder $install_dir"
  (cd "$stage" && find . -type f | sort) >"$work/staged.txt"
  (cd "$install_dir" && find . -type f | sort) >"$work/installed.txt"
  diff <(sed '/^\.\/uninstall\.exe$/d' "$work/installed.txt") "$work/staged.txt" >&2 ||
    fail "the installed files differ from the staged ones"
  grep -qx './uninstall.exe' "$work/installed.txt" || fail "no uninstall.exe"
  while read -r file; do
    cmp -s "$stage/$file" "$install_dir/$file" || fail "$file differs from the staged one"
  done <"$work/staged.txt"
  grep -qx "./licenses/Anek-Bangla-font-OFL.txt" "$work/installed.txt" || fail "no font licence"
  echo "installed: $(wc -l <"$work/installed.txt") files in $windows_dir"
}

# A shortcut file that starts the installed program.
check_shortcut() {
  [[ -f $1 ]] || fail "no shortcut $1"
  strings -e l "$1" | grep -qiF "$windows_dir\\$program" ||
    strings "$1" | grep -qiF "$windows_dir\\$program" ||
    fail "the shortcut $1 does not start $windows_dir\\$program"
}

# The Apps entry carries every value, for version $1.
check_entry() {
  local expected=(
    "DisplayName=$product"
    "DisplayVersion=$1"
    "Publisher=TOLK"
    "DisplayIcon=$windows_dir\\$program,0"
    "UninstallString=\"$windows_dir\\uninstall.exe\""
    "QuietUninstallString=\"$windows_dir\\uninstall.exe\" /S"
    "InstallLocation=$windows_dir"
    "NoModify=0x1"
    "NoRepair=0x1"
  )
  local values line
  values=$(entry_values)
  for line in "${expected[@]}"; do
    grep -qxF "$line" <<<"$values" || fail "Apps entry: expected $line; the entry holds:"$'\n'"$values"
  done
  # EstimatedSize: the size of the folder's files in KiB.
  local size kib
  size=$(sed -n 's/^EstimatedSize=//p' <<<"$values")
  [[ -n $size ]] || fail "Apps entry: no EstimatedSize"
  kib=$(find "$install_dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print int(s / 1024) }')
  ((size == kib)) || fail "EstimatedSize $((size)) KiB, the folder's files hold $kib KiB"
  echo "Apps entry: $(wc -l <<<"$values") values, version $1, EstimatedSize $((size)) KiB"
}

# The installed program runs.
check_program_runs() {
  local out="$work/program.out" err="$work/program.err"
  if [[ $program == tolk-updater.exe ]]; then
    # No WebView2 runtime under Wine: the program reports on standard
    # error, says so in a message box, and ends with status 101 once the
    # box is closed.
    wine "$windows_dir\\$program" >"$out" 2>"$err" &
    local pid=$!
    find_window '^tolk-updater$'
    shoot program-without-runtime
    local report
    report=$(tr -d '\r' <"$err" | grep '^Error: running the application failed: ')
    [[ $report == *"WebView2 Runtime is not installed"* ]] ||
      fail "no report of the missing runtime on standard error: $(cat "$err")"
    xdotool key --window "$window" Return 2>/dev/null
    wait_for_exit "$pid" 101 "the installed program"
    echo "installed program: message box, status 101, $report"
  else
    # The browser host: it serves the page on loopback.
    wine "$windows_dir\\$program" >"$out" 2>"$err" &
    # The address as printed (with whatever it carries) is what a person opens.
    local pid=$! address=""
    for _ in $(seq 240); do
      address=$(tr -d '\r' <"$err" | grep -E -m1 '^http://127\.0\.0\.1:[0-9]+/' || true)
      [[ -n $address ]] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.25
    done
    [[ -n $address ]] || fail "the installed browser host did not start: $(cat "$err")"
    node -e '
      fetch(process.argv[1]).then(async (r) => {
        const body = await r.text();
        if (r.status !== 200 || !/<html/i.test(body)) { console.error(`status ${r.status}`); process.exit(1); }
      }, (e) => { console.error(e.message); process.exit(1); });' "$address" ||
      fail "the installed browser host did not serve the page"
    WINEPREFIX="$prefix" wineserver -k
    wait "$pid" 2>/dev/null
    echo "installed program: the browser host served the page at ${address%%\?*}"
  fi
}

case $mode in
silent)
  [[ $1 == -- ]] || fail "usage: silent ... -- MAKENSIS... SCRIPT"
  shift
  makensis=("$@")

  echo "== silent install of $(basename "$setup") ($SECONDS s)"
  wine "$setup" /S || fail "Setup /S ended with status $?"
  wine_idle
  check_installed_files
  check_shortcut "$start_menu"
  [[ ! -e $desktop ]] || fail "a desktop shortcut although silent mode leaves it out"
  check_entry "$version"

  echo "== upgrade ($SECONDS s)"
  IFS=. read -r major _ <<<"$version"
  newer="$((major + 1)).0.0"
  newer_setup="$work/tolk-updater-setup-$newer.exe"
  "${makensis[@]:0:${#makensis[@]}-1}" "-DTOLK_VERSION=$newer" "-DTOLK_OUTFILE=$newer_setup" \
    "${makensis[-1]}" >"$work/makensis.txt" 2>&1 || { cat "$work/makensis.txt"; fail "makensis failed"; }
  wine "$newer_setup" /S || fail "Setup $newer /S ended with status $?"
  count=$(entry_count)
  ((count == 1)) || fail "$count Apps entries after the upgrade, expected 1"
  check_entry "$newer"
  check_installed_files
  check_shortcut "$start_menu"
  # The older version over the newer one: asked in a dialog, silent mode
  # goes ahead.
  wine "$setup" /S || fail "Setup $version /S over $newer ended with status $?"
  count=$(entry_count)
  ((count == 1)) || fail "$count Apps entries after going back to $version, expected 1"
  check_entry "$version"
  echo "upgrade $version -> $newer -> $version: one Apps entry each time"

  echo "== quiet uninstall ($SECONDS s)"
  local_app_data=$(wine cmd /c echo %LOCALAPPDATA% | tr -d '\r')
  profile=$(wine winepath -u "$local_app_data\\com.tolk.ui" | tr -d '\r')
  [[ $profile == "$prefix"/* ]] || fail "profile folder $profile is outside the prefix"
  mkdir -p "$profile/logs"
  echo "a log the user may still send" >"$profile/logs/tolk-updater.log"
  quiet=$(entry_value QuietUninstallString)
  [[ $quiet =~ ^\"([^\"]+)\"\ /S$ ]] || fail "QuietUninstallString $quiet"
  wine "${BASH_REMATCH[1]}" /S || fail "the uninstaller ended with status $?"
  wine_idle
  [[ ! -e $install_dir ]] || fail "left behind: $(cd "$install_dir" && find . | tr '\n' ' ')"
  [[ ! -e $start_menu ]] || fail "the Start-menu shortcut is still there"
  [[ -z $(entry_values) ]] || fail "the Apps entry is still there"
  count=$(entry_count)
  ((count == 0)) || fail "$count Apps entries after uninstalling"
  [[ -f $profile/logs/tolk-updater.log ]] || fail "the profile folder lost the planted file"
  echo "uninstalled: folder, shortcut and Apps entry gone; $local_app_data\\com.tolk.ui kept"
  ;;

interactive)
  artifacts=$1
  mkdir -p "$artifacts"
  wine cmd /c exit 0 >/dev/null 2>&1  # makes the prefix without a display

  start_xvfb

  # Setup ends with status 0 when it installed, NSIS's 2 when its script
  # stopped it (as after No to its question).
  wait_for_setup() { wait_for_exit "$setup_pid" "$1" Setup; }

  echo "== a person installs ($SECONDS s)"
  wine "$setup" >"$work/setup.txt" 2>&1 &
  setup_pid=$!
  find_window "^$product Setup\$"
  shoot welcome
  xdotool key --window "$window" Return 2>/dev/null
  # The shortcuts page: the Start-menu one is fixed, the desktop one is
  # ticked here (the second item of the list, reached from the first).
  sleep 2
  xdotool key --window "$window" Down space 2>/dev/null
  shoot shortcuts
  xdotool key --window "$window" Return 2>/dev/null
  for _ in $(seq 300); do
    [[ -f $install_dir/uninstall.exe && -f $desktop ]] && break
    kill -0 "$setup_pid" 2>/dev/null || fail "Setup ended before it installed: $(cat "$work/setup.txt")"
    sleep 0.2
  done
  [[ -f $install_dir/uninstall.exe ]] || fail "Setup did not install"
  sleep 2
  shoot finish
  xdotool key --window "$window" Return 2>/dev/null
  wait_for_setup 0
  wine_idle
  check_installed_files
  check_shortcut "$start_menu"
  check_shortcut "$desktop"
  check_program_runs

  echo "== the same version again: Setup asks first, No changes nothing ($SECONDS s)"
  before=$(stat -c %Y "$install_dir/uninstall.exe")
  sleep 1
  wine "$setup" >"$work/setup.txt" 2>&1 &
  setup_pid=$!
  find_window "^$product Setup\$"
  shoot asks-again
  xdotool key --window "$window" n 2>/dev/null
  wait_for_setup 2
  [[ $(stat -c %Y "$install_dir/uninstall.exe") == "$before" ]] || fail "Setup installed again after No"
  check_entry "$version"

  echo "== again with the WebView2 runtime registered: Yes reinstalls, the finish page offers to start it ($SECONDS s)"
  wine reg add "HKLM\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}" \
    /v pv /t REG_SZ /d 120.0.2210.91 /reg:32 /f >/dev/null || fail "could not register a WebView2 runtime"
  wine "$setup" >"$work/setup.txt" 2>&1 &
  setup_pid=$!
  find_window "^$product Setup\$"
  xdotool key --window "$window" y 2>/dev/null
  sleep 2
  find_window "^$product Setup\$"
  xdotool key --window "$window" Return 2>/dev/null
  sleep 2
  xdotool key --window "$window" Return 2>/dev/null
  for _ in $(seq 300); do
    [[ -f $install_dir/uninstall.exe && $(stat -c %Y "$install_dir/uninstall.exe") != "$before" ]] && break
    kill -0 "$setup_pid" 2>/dev/null || fail "Setup ended before it installed: $(cat "$work/setup.txt")"
    sleep 0.2
  done
  sleep 2
  shoot finish-with-runtime
  xdotool key --window "$window" Return 2>/dev/null
  wait_for_setup 0
  # The old installation went first, with its desktop shortcut; this time
  # none was asked for.
  [[ ! -e $desktop ]] || fail "the desktop shortcut of the replaced installation is still there"
  check_installed_files
  check_entry "$version"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
exit 0
