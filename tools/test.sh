#!/usr/bin/env bash
# Builds the plain, the sanitizer and the thread-sanitizer tree and runs every
# test in each. Each phase prints its time and the load average as it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
cores=$(nproc)
# Many tests wait on processes, sockets and timers more than they compute:
# twice as many at once as there are cores keeps the cores busy.
test_jobs=$((2 * cores))
# Under the sanitizers the same tests mostly compute and fault in fresh memory
# (each process's shadow and leak check). On a few cores half as many again as
# there are keeps them busy; on more, one per core finishes as soon and with
# a third less CPU, since more processes faulting at once make each fault dearer.
if [ "$cores" -gt 4 ]; then
  asan_test_jobs=$cores
else
  asan_test_jobs=$((cores + (cores + 1) / 2))
fi
status=0
started=$SECONDS

# phase NAME COMMAND...: runs the command, then prints the phase's time.
phase() {
  local name=$1
  shift
  local begin=$SECONDS rc=0
  "$@" || rc=$?
  printf '== %s: %d s (%s), load %s\n' "$name" $((SECONDS - begin)) \
    "$([ $rc -eq 0 ] && echo passed || echo FAILED)" "$(cut -d' ' -f1-3 /proc/loadavg)"
  return $rc
}

# Line tables only (enough for sanitizer reports and backtraces) and lld keep
# the many test programs cheap to compile and link.
common=(-G Ninja -DTOVIX_DEBUG_INFO=-g1 -DTOVIX_LINKER=lld)

phase "dependencies" bash tools/deps.sh

# The plain tree: everything (the benchmarks' sources are only compiled as a
# check; `--target benchmarks` builds them).
cmake -S . -B build "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVIX_BENCH=OFF >/dev/null
phase "plain build" cmake --build build -j "$cores"
# Window tests (label gui) each start an X server of their own.
phase "plain tests" ctest --test-dir build --output-on-failure -j "$test_jobs" || status=1

# The AddressSanitizer and UndefinedBehaviorSanitizer tree: the test programs
# and what they run.
cmake -S . -B build-asan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DTOVIX_SANITIZE=ON >/dev/null
phase "sanitizer build" cmake --build build-asan -j "$cores" --target test_programs
phase "sanitizer tests" ctest --test-dir build-asan --output-on-failure -j "$asan_test_jobs" || status=1

# The ThreadSanitizer tree: only the threaded framework and its platform, and
# the shared framework library they load. g++ 12's runtime refuses to start
# with the kernel's larger mmap randomisation, hence setarch -R. A race or a
# lock-order inversion fails the run.
cmake -S . -B build-tsan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DTOVIX_TSAN=ON >/dev/null
# tvx-sv-services runs as processes of their own from tests/framework (the
# services road), so the tool is built here too.
tsan_targets=(platform_tests framework_tests sv tvx-sv-services)
tsan_test_dirs=(tests/platform tests/framework)
phase "thread-sanitizer build" cmake --build build-tsan -j "$cores" --target "${tsan_targets[@]}"
# At twice as many jobs as cores, like the plain tree: most of these tests
# wait (the lock checker's passes, timers), and only the two biggest XML
# parses compute for long. Measured on 8 cores loaded at 12 by other work:
# 20-24 s at 16 jobs and 32 s at 8, the bigger XML parse taking 14-18 s and
# 13 s.
# die_after_fork=0: the echo tests fork while the log's echo thread runs, and
# the child starts an echo of its own (what they check), writes and exits.
# The runtime then ignores the child's accesses instead of killing it; the
# parent stays fully checked.
tsan_tests() {
  local rc=0 dir
  for dir in "${tsan_test_dirs[@]}"; do
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0 setarch "$(uname -m)" -R \
      ctest --test-dir "build-tsan/$dir" --output-on-failure -j "$test_jobs" || rc=1
  done
  return $rc
}
phase "thread-sanitizer tests" tsan_tests || status=1

printf '== all: %d s on %d cores (%s)\n' $((SECONDS - started)) "$cores" \
  "$([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status
