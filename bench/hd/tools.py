"""Watches the tools an agent runs: every 50 ms, the children of its
threads. Prints one JSON object: the peak number of runs at once (all, and
ffmpeg's), the peak of their summed resident memory, each tool's largest
peak (VmHWM), the CPU of the runs seen (utime + stime at their last sight),
and how the starts fall over the interval: counts per 100 ms slot of the
time modulo the interval.

usage: tools.py AGENT_PID SECONDS INTERVAL_SECONDS
"""
import json
import os
import sys
import time

agent, secs, interval = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
hz = os.sysconf("SC_CLK_TCK")
slots = [0] * int(round(interval * 10))
seen = {}  # pid -> [comm, peak kB, cpu ticks]
peak_runs = peak_ffmpeg = peak_rss = 0


def children():
    out = []
    try:
        for t in os.listdir(f"/proc/{agent}/task"):
            with open(f"/proc/{agent}/task/{t}/children") as f:
                out += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return out


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.split()
    return fields


end = time.monotonic() + secs
while time.monotonic() < end:
    runs = ffmpeg = rss = 0
    for pid in children():
        try:
            st = status(pid)
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        comm = st["Name"][0]
        kb = int(st.get("VmRSS", ["0"])[0])
        hwm = int(st.get("VmHWM", ["0"])[0])
        cpu = int(stat[11]) + int(stat[12])
        if comm == "quorvex-node":
            continue  # not exec'd yet: it still shares the agent's memory
        if pid not in seen:
            start = int(stat[19]) / hz  # seconds since boot
            seen[pid] = [comm, 0, 0, int((start % interval) * 10) % len(slots)]
        seen[pid][0] = comm
        seen[pid][1] = max(seen[pid][1], hwm)
        seen[pid][2] = cpu
        if comm not in ("tsp", "ffmpeg"):
            continue  # unit control, not a monitor's tool
        runs += 1
        ffmpeg += comm == "ffmpeg"
        rss += kb
    peak_runs, peak_ffmpeg, peak_rss = max(peak_runs, runs), max(peak_ffmpeg, ffmpeg), max(peak_rss, rss)
    time.sleep(0.05)

by_tool = {}
for comm, hwm, cpu, slot in seen.values():
    if comm not in ("tsp", "ffmpeg"):
        continue
    slots[slot] += 1
    t = by_tool.setdefault(comm, {"runs": 0, "peak_kib": 0, "cpu_s": 0.0})
    t["runs"] += 1
    t["peak_kib"] = max(t["peak_kib"], hwm)
    t["cpu_s"] += cpu / hz
mean = sum(slots) / len(slots)
print(json.dumps({"peak_runs": peak_runs, "peak_ffmpeg": peak_ffmpeg, "peak_rss_kib": peak_rss,
                  "tools": by_tool, "starts": sum(slots), "slot_mean": mean,
                  "slot_max": max(slots), "slots": slots}))
