#!/usr/bin/env bash
# Azure Blob transfer throughput and peak memory against azurite on loopback,
# side by side with `rclone copy` to the same emulator: one 1 GiB file and
# 10,000 files of 1 KiB, each uploaded and downloaded. Usage: bench/azure.sh [WORKDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-azure-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_TESTS=OFF -DKB_BENCH=ON >/dev/null
ninja -C build-azure-bench azure_copy >/dev/null

work=$(mktemp -d "${1:-${TMPDIR:-/tmp}}/kb-azure-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
eval "$(tests/emulators/azurite/start.sh "$work/azurite.log" $$)"

export AZURE_STORAGE_ACCOUNT=devstoreaccount1
export AZURE_STORAGE_KEY="Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
azure_copy=build-azure-bench/bench/azure_copy
$azure_copy mkcontainer "$KB_AZURITE_URL" ours
$azure_copy mkcontainer "$KB_AZURITE_URL" theirs

# rclone reaches the emulator's random port only through a container SAS URL.
sas=$(python3 - "$KB_AZURITE_URL" theirs <<'PY'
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

big=$(stat -c %s "$work/big/big.bin")
small=$(du -sb --apparent-size "$work/small" | cut -f1)
echo "| transfer | seconds | MiB/s | peak RSS MiB |"
echo "|---|---|---|---|"
run "kavrin 1 GiB up" "$big" $azure_copy up "$KB_AZURITE_URL" ours "$work/big/big.bin" big/
run "rclone 1 GiB up" "$big" rclone copy "$work/big" az:theirs/big
run "kavrin 1 GiB down" "$big" $azure_copy down "$KB_AZURITE_URL" ours big/ "$work/down-ours-big"
run "rclone 1 GiB down" "$big" rclone copy az:theirs/big "$work/down-rclone-big"
cmp "$work/big/big.bin" "$work/down-ours-big/big.bin"
cmp "$work/big/big.bin" "$work/down-rclone-big/big.bin"
rm -rf "$work/down-ours-big" "$work/down-rclone-big" "$work/big"
run "kavrin 10,000 x 1 KiB up" "$small" $azure_copy up "$KB_AZURITE_URL" ours "$work/small" small/
run "rclone 10,000 x 1 KiB up" "$small" rclone copy "$work/small" az:theirs/small
run "kavrin 10,000 x 1 KiB down" "$small" $azure_copy down "$KB_AZURITE_URL" ours small/ "$work/down-ours-small"
run "rclone 10,000 x 1 KiB down" "$small" rclone copy az:theirs/small "$work/down-rclone-small"
diff -r "$work/small" "$work/down-ours-small" >/dev/null
diff -r "$work/small" "$work/down-rclone-small" >/dev/null
