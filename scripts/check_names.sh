#!/usr/bin/env bash
# Fails when a type, function, member or constant is not named as CONTRIBUTING.md describes:
# clang-tidy's naming check (.clang-tidy) over every source of a built tree's compile database,
# headers included through them.
# Usage: scripts/check_names.sh [BUILD_DIR]   (default build-asan; it must have been built, since
# some sources include generated headers)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
tidy=$(command -v clang-tidy-19 || command -v clang-tidy || true)
[ -n "$tidy" ] || { echo "check_names: clang-tidy not found (scripts/setup.sh installs clang-tidy-19)"; exit 1; }
[ -f "$build/compile_commands.json" ] || { echo "check_names: $build/compile_commands.json missing: build first"; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 -c '
import json, sys
for f in sorted({e["file"] for e in json.load(open(sys.argv[1]))}):
    print(f)' "$build/compile_commands.json" >"$out/files"

# One clang-tidy per source, as many at once as there are cores; each writes its findings apart.
export tidy build out
xargs -P "$(nproc)" -I{} sh -c '
  f="$1"; n=$(printf %s "$f" | md5sum | cut -c1-16)
  "$tidy" -p "$build" --quiet --extra-arg=-w "$f" >"$out/$n.txt" 2>&1 || touch "$out/$n.failed"' _ {} <"$out/files"

# The same header is reported once per source that includes it.
grep -h "readability-identifier-naming" "$out"/*.txt 2>/dev/null | sort -u >"$out/found" || true
if [ -s "$out/found" ]; then
  cat "$out/found"
  echo "check_names: $(wc -l <"$out/found") name(s) differ from CONTRIBUTING.md's style"
  exit 1
fi
if compgen -G "$out/*.failed" >/dev/null; then
  for f in "$out"/*.failed; do cat "${f%.failed}.txt"; done | grep -E "error" | sort -u | head -20
  echo "check_names: clang-tidy failed on $(ls "$out"/*.failed | wc -l) source(s)"
  exit 1
fi
echo "check_names: $(wc -l <"$out/files") sources, every name in style"
