#!/usr/bin/env bash
# The agent's own cost at 200 channels: the built agent runs against the
# development control plane serving 200 desired channels, a systemctl
# stand-in that lists all 200 units as active (so the agent adopts them and
# only lists, never starts), and 200 telemetry files rewritten every second.
# After a warm-up it reads the agent process's memory (RSS, Private_Dirty)
# and its own CPU (utime + stime of its threads, children excluded) and sets
# them against the goals: 25 MiB and 2 % of a core.
#
# usage: bench/agent/run.sh [build dir] [seconds] [channels]
# defaults: build, 60 s, 200.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
secs=${2:-60}
n=${3:-200}
bin=$build/bin/quorvex-node
devcp=$build/tools/devcp/quorvex-devcp
for f in "$bin" "$devcp" "$here/../../tools/sudo/sudo"; do
  [ -x "$f" ] || { echo "missing $f (build quorvex-node and quorvex-devcp)" >&2; exit 2; }
done

hz=$(getconf CLK_TCK)
work=$(mktemp -d "${BENCH_DIR:-/tmp}/agent-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# utime + stime of the process itself (fields 14 and 15; children excluded).
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
smap() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup"; }

mkdir -p "$work/cp" "$work/state" "$work/health" "$work/bin"
secret=bench-secret
echo "{\"nodes\":[{\"id\":\"bench\",\"secret\":\"$secret\",\"desired\":\"bench.json\"}]}" >"$work/cp/config.json"
{
  printf '{"node_id":"bench","pipelines":['
  for ((i = 0; i < n; i++)); do
    [ "$i" -gt 0 ] && printf ','
    printf '{"id":"pl-ch%d","slug":"ch%d","generation":1,"input":{"kind":"udp_ts","url":"udp://239.1.0.%d:5000"},' \
      "$i" "$i" $((i % 250 + 1))
    printf '"argv":["ffmpeg","-i","udp://239.1.0.%d:5000","-c","copy","-f","mpegts","udp://239.2.0.%d:5000"]}' \
      $((i % 250 + 1)) $((i % 250 + 1))
  done
  printf ']}'
} >"$work/cp/bench.json"

# Every unit active; every change succeeds without doing anything.
cat >"$work/bin/systemctl" <<EOF
#!/bin/sh
case \$1 in
list-units) i=0; while [ \$i -lt $n ]; do
  echo "quorvex-ffmpeg@ch\$i.service loaded active running Channel ch\$i"; i=\$((i + 1)); done ;;
esac
exit 0
EOF
chmod +x "$work/bin/systemctl"
cp "$here/../../tools/sudo/sudo" "$work/bin/sudo"

# The workers' telemetry, rewritten atomically every second.
python3 - "$work/health" "$n" <<'PY' &
import json, os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
start = time.time()
while True:
    now = int(time.time())
    for i in range(n):
        rec = {"pipeline_id": f"pl-ch{i}", "pid": 10000 + i, "ts": now, "state": "running",
               "active_input": "primary", "uptime_seconds": now - int(start),
               "input": {"source": "primary", "pat_present": True, "pmt_present": True,
                         "video_stall": False, "audio_silence": False, "decode_errors": 0},
               "renditions": [{"height": 720, "cap_kbps": 3000, "bitrate_kbps": 2950.5, "fps": 25}],
               "output_bitrate_kbps": 3100, "encoder_backend": "software", "gpu_session": None}
        p = f"{d}/pl-ch{i}.health.json"
        with open(p + ".tmp", "w") as f:
            json.dump(rec, f, separators=(",", ":"))
        os.replace(p + ".tmp", p)
    time.sleep(max(0, 1 - (time.time() - now)))
PY
pids+=($!)

"$devcp" --config "$work/cp/config.json" --ca-out "$work/cp/ca.pem" --listen 127.0.0.1:0 \
  --port-file "$work/cp/port" 2>"$work/cp/devcp.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/cp/port" ] && break; sleep 0.1; done
port=$(cat "$work/cp/port")

PATH="$work/bin:$PATH" QUORVEX_CONTROL_PLANE_URL="https://127.0.0.1:$port" \
  QUORVEX_CP_CA_FILE="$work/cp/ca.pem" QUORVEX_NODE_ID=bench QUORVEX_NODE_SECRET=$secret \
  QUORVEX_NODE_STATE_PATH="$work/state/desired.json" QUORVEX_HEALTH_PATH="$work/health" \
  QUORVEX_ASSET_CACHE_PATH="$work/assets" QUORVEX_IDENTITY_PATH="$work/identity.json" \
  "$bin" agent 2>"$work/agent.log" &
agent=$!
pids+=($agent)

sleep 10  # boot, first pull, adoption of every unit, first health posts
t0=$(ticks "$agent")
s0=$(date +%s.%N)
sleep "$secs"
t1=$(ticks "$agent")
s1=$(date +%s.%N)
rss=$(smap "$agent" Rss)
pd=$(smap "$agent" Private_Dirty)
posts=$(grep -c "health from bench" "$work/cp/devcp.log" || true)
streams=$(curl -sS --cacert "$work/cp/ca.pem" -H "Authorization: Bearer $secret" \
  "https://127.0.0.1:$port/admin/node/bench/health" | grep -o '"pipeline_id"' | wc -l)

awk -v n="$n" -v hz="$hz" -v dt="$((t1 - t0))" -v wall="$(echo "$s1 - $s0" | bc)" \
  -v rss="$rss" -v pd="$pd" -v posts="$posts" -v streams="$streams" 'BEGIN {
  cpu = dt / hz / wall * 100
  printf "agent, %d channels, %.1f s measured (%d health posts in all, %d streams in the last)\n", n, wall, posts, streams
  printf "  RSS %.1f MiB, Private_Dirty %.1f MiB  (goal 25 MiB: %.2f x)\n", rss / 1024, pd / 1024, rss / 1024 / 25
  printf "  own CPU %.3f %% of a core  (goal 2 %%: %.2f x)\n", cpu, cpu / 2
}'
grep -v "settings applied" "$work/agent.log" | tail -5 || true
