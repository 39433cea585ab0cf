# Sourced by the tests that show windows. start_xvfb starts an X server of
# the test's own (files in $work, which the test made; -displayfd lets the
# server pick a free display number) and exports DISPLAY and
# TOLK_WINE_DISPLAY (scripts/wine-run.sh gives Wine that display). It sets
# xvfb_pid for the test's clean-up and calls the test's `fail` when the
# server does not start.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.txt" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.1
  done
  [[ -s $work/display ]] || fail "Xvfb did not start: $(cat "$work/xvfb.txt")"
  export DISPLAY=":$(head -n 1 "$work/display")"
  export TOLK_WINE_DISPLAY="$DISPLAY"
}
