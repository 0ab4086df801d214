#!/usr/bin/env bash
# System calls per file of a first backup and of a no-change incremental
# backup (a new helper over a store holding the tree), counted with
# `strace -f -c` over the helper's whole life.
#   bench/syscalls.sh [TREE...]   (default: the generated mixed tree and the real-file tree)
#   BENCH_DIR as for bench/backup.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=${BENCH_DIR:-/tmp/kavrin-bench}
. bench/packages.sh
bench_packages strace python3
cmake -S . -B build-perf -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF >/dev/null
ninja -C build-perf kavrin-backup agent-sim >/dev/null
sim=$root/build-perf/tools/agent-sim/agent-sim
helper=$root/build-perf/src/app/kavrin-backup
mkdir -p "$work"
work=$(cd "$work" && pwd)
trees=("$@")
if ((${#trees[@]} == 0)); then
  [ -d "$work/mixed" ] || python3 bench/gen_tree.py mixed "$work/mixed"
  python3 bench/real_tree.py "$work/real" >/dev/null
  trees=("$work/mixed" "$work/real")
fi
out=$work/out-syscalls
rm -rf "$out"
mkdir -p "$out"
cat >"$out/helper-strace" <<EOF2
#!/bin/sh
exec strace -f -c -o "\$KB_STRACE_FILE" "$helper" "\$@"
EOF2
chmod +x "$out/helper-strace"

# per_file SUMMARY FILES: calls per file besides futex, futex per file, the five commonest calls.
per_file() {
  python3 - "$1" "$2" <<'PY'
import sys
calls = {}
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) >= 5 and f[-1] not in ("total", "syscall") and f[3].isdigit():
        calls[f[-1]] = int(f[3])
n = int(sys.argv[2])
other = sum(v for k, v in calls.items() if k != "futex")
top = sorted(((v, k) for k, v in calls.items() if k != "futex"), reverse=True)[:6]
print(f"   {other / n:.1f} calls per file besides futex, futex {calls.get('futex', 0) / n:.1f}; "
      + ", ".join(f"{k} {v / n:.2f}" for v, k in top))
PY
}

for tree in "${trees[@]}"; do
  name=$(basename "$tree")
  files=$(find "$tree" -type f | wc -l)
  cfg=$out/config-$name
  mkdir -p "$cfg"
  printf 'backup_enabled: true\nbackup_paths: [%s]\nbackup_provider: local\nbackup_local_path: %s\n' "$tree" \
    "$out/store-$name" >"$cfg/agent.yaml"
  echo "== $name: $files files"
  echo " first backup"
  KB_STRACE_FILE=$out/$name-first "$sim" --quiet --helper "$out/helper-strace" --config-dir "$cfg" backup_run \
    >/dev/null 2>&1 </dev/null
  per_file "$out/$name-first" "$files"
  echo " incremental, nothing changed, in a new helper"
  KB_STRACE_FILE=$out/$name-incr "$sim" --quiet --helper "$out/helper-strace" --config-dir "$cfg" backup_run \
    >/dev/null 2>&1 </dev/null
  per_file "$out/$name-incr" "$files"
  rm -rf "$out/store-$name"
done
