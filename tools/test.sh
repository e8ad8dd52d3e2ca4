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
# The ThreadSanitizer tree: only the threaded framework and its platform, and
# the shared framework library they load. g++ 12's runtime refuses to start
# with the kernel's larger mmap randomisation, hence setarch -R. A race or a
# lock-order inversion fails the run.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVIX_TSAN=ON >/dev/null
# tvx-sv-services runs as processes of their own from tests/framework (the
# services road), so the tool is built here too.
tsan_targets=(platform_tests framework_tests sv tvx-sv-services)
tsan_test_dirs=(tests/platform tests/framework)
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
# die_after_fork=0: the echo tests fork while the log's echo thread runs, and
# the child starts an echo of its own (what they check), writes and exits.
# The runtime then ignores the child's accesses instead of killing it; the
# parent stays fully checked.
for dir in "${tsan_test_dirs[@]}"; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0 setarch "$(uname -m)" -R \
    ctest --test-dir "build-tsan/$dir" --output-on-failure -j "$jobs" || status=1
done
# Window tests (label gui) run afterwards on a private X server, one at a time.
for tree in build build-asan; do
  ctest --test-dir "$tree" --output-on-failure -LE gui -j "$jobs" || status=1
  NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$tree" --output-on-failure -L gui || status=1
done
exit $status
