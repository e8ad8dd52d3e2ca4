#!/usr/bin/env bash
# Builds the plain tree and runs the demo of the system on this machine: a
# sample host sends one of each report through libtovix.so to the stand-in
# server on loopback, QzUpdater brings it a new version (download, backup,
# replacement, restart), delivers what a host left queued at unload, and the
# administration core logs a producer in and lists the projects without a
# display; last, the administration program shows its main window on a
# virtual display of its own, saved as a screenshot (see tools/demo/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tovix sample_host tvx-devserver QzUpdater sv \
  tvx-admin-driver tovix-admin tvx-admin-look
exec bash tools/demo/run.sh build
