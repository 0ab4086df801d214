#!/usr/bin/env bash
# S3 transfer throughput and peak memory against s3rver on loopback, side by
# side with `rclone copy` to the same emulator: one 1 GiB file and 10,000
# files of 1 KiB, each uploaded and downloaded. Usage: bench/s3.sh [WORKDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-s3-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF -DKB_BENCH=ON >/dev/null
ninja -C build-s3-bench s3_copy >/dev/null

work=$(mktemp -d "${1:-${TMPDIR:-/tmp}}/kb-s3-bench-XXXXXX")
eval "$(tests/emulators/s3rver/start.sh "$work/s3rver" "$work/s3rver.log")"
trap 'tests/emulators/s3rver/stop.sh "$KB_S3RVER_PID"; rm -rf "$work"' EXIT

export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_EC2_METADATA_DISABLED=true
export RCLONE_CONFIG=/dev/null RCLONE_CONFIG_EMU_TYPE=s3 RCLONE_CONFIG_EMU_PROVIDER=Other \
  RCLONE_CONFIG_EMU_ENDPOINT="$KB_S3_ENDPOINT" RCLONE_CONFIG_EMU_ACCESS_KEY_ID=S3RVER \
  RCLONE_CONFIG_EMU_SECRET_ACCESS_KEY=S3RVER RCLONE_CONFIG_EMU_REGION=us-east-1
unset AWS_CA_BUNDLE  # plain HTTP to loopback

mkdir -p "$work/big" "$work/small"
head -c $((1 << 30)) /dev/urandom >"$work/big/big.bin"
python3 bench/gen_tree.py small "$work/small" --count 10000 >/dev/null

# run LABEL BYTES CMD...: wall seconds and peak resident memory of one command.
run() {
  local label=$1 bytes=$2
  shift 2
  sync
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
  read -r secs kib <"$work/time"
  awk -v l="$label" -v b="$bytes" -v s="$secs" -v k="$kib" \
    'BEGIN { printf "| %-32s | %8.2f | %9.1f | %8.1f |\n", l, s, b / 1048576 / s, k / 1024 }'
}

s3_copy=build-s3-bench/bench/s3_copy
big=$(stat -c %s "$work/big/big.bin")
small=$(du -sb --apparent-size "$work/small" | cut -f1)
echo "| transfer | seconds | MiB/s | peak RSS MiB |"
echo "|---|---|---|---|"
run "kavrin 1 GiB up" "$big" $s3_copy up "$KB_S3_ENDPOINT" kb-test "$work/big/big.bin" ours-big/
run "rclone 1 GiB up" "$big" rclone copy "$work/big" emu:kb-test/rclone-big
run "kavrin 1 GiB down" "$big" $s3_copy down "$KB_S3_ENDPOINT" kb-test ours-big/ "$work/down-ours-big"
run "rclone 1 GiB down" "$big" rclone copy emu:kb-test/rclone-big "$work/down-rclone-big"
cmp "$work/big/big.bin" "$work/down-ours-big/big.bin"
rm -rf "$work/down-ours-big" "$work/down-rclone-big"
run "kavrin 10,000 x 1 KiB up" "$small" $s3_copy up "$KB_S3_ENDPOINT" kb-test "$work/small" ours-small/
run "rclone 10,000 x 1 KiB up" "$small" rclone copy "$work/small" emu:kb-test/rclone-small
run "kavrin 10,000 x 1 KiB down" "$small" $s3_copy down "$KB_S3_ENDPOINT" kb-test ours-small/ "$work/down-ours-small"
run "rclone 10,000 x 1 KiB down" "$small" rclone copy emu:kb-test/rclone-small "$work/down-rclone-small"
diff -r "$work/small" "$work/down-ours-small" >/dev/null
