#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
#   scripts/fuzz.sh [seconds-per-target] [target...]
# With no targets, every target runs. Each run prints its executions, the
# rate and any finding; a finding fails the script (the crashing input is
# kept in build-fuzz/findings/). KB_FUZZ_RUNS ends a run after that many
# executions if its time has not run out first (the long runs:
# KB_FUZZ_RUNS=10000000 scripts/fuzz.sh 3600 fuzz_frame).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-15}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_frame fuzz_json fuzz_yaml fuzz_manifest fuzz_csv fuzz_bootstrap fuzz_tool_output)
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DKB_FUZZ=ON -DKB_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build-fuzz "${targets[@]}"
mkdir -p build-fuzz/findings
# Runs keep no stack per allocation and a smaller quarantine of freed memory:
# unwinding and storing every allocation's stack took a third of a target's
# time, and the quarantine most of its memory. A finding is run once more with
# the sanitizer's defaults below, so its report shows where the memory was
# allocated and freed. Options set in ASAN_OPTIONS come after these and win.
given_asan_options=${ASAN_OPTIONS-}
export ASAN_OPTIONS=malloc_context_size=0:quarantine_size_mb=32${given_asan_options:+:$given_asan_options}
status=0
for t in "${targets[@]}"; do
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  # The largest input: 64 KiB, and 16 KiB for the configuration file and the
  # WMI tool's answers. The configuration is a few KiB at most (certificate
  # and key included) and reaches each of the loader's limits (aliases,
  # settings count, nesting) well below that; a WMI answer is a few KiB too,
  # and a longer one only repeats rows, each of which the target parses, turns
  # into the profile and encodes: an hour's run averaged under half the rate
  # of its first minutes as the inputs grew towards 64 KiB.
  max_len=65536
  case $t in fuzz_yaml | fuzz_csv) max_len=16384 ;; esac
  echo "== $t for ${secs}s"
  log=$(mktemp)
  if ! build-fuzz/tests/fuzz/$t -max_total_time="$secs" -runs="${KB_FUZZ_RUNS:--1}" -max_len=$max_len -print_final_stats=1 \
      -artifact_prefix=build-fuzz/findings/"$t"- "$corpus" >"$log" 2>&1; then
    status=1
    grep -E "ERROR|SUMMARY|Test unit written" "$log" || tail -n 20 "$log"
    for unit in $(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log"); do
      echo "== $t again on $unit, with allocation stacks"
      ASAN_OPTIONS=$given_asan_options build-fuzz/tests/fuzz/$t "$unit" 2>&1 | grep -v "^INFO:" | tail -n 60 || true
    done
  fi
  # "stat::number_of_executed_units: N" and the run's wall time give the rate.
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  took=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\2/p' "$log")
  took=${took:-$secs}
  [ "${took}" -gt 0 ] || took=1
  echo "$t: ${runs:-0} executions in ${took}s, $(( ${runs:-0} / took )) per second" \
    "(about $(( ${runs:-0} / took * 3600 )) per hour)"
  rm -rf "$corpus" "$log"
done
exit $status
