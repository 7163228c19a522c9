#!/usr/bin/env bash
# The agent at scale, on the stand-ins, with a real node's default settings:
# both stream monitors on (the tsp stand-in first on PATH, the real ffmpeg
# for the input's audio check), every channel's input port and output
# monitor port carrying a low-rate transport stream, and every channel's
# worker telemetry rewritten each second (bench/scale/world.py). Unit
# control is a systemctl stand-in that keeps unit states as files and logs
# each command with its time; no worker runs.
#
# For each load (an idle host, then a CPU hog on every core) and each size
# it reports:
#   boot     agent started with the control plane down and the desired
#            state cached, no unit running: time until every unit is started
#   restart  the agent restarted with every channel running: time to its
#            first unit listing (the pass that adopts them all) and until
#            every channel's monitors run; unit commands it sent (goal 0)
#   cost     after a warm-up, over the measured time: the agent's RSS and
#            Private_Dirty, its own CPU (utime + stime of its threads,
#            children excluded) as ratios of the goals at 1000 channels
#            (32 MiB, 1 % of a core), and apart the CPU of the monitor
#            children (tsp and ffmpeg runs) per channel
#   failover at the first size: inputs of many channels cut at once, then
#            restored: loss -> slate restart and recovery -> live restart
#            as p50 / p99 / max against the configured thresholds
#
# usage: bench/scale/run.sh [--quick] [build dir]
# full: 200 and 1000 channels, 60 s measured, 100 losses (about 12 min);
# --quick: 10 and 40 channels, 10 s measured, 10 losses (a smoke check).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
quick=0 ffmpeg_bin=ffmpeg
while [ $# -gt 0 ]; do
  case $1 in
  --quick) quick=1 ;;
  --light-ffmpeg) ffmpeg_bin=$here/ffmpeg-volume ;;
  *) break ;;
  esac
  shift
done
build=${1:-$here/../../build}
if [ "$quick" = 1 ]; then
  sizes=(10 40) secs=10 warm=12 losses=10
else
  sizes=(200 1000) secs=60 warm=25 losses=100
fi
# For profiling one part: BENCH_SIZES="1000" BENCH_LOADS="idle" BENCH_LOSSES=0.
read -ra sizes <<<"${BENCH_SIZES:-${sizes[*]}}"
read -ra loads <<<"${BENCH_LOADS:-idle hog}"
secs=${BENCH_SECS:-$secs} losses=${BENCH_LOSSES:-$losses}
. "$here/../agent/lib.sh"
bench_need "$build/standins/tsp"
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed (the input monitor's audio check)" >&2; exit 2; }

cores=$(nproc)
in_base=$((21000 + RANDOM % 7000))
mux=96000
mkdir -p "$work/units" "$work/assets" "$work/preview"

unit_standin

audio_loop $mux "$work/loop.ts"

world=
start_world() {
  [ -n "$world" ] && { kill "$world" 2>/dev/null || true; wait "$world" 2>/dev/null || true; }
  rm -f "$work/health"/* "$work/lost" "$work/lost.applied"
  python3 "$here/world.py" "$work/loop.ts" "$work/health" "$1" "$in_base" $mux "$work/lost" &
  world=$!
  pids+=($world)
}

agent=
# run_agent URL LOG: the agent against the control plane at URL.
run_agent() {
  PATH="$work/bin:$build/standins:$PATH" QUORVEX_CONTROL_PLANE_URL="$1" \
    QUORVEX_CP_CA_FILE="$work/cp/ca.pem" QUORVEX_NODE_ID=bench QUORVEX_NODE_SECRET=$secret \
    QUORVEX_NODE_STATE_PATH="$work/state/desired.json" QUORVEX_HEALTH_PATH="$work/health" \
    QUORVEX_ASSET_CACHE_PATH="$work/assets" QUORVEX_IDENTITY_PATH="$work/identity.json" \
    QUORVEX_PREVIEW_ADDR=127.0.0.1:0 QUORVEX_PREVIEW_STORE_PATH="$work/preview" FFMPEG_BIN=$ffmpeg_bin \
    "$bin" agent 2>>"$2" &
  agent=$!
  pids+=($agent)
}
stop_agent() { kill -TERM "$agent" 2>/dev/null || true; wait "$agent" 2>/dev/null || true; }

now() { echo "$EPOCHREALTIME"; }
units() { find "$work/units" -type f | wc -l; }
units_at_least() { [ "$(units)" -ge "$1" ]; }
# Children of the agent (all its threads).
children_at_least() { [ "$(cat /proc/"$agent"/task/*/children 2>/dev/null | wc -w)" -ge "$1" ]; }
kids() { awk '{ sub(/^.*\) /, ""); print $14 + $15 }' "/proc/$1/stat"; }
smap() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup"; }
# commands_after T: unit commands (not listings) logged after T.
commands_after() { awk -v t="$1" '$1 > t && $2 != "list"' "$work/sysctl.log" | wc -l; }
# wait_for SECONDS CMD...: polls CMD every 0.1 s; false on timeout.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $end ] && return 1; sleep 0.1; done
}

results=$work/results
: >"$results"

# measure LOAD N
measure() {
  local load=$1 n=$2 log="$work/agent-$1-$2.log"
  desired "$n" >"$work/cp/bench.json"
  cp "$work/cp/bench.json" "$work/state/desired.json"
  rm -f "$work/units"/*
  start_world "$n"

  # Boot from the cache: the control plane's port refuses connections.
  local t0 boot
  t0=$(now)
  run_agent "https://127.0.0.1:1" "$log"
  if wait_for 300 units_at_least "$n"; then
    boot=$(awk -v t="$t0" '$1 > t && $2 == "start" { l = $1 } END { printf "%.2f", l - t }' "$work/sysctl.log")
  else
    boot="timeout($(units)/$n)"
  fi
  stop_agent

  # Restart with every channel running, the control plane up.
  local t1 adopt mon=timeout restarts
  t1=$(now)
  run_agent "https://127.0.0.1:$port" "$log"
  listed_after() { awk -v t="$1" '$1 > t && $2 == "list" { f = 1 } END { exit !f }' "$work/sysctl.log"; }
  wait_for 120 listed_after "$t1" || true
  adopt=$(awk -v t="$t1" '$1 > t && $2 == "list" { printf "%.2f", $1 - t; exit }' "$work/sysctl.log")
  if wait_for 120 children_at_least "$n"; then mon=$(echo "$(now) - $t1" | bc); fi

  sleep "$warm"
  local a0 c0 w0 s0 l0 f0 a1 c1 w1 s1 l1 f1
  a0=$(ticks "$agent") c0=$(kids "$agent") w0=$(ticks "$world") l0=$(wc -l <"$log") s0=$(now)
  f0=$(grep -c "→ slate" "$log" || true)
  [ -n "${BENCH_HOOK:-}" ] && $BENCH_HOOK "$agent" "$secs" &
  sleep "$secs"
  a1=$(ticks "$agent") c1=$(kids "$agent") w1=$(ticks "$world") l1=$(wc -l <"$log") s1=$(now)
  f1=$(grep -c "→ slate" "$log" || true)
  restarts=$(commands_after "$t1")
  local rss pd thr
  rss=$(smap "$agent" Rss) pd=$(smap "$agent" Private_Dirty)
  thr=$(ls /proc/"$agent"/task | wc -l)
  awk -v load="$load" -v n="$n" -v hz="$hz" -v a="$((a1 - a0))" -v c="$((c1 - c0))" \
    -v w="$((w1 - w0))" -v wall="$(echo "$s1 - $s0" | bc)" -v rss="$rss" -v pd="$pd" \
    -v thr="$thr" -v lines="$((l1 - l0))" -v false="$((f1 - f0))" -v boot="$boot" -v adopt="${adopt:-none}" \
    -v mon="$mon" -v restarts="$restarts" 'BEGIN {
    cpu = a / hz / wall * 100
    printf "%-5s %5d ch | RSS %5.1f MiB (%.2fx) PD %5.1f MiB | agent CPU %6.3f %% (%.2fx) | threads %4d | monitors %6.3f %%/ch (all %.0f %%) | world %.0f %% | log %d lines/min, %d slates without a loss\n",
      load, n, rss / 1024, rss / 1024 / 32, pd / 1024, cpu, cpu / 1, thr, c / hz / wall * 100 / n,
      c / hz / wall * 100, w / hz / wall * 100, lines / wall * 60, false
    printf "%-5s %5d ch | boot from cache to every unit started %s s | restart: first listing %s s, all monitors %.2f s, unit commands %d (goal 0)\n",
      load, n, boot, adopt, mon, restarts
  }' | tee -a "$results"
}

# failover LOAD COUNT: cuts the inputs of ch0 .. ch(COUNT-1) at once, waits
# for each one's slate restart, restores them and waits for each one's live
# restart. Uses the running agent.
failover() {
  local load=$1 k=$2 tl tr
  seq 0 $((k - 1)) >"$work/lost.new"
  mv "$work/lost.new" "$work/lost"
  wait_for 5 test -s "$work/lost.applied" || true
  tl=$(cat "$work/lost.applied")
  all_after() { [ "$(awk -v t="$1" -v k="$k" '$1 > t && $2 == "restart" && substr($3, 3) + 0 < k { s[$3] } END { print length(s) }' "$work/sysctl.log")" -ge "$k" ]; }
  wait_for 180 all_after "$tl" || echo "  (not every channel went to its slate in 180 s)"
  : >"$work/lost.new"
  mv "$work/lost.new" "$work/lost"
  rm -f "$work/lost.applied"
  wait_for 5 test -s "$work/lost.applied" || true
  tr=$(cat "$work/lost.applied")
  wait_for 180 all_after "$tr" || echo "  (not every channel came back live in 180 s)"
  python3 - "$work/sysctl.log" "$tl" "$tr" "$k" "$load" <<'PY' | tee -a "$results"
import sys
log, tl, tr, k, load = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
first = [{}, {}]
for line in open(log):
    t, verb, slug = line.split()
    t = float(t)
    if verb != "restart" or int(slug[2:]) >= k:
        continue
    for i, start in enumerate((tl, tr)):
        if t > start and (i == 1 or t < tr) and slug not in first[i]:
            first[i][slug] = t - start
def dist(name, d):
    v = sorted(d.values())
    if not v:
        return f"{name}: none"
    pick = lambda q: v[min(len(v) - 1, int(q * len(v)))]
    return f"{name} p50 {pick(0.5):5.1f} s p99 {pick(0.99):5.1f} s max {v[-1]:5.1f} s ({len(v)}/{k})"
print(f"{load:5s} failover over {k} losses | {dist('loss->slate', first[0])} | {dist('recovery->live', first[1])}")
PY
}

start_devcp
: >"$work/state/.keep"

run_load() {
  local load=$1 first=1
  for n in "${sizes[@]}"; do
    measure "$load" "$n"
    if [ "$first" = 1 ] && [ "$losses" -gt 0 ]; then failover "$load" "$losses"; fi
    first=0
    stop_agent
  done
}

began=$SECONDS
echo "cores $cores; audio check: $ffmpeg_bin; defaults: monitors every 10 s for a 2 s window, input watch 1 s, slate after 5 s + jitter < 3 s"
for load in "${loads[@]}"; do
  hogs=()
  if [ "$load" = hog ]; then
    for ((i = 0; i < cores; i++)); do
      awk 'BEGIN { while (1) x++ }' &
      hogs+=($!) pids+=($!)
    done
  fi
  run_load "$load"
  for h in "${hogs[@]}"; do kill "$h" 2>/dev/null || true; done
done

echo
echo "== summary ($((SECONDS - began)) s) =="
cat "$results"
cat <<TXT
goals at 1000 channels: agent RSS <= 32 MiB, agent CPU <= 1 % of a core (ratios above: figure / goal)
failover thresholds: the input monitor samples every 10 s; a lost input's tsp sees no packet and is
  killed at its 2 s window + 8 s slack (the monitor window part: up to 10 s wait + 10 s run);
  then the 1 s input-watch tick, slate_after 5 s and a per-channel jitter below 3 s (the tick part).
  Expected loss->slate up to 10 + 10 + 1 + 5 + 3 = 29 s; recovery->live up to 10 + 2 + 1 + 3 = 16 s.
"slate on air" / "live" here is the unit restart the agent orders; a real worker adds its ffmpeg start.
TXT
