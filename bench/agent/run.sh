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
. "$here/lib.sh"
bench_need

smap() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup"; }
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

fake_units "$n"

# The workers' telemetry, rewritten atomically every second.
python3 "$here/telemetry.py" "$work/health" "$n" &
pids+=($!)

start_devcp
start_agent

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
