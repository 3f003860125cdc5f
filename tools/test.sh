#!/usr/bin/env bash
# Builds everything and runs every test, quietly: each build and each suite
# writes its whole output to build/logs/NAME.log and prints one line; a failure
# shows the end of its log (a build) or the failed tests with their output (a
# suite). CTest writes JUnit XML beside the logs (build/logs/NAME.xml). The
# last line is the verdict: "all: N passed, N failed".
#
# Stages, in order: the Windows builds, then the suites (the simulated
# platform's plain and under the sanitizers, the checks of the DLLs and the
# end-to-end suites under Wine and natively).
set -uo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh || exit 1

jobs=$(nproc)
root=$PWD
logs=$root/build/logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.xml
summary=()
failed_steps=0
passed_total=0
failed_total=0
start=$SECONDS

say() { printf '[%4ds] %s\n' $((SECONDS - start)) "$*"; }

# build NAME CONFIGURE-ARGS...: configures and builds a preset (NAME), quietly.
build() {
  local name=$1
  shift
  local log=$logs/build-$name.log
  say "build $name"
  if cmake --preset "$name" "$@" >"$log" 2>&1 && cmake --build --preset "$name" -j "$jobs" >>"$log" 2>&1; then
    summary+=("build $name: ok")
  else
    summary+=("build $name: FAILED (build/logs/build-$name.log)")
    failed_steps=$((failed_steps + 1))
    echo "--- build $name failed; the end of its log:"
    grep -E 'error|Error|FAILED' "$log" | head -40
    tail -n 20 "$log"
    return 1
  fi
}

# suite NAME PRESET [CTEST-ARGS...]: runs a preset's tests; one line of counts.
suite() {
  local name=$1 preset=$2
  shift 2
  local log=$logs/$name.log
  say "test $name"
  ctest --preset "$preset" -j "$jobs" --output-junit "$logs/$name.xml" "$@" >"$log" 2>&1
  local rc=$?
  local line total failed passed
  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((total - failed))
  else
    failed=1 passed=0
  fi
  passed_total=$((passed_total + passed))
  failed_total=$((failed_total + failed))
  if [ "$rc" -eq 0 ]; then
    summary+=("$name: $passed passed, $failed failed")
  else
    summary+=("$name: $passed passed, $failed failed (build/logs/$name.log)")
    failed_steps=$((failed_steps + 1))
    echo "--- $name failed:"
    sed -n '/The following tests FAILED/,$p' "$log"
    grep -B2 -A40 -E '\*\*\*Failed|\(Failed\)|\*\*\*Timeout|\*\*\*Exception' "$log" | head -200
  fi
}

win32_dir=$root/build/win32

build win32 && \
build win64 && \
build native -DKESTROVA_WIN32_DIR="$win32_dir" -DKESTROVA_WIN64_DIR="$root/build/win64" && suite native native
build asan && suite asan asan
build tsan && suite tsan tsan
build linux && suite linux linux
build fuzz && suite fuzz fuzz -L fuzz
suite package package

echo
echo "=== summary ($((SECONDS - start)) s)"
printf '%s\n' "${summary[@]}"
echo "all: $passed_total passed, $failed_total failed"
[ "$failed_steps" -eq 0 ] && [ "$failed_total" -eq 0 ]
