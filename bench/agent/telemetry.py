"""Worker telemetry for a benched agent: every channel's record, rewritten
atomically, as running workers write it each second.

usage: telemetry.py HEALTH_DIR CHANNELS   (rewrites every second until killed)
"""
import json
import os
import sys
import time


def write(health, n, start):
    """One round of records for channels pl-ch0 .. pl-ch<n-1>."""
    now = int(time.time())
    for i in range(n):
        rec = {"pipeline_id": f"pl-ch{i}", "pid": 10000 + i, "ts": now, "state": "running",
               "active_input": "primary", "uptime_seconds": now - int(start),
               "input": {"source": "primary", "pat_present": True, "pmt_present": True,
                         "video_stall": False, "audio_silence": False, "decode_errors": 0},
               "renditions": [{"height": 720, "cap_kbps": 3000, "bitrate_kbps": 2950.5, "fps": 25}],
               "output_bitrate_kbps": 3100, "encoder_backend": "software", "gpu_session": None}
        p = f"{health}/pl-ch{i}.health.json"
        with open(p + ".tmp", "w") as f:
            json.dump(rec, f, separators=(",", ":"))
        os.replace(p + ".tmp", p)


if __name__ == "__main__":
    health, n, start = sys.argv[1], int(sys.argv[2]), time.time()
    while True:
        t = time.time()
        write(health, n, start)
        time.sleep(max(0, 1 - (time.time() - t)))
