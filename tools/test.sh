#!/usr/bin/env bash
# Builds everything and runs every test: the suite over the simulated platform
# (plain, AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer), the
# checks of the DLL, and the end-to-end suite of the real DLL under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
win32_dir="$PWD/build/win32"

cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"

status=0
for preset in native asan tsan; do
  echo "=== $preset"
  if [ "$preset" = native ]; then
    cmake --preset "$preset" -DKESTROVA_WIN32_DIR="$win32_dir" >/dev/null
  else
    cmake --preset "$preset" >/dev/null
  fi
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
