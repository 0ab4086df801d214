#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo: agent-sim starts the
# helper, authenticates it and drives it through a short session.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DKB_TESTS=OFF -DCMAKE_BUILD_TYPE=Release

work=$(mktemp -d /tmp/kavrin-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config"

echo "== agent-sim drives kavrin-backup: handshake, ping, a command, shutdown"
set +e
build/tools/agent-sim/agent-sim --helper build/src/app/kavrin-backup --config-dir "$work/config" \
  @ping backup_list backup_stop
rc=$?
set -e
echo "== agent-sim exit code: $rc (1: the commands answered 'backup not configured' on this unconfigured device)"
[ "$rc" -le 1 ]
