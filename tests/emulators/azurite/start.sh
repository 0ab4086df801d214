#!/usr/bin/env bash
# Starts the Azure Blob emulator on a free loopback port, in memory, and prints
# the variables the tests read:
#   KB_AZURITE_URL   the Blob service URL of the emulator's well-known account
#   KB_AZURITE_PID   its process id, for stop.sh
# With WATCH_PID the emulator also stops by itself once that process is gone.
# Usage: eval "$(tests/emulators/azurite/start.sh LOGFILE [WATCH_PID])"
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
log="${1:-/dev/null}"
watch="${2:-}"

if [ ! -x "$here/node_modules/.bin/azurite-blob" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --omit=dev --loglevel=error) >&2
fi

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# No telemetry: the emulator must not reach anything beyond loopback.
cd "${TMPDIR:-/tmp}"
"$here/node_modules/.bin/azurite-blob" --blobHost 127.0.0.1 --blobPort "$port" --inMemoryPersistence \
  --disableTelemetry --skipApiVersionCheck --disableProductStyleUrl --silent >"$log" 2>&1 &
pid=$!

for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    if [ -n "$watch" ]; then
      (while kill -0 "$watch" 2>/dev/null; do sleep 1; done; kill "$pid" 2>/dev/null) </dev/null >/dev/null 2>&1 &
    fi
    echo "export KB_AZURITE_URL=http://127.0.0.1:$port/devstoreaccount1 KB_AZURITE_PID=$pid"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
echo "azurite did not start on 127.0.0.1:$port (log: $log)" >&2
kill "$pid" 2>/dev/null || true
exit 1
