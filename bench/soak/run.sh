#!/usr/bin/env bash
# Hours on air: the built agent with the development control plane and the
# stand-ins, CHANNELS channels (default 200) with both stream monitors on,
# every input and output monitor port carrying a transport stream and every
# worker's telemetry rewritten each second (bench/scale/world.py), while a
# schedule of everyday events repeats (bench/soak/soak.py): the control
# plane failing and hanging, generations raised, channels added and
# removed, inputs lost and restored, workers killed, control pushes,
# Prometheus scrapes, previews left to expire, enrolment status reads.
# Every minute it samples the agent; at the end it prints each figure's
# slope per hour over the second half and its level at the quiet point of
# every cycle, and exits 1 when one grows.
#
# usage: bench/soak/run.sh [hours] [build dir] [channels]
# defaults: 2 h, build, 200. The input monitor's audio check is the light
# stand-in (bench/scale/ffmpeg-volume) unless SOAK_FFMPEG names another.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
hours=${1:-2}
build=${2:-$here/../../build}
n=${3:-200}
extra=5 # channels added and removed by the schedule
agent_dir=$here/../agent
here=$agent_dir # lib.sh finds the stand-ins relative to its caller's folder
. "$agent_dir/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
bench_need "$build/standins/tsp"
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }

in_base=$((21000 + RANDOM % 7000))
mux=96000
mkdir -p "$work/assets" "$work/preview"
unit_standin
audio_loop $mux "$work/loop.ts"
: >"$work/cp/fault"

python3 "$here/../scale/world.py" "$work/loop.ts" "$work/health" $((n + extra)) "$in_base" $mux \
  "$work/lost" &
pids+=($!)

# The first document before the control plane starts, so the first pull
# has every channel.
python3 "$here/soak.py" --write-desired "$work/cp/bench.json" "$n" "$in_base"
"$devcp" --config "$work/cp/config.json" --ca-out "$work/cp/ca.pem" --listen 127.0.0.1:0 \
  --port-file "$work/cp/port" --fault-file "$work/cp/fault" --poll-after 10 \
  --admin-token-file "$work/cp/admin-token" 2>"$work/cp/devcp.log" &
pids+=($!)
devcp_pid=$!
for _ in $(seq 100); do [ -s "$work/cp/port" ] && break; sleep 0.1; done
port=$(cat "$work/cp/port")

endpoint=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
PATH="$work/bin:$build/standins:$PATH" QUORVEX_CONTROL_PLANE_URL="https://127.0.0.1:$port" \
  QUORVEX_CP_CA_FILE="$work/cp/ca.pem" QUORVEX_NODE_ID=bench QUORVEX_NODE_SECRET=$secret \
  QUORVEX_NODE_STATE_PATH="$work/state/desired.json" QUORVEX_HEALTH_PATH="$work/health" \
  QUORVEX_ASSET_CACHE_PATH="$work/assets" QUORVEX_IDENTITY_PATH="$work/identity.json" \
  QUORVEX_PREVIEW_ADDR=127.0.0.1:$endpoint QUORVEX_PREVIEW_STORE_PATH="$work/preview" \
  FFMPEG_BIN=${SOAK_FFMPEG:-$here/../scale/ffmpeg-volume} \
  "$bin" agent 2>"$work/agent.log" &
agent=$!
pids+=($agent)

python3 "$here/soak.py" --hours "$hours" --channels "$n" --extra $extra --in-base "$in_base" \
  --work "$work" --agent "$agent" --devcp "$devcp_pid" --cp-port "$port" \
  --endpoint "$endpoint" --secret "$secret" --report "${SOAK_REPORT:-$work/report.txt}"
