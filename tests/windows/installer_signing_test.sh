#!/usr/bin/env bash
# A signed build of the installer, with a throwaway self-signed certificate:
# the programs inside it, the helpers that Setup runs (to start the program,
# to write the taskbar ID into its shortcuts), its uninstaller and the
# installer itself each carry an Authenticode signature that verifies
# against that certificate; so do
# the program and the uninstaller as Setup puts them down (silently, under
# Wine, in a prefix of this test's own).
#   installer_signing_test.sh WORK WINE_RUN STAGE_CMAKE STAGE_LIST SIGN_SCRIPT -- MAKENSIS... SCRIPT
# (MAKENSIS... as the build runs it; its -DTOLK_STAGE= is replaced by this
# test's own folder.)
set -uo pipefail
work=$1 WINE_RUN=$2 stage_cmake=$3 stage_list=$4 sign_script=$5
shift 5
[[ $1 == -- ]] || { echo "usage: see the script's head" >&2; exit 2; }
shift
fail() {
  echo "FAIL: $*"
  exit 1
}

rm -rf "$work"
mkdir -p "$work/signed" "$work/tmp"
prefix="$work/prefix"
export TMPDIR="$work/tmp"
# A prefix takes some 700 MB: it stays only when the test failed.
cleanup() {
  local status=$?
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null
  wait 2>/dev/null
  ((status == 0)) && rm -rf "$prefix"
  return $status
}
trap cleanup EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=TOLK Updater test signing" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null ||
  fail "could not make a test certificate"
echo "test password" >"$work/password"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/test.p12" \
  -passout "file:$work/password" || fail "could not make the PKCS#12 file"
export TOLK_SIGN_PKCS12="$work/test.p12" TOLK_SIGN_PASSWORD_FILE="$work/password"

# The sign command: the project's script, and a copy of what it signed
# (makensis deletes the uninstaller's temporary file after use).
cat >"$work/sign.sh" <<SIGN
#!/usr/bin/env bash
set -euo pipefail
bash "$sign_script" "\$1"
cp "\$1" "$work/signed/\$(basename "\$1")"
SIGN
sign="bash $work/sign.sh"

cmake "-DSTAGE=$work/stage" "-DLIST=$stage_list" "-DSIGN=$sign" -P "$stage_cmake" || fail "staging failed"
makensis=()
for arg in "$@"; do
  [[ $arg == -DTOLK_STAGE=* ]] && arg="-DTOLK_STAGE=$work/stage"
  makensis+=("$arg")
done
setup="$work/tolk-updater-setup-signed.exe"
"${makensis[@]:0:${#makensis[@]}-1}" "-DTOLK_SIGN=$sign" -DTOLK_VERSION=0.0.0 "-DTOLK_OUTFILE=$setup" \
  "${makensis[-1]}" >"$work/makensis.txt" 2>&1 || { cat "$work/makensis.txt"; fail "makensis failed"; }

# The programs (window and command line), the two helpers, uninstaller,
# installer: signed once each, and each signature holds.
signed=("$work"/signed/*)
((${#signed[@]} == 6)) || fail "signed ${#signed[@]} files, expected 6: ${signed[*]##*/}"
cmp -s "$setup" "$work/signed/$(basename "$setup")" || fail "the installer changed after it was signed"
for file in "${signed[@]}"; do
  osslsigncode verify -CAfile "$work/cert.pem" -in "$file" >"$work/verify.txt" 2>&1 ||
    { cat "$work/verify.txt"; fail "the signature of $(basename "$file") does not verify"; }
  grep -q "Signature verification: ok" "$work/verify.txt" || fail "no verified signature on $(basename "$file")"
  echo "signed and verified: $(basename "$file")"
done
# The staged programs are the signed ones.
programs=()
for program in "$work"/stage/files/*.exe; do
  programs+=("$(basename "$program")")
  cmp -s "$program" "$work/signed/$(basename "$program")" || fail "the staged $(basename "$program") is not the signed one"
done
((${#programs[@]} == 2)) || fail "staged programs: ${programs[*]}, expected the window's and the command line's"
for helper in tolk-start-program.exe tolk-shortcut-id.exe; do
  cmp -s "$work/stage/setup/$helper" "$work/signed/$helper" || fail "the staged $helper is not the signed one"
done

# As installed: Setup writes the uninstaller out of itself at install time,
# and what it writes must still carry the signature.
"$WINE_RUN" "$prefix" "$setup" /S || fail "the signed Setup /S ended with status $?"
WINEPREFIX="$prefix" wineserver -w
installed="$prefix/drive_c/Program Files/TOLK Updater"
for file in "${programs[@]}" uninstall.exe; do
  [[ -f $installed/$file ]] || fail "Setup did not install $file"
  osslsigncode verify -CAfile "$work/cert.pem" -in "$installed/$file" >"$work/verify.txt" 2>&1 ||
    { cat "$work/verify.txt"; fail "the signature of the installed $file does not verify"; }
  grep -q "Signature verification: ok" "$work/verify.txt" || fail "no verified signature on the installed $file"
  echo "installed, signed and verified: $file"
done
