#!/usr/bin/env bash
# Azure Blob transfer throughput and peak memory against azurite on loopback,
# side by side with `rclone copy` to the same emulator: one 1 GiB file and
# 10,000 files of 1 KiB, each uploaded and downloaded (both tools download the
# same blobs; ours through the helper's restore of a snapshot of them: its
# concurrent streamed downloads, staging and content checks).
# Usage: [RUNS=3] [BIG=0] [UP=0] bench/azure.sh [WORKDIR]
#   RUNS  timed runs of each tool per row, alternating (the median is shown)
#   BIG=0 leaves out the 1 GiB rows; UP=0 times only the downloads
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BENCH_BUILD:-build-azure-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF -DKB_BENCH=ON >/dev/null
ninja -C "$build" ${JOBS:+-j "$JOBS"} azure_copy >/dev/null

work=$(mktemp -d "${1:-${TMPDIR:-/tmp}}/kb-azure-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
eval "$(tests/emulators/azurite/start.sh "$work/azurite.log" $$)"
source bench/transfer_lib.sh

export AZURE_STORAGE_ACCOUNT=devstoreaccount1
export AZURE_STORAGE_KEY="Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
azure_copy=$build/bench/azure_copy
$azure_copy mkcontainer "$KB_AZURITE_URL" bench

# rclone reaches the emulator's random port only through a container SAS URL.
sas=$(python3 - "$KB_AZURITE_URL" bench <<'PY'
import base64, hashlib, hmac, os, sys, urllib.parse
url, container = sys.argv[1], sys.argv[2]
key = base64.b64decode(os.environ["AZURE_STORAGE_KEY"])
fields = ["racwdl", "", "2030-01-01T00:00:00Z", "/blob/devstoreaccount1/" + container, "", "", "", "2018-11-09", "c",
          "", "", "", "", "", ""]
sig = base64.b64encode(hmac.new(key, "\n".join(fields).encode(), hashlib.sha256).digest()).decode()
query = "sv=2018-11-09&sr=c&sp=racwdl&se=2030-01-01T00%3A00%3A00Z&sig=" + urllib.parse.quote(sig, safe="")
print(f"{url}/{container}?{query}")
PY
)
export RCLONE_CONFIG=/dev/null RCLONE_CONFIG_AZ_TYPE=azureblob RCLONE_CONFIG_AZ_SAS_URL="$sas"
unset AWS_CA_BUNDLE  # breaks rclone over plain HTTP

mkdir -p "$work/big" "$work/small"
[ "${BIG:-1}" = 0 ] || head -c $((1 << 30)) /dev/urandom >"$work/big/big.bin"
python3 bench/gen_tree.py small "$work/small" --count 10000 >/dev/null

small=$(du -sb --apparent-size "$work/small" | cut -f1)
down="$work/down"
print_header
if [ "${BIG:-1}" != 0 ]; then
  big=$(stat -c %s "$work/big/big.bin")
  up_row "1 GiB up" "$big" $azure_copy up "$KB_AZURITE_URL" bench "$work/big/big.bin" ours-big/ \
    -- rclone copy --ignore-times "$work/big" az:bench/rclone-big
  $azure_copy snapshot "$KB_AZURITE_URL" bench "$work/big/big.bin" ours-big/ >/dev/null
  row "1 GiB down" "$big" 'rm -rf "$down"' 'cmp "$work/big/big.bin" "$down/big.bin"' \
    $azure_copy down "$KB_AZURITE_URL" bench ours-big/ "$down" -- rclone copy az:bench/ours-big "$down"
  rm -rf "$down" "$work/big"
fi
up_row "10,000 x 1 KiB up" "$small" $azure_copy up "$KB_AZURITE_URL" bench "$work/small" ours-small/ \
  -- rclone copy --ignore-times "$work/small" az:bench/rclone-small
$azure_copy snapshot "$KB_AZURITE_URL" bench "$work/small" ours-small/ >/dev/null
row "10,000 x 1 KiB down" "$small" 'rm -rf "$down"' 'diff -r "$work/small" "$down" >/dev/null' \
  $azure_copy down "$KB_AZURITE_URL" bench ours-small/ "$down" -- rclone copy az:bench/ours-small "$down"
print_ratios
