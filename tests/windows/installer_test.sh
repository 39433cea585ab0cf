#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of this test's own
# (made anew each run, with its own TMPDIR and so its own Wine server and
# its own Xvfb display).
#
#   installer_test.sh MODE WINE_RUN WORK PROBE SETUP STAGE_CMAKE STAGE_LIST PROGRAM VERSION ARTIFACTS \
#                     -- MAKENSIS... SCRIPT
# SETUP is the build's installer (version VERSION, installing PROGRAM);
# MAKENSIS... SCRIPT makes it (its -DTOLK_STAGE= names the staged files),
# and with STAGE_CMAKE and STAGE_LIST the test makes other builds of it: a
# newer version with one file fewer, and one that sees no administrator
# rights. PROBE is tests/windows/installer_probe.c built for Windows.
#
# MODE silent: /S installs into Program Files (over files of its own that an
#   installation which ended half-way left there) with every value (and
#   type) of the Apps entry; without administrator rights Setup ends with
#   740 and writes nothing; a /D= folder with a person's files in it (at
#   the top, in a sub-folder, an empty folder) is refused (145) and keeps
#   them; an install in an empty /D= folder with a desktop shortcut,
#   upgraded to the newer build, first fails and changes nothing while a
#   file is held open with reads and writes shared, deletes not: one that
#   both versions have (Setup refuses, 32), one that only the installed
#   version has (its uninstaller refuses, 1603); then it stays in that
#   folder, keeps the shortcut and the person's files planted in it, loses
#   the file the newer build no longer has, and counts only its own files
#   in EstimatedSize; every shortcut Setup makes carries the program's
#   application user model ID, com.tolk.ui (see check_shortcut_ids); a
#   silent downgrade is refused (1638) unless /ALLOWDOWNGRADE; the quiet
#   uninstall removes Setup's files, shortcuts
#   and entry and keeps the person's files, their folders and the profile
#   folder. On a small drive (a tmpfs mounted in
#   the test's own mount namespace) an upgrade that runs out of space ends
#   with 1603 and leaves the uninstaller and the Apps entry; once there is
#   room, Setup again completes.
# MODE running: a stand-in of the program (PROBE run, with the program's
#   window class, copied over the installed program) keeps running while a
#   first install, a silent and an interactive upgrade and a silent and an
#   interactive uninstall are tried: each ends with 32 (or asks Retry or
#   Cancel, and Cancel keeps everything) and changes nothing (an
#   uninstaller's status is that of its copy in the temporary folder, waited
#   for); once the program is closed, Retry goes on and upgrades.
# MODE interactive: a person's install, welcome page, the desktop shortcut
#   ticked, finish page (screenshots in ARTIFACTS: installer-*.png), both
#   shortcuts with the application user model ID; the
#   installed program runs (the window program without a WebView2 runtime:
#   its message box, then status 101); the same installer again asks
#   before it reinstalls, and No leaves everything as it was; Yes with a
#   WebView2 runtime registered in the 32-bit view, the 64-bit view and
#   the user's hive: the finish page's "Start now" box is read by its
#   state: ticked with a runtime found, shown unticked with the link to the
#   runtime without one; a click unticks it, and Finish with it ticked
#   starts the program.
set -uo pipefail
# Silent mode mounts a small drive: it runs in a mount namespace of its own
# (as root, or as a user namespace's root), which takes the mount away when
# the test ends.
if [[ ${1:-} == silent && -z ${TOLK_INSTALLER_TEST_NAMESPACE:-} ]]; then
  namespace=(--mount --propagation private)
  ((EUID == 0)) || namespace+=(--map-root-user)
  TOLK_INSTALLER_TEST_NAMESPACE=1 exec unshare "${namespace[@]}" bash "$0" "$@"
fi
mode=$1 WINE_RUN=$2 work=$3 probe_exe=$4 setup=$5 stage_cmake=$6 stage_list=$7 program=$8 version=$9
artifacts=${10}
shift 10
[[ ${1:-} == -- ]] || { echo "usage: see the script's head" >&2; exit 2; }
shift
makensis=("$@")
stage=""
for arg in "${makensis[@]}"; do
  [[ $arg == -DTOLK_STAGE=* ]] && stage="${arg#-DTOLK_STAGE=}/files"
done

rm -rf "$work"
mkdir -p "$work/tmp" "$artifacts"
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
# TOLK_TEST_KEEP_GOING=1 reports every failed check and goes on (to show all
# the faults of an older installer script at once); the test still fails.
failures=0
# A failure inside a command substitution counts as well: the subshell ends
# and tells the test's own process, whose trap counts it (and ends the test).
trap 'failures=$((failures + 1)); [[ ${TOLK_TEST_KEEP_GOING:-} == 1 ]] || exit 1' USR1
fail() {
  echo "FAIL: $*" >&2
  if ((BASHPID != $$)); then
    kill -USR1 $$
    exit 1
  fi
  failures=$((failures + 1))
  [[ ${TOLK_TEST_KEEP_GOING:-} == 1 ]] && return 1
  exit 1
}
[[ -d $stage ]] || fail "no staged files: $stage"
wine() { "$WINE_RUN" "$prefix" "$@"; }
# Waits until every process of the prefix has ended (uninstallers restart
# themselves from the temporary folder, and Setup starts the old one).
wine_idle() { WINEPREFIX="$prefix" wineserver -w; }

product="TOLK Updater"
key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"
drive_c="$prefix/drive_c"
default_dir="$drive_c/Program Files/$product"
start_menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$product.lnk"
desktop="$drive_c/users/Public/Desktop/$product.lnk"
runtime_key="Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
# Status of Setup and the uninstaller (see the installer script's head).
IN_USE=32 FOLDER_NOT_EMPTY=145 NO_ADMIN=740 FAILED=1603 NEWER_INSTALLED=1638

# The Windows path of a file in the prefix's drive C: or on the small
# drive T: (silent mode).
windows_path() {
  local path=${1#"$drive_c"} drive=C:
  if [[ -n ${small:-} && $1 == "$small"/* ]]; then
    path=${1#"$small"} drive=T:
  fi
  echo "$drive${path//\//\\}"
}

# An Xvfb server of this test's own, for Wine's windows too.
source "$(dirname "$0")/../support/xvfb.sh"
# Waits for a visible window named $1 (a regular expression); sets window.
# (NSIS adds a space to its window's title on the last page.)
find_window() {
  window=""
  for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -n 1)
    if [[ -n $window ]]; then
      sleep 1 # a window just shown may not take keys yet
      return 0
    fi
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
# Wine hands its caller the low 8 bits of a Windows exit status.
wait_for_exit() {
  local status
  for _ in $(seq 150); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$1" 2>/dev/null && { fail "$3 did not end"; kill "$1"; return 1; }
  wait "$1"
  status=$?
  ((status == ($2 & 255))) || fail "$3 ended with status $status, expected $2"
}

# The probe, and a program run through it: `run COMMAND_LINE` runs the
# Windows command line as written (NSIS reads "_?=" and "/D=" only
# unquoted), waits until it and every process it started have ended, and
# sets `status` to its whole exit status and `then_status` to the exit
# statuses of the processes it started, in order ("" for none).
probe() { wine "$probe_exe" "$@" | tr -d '\r'; }
# `parse_run NAME OUTPUT`: reads what `probe exec` printed for NAME.
parse_run() {
  local line
  line=$(tr '\n' ' ' <<<"$2" | sed 's/ $//')
  [[ $line =~ ^status\ ([0-9]+)((\ then\ status\ [0-9]+)*)$ ]] || fail "could not run $1: $2"
  status=${BASH_REMATCH[1]}
  then_status=${BASH_REMATCH[2]//then status /}
  then_status=${then_status# }
}
run() { parse_run "$1" "$(probe exec "$1")"; }
# An uninstaller not run in place ends at once with 0 after it started its
# copy in the temporary folder, which does the work: `expect_copy_status
# NAME STATUS` expects that of the last `run` (or `parse_run`) with STATUS
# from the copy; `run_uninstaller COMMAND_LINE STATUS` runs and expects.
expect_copy_status() {
  ((status == 0)) && [[ $then_status == "$2" ]] ||
    fail "$1 ended with status $status, its copy with '$then_status'; expected 0, then $2"
}
run_uninstaller() {
  run "$1"
  expect_copy_status "$1" "$2"
}
# Runs Setup file $1 with the arguments $2 and expects status $3. Wine's
# notes on its shell's stubs (see check_shortcut_ids) from Setup and what
# it starts are kept in $work/shell-notes.txt, and shown.
run_setup() {
  local stderr
  stderr=$(WINEDEBUG=-all,fixme+shell probe exec "\"$(windows_path "$1")\" $2" 2>&1 >"$work/run.txt")
  printf '%s\n' "$stderr" >"$work/shell-notes.txt"
  [[ -z $stderr ]] || printf '%s\n' "$stderr" >&2
  parse_run "\"$(windows_path "$1")\" $2" "$(cat "$work/run.txt")"
  ((status == $3)) || fail "$(basename "$1") $2 ended with status $status, expected $3"
}
# Waits (at most 60 s) for Setup's finish page, known by its run box.
wait_for_finish_page() {
  for _ in $(seq 60); do
    probe buttons "$product Setup" 2>/dev/null | grep -q "^Start $product now|visible=1" && return 0
    kill -0 "$setup_pid" 2>/dev/null || fail "Setup ended before its finish page: $(cat "$work/setup.txt")"
    sleep 1
  done
  fail "no finish page"
}
# The stand-in of a running program: the probe copied to $1 and started.
start_stand_in() {
  cp "$probe_exe" "$1" || fail "could not put the stand-in at $1"
  wine "$(windows_path "$1")" run >"$work/stand-in.txt" 2>&1 &
  stand_in_pid=$!
  for _ in $(seq 150); do
    grep -q running "$work/stand-in.txt" && return 0
    kill -0 "$stand_in_pid" 2>/dev/null || break
    sleep 0.2
  done
  fail "the stand-in did not start: $(cat "$work/stand-in.txt")"
}
stop_stand_in() {
  probe close >/dev/null || fail "no stand-in window to close"
  wait_for_exit "$stand_in_pid" 0 "the stand-in"
}

# Builds the installer of version $1 into $2 from the staged folder $3 (the
# parent of its files/), with makensis arguments $4... as well. These builds
# store their files uncompressed (LZMA takes half a minute a build), which
# makes the script's own SetCompressor a warning, so -WX is left out: the
# build's installer is made with both.
make_setup() {
  local version=$1 out=$2 stage_dir=$3 args=()
  shift 3
  for arg in "${makensis[@]:0:${#makensis[@]}-1}"; do
    [[ $arg == -WX ]] && continue
    [[ $arg == -DTOLK_STAGE=* ]] && arg="-DTOLK_STAGE=$stage_dir"
    args+=("$arg")
  done
  "${args[@]}" "-XSetCompressor /FINAL zlib" "-XSetCompress off" "$@" \
    "-DTOLK_VERSION=$version" "-DTOLK_OUTFILE=$out" "${makensis[-1]}" \
    >"$work/makensis.txt" 2>&1 || { cat "$work/makensis.txt"; fail "makensis failed"; }
}
IFS=. read -r major _ <<<"$version"
newer="$((major + 1)).0.0"
# The newer build: the same files but one, a licence text (the newer
# version no longer has it, so upgrading must remove it).
dropped="licenses/brotli.txt"
make_newer_setup() {
  [[ -f $stage/$dropped ]] || fail "the staged files have no $dropped"
  printf 'include("%s")\nlist(FILTER files EXCLUDE REGEX "\\\\|%s$")\n' "$stage_list" "$dropped" >"$work/fewer-list.cmake"
  cmake "-DSTAGE=$work/stage-fewer" "-DLIST=$work/fewer-list.cmake" -P "$stage_cmake" >/dev/null ||
    fail "staging the newer build failed"
  [[ ! -e $work/stage-fewer/files/$dropped ]] || fail "the newer build still has $dropped"
  newer_stage="$work/stage-fewer/files"
  newer_setup="$drive_c/setups/tolk-updater-setup-$newer.exe"
  make_setup "$newer" "$newer_setup" "$work/stage-fewer"
}

# reg's answer to `reg query ARGS...`, nothing when the key is missing. Any
# other failure (a Wine process that did not start on a loaded machine) is
# tried again, then fails the test: an empty answer means a missing key,
# never a query that did not run.
reg_query() {
  local out status attempt
  for attempt in 1 2 3; do
    out=$(wine reg query "$@" 2>&1)
    status=$?
    out=${out//$'\r'/}
    if ((status == 0)); then
      printf '%s\n' "$out"
      return 0
    fi
    ((status == 1)) && [[ $out == "reg: Unable to find the specified registry key" ]] && return 0
    echo "reg query $* (try $attempt): status $status: $out" >&2
    sleep 1
  done
  fail "reg query $* failed $attempt times"
}
# The Apps entry's values as "name=TYPE=value" lines (reg's view of the
# 64-bit registry), empty when the entry is missing.
entry_values() {
  local out
  out=$(reg_query "$key" /reg:64) || return 1
  sed -n 's/^    \([A-Za-z]*\)    \(REG_[A-Z_]*\)    \(.*\)$/\1=\2=\3/p' <<<"$out"
}
entry_value() {
  local values
  values=$(entry_values) || return 1
  sed -n "s/^$1=[A-Z_]*=//p" <<<"$values"
}
# How many Apps entries name the product, in both registry views.
entry_count() {
  local view out all=""
  for view in 64 32; do
    out=$(reg_query "${key%\\*}" /s /reg:$view) || return 1
    all+=$out$'\n'
  done
  grep -c "^    DisplayName    REG_SZ    $product\$" <<<"$all"
}

# The files of staged folder $2 are installed unchanged in folder $1, with
# the uninstaller; files listed in $3 (names, one a line) may be there as
# well, nothing else.
check_installed_files() {
  local dir=$1 staged=$2 others=${3:-/dev/null}
  [[ -d $dir ]] || fail "no folder $dir"
  (cd "$staged" && find . -type f | sort) >"$work/staged.txt"
  (cd "$dir" && find . -type f | sort) >"$work/installed.txt"
  diff <(grep -vxF -e './uninstall.exe' -f <(sed 's|^|./|' "$others") "$work/installed.txt") "$work/staged.txt" >&2 ||
    fail "the installed files differ from the staged ones"
  grep -qx './uninstall.exe' "$work/installed.txt" || fail "no uninstall.exe"
  while read -r file; do
    cmp -s "$staged/$file" "$dir/$file" || fail "$file differs from the staged one"
  done <"$work/staged.txt"
  echo "installed: $(wc -l <"$work/staged.txt") files and the uninstaller in $(windows_path "$dir")"
}

# A shortcut file $1 that starts the program in folder $2.
check_shortcut() {
  local target
  target="$(windows_path "$2")\\$program"
  [[ -f $1 ]] || fail "no shortcut $1"
  strings -e l "$1" | grep -qiF "$target" || strings "$1" | grep -qiF "$target" ||
    fail "the shortcut $1 does not start $target"
}

# The shortcut files $2... carry the program's application user model ID,
# the one the window sets on itself: without it the taskbar shows a pinned
# shortcut and the running window as two buttons. The probe reads it as the
# taskbar does, through the shortcut's IPropertyStore. Wine's shell link
# (Wine 8.0, dlls/shell32/shelllink.c) keeps no properties: its
# IPropertyStore SetValue and Commit are stubs that answer S_OK and store
# nothing, GetValue answers E_NOTIMPL, and the saved file has no property
# block. There the test takes what Wine can show: Wine's own notes (file $1,
# the standard error of the Setup run that made the shortcuts) that Setup
# set a property on each shortcut's property store and committed it, once
# per shortcut. That the value is com.tolk.ui, and that it is in the file,
# only Windows shows.
app_id="com.tolk.ui"
check_shortcut_ids() {
  local notes=$1 link answer unreadable=0 sets commits
  shift
  for link in "$@"; do
    answer=$(probe shortcut-id "$(windows_path "$link")") || fail "the probe could not load the shortcut $link"
    case $answer in
      "id $app_id") ;;
      "unreadable 0x80004001") unreadable=$((unreadable + 1)) ;;
      *) fail "the shortcut $link: $answer; expected id $app_id" ;;
    esac
  done
  if ((unreadable == 0)); then
    echo "shortcuts: $# with the application user model ID $app_id, read back"
    return 0
  fi
  ((unreadable == $#)) || fail "the property store of $unreadable of $# shortcuts did not answer"
  sets=$(grep -c 'fixme:shell:propertystore_SetValue' "$notes")
  commits=$(grep -c 'fixme:shell:propertystore_Commit' "$notes")
  ((sets == $# && commits == $#)) ||
    fail "Setup set $sets and committed $commits shortcut properties, expected $# each (Wine's notes: $(grep -c . "$notes") lines)"
  echo "shortcuts: Wine's shell link gives no property back (E_NOTIMPL); Setup set and committed one on each of the $# shortcuts"
}

# The Apps entry carries every value with its type, for version $1 in
# folder $2, whose own files are those staged in $3.
check_entry() {
  local dir
  dir=$(windows_path "$2")
  local expected=(
    "DisplayName=REG_SZ=$product"
    "DisplayVersion=REG_SZ=$1"
    "Publisher=REG_SZ=TOLK"
    "DisplayIcon=REG_SZ=$dir\\$program,0"
    "UninstallString=REG_SZ=\"$dir\\uninstall.exe\""
    "QuietUninstallString=REG_SZ=\"$dir\\uninstall.exe\" /S"
    "InstallLocation=REG_SZ=$dir"
    "NoModify=REG_DWORD=0x1"
    "NoRepair=REG_DWORD=0x1"
  )
  local values line
  values=$(entry_values)
  for line in "${expected[@]}"; do
    # The prefix's saved registry tells a missing entry from one that reg
    # did not show (Wine saves it when its server ends, after each query).
    grep -qxF "$line" <<<"$values" ||
      fail "Apps entry: expected $line; the entry holds:"$'\n'"$values"$'\n'"(the saved registry names the key $(grep -cF "Uninstall\\\\$product]" "$prefix/system.reg") times)"
  done
  # EstimatedSize, a DWORD: Setup's own files in KiB (rounded up), not
  # whatever else is in the folder.
  local size kib
  size=$(sed -n 's/^EstimatedSize=REG_DWORD=//p' <<<"$values")
  [[ -n $size ]] || fail "Apps entry: no EstimatedSize of type REG_DWORD: $values"
  kib=$( (find "$3" -type f -printf '%s\n'; stat -c %s "$2/uninstall.exe") |
    awk '{ s += $1 } END { print int((s + 1023) / 1024) }')
  ((size == kib)) || fail "EstimatedSize $((size)) KiB, Setup's files hold $kib KiB"
  ((${#expected[@]} + 1 == $(wc -l <<<"$values"))) || fail "Apps entry: values beyond the expected ones: $values"
  echo "Apps entry: $(wc -l <<<"$values") values of the right types, version $1, EstimatedSize $((size)) KiB"
}

# A fingerprint of folder $1: its files and folders, the files' contents.
folder_state() {
  (cd "$1" && find . -printf '%y %p\n' | sort && find . -type f -exec md5sum {} + | sort)
}

# A fingerprint of everything Setup and the uninstaller touch: the files of
# folder $1, the shortcuts and the Apps entry.
state_of() {
  (cd "$1" 2>/dev/null && find . -type f -exec md5sum {} + | sort)
  ls -l "$start_menu" "$desktop" 2>/dev/null | awk '{ print $5, $NF }'
  entry_values
}

# The installed program runs, from folder $1.
check_program_runs() {
  local out="$work/program.out" err="$work/program.err" file
  file="$(windows_path "$1")\\$program"
  if [[ $program == tolk-updater.exe ]]; then
    # No WebView2 runtime under Wine: the program reports on standard
    # error, says so in a message box, and ends with status 101 once the
    # box is closed.
    wine "$file" >"$out" 2>"$err" &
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
    wine "$file" >"$out" 2>"$err" &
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

# Every Wine window of a test goes to its own display; the prefix is made
# without one.
wine cmd /c exit 0 >/dev/null 2>&1
start_xvfb
mkdir -p "$drive_c/setups"
cp "$setup" "$drive_c/setups/" || fail "no installer $setup"
setup="$drive_c/setups/$(basename "$setup")"

case $mode in
silent)
  echo "== without administrator rights: status $NO_ADMIN, nothing written ($SECONDS s)"
  make_setup "$version" "$drive_c/setups/tolk-updater-setup-user.exe" "${stage%/files}" -DTOLK_TEST_ACCOUNT_TYPE=User
  run_setup "$drive_c/setups/tolk-updater-setup-user.exe" /S $NO_ADMIN
  [[ ! -e $default_dir && -z $(entry_values) && ! -e $start_menu ]] || fail "Setup without administrator rights changed something"

  echo "== /S into Program Files, over what an installation that ended half-way left there ($SECONDS s)"
  # Files of Setup's own list, two of them cut off, and no Apps entry: the
  # folder is Setup's to fill.
  mkdir -p "$default_dir/licenses"
  head -c 1000 "$stage/$program" >"$default_dir/$program"
  cp "$stage/README.txt" "$default_dir/"
  head -c 10 "$stage/$dropped" >"$default_dir/$dropped"
  run_setup "$setup" /S 0
  wine_idle
  check_installed_files "$default_dir" "$stage"
  grep -qx "./licenses/Anek-Bangla-font-OFL.txt" "$work/installed.txt" || fail "no font licence"
  check_shortcut "$start_menu" "$default_dir"
  check_shortcut_ids "$work/shell-notes.txt" "$start_menu"
  [[ ! -e $desktop ]] || fail "a desktop shortcut although silent mode leaves it out"
  check_entry "$version" "$default_dir" "$stage"
  echo "== quiet uninstall: the folder goes with the files ($SECONDS s)"
  quiet=$(entry_value QuietUninstallString)
  [[ $quiet =~ ^\"([^\"]+)\"\ /S$ ]] || fail "QuietUninstallString $quiet"
  run_uninstaller "\"${BASH_REMATCH[1]}\" /S" 0
  wine_idle
  [[ ! -e $default_dir ]] || fail "left behind: $(cd "$default_dir" && find . | tr '\n' ' ')"
  [[ ! -e $start_menu && -z $(entry_values) ]] || fail "the shortcut or the Apps entry is still there"

  echo "== /D= a folder that holds a person's files: status $FOLDER_NOT_EMPTY, the files stay ($SECONDS s)"
  # Each case: what the folder holds (a name ending with / is a folder);
  # beside names of Setup's own, one of the person's at the top, in a
  # sub-folder of Setup's, or an empty folder.
  for own in "notes.txt" "README.txt licenses/my-notes.txt" "README.txt Mine/"; do
    own_dir="$drive_c/My Tools/Mine ${own//[ \/]/_}"
    for name in $own; do
      mkdir -p "$(dirname "$own_dir/$name")"
      [[ $name == */ ]] && mkdir -p "$own_dir/$name" || echo "my own $name" >"$own_dir/$name"
    done
    before=$(folder_state "$own_dir")
    run_setup "$setup" "/S /D=$(windows_path "$own_dir")" $FOLDER_NOT_EMPTY
    [[ $(folder_state "$own_dir") == "$before" ]] ||
      fail "Setup changed the person's folder ($own): $(cd "$own_dir" && find .)"
  done
  [[ -z $(entry_values) ]] || fail "Setup registered an installation in a refused folder"

  echo "== /D= an empty folder, then the newer build over it ($SECONDS s)"
  custom_dir="$drive_c/My Tools/TOLK"
  mkdir -p "$custom_dir"
  run_setup "$setup" "/S /D=$(windows_path "$custom_dir")" 0
  wine_idle
  check_installed_files "$custom_dir" "$stage"
  check_entry "$version" "$custom_dir" "$stage"
  check_shortcut "$start_menu" "$custom_dir"
  # A desktop shortcut, as a person's install with the box ticked has it.
  cp "$start_menu" "$desktop"
  # The person's own files beside Setup's, one of them large.
  echo "my notes" >"$custom_dir/notes.txt"
  head -c 300000 /dev/zero >"$custom_dir/licenses/my-own-licence.txt"
  printf '%s\n' notes.txt licenses/my-own-licence.txt >"$work/own-files.txt"
  make_newer_setup
  # A file held open by another program that shares reads and writes but
  # not deletes. One that both versions have: Setup's own check refuses
  # (32) before anything is removed. One that only the installed version
  # has: Setup's own check passes (the newer version has no such file), the
  # installed version's uninstaller refuses, and Setup must stop there
  # (1603). Either way the installation stays whole.
  before=$(state_of "$custom_dir")
  for held in "README.txt $IN_USE" "$dropped $FAILED"; do
    read -r held expected <<<"$held"
    wine "$probe_exe" hold "$(windows_path "$custom_dir/$held")" >"$work/holder.txt" 2>&1 &
    holder_pid=$!
    for _ in $(seq 150); do
      grep -q running "$work/holder.txt" && break
      sleep 0.2
    done
    grep -q running "$work/holder.txt" || fail "the holder did not start: $(cat "$work/holder.txt")"
    run_setup "$newer_setup" /S "$expected"
    [[ $(state_of "$custom_dir") == "$before" ]] || fail "the upgrade with $held held open changed the installation"
    probe close >/dev/null
    wait "$holder_pid"
    echo "upgrade with $held held open: status $expected, installation unchanged"
  done
  run_setup "$newer_setup" /S 0
  wine_idle
  count=$(entry_count)
  ((count == 1)) || fail "$count Apps entries after the upgrade, expected 1"
  [[ ! -e $default_dir ]] || fail "the upgrade moved to Program Files"
  [[ ! -e $custom_dir/$dropped ]] || fail "$dropped, which the newer version does not have, is still installed"
  check_installed_files "$custom_dir" "$newer_stage" "$work/own-files.txt"
  check_entry "$newer" "$custom_dir" "$newer_stage"
  check_shortcut "$start_menu" "$custom_dir"
  check_shortcut "$desktop" "$custom_dir"
  check_shortcut_ids "$work/shell-notes.txt" "$start_menu" "$desktop"
  echo "upgrade $version -> $newer: same folder, desktop shortcut kept, $dropped removed, the person's files kept"

  echo "== a silent downgrade: status $NEWER_INSTALLED without /ALLOWDOWNGRADE ($SECONDS s)"
  before=$(state_of "$custom_dir")
  run_setup "$setup" /S $NEWER_INSTALLED
  [[ $(state_of "$custom_dir") == "$before" ]] || fail "the refused downgrade changed the installation"
  run_setup "$setup" "/S /ALLOWDOWNGRADE" 0
  wine_idle
  count=$(entry_count)
  ((count == 1)) || fail "$count Apps entries after going back to $version, expected 1"
  check_entry "$version" "$custom_dir" "$stage"
  check_installed_files "$custom_dir" "$stage" "$work/own-files.txt"

  echo "== quiet uninstall: the person's files and their folders stay ($SECONDS s)"
  local_app_data=$(wine cmd /c echo %LOCALAPPDATA% | tr -d '\r')
  profile=$(wine winepath -u "$local_app_data\\com.tolk.ui" | tr -d '\r')
  [[ $profile == "$prefix"/* ]] || fail "profile folder $profile is outside the prefix"
  mkdir -p "$profile/logs"
  echo "a log the user may still send" >"$profile/logs/tolk-updater.log"
  quiet=$(entry_value QuietUninstallString)
  [[ $quiet =~ ^\"([^\"]+)\"\ /S$ ]] || fail "QuietUninstallString $quiet"
  run_uninstaller "\"${BASH_REMATCH[1]}\" /S" 0
  wine_idle
  left=$(cd "$custom_dir" && find . -type f | sort)
  [[ $left == $'./licenses/my-own-licence.txt\n./notes.txt' ]] || fail "after uninstalling the folder holds: $left"
  [[ ! -e $start_menu && ! -e $desktop ]] || fail "a shortcut is still there"
  [[ -z $(entry_values) ]] || fail "the Apps entry is still there"
  count=$(entry_count)
  ((count == 0)) || fail "$count Apps entries after uninstalling"
  [[ -f $profile/logs/tolk-updater.log ]] || fail "the profile folder lost the planted file"
  echo "uninstalled: Setup's files, shortcuts and Apps entry gone; the person's files and $local_app_data\\com.tolk.ui kept"

  echo "== a drive that fills up during an upgrade: the uninstaller and the Apps entry stay, Setup again completes ($SECONDS s)"
  # A small drive of its own (tmpfs in this test's mount namespace) as
  # Wine drive T:, the build installed on it, the rest of the drive filled
  # but for 256 KiB. The upgrade's build has a file of 1 MiB more, written
  # last: it runs the installed version's uninstaller, then the disk is
  # full. NSIS ends the installation there (1603).
  small="$work/small-drive"
  staged_kib=$(du -sk --apparent-size "$stage" | cut -f1)
  mkdir -p "$small"
  mount -t tmpfs -o "size=$((staged_kib + 4096))k,mode=0755" tolk-small-drive "$small" ||
    fail "could not mount a small drive at $small"
  wine_idle # Wine reads its drives when its server starts
  ln -s "$small" "$prefix/dosdevices/t:"
  small_dir="$small/TOLK"
  run_setup "$setup" "/S /D=T:\\TOLK" 0
  wine_idle
  check_installed_files "$small_dir" "$stage"
  head -c $((1024 * 1024)) /dev/urandom >"$work/extra-data.bin"
  printf 'include("%s")\nlist(APPEND files "%s|extra-data.bin")\n' "$stage_list" "$work/extra-data.bin" >"$work/more-list.cmake"
  cmake "-DSTAGE=$work/stage-more" "-DLIST=$work/more-list.cmake" -P "$stage_cmake" >/dev/null ||
    fail "staging the larger build failed"
  tail -n 1 "$work/stage-more/install-files.nsh" | grep -q 'extra-data.bin"$' || fail "the larger build does not write extra-data.bin last"
  larger_setup="$drive_c/setups/tolk-updater-setup-$newer-larger.exe"
  make_setup "$newer" "$larger_setup" "$work/stage-more"
  free=$(df -B1 --output=avail "$small" | tail -n 1)
  head -c $((free - 256 * 1024)) /dev/zero >"$small/filler" || fail "could not fill the small drive"
  run_setup "$larger_setup" /S $FAILED
  wine_idle
  [[ -f $small_dir/uninstall.exe ]] || fail "no uninstaller after the upgrade that ran out of space: $(cd "$small_dir" && find .)"
  [[ $(entry_value DisplayVersion) == "$newer" && $(entry_value InstallLocation) == 'T:\TOLK' ]] ||
    fail "no Apps entry of $newer in T:\\TOLK after the upgrade that ran out of space: $(entry_values)"
  [[ $(stat -c %s "$small_dir/extra-data.bin" 2>/dev/null) != $((1024 * 1024)) ]] ||
    fail "extra-data.bin was written whole on a full drive"
  echo "upgrade on a full drive: status $FAILED, uninstall.exe and the Apps entry of $newer there"
  # The half-finished installation can be removed: its uninstaller (still
  # on the full drive) takes away what is there and ends with 0, although
  # some of the files it knows were never written, or written in part.
  missing=$(cd "$work/stage-more/files" && find . -type f | while read -r file; do
    cmp -s "$file" "$small_dir/$file" || echo "$file"
  done | wc -l)
  ((missing > 0)) || fail "the upgrade on a full drive left every file whole: nothing to show"
  run_uninstaller "\"$(windows_path "$small_dir")\\uninstall.exe\" /S" 0
  wine_idle
  left=$( (cd "$small_dir" 2>/dev/null && find . -type f) | sort)
  [[ -z $left ]] || fail "after uninstalling the half-finished installation T:\\TOLK holds: $left"
  [[ -z $(entry_values) ]] || fail "the Apps entry of the half-finished installation is still there: $(entry_values)"
  echo "the half-finished installation ($missing files missing or cut short) uninstalled: status 0, its files and Apps entry gone"
  rm "$small/filler"
  run_setup "$larger_setup" "/S /D=T:\\TOLK" 0
  wine_idle
  check_installed_files "$small_dir" "$work/stage-more/files"
  check_entry "$newer" "$small_dir" "$work/stage-more/files"
  echo "once there was room, Setup again completed on the emptied drive: status 0"
  ;;

running)
  echo "== a first install while the program runs (from elsewhere): status $IN_USE, nothing installed ($SECONDS s)"
  mkdir -p "$drive_c/elsewhere"
  start_stand_in "$drive_c/elsewhere/$program"
  run_setup "$setup" /S $IN_USE
  [[ ! -e $default_dir && -z $(entry_values) ]] || fail "Setup installed while the program ran"
  stop_stand_in

  echo "== the installed program runs: upgrades and uninstalls change nothing ($SECONDS s)"
  run_setup "$setup" /S 0
  wine_idle
  start_stand_in "$default_dir/$program"
  before=$(state_of "$default_dir")
  make_newer_setup
  run_setup "$newer_setup" /S $IN_USE
  [[ $(state_of "$default_dir") == "$before" ]] || fail "the refused silent upgrade changed the installation"
  echo "silent upgrade: status $IN_USE, installation unchanged"
  uninstaller="$(windows_path "$default_dir")\\uninstall.exe"
  run "\"$uninstaller\" /S _?=$(windows_path "$default_dir")"
  ((status == IN_USE)) || fail "the uninstaller in place ended with status $status, expected $IN_USE"
  run_uninstaller "\"$uninstaller\" /S" $IN_USE
  [[ $(state_of "$default_dir") == "$before" ]] || fail "the silent uninstall changed the installation"
  echo "silent uninstall: status $IN_USE, installation unchanged"

  # A person upgrades: Setup asks to close the program; Cancel keeps all.
  wine "$(windows_path "$newer_setup")" >"$work/setup.txt" 2>&1 &
  setup_pid=$!
  find_window "^$product Setup ?$"
  shoot asks-to-close
  xdotool key --window "$window" Escape 2>/dev/null
  wait_for_exit "$setup_pid" $IN_USE "Setup, cancelled"
  [[ $(state_of "$default_dir") == "$before" ]] || fail "the cancelled upgrade changed the installation"
  echo "interactive upgrade: asked to close the program; Cancel: status $IN_USE, installation unchanged"

  # A person uninstalls: the same question after the confirmation page.
  probe exec "\"$uninstaller\"" >"$work/uninstall.txt" 2>"$work/uninstall.err" &
  uninstall_pid=$!
  find_window "^$product Uninstall ?$"
  xdotool key --window "$window" Return 2>/dev/null
  sleep 2
  find_window "^$product Uninstall ?$"
  shoot uninstall-asks-to-close
  xdotool key --window "$window" Escape 2>/dev/null
  wait_for_exit "$uninstall_pid" 0 "the uninstaller"
  parse_run "the uninstaller" "$(cat "$work/uninstall.txt")"
  expect_copy_status "the cancelled uninstaller" $IN_USE
  [[ $(state_of "$default_dir") == "$before" ]] || fail "the cancelled uninstall changed the installation"
  echo "interactive uninstall: asked to close the program; Cancel: installation unchanged"

  # Retry once the program is closed: the upgrade goes on.
  wine "$(windows_path "$newer_setup")" >"$work/setup.txt" 2>&1 &
  setup_pid=$!
  find_window "^$product Setup ?$"
  stop_stand_in
  xdotool key --window "$window" Return 2>/dev/null # Retry
  sleep 2
  find_window "^$product Setup ?$"
  xdotool key --window "$window" Return 2>/dev/null # welcome
  sleep 2
  xdotool key --window "$window" Return 2>/dev/null # shortcuts: Install
  wait_for_finish_page
  xdotool key --window "$window" Return 2>/dev/null # finish
  wait_for_exit "$setup_pid" 0 "Setup, after Retry"
  wine_idle
  check_installed_files "$default_dir" "$newer_stage"
  check_entry "$newer" "$default_dir" "$newer_stage"
  echo "interactive upgrade: Retry once the program was closed upgraded to $newer"
  ;;

interactive)
  # Setup ends with status 0 when it installed, NSIS's 2 when its script
  # stopped it (as after No to its question).
  wait_for_setup() { wait_for_exit "$setup_pid" "$1" Setup; }
  # The finish page's controls by their state: the "Start now" box as
  # "visible=.|checked=." (run_box; run_box_at: where to click it) and
  # whether the runtime link shows (link).
  finish_page() {
    local buttons
    buttons=$(probe buttons "$product Setup")
    run_box=$(sed -n "s/^Start $product now|\(visible=.|checked=.\)|.*/\1/p" <<<"$buttons")
    run_box_at=$(sed -n "s/^Start $product now|.*|\([0-9-]*\),\([0-9-]*\)$/\1 \2/p" <<<"$buttons")
    link=$(sed -n 's/^Get the WebView2 Runtime from Microsoft|visible=\(.\).*/\1/p' <<<"$buttons")
    [[ -n $run_box && -n $run_box_at && -n $link ]] || fail "no run box or runtime link on the finish page: $buttons"
  }
  # Installs again (Yes to the question) up to the finish page.
  reinstall_to_finish() {
    local stamp
    stamp=$(stat -c %Y "$default_dir/uninstall.exe")
    sleep 1
    wine "$(windows_path "$setup")" >"$work/setup.txt" 2>&1 &
    setup_pid=$!
    find_window "^$product Setup ?$"
    xdotool key --window "$window" y 2>/dev/null
    sleep 2
    find_window "^$product Setup ?$"
    xdotool key --window "$window" Return 2>/dev/null
    sleep 2
    xdotool key --window "$window" Return 2>/dev/null
    wait_for_finish_page
    (($(stat -c %Y "$default_dir/uninstall.exe") > stamp)) || fail "Setup did not install again"
  }
  # A person unticks the run box, then clicks Finish.
  finish_without_starting() {
    # shellcheck disable=SC2086 # "X Y"
    xdotool mousemove $run_box_at click 1 2>/dev/null
    sleep 1
    finish_page
    [[ $run_box == "visible=1|checked=0" ]] || fail "a click did not untick the run box: $run_box"
    xdotool key --window "$window" Return 2>/dev/null
    wait_for_setup 0
    wine_idle
  }

  echo "== a person installs ($SECONDS s)"
  WINEDEBUG=-all,fixme+shell wine "$(windows_path "$setup")" >"$work/setup.txt" 2>&1 &
  setup_pid=$!
  find_window "^$product Setup ?$"
  shoot welcome
  xdotool key --window "$window" Return 2>/dev/null
  # The shortcuts page: the Start-menu one is fixed, the desktop one is
  # ticked here (the second item of the list, reached from the first).
  sleep 2
  xdotool key --window "$window" Down space 2>/dev/null
  shoot shortcuts
  xdotool key --window "$window" Return 2>/dev/null
  wait_for_finish_page
  [[ -f $default_dir/uninstall.exe ]] || fail "Setup did not install"
  shoot finish
  # No runtime found: "Start now" stays, unticked, beside the link.
  finish_page
  [[ $run_box == "visible=1|checked=0" && $link == 1 ]] ||
    fail "without a runtime found: run box $run_box, link visible=$link; expected visible and unticked, link shown"
  echo "finish page without a runtime found: run box $run_box, link shown"
  xdotool key --window "$window" Return 2>/dev/null
  wait_for_setup 0
  wine_idle
  check_installed_files "$default_dir" "$stage"
  check_shortcut "$start_menu" "$default_dir"
  check_shortcut "$desktop" "$default_dir"
  check_shortcut_ids "$work/setup.txt" "$start_menu" "$desktop"
  check_program_runs "$default_dir"

  echo "== the same version again: Setup asks first, No changes nothing ($SECONDS s)"
  before=$(state_of "$default_dir")
  wine "$(windows_path "$setup")" >"$work/setup.txt" 2>&1 &
  setup_pid=$!
  find_window "^$product Setup ?$"
  shoot asks-again
  xdotool key --window "$window" n 2>/dev/null
  wait_for_setup 2
  [[ $(state_of "$default_dir") == "$before" ]] || fail "Setup changed the installation after No"

  echo "== Yes, with the WebView2 runtime in each place Setup looks ($SECONDS s)"
  for place in "HKLM\\SOFTWARE /reg:32" "HKLM\\SOFTWARE /reg:64" "HKCU\\Software"; do
    read -r root view <<<"$place"
    wine reg add "$root\\$runtime_key" /v pv /t REG_SZ /d 120.0.2210.91 $view /f >/dev/null ||
      fail "could not register a WebView2 runtime in $place"
    reinstall_to_finish
    [[ $place == *reg:32 ]] && shoot finish-with-runtime
    finish_page
    [[ $run_box == "visible=1|checked=1" && $link == 0 ]] ||
      fail "runtime in $place: run box $run_box, link visible=$link; expected ticked, no link"
    echo "finish page with the runtime in $place: run box $run_box, no link"
    if [[ $place == HKCU* && $program == tolk-updater.exe ]]; then
      # Finish with the box ticked: Setup's helper hands the program to the
      # shell, and the program starts (and, without a real runtime under
      # Wine, shows its message box).
      xdotool key --window "$window" Return 2>/dev/null
      wait_for_setup 0
      find_window '^tolk-updater$'
      shoot started-from-finish-page
      xdotool key --window "$window" Return 2>/dev/null
      wine_idle
      echo "Finish with the box ticked started $program"
    else
      finish_without_starting
    fi
    wine reg delete "$root\\$runtime_key" /f $view >/dev/null 2>&1
  done
  # The earlier installation went first, with its desktop shortcut, which
  # the reinstall kept (preselected).
  check_shortcut "$desktop" "$default_dir"
  check_installed_files "$default_dir" "$stage"
  check_entry "$version" "$default_dir" "$stage"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
((failures == 0)) || exit 1
exit 0
