#!/usr/bin/env bash
# The demo's run over a built tree (argument: the tree's folder): a host
# program sends one of each report through libtovix.so to the stand-in server
# on loopback, and what the server received is printed, one record per line.
# Meanwhile the library starts the updater's machine (the test runner in the
# updater's place), which finds version 2.0 published by the stand-in, one
# file changed and one new against the host's folder; the host declines it.
# Any failure exits nonzero with the reason.
set -euo pipefail

tree="$(cd "${1:?usage: run.sh BUILD_TREE}" && pwd)"
limit=30 # seconds for the server to start and for the reports to arrive

fail() {
  echo "demo failed: $*" >&2
  exit 1
}

runner=tests/support/update_runner/tvx-update-runner
for program in tovix/libtovix.so tools/sample_host/sample_host tools/devserver/tvx-devserver "$runner"; do
  [[ -x "$tree/$program" || -f "$tree/$program" ]] || fail "$tree/$program is not built"
done

run="$(mktemp -d /tmp/tovix-demo-XXXXXX)"
server_pid=""
host_pid=""
finish() {
  [[ -n "$host_pid" ]] && kill -KILL "$host_pid" 2>/dev/null
  [[ -n "$server_pid" ]] && kill -TERM "$server_pid" 2>/dev/null
  wait 2>/dev/null || true
}
trap finish EXIT

# The library keeps its database next to itself and its logs in the working
# folder, so both copies go into the fresh folder and the host runs there.
cp "$tree/tovix/libtovix.so" "$tree/tools/sample_host/sample_host" "$tree/$runner" "$run/"
cd "$run"
echo "demo folder: $run"

# The updater's place holds the runner behind a wrapper that notes its exit
# code: the host, not this script, is its parent.
cat >"$run/QzUpdater" <<'WRAPPER'
#!/bin/sh
"$(dirname "$0")/tvx-update-runner" "$@"
code=$?
echo "exit $code" >>"$TVX_RUNNER_RECORD"
exit $code
WRAPPER
chmod 755 "$run/QzUpdater"
export TVX_RUNNER_RECORD="$run/runner.txt"
: >"$TVX_RUNNER_RECORD"

# Version 2.0 as the stand-in publishes it, and the host's folder at 1.0.
mkdir -p "$run/published/plugins"
printf 'demo host, version 2.0\n' >"$run/published/readme.txt"
printf 'a plugin new in 2.0\n' >"$run/published/plugins/extra.txt"
printf 'demo host, version 1.0\n' >"$run/readme.txt"
lib_md5="$(md5sum "$run/libtovix.so" | cut -d' ' -f1 | tr a-f A-F)"

"$tree/tools/devserver/tvx-devserver" --port 0 --http-port 0 --db "$run/devserver.db" \
  --allow-mode 4 --ipc-name "tovix-demo-$$" --sleep-conn 1 --tovix-md5 "$lib_md5" \
  --publish "$run/published" --publish-md5-local --publish-features "a darker theme" \
  >"$run/server.out" 2>"$run/server.err" &
server_pid=$!
kvl_port=""
for ((i = 0; i < limit * 10; i++)); do
  kvl_port="$(sed -n 's/^kvl port \([0-9]*\)$/\1/p' "$run/server.out")"
  [[ -n "$kvl_port" ]] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the stand-in server ended: $(cat "$run/server.err")"
  sleep 0.1
done
[[ -n "$kvl_port" ]] || fail "the stand-in server printed no port within ${limit}s"
export TOVIX_KVL_SERVER="127.0.0.1:$kvl_port"
echo "stand-in server (a test tool, not a product) on $TOVIX_KVL_SERVER"

# The host waits for a line on its stdin before it stops, so it is still
# running while its reports are delivered.
mkfifo "$run/go"
exec 3<>"$run/go"
./sample_host init answerto 66 1 start demo_user demo 1.0 \
  rmtlog INFO startup "demo host started" \
  suggest "a darker theme, please" \
  bug "the save button does nothing" \
  feature export_pdf "used from the file menu" \
  codepoint main.c 42 \
  debug "cache size 128" \
  waitline stop cleanup <&3 >"$run/host.out" 2>&1 &
host_pid=$!

reports=(kvRmtLog kvSuggest kvBugReport kvFeaturePoint kvCodePoint kvDebugPoint)
missing=("${reports[@]}")
for ((i = 0; i < limit * 10 && ${#missing[@]} > 0; i++)); do
  left=()
  for cls in "${missing[@]}"; do
    grep -q "^recv [0-9]* $cls " "$run/server.out" || left+=("$cls")
  done
  missing=("${left[@]}")
  ((${#missing[@]} == 0)) && break
  kill -0 "$host_pid" 2>/dev/null || fail "the host ended early: $(cat "$run/host.out")"
  sleep 0.1
done
((${#missing[@]} == 0)) || fail "not received within ${limit}s: ${missing[*]}"

# The updater's run ends once the host has declined the new version.
runner_ended() { grep -q '^exit ' "$TVX_RUNNER_RECORD"; }
for ((i = 0; i < limit * 10; i++)); do
  runner_ended && break
  kill -0 "$host_pid" 2>/dev/null || fail "the host ended early: $(cat "$run/host.out")"
  sleep 0.1
done
runner_ended || fail "the updater did not end within ${limit}s"
grep -q '^event 66 ' "$run/host.out" || fail "the host heard of no new version"
grep -qx 'exit 0' "$TVX_RUNNER_RECORD" || fail "the updater ended with $(grep '^exit ' "$TVX_RUNNER_RECORD")"

echo go >&3
host_status=0
wait "$host_pid" || host_status=$?
host_pid=""
echo "--- the host's calls and events"
grep -E '^([a-z]+ = |event )' "$run/host.out" || true
((host_status == 0)) || fail "the host exited with status $host_status"
if grep -E '^[a-z]+ = ' "$run/host.out" | grep -vq ' = 0 QZE_OK$'; then
  fail "a call of the host failed"
fi

kill -TERM "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
((server_status == 0)) || fail "the stand-in server exited with status $server_status"

echo "--- what the stand-in server received (class: fields)"
sed -n 's/^recv [0-9]* \([A-Za-z]*\) class=[A-Za-z]*, /\1: /p' "$run/server.out"
echo "--- the updater's later steps (step result) and its end"
sed '/^exit /q' "$TVX_RUNNER_RECORD"
echo "demo done"
