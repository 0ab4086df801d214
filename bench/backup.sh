#!/usr/bin/env bash
# Backup, restore and verification of local storage next to the tools users
# know; prints the table of bench/README.md. Usage: bench/backup.sh
#   BENCH_DIR  where the trees, stores and outputs go (default /tmp/kavrin-bench; needs about 6 GB)
#   RUNS       timed runs per command (default 5)
#   BIG=0      skip the backup of the tree with a 2 GiB file
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=${BENCH_DIR:-/tmp/kavrin-bench}
runs=${RUNS:-5}

# Set-up: the peers and the measuring tools (not part of CI), then a release build.
need=()
for p in hyperfine pigz restic time gzip tar findutils python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
scripts/setup.sh
cmake -S . -B build-perf -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF >/dev/null
ninja -C build-perf kavrin-backup agent-sim >/dev/null
sim=$root/build-perf/tools/agent-sim/agent-sim
helper=$root/build-perf/src/app/kavrin-backup

mkdir -p "$work"
work=$(cd "$work" && pwd)
mixed=$work/mixed small=$work/small
[ -d "$mixed" ] || python3 bench/gen_tree.py mixed "$mixed"
[ -d "$small" ] || python3 bench/gen_tree.py small "$small"
out=$work/out
rm -rf "$out"
mkdir -p "$out"
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR=$out/restic-cache

# The helper is started through a wrapper that records its own peak RSS (KiB).
cat >"$out/helper-rss" <<EOF
#!/bin/sh
exec /usr/bin/time -f %M -a -o "\$KB_RSS_FILE" "$helper" "\$@"
EOF
chmod +x "$out/helper-rss"

# config TREE STORE: a configuration directory for a local-storage backup of TREE.
config() {
  local dir=$out/config-$(basename "$2")
  mkdir -p "$dir"
  printf 'backup_enabled: true\nbackup_paths: [%s]\nbackup_provider: local\nbackup_local_path: %s\n' "$1" "$2" \
    >"$dir/agent.yaml"
  echo "$dir"
}
cfg_mixed=$(config "$mixed" "$out/store")
cfg_small=$(config "$small" "$out/store-small")
# A command line for hyperfine, which splits it like a shell: quote JSON steps.
sim_cmd() { echo "$sim --quiet --helper $helper --config-dir $1 ${*:2}"; }

# rss NAME CMD...: runs CMD once; records the peak RSS of the command (or, for a
# pipeline, of each process) and of the helper when CMD started it.
rss() {
  local name=$1
  shift
  rm -f "$out/rss-$name"*
  KB_RSS_FILE=$out/rss-$name.helper /usr/bin/time -f %M -o "$out/rss-$name.cmd" "$@" >/dev/null
}
pipe_rss() {  # pipe_rss NAME "A" "B": A | B > /dev/null, each process measured
  rm -f "$out/rss-$1"*
  /usr/bin/time -f %M -o "$out/rss-$1.a" sh -c "$2" | /usr/bin/time -f %M -o "$out/rss-$1.b" sh -c "$3" >/dev/null
}
bench() {  # bench NAME hyperfine-args...
  # One untimed run of each command first: the first tool timed must not pay
  # for reading the tree into the page cache alone.
  hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$out/$1.json" "${@:2}" |
    grep -E "^ *(Time|Benchmark)"
}

echo "== machine: $(nproc) cores; $(uptime)"
echo "== first backup of the mixed tree"
tgz=$out/tree.tar.gz
bench first \
  --prepare "rm -rf $out/store" "$(sim_cmd "$cfg_mixed" backup_run)" \
  --prepare "rm -f $tgz" "sh -c 'tar -cf - -C $mixed . | gzip -6 > $tgz'" \
  --prepare "rm -f $out/tree.pigz.tar.gz" "sh -c 'tar -cf - -C $mixed . | pigz -6 > $out/tree.pigz.tar.gz'" \
  --prepare "sh -c 'rm -rf $out/restic && restic init -q --repo $out/restic'" \
  "restic backup -q --repo $out/restic $mixed"
rm -rf "$out/store"
KB_RSS_FILE=$out/rss-first.helper /usr/bin/time -f %M -o "$out/rss-first.cmd" \
  "$sim" --quiet --helper "$out/helper-rss" --config-dir "$cfg_mixed" backup_run >"$out/first-result.json"
pipe_rss first-gzip "tar -cf - -C $mixed ." "gzip -6"
pipe_rss first-pigz "tar -cf - -C $mixed ." "pigz -6"
rm -rf "$out/restic" && restic init -q --repo "$out/restic"
rss first-restic restic backup -q --repo "$out/restic" "$mixed"
snap=$(python3 -c 'import json,sys; r = json.loads(open(sys.argv[1]).readline())
print(json.loads(r["stdout"])["Snapshot"]["id"])' "$out/first-result.json")

echo "== incremental backup with nothing changed, in a restarted helper"
# A job compares its walk with the newest snapshot's restore point read from storage, so
# the first job of a new helper is incremental: one session stores the tree, a second one
# (a new helper process) runs the measured job; @exec stamps the wall clock around it.
touch -d '2026-01-01' "$out/stamp"
: >"$out/incremental.ns"
for _ in $(seq "$runs"); do
  rm -rf "$out/store-incr"
  cfg_incr=$(config "$mixed" "$out/store-incr")
  "$sim" --quiet --helper "$helper" --config-dir "$cfg_incr" backup_run >/dev/null 2>&1 </dev/null || true
  "$sim" --quiet --helper "$helper" --config-dir "$cfg_incr" \
    @exec="date +%s%N >>$out/incremental.ns" backup_run @exec="date +%s%N >>$out/incremental.ns" \
    >"$out/incremental-result.json" 2>/dev/null </dev/null || true
done
KB_RSS_FILE=$out/rss-incr.helper "$sim" --quiet --helper "$out/helper-rss" --config-dir "$cfg_incr" \
  backup_run >/dev/null 2>&1 || true
rm -rf "$out/store-incr"
bench incremental "sh -c 'find $mixed -newer $out/stamp > /dev/null'"
rss incr-find sh -c "find $mixed -newer $out/stamp"

echo "== restore of the whole snapshot into an empty folder"
rsnap=$(restic snapshots -q --repo "$out/restic" --json |
  python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')
restore_req="backup_restore={\"snapshotId\":\"$snap\",\"targetPath\":\"$out/restored\"}"
bench restore \
  --prepare "rm -rf $out/restored" "$(sim_cmd "$cfg_mixed" "'$restore_req'")" \
  --prepare "sh -c 'rm -rf $out/untar && mkdir $out/untar'" "tar -xzf $tgz -C $out/untar" \
  --prepare "rm -rf $out/restic-restored" "restic restore -q --repo $out/restic $rsnap --target $out/restic-restored"
rm -rf "$out/restored" "$out/untar" "$out/restic-restored"
KB_RSS_FILE=$out/rss-restore.helper /usr/bin/time -f %M -o "$out/rss-restore.cmd" \
  "$sim" --quiet --helper "$out/helper-rss" --config-dir "$cfg_mixed" "$restore_req" >"$out/restore-result.json"
if diff -r "$mixed" "$out/restored$mixed" >/dev/null; then echo "   restored tree identical"
else echo "   RESTORED TREE DIFFERS"; fi
mkdir -p "$out/untar" && rss restore-tar tar -xzf "$tgz" -C "$out/untar"
rss restore-restic restic restore -q --repo "$out/restic" "$rsnap" --target "$out/restic-restored"
rm -rf "$out/restored" "$out/untar" "$out/restic-restored"

echo "== verification"
verify_req="backup_verify={\"snapshotId\":\"$snap\"}"
gzip_t="sh -c 'find $out/store -name \"*.gz\" -print0 | xargs -0 gzip -t'"
bench verify "$(sim_cmd "$cfg_mixed" "'$verify_req'")" "$gzip_t"
KB_RSS_FILE=$out/rss-verify.helper "$sim" --quiet --helper "$out/helper-rss" --config-dir "$cfg_mixed" \
  "$verify_req" >"$out/verify-result.json"
rss verify-gzip sh -c "find $out/store -name '*.gz' -print0 | xargs -0 gzip -t"

echo "== stored size and gzip readers"
find "$out/store" -name '*.gz' -print0 | xargs -0 gzip -t && echo "   every stored object passes gzip -t"
stored=$(find "$out/store" -path '*/files/*' -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
gzip6=$(cd "$mixed" && find . -type f -print0 | xargs -0 gzip -6 -c | wc -c)
echo "$stored $gzip6" >"$out/sizes"

echo "== the 200,000-file tree: first backup"
# The run is timed from the start of agent-sim to the helper's exit (its answer goes
# without the file lists, which would not fit one IPC frame).
: >"$out/small.ns"
tar -cf - -C "$small" . | cat >/dev/null  # the tree into the page cache, as for the tools after it
for _ in $(seq "$runs"); do
  rm -rf "$out/store-small" "$out/small.log"
  start=$(date +%s%N)
  KB_RSS_FILE=$out/rss-small.helper "$sim" --quiet --helper "$out/helper-rss" --config-dir "$cfg_small" \
    --helper-log "$out/small.log" backup_run >/dev/null 2>&1 &
  pid=$!
  until grep -q -E "failed to send result|kavrin-backup exiting" "$out/small.log" 2>/dev/null; do sleep 0.1; done
  echo $(( $(date +%s%N) - start )) >>"$out/small.ns"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
echo "== the 200,000-file tree: a restore point that carries all but one file"
# After the first backup, one file changes and a new helper stores it: the new snapshot's
# manifest names the other 199,999 files' objects. Its manifest size, the job's peak memory
# and the restore of that snapshot alone into an empty folder are measured.
echo "changed" >"$small/zz-changed-file"
KB_RSS_FILE=$out/rss-small-incr.helper "$sim" --quiet --helper "$out/helper-rss" --config-dir "$cfg_small" \
  backup_run >"$out/small-incr-result.json" 2>/dev/null || true
rm -f "$small/zz-changed-file"
ssnap=$(ls -t "$out/store-small/snapshots" | head -1)
stat -c %s "$out/store-small/snapshots/$ssnap/manifest.json" >"$out/small-manifest-bytes"
small_restore_req="backup_restore={\"snapshotId\":\"$ssnap\",\"targetPath\":\"$out/small-restored\"}"
start=$(date +%s%N)
KB_RSS_FILE=$out/rss-small-restore.helper "$sim" --quiet --helper "$out/helper-rss" --config-dir "$cfg_small" \
  "$small_restore_req" >/dev/null 2>&1 || true
echo $(( $(date +%s%N) - start )) >"$out/small-restore.ns"
find "$out/small-restored" -type f | wc -l >"$out/small-restored-files"
echo "   restore point: manifest $(cat "$out/small-manifest-bytes") bytes, job peak $(cat "$out/rss-small-incr.helper" 2>/dev/null) KiB," \
  "restore $(( $(cat "$out/small-restore.ns") / 1000000 )) ms, $(cat "$out/small-restored-files") files restored"
rm -rf "$out/small-restored"
bench small \
  --prepare "rm -f $out/small.tar.gz" "sh -c 'tar -cf - -C $small . | gzip -6 > $out/small.tar.gz'" \
  --prepare "rm -f $out/small.tar.gz" "sh -c 'tar -cf - -C $small . | pigz -6 > $out/small.tar.gz'"
pipe_rss small-gzip "tar -cf - -C $small ." "gzip -6"
rm -rf "$out/store-small" "$out/small.tar.gz"

if [ "${BIG:-1}" != 0 ]; then
  echo "== peak memory of a backup of a tree with a 2 GiB file"
  big=$work/big
  if [ ! -f "$big/two-gib.log" ]; then
    mkdir -p "$big"
    # head ends the copy loop early on purpose (SIGPIPE).
    (for _ in $(seq 11); do cat "$mixed/large/big0.log"; done | head -c $((2 << 30)) >"$big/two-gib.log") || true
  fi
  cfg_big=$(config "$big" "$out/store-big")
  rm -rf "$out/store-big"
  start=$(date +%s%N)
  KB_RSS_FILE=$out/rss-big.helper "$sim" --quiet --helper "$out/helper-rss" --config-dir "$cfg_big" backup_run \
    >/dev/null
  echo $(( $(date +%s%N) - start )) >"$out/big.ns"
  rm -rf "$out/store-big"
fi

python3 bench/backup_table.py "$out"
