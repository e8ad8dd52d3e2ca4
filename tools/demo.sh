#!/usr/bin/env bash
# Builds the plain tree and runs the demo of the system on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target strova-demo
mkdir -p build/demo-run
cd build/demo-run
exec ../tools/demo/strova-demo
