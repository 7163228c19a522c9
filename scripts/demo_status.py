#!/usr/bin/env python3
"""One block of the demo's status table.

Reads what the demo fetched for this block (the health report the control
plane last received, a scrape of the node's /metrics, the agent's log and
the demo's own events) and prints a header, one line per channel and the
events since the previous block. A state file carries the log offsets and
the channels seen between blocks. Every input may be missing, empty or of
any shape: an unreadable part shows as "-", never as an error.

  demo_status.py --state FILE [--health FILE] [--metrics FILE]
                 [--log FILE] [--events FILE] [--elapsed SECONDS]
"""
import argparse
import json
import math
import re
import sys
import time

DASH = "-"


def load_json(text):
    """The document if it is a JSON object, else None."""
    try:
        doc = json.loads(text)
    except (TypeError, ValueError, RecursionError):
        return None
    return doc if isinstance(doc, dict) else None


def as_dict(v):
    return v if isinstance(v, dict) else {}


def as_list(v):
    return v if isinstance(v, list) else []


# Larger magnitudes are no reading of a node's: JSON's exact integers, and
# far past any clock, bitrate or count (an int this large overflows a float).
NUMBER_LIMIT = 2 ** 53


def as_number(v):
    """A finite int or float within NUMBER_LIMIT, or None (booleans are not
    numbers here)."""
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return None
    if isinstance(v, float) and not math.isfinite(v):
        return None
    return v if -NUMBER_LIMIT <= v <= NUMBER_LIMIT else None


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?\s+(\S+)(?:\s+\S+)?\s*$')
_LABEL = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*,?')


def _unescape(v):
    return re.sub(r'\\(.)', lambda m: "\n" if m.group(1) == "n" else m.group(1), v)


def parse_metrics(text):
    """Prometheus text exposition: {name: [(labels, value)]}. Lines that do
    not parse are skipped."""
    out = {}
    for line in (text or "").splitlines():
        if not line or line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        if not m:
            continue
        labels = {}
        body = m.group(2) or ""
        pos = 0
        ok = True
        while pos < len(body):
            lm = _LABEL.match(body, pos)
            if not lm or lm.end() == pos:
                ok = False
                break
            labels[lm.group(1)] = _unescape(lm.group(2))
            pos = lm.end()
        try:
            value = float(m.group(3))
        except ValueError:
            ok = False
        if ok:
            out.setdefault(m.group(1), []).append((labels, value))
    return out


def _by_slug(metrics, name):
    """{slug: (labels, value)} of a per-channel family (the last sample wins)."""
    return {l["slug"]: (l, v) for l, v in metrics.get(name, []) if "slug" in l}


def _single(metrics, name):
    samples = metrics.get(name, [])
    return samples[-1][1] if samples else None


def channel_rows(health, metrics):
    """{slug: row} for every channel the scrape or the report names. A
    stream whose pipeline no scrape names is listed by its pipeline id."""
    rows = {}

    def row(slug):
        return rows.setdefault(slug, {"slug": slug})

    id_to_slug = {}
    for name in ("quorvex_channel_desired", "quorvex_channel_unit_active",
                 "quorvex_channel_mode_seconds"):
        for slug, (labels, _) in _by_slug(metrics, name).items():
            r = row(slug)
            if labels.get("pipeline_id"):
                id_to_slug[labels["pipeline_id"]] = slug
                r["pipeline_id"] = labels["pipeline_id"]
    for slug, (_, v) in _by_slug(metrics, "quorvex_channel_desired").items():
        rows[slug]["desired"] = v == 1
    for slug, (_, v) in _by_slug(metrics, "quorvex_channel_unit_active").items():
        rows[slug]["active"] = v == 1
    for labels, v in metrics.get("quorvex_channel_mode", []):
        if v == 1 and "slug" in labels:
            row(labels["slug"])["mode"] = labels.get("mode")
    for slug, (_, v) in _by_slug(metrics, "quorvex_channel_mode_seconds").items():
        rows[slug]["mode_seconds"] = v

    for s in as_list(health.get("streams") if health else None):
        s = as_dict(s)
        pid = s.get("pipeline_id")
        if not isinstance(pid, str) or not pid:
            continue
        r = row(id_to_slug.get(pid, pid))
        r.setdefault("pipeline_id", pid)
        r["stream"] = s
    return rows


def _num(v, fmt="{:.0f}"):
    n = as_number(v)
    return DASH if n is None else fmt.format(n)


def _yes_no(v):
    if isinstance(v, bool):
        return "yes" if v else "no"
    return DASH


def _duration(seconds):
    s = as_number(seconds)
    if s is None or s < 0:
        return DASH
    s = int(s)
    if s < 120:
        return "%ds" % s
    if s < 7200:
        return "%dm%02ds" % (s // 60, s % 60)
    return "%dh%02dm" % (s // 3600, s % 3600 // 60)


def _clock(unix):
    try:
        return time.strftime("%H:%M:%S", time.gmtime(unix))
    except (OverflowError, OSError, ValueError):  # past what the platform's clock holds
        return DASH


def _state(r):
    desired = {True: "desired", False: "undesired"}.get(r.get("desired"), "?")
    running = {True: "running", False: "stopped"}.get(r.get("active"), "?")
    return desired + "/" + running


# How far two blocks' estimates of one mode's start may differ and still be
# the same start: the scrape and the block are seconds apart on a busy host.
SINCE_SLACK = 5


def _mode(r, now, since):
    """The mode and since when; since ({slug: [mode, unix]}) keeps a mode's
    start steady from block to block."""
    mode = r.get("mode")
    if not isinstance(mode, str):
        return DASH
    secs = as_number(r.get("mode_seconds"))
    if secs is None:
        return mode
    start = now - secs
    prev = since.get(r["slug"])
    if (isinstance(prev, list) and len(prev) == 2 and prev[0] == mode and
            as_number(prev[1]) is not None and abs(prev[1] - start) <= SINCE_SLACK):
        start = prev[1]
    since[r["slug"]] = [mode, start]
    return "%s since %s (%s)" % (mode, _clock(start), _duration(now - start))


def _pat_pmt(inp):
    # An input the monitor could not measure (a unicast port its channel
    # holds, say) has no tables to show, only the reason.
    if isinstance(inp.get("not_sampled"), str):
        return "unsampled:%s" % inp["not_sampled"]
    if "pat_present" not in inp and "pmt_present" not in inp:
        return DASH
    return _yes_no(inp.get("pat_present")) + "/" + _yes_no(inp.get("pmt_present"))


COLUMNS = ("CHANNEL", "STATE", "MODE", "PID", "UPTIME", "OUT kbit/s", "IN PAT/PMT",
           "IN kbit/s", "A/V ms", "SILENT")


def channel_cells(r, now, since):
    s = as_dict(r.get("stream"))
    inp = as_dict(s.get("input"))
    return (r["slug"], _state(r), _mode(r, now, since), _num(s.get("pid")),
            _duration(s.get("uptime_seconds")), _num(s.get("output_bitrate_kbps")),
            _pat_pmt(inp), _num(inp.get("bitrate_kbps")), _num(s.get("av_drift_ms")),
            _yes_no(inp.get("audio_silence")))


def header(health, metrics, now, elapsed):
    node = (health or {}).get("node_id")
    node = node if isinstance(node, str) and node else DASH
    version = DASH
    for labels, _ in metrics.get("quorvex_build_info", []):
        version = labels.get("version") or DASH
    if version == DASH and isinstance((health or {}).get("image_version"), str):
        version = health["image_version"] or DASH
    last = as_number(_single(metrics, "quorvex_agent_last_pull_success_timestamp_seconds"))
    pull = "never" if last is None else "%s ago" % _duration(max(0, now - last))
    load = as_number(as_dict((health or {}).get("node")).get("load1"))
    if load is None:
        load = as_number(_single(metrics, "quorvex_host_load1"))
    when = "" if elapsed is None else "%ss " % elapsed
    return "=== %snode %s  agent %s  last pull %s  load %s" % (
        when, node, version, pull, DASH if load is None else "%.2f" % load)


def table(lines):
    widths = [max(len(l[i]) for l in lines) for i in range(len(lines[0]))]
    return ["  ".join(c.ljust(w) for c, w in zip(l, widths)).rstrip() for l in lines]


def render(health, metrics, state, events, now, elapsed=None):
    """The block's lines; state (the slugs seen before, when their modes
    began) is updated."""
    rows = channel_rows(health, metrics)
    out = [header(health, metrics, now, elapsed)]
    lines = [COLUMNS]
    old = as_dict(state.get("since"))
    since = {}
    for slug in sorted(rows):
        since[slug] = old.get(slug)
        lines.append(channel_cells(rows[slug], now, since))
    state["since"] = {k: v for k, v in since.items() if v is not None}
    seen = {s for s in as_list(state.get("seen")) if isinstance(s, str)}
    for slug in sorted(seen - set(rows)):
        lines.append((slug, "gone") + (DASH,) * (len(COLUMNS) - 2))
    out.extend(table(lines))
    state["seen"] = sorted(rows)
    if events:
        out.append("events:")
        out.extend("  " + e for e in events)
    return out


def new_lines(path, offset):
    """The complete lines appended to path since offset, and the new offset.
    A file shorter than offset was replaced: it is read from its start."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return [], offset
    if len(data) < offset:
        offset = 0
    chunk = data[offset:]
    end = chunk.rfind(b"\n") + 1
    text = chunk[:end].decode("utf-8", "replace")
    return [l for l in text.splitlines() if l.strip()], offset + end


_STAMP = re.compile(r"(\d{4}/\d{2}/\d{2}) (\d{2}:\d{2}:\d{2}) ")


def merge_events(logs):
    """The lines of several logs in time order, each as "HH:MM:SS message":
    the logger's prefix and the date are left out. A line without a time
    stamp keeps its place after the line before it."""
    keyed = []
    for lines in logs:
        last = ""
        for line in lines:
            m = _STAMP.search(line)
            if m:
                last = m.group(1) + " " + m.group(2)
                line = m.group(2) + " " + line[m.end():]
            keyed.append((last, len(keyed), line))
    return [line for _, _, line in sorted(keyed)]


def read_text(path):
    if not path:
        return ""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--state", required=True)
    p.add_argument("--health")
    p.add_argument("--metrics")
    p.add_argument("--log", action="append", default=[],
                   help="a log whose new lines are events (may repeat)")
    p.add_argument("--elapsed")
    a = p.parse_args(argv)

    state = load_json(read_text(a.state)) or {}
    offsets = as_dict(state.get("offsets"))
    logs = []
    for path in a.log:
        off = as_number(offsets.get(path))
        lines, offsets[path] = new_lines(path, int(off) if off and off > 0 else 0)
        logs.append(lines)
    state["offsets"] = offsets
    events = merge_events(logs)
    out = render(load_json(read_text(a.health)), parse_metrics(read_text(a.metrics)), state,
                 events, time.time(), a.elapsed)
    with open(a.state, "w", encoding="utf-8") as f:
        json.dump(state, f)
    print("\n".join(out), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
