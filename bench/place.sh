#!/usr/bin/env bash
# What placing a restored file costs, without the helper: N files of 1 KiB put in place through a
# staging folder and a rename, through an unnamed file linked into place, and created in place,
# beside `cp -r` of the same tree. Wall and system time of each (GNU time), RUNS runs each.
#   bench/place.sh                 # 200,000 files, 8 threads, 3 runs
#   N=20000 RUNS=1 bench/place.sh
#   BENCH_DIR as for bench/backup.sh (the disk measured is the one holding it)
set -euo pipefail
cd "$(dirname "$0")/.."
work=${BENCH_DIR:-/tmp/kavrin-bench}/place
n=${N:-200000}
threads=${THREADS:-8}
runs=${RUNS:-3}
. bench/packages.sh
bench_packages build-essential time
mkdir -p "$work"
cc -O2 -pthread -o "$work/place_files" bench/place_files.c
rm -rf "$work/src"
"$work/place_files" direct "$work/src" "$work/unused" "$n" "$threads" >/dev/null
echo "load: $(uptime)"
for ((r = 1; r <= runs; r++)); do
  for m in rename tmpfile direct; do
    rm -rf "$work/dest" "$work/staging"
    sync
    /usr/bin/time -f "         %e s wall, %S s system" "$work/place_files" "$m" "$work/dest" "$work/staging" "$n" "$threads"
  done
  rm -rf "$work/copy"
  sync
  echo "cp -r    $n files"
  /usr/bin/time -f "         %e s wall, %S s system" cp -r "$work/src" "$work/copy"
done 2>&1
rm -rf "$work/dest" "$work/staging" "$work/copy" "$work/src" "$work/unused"
