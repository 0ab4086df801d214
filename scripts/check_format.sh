#!/usr/bin/env bash
# Fails when a C++ source differs from the layout .clang-format describes, naming each file.
# To fix them: git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
bad=0
while IFS= read -r f; do
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "not in clang-format's layout: $f"
    bad=$((bad + 1))
  fi
done < <(git ls-files '*.cpp' '*.h')
if ((bad)); then
  echo "$bad file(s) to format: git ls-files '*.cpp' '*.h' | xargs clang-format -i"
  exit 1
fi
