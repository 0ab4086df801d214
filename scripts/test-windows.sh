#!/usr/bin/env bash
# Builds the Windows executables (scripts/build-windows.sh) and runs the
# Windows tests under Wine: one fresh Wine prefix per run, one persistent
# wineserver for all of them.
#   scripts/test-windows.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-windows}
scripts/build-windows.sh "$build_dir"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/kavrin-wine-XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY
fault_pid='' fault_dir=''
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  if [ -n "$fault_pid" ]; then
    kill "$fault_pid" 2>/dev/null || true
    if ! wait "$fault_pid"; then
      echo "test-windows: the fault services ended badly:" >&2
      tail -n 40 "$fault_dir/log" >&2 || true
    fi
  fi
  if [ -n "$fault_dir" ]; then rm -rf "$fault_dir"; fi
}
trap cleanup EXIT

start=$SECONDS
"$wineserver" -p  # stays up until cleanup: every test reuses it
"$wine" wineboot -i >/dev/null 2>&1
# K: is a fresh, empty drive: the Hyper-V tests mount their fake disks there.
mkdir -p "$WINEPREFIX/drive_k"
ln -sfn "$WINEPREFIX/drive_k" "$WINEPREFIX/dosdevices/k:"
echo "test-windows: Wine prefix ready in $((SECONDS - start))s"

tests=(
  src/core/kb_platform_windows_test
  src/core/kb_core_test
  src/ipc/kb_ipc_test
  src/config/kb_config_test
  src/storage/kb_storage_test
  src/backup/kb_backup_test
  src/backup/kb_backup_restore_test
  src/backup/kb_backup_sequence_test
  src/systemstate/kb_systemstate_test
  src/mssql/kb_mssql_test
  src/mssql/kb_mssql_process_test
  tests/e2e/kb_mssql_e2e_test
  src/hyperv/kb_hyperv_test
  tests/e2e/kb_hyperv_e2e_test
  src/backup/kb_vault_test
  src/app/kb_app_test
  src/vss/kb_vss_test
  src/console/kb_console_test
  tools/agent-sim/kb_agent_sim_test
  tests/fakes/kb_fake_tool_test
  src/bmr/kb_bmr_state_test
  src/bmr/kb_bmr_test
  tests/e2e/kb_e2e_windows_test
  tests/e2e/kb_transfer_faults_windows_test
  tests/e2e/kb_e2e_systemstate_windows_test
  tests/e2e/kb_bmr_e2e_test
)
# KB_WINE_TESTS="tests/e2e/kb_bmr_e2e_test ..." runs only those.
if [ -n "${KB_WINE_TESTS:-}" ]; then read -ra tests <<<"$KB_WINE_TESTS"; fi

# The transfer fault table meets the object stores through fault-injecting
# proxies that the native build serves (kb_fault_services: S3 and Azure when
# s3rver and azurite run, as scripts/test.sh starts them, GCS and B2 on its
# fakes). Without a native build the table skips itself.
fault_services=${KB_FAULT_SERVICES_BIN:-build-asan/tests/fakes/kb_fault_services}
if [[ " ${tests[*]} " == *" tests/e2e/kb_transfer_faults_windows_test "* ]]; then
  if [ -x "$fault_services" ]; then
    fault_dir=$(mktemp -d /tmp/kavrin-faults-XXXXXX)
    "$fault_services" >"$fault_dir/out" 2>"$fault_dir/log" &
    fault_pid=$!
    for _ in $(seq 1 150); do
      if grep -q '^# ready' "$fault_dir/out" || ! kill -0 "$fault_pid" 2>/dev/null; then break; fi
      sleep 0.2
    done
    if grep -q '^# ready' "$fault_dir/out"; then
      eval "$(grep '^export KB_FAULT_' "$fault_dir/out")"
      echo "test-windows: fault services for the transfer fault table: $KB_FAULT_SERVICES"
    else
      echo "test-windows: $fault_services did not start; the transfer fault table skips itself:" >&2
      tail -n 20 "$fault_dir/log" >&2 || true
    fi
  else
    echo "test-windows: no $fault_services (the native build's); the transfer fault table skips itself"
  fi
fi
passed=0 failed=0
for t in "${tests[@]}"; do
  echo "== $t.exe (wine)"
  if timeout 600 "$wine" "$build_dir/$t.exe" --gtest_brief=1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "test-windows: $t failed" >&2
  fi
done
echo "windows: $passed passed, $failed failed"
((failed == 0))
