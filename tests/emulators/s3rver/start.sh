#!/usr/bin/env bash
# Starts the S3 emulator on a free loopback port with the tests' buckets
# ("kb-test", "kb-e2e", "kb-bmr") and prints the variables the tests read:
#   KB_S3_ENDPOINT   its URL (credentials: access key "S3RVER", secret "S3RVER")
#   KB_S3RVER_PID    its process id, for stop.sh
# Usage: eval "$(tests/emulators/s3rver/start.sh DATADIR [LOGFILE])"
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
data="${1:?data directory}"
log="${2:-/dev/null}"

if [ ! -x "$here/node_modules/.bin/s3rver" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --omit=dev --loglevel=error) >&2
fi

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$data"
# s3rver encrypts its list continuation tokens with a cipher OpenSSL 3 keeps in its legacy provider.
NODE_OPTIONS=--openssl-legacy-provider "$here/node_modules/.bin/s3rver" -d "$data" -a 127.0.0.1 -p "$port" --silent \
  --configure-bucket kb-test --configure-bucket kb-e2e --configure-bucket kb-bmr >"$log" 2>&1 &
pid=$!

for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "export KB_S3_ENDPOINT=http://127.0.0.1:$port KB_S3RVER_PID=$pid"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
echo "s3rver did not start on 127.0.0.1:$port (log: $log)" >&2
kill "$pid" 2>/dev/null || true
exit 1
