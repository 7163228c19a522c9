#!/usr/bin/env bash
# Boots the Debian package under a real systemd: an overlay of the install
# test's root (scripts/package-root.sh) with the package installed is booted
# with systemd-nspawn on the host's network, the agent pointed at a
# development control plane on loopback (enrolment masked, the node's id and
# secret set in /etc/default/quorvex-node), and the node's units are checked
# from inside the container (nsenter into its init):
#   - the agent unit is active and starts the document's channels as
#     quorvex-ffmpeg@<slug>.service through the sudo rule; the workers run as
#     quorvex, write their telemetry, and the control plane receives health;
#   - kill -9 of the agent: systemd restarts it, the channels are untouched;
#   - a raised generation restarts that channel alone;
#   - stopping the agent leaves the channels running;
#   - a channel removed from the document is stopped;
#   - the agent is ready only after its first reconciliation (Type=notify),
#     and a stalled agent (kill -STOP) is restarted by its watchdog with its
#     channels untouched;
#   - with the stream monitors on, a udp_ts channel fed a real multicast
#     stream, which its worker reads beside the monitors, stays live with its tables and output bitrate in its health,
#     goes to its slate when its input stops and comes back live when it
#     returns; with the analyser missing it stays live, the agent logs one
#     error and counts the failed starts;
#   - a channel whose ffmpeg keeps failing leaves ffmpeg's error in its unit's
#     journal and is counted as failing in the status line and /metrics;
#   - the agent's lines about one channel carry its journal fields, and a
#     match on one channel returns that channel's lines alone;
#   - poweroff ends the container cleanly.
#   scripts/package-boot-test.sh [DEB]   (default: the newest in build-deb/)
# Every wait is bounded; a failure prints the journal of the node's units.
# Exits 77 when this machine cannot boot a container (not root, no
# systemd-nspawn or nsenter, no mount namespace): the caller decides.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/package-root.sh
. scripts/package-root.sh

skip() {
  echo "package-boot-test: SKIPPED: $*" >&2
  exit 77
}
die() {
  echo "package-boot-test: $*" >&2
  exit 1
}

package_prepare "${1:-}"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container)"
command -v nsenter >/dev/null || skip "no nsenter (package util-linux)"

# Generous: a loaded two-core machine boots, restarts and stops slowly.
timeout=${QUORVEX_BOOT_TEST_TIMEOUT:-90}
node=boot-node
secret=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')

package_root "$deb"

[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quorvex-devcp >/dev/null

work=$(mktemp -d /tmp/quorvex-boot-test.XXXXXX)
r=$work/root
nspawn_pid=
leader=
devcp_pid=
sender_pid=
cleanup() {
  set +e
  [ -n "$sender_pid" ] && kill -TERM "$sender_pid" 2>/dev/null && wait "$sender_pid" 2>/dev/null
  # Killing the container's init ends every process of the container.
  [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
  [ -n "$nspawn_pid" ] && kill -TERM "$nspawn_pid" 2>/dev/null && wait "$nspawn_pid" 2>/dev/null
  [ -n "$devcp_pid" ] && kill -TERM "$devcp_pid" 2>/dev/null && wait "$devcp_pid" 2>/dev/null
  mountpoint -q "$r" && umount -l "$r"
  rm -rf "$work"
}
trap cleanup EXIT

# --- the container ---------------------------------------------------------------
# in_ct CMD...: CMD inside the booted container, as root.
in_ct() {
  nsenter --target "$leader" --mount --uts --ipc --net --pid -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"
}
unit_prop() { in_ct systemctl show -p "$2" --value "$1"; }
# Output is matched from a variable, never through "| grep -q": grep -q stops
# reading at its first match, the writer dies of SIGPIPE, and pipefail makes
# that a failed check once the output outgrows the pipe.

# What went wrong, with the journal of the node's units and sudo's record.
fail() {
  echo "package-boot-test: FAILED: $*" >&2
  if [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null; then
    echo "--- journal of the node's units" >&2
    in_ct journalctl -b --no-pager -o short-monotonic -u quorvex-node.service \
      -u 'quorvex-ffmpeg@*' -u dbus.service | tail -n 150 >&2 || true
    echo "--- sudo" >&2
    in_ct journalctl -b --no-pager -o short-monotonic -t sudo | tail -n 30 >&2 || true
    echo "--- failed units" >&2
    in_ct systemctl --failed --no-pager >&2 || true
  fi
  echo "--- container console (last lines)" >&2
  tail -n 40 "$work/console.log" >&2 || true
  # Again at the end, where a log cut to its last lines still shows it.
  echo "package-boot-test: FAILED: $*" >&2
  exit 1
}

# wait_for WHAT CMD...: until CMD succeeds, at most $timeout seconds.
wait_for() {
  local what=$1 deadline=$((SECONDS + timeout))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what: not within ${timeout}s"
    sleep 0.5
  done
}

# The pid of the container's init: the child of nspawn that is pid 1 of its
# own namespace (while nspawn sets up, its child is not that yet).
find_leader() {
  local c ns
  for c in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
    ns=$(grep '^NSpid:' "/proc/$c/status" 2>/dev/null) || continue
    if [ "${ns##*[[:space:]]}" = 1 ]; then
      leader=$c
      return 0
    fi
  done
  return 1
}

unit_is() { [ "$(unit_prop "$1" ActiveState)" = "$2" ]; }
main_pid() { unit_prop "quorvex-ffmpeg@$1.service" MainPID; }
channel() { echo "quorvex-ffmpeg@$1.service"; }

# A unit's processes, one "user command" a line, found by their cgroup.
unit_procs() {
  in_ct sh -c 'for d in /proc/[0-9]*; do
      grep -qsF "/$1" "$d/cgroup" && echo "$(stat -c %U "$d") $(cat "$d/comm")"
    done; true' _ "$1"
}

# sudo's record of the agent's command for a unit, counted.
sudo_count() {
  in_ct journalctl -b --no-pager -o cat -t sudo |
    grep -c "quorvex : .*USER=root ; COMMAND=/usr/bin/systemctl $1 $(channel "$2")\$" || true
}

# --- control plane -------------------------------------------------------------
mkdir -p "$work/cp"
cat >"$work/cp/config.json" <<JSON
{"nodes":[{"id":"$node","secret":"$secret","desired":"$node.json"}]}
JSON
# document GENERATION_OF_ONE SLUG...: the channels named, written atomically.
# The worker's ffmpeg encodes a tiny test picture to /dev/null. Slug
# "three" is the monitored channel: its input is a UDP stream on loopback
# (monitor_document), and the document turns the stream monitors on.
monitors=''
document() {
  local gen=$1 sep='' pipelines=''
  shift
  for slug in "$@"; do
    local g=1
    [ "$slug" = one ] && g=$gen
    case "$slug" in
      three | bad)
        [ "$slug" = three ] && pipelines+="$sep$three" || pipelines+="$sep$bad"
        sep=,
        continue
        ;;
    esac
    pipelines+="$sep"'{"id":"pl-'$slug'","slug":"'$slug'","channel_id":"ch-'$slug'",
     "generation":'$g',"resolved_backend":"software","input":{"kind":"lavfi"},
     "renditions":[{"height":null,"cap_kbps":100}],"audio_kbps":0,
     "argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re","-f","lavfi",
       "-i","testsrc=size=160x90:rate=5","-c:v","mpeg2video","-b:v","100k",
       "-progress","pipe:1","-stats_period","1","-f","mpegts","-y","/dev/null"]}'
    sep=,
  done
  cat >"$work/cp/$node.json.tmp" <<JSON
{"node_id":"$node",
 "settings":{"agent_interval_seconds":1,"health_interval_seconds":1,"desired_repull_interval_seconds":1$monitors},
 "pipelines":[$pipelines]}
JSON
  mv -f "$work/cp/$node.json.tmp" "$work/cp/$node.json"
}
document 1 one two
build/tools/devcp/quorvex-devcp --config "$work/cp/config.json" --ca-out "$work/cp/ca.pem" \
  --listen 127.0.0.1:0 --port-file "$work/cp/port" 2>"$work/cp/devcp.log" &
devcp_pid=$!
wait_for "control plane listening" test -s "$work/cp/port"
port=$(cat "$work/cp/port")
cp_health() {
  curl -sS --fail --cacert "$work/cp/ca.pem" -H "Authorization: Bearer $secret" \
    "https://127.0.0.1:$port/admin/node/$node/health"
}

# --- the root: the package installed, pointed at the control plane -------------
step "install the package"
mkdir -p "$r" "$work/upper" "$work/ovl"
mount -t overlay overlay -o "lowerdir=$deproot,upperdir=$work/upper,workdir=$work/ovl" "$r"
cp "$deb" "$r/tmp/quorvex-node.deb"
chrooted "$r" env DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/quorvex-node.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
rm "$r/tmp/quorvex-node.deb"
install -D -m 0644 "$work/cp/ca.pem" "$r/etc/quorvex/cp-ca.pem"
# The node endpoint shares the host's network: a free loopback port.
endpoint=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Later assignments win; the secret makes the file root's alone.
cat >>"$r/etc/default/quorvex-node" <<ENV
QUORVEX_CONTROL_PLANE_URL=https://127.0.0.1:$port
QUORVEX_CP_CA_FILE=/etc/quorvex/cp-ca.pem
QUORVEX_PREVIEW_ADDR=127.0.0.1:$endpoint
QUORVEX_NODE_ID=$node
QUORVEX_NODE_SECRET=$secret
ENV
chmod 0600 "$r/etc/default/quorvex-node"
ln -sf /dev/null "$r/etc/systemd/system/quorvex-enrol.service"

# --- boot ------------------------------------------------------------------------
step "boot"
systemd-nspawn --keep-unit --register=no --console=read-only -D "$r" -b \
  >"$work/console.log" 2>&1 </dev/null &
nspawn_pid=$!
deadline=$((SECONDS + timeout))
until find_leader; do
  kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn ended during boot"
  [ "$SECONDS" -lt "$deadline" ] || fail "no container init within ${timeout}s"
  sleep 0.2
done
booted() { grep -Eqx 'running|degraded' <<<"$(in_ct systemctl is-system-running)"; }
wait_for "boot finished" booted

# --- the agent starts the channels through sudo --------------------------------
step "agent and channels"
wait_for "quorvex-node.service active" unit_is quorvex-node.service active
for slug in one two; do
  wait_for "$(channel $slug) active" unit_is "$(channel $slug)" active
  [ "$(sudo_count start $slug)" -ge 1 ] ||
    fail "$(channel $slug) was not started through sudo by quorvex"
done
procs=$(unit_procs "$(channel one)")
grep -qx 'quorvex quorvex-node' <<<"$procs" || fail "no worker of channel one runs as quorvex: $procs"
grep -qx 'quorvex ffmpeg' <<<"$procs" || fail "no ffmpeg of channel one runs as quorvex: $procs"
grep -qv '^quorvex ' <<<"$procs" && fail "channel one runs processes of another user: $procs"
worker_exe=$(in_ct readlink "/proc/$(main_pid one)/exe")
[ "$worker_exe" = /usr/lib/quorvex-node/quorvex-node-worker ] || fail "channel one's worker runs $worker_exe"
for slug in one two; do
  wait_for "telemetry of $slug" in_ct test -s "/run/quorvex/health/pl-$slug.health.json"
done
cp_has_health() { grep -Eq '"pipeline_id": ?"pl-one"' <<<"$(cp_health)"; }
wait_for "health with channel one at the control plane" cp_has_health

# Readiness: the agent's unit is Type=notify, so it became active only when
# the agent said READY after its first reconciliation; its status line
# counts the channels.
[ "$(unit_prop quorvex-node.service Type)" = notify ] ||
  fail "quorvex-node.service is Type=$(unit_prop quorvex-node.service Type), not notify"
status_live() { grep -Eq '^2 live, 0 slate, 0 off-air' <<<"$(unit_prop quorvex-node.service StatusText)"; }
wait_for "status line of quorvex-node.service counts 2 live channels" status_live

# Channels must not move while the agent comes and goes: their pids and
# restart counts before, compared after each step.
pids_of() {
  local slug
  for slug in "$@"; do echo "$slug $(main_pid "$slug") $(unit_prop "$(channel "$slug")" NRestarts)"; done
}
# A few of the agent's one-second passes, so that a wrong restart would show.
settle() { sleep 3; }

# --- kill -9 of the agent --------------------------------------------------------
step "kill -9 of the agent"
before=$(pids_of one two)
agent=$(unit_prop quorvex-node.service MainPID)
[ "$agent" -gt 0 ] || fail "quorvex-node.service has no main pid"
in_ct sh -c 'kill -KILL "$1"' _ "$agent"
restarted() {
  [ "$(unit_prop quorvex-node.service NRestarts)" = 1 ] && unit_is quorvex-node.service active &&
    [ "$(unit_prop quorvex-node.service MainPID)" != "$agent" ]
}
wait_for "quorvex-node.service restarted by systemd (NRestarts 1)" restarted
settle
after=$(pids_of one two)
[ "$after" = "$before" ] || fail "channels moved when the agent was killed: before: $before; after: $after"
if grep -qv ' 0$' <<<"$after"; then fail "channels restarted by systemd: $after"; fi

# --- a raised generation restarts that channel alone -----------------------------
step "generation of channel one raised"
one=$(main_pid one)
two=$(pids_of two)
document 2 one two
one_moved() { unit_is "$(channel one)" active && [ "$(main_pid one)" != "$one" ] && [ "$(main_pid one)" != 0 ]; }
wait_for "channel one restarted" one_moved
[ "$(sudo_count restart one)" = 1 ] || fail "channel one was not restarted once through sudo"
settle
[ "$(pids_of two)" = "$two" ] || fail "channel two moved: before: $two; after: $(pids_of two)"
[ "$(sudo_count restart two)" = 0 ] || fail "channel two was restarted"

# --- stopping the agent leaves the channels running ------------------------------
step "systemctl stop quorvex-node"
before=$(pids_of one two)
in_ct systemctl stop quorvex-node.service
unit_is quorvex-node.service inactive || fail "quorvex-node.service is $(unit_prop quorvex-node.service ActiveState)"
settle
after=$(pids_of one two)
[ "$after" = "$before" ] || fail "channels moved when the agent stopped: before: $before; after: $after"
for slug in one two; do unit_is "$(channel $slug)" active || fail "$(channel $slug) stopped with the agent"; done

# --- a channel removed from the document is stopped ------------------------------
step "channel two removed"
in_ct systemctl start quorvex-node.service
one=$(pids_of one)
document 2 one
# The worker ends with status 1 on SIGTERM today, so a stopped channel's
# unit may read "failed" rather than "inactive": both are stopped.
stopped() { unit_is "$1" inactive || unit_is "$1" failed; }
wait_for "channel two stopped" stopped "$(channel two)"
[ "$(sudo_count stop two)" = 1 ] || fail "channel two was not stopped through sudo"
[ "$(pids_of one)" = "$one" ] || fail "channel one moved: before: $one; after: $(pids_of one)"
in_ct test ! -e /run/quorvex/health/pl-two.health.json || fail "channel two's telemetry is left behind"

# --- a stalled agent is restarted by the watchdog ---------------------------------
step "watchdog: kill -STOP of the agent"
# A short period for the test; the package's own is minutes.
in_ct mkdir -p /run/systemd/system/quorvex-node.service.d
in_ct sh -c 'printf "[Service]\nWatchdogSec=10s\nTimeoutAbortSec=5s\n" \
  >/run/systemd/system/quorvex-node.service.d/watchdog.conf'
in_ct systemctl daemon-reload
# For a notify unit, restart returns once the new agent has said READY.
in_ct systemctl restart quorvex-node.service || fail "quorvex-node.service did not restart"
unit_is quorvex-node.service active || fail "quorvex-node.service is $(unit_prop quorvex-node.service ActiveState)"
before=$(pids_of one)
restarts=$(unit_prop quorvex-node.service NRestarts)
agent=$(unit_prop quorvex-node.service MainPID)
in_ct sh -c 'kill -STOP "$1"' _ "$agent"
watchdog_restarted() {
  [ "$(unit_prop quorvex-node.service NRestarts)" -gt "$restarts" ] &&
    unit_is quorvex-node.service active && [ "$(unit_prop quorvex-node.service MainPID)" != "$agent" ]
}
wait_for "stalled quorvex-node.service restarted by its watchdog" watchdog_restarted
grep -q 'Watchdog timeout' <<<"$(in_ct journalctl -b --no-pager -o cat -u quorvex-node.service)" ||
  fail "quorvex-node.service was restarted, but not by its watchdog"
settle
[ "$(pids_of one)" = "$before" ] || fail "channel one moved with the watchdog: before: $before; after: $(pids_of one)"

# --- the stream monitors on a real stream ----------------------------------------
step "stream monitors: a udp_ts channel on a real stream"
# The input is a multicast group, sent once and read by channel three's
# worker itself, as on a host; the input monitor samples it beside the
# channel. The worker sends its output's copy to the port the agent derives
# from the pipeline id, where the output monitor listens.
in_port=$((20000 + RANDOM % 9000))
in_group="239.255.$((RANDOM % 200 + 1)).$((RANDOM % 200 + 1))"
out_port=$(python3 -c 'import zlib; print(zlib.crc32(b"pl-three") % 20000 + 40000)')
start_input() {
  ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i testsrc=size=320x180:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -map 0:v -map 1:a -c:v mpeg2video -b:v 400k \
    -c:a mp2 -b:a 96k -f mpegts "udp://$in_group:$in_port?pkt_size=1316" \
    </dev/null >"$work/sender.log" 2>&1 &
  sender_pid=$!
}
stop_input() {
  kill -TERM "$sender_pid" 2>/dev/null || true
  wait "$sender_pid" 2>/dev/null || true
  sender_pid=
}
enc='"-c:v","mpeg2video","-b:v","400k","-c:a","mp2","-b:a","96k","-progress","pipe:1",
  "-stats_period","1","-f","mpegts","udp://127.0.0.1:'"$out_port"'?pkt_size=1316"'
three='{"id":"pl-three","slug":"three","channel_id":"ch-three","generation":1,
  "resolved_backend":"software","input":{"kind":"udp_ts","url":"udp://@'"$in_group:$in_port"'"},
  "thresholds":{"slate_after_seconds":3,"stop_after_seconds":600},
  "renditions":[{"height":null,"cap_kbps":400}],"audio_kbps":96,
  "argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info",
    "-i","udp://@'"$in_group:$in_port"'?timeout=5000000",'"$enc"'],
  "slate":{"argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re",
    "-f","lavfi","-i","smptebars=size=320x180:rate=25","-f","lavfi","-i","anullsrc=r=48000",'"$enc"']}}'
monitors=',"slate_after_jitter_ms":1,
  "ts_monitor":{"enabled":true,"interval_seconds":2,"window_seconds":1},
  "output_monitor":{"enabled":true,"interval_seconds":2,"window_seconds":1,"port_base":40000,
    "port_range":20000,"receive_timeout_ms":1000}'
start_input
document 2 one three
modes() { grep -Eq "^$1" <<<"$(unit_prop quorvex-node.service StatusText)"; }
# Channel three's stream at the control plane has its input's tables and an
# output bitrate: both monitors measured it.
three_measured() {
  cp_health | python3 -c '
import json, sys
doc = json.load(sys.stdin)
for s in doc.get("streams") or []:
    if s.get("pipeline_id") == "pl-three":
        i = s.get("input") or {}
        ok = i.get("pat_present") is True and (s.get("output_bitrate_kbps") or 0) > 0
        sys.exit(0 if ok else 1)
sys.exit(1)'
}
wait_for "channel three's tables and output bitrate in its health" three_measured
wait_for "channels one and three live" modes '2 live, 0 slate, 0 off-air'
# Several monitor intervals on a healthy input: it stays live.
for _ in 1 2 3 4; do
  sleep 2
  modes '2 live, 0 slate, 0 off-air' || fail "a healthy channel left live: $(unit_prop quorvex-node.service StatusText)"
done
three_measured || fail "channel three's health lost its measurements"
# The document gives no silence threshold: the default one hears the tone.
metric() {
  curl -sSk --fail -H "Authorization: Bearer $secret" "https://127.0.0.1:$endpoint/metrics" |
    awk -v name="$1" -v slug="$2" 'index($0, name "{slug=\"" slug "\"") == 1 { print $2 }'
}
heard() { [ "$(metric quorvex_channel_audio_silence three)" = 0 ]; }
wait_for "channel three's tone heard under the default silence threshold" heard

step "stream monitors: input lost and restored"
stop_input
wait_for "channel three on its slate after its input stopped" modes '1 live, 1 slate, 0 off-air'
start_input
wait_for "channel three live again after its input returned" modes '2 live, 0 slate, 0 off-air'

step "stream monitors: the analyser missing"
echo 'TSDUCK_BIN=/usr/lib/quorvex-node/no-such-tsp' >>"$r/etc/default/quorvex-node"
since=$(in_ct date '+%Y-%m-%d %H:%M:%S')
in_ct systemctl restart quorvex-node.service || fail "quorvex-node.service did not restart"
start_errors() {
  in_ct journalctl --no-pager -o cat -u quorvex-node.service --since "$since" |
    grep -c 'input monitor: cannot start tsp' || true
}
logged() { [ "$(start_errors)" -ge 1 ]; }
wait_for "the agent's error about the missing analyser" logged
for _ in 1 2 3 4; do
  sleep 2
  modes '2 live, 0 slate, 0 off-air' ||
    fail "a missing analyser moved a channel: $(unit_prop quorvex-node.service StatusText)"
done
[ "$(start_errors)" = 1 ] || fail "the missing analyser was logged $(start_errors) times, want once"
grep -q 'input monitor: cannot start tsp' <<<"$(in_ct journalctl --no-pager -o cat \
  -u quorvex-node.service --since "$since" -p err)" || fail "the missing analyser is not logged at error priority"
starts=$(curl -sSk --fail -H "Authorization: Bearer $secret" "https://127.0.0.1:$endpoint/metrics" |
  awk '/^quorvex_monitor_tool_start_failures_total\{monitor="input",tool="tsp"\}/ { print $2 }')
[ -n "$starts" ] && python3 -c "import sys; sys.exit(0 if float('$starts') >= 2 else 1)" ||
  fail "failed analyser starts counted: '${starts}'"
stop_input
monitors=''

# --- a channel that keeps failing ---------------------------------------------------
# Its output cannot be written: ffmpeg ends at once and systemd restarts it
# again and again. The unit's journal says why in ffmpeg's own words, and the
# agent's status line and /metrics count it.
step "a channel that keeps failing"
bad='{"id":"pl-bad","slug":"bad","channel_id":"ch-bad","generation":1,
  "resolved_backend":"software","input":{"kind":"lavfi"},
  "renditions":[{"height":null,"cap_kbps":100}],"audio_kbps":0,
  "argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-f","lavfi",
    "-i","testsrc=size=160x90:rate=5","-t","1","-f","mpegts","/nonexistent-dir/out.ts"]}'
document 2 one bad
wait_for "the failing channel counted in the status line" modes '2 live, 0 slate, 0 off-air, 1 failing;'
cause_logged() {
  local lines
  lines=$(in_ct journalctl -b --no-pager -o cat -p err -u "$(channel bad)")
  grep -q "ffmpeg's last lines:" <<<"$lines" &&
    grep -q '/nonexistent-dir/out.ts: No such file or directory' <<<"$lines"
}
wait_for "ffmpeg's own error in the failing channel's journal" cause_logged
[ "$(metric quorvex_channel_worker_failing bad)" = 1 ] || fail "the failing channel is not flagged in /metrics"
[ "$(metric quorvex_channel_worker_failing one)" = 0 ] || fail "a healthy channel is flagged failing"
document 2 one

# --- journal fields per channel -----------------------------------------------------
# Two channels whose asset cannot be fetched: the agent logs "assets <slug>: ..."
# for each on every pass. Under systemd its lines go to the journal's native
# socket, each about one channel with QUORVEX_CHANNEL and QUORVEX_PIPELINE;
# a match on one channel returns its lines alone, with the unit, identifier and
# priority that the plain stream gave them.
journal_fields_check() {
  step "journal fields per channel"
  local sha slug lines fields
  sha=$(printf 'missing' | sha256sum | cut -d' ' -f1)
  bad_asset() {
    printf '{"id":"pl-%s","slug":"%s","channel_id":"ch-%s","generation":1,
      "resolved_backend":"software","input":{"kind":"lavfi"},
      "renditions":[{"height":null,"cap_kbps":100}],"audio_kbps":0,
      "assets":[{"sha":"%s","ext":"png","url":"https://127.0.0.1:%s/missing-%s.png"}],
      "argv":["ffmpeg","-f","lavfi","-i","testsrc","-f","null","-"]}' \
      "$1" "$1" "$1" "$sha" "$port" "$1"
  }
  cat >"$work/cp/$node.json.tmp" <<JSON
{"node_id":"$node",
 "settings":{"agent_interval_seconds":1,"health_interval_seconds":1,"desired_repull_interval_seconds":1},
 "pipelines":[$(bad_asset five),$(bad_asset six)]}
JSON
  mv -f "$work/cp/$node.json.tmp" "$work/cp/$node.json"
  channel_lines() { in_ct journalctl -b --no-pager -o cat "$@"; }
  # One JSON object per entry of the agent, with the channel fields alone.
  agent_fields() {
    in_ct journalctl -b --no-pager -u quorvex-node.service -t quorvex-node -o json \
      --output-fields=QUORVEX_CHANNEL,QUORVEX_PIPELINE,PRIORITY "$@"
  }
  has_lines() { [ -n "$(channel_lines QUORVEX_CHANNEL="$1")" ]; }
  for slug in five six; do
    wait_for "journal entries with QUORVEX_CHANNEL=$slug" has_lines "$slug"
  done
  for slug in five six; do
    lines=$(channel_lines QUORVEX_CHANNEL="$slug")
    grep -qv "^quorvex-node\[agent $node\] .* assets $slug: " <<<"$lines" &&
      fail "QUORVEX_CHANNEL=$slug returns other lines: $lines"
    fields=$(agent_fields QUORVEX_CHANNEL="$slug")
    [ -n "$fields" ] || fail "entries of $slug lack the agent's unit or identifier"
    # journalctl writes '"NAME" : "value"'.
    grep -Ev "\"QUORVEX_PIPELINE\" ?: ?\"pl-$slug\"" <<<"$fields" &&
      fail "entries of $slug without QUORVEX_PIPELINE=pl-$slug"
    grep -Ev '"PRIORITY" ?: ?"3"' <<<"$fields" && fail "entries of $slug without the priority of an error"
  done
  # The agent's lines about no channel are in its journal too, without the fields.
  grep -qv QUORVEX_CHANNEL <<<"$(agent_fields)" || fail "the agent's lines about no channel are missing"
  document 2 one
}
journal_fields_check

# --- poweroff ----------------------------------------------------------------------
step "poweroff"
in_ct systemctl poweroff || true
deadline=$((SECONDS + timeout))
while kill -0 "$nspawn_pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the container did not power off within ${timeout}s"
  sleep 0.5
done
set +e
wait "$nspawn_pid"
rc=$?
set -e
leader=
nspawn_pid=
[ "$rc" -eq 0 ] || fail "systemd-nspawn exited $rc after poweroff"
step "done"
echo "package-boot-test: the package boots, runs and stops its units under systemd"
