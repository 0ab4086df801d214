#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo: agent-sim starts the
# helper and drives a backup and restore round trip on local folder storage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DKB_TESTS=OFF -DCMAKE_BUILD_TYPE=Release

sim=build/tools/agent-sim/agent-sim
helper=build/src/app/kavrin-backup
work=$(mktemp -d /tmp/kavrin-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/sample/docs/reports" "$work/storage"

# A small sample folder: text, a nested folder, a binary file.
printf 'quarterly numbers\n' >"$work/sample/docs/readme.txt"
seq 1 200000 >"$work/sample/docs/reports/numbers.csv"
head -c 2000000 /dev/urandom >"$work/sample/photo.raw"
for i in $(seq 1 40); do printf 'note %d\n' "$i" >"$work/sample/docs/note-$i.txt"; done

cat >"$work/config/agent.yaml" <<YAML
backup_enabled: true
backup_paths: [$work/sample]
backup_provider: local
backup_local_path: $work/storage
backup_retention: 7
YAML

run() { "$sim" --helper "$helper" --config-dir "$work/config" "$@"; }
field() { python3 -c 'import json,sys; print(eval(sys.argv[1], {"json": json, "r": [json.loads(l) for l in sys.stdin]}))' "$1"; }

echo "== 1. first backup, listing, a change, an incremental backup, listing"
run backup_run backup_list \
  @exec="echo 'revised' >>'$work/sample/docs/readme.txt'; echo 'new file' >'$work/sample/docs/added.txt'" \
  backup_run backup_list >"$work/results.jsonl"
first=$(field 'json.loads(r[0]["stdout"])["Snapshot"]["id"]' <"$work/results.jsonl")
second=$(field 'json.loads(r[2]["stdout"])["Snapshot"]["id"]' <"$work/results.jsonl")
echo "   first snapshot:  $first ($(field 'json.loads(r[0]["stdout"])["FilesBackedUp"]' <"$work/results.jsonl") files)"
echo "   second snapshot: $second ($(field 'json.loads(r[2]["stdout"])["FilesBackedUp"]' <"$work/results.jsonl") changed files)"
echo "   snapshots listed: $(field 'len(json.loads(r[3]["stdout"]))' <"$work/results.jsonl")"

echo "== 2. restore both snapshots, oldest first, into a fresh folder (with progress)"
restored="$work/restored"
run "backup_restore={\"snapshotId\":\"$first\",\"targetPath\":\"$restored\"}" \
  "backup_restore={\"snapshotId\":\"$second\",\"targetPath\":\"$restored\"}" >"$work/restore.jsonl"
field '[json.loads(x["stdout"])["status"] for x in r]' <"$work/restore.jsonl"

echo "== 3. compare the restored tree with the sample folder"
diff -r "$work/sample" "$restored${work}/sample" && echo "   identical"

echo "== 4. verify and test-restore the first snapshot"
run "backup_verify={\"snapshotId\":\"$first\"}" "backup_test_restore={\"snapshotId\":\"$first\"}" >"$work/verify.jsonl"
field '[(json.loads(x["stdout"])["status"], json.loads(x["stdout"])["filesVerified"]) for x in r]' <"$work/verify.jsonl"
echo "== demo complete"
