#!/usr/bin/env bash
# Builds the fuzzers (fuzz/, libFuzzer with Debian's clang) and runs each one
# for SECONDS seconds (default 600) from its seed corpus in fuzz/corpus/.
# New inputs are kept in build/fuzz/corpus/ (not in the repository); a fault
# stops the run and leaves its input in build/fuzz/faults/.
#   bash scripts/fuzz.sh [SECONDS] [FUZZER...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
all=(bridge_message dispatcher_arguments asset_path log_filter event_payload)
names=("$@")
((${#names[@]})) || names=("${all[@]}")

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S fuzz -B build/fuzz -G Ninja "${launcher[@]}" >/dev/null
cmake --build build/fuzz

mkdir -p build/fuzz/faults
for name in "${names[@]}"; do
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  echo "== fuzz_$name for ${seconds} s"
  # -rss_limit_mb bounds memory; -timeout flags a single slow input.
  ASAN_OPTIONS=detect_leaks=1 "build/fuzz/fuzz_$name" "$corpus" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=65536 \
    -artifact_prefix="build/fuzz/faults/$name-" -print_final_stats=1 2>&1 |
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY|.*deadly signal|artifact_prefix.*Test unit written)' || true
  status=${PIPESTATUS[0]}
  if ((status != 0)); then
    echo "fuzz_$name found a fault (status $status); input in build/fuzz/faults/" >&2
    exit 1
  fi
done
