#!/usr/bin/env bash
# Installs what is needed, builds once with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then runs the fuzz targets
# for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# No test may reach an instance-metadata address.
export AWS_EC2_METADATA_DISABLED=true NO_GCE_CHECK=true

jobs=$(nproc)
scripts/build.sh build-asan -DKB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

# The Windows executables, cross-built and tested under Wine.
scripts/test-windows.sh

scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
