#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DKB_FUZZ=ON -DKB_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build-fuzz fuzz_frame fuzz_json
for t in fuzz_frame fuzz_json; do
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  echo "== $t for ${secs}s"
  build-fuzz/tests/fuzz/$t -max_total_time="$secs" -max_len=65536 -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done
