#!/usr/bin/env bash
# Installs what is needed, builds once with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then runs the fuzz targets
# for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check_format.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# No test may reach an instance-metadata address.
export AWS_EC2_METADATA_DISABLED=true NO_GCE_CHECK=true

jobs=$(nproc)
scripts/build.sh build-asan -DKB_SANITIZE=ON -DKB_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
# Names as CONTRIBUTING.md describes them, over every source of that build.
scripts/check_names.sh build-asan

# The S3 emulator on loopback for the storage and end-to-end tests.
s3_data=$(mktemp -d)
eval "$(tests/emulators/s3rver/start.sh "$s3_data/data" "$s3_data/s3rver.log")"
trap 'tests/emulators/s3rver/stop.sh "$KB_S3RVER_PID"; rm -rf "$s3_data"' EXIT
# The Azure Blob emulator on loopback for the Azure storage tests; it stops when this script ends.
eval "$(tests/emulators/azurite/start.sh "$(mktemp /tmp/kb-azurite-XXXXXX.log)" $$)"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

# The concurrency suites under ThreadSanitizer.
scripts/test-tsan.sh

# The Windows executables, cross-built and tested under Wine.
scripts/test-windows.sh

scripts/fuzz.sh "${FUZZ_SECONDS:-15}"  # seven targets: under two minutes
