#!/usr/bin/env bash
# Builds the concurrency suites with ThreadSanitizer and runs them: the ordered parallel
# workers and contexts, the connection, the vault's claims, the command loop and the canceller.
# Usage: scripts/test-tsan.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-tsan}
cmake -S . -B "$dir" -G Ninja -DKB_SANITIZE_THREAD=ON -DKB_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C "$dir" kb_core_test kb_ipc_test kb_vault_test kb_app_test

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# ThreadSanitizer's shadow memory needs a fixed layout; kernels with wide address randomisation
# refuse it, so the suites run with randomisation off.
run() { setarch "$(uname -m)" -R "$@"; }
run "$dir/src/core/kb_core_test" --gtest_filter='OrderedParallel*:Context*'
run "$dir/src/ipc/kb_ipc_test"
run "$dir/src/backup/kb_vault_test"
# The frame-limit case is about sizes, not threads: its 16 MiB frames run past
# the test's read deadline at ThreadSanitizer's pace.
run "$dir/src/app/kb_app_test" --gtest_filter='CommandLoop*:Canceller*:-CommandLoopTest.AResultBeyondTheFrameLimit*'
