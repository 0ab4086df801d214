#!/usr/bin/env bash
# Captures loopback traffic to PORT while CMD runs and splits each request's
# time into the server's part and the client's (bench/request_split.py).
# Usage: bench/request_split.sh PORT CMD...   (root, for tcpdump)
set -euo pipefail
port=$1
shift
command -v tcpdump >/dev/null || "$(dirname "$0")/../scripts/setup.sh"
cap=$(mktemp)
trap 'rm -f "$cap"' EXIT
tcpdump -i lo -n -tt -l "tcp port $port" >"$cap" 2>/dev/null &
dump=$!
sleep 0.5
/usr/bin/time -f "wall %e s, user %U s, system %S s, peak RSS %M KiB" "$@" >/dev/null
sleep 0.3
kill "$dump"
wait "$dump" 2>/dev/null || true
python3 "$(dirname "$0")/request_split.py" "$port" "$cap"
