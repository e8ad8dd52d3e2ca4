#!/usr/bin/env bash
# The demo's run over a built tree (argument: the tree's folder), in eight
# acts, each in a fresh folder with a stand-in server on loopback:
# 1. A host program sends one of each report through libtovix.so; what the
#    server received is printed, one record per line. Meanwhile the library
#    starts QzUpdater, which finds version 2.0 published; the host declines.
# 2. A submit reaching the host: the driver registers a producer whose login
#    is the host's, creates the host's project, submits version 2.0 (the
#    changed host program, a file of several fragments, an empty file and
#    one with a non-ASCII name) and grants it to every program; the progress
#    lines, the fragment ranges the server stored and its store by MD5 are
#    printed. The server restarts on the same state with the update settings,
#    and the update road takes the granted version: the host accepts;
#    QzUpdater downloads the files in fragments, asks the host to close,
#    backs up into a ZIP archive, replaces the files and restarts the host,
#    whose folder then holds the submitted files (MD5s before and after).
# 3. The second mode: the server drops every report, so the host leaves them
#    queued at unload; QzUpdater delivers them in batches.
# 4. The administration core without a display: the driver starts its own
#    libtovix.so, logs a producer in through its scripted port, lists the
#    projects the server holds and ends in order; a second run logs in
#    automatically with the saved account.
# 5. The administration program in the same folder, on a virtual display of
#    its own (xvfb-run): it logs in with the saved account and lists projects
#    of each "open to" kind; tvx-admin-look saves the main window as
#    admin-main-window.png; SIGTERM closes it in order (log-out, status 0).
# 6. Publishing from the update dialog: the driver submits a small folder as
#    a project's first version; one file is changed, one added, one deleted;
#    tvx-admin-publish (the program's windows in one process, on a virtual
#    display of its own) opens the project's update dialog, compares (saved
#    as admin-project-update.png), deletes the missing row, submits version
#    2.0 and grants it to every program; the fragment ranges the stand-in
#    stored and the grant it received are printed.
# 7. The framework services of libsv.so: tvx-sv-services runs each service
#    behind the root's slots once; its lines, the locks the services
#    registered and the threads they named are printed (no server, no
#    display).
# 8. Statistics: three demo hosts (copies of the host, the library and the
#    updater in folders of their own, identities A, B and C) report features,
#    logs and the other reports for a project of a fresh stand-in, one after
#    the other; A stops and cleans up, B exits without a stop, C keeps
#    running. tvx-stats-look (the program's windows in one process, on a
#    virtual display of its own, with act 6's saved automatic login) opens the
#    statistics dialog from the main window, requests every tab, saves each
#    as stats-N-NAME.png and prints its rows; it fails when a page differs
#    from what the hosts sent. C ends after it.
# No display of the caller's is needed. Any failure exits nonzero with the
# reason.
set -euo pipefail

tree="$(cd "${1:?usage: run.sh BUILD_TREE}" && pwd)"
source="$(cd "$(dirname "$0")/../.." && pwd)"
limit=60 # seconds for any one thing to happen

fail() {
  echo "demo failed: $*" >&2
  exit 1
}

for program in tovix/libtovix.so tools/sample_host/sample_host tools/devserver/tvx-devserver \
  updater/QzUpdater framework/libsv.so tests/support/admin_driver/tvx-admin-driver \
  admin/ui/tovix-admin tools/demo/tvx-admin-look tools/demo/tvx-admin-publish \
  tools/demo/tvx-stats-look; do
  [[ -x "$tree/$program" || -f "$tree/$program" ]] || fail "$tree/$program is not built"
done

server_pid=""
host_pid=""
stats_hosts=() # the pids of act 8's hosts, "" once ended
folders=()
finish() {
  local status=$?
  # Everything below runs, whatever has already ended.
  set +e
  [[ -n "$host_pid" ]] && kill -KILL "$host_pid" 2>/dev/null
  for pid in "${stats_hosts[@]}"; do
    [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null
  done
  [[ -n "$server_pid" ]] && kill -TERM "$server_pid" 2>/dev/null
  # What the acts started from their folders (updaters, restarted hosts).
  for folder in "${folders[@]}"; do
    pkill -KILL -f "^$folder/" 2>/dev/null || true
    pkill -KILL -f "^/bin/sh $folder/" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  ((${#folders[@]} > 0)) || return 0
  if ((status != 0)); then
    echo "the demo's folders are kept:" >&2
    printf '  %s\n' "${folders[@]}" >&2
    return 0
  fi
  # A passing run keeps only its screenshots, in the build tree.
  local shots="$tree/demo-screenshots"
  rm -rf "$shots"
  mkdir -p "$shots"
  find "${folders[@]}" -maxdepth 1 -name '*.png' -exec cp {} "$shots/" \;
  rm -rf "${folders[@]}"
  echo "the demo's screenshots: $shots"
}
trap finish EXIT

# waits until the command succeeds; fails with the text after limit seconds
wait_for() {
  local what="$1"
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what: not within ${limit}s"
}

# Copies of the host, the library and the updater in the folder named. The
# updater's place holds a wrapper that notes its exit status, since the host,
# not this script, is its parent.
host_copies() {
  local folder="$1"
  mkdir -p "$folder"
  cp "$tree/tovix/libtovix.so" "$tree/tools/sample_host/sample_host" "$folder/"
  cp "$tree/updater/QzUpdater" "$folder/QzUpdater.bin"
  cat >"$folder/QzUpdater" <<WRAPPER
#!/bin/sh
"\$(dirname "\$0")/QzUpdater.bin" "\$@"
echo "exit \$?" >>"$folder/updater-exits.txt"
WRAPPER
  chmod 755 "$folder/QzUpdater"
  : >"$folder/updater-exits.txt"
}

# A fresh folder holding the host's copies.
new_folder() {
  run="$(mktemp -d /tmp/tovix-demo-XXXXXX)"
  folders+=("$run")
  host_copies "$run"
  cd "$run"
}

start_server() {
  "$tree/tools/devserver/tvx-devserver" --port 0 --http-port 0 --db "$run/devserver.db" \
    --ipc-name "tovix-demo-$$-$1" --sleep-conn 1 "${@:2}" >"$run/server.out" 2>"$run/server.err" &
  server_pid=$!
  # -s: the file is made by the server's process, which may not have started yet.
  wait_for "the stand-in server's port" grep -qs '^kvl port ' "$run/server.out"
  export TOVIX_KVL_SERVER="127.0.0.1:$(sed -n 's/^kvl port \([0-9]*\)$/\1/p' "$run/server.out")"
  http_port="$(sed -n 's/^http port \([0-9]*\)$/\1/p' "$run/server.out")"
}

stop_server() {
  kill -TERM "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=""
  ((status == 0)) || fail "the stand-in server exited with status $status"
}

# true once nothing started from the folder runs any more
folder_quiet() {
  ! pgrep -f "^$run/" >/dev/null && ! pgrep -f "^/bin/sh $run/" >/dev/null
}

updaters_ok() {
  [[ -s "$run/updater-exits.txt" ]] || fail "the updater did not run"
  if grep -vqx 'exit 0' "$run/updater-exits.txt"; then
    fail "the updater ended with $(grep -vx 'exit 0' "$run/updater-exits.txt" | head -1)"
  fi
}

# The administration requests the stand-in received, one line each.
# The login token is a secret: each distinct one is shown as <token N>.
server_requests() {
  echo "--- the requests the server received (class, address, cookie)"
  awk '$1 == "recv" && $3 ~ /^qz/ { cls = $3 }
       $1 == "post" { $1 = ""; $2 = ""; sub(/^  /, "")
         if (match($0, /__DTYNJY__=[^ ]+/)) {
           token = substr($0, RSTART + 11, RLENGTH - 11)
           if (!(token in seen)) seen[token] = ++tokens
           $0 = substr($0, 1, RSTART + 10) "<token " seen[token] ">" substr($0, RSTART + RLENGTH)
         }
         print "  " cls " " $0 }' "$run/server.out"
}

md5_of() { md5sum "$1" 2>/dev/null | cut -d' ' -f1 | tr a-f A-F || echo "(none)"; }

# The fragment uploads the stand-in recorded (its output, the second
# argument), one line each: module, fragment, from, to; modules are named
# through the first argument's "MD5 name" lines.
uploaded_fragments() {
  awk 'FNR == NR { md5 = $1; sub(/^[^ ]* /, ""); name[md5] = $0; next }
       $1 == "recv" && $3 == "qzUploadFrag" {
         for (i = 4; i <= NF; i++) { split($i, kv, "="); sub(/,$/, "", kv[2]); f[kv[1]] = kv[2] }
         print "  " name[f["mod_md5"]] " " f["frag_idx"] " " f["pos_from"] " " f["pos_to"]
       }' "$1" "$2"
}

# Version 2.0 in the folder named, and the host's folder at 1.0.
version_folder() {
  local version="$run/$1"
  mkdir -p "$version/plugins"
  { cat "$run/sample_host"; printf '\nversion 2.0 of the sample host\n'; } >"$version/sample_host"
  chmod 755 "$version/sample_host"
  for ((i = 0; i < 12000; i++)); do echo "settings of version 2.0, line $i"; done >"$version/data.txt"
  printf 'a plugin new in 2.0\n' >"$version/plugins/extra.txt"
  printf 'settings of version 1.0\n' >"$run/data.txt"
}

# The driver and the administration core's configuration in the folder named,
# pointed at the running stand-in, under a project name of this run.
admin_folder() {
  mkdir -p "$1/config"
  cp "$tree/framework/libsv.so" "$tree/tests/support/admin_driver/tvx-admin-driver" "$1/"
  cp "$source/admin/config/gui_default.xml" "$1/config/"
  sed -e "s/127\.0\.0\.1:8080/127.0.0.1:$http_port/" \
    -e "s|<project>tovix-admin</project>|<project>tovix-admin-demo-$$</project>|" \
    "$source/admin/config/qz_admin_root.xml" >"$1/config/qz_admin_root.xml"
}

echo "=== 1. Reports, and a new version the host declines"
new_folder
version_folder published
start_server 1 --allow-mode 4 --tovix-md5 "$(md5_of "$run/libtovix.so")" \
  --publish "$run/published" --publish-md5-local --publish-features "a darker theme"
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
  waitevent 66 "$limit" waitline stop cleanup <&3 >"$run/host.out" 2>&1 &
host_pid=$!
all_received() {
  for cls in kvRmtLog kvSuggest kvBugReport kvFeaturePoint kvCodePoint kvDebugPoint; do
    grep -q "^recv [0-9]* $cls " "$run/server.out" || return 1
  done
}
wait_for "the reports at the server" all_received
# The updater ends by itself once the host declined.
wait_for "the updater's end" test -s "$run/updater-exits.txt"
updaters_ok
echo go >&3
host_status=0
wait "$host_pid" || host_status=$?
host_pid=""
((host_status == 0)) || fail "the host exited with status $host_status"
if grep -E '^[a-z]+ = ' "$run/host.out" | grep -vq ' = 0 QZE_OK$'; then
  fail "a call of the host failed"
fi
wait_for "the updaters' end" folder_quiet
stop_server
echo "--- the host's calls and events"
grep -E '^([a-z]+ = |event )' "$run/host.out" || true
echo "--- what the stand-in server received (class: fields)"
sed -n 's/^recv [0-9]* \([A-Za-z]*\) class=[A-Za-z]*, /\1: /p' "$run/server.out"

echo
echo "=== 2. A producer submits version 2.0; the update road takes it (the host accepts, closes"
echo "===    and is restarted)"
new_folder
version_folder version
# Beside the host's files: an empty one and one whose name is not ASCII.
: >"$run/version/plugins/empty.dat"
printf 'notes of the plugins of version 2.0\n' >"$run/version/plugins/说明.txt"
mapfile -t modules < <(cd "$run/version" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
# The producer's account is the host's login, so the host's version check
# finds the project; the password stays in this script.
password="demo-$$-$RANDOM"
start_server 2s
admin_folder "$run/producer"
cp "$run/libtovix.so" "$run/producer/"
# In a folder of its own (no updater beside its library), ended by its steps.
status=0
(cd "$run/producer" && timeout "$limit" ./tvx-admin-driver --register "demo_user:$password" \
  create demo "$run/producer/projects/demo" linux \
  submit demo 2.0 "$run/version" "a darker theme" \
  grant demo 2.0 '.+' logout >"$run/submit.out" 2>&1) || status=$?
stop_server
mv "$run/server.out" "$run/submit-server.out"
if ((status != 0)); then
  grep -E '^(event|result|message)' "$run/submit.out" | sed 's/^/  /' >&2
  fail "the producer's driver exited with status $status"
fi
echo "--- the producer registers as demo_user, creates project demo, submits and grants"
grep -E '^(progress|result|list) ' "$run/submit.out" | sed 's/^/  /'
echo "--- the fragment ranges the stand-in stored (module, fragment, from, to; an empty file has none)"
for module in "${modules[@]}"; do
  echo "$(md5_of "$run/version/$module") $module"
done >"$run/version-md5s.txt"
uploaded_fragments "$run/version-md5s.txt" "$run/submit-server.out"
grep -q ' qzUploadFrag .*frag_idx=3,' "$run/submit-server.out" || fail "data.txt was not sent in fragments"
echo "--- the stand-in's store, a file under each module's MD5 (module, MD5)"
for module in "${modules[@]}"; do
  md5="$(md5_of "$run/version/$module")"
  echo "  $module $md5"
  [[ "$(md5_of "$run/devserver.db.store/$md5")" == "$md5" ]] || fail "the store lacks $module"
done

# The same state, now with the update settings the granted version is
# described with; no --publish: the grant is the only version there is.
# The updater and the host it restarts have their standard streams on
# /dev/null: the restarted host writes its lines to a file of its own.
printf 'output %s init start demo_user demo 2.0 waitevent 65 %d stop cleanup\n' \
  "$run/restarted.out" "$limit" >"$run/restart.txt"
echo "--- the host folder before (file, MD5, submitted MD5)"
for module in "${modules[@]}"; do
  echo "$module $(md5_of "$run/$module") $(md5_of "$run/version/$module")"
done
start_server 2 --allow-mode 4 --tovix-md5 "$(md5_of "$run/libtovix.so")" --publish-md5-local \
  --publish-close sample_host --max-wait-close 30 --backup-type 2 --backup-dir backup \
  --restart-host --restart-param "@$run/restart.txt"
./sample_host init start demo_user demo 1.0 waitevent 70 "$limit" >"$run/host.out" 2>&1 &
host_pid=$!
host_status=0
wait "$host_pid" || host_status=$?
host_pid=""
((host_status == 0)) || fail "the host exited with status $host_status"
# -s: the restarted host makes the file once it runs.
wait_for "the restarted host's end" grep -qs '^cleanup = ' "$run/restarted.out"
wait_for "the restarted host's end" folder_quiet
updaters_ok
stop_server
echo "--- the host's events (the first host, then the restarted one; 66's modules one a line)"
grep -hE '^event ' "$run/host.out" "$run/restarted.out" | sed 's/ \[/\n  [/g'
new_version="$(grep -m1 '^event 66 ' "$run/host.out")" || fail "no event 66 (a new version)"
[[ "$new_version" == *" version=2.0 modules=${#modules[@]} "* ]] ||
  fail "event 66 does not name version 2.0 of ${#modules[@]} modules"
for module in "${modules[@]}"; do
  [[ "$new_version" == *"[$module "* ]] || fail "event 66 does not list $module"
done
echo "--- the fragment ranges served (module, from, to)"
sed -n 's/^recv [0-9]* qzDownloadFrag .*mod_id=\([0-9]*\), pos_from=\([0-9]*\), pos_to=\([0-9]*\).*/\1 \2 \3/p' \
  "$run/server.out"
echo "--- the updater's lines (from its run log ./log/qzupdater.log, without the time)"
cut -f2- "$run/log/qzupdater.log" | tr -d '\r' >"$run/updater.out"
grep -E "^(update ins|ins  success|backup success|restart parent process|qzupdater run successfully)" \
  "$run/updater.out" || fail "the updater's lines are missing"
grep -q '^restart parent process .* success' "$run/updater.out" || fail "the host was not restarted"
echo "--- the backup archive"
archive="$(ls "$run"/backup/*.zip 2>/dev/null | head -1)"
[[ -n "$archive" ]] || fail "no backup archive"
unzip -l "$archive"
echo "--- the host folder after (file, MD5, submitted MD5)"
for module in "${modules[@]}"; do
  echo "$module $(md5_of "$run/$module") $(md5_of "$run/version/$module")"
  [[ "$(md5_of "$run/$module")" == "$(md5_of "$run/version/$module")" ]] || fail "$module was not updated"
done
echo "--- the restarted host's first lines"
grep -E '^([a-z]+ = |event )' "$run/restarted.out" | head -5

echo
echo "=== 3. The second mode: reports left queued at unload, delivered by QzUpdater"
new_folder
drop=()
for cls in kvRmtLog kvSuggest kvBugReport kvFeaturePoint kvCodePoint kvDebugPoint kvProgBehavior; do
  drop+=(--on "$cls=close")
done
start_server 3 --allow-mode 0 "${drop[@]}"
mkfifo "$run/go"
exec 4<>"$run/go"
./sample_host init start demo_user demo 1.0 \
  rmtlog INFO shutdown "left in the queue" \
  suggest "queued while offline" \
  bug "queued crash report" \
  waitline stop cleanup <&4 >"$run/host.out" 2>&1 &
host_pid=$!
# Once the server has let the host in, its unload hands the queue over.
wait_for "the host's login" grep -qs 'InitTovixConnection = SRV_RESP_OK' "$run/host.out"
echo go >&4
host_status=0
wait "$host_pid" || host_status=$?
host_pid=""
((host_status == 0)) || fail "the host exited with status $host_status"
wait_for "the updater's end" test -s "$run/updater-exits.txt"
wait_for "the updater's end" folder_quiet
updaters_ok
stop_server
echo "--- the records QzUpdater delivered (class, batch, fields)"
sed -n 's/^recv [0-9]* \([A-Za-z]*\) batch \([0-9]*\) class=[A-Za-z]*, /\1 (batch \2): /p' \
  "$run/server.out" | cut -c1-160
grep -q ' batch [0-9]* class=kvBugReport' "$run/server.out" || fail "the queued reports were not delivered"

echo
echo "=== 4. The administration core: login, the project list, automatic login"
new_folder
mkdir -p "$run/modules/alpha/lib" "$run/modules/beta"
printf 'alpha main\n' >"$run/modules/alpha/main.bin"
printf 'alpha library\n' >"$run/modules/alpha/lib/extra.bin"
printf 'beta main\n' >"$run/modules/beta/main.bin"
start_server 4 --account demo_producer:demo-secret --project demo_producer:alpha:1.0 \
  --project demo_producer:beta:2.0 --project-modules "alpha=$run/modules/alpha" \
  --project-modules "beta=$run/modules/beta"
admin_folder "$run"
driver_lines() { grep -E '^(event|logged-|project |login questions)' "$1" | sed 's/^/  /'; }
status=0
timeout "$limit" ./tvx-admin-driver --login demo_producer:demo-secret:save:auto \
  >"$run/driver1.out" 2>&1 || status=$?
((status == 0)) || fail "the first run of the driver exited with status $status"
echo "--- first run: the login dialog answered by the scripted port"
driver_lines "$run/driver1.out"
status=0
timeout "$limit" ./tvx-admin-driver >"$run/driver2.out" 2>&1 || status=$?
((status == 0)) || fail "the second run of the driver exited with status $status"
echo "--- second run: the saved automatic login, no question"
driver_lines "$run/driver2.out"
grep -qx 'login questions 0' "$run/driver2.out" || fail "the second run asked for a login"
stop_server
server_requests
grep -q '^recv [0-9]* kvTovixConnect ' "$run/server.out" || fail "the driver's library did not connect"

echo
echo "=== 5. The administration program's main window, under a virtual display"
# The folder of act 4 with its saved automatic login; the stand-in restarts on
# the same state with a project of each "open to" kind and a few installed
# copies, so every cell of the project list has something to show.
cp "$tree/admin/ui/tovix-admin" "$run/"
start_server 5 --account demo_producer:demo-secret \
  --project demo_producer:alpha:1.0 --project-open 'alpha=.+' \
  --project demo_producer:beta:2.0 --project-open 'beta=' \
  --project demo_producer:gamma:1.5 --project-open 'gamma=demo-prg-1|demo-prg-2' \
  --program alpha=copy-1:today:online --program alpha=copy-2:today --program gamma=copy-3
sed -i -e "s/127\.0\.0\.1:[0-9]*/127.0.0.1:$http_port/" "$run/config/qz_admin_root.xml"
caption="$(sed -n 's:.*<caption>\(.*\)</caption>.*:\1:p' "$run/config/qz_admin_root.xml")"
title="$caption - 【demo_producer-已登录】"
echo "projects: alpha open to all (.+), beta to none (empty), gamma to demo-prg-1|demo-prg-2"
echo "waiting for the window titled '$title'"
# Inside the virtual display: the program in the background, its look, then
# SIGTERM, which must close it in order with status 0.
cat >"$run/window-act.sh" <<'INNER'
#!/usr/bin/env bash
set -uo pipefail
run="$1" look="$2" title="$3" limit="$4"
NO_AT_BRIDGE=1 "$run/tovix-admin" >"$run/admin.out" 2>"$run/admin.err" &
pid=$!
trap '[[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null' EXIT
ended_early() {
  kill -0 "$pid" 2>/dev/null && return 1
  local status=0
  wait "$pid" || status=$?
  pid=""
  echo "tovix-admin ended early with status $status" >&2
}
# A program that ends while the look waits fails the act at once.
"$look" "$title" "$run/admin-main-window.png" --limit 20 &
look_pid=$!
while kill -0 "$look_pid" 2>/dev/null; do
  if ended_early; then
    kill -TERM "$look_pid" 2>/dev/null
    exit 1
  fi
  sleep 0.1
done
wait "$look_pid" || exit 1
ended_early && exit 1
kill -TERM "$pid"
for ((i = 0; i < limit * 10; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "tovix-admin did not end within ${limit}s of SIGTERM" >&2
  exit 1
fi
status=0
wait "$pid" || status=$?
pid=""
if ((status != 0)); then
  echo "tovix-admin ended with status $status after SIGTERM" >&2
  exit 1
fi
INNER
status=0
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$run/window-act.sh" "$run" \
  "$tree/tools/demo/tvx-admin-look" "$title" "$limit" >"$run/window-act.out" 2>&1 || status=$?
if ((status != 0)); then
  sed 's/^/  /' "$run/window-act.out" >&2
  echo "  the program's last lines ($run/admin.err):" >&2
  tail -5 "$run/admin.err" 2>/dev/null | sed 's/^/    /' >&2
  fail "the window act exited with status $status"
fi
echo "--- the main window, logged in with its lists filled, saved as"
sed 's/^/  /' "$run/window-act.out"
[[ -s "$run/admin-main-window.png" ]] || fail "no screenshot"
wait_for "the log-out at the server" grep -q '^recv [0-9]* qzLogOut ' "$run/server.out"
stop_server
server_requests
for cls in qzIntroduce qzLogin qzQueryFeatureUpdate qzLogOut; do
  grep -q "^recv [0-9]* $cls " "$run/server.out" || fail "no $cls request from tovix-admin"
done

echo
echo "=== 6. Publishing a new version from the update dialog, under a virtual display"
new_folder
# A version must carry the service library, in a build the server knows.
start_server 6 --account demo_producer:demo-secret --tovix-hist "$(md5_of "$run/libtovix.so")"
admin_folder "$run"
cp "$tree/tools/demo/tvx-admin-publish" "$run/"
app="$run/app"
mkdir -p "$app"
cp "$run/libtovix.so" "$app/"
printf 'the demo application\n' >"$app/readme.txt"
for ((i = 0; i < 9000; i++)); do echo "settings of version 1.0, line $i"; done >"$app/data.txt"
printf 'notes that version 2.0 drops\n' >"$app/old-notes.txt"
status=0
timeout "$limit" ./tvx-admin-driver --login demo_producer:demo-secret:save:auto \
  create demo-publish "$app" linux submit demo-publish 1.0 "$app" "the first version" \
  >"$run/first.out" 2>&1 || status=$?
if ((status != 0)); then
  grep -E '^(event|result|message)' "$run/first.out" | sed 's/^/  /' >&2
  fail "the driver's first version exited with status $status"
fi
echo "--- the driver submitted $app as version 1.0 of demo-publish"
grep -E '^result ' "$run/first.out" | sed 's/^/  /'
# The second version: one file changed, one added, one deleted.
for ((i = 0; i < 9000; i++)); do echo "settings of version 2.0, line $i"; done >"$app/data.txt"
printf 'what changed in 2.0\n' >"$app/changes.txt"
rm "$app/old-notes.txt"
echo "--- locally: data.txt changed, changes.txt added, old-notes.txt deleted; readme.txt and"
echo "    libtovix.so kept"
# Only what the stand-in receives from here on is this act's.
first_lines="$(wc -l <"$run/server.out")"
status=0
(cd "$run" && NO_AT_BRIDGE=1 timeout $((limit + 30)) xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$run/tvx-admin-publish" demo-publish "$app" 2.0 "a darker theme" "$run/admin-project-update.png" \
  --limit "$limit") >"$run/publish.out" 2>"$run/publish.err" || status=$?
if ((status != 0)); then
  sed -n 's/^publish| /  /p' "$run/publish.out" >&2
  grep -v '^Gtk-' "$run/publish.err" | tail -5 | sed 's/^/  /' >&2
  fail "tvx-admin-publish exited with status $status"
fi
echo "--- tvx-admin-publish: the update dialog's steps"
sed -n 's/^publish| /  /p' "$run/publish.out"
[[ -s "$run/admin-project-update.png" ]] || fail "no screenshot of the update dialog"
wait_for "the log-out at the server" grep -q '^recv [0-9]* qzLogOut ' "$run/server.out"
stop_server
tail -n +$((first_lines + 1)) "$run/server.out" >"$run/publish-server.out"
for module in libtovix.so readme.txt data.txt changes.txt; do
  echo "$(md5_of "$app/$module") $module"
done >"$run/app-md5s.txt"
echo "--- the fragment ranges the stand-in stored for 2.0 (module, fragment, from, to)"
uploaded_fragments "$run/app-md5s.txt" "$run/publish-server.out"
grep -q ' qzUploadFrag .*frag_idx=1,' "$run/publish-server.out" ||
  fail "the changed data.txt was not sent in fragments"
echo "--- the grant the stand-in received (project, version, open to)"
awk '$1 == "recv" && $3 == "qzAUdpToPrg" {
       for (i = 4; i <= NF; i++) { split($i, kv, "="); sub(/,$/, "", kv[2]); f[kv[1]] = kv[2] }
       print "  " f["project"] " " f["version"] " " f["reg_allow"]
     }' "$run/publish-server.out"
grep -q '^recv [0-9]* qzAUdpToPrg .*version=2\.0,' "$run/publish-server.out" ||
  fail "the stand-in received no grant of version 2.0"
# The framework services: tvx-sv-services loads libsv.so in a fresh folder and
# runs each service behind the root's slots once (interned texts, a launched
# record copy, debug reports, timers, deferred calls, the object cache, an
# observed group saved as XML). Its lines are printed, then the locks the
# services registered and the threads they named, as the lock and thread
# reports it wrote show them. No server and no display.
services_act() {
  local tool="$tree/tools/sv_services/tvx-sv-services"
  [[ -x "$tool" ]] || fail "$tool is not built"
  local folder status=0
  folder="$(mktemp -d /tmp/tovix-demo-XXXXXX)"
  folders+=("$folder")
  echo
  echo "=== 7. The framework services of libsv.so, through the root's slots"
  (cd "$folder" && timeout "$limit" "$tool" "$tree/framework/libsv.so") \
    >"$folder/services.out" 2>"$folder/services.err" || status=$?
  sed 's/^/  /' "$folder/services.out"
  if ((status != 0)); then
    sed 's/^/  /' "$folder/services.err" >&2
    fail "tvx-sv-services exited with status $status"
  fi
  echo "--- the services' locks, from the lock report"
  grep -E '^lock: (CStringPool|CEasyDebugReport|CEasyTimer|CCachedObjectFactory|CDataDrivenEngine|CAsyncInvoker) ' \
    "$folder/lock_report.txt" | tr -d '\r' | sed 's/^/  /'
  echo "--- the services' named threads, from the thread report"
  grep '^thread: ' "$folder/thread_report.txt" | tr -d '\r' | sed 's/^/  /'
}
services_act

echo
echo "=== 8. The statistics of three demo hosts in the program's dialog, under a virtual display"
# Act 6's folder holds the saved automatic login; a fresh stand-in holds the
# account and the project the hosts report for.
admin_run="$run"
new_folder
stats_project=demo-stats
start_server 8 --account demo_producer:demo-secret --project "demo_producer:$stats_project:1.0"
sed -i -e "s/127\.0\.0\.1:[0-9]*/127.0.0.1:$http_port/" "$admin_run/config/qz_admin_root.xml"
cp "$tree/tools/demo/tvx-stats-look" "$admin_run/"
# What each host sends (identity, how it ends, feature and comment, log type,
# keyword and text), one a line: the hosts' steps come from it, and
# tvx-stats-look holds the dialog's pages against it. A stops and cleans up,
# so its normal exit record comes through its QzUpdater; B exits without a
# stop (an abnormal end) once A's updater let go of the single-instance name,
# which is per login and project; C keeps running until the dialog is read.
printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
  A normal open_A "opened by A" INFO key "log line of A" \
  B abnormal open_B "opened by B" INFO key "log line of B" \
  C running open_C "opened by C" INFO key "log line of C" >"$run/sent.txt"
stats_fds=()
recv_count() { grep -c "^recv [0-9]* $1 " "$run/server.out" || true; }
reports_in() {
  for cls in kvFeaturePoint kvRmtLog kvDebugPoint; do
    (($(recv_count "$cls") == $1)) || return 1
  done
}
while IFS=$'\t' read -r iden end feature comment log_type log_keyword log_text; do
  host_copies "$run/host-$iden"
  mkfifo "$run/host-$iden/go"
  exec {fd}<>"$run/host-$iden/go"
  stop=(stop cleanup)
  [[ "$end" == normal ]] || stop=()
  (cd "$run/host-$iden" && exec "$run/host-$iden/sample_host" init iden "$iden" \
    start demo_producer "$stats_project" 1.0 \
    feature "$feature" "$comment" rmtlog "$log_type" "$log_keyword" "$log_text" \
    suggest "a suggestion of $iden" bug "a bug of $iden" codepoint main.c 42 \
    debug "a debug point of $iden" waitline "${stop[@]}") <&$fd >"$run/host-$iden.out" 2>&1 &
  stats_hosts+=($!)
  stats_fds+=("$fd")
  # One host at a time, so the pages list the hosts in this order.
  wait_for "the reports of host $iden" reports_in "${#stats_hosts[@]}"
done <"$run/sent.txt"
# Lets host i (0-based) end; waits for its status 0, its updater's end and
# the exit record the stand-in received (the behavior's number).
end_host() {
  local i="$1" iden="$2" behavior="$3" status=0
  echo go >&"${stats_fds[$i]}"
  wait "${stats_hosts[$i]}" || status=$?
  stats_hosts[$i]=""
  ((status == 0)) || fail "host $iden exited with status $status"
  wait_for "the updater of host $iden" test -s "$run/host-$iden/updater-exits.txt"
  wait_for "the exit record of host $iden" \
    grep -q "^recv [0-9]* kvProgBehavior .*behavior=$behavior" "$run/server.out"
}
end_host 0 A BHV_EXIT_NORMAL
end_host 1 B BHV_EXIT_ABNORMAL
echo "--- the starts and ends the stand-in received (program, run, behavior)"
awk '$1 == "recv" && $3 == "kvProgBehavior" {
       for (i = 4; i <= NF; i++) { split($i, kv, "="); sub(/,$/, "", kv[2]); f[kv[1]] = kv[2] }
       print "  " f["prg_id"] " " f["qz_life_cycle"] " " f["behavior"]
     }' "$run/server.out"
status=0
(cd "$admin_run" && NO_AT_BRIDGE=1 timeout $((limit + 60)) xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$admin_run/tvx-stats-look" "$stats_project" "$run/sent.txt" "$run" --limit "$limit") \
  >"$run/look.out" 2>"$run/look.err" || status=$?
# C ends now: a line lets it go; its updater ends by itself.
echo go >&"${stats_fds[2]}"
c_status=0
wait "${stats_hosts[2]}" || c_status=$?
stats_hosts[2]=""
if ((status != 0)); then
  sed -n 's/^look| /  /p' "$run/look.out" >&2
  grep -v '^Gtk-' "$run/look.err" | tail -20 | sed 's/^/  /' >&2
  fail "tvx-stats-look exited with status $status"
fi
((c_status == 0)) || fail "host C exited with status $c_status"
wait_for "the hosts' updaters' end" folder_quiet
stop_server
echo "--- tvx-stats-look: each tab requested, its rows (cells by column name) and its picture"
sed -n 's/^look| /  /p' "$run/look.out"
for tab in 1-summary 2-accounts 3-online 4-history 5-features 6-logs; do
  [[ -s "$run/stats-$tab.png" ]] || fail "no picture of the tab $tab"
done

echo "demo done"
