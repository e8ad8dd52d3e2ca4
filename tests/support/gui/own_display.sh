#!/usr/bin/env bash
# Runs a window test program on an X server of its own, so that window tests
# can run in parallel without sharing the pointer, the focus or the screen.
# Xvfb picks a free display itself (-displayfd) and writes its number once it
# accepts connections; the server ends with the test. Listing the tests needs
# no display. The windows draw nothing through OpenGL, and without its
# extension the server starts in less than half the time.
set -uo pipefail
for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done
coproc XVFB { exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -extension GLX 2>/dev/null; }
xvfb_pid=$XVFB_PID
trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null' EXIT
trap 'exit 143' TERM INT
if ! read -r -t 30 -u "${XVFB[0]}" display || [ -z "$display" ]; then
  echo "own_display.sh: Xvfb did not start" >&2
  exit 1
fi
DISPLAY=":$display" NO_AT_BRIDGE=1 "$@"
