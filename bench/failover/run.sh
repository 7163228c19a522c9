#!/usr/bin/env bash
# Failover on real workers, as a host runs it: the built agent with its
# default pacing (both stream monitors on, a 2 s window every 10 s, the 1 s
# input watch, slate after 5 s, a jitter below 3 s) and the unit stand-in
# running real workers and their ffmpeg. Each channel's worker reads its own
# unicast input port, in one of the two ways a channel's argv reads it:
#   blocking  ffmpeg waits on a silent input for ever (no input timeout)
#   timeout   ffmpeg ends 5 s into a silent input (?timeout=5000000), and the
#             worker keeps restarting until the slate replaces it
# Every input is cut at once, then restored once every channel is on its
# slate; it reports per kind the time from the cut to the slate's unit
# restart (the effective argv written) and from the restore to the live one
# (removed), as p50 / max over every channel and round.
#
# usage: bench/failover/run.sh [build dir] [rounds] [channels of each kind]
# defaults: build, 4 rounds, 2 channels of each kind (about 5 minutes).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
rounds=${2:-4}
per=${3:-2}
. "$here/../agent/lib.sh"
bench_need "$build/standins/tsp" "$build/standins/systemctl"
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed" >&2; exit 2; }

export QUORVEX_STANDIN_STATE_DIR=$work/units QUORVEX_STANDIN_NODE_BIN=$bin
mkdir -p "$work/units"
stop_units() {
  local names
  names=$(cd "$work/units" && ls -- *.service.pid 2>/dev/null | sed 's/\.pid$//') || true
  # shellcheck disable=SC2086
  [ -z "$names" ] || PATH="$build/standins:$PATH" systemctl stop $names >/dev/null 2>&1 || true
}
# The agent first (it would start them again), then the channels, which
# outlive it as under systemd, then the rest.
finish() {
  if [ -n "${agent:-}" ]; then kill -TERM "$agent" 2>/dev/null || true; wait "$agent" 2>/dev/null || true; fi
  stop_units
  cleanup
}
trap finish EXIT

in_base=$((21000 + RANDOM % 7000))
slugs=()
for ((i = 0; i < per; i++)); do slugs+=("blocking$i" "timeout$i"); done
port_of() {
  local i
  for i in "${!slugs[@]}"; do [ "${slugs[$i]}" = "$1" ] && echo $((in_base + i)); done
}
out_port() { python3 -c "import sys, zlib; print(zlib.crc32(sys.argv[1].encode()) % 20000 + 40000)" "pl-$1"; }

{
  printf '{"node_id":"bench","settings":{"slate_after_jitter_ms":3000,'
  printf '"ts_monitor":{"enabled":true},"output_monitor":{"enabled":true}},"pipelines":['
  sep=
  for s in "${slugs[@]}"; do
    p=$(port_of "$s") o=$(out_port "$s") q=
    [ "${s#timeout}" != "$s" ] && q='?timeout=5000000'
    enc='"-progress","pipe:1","-stats_period","1","-f","mpegts","udp://127.0.0.1:'$o'?pkt_size=1316"'
    printf '%s{"id":"pl-%s","slug":"%s","generation":1,"resolved_backend":"software",' "$sep" "$s" "$s"
    printf '"input":{"kind":"udp_ts","url":"udp://@127.0.0.1:%d"},' "$p"
    printf '"argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-i","udp://@127.0.0.1:%d%s",' "$p" "$q"
    printf '"-map","0","-c","copy",%s],' "$enc"
    printf '"slate":{"argv":["ffmpeg","-hide_banner","-nostdin","-loglevel","level+info","-re",'
    printf '"-f","lavfi","-i","smptebars=size=320x180:rate=25","-f","lavfi","-i","anullsrc=r=48000",'
    printf '"-c:v","mpeg2video","-b:v","400k","-c:a","mp2","-b:a","96k",%s]}}' "$enc"
    sep=,
  done
  printf ']}'
} >"$work/cp/bench.json"

# One sender per input: 320x180 MPEG-2 and an MP2 tone at about 0.5 Mbit/s.
senders=()
start_inputs() {
  senders=()
  for s in "${slugs[@]}"; do
    ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i testsrc=size=320x180:rate=25 \
      -f lavfi -i sine=frequency=440:sample_rate=48000 -map 0:v -map 1:a -c:v mpeg2video \
      -b:v 400k -c:a mp2 -b:a 96k -f mpegts "udp://127.0.0.1:$(port_of "$s")?pkt_size=1316" \
      </dev/null >/dev/null 2>&1 &
    senders+=($!) pids+=($!)
  done
}
stop_inputs() {
  for p in "${senders[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${senders[@]}"; do wait "$p" 2>/dev/null || true; done
}

eff() { [ -e "$work/state/effective/$1.eff.json" ]; }
now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.2f", a - b }'; }
# wait_all WANT DEADLINE: polls every 0.2 s until each channel's slate record
# exists (WANT=1) or is gone (WANT=0); appends "slug seconds" to $work/times.
wait_all() {
  local want=$1 start=$2 left=("${slugs[@]}") rest s
  while [ "${#left[@]}" -gt 0 ]; do
    if awk -v d="$(since "$start")" 'BEGIN { exit !(d > 120) }'; then
      echo "  (${left[*]} did not switch within 120 s)" >&2
      return 0
    fi
    rest=()
    for s in "${left[@]}"; do
      if { [ "$want" = 1 ] && eff "$s"; } || { [ "$want" = 0 ] && ! eff "$s"; }; then
        echo "$s $(since "$start")" >>"$work/times.$want"
      else
        rest+=("$s")
      fi
    done
    left=("${rest[@]}")
    sleep 0.2
  done
}

start_devcp
start_inputs
start_agent "$build/standins:"
echo "channels: ${slugs[*]}; agent pid $agent; warming up 30 s"
sleep 30
: >"$work/times.1"
: >"$work/times.0"
for ((r = 1; r <= rounds; r++)); do
  # Cuts fall anywhere in the monitors' interval.
  sleep $((RANDOM % 10))
  t=$(now)
  stop_inputs
  wait_all 1 "$t"
  sleep 2
  t=$(now)
  start_inputs
  wait_all 0 "$t"
  echo "round $r done"
  sleep 15 # every worker running live again before the next cut
done

python3 - "$work/times.1" "$work/times.0" <<'PY'
import sys
def load(path):
    out = {}
    for line in open(path):
        slug, secs = line.split()
        out.setdefault(slug.rstrip("0123456789"), []).append(float(secs))
    return out
def dist(v):
    v = sorted(v)
    return f"p50 {v[len(v) // 2]:5.1f} s max {v[-1]:5.1f} s (n={len(v)})"
lost, back = load(sys.argv[1]), load(sys.argv[2])
for kind in sorted(set(lost) | set(back)):
    print(f"{kind:9s} loss->slate {dist(lost.get(kind, [0]))} | recovery->live {dist(back.get(kind, [0]))}")
PY
echo "bounds: loss->slate: the stall flag (about 2 s of heartbeats) + 1 s input watch + slate_after 5 s + jitter < 3 s = 11 s"
echo "        recovery->live: a sample (up to 10 s to start, 2 s window) + 1 s input watch + jitter < 3 s = 16 s"
