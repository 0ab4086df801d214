#!/usr/bin/env bash
# Backup, restore and verification of local storage next to the tools users
# know, with a plain `cp -r` of the tree as the floor, on the generated mixed
# tree, the real-file tree and 200,000 files of 1 KiB; prints the table of
# bench/README.md with each goal and whether it is met. Usage: bench/backup.sh
#   BENCH_DIR  where the trees, stores and outputs go (default /tmp/kavrin-bench; needs about 10 GB)
#   RUNS       timed runs per command (default 5)
#   BIG=0      skip the backup of the tree with a 2 GiB file
#   TREES      the trees to run, any of "mixed real small" (default all three)
#   SCALE      every tree at this fraction of its size, to check the script quickly (default 1)
#   JOBS       parallel jobs of the build (default ninja's; CMAKE_CXX_COMPILER_LAUNCHER=ccache is honoured)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=${BENCH_DIR:-/tmp/kavrin-bench}
runs=${RUNS:-5}
trees=${TREES:-mixed real small}
scale=${SCALE:-1}

# Set-up: the peers and the measuring tools (not part of CI), then a release build.
. bench/packages.sh
bench_packages hyperfine pigz restic time gzip tar coreutils findutils python3
scripts/setup.sh
cmake -S . -B build-perf -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF >/dev/null
ninja -C build-perf ${JOBS:+-j "$JOBS"} kavrin-backup agent-sim >/dev/null
sim=$root/build-perf/tools/agent-sim/agent-sim
helper=$root/build-perf/src/app/kavrin-backup

mkdir -p "$work"
work=$(cd "$work" && pwd)
suffix=""
[ "$scale" = 1 ] || suffix=-$scale
out=$work/out
rm -rf "$out"
mkdir -p "$out"
echo "$scale" >"$out/scale"
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR=$out/restic-cache

# The helper is started through a wrapper that records its own peak RSS (KiB),
# wall, user and system seconds, one line per helper process.
cat >"$out/helper-rss" <<EOF
#!/bin/sh
exec /usr/bin/time -f "%M %e %U %S" -a -o "\$KB_RSS_FILE" "$helper" "\$@"
EOF
chmod +x "$out/helper-rss"

# config TREE STORE: a configuration directory for a local-storage backup of TREE.
config() {
  local dir=$2.config
  mkdir -p "$dir"
  printf 'backup_enabled: true\nbackup_paths: [%s]\nbackup_provider: local\nbackup_local_path: %s\n' "$1" "$2" \
    >"$dir/agent.yaml"
  echo "$dir"
}
# A command line for hyperfine, which splits it like a shell: quote JSON steps.
sim_cmd() { echo "$sim --quiet --helper $helper --config-dir $1 ${*:2}"; }
# sim_rss RSS CFG STEP...: one agent-sim session, the helper's peak RSS and times into RSS
# (its log into out/helpers.log).
sim_rss() { KB_RSS_FILE=$1 "$sim" --quiet --helper "$out/helper-rss" --config-dir "$2" "${@:3}" 2>>"$out/helpers.log"; }

# rss FILE CMD...: runs CMD once and records its peak RSS (KiB) in FILE.
rss() {
  /usr/bin/time -f %M -o "$1" "${@:2}" >/dev/null
}
pipe_rss() { # pipe_rss PREFIX "A" "B": A | B > /dev/null, each process measured (PREFIX.a, PREFIX.b)
  /usr/bin/time -f %M -o "$1.a" sh -c "$2" | /usr/bin/time -f %M -o "$1.b" sh -c "$3" >/dev/null
}
bench() { # bench JSON hyperfine-args...
  # One untimed run of each command first: the first tool timed must not pay
  # for reading the tree into the page cache alone.
  hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$1" "${@:2}" |
    grep -E "^ *(Time|Benchmark)"
}
# snapshot_id RESULT: the snapshot of a backup_run answer written by agent-sim.
snapshot_id() {
  python3 -c 'import json,sys; r = json.loads(open(sys.argv[1]).readline())
print(json.loads(r["stdout"])["Snapshot"]["id"])' "$1"
}

# tree_rows NAME TREE: every row of a tree of ordinary files into $out/NAME.
tree_rows() {
  local name=$1 tree=$2 o=$out/$1
  mkdir -p "$o"
  local cfg tgz=$o/tree.tar.gz
  cfg=$(config "$tree" "$o/store")
  find "$tree" -type f | wc -l >"$o/files"
  du -sb --apparent-size "$tree" | cut -f1 >"$o/bytes"
  echo "== $name ($(cat "$o/files") files): first backup"
  bench "$o/first.json" \
    --prepare "rm -rf $o/store" "$(sim_cmd "$cfg" backup_run)" \
    --prepare "rm -f $tgz" "sh -c 'tar -cf - -C $tree . | gzip -6 > $tgz'" \
    --prepare "rm -f $o/tree.pigz.tar.gz" "sh -c 'tar -cf - -C $tree . | pigz -6 > $o/tree.pigz.tar.gz'" \
    --prepare "sh -c 'rm -rf $o/restic && restic init -q --repo $o/restic'" \
    "restic backup -q --repo $o/restic $tree" \
    --prepare "rm -rf $o/copy" "cp -r $tree $o/copy"
  rm -rf "$o/store" "$o/copy" "$o/tree.pigz.tar.gz"
  sim_rss "$o/rss-first.helper" "$cfg" backup_run >"$o/first-result.json"
  pipe_rss "$o/rss-first-gzip" "tar -cf - -C $tree ." "gzip -6"
  pipe_rss "$o/rss-first-pigz" "tar -cf - -C $tree ." "pigz -6"
  rm -rf "$o/restic" && restic init -q --repo "$o/restic"
  rss "$o/rss-first-restic" restic backup -q --repo "$o/restic" "$tree"
  rss "$o/rss-first-cp" cp -r "$tree" "$o/copy"
  rm -rf "$o/copy"
  local snap
  snap=$(snapshot_id "$o/first-result.json")

  echo "== $name: incremental backup with nothing changed, in a restarted helper"
  # A job compares its walk with the newest snapshot's restore point read from storage, so
  # the first job of a new helper is incremental: one session stores the tree, a second one
  # (a new helper process) runs the measured job; @exec stamps the wall clock around it.
  touch -d '2026-01-01' "$o/stamp"
  : >"$o/incremental.ns"
  local cfg_incr
  cfg_incr=$(config "$tree" "$o/store-incr")
  for _ in $(seq "$runs"); do
    rm -rf "$o/store-incr"
    "$sim" --quiet --helper "$helper" --config-dir "$cfg_incr" backup_run >/dev/null 2>&1 </dev/null || true
    "$sim" --quiet --helper "$helper" --config-dir "$cfg_incr" \
      @exec="date +%s%N >>$o/incremental.ns" backup_run @exec="date +%s%N >>$o/incremental.ns" \
      >"$o/incremental-result.json" 2>/dev/null </dev/null || true
  done
  sim_rss "$o/rss-incr.helper" "$cfg_incr" backup_run >/dev/null || true
  rm -rf "$o/store-incr"
  bench "$o/incremental.json" "sh -c 'find $tree -newer $o/stamp > /dev/null'"
  rss "$o/rss-incr-find" sh -c "find $tree -newer $o/stamp"

  echo "== $name: restore of the whole snapshot into an empty folder"
  local rsnap restore_req
  rsnap=$(restic snapshots -q --repo "$o/restic" --json |
    python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')
  restore_req="backup_restore={\"snapshotId\":\"$snap\",\"targetPath\":\"$o/restored\"}"
  bench "$o/restore.json" \
    --prepare "rm -rf $o/restored" "$(sim_cmd "$cfg" "'$restore_req'")" \
    --prepare "sh -c 'rm -rf $o/untar && mkdir $o/untar'" "tar -xzf $tgz -C $o/untar" \
    --prepare "rm -rf $o/restic-restored" "restic restore -q --repo $o/restic $rsnap --target $o/restic-restored" \
    --prepare "rm -rf $o/copy" "cp -r $tree $o/copy"
  rm -rf "$o/restored" "$o/untar" "$o/restic-restored" "$o/copy"
  sim_rss "$o/rss-restore.helper" "$cfg" "$restore_req" >"$o/restore-result.json"
  if diff -r "$tree" "$o/restored$tree" >/dev/null; then
    echo "   restored tree identical"
  else
    echo "   RESTORED TREE DIFFERS"
  fi
  mkdir -p "$o/untar" && rss "$o/rss-restore-tar" tar -xzf "$tgz" -C "$o/untar"
  rss "$o/rss-restore-restic" restic restore -q --repo "$o/restic" "$rsnap" --target "$o/restic-restored"
  rm -rf "$o/restored" "$o/untar" "$o/restic-restored" "$o/restic" "$tgz"

  echo "== $name: verification"
  local verify_req="backup_verify={\"snapshotId\":\"$snap\"}"
  bench "$o/verify.json" "$(sim_cmd "$cfg" "'$verify_req'")" \
    "sh -c 'find $o/store -name \"*.gz\" -print0 | xargs -0 gzip -t'"
  sim_rss "$o/rss-verify.helper" "$cfg" "$verify_req" >"$o/verify-result.json"
  rss "$o/rss-verify-gzip" sh -c "find $o/store -name '*.gz' -print0 | xargs -0 gzip -t"

  echo "== $name: stored size and gzip readers"
  find "$o/store" -name '*.gz' -print0 | xargs -0 gzip -t && echo "   every stored object passes gzip -t"
  local stored gzip6
  stored=$(find "$o/store" -path '*/files/*' -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')
  gzip6=$(cd "$tree" && find . -type f -print0 | xargs -0 gzip -6 -c | wc -c)
  echo "$stored $gzip6" >"$o/sizes"
  rm -rf "$o/store"
}

# small_rows TREE: the rows of the tree of many 1 KiB files into $out/small.
small_rows() {
  local tree=$1 o=$out/small
  mkdir -p "$o"
  local cfg
  cfg=$(config "$tree" "$o/store")
  find "$tree" -type f | wc -l >"$o/files"
  du -sb --apparent-size "$tree" | cut -f1 >"$o/bytes"
  echo "== small ($(cat "$o/files") files of 1 KiB): first backup"
  # The run is timed from the start of agent-sim to the helper's exit (its answer goes
  # without the file lists, which would not fit one IPC frame).
  : >"$o/first.ns"
  tar -cf - -C "$tree" . | cat >/dev/null # the tree into the page cache, as for the tools after it
  for _ in $(seq "$runs"); do
    rm -rf "$o/store" "$o/first.log"
    local start pid
    start=$(date +%s%N)
    KB_RSS_FILE=$o/rss-first.helper "$sim" --quiet --helper "$out/helper-rss" --config-dir "$cfg" \
      --helper-log "$o/first.log" backup_run >"$o/first-result.json" 2>/dev/null &
    pid=$!
    until grep -q -E "failed to send result|kavrin-backup exiting" "$o/first.log" 2>/dev/null; do sleep 0.1; done
    echo $(($(date +%s%N) - start)) >>"$o/first.ns"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  bench "$o/first.json" \
    --prepare "rm -f $o/tree.tar.gz" "sh -c 'tar -cf - -C $tree . | gzip -6 > $o/tree.tar.gz'" \
    --prepare "rm -f $o/tree.pigz.tar.gz" "sh -c 'tar -cf - -C $tree . | pigz -6 > $o/tree.pigz.tar.gz'" \
    --prepare "rm -rf $o/copy" "cp -r $tree $o/copy"
  rm -rf "$o/copy" "$o/tree.pigz.tar.gz"
  pipe_rss "$o/rss-first-gzip" "tar -cf - -C $tree ." "gzip -6"
  pipe_rss "$o/rss-first-pigz" "tar -cf - -C $tree ." "pigz -6"
  rss "$o/rss-first-cp" cp -r "$tree" "$o/copy"
  rm -rf "$o/copy"

  echo "== small: restore of the whole snapshot into an empty folder"
  local snap restore_req
  snap=$(ls -t "$o/store/snapshots" | head -1)
  restore_req="backup_restore={\"snapshotId\":\"$snap\",\"targetPath\":\"$o/restored\"}"
  bench "$o/restore.json" \
    --prepare "rm -rf $o/restored" "$(sim_cmd "$cfg" "'$restore_req'")" \
    --prepare "sh -c 'rm -rf $o/untar && mkdir $o/untar'" "tar -xzf $o/tree.tar.gz -C $o/untar" \
    --prepare "rm -rf $o/copy" "cp -r $tree $o/copy"
  rm -rf "$o/restored" "$o/untar" "$o/copy"
  sim_rss "$o/rss-restore.helper" "$cfg" "$restore_req" >"$o/restore-result.json"
  if diff -r "$tree" "$o/restored$tree" >/dev/null; then
    echo "   restored tree identical"
  else
    echo "   RESTORED TREE DIFFERS"
  fi
  rm -rf "$o/restored"
  mkdir -p "$o/untar" && rss "$o/rss-restore-tar" tar -xzf "$o/tree.tar.gz" -C "$o/untar"
  rm -rf "$o/untar" "$o/tree.tar.gz"

  echo "== small: a restore point that carries all but one file"
  # After the first backup, one file changes and a new helper stores it: the new snapshot's
  # manifest names the other files' objects. Its manifest size, the job's peak memory
  # and the restore of that snapshot alone into an empty folder are measured.
  echo "changed" >"$tree/zz-changed-file"
  sim_rss "$o/rss-point.helper" "$cfg" backup_run >"$o/point-result.json" || true
  rm -f "$tree/zz-changed-file"
  local point
  point=$(ls -t "$o/store/snapshots" | head -1)
  stat -c %s "$o/store/snapshots/$point/manifest.json" >"$o/point-manifest-bytes"
  restore_req="backup_restore={\"snapshotId\":\"$point\",\"targetPath\":\"$o/point-restored\"}"
  start=$(date +%s%N)
  "$sim" --quiet --helper "$helper" --config-dir "$cfg" "$restore_req" >/dev/null 2>&1 || true
  echo $(($(date +%s%N) - start)) >"$o/point-restore.ns"
  find "$o/point-restored" -type f | wc -l >"$o/point-restored-files"
  rm -rf "$o/point-restored" "$o/store"
}

echo "== machine: $(nproc) cores; $(uptime)"
for t in $trees; do
  case $t in
  mixed)
    [ -d "$work/mixed$suffix" ] || python3 bench/gen_tree.py mixed "$work/mixed$suffix" --scale "$scale"
    tree_rows mixed "$work/mixed$suffix"
    ;;
  real)
    python3 bench/real_tree.py "$work/real$suffix" "$(python3 -c "print(max(1, round(470 * $scale)))")"
    tree_rows real "$work/real$suffix"
    ;;
  small)
    [ -d "$work/small$suffix" ] ||
      python3 bench/gen_tree.py small "$work/small$suffix" --count "$(python3 -c "print(round(200000 * $scale))")"
    small_rows "$work/small$suffix"
    ;;
  *)
    echo "unknown tree $t (mixed, real, small)" >&2
    exit 2
    ;;
  esac
done

if [ "${BIG:-1}" != 0 ]; then
  echo "== peak memory of a backup of a tree with a 2 GiB file"
  big=$work/big
  if [ ! -f "$big/two-gib.log" ]; then
    mkdir -p "$big"
    # The mixed tree's large log repeated; head ends the copy loop early on purpose (SIGPIPE).
    src=$work/mixed$suffix/large/big0.log
    [ -f "$src" ] || python3 bench/gen_tree.py mixed "$work/mixed$suffix" --scale "$scale"
    n=$(((2 << 30) / $(stat -c %s "$src") + 1))
    (for _ in $(seq "$n"); do cat "$src"; done | head -c $((2 << 30)) >"$big/two-gib.log") || true
  fi
  cfg_big=$(config "$big" "$out/store-big")
  rm -rf "$out/store-big"
  start=$(date +%s%N)
  sim_rss "$out/rss-big.helper" "$cfg_big" backup_run >/dev/null
  echo $(($(date +%s%N) - start)) >"$out/big.ns"
  rm -rf "$out/store-big"
fi
echo "== machine after the runs: $(uptime)"

python3 bench/backup_table.py "$out"
