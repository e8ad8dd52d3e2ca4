#!/usr/bin/env bash
# Builds the plain tree and runs the demo of the system on this machine: a
# sample host sends one of each report through libtovix.so to the stand-in
# server on loopback; a producer submits and grants a new version, which
# QzUpdater brings to the host (download, backup, replacement, restart);
# QzUpdater delivers what a host left queued at unload; the administration
# core logs a producer in and lists the projects without a display; the
# administration program shows its main window on a virtual display of its
# own, saved as a screenshot; last, a new version is published from the
# program's update dialog, saved after its compare; three hosts' statistics
# are shown tab by tab in the program's statistics dialog, each tab saved
# (see tools/demo/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tovix sample_host tvx-devserver QzUpdater sv \
  tvx-admin-driver tovix-admin tvx-admin-look tvx-admin-publish tvx-sv-services tvx-stats-look
exec bash tools/demo/run.sh build
