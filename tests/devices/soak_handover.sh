#!/usr/bin/env bash
# A long run of the randomized page switches during flashes, outside the
# normal suites: ROUNDS runs of SWITCHES switches each, every run with a fresh
# seed, on both file systems. A failure prints its TOLK_SWITCH_SEED, which
# replays that run.
#   tests/devices/soak_handover.sh BUILD_DIR [ROUNDS] [SWITCHES]
# e.g. tests/devices/soak_handover.sh build/tsan 20 5000
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [ROUNDS] [SWITCHES]}
rounds=${2:-20}
switches=${3:-5000}
program="$build/tests/devices/tolk_devices_concurrency_tests"
[[ -x $program ]] || { echo "no $program: build tolk_devices_concurrency_tests first" >&2; exit 2; }
for ((round = 1; round <= rounds; round++)); do
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  echo "run $round of $rounds: TOLK_SWITCH_SEED=$seed TOLK_SWITCHES=$switches"
  TOLK_SWITCH_SEED=$seed TOLK_SWITCHES=$switches "$program" \
    --gtest_filter='*ThousandRandomSwitchesDuringFlashes*' --gtest_brief=1
done
echo "all $rounds runs passed"
