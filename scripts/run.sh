#!/usr/bin/env bash
# Local demo: the development control plane on loopback with a sample desired
# state (two channels on ffmpeg test sources), the systemctl/sudo stand-ins
# that start real `quorvex-node ffmpeg <slug>` workers, and the agent. Every
# few seconds until Ctrl-C it prints a status table: the node, one line per
# channel (from the health report the control plane received and a scrape of
# the node's /metrics), and the events since the last table (the agent's log
# lines and the demo's own steps). It also prints the operator console's
# address and admin token. After 20 s it raises channel one's generation, and
# the agent restarts that channel alone (its pid changes).
# Everything it starts ends with it.
#   scripts/run.sh [seconds]     run for that long instead of until Ctrl-C
#   scripts/run.sh --failover [seconds]
#     channel two's input is a UDP stream that ffmpeg sends on loopback, and
#     the agent's monitors watch it (tsp stand-in) and channel two's output;
#     the input stops at 25 s and comes back at 50 s: the channel goes to its
#     slate, its stream shows "degraded", and it comes back live.
#   scripts/run.sh --json ...
#     instead of the table, the raw reports the control plane received (caps
#     and health, one JSON line each) and the agent's log as it comes.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=0
failover=0
json=0
for arg in "$@"; do
  case "$arg" in
    --failover) failover=1 ;;
    --json) json=1 ;;
    *) limit="$arg" ;;
  esac
done

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quorvex-node quorvex-devcp devcp-console standin_systemctl \
  standin_sudo tsp

work=$(mktemp -d /tmp/quorvex-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # The channels outlive the agent, as they do under systemd: stop them.
  units=$(cd "$work/units" 2>/dev/null && ls -- *.service.pid 2>/dev/null | sed 's/\.pid$//') || true
  [ -n "$units" ] && PATH="$PWD/build/standins:$PATH" QUORVEX_STANDIN_STATE_DIR="$work/units" \
    systemctl stop $units || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

secret=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
mkdir -p "$work/cp" "$work/state" "$work/health" "$work/units"
endpoint_addr="127.0.0.1:${QUORVEX_DEMO_ENDPOINT_PORT:-19180}"
# The node's endpoint and the certificate it mints at its first start, for
# the console's previews.
cat >"$work/cp/config.json" <<JSON
{"nodes":[{"id":"demo-node","secret":"$secret","desired":"demo-node.json",
  "endpoint":"https://$endpoint_addr","endpoint_cert":"$work/identity/tls/cert.pem"}]}
JSON

# Failover demo: channel two's worker reads its unicast input port itself,
# as on a real host. While the worker holds the port the input monitor's
# exclusive samples find it held and leave the channel to the worker's own
# judgement; once the input stops, the worker's ffmpeg times out, the port
# comes free, the monitor samples it and finds no signal. Channel two's
# worker also sends its output copy to the monitor port the agent derives
# from the pipeline id.
in_port=$((20000 + RANDOM % 9000))
out_port=$(python3 -c 'import zlib; print(zlib.crc32(b"pl-two") % 20000 + 40000)')
sender_pid=
start_input() {
  ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i testsrc=size=640x360:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -map 0:v -map 1:a -c:v mpeg2video -b:v 800k \
    -c:a mp2 -b:a 96k -f mpegts "udp://127.0.0.1:$in_port?pkt_size=1316" &
  sender_pid=$!
  pids+=("$sender_pid")
}
stop_input() { kill -TERM "$sender_pid" 2>/dev/null || true; wait "$sender_pid" 2>/dev/null || true; }

# desired GENERATION_OF_ONE: the sample document, written atomically.
desired() {
  local argv='"ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re","-f","lavfi",
    "-i","testsrc=size=640x360:rate=25","-c:v","mpeg2video","-b:v","800k","-progress","pipe:1",
    "-stats_period","1","-f","mpegts","-y","/dev/null"'
  local settings='"agent_interval_seconds":2,"health_interval_seconds":2,"desired_repull_interval_seconds":5,
    "preview":{"enabled":true,"ttl_seconds":120}'
  local two='"input":{"kind":"lavfi"},"renditions":[{"height":null,"cap_kbps":800}],"audio_kbps":0,"argv":['"$argv"']'
  if [ "$failover" = 1 ]; then
    settings+=',"slate_after_jitter_ms":1,
   "ts_monitor":{"enabled":true,"interval_seconds":2,"window_seconds":1,"audio_silence_dbfs":-50},
   "output_monitor":{"enabled":true,"interval_seconds":2,"window_seconds":1,"port_base":40000,
     "port_range":20000,"receive_timeout_ms":1000}'
    local enc='"-c:v","mpeg2video","-b:v","800k","-c:a","mp2","-b:a","96k","-progress","pipe:1",
     "-stats_period","1","-f","mpegts","udp://127.0.0.1:'"$out_port"'?pkt_size=1316"'
    two='"input":{"kind":"udp_ts","url":"udp://@127.0.0.1:'"$in_port"'"},"thresholds":{"slate_after_seconds":3},
   "renditions":[{"height":null,"cap_kbps":800}],"audio_kbps":96,
   "argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info",
     "-i","udp://@127.0.0.1:'"$in_port"'?timeout=5000000",'"$enc"'],
   "slate":{"argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re",
     "-f","lavfi","-i","smptebars=size=640x360:rate=25","-f","lavfi","-i","anullsrc=r=48000",'"$enc"']}'
  fi
  cat >"$work/cp/demo-node.json.tmp" <<JSON
{"node_id":"demo-node",
 "settings":{$settings},
 "pipelines":[
  {"id":"pl-one","slug":"one","channel_id":"ch-one","generation":$1,"resolved_backend":"software",
   "input":{"kind":"file","url":"$work/one-input.ts"},"renditions":[{"height":null,"cap_kbps":800}],"audio_kbps":0,"argv":[$argv]},
  {"id":"pl-two","slug":"two","channel_id":"ch-two","generation":1,"resolved_backend":"software",
   $two}]}
JSON
  mv -f "$work/cp/demo-node.json.tmp" "$work/cp/demo-node.json"
}
# Channel one's input as the preview reads it: a short recorded clip.
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=size=640x360:rate=25 -t 30 \
  -c:v mpeg2video -b:v 800k -f mpegts -y "$work/one-input.ts"
desired 1
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$work/cp/demo-node.json"
[ "$failover" = 1 ] && start_input

build/tools/devcp/quorvex-devcp --config "$work/cp/config.json" --ca-out "$work/cp/ca.pem" \
  --listen 127.0.0.1:0 --port-file "$work/cp/port" --admin-token-file "$work/cp/admin-token" \
  2>"$work/cp/devcp.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/cp/port" ] && break; sleep 0.1; done
port=$(cat "$work/cp/port")
echo "control plane: https://127.0.0.1:$port (CA $work/cp/ca.pem)"
echo "desired state: $work/cp/demo-node.json (raise a generation to restart that channel)"
echo "console: https://127.0.0.1:$port/console/ (trust $work/cp/ca.pem, or accept the warning)"
echo "console admin token: $(cat "$work/cp/admin-token")"

export PATH="$PWD/build/standins:$PATH"
export QUORVEX_STANDIN_STATE_DIR="$work/units" QUORVEX_STANDIN_NODE_BIN="$PWD/build/bin/quorvex-node"
export QUORVEX_CONTROL_PLANE_URL="https://127.0.0.1:$port" QUORVEX_CP_CA_FILE="$work/cp/ca.pem"
export QUORVEX_NODE_ID=demo-node QUORVEX_NODE_SECRET="$secret"
export QUORVEX_NODE_STATE_PATH="$work/state/desired.json"
export QUORVEX_HEALTH_PATH="$work/health"
export QUORVEX_ASSET_CACHE_PATH="$work/assets"
export QUORVEX_IDENTITY_PATH="$work/identity/node.json"
export QUORVEX_PREVIEW_ADDR="$endpoint_addr"
export QUORVEX_PREVIEW_STORE_PATH="$work/preview"
if [ "$json" = 1 ]; then
  build/bin/quorvex-node agent 2> >(sed 's/^/  | /' >&2) &
  pids+=($!)
  echo "agent started; its log lines are indented with '|'"
else
  build/bin/quorvex-node agent 2>>"$work/agent.log" &
  pids+=($!)
  echo "agent started; its log lines are the tables' events"
fi
endpoint="https://$QUORVEX_PREVIEW_ADDR"
echo "node endpoint: $endpoint (self-signed; the bearer secret is the node's)"
echo "preview of channel one:"
echo "  curl -k -X POST -H 'Authorization: Bearer $secret' $endpoint/preview/one"
echo "  curl -k -H 'Authorization: Bearer $secret' $endpoint/preview/one/index.m3u8"

report() {
  curl -sS --fail --cacert "$work/cp/ca.pem" -H "Authorization: Bearer $secret" \
    "https://127.0.0.1:$port/admin/node/demo-node/$1" 2>/dev/null || echo "(no $1 report yet)"
}

# Channel two as the control plane sees it, and whether its slate is on air.
failover_line() {
  local on_air=live
  [ -e "$work/state/effective/two.eff.json" ] && on_air=SLATE
  report health | python3 -c '
import json, sys
try:
    doc = json.load(sys.stdin)
except ValueError:
    sys.exit(0)
if not isinstance(doc, dict):
    sys.exit(0)
for s in doc.get("streams") or []:
    if isinstance(s, dict) and s.get("pipeline_id") == "pl-two":
        i = s.get("input") or {}
        seen = ("not sampled (%s)" % i["not_sampled"] if isinstance(i.get("not_sampled"), str)
                else "pat=%s bitrate=%s kbit/s" % (i.get("pat_present"), i.get("bitrate_kbps")))
        print("state=%s input: %s; output: %s kbit/s, av drift %s ms" % (
            s.get("state"), seen, s.get("output_bitrate_kbps"), s.get("av_drift_ms")))
' | sed "s/^/--- channel two ($on_air): /" || true
}

# The node's own view for the table: a scrape of its /metrics, its
# self-signed certificate pinned by public key (it names no loopback address).
scrape() {
  local cert=$work/identity/tls/cert.pem pin
  [ -s "$cert" ] || return 0
  pin=$(openssl x509 -in "$cert" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64) || return 0
  curl -sS --fail -k --pinnedpubkey "sha256//$pin" -H "Authorization: Bearer $secret" \
    "$endpoint/metrics" 2>/dev/null || true
}

# A step of the demo: a line of the table's events, or printed as it happens.
event() {
  if [ "$json" = 1 ]; then
    echo "--- $1"
  else
    echo "$(date -u '+%Y/%m/%d %H:%M:%S') demo: $1" >>"$work/demo.log"
  fi
}

table() {
  report health >"$work/health.json"
  scrape >"$work/metrics.txt"
  python3 scripts/demo_status.py --state "$work/table.state" --elapsed "$1" \
    --health "$work/health.json" --metrics "$work/metrics.txt" \
    --log "$work/agent.log" --log "$work/demo.log" || echo "(no table: the status script failed)"
}

start=$SECONDS
bumped=0
interrupted=0
while :; do
  sleep 3
  elapsed=$((SECONDS - start))
  if [ "$bumped" = 0 ] && [ "$elapsed" -ge 20 ]; then
    desired 2
    bumped=1
    event "generation of channel one raised to 2: watch its pid change"
  fi
  if [ "$failover" = 1 ]; then
    if [ "$interrupted" = 0 ] && [ "$elapsed" -ge 25 ]; then
      stop_input
      interrupted=1
      event "channel two's input stopped: watch it go to slate and \"degraded\""
    elif [ "$interrupted" = 1 ] && [ "$elapsed" -ge 50 ]; then
      start_input
      interrupted=2
      event "channel two's input restored: watch it come back live"
    fi
  fi
  if [ "$json" = 1 ]; then
    echo "--- ${elapsed}s: caps: $(report caps)"
    echo "--- ${elapsed}s: health: $(report health)"
    if [ "$failover" = 1 ]; then failover_line; fi
  else
    table "$elapsed"
    echo
  fi
  if [ "$limit" -gt 0 ] && [ "$elapsed" -ge "$limit" ]; then break; fi
done
