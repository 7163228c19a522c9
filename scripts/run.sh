#!/usr/bin/env bash
# Local demo: the development control plane on loopback and one channel
# worker running real ffmpeg (a test picture), pulled and cached the way the
# node does it. Prints the channel's telemetry every two seconds until
# Ctrl-C; everything it starts ends with it.
#   scripts/run.sh [seconds]     run for that long instead of until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
limit="${1:-0}"

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quorvex-node quorvex-devcp

work=$(mktemp -d /tmp/quorvex-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

secret=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
mkdir -p "$work/cp" "$work/state" "$work/health"
cat >"$work/cp/config.json" <<JSON
{"nodes":[{"id":"demo-node","secret":"$secret","desired":"demo-node.json"}]}
JSON
cat >"$work/cp/demo-node.json" <<'JSON'
{"node_id":"demo-node","pipelines":[{"id":"pl-demo","slug":"demo","channel_id":"ch-demo",
 "generation":1,"resolved_backend":"software","renditions":[{"height":null,"cap_kbps":800}],
 "audio_kbps":96,"argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re",
 "-f","lavfi","-i","testsrc=size=640x360:rate=25","-c:v","mpeg2video","-b:v","800k",
 "-progress","pipe:1","-stats_period","1","-f","mpegts","-y","/dev/null"]}]}
JSON

build/tools/devcp/quorvex-devcp --config "$work/cp/config.json" --ca-out "$work/cp/ca.pem" \
  --listen 127.0.0.1:0 --port-file "$work/cp/port" 2>"$work/cp/devcp.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/cp/port" ] && break; sleep 0.1; done
port=$(cat "$work/cp/port")
echo "control plane: https://127.0.0.1:$port (CA $work/cp/ca.pem)"

# The agent's pull, done by hand until the agent role exists.
curl -sS --fail --cacert "$work/cp/ca.pem" -H "Authorization: Bearer $secret" \
  "https://127.0.0.1:$port/api/node/demo-node/desired" -o "$work/state/desired.json"
echo "desired state cached in $work/state/desired.json"

export QUORVEX_CONTROL_PLANE_URL="https://127.0.0.1:$port"
export QUORVEX_NODE_ID=demo-node QUORVEX_NODE_SECRET="$secret"
export QUORVEX_NODE_STATE_PATH="$work/state/desired.json"
export QUORVEX_HEALTH_PATH="$work/health"
export QUORVEX_IDENTITY_PATH="$work/identity/node.json"
build/bin/quorvex-node ffmpeg demo &
pids+=($!)
echo "worker for channel demo started (pid ${pids[1]}); telemetry:"

start=$SECONDS
while kill -0 "${pids[1]}" 2>/dev/null; do
  sleep 2
  [ -f "$work/health/pl-demo.health.json" ] && { cat "$work/health/pl-demo.health.json"; echo; }
  if [ "$limit" -gt 0 ] && [ $((SECONDS - start)) -ge "$limit" ]; then break; fi
done
