#!/usr/bin/env bash
# The stream monitors on what a broadcaster feeds a node: a recorded 1080p25
# H.264 loop at about 8 Mbit/s with AAC stereo (made once by ffmpeg, kept in
# ~/.cache/quorvex-bench), sent at its real rate by ffmpeg to every
# channel's input and output monitor port, with the real ffmpeg for
# the audio check and the node's analyser for tsp, at the default settings
# (both monitors every 10 s for a 2 s window).
#
# Side by side in one run:
#   first   the audio check as first built (bench/hd/ffmpeg-full-decode puts
#           the picture and the unbounded probe back) and no cap on checks
#   now     the check as the node runs it, with the node's cap
# For each: per channel the monitors' CPU (tsp + ffmpeg, the agent's reaped
# children) and each tool's peak RSS; node-wide the peak number of runs at
# once, of ffmpeg runs, and their summed RSS; the agent's own CPU and RSS.
# Then, on LIGHT low-rate channels, how the tool starts fall over the
# interval (per 100 ms slot: mean and max), and the floor: one window of the
# same input received and its audio decoded in process (bench_hd_floor).
#
# usage: bench/hd/run.sh [build dir]
#   HD_CHANNELS (default 10: the first mode fills this 2-core machine),
#   LIGHT_CHANNELS (200), BENCH_SECS (60)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
k=${HD_CHANNELS:-10} light=${LIGHT_CHANNELS:-200} secs=${BENCH_SECS:-60} warm=15
. "$here/../agent/lib.sh"
bench_need "$build/standins/tsp"

cache=${XDG_CACHE_HOME:-$HOME/.cache}/quorvex-bench
hd=$cache/hd-1080p25-h264-aac.ts
if [ ! -s "$hd" ]; then
  mkdir -p "$cache"
  echo "making $hd (once)"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 \
    -f lavfi -i "sine=frequency=440:sample_rate=48000,aformat=channel_layouts=stereo" -t 12 \
    -c:v libx264 -preset veryfast -b:v 8M -maxrate 8M -bufsize 4M -g 50 -pix_fmt yuv420p \
    -c:a aac -b:a 128k -f mpegts -muxrate 9M "$hd.tmp"
  mv "$hd.tmp" "$hd"
fi
ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 -c:a mp2 -b:a 64k \
  -muxrate 96000 -f mpegts "$work/light.ts"

start_devcp
in_base=$((21000 + RANDOM % 7000))
# start_world N TS MUX_BPS: every channel's input and output monitor port
# carry TS, and every worker's record is rewritten each second. The HD loop
# goes out through ffmpeg, paced by its own clock: a loop re-sent as raw
# datagrams jumps back in time at each turn, which ffmpeg's -t counts
# wrongly.
world=()
start_world() {
  if [ "$2" != "$hd" ]; then
    python3 "$here/../scale/world.py" "$2" "$work/health" "$1" "$in_base" "$3" "$work/lost" &
    world=($!)
  else
    python3 "$here/../agent/telemetry.py" "$work/health" "$1" &
    world=($!)
    for ((i = 0; i < $1; i++)); do
      local out
      out=$(python3 -c "import zlib; print(zlib.crc32(b'pl-ch$i') % 20000 + 40000)")
      ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i "$hd" -c copy -f tee -map 0 \
        "[f=mpegts]udp://127.0.0.1:$((in_base + i))?pkt_size=1316|[f=mpegts]udp://127.0.0.1:$out?pkt_size=1316" &
      world+=($!)
    done
  fi
  pids+=("${world[@]}")
}
kids() { awk '{ sub(/^.*\) /, ""); print $14 + $15 }' "/proc/$1/stat"; }
smap() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup"; }

# run MODE N TS MUX_BPS: the agent on N channels fed TS; prints one line.
run() {
  local mode=$1 n=$2 ts=$3 mux=$4 ffbin=ffmpeg extra=()
  if [ "$mode" = first ]; then
    ffbin=$here/ffmpeg-full-decode
    extra=(QUORVEX_AUDIO_CHECK_CONCURRENCY=1000000)
  fi
  fake_units "$n"
  desired "$n" >"$work/cp/bench.json"
  cp "$work/cp/bench.json" "$work/state/desired.json"
  rm -f "$work/health"/*
  start_world "$n" "$ts" "$mux"
  env "${extra[@]}" FFMPEG_BIN="$ffbin" TSDUCK_BIN="$build/standins/tsp" bash -c '
    exec env PATH="$1/bin:$PATH" QUORVEX_CONTROL_PLANE_URL="https://127.0.0.1:$2" \
      QUORVEX_CP_CA_FILE="$1/cp/ca.pem" QUORVEX_NODE_ID=bench QUORVEX_NODE_SECRET="$3" \
      QUORVEX_NODE_STATE_PATH="$1/state/desired.json" QUORVEX_HEALTH_PATH="$1/health" \
      QUORVEX_ASSET_CACHE_PATH="$1/assets" QUORVEX_IDENTITY_PATH="$1/identity.json" \
      QUORVEX_PREVIEW_ADDR=127.0.0.1:0 QUORVEX_PREVIEW_STORE_PATH="$1/preview" "$4" agent' \
    _ "$work" "$port" "$secret" "$bin" 2>"$work/agent-$mode-$n.log" &
  agent=$!
  pids+=($agent)
  sleep "$warm"
  local a0 c0 a1 c1 t0 t1 tools
  a0=$(ticks "$agent") c0=$(kids "$agent") t0=$EPOCHREALTIME
  tools=$(python3 "$here/tools.py" "$agent" "$secs" 10)
  a1=$(ticks "$agent") c1=$(kids "$agent") t1=$EPOCHREALTIME
  local rss pd
  rss=$(smap "$agent" Rss) pd=$(smap "$agent" Private_Dirty)
  kill -TERM "$agent" "${world[@]}" 2>/dev/null || true
  wait "$agent" "${world[@]}" 2>/dev/null || true
  python3 - "$mode" "$n" "$hz" "$((a1 - a0))" "$((c1 - c0))" "$t0" "$t1" "$rss" "$pd" "$tools" <<'PY'
import json, sys
mode, n, hz, a, c, t0, t1, rss, pd, tools = sys.argv[1:]
n, hz, wall = int(n), int(hz), float(t1) - float(t0)
t = json.loads(tools)
per = int(c) / hz / wall * 100 / n
peaks = ", ".join(f"{k} {v['runs']} runs, {v['cpu_s'] / max(v['runs'], 1):.3f} s CPU and {v['peak_kib'] / 1024:.0f} MiB peak each"
                  for k, v in sorted(t["tools"].items()))
print(f"{mode:5s} {n:4d} ch | monitors {per:6.2f} % of a core per channel ({per / 3:.2f}x the 3 % goal) | "
      f"{peaks} | at once: {t['peak_runs']} runs, {t['peak_ffmpeg']} ffmpeg, "
      f"{t['peak_rss_kib'] / 1024:.0f} MiB | agent {int(a) / hz / wall * 100:.2f} % CPU, "
      f"RSS {int(rss) / 1024:.1f} MiB, private {int(pd) / 1024:.1f} MiB | "
      f"starts per 100 ms: mean {t['slot_mean']:.2f}, max {t['slot_max']} ({t['slot_max'] / max(t['slot_mean'], 1e-9):.1f}x)")
PY
}

echo "cores $(nproc); $k HD channels and $light light ones; ${secs} s measured after ${warm} s"
run first "$k" "$hd" 9000000 | tee "$work/first"
run now "$k" "$hd" 9000000 | tee "$work/now"
run now "$light" "$work/light.ts" 96000

# The floor: one window of one HD input, audio decoded in process, against
# one audio check of each kind on the same input.
start_world 1 "$hd" 0
sleep 2
url="udp://@127.0.0.1:$in_base"
cpu_of() { /usr/bin/time -f "%U %S %M" "$@" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.2f s CPU, %d MiB", $1 + $2, $3 / 1024 }'; }
args=(-hide_banner -nostats -rw_timeout 5000000)
f=$(cpu_of "$here/ffmpeg-full-decode" "${args[@]}" -i "$url" -t 2 -af volumedetect -f null -)
c=$(cpu_of ffmpeg "${args[@]}" -analyzeduration 2000000 -i "$url" -vn -sn -dn -t 2 -af volumedetect -f null -)
t=$(cpu_of "$build/standins/tsp" -I ip "127.0.0.1:$in_base" -P until --seconds 2 -P analyze --json -O drop)
echo "one 2 s window of one HD input: audio check as first built $f; now $c; tsp $t"
if [ -x "$build/bench/hd/bench_hd_floor" ]; then
  echo "floor, audio received and decoded in process: $(cpu_of "$build/bench/hd/bench_hd_floor" "$url" 2)" \
    "($("$build/bench/hd/bench_hd_floor" "$url" 2) inside the process)"
else
  echo "no floor: bench_hd_floor is not built (libavformat-dev missing)"
fi
