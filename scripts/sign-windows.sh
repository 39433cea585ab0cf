#!/usr/bin/env bash
# Signs a Windows program, DLL or installer in place with an Authenticode
# signature (osslsigncode, SHA-256):   sign-windows.sh FILE
# The certificate and its key come from a PKCS#12 file:
#   TOLK_SIGN_PKCS12         the .p12/.pfx file (required)
#   TOLK_SIGN_PASSWORD_FILE  a file holding its password (optional)
#   TOLK_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional; without
#                            one the signature ends with the certificate)
# The Windows build signs with it when configured with
#   -DTOLK_SIGN_COMMAND="bash <this script>"
# (any other command that signs its last argument in place will do, such as
# one for a key on a hardware token).
set -euo pipefail
file=$1
: "${TOLK_SIGN_PKCS12:?TOLK_SIGN_PKCS12 names no certificate}"
args=(sign -h sha256 -n "TOLK Updater" -pkcs12 "$TOLK_SIGN_PKCS12")
if [[ -n ${TOLK_SIGN_PASSWORD_FILE:-} ]]; then args+=(-readpass "$TOLK_SIGN_PASSWORD_FILE"); fi
if [[ -n ${TOLK_SIGN_TIMESTAMP_URL:-} ]]; then args+=(-ts "$TOLK_SIGN_TIMESTAMP_URL"); fi
signed="$file.signed"
trap 'rm -f "$signed"' EXIT
osslsigncode "${args[@]}" -in "$file" -out "$signed" >/dev/null
mv -f "$signed" "$file"
