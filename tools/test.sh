#!/usr/bin/env bash
# Builds the plain and the sanitizer tree and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVIX_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
status=0
# Window tests (label gui) run afterwards on a private X server, one at a time.
for tree in build build-asan; do
  ctest --test-dir "$tree" --output-on-failure -LE gui -j "$jobs" || status=1
  NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$tree" --output-on-failure -L gui || status=1
done
exit $status
