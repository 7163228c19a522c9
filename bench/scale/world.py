"""The world around a benched agent: every channel's input and output
monitor ports carry a low-rate transport stream, and every channel's worker
telemetry is rewritten each second, as on a node whose channels are on air.

usage: world.py TS_FILE HEALTH_DIR CHANNELS INPUT_PORT_BASE MUX_BPS LOST_FILE

LOST_FILE, re-read every second, names channel numbers (one a line) whose
input is cut: nothing is sent to their input port until they leave the list.
"""
import os
import socket
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../agent"))
import telemetry  # noqa: E402  (the worker records, shared with the agent bench)

path, health, n, in_base, rate, lost_file = sys.argv[1:7]
n, in_base, rate = int(n), int(in_base), int(rate)
data = open(path, "rb").read()
dgrams = [data[i:i + 1316] for i in range(0, len(data) - len(data) % 188, 1316)]
inputs = [("127.0.0.1", in_base + i) for i in range(n)]
outputs = [("127.0.0.1", zlib.crc32(b"pl-ch%d" % i) % 20000 + 40000) for i in range(n)]
gap = 1316 * 8 / rate
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
start = time.time()
lost, lost_mtime, next_second = set(), None, 0.0


def applied(t):
    """Tells the bench when a new lost list took effect."""
    with open(lost_file + ".applied.tmp", "w") as f:
        f.write(f"{t:.6f}\n")
    os.replace(lost_file + ".applied.tmp", lost_file + ".applied")


def tick():
    """Once a second: the lost list and every worker's telemetry record."""
    global lost, lost_mtime
    try:
        m = os.stat(lost_file).st_mtime_ns
        if m != lost_mtime:
            lost_mtime = m
            lost = {int(x) for x in open(lost_file).read().split()}
            applied(time.time())
    except FileNotFoundError:
        lost, lost_mtime = set(), None
    telemetry.write(health, n, start)


t = time.monotonic()
while True:
    for d in dgrams:
        if time.monotonic() >= next_second:
            next_second = time.monotonic() + 1
            tick()
        for i, a in enumerate(inputs):
            if i not in lost:
                try:
                    s.sendto(d, a)
                except OSError:
                    pass
        for a in outputs:
            try:
                s.sendto(d, a)
            except OSError:
                pass
        t += gap
        delay = t - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        elif delay < -5:
            t = time.monotonic()  # fell far behind (a busy host): no burst to catch up
