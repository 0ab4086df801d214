#!/usr/bin/env bash
# The cost of the SHA-256 content check: a backup's upload pass with and
# without the digest, and a verification with and without the check, over the
# same tree (in-process, median of RUNS; wall, user and system seconds).
# Usage: bench/content_check.sh
#   BENCH_DIR  where the tree and the store go (default /tmp/kavrin-bench)
#   SCALE      fraction of the mixed tree (default 1: about 450 MB in 25,000 files)
#   RUNS       runs per variant (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
work=${BENCH_DIR:-/tmp/kavrin-bench}
scale=${SCALE:-1}
runs=${RUNS:-3}
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF -DKB_BENCH=ON >/dev/null
ninja -C build-bench content_check >/dev/null
mkdir -p "$work"
tree=$work/mixed
[ "$scale" = 1 ] || tree=$work/mixed-$scale
[ -d "$tree" ] || python3 bench/gen_tree.py mixed "$tree" --scale "$scale"
echo "== content check: $(nproc) cores, $(uname -r)"
TIMEFORMAT="whole run: wall %R s, user %U s, sys %S s"
time build-bench/bench/content_check "$tree" "$work/content-check-store" "$runs"
