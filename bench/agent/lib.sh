# Shared by the agent benchmark scripts (sourced): a work directory removed
# on exit with every process started, the development control plane serving
# $work/cp/bench.json for node "bench", a systemctl stand-in that lists every
# unit as active (so the agent adopts them and never starts one), and the
# built agent against them.
# Needs: here (this folder), build; sets bin, devcp, hz, work, pids, secret,
# and later port and agent.

bin=$build/bin/quorvex-node
devcp=$build/tools/devcp/quorvex-devcp
# bench_need FILE...: stops the run when a built file is missing.
bench_need() {
  for f in "$bin" "$devcp" "$here/../../tools/sudo/sudo" "$@"; do
    [ -x "$f" ] || { echo "missing $f (build it first)" >&2; exit 2; }
  done
}

hz=$(getconf CLK_TCK)
work=$(mktemp -d "${BENCH_DIR:-/tmp}/agent-bench.XXXXXX")
pids=()
cleanup() {
  # CONT too: a process the soak holds stopped must see its TERM.
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null && kill -CONT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/cp" "$work/state" "$work/health" "$work/bin"
secret=bench-secret
echo "{\"nodes\":[{\"id\":\"bench\",\"secret\":\"$secret\",\"desired\":\"bench.json\"}]}" >"$work/cp/config.json"

# fake_units N: units ch0 .. ch(N-1) all active; every change succeeds
# without doing anything.
fake_units() {
  cat >"$work/bin/systemctl" <<EOF
#!/bin/sh
case \$1 in
list-units) i=0; while [ \$i -lt $1 ]; do
  echo "quorvex-ffmpeg@ch\$i.service loaded active running Channel ch\$i"; i=\$((i + 1)); done ;;
esac
exit 0
EOF
  chmod +x "$work/bin/systemctl"
  cp "$here/../../tools/sudo/sudo" "$work/bin/sudo"
}

# start_devcp: serves $work/cp/bench.json; sets port.
start_devcp() {
  "$devcp" --config "$work/cp/config.json" --ca-out "$work/cp/ca.pem" --listen 127.0.0.1:0 \
    --port-file "$work/cp/port" 2>"$work/cp/devcp.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/cp/port" ] && break; sleep 0.1; done
  port=$(cat "$work/cp/port")
}

# start_agent [PATH PREFIX]: the agent, its log in $work/agent.log; sets agent.
start_agent() {
  PATH="$work/bin:${1:-}$PATH" QUORVEX_CONTROL_PLANE_URL="https://127.0.0.1:$port" \
    QUORVEX_CP_CA_FILE="$work/cp/ca.pem" QUORVEX_NODE_ID=bench QUORVEX_NODE_SECRET=$secret \
    QUORVEX_NODE_STATE_PATH="$work/state/desired.json" QUORVEX_HEALTH_PATH="$work/health" \
    QUORVEX_ASSET_CACHE_PATH="$work/assets" QUORVEX_IDENTITY_PATH="$work/identity.json" \
    "$bin" agent 2>"$work/agent.log" &
  agent=$!
  pids+=($agent)
}

# desired N: the document for ch0 .. ch(N-1), UDP inputs on ports from
# $in_base, each with a slate program.
desired() {
  printf '{"node_id":"bench","pipelines":['
  for ((i = 0; i < $1; i++)); do
    [ "$i" -gt 0 ] && printf ','
    printf '{"id":"pl-ch%d","slug":"ch%d","generation":1,"input":{"kind":"udp_ts","url":"udp://@127.0.0.1:%d"},' \
      "$i" "$i" $((in_base + i))
    printf '"argv":["ffmpeg","-i","udp://@127.0.0.1:%d","-c","copy","-f","mpegts","udp://127.0.0.1:1"],' \
      $((in_base + i))
    printf '"slate":{"argv":["ffmpeg","-f","lavfi","-i","smptebars","-f","mpegts","udp://127.0.0.1:1"]}}'
  done
  printf ']}'
}

# ticks PID: utime + stime of the process itself (fields 14 and 15).
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# unit_standin: unit control by files: a unit is active while
# $work/units/<slug> exists; every command is logged with its time in
# $work/sysctl.log ("<time> list -" or "<time> <verb> <slug>").
unit_standin() {
  mkdir -p "$work/units"
  : >"$work/sysctl.log"
  cat >"$work/bin/systemctl" <<SH
#!/bin/bash
u=$work/units log=$work/sysctl.log
case \$1 in
list-units)
  echo "\$EPOCHREALTIME list -" >>"\$log"
  for f in "\$u"/*; do [ -e "\$f" ] && echo "quorvex-ffmpeg@\${f##*/}.service loaded active running Channel"; done ;;
start | restart | stop)
  s=\${2#quorvex-ffmpeg@} s=\${s%.service}
  if [ "\$1" = stop ]; then rm -f "\$u/\$s"; else : >"\$u/\$s"; fi
  echo "\$EPOCHREALTIME \$1 \$s" >>"\$log" ;;
esac
exit 0
SH
  chmod +x "$work/bin/systemctl"
  cp "$here/../../tools/sudo/sudo" "$work/bin/sudo"
}

# audio_loop MUX FILE: ten seconds of audio only (MP2, 64 kbit/s) at MUX
# bit/s: at 96 kbit/s about nine datagrams a second per port, enough for
# tsp's tables and bitrate and for ffmpeg's volume check to end on time.
audio_loop() {
  ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 -c:a mp2 -b:a 64k \
    -muxrate "$1" -f mpegts "$2"
}
