#!/usr/bin/env bash
# The agent's CPU with its stream monitors on: the built agent runs N
# channels (default 20) whose inputs are UDP transport streams on loopback,
# with the input and output monitors on at their default pacing (a 2 s
# window every 10 s, through the tsp stand-in and ffmpeg). A sender replays
# one transport-stream file to every channel's input port and to its output
# monitor port (as the channel's worker would); a systemctl stand-in lists
# every unit as active, so no worker runs. After a warm-up it reports the
# agent's own CPU (its threads) and, apart, the CPU of the children it
# waited for in the same time: the monitors' tsp and ffmpeg runs (and the
# trivial systemctl listings).
#
# usage: bench/agent/monitored.sh [build dir] [seconds] [channels]
# defaults: build, 60 s, 20.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
secs=${2:-60}
n=${3:-20}
. "$here/lib.sh"
bench_need "$build/standins/tsp"

# Waited-for children's cutime + cstime (fields 16 and 17).
kids() { awk '{ sub(/^.*\) /, ""); print $14 + $15 }' "/proc/$1/stat"; }
in_base=$((21000 + RANDOM % 8000))
{
  printf '{"node_id":"bench","settings":{"ts_monitor":{"enabled":true,"audio_silence_dbfs":-50},'
  printf '"output_monitor":{"enabled":true,"port_base":40000,"port_range":20000}},"pipelines":['
  for ((i = 0; i < n; i++)); do
    [ "$i" -gt 0 ] && printf ','
    printf '{"id":"pl-ch%d","slug":"ch%d","generation":1,"input":{"kind":"udp_ts","url":"udp://@127.0.0.1:%d"},' \
      "$i" "$i" $((in_base + i))
    printf '"argv":["ffmpeg","-i","udp://@127.0.0.1:%d","-c","copy","-f","mpegts","udp://127.0.0.1:1"]}' \
      $((in_base + i))
  done
  printf ']}'
} >"$work/cp/bench.json"

fake_units "$n"

# Ten seconds of MPEG-2 + MP2 at a fixed 600 kbit/s mux rate, replayed in a
# loop at that rate to every input and output monitor port.
ffmpeg -v error -f lavfi -i testsrc=size=320x180:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 10 -c:v mpeg2video -b:v 400k -c:a mp2 -b:a 64k -muxrate 600000 -f mpegts "$work/loop.ts"
python3 - "$work/loop.ts" "$in_base" "$n" 600000 <<'PY' &
import socket, sys, time, zlib
path, base, n, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = open(path, "rb").read()
dgrams = [data[i:i + 1316] for i in range(0, len(data) - len(data) % 188, 1316)]
ports = [base + i for i in range(n)] + [zlib.crc32(b"pl-ch%d" % i) % 20000 + 40000 for i in range(n)]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
gap = 1316 * 8 / rate
t = time.monotonic()
while True:
    for d in dgrams:
        for p in ports:
            s.sendto(d, ("127.0.0.1", p))
        t += gap
        delay = t - time.monotonic()
        if delay > 0:
            time.sleep(delay)
PY
pids+=($!)

start_devcp
start_agent "$build/standins:"

sleep 15  # boot, first pull, first samples of every monitor
o0=$(ticks "$agent") c0=$(kids "$agent") s0=$(date +%s.%N)
sleep "$secs"
o1=$(ticks "$agent") c1=$(kids "$agent") s1=$(date +%s.%N)
ts=$(ls "$work/health" | grep -c '\.ts\.json$' || true)
out=$(ls "$work/health" | grep -c '\.out\.json$' || true)

awk -v n="$n" -v hz="$hz" -v o="$((o1 - o0))" -v c="$((c1 - c0))" -v wall="$(echo "$s1 - $s0" | bc)" \
  -v ts="$ts" -v out="$out" 'BEGIN {
  printf "agent, %d monitored channels, %.1f s measured (%d input and %d output samples in the store)\n", n, wall, ts, out
  printf "  agent itself          %.3f %% of a core\n", o / hz / wall * 100
  printf "  monitor children CPU  %.2f %% of a core (%.3f %% per channel)\n", c / hz / wall * 100, c / hz / wall * 100 / n
}'
grep -v "settings applied" "$work/agent.log" | tail -3 || true
