#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite:
# the C++ tests (AddressSanitizer + UBSan build), the page's unit tests, the
# browser end-to-end tests, the window smoke tests under Xvfb, the fuzzers
# (briefly), the concurrency tests under ThreadSanitizer, and the Windows
# build with its tests under Wine.
#
# Two independent pipelines run side by side: the Linux one (test build and
# its suites, fuzzers, ThreadSanitizer) in the foreground and the Windows one
# (sources, mingw-w64 build, Wine suites) in the background, its output kept
# in build/windows-suites.log and printed when it ends. Much of each
# pipeline's test time is spent waiting (browsers, Xvfb, Wine's start-up), so
# on a 2-core machine the two overlap well: the two builds share the cores
# first, then the two suites. TOLK_TEST_SERIAL=1 runs them one after the
# other.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

bash scripts/install-deps.sh
mkdir -p build

windows_suites() {
  set -euo pipefail
  local begun=$SECONDS
  echo "== Windows build (mingw-w64) and its tests under Wine"
  bash scripts/fetch-windows-sources.sh
  cmake --preset windows
  cmake --build --preset windows
  # Two at a time: the installer tests, each in a Wine prefix of its own, run
  # beside the chain of tests that share the build's prefix (RESOURCE_LOCK).
  # A test that fails is run once more (its first failure stays in the log):
  # Wine's start-up and thread timing vary much on a loaded 2-core machine.
  ctest --preset windows --parallel 2 --repeat until-pass:2
  echo "== Windows pipeline passed in $((SECONDS - begun)) s"
}

windows_log=build/windows-suites.log
if [[ ${TOLK_TEST_SERIAL:-0} == 1 ]]; then
  windows_pid=
else
  echo "== Windows pipeline started in the background (log: $windows_log)"
  # Its own process group (job control on for this one start), so that an
  # early end of this script ends the whole pipeline, Wine included.
  set -m
  (windows_suites) >"$windows_log" 2>&1 &
  windows_pid=$!
  set +m
  stop_windows() {
    [[ -n $windows_pid ]] || return 0
    kill -- "-$windows_pid" 2>/dev/null || true
    echo "the Windows pipeline was stopped; what it printed is in $windows_log" >&2
  }
  trap stop_windows EXIT
fi

linux_begun=$SECONDS
echo "== Linux test build (ASan + UBSan): build and all suites"
cmake --preset dev
cmake --build --preset dev
ctest --preset dev

echo "== Fuzzers (libFuzzer), each briefly; scripts/fuzz.sh runs them longer"
bash scripts/fuzz.sh 12

echo "== Concurrency tests under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target tolk_devices_tests tolk_devices_concurrency_tests
ctest --preset tsan -L concurrency
echo "== Linux pipeline passed in $((SECONDS - linux_begun)) s"

if [[ -z $windows_pid ]]; then
  windows_suites
else
  echo "== Waiting for the Windows pipeline"
  status=0
  wait "$windows_pid" || status=$?
  windows_pid=
  cat "$windows_log"
  if ((status != 0)); then
    echo "the Windows pipeline failed (status $status); its output is above and in $windows_log" >&2
    exit "$status"
  fi
fi

echo "all suites passed in $((SECONDS - start)) s"
