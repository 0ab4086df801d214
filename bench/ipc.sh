#!/usr/bin/env bash
# Signed-frame throughput and ping/pong rate, next to the machine's SHA-256
# speed (the physical limit of the HMAC). Usage: bench/ipc.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF -DKB_BENCH=ON >/dev/null
ninja -C build-bench ipc_bench
build-bench/bench/ipc_bench --benchmark_min_time=1
echo "== openssl speed -evp sha256 (bytes per second by block size)"
openssl speed -evp sha256 -seconds 1 2>/dev/null | tail -n 2
