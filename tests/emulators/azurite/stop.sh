#!/usr/bin/env bash
# Stops the emulator started by start.sh (its process id is the argument).
pid="${1:-${KB_AZURITE_PID:-}}"
[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
exit 0
