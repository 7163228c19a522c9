"""The soak's schedule, samples and verdict (started by bench/soak/run.sh).

A cycle of everyday events repeats for the whole run. Every minute the agent
is sampled; the last minute of every cycle is its quiet point, when every
event of the cycle has ended and the node is back to its steady state.

  soak.py --write-desired FILE CHANNELS IN_BASE    the first document
  soak.py --hours H ... (see run.sh)               the run

Verdict: RSS and private dirty must not grow more than 1 MiB/h (the slope of
a least-squares fit over the second half of the run); descriptors, threads,
child processes and files must be back to their baseline (the first quiet
point's highest sample) at every later quiet point's lowest sample.
"""
import argparse
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

CYCLE = int(os.environ.get("SOAK_CYCLE", "600"))  # seconds; shorter for a smoke run only
QUIET = CYCLE // 10  # the end of a cycle: nothing happens
PUSHES_PER_CYCLE = 1000
SCRAPE_EVERY = 15


def desired(n, in_base, extra=0, generations=None):
    """The node's document: channels ch0..ch(n-1), plus ch(n)..ch(n+extra-1)
    when they are added; generations maps a channel to its generation (1
    when absent)."""
    pipelines = []
    for i in range(n + extra):
        url = f"udp://@127.0.0.1:{in_base + i}"
        pipelines.append({
            "id": f"pl-ch{i}", "slug": f"ch{i}",
            "generation": (generations or {}).get(i, 1),
            "input": {"kind": "udp_ts", "url": url},
            "argv": ["ffmpeg", "-i", url, "-c", "copy", "-f", "mpegts", "udp://127.0.0.1:1"],
            "slate": {"argv": ["ffmpeg", "-f", "lavfi", "-i", "smptebars", "-f", "mpegts",
                               "udp://127.0.0.1:1"]},
        })
    return {"node_id": "bench",
            "settings": {"ts_monitor": {"enabled": True, "audio_silence_dbfs": -50},
                         "output_monitor": {"enabled": True, "port_base": 40000,
                                            "port_range": 20000},
                         "preview": {"enabled": True, "ttl_seconds": 60}},
            "pipelines": pipelines}


def write_atomic(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def count_files(root):
    n = 0
    for _, _, files in os.walk(root):
        n += len(files)
    return n


def descendants(pid):
    """Every process below pid (children of all its threads, recursively)."""
    out, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                kids = open(f"/proc/{p}/task/{t}/children").read().split()
            except OSError:
                continue
            out += len(kids)
            todo.extend(int(k) for k in kids)
    return out


def rollup(pid, key):
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


class Soak:
    def __init__(self, a):
        self.a = a
        self.work = a.work
        self.n = a.channels
        self.generations = {}
        self.extra = 0
        self.lock = threading.Lock()
        self.samples = []  # (t, cycle, quiet, {figure: value})
        self.events = []  # (t, text)
        self.errors = {}  # what failed, how often (a push refused, a scrape lost)
        self.stop = threading.Event()
        ctx = ssl.create_default_context(cafile=f"{self.work}/cp/ca.pem")
        self.cp_ctx = ctx
        self.ep_ctx = ssl._create_unverified_context()  # the node's own self-signed identity

    # -- the world's levers ------------------------------------------------
    def publish(self):
        doc = desired(self.n, self.a.in_base, self.extra, self.generations)
        write_atomic(f"{self.work}/cp/bench.json", json.dumps(doc))
        return doc

    def note(self, text):
        self.events.append((time.time(), text))

    def fail(self, what):
        with self.lock:
            self.errors[what] = self.errors.get(what, 0) + 1

    def endpoint(self, method, path, body=None, timeout=10):
        req = urllib.request.Request(f"https://127.0.0.1:{self.a.endpoint}{path}", data=body,
                                     method=method,
                                     headers={"Authorization": f"Bearer {self.a.secret}"})
        with urllib.request.urlopen(req, context=self.ep_ctx, timeout=timeout) as r:
            return r.status, r.read()

    def call(self, what, method, path, body=None, ok=(200, 202, 204)):
        try:
            status, data = self.endpoint(method, path, body)
            if status not in ok:
                self.fail(f"{what}: HTTP {status}")
            return data
        except urllib.error.HTTPError as e:
            if e.code not in ok:
                self.fail(f"{what}: HTTP {e.code}")
        except Exception as e:  # noqa: BLE001 (any failure is counted, not fatal)
            self.fail(f"{what}: {type(e).__name__}")
        return None

    # -- background loads --------------------------------------------------
    def scrapes(self):
        while not self.stop.wait(SCRAPE_EVERY):
            self.call("scrape /metrics", "GET", "/metrics")
            self.call("GET /control/health", "GET", "/control/health")

    def pushes(self):
        gap = (CYCLE - QUIET) / PUSHES_PER_CYCLE
        while not self.stop.wait(gap):
            if self.quiet_now():
                continue
            body = open(f"{self.work}/cp/bench.json", "rb").read()
            self.call("push /control/desired", "POST", "/control/desired", body)

    def enrolment(self):
        body = json.dumps({"claim_code": "SOAK-0001", "fingerprint": "sha256:soak",
                           "hostname": "soak", "ipv4": "127.0.0.1",
                           "tls_cert": "-----BEGIN CERTIFICATE-----\n"}).encode()
        url = f"https://127.0.0.1:{self.a.cp_port}/api/node/enrol"
        try:
            urllib.request.urlopen(urllib.request.Request(url, data=body, method="POST"),
                                   context=self.cp_ctx, timeout=10).read()
        except Exception as e:  # noqa: BLE001
            self.fail(f"enrol register: {type(e).__name__}")
        while not self.stop.wait(60):
            try:
                urllib.request.urlopen(f"{url}/status?claim_code=SOAK-0001&fingerprint=sha256:soak",
                                       context=self.cp_ctx, timeout=10).read()
            except Exception as e:  # noqa: BLE001
                self.fail(f"enrol status: {type(e).__name__}")

    def quiet_now(self):
        return (time.time() - self.t0) % CYCLE >= CYCLE - QUIET

    # -- the cycle ---------------------------------------------------------
    def schedule(self, cycle):
        """(offset in the cycle, text, action); all end before the quiet minute.
        Offsets are for a 600 s cycle and scale with a shorter one."""
        lost = list(range(10, 20))
        killed = list(range(20, 25))
        fault = f"{self.work}/cp/fault"
        return [
            (10, "control plane answers 503", lambda: write_atomic(fault, "503")),
            (70, "control plane back", lambda: write_atomic(fault, "")),
            (90, "control plane hangs", lambda: os.kill(self.a.devcp, signal.SIGSTOP)),
            (135, "control plane resumes", lambda: os.kill(self.a.devcp, signal.SIGCONT)),
            (150, "generation raised on 10 channels", lambda: self.raise_generation(cycle)),
            (180, "5 channels added", lambda: self.set_extra(self.a.extra)),
            (200, "inputs of 10 channels lost", lambda: self.lose(lost)),
            (240, "previews opened on 3 channels", self.previews),
            (260, "5 workers killed", lambda: self.kill_units(killed)),
            (300, "inputs restored", lambda: self.lose([])),
            (360, "5 channels removed", lambda: self.set_extra(0)),
        ]

    def raise_generation(self, cycle):
        # Ten channels a cycle, a different ten each time.
        for i in range(10):
            c = (30 + cycle * 10 + i) % self.n
            self.generations[c] = self.generations.get(c, 1) + 1
        self.publish()

    def set_extra(self, k):
        self.extra = k
        self.publish()

    def lose(self, channels):
        write_atomic(f"{self.work}/lost", "".join(f"{c}\n" for c in channels))

    def kill_units(self, channels):
        for c in channels:
            try:
                os.remove(f"{self.work}/units/ch{c}")
            except FileNotFoundError:
                pass

    def previews(self):
        for c in (0, 1, 2):
            self.call("preview start", "POST", f"/preview/ch{c}", ok=(202, 429))
            self.call("preview playlist", "GET", f"/preview/ch{c}/index.m3u8", ok=(200, 404))

    def sample(self, cycle, quiet):
        pid = self.a.agent
        fig = {
            "rss_kib": rollup(pid, "Rss"),
            "private_dirty_kib": rollup(pid, "Private_Dirty"),
            "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "threads": len(os.listdir(f"/proc/{pid}/task")),
            "children": descendants(pid),
            "state_files": count_files(f"{self.work}/state"),
            "health_files": count_files(f"{self.work}/health"),
            "preview_files": count_files(f"{self.work}/preview"),
            "unit_commands": sum(1 for line in open(f"{self.work}/sysctl.log")
                                 if line.split()[1] != "list"),
        }
        self.samples.append((time.time() - self.t0, cycle, quiet, fig))

    def run(self):
        self.t0 = time.time()
        end = self.t0 + self.a.hours * 3600
        for f in (self.scrapes, self.pushes, self.enrolment):
            threading.Thread(target=f, daemon=True).start()
        cycle = 0
        while time.time() < end:
            start = self.t0 + cycle * CYCLE
            for off, text, act in self.schedule(cycle):
                self.sleep_until(start + off * CYCLE / 600, cycle)
                self.note(f"cycle {cycle}: {text}")
                act()
            # The quiet point: a dozen samples, the node at rest.
            while time.time() < start + CYCLE:
                if time.time() >= start + CYCLE - QUIET + QUIET / 12:
                    self.sample(cycle, True)
                time.sleep(QUIET / 12)
            cycle += 1
            print(f"cycle {cycle} done at {time.time() - self.t0:.0f} s", flush=True)
        self.stop.set()
        return self.report()

    def sleep_until(self, t, cycle):
        """Sleeps, sampling once a minute on the way; stops the run if the agent died."""
        while time.time() < t:
            if not os.path.exists(f"/proc/{self.a.agent}"):
                sys.exit("the agent is gone; see agent.log")
            due = (int((time.time() - self.t0) / 60) + 1) * 60 + self.t0
            if due <= t:
                time.sleep(max(0.0, due - time.time()))
                self.sample(cycle, False)
            else:
                time.sleep(t - time.time())

    # -- verdict -----------------------------------------------------------
    def report(self):
        figures = list(self.samples[0][3].keys())
        half = self.samples[-1][0] / 2
        cycles = sorted({c for _, c, q, _ in self.samples if q})
        lines, bad = [], []
        lines.append(f"soak: {self.n} channels, {self.samples[-1][0] / 3600:.2f} h, "
                     f"{len(cycles)} cycles of {CYCLE} s, {len(self.samples)} samples")
        lines.append(f"{'figure':18s} {'first':>9s} {'last':>9s} {'slope/h (2nd half)':>19s}  "
                     "quiet-point lows per cycle (baseline: first quiet high)")
        for f in figures:
            pts = [(t, v[f]) for t, _, _, v in self.samples if t >= half]
            slope = fit(pts) * 3600
            quiet = {c: [v[f] for _, cc, q, v in self.samples if q and cc == c] for c in cycles}
            base = max(quiet[cycles[0]]) if cycles else 0
            lows = [min(quiet[c]) for c in cycles]
            verdict = ""
            if f in ("rss_kib", "private_dirty_kib"):
                if slope > 1024:
                    verdict = "GROWS"
            elif f == "unit_commands":
                verdict = ""  # a count of commands: grows by design, reported as a rate
            elif any(low > base for low in lows[1:]):
                verdict = "NOT BACK"
            if verdict:
                bad.append(f)
            first, last = self.samples[0][3][f], self.samples[-1][3][f]
            lines.append(f"{f:18s} {first:9d} {last:9d} {slope:19.1f}  "
                         f"{' '.join(str(x) for x in lows)} (base {base}) {verdict}")
        cmds = [(t, v["unit_commands"]) for t, _, _, v in self.samples]
        per_cycle = (cmds[-1][1] - cmds[0][1]) / max(1, len(cycles))
        lines.append(f"unit commands: {per_cycle:.1f} per cycle (the schedule's events order them)")
        lines.append("failures seen by the load: " +
                     (", ".join(f"{k} x{v}" for k, v in sorted(self.errors.items())) or "none"))
        lines.append("verdict: " + ("FLAT" if not bad else "GROWS: " + ", ".join(bad)))
        text = "\n".join(lines) + "\n"
        print(text, end="")
        write_atomic(self.a.report, text)
        with open(self.a.report + ".samples.json", "w") as f:
            json.dump({"samples": self.samples, "events": self.events}, f)
        return 0 if not bad else 1


def fit(pts):
    """Least-squares slope of (t, v) points, per second."""
    if len(pts) < 2:
        return 0.0
    n = len(pts)
    mt = sum(t for t, _ in pts) / n
    mv = sum(v for _, v in pts) / n
    den = sum((t - mt) ** 2 for t, _ in pts)
    return sum((t - mt) * (v - mv) for t, v in pts) / den if den else 0.0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--write-desired":
        path, n, in_base = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        write_atomic(path, json.dumps(desired(n, in_base)))
        return 0
    p = argparse.ArgumentParser()
    for k in ("hours",):
        p.add_argument(f"--{k}", type=float, required=True)
    for k in ("channels", "extra", "in-base", "agent", "devcp", "cp-port", "endpoint"):
        p.add_argument(f"--{k}", type=int, required=True)
    for k in ("work", "secret", "report"):
        p.add_argument(f"--{k}", required=True)
    return Soak(p.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
