#!/usr/bin/env bash
# S3 transfer throughput and peak memory against s3rver on loopback, side by
# side with `rclone copy` to the same emulator: one 1 GiB file and 10,000
# files of 1 KiB, each uploaded and downloaded (both tools download the same
# objects; ours through the helper's restore of a snapshot of them: its
# concurrent streamed downloads, staging and content checks). Last, the
# helper itself: agent-sim's backup_run stores the 10,000 files (untimed) and
# its backup_restore brings them back, next to rclone copying the same stored
# objects down. Usage: [RUNS=3] [BIG=0] [UP=0] bench/s3.sh [WORKDIR]
#   RUNS  timed runs of each tool per row, alternating (the median is shown)
#   BIG=0 leaves out the 1 GiB rows; UP=0 times only the downloads
#   JOBS  parallel jobs of the build (default ninja's)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BENCH_BUILD:-build-s3-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF -DKB_BENCH=ON >/dev/null
ninja -C "$build" ${JOBS:+-j "$JOBS"} s3_copy agent-sim kavrin-backup >/dev/null

work=$(mktemp -d "${1:-${TMPDIR:-/tmp}}/kb-s3-bench-XXXXXX")
eval "$(tests/emulators/s3rver/start.sh "$work/s3rver" "$work/s3rver.log")"
trap 'tests/emulators/s3rver/stop.sh "$KB_S3RVER_PID"; rm -rf "$work"' EXIT
source bench/transfer_lib.sh

export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_EC2_METADATA_DISABLED=true
export RCLONE_CONFIG=/dev/null RCLONE_CONFIG_EMU_TYPE=s3 RCLONE_CONFIG_EMU_PROVIDER=Other \
  RCLONE_CONFIG_EMU_ENDPOINT="$KB_S3_ENDPOINT" RCLONE_CONFIG_EMU_ACCESS_KEY_ID=S3RVER \
  RCLONE_CONFIG_EMU_SECRET_ACCESS_KEY=S3RVER RCLONE_CONFIG_EMU_REGION=us-east-1
unset AWS_CA_BUNDLE  # plain HTTP to loopback

mkdir -p "$work/big" "$work/small"
[ "${BIG:-1}" = 0 ] || head -c $((1 << 30)) /dev/urandom >"$work/big/big.bin"
python3 bench/gen_tree.py small "$work/small" --count 10000 >/dev/null

s3_copy=$build/bench/s3_copy
small=$(du -sb --apparent-size "$work/small" | cut -f1)
down="$work/down"
print_header
if [ "${BIG:-1}" != 0 ]; then
  big=$(stat -c %s "$work/big/big.bin")
  up_row "1 GiB up" "$big" $s3_copy up "$KB_S3_ENDPOINT" kb-test "$work/big/big.bin" ours-big/ \
    -- rclone copy --ignore-times "$work/big" emu:kb-test/rclone-big
  $s3_copy snapshot "$KB_S3_ENDPOINT" kb-test "$work/big/big.bin" ours-big/ >/dev/null
  row "1 GiB down" "$big" 'rm -rf "$down"' 'cmp "$work/big/big.bin" "$down/big.bin"' \
    $s3_copy down "$KB_S3_ENDPOINT" kb-test ours-big/ "$down" -- rclone copy emu:kb-test/ours-big "$down"
  rm -rf "$down" "$work/big"
fi
up_row "10,000 x 1 KiB up" "$small" $s3_copy up "$KB_S3_ENDPOINT" kb-test "$work/small" ours-small/ \
  -- rclone copy --ignore-times "$work/small" emu:kb-test/rclone-small
$s3_copy snapshot "$KB_S3_ENDPOINT" kb-test "$work/small" ours-small/ >/dev/null
row "10,000 x 1 KiB down" "$small" 'rm -rf "$down"' 'diff -r "$work/small" "$down" >/dev/null' \
  $s3_copy down "$KB_S3_ENDPOINT" kb-test ours-small/ "$down" -- rclone copy emu:kb-test/ours-small "$down"

# The whole helper: a backup_run of agent-sim stores the tree in the bucket, then
# backup_restore brings that snapshot back into an emptied folder (helper start-up,
# manifest download, listing and the restore), beside rclone copying the snapshot's
# stored objects down. The helper reaches the emulator through AWS_ENDPOINT_URL_S3.
sim=$build/tools/agent-sim/agent-sim
helper=$build/src/app/kavrin-backup
mkdir -p "$work/config"
cat >"$work/config/agent.yaml" <<EOF
backup_enabled: true
backup_paths: [$work/small]
backup_provider: s3
backup_s3_bucket: kb-test
backup_s3_region: us-east-1
backup_s3_access_key: S3RVER
backup_s3_secret_key: S3RVER
EOF
export AWS_ENDPOINT_URL_S3=$KB_S3_ENDPOINT
"$sim" --quiet --helper "$helper" --config-dir "$work/config" backup_run >"$work/backup.json" 2>"$work/backup.log"
snap=$(python3 -c 'import json,sys; r = json.loads(open(sys.argv[1]).readline())
print(json.loads(r["stdout"])["Snapshot"]["id"])' "$work/backup.json")
# s3rver lists one level only for folders that hold objects themselves, and the
# snapshot's files sit two levels below its "files/" folder: rclone lists the
# whole prefix at once (--fast-list).
row "10,000 x 1 KiB restore (helper)" "$small" 'rm -rf "$down"' 'diff -r "$work/small" "$down$work/small" >/dev/null' \
  "$sim" --quiet --helper "$helper" --config-dir "$work/config" \
  "backup_restore={\"snapshotId\":\"$snap\",\"targetPath\":\"$down\"}" \
  -- rclone copy --fast-list "emu:kb-test/snapshots/$snap/files" "$down"
print_ratios
