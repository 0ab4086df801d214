#!/usr/bin/env bash
# One helper, many jobs: memory, descriptors and threads after each (bench/soak.py).
#   bench/soak.sh [--jobs N] [--files N] [--seed N]   (default 1,000 jobs over 2,000 files)
#   BENCH_DIR as for bench/backup.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-perf -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF >/dev/null
ninja -C build-perf kavrin-backup agent-sim >/dev/null
work=${BENCH_DIR:-/tmp/kavrin-bench}/soak
exec python3 bench/soak.py build-perf/tools/agent-sim/agent-sim build-perf/src/app/kavrin-backup "$work" "$@"
