#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite:
# the C++ tests (AddressSanitizer + UBSan build), the page's unit tests, the
# browser end-to-end tests, the window smoke tests under Xvfb, the fuzzers
# (briefly), the concurrency tests under ThreadSanitizer, and the Windows
# build with its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

bash scripts/install-deps.sh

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

echo "== Windows build (mingw-w64) and its tests under Wine"
bash scripts/fetch-windows-sources.sh
cmake --preset windows
cmake --build --preset windows
ctest --preset windows

echo "all suites passed in $((SECONDS - start)) s"
