#!/usr/bin/env bash
# Local demo: the development control plane on loopback with a sample desired
# state (two channels on ffmpeg test sources), the systemctl/sudo stand-ins
# that start real `quorvex-node ffmpeg <slug>` workers, and the agent. Prints
# what the control plane receives (health with the streams' telemetry, caps)
# every few seconds until Ctrl-C. After 20 s it raises channel one's
# generation, and the agent restarts that channel alone (its pid changes).
# Everything it starts ends with it.
#   scripts/run.sh [seconds]     run for that long instead of until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
limit="${1:-0}"

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quorvex-node quorvex-devcp standin_systemctl standin_sudo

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
cat >"$work/cp/config.json" <<JSON
{"nodes":[{"id":"demo-node","secret":"$secret","desired":"demo-node.json"}]}
JSON

# desired GENERATION_OF_ONE: the sample document, written atomically.
desired() {
  local argv='"ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re","-f","lavfi",
    "-i","testsrc=size=640x360:rate=25","-c:v","mpeg2video","-b:v","800k","-progress","pipe:1",
    "-stats_period","1","-f","mpegts","-y","/dev/null"'
  cat >"$work/cp/demo-node.json.tmp" <<JSON
{"node_id":"demo-node",
 "settings":{"agent_interval_seconds":2,"health_interval_seconds":2,"desired_repull_interval_seconds":5},
 "pipelines":[
  {"id":"pl-one","slug":"one","channel_id":"ch-one","generation":$1,"resolved_backend":"software",
   "input":{"kind":"lavfi"},"renditions":[{"height":null,"cap_kbps":800}],"audio_kbps":0,"argv":[$argv]},
  {"id":"pl-two","slug":"two","channel_id":"ch-two","generation":1,"resolved_backend":"software",
   "input":{"kind":"lavfi"},"renditions":[{"height":null,"cap_kbps":800}],"audio_kbps":0,"argv":[$argv]}]}
JSON
  mv -f "$work/cp/demo-node.json.tmp" "$work/cp/demo-node.json"
}
desired 1

build/tools/devcp/quorvex-devcp --config "$work/cp/config.json" --ca-out "$work/cp/ca.pem" \
  --listen 127.0.0.1:0 --port-file "$work/cp/port" 2>"$work/cp/devcp.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/cp/port" ] && break; sleep 0.1; done
port=$(cat "$work/cp/port")
echo "control plane: https://127.0.0.1:$port (CA $work/cp/ca.pem)"
echo "desired state: $work/cp/demo-node.json (raise a generation to restart that channel)"

export PATH="$PWD/build/standins:$PATH"
export QUORVEX_STANDIN_STATE_DIR="$work/units" QUORVEX_STANDIN_NODE_BIN="$PWD/build/bin/quorvex-node"
export QUORVEX_CONTROL_PLANE_URL="https://127.0.0.1:$port" QUORVEX_CP_CA_FILE="$work/cp/ca.pem"
export QUORVEX_NODE_ID=demo-node QUORVEX_NODE_SECRET="$secret"
export QUORVEX_NODE_STATE_PATH="$work/state/desired.json"
export QUORVEX_HEALTH_PATH="$work/health"
export QUORVEX_ASSET_CACHE_PATH="$work/assets"
export QUORVEX_IDENTITY_PATH="$work/identity/node.json"
build/bin/quorvex-node agent 2> >(sed 's/^/  | /' >&2) &
pids+=($!)
echo "agent started; its log lines are indented with '|'"

report() {
  curl -sS --fail --cacert "$work/cp/ca.pem" -H "Authorization: Bearer $secret" \
    "https://127.0.0.1:$port/admin/node/demo-node/$1" 2>/dev/null || echo "(no $1 report yet)"
}

start=$SECONDS
bumped=0
while :; do
  sleep 3
  elapsed=$((SECONDS - start))
  echo "--- ${elapsed}s: caps: $(report caps)"
  echo "--- ${elapsed}s: health: $(report health)"
  if [ "$bumped" = 0 ] && [ "$elapsed" -ge 20 ]; then
    desired 2
    bumped=1
    echo "--- generation of channel one raised to 2: watch its pid change"
  fi
  if [ "$limit" -gt 0 ] && [ "$elapsed" -ge "$limit" ]; then break; fi
done
