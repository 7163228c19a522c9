#!/usr/bin/env python3
"""The demo's status table against the report shapes a node can send.

  status_test.py PATH/TO/demo_status.py
"""
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "demo_status.py")
spec = importlib.util.spec_from_file_location("demo_status", SCRIPT)
status = importlib.util.module_from_spec(spec)
spec.loader.exec_module(status)

NOW = 1_800_000_100.0

SCRAPE = """\
# HELP quorvex_channel_desired Whether the desired state wants the channel on air (1) or not (0).
# TYPE quorvex_channel_desired gauge
quorvex_channel_desired{slug="one",pipeline_id="pl-one"} 1
quorvex_channel_desired{slug="two",pipeline_id="pl-two"} 1
quorvex_channel_unit_active{slug="one",pipeline_id="pl-one"} 1
quorvex_channel_unit_active{slug="two",pipeline_id="pl-two"} 1
quorvex_channel_mode{slug="one",pipeline_id="pl-one",mode="live"} 1
quorvex_channel_mode{slug="one",pipeline_id="pl-one",mode="slate"} 0
quorvex_channel_mode{slug="one",pipeline_id="pl-one",mode="off-air"} 0
quorvex_channel_mode{slug="two",pipeline_id="pl-two",mode="live"} 0
quorvex_channel_mode{slug="two",pipeline_id="pl-two",mode="slate"} 1
quorvex_channel_mode{slug="two",pipeline_id="pl-two",mode="off-air"} 0
quorvex_channel_mode_seconds{slug="one",pipeline_id="pl-one"} 95
quorvex_channel_mode_seconds{slug="two",pipeline_id="pl-two"} 7.5
quorvex_agent_last_pull_success_timestamp_seconds 1800000097.5
quorvex_host_load1 0.5
quorvex_build_info{version="1.4.0-3-gabcdef0",commit="abcdef0"} 1
"""

STREAM_TWO = {"pipeline_id": "pl-two", "pid": 4242, "state": "degraded", "uptime_seconds": 130,
              "input": {"pat_present": False, "pmt_present": True, "bitrate_kbps": 0,
                        "audio_silence": True},
              "renditions": [], "output_bitrate_kbps": 790, "av_drift_ms": -12}


def report(**fields):
    doc = {"node_id": "demo-node", "image_version": "1.4.0", "node": {"load1": 1.25}}
    doc.update(fields)
    return doc


def block(health, scrape="", state=None, events=()):
    return status.render(health, status.parse_metrics(scrape), {} if state is None else state,
                         list(events), NOW, 12)


def row(lines, slug):
    found = [l for l in lines if l.split()[:1] == [slug]]
    assert len(found) == 1, (slug, lines)
    return found[0].split()


class Shapes(unittest.TestCase):
    def test_no_report_shape_raises(self):
        shapes = {
            "streams absent": report(),
            "streams null": report(streams=None),
            "streams empty": report(streams=[]),
            "streams not a list": report(streams="x"),
            "stream not an object": report(streams=[None, 3, "pl-two", []]),
            "stream without pipeline": report(streams=[{"pid": 1}]),
            "input absent": report(streams=[{"pipeline_id": "pl-two"}]),
            "input null": report(streams=[{"pipeline_id": "pl-two", "input": None}]),
            "values of the wrong type": report(
                node="busy", streams=[{"pipeline_id": "pl-two", "pid": "x", "uptime_seconds": [],
                                       "av_drift_ms": True, "input": {"bitrate_kbps": "9",
                                                                       "pat_present": 1}}]),
            "no report": None,
        }
        for name, health in shapes.items():
            for scrape in ("", SCRAPE, "garbage {\nquorvex_channel_mode{slug=\"two\" x\n"):
                with self.subTest(name, scrape=scrape[:10]):
                    lines = block(health, scrape)
                    self.assertTrue(lines[0].startswith("=== 12s node "), lines)
                    self.assertEqual(lines[1].split()[0], "CHANNEL")

    def test_oversized_numbers_show_as_dashes(self):
        # An int past a float's range, and floats past any clock.
        for big in (10 ** 400, 1e308, -1e308, 2 ** 63):
            with self.subTest(big=str(big)[:12]):
                stream = {"pipeline_id": "pl-two", "pid": big, "uptime_seconds": big,
                          "output_bitrate_kbps": big, "av_drift_ms": big,
                          "input": {"bitrate_kbps": big}}
                scrape = SCRAPE.replace('pipeline_id="pl-two"} 7.5', 'pipeline_id="pl-two"} %r' % big)
                cells = row(block(report(streams=[stream]), scrape), "two")
                self.assertEqual(cells[0:3], ["two", "desired/running", "slate"])
                self.assertNotIn(str(big), " ".join(cells))

    def test_absent_input_fields_show_as_dashes(self):
        lines = block(report(streams=[{"pipeline_id": "pl-two", "pid": 7}]), SCRAPE)
        cells = row(lines, "two")
        # slug state mode since clock (for) pid uptime out pat/pmt in drift silent
        self.assertEqual(cells[6], "7")
        self.assertEqual(cells[7:], ["-"] * 6)

    def test_unparsable_report_text(self):
        for text in ("(no health report yet)", "", "[1,2]", "null", "{\"streams\": null"):
            with self.subTest(text=text):
                self.assertIsNone(status.load_json(text))


class Table(unittest.TestCase):
    def test_row_values(self):
        lines = block(report(streams=[STREAM_TWO]), SCRAPE)
        self.assertEqual(lines[0],
                         "=== 12s node demo-node  agent 1.4.0-3-gabcdef0  last pull 2s ago  "
                         "load 1.25")
        self.assertEqual(row(lines, "two"),
                         ["two", "desired/running", "slate", "since", "08:01:32", "(7s)", "4242",
                          "2m10s", "790", "no/yes", "0", "-12", "yes"])
        self.assertEqual(row(lines, "one")[:6],
                         ["one", "desired/running", "live", "since", "08:00:05", "(95s)"])
        self.assertEqual(row(lines, "one")[6:], ["-"] * 7, "no stream for channel one")

    def test_input_not_sampled_shows_its_reason(self):
        held = dict(STREAM_TWO, input={"pat_present": True, "pmt_present": True,
                                       "not_sampled": "port_held"})
        self.assertEqual(row(block(report(streams=[held]), SCRAPE), "two")[9],
                         "unsampled:port_held")

    def test_header_without_scrape_uses_report(self):
        self.assertEqual(block(report())[0],
                         "=== 12s node demo-node  agent 1.4.0  last pull never  load 1.25")
        self.assertEqual(block(None)[0], "=== 12s node -  agent -  last pull never  load -")

    def test_stream_of_unknown_pipeline_listed_by_id(self):
        lines = block(report(streams=[dict(STREAM_TWO, pipeline_id="pl-x")]), SCRAPE)
        self.assertEqual(row(lines, "pl-x")[:3], ["pl-x", "?/?", "-"])

    def test_channel_that_disappears(self):
        state = {}
        block(report(streams=[STREAM_TWO]), SCRAPE, state)
        self.assertEqual(state["seen"], ["one", "two"])
        without_two = "\n".join(l for l in SCRAPE.splitlines() if 'slug="two"' not in l)
        lines = block(report(streams=None), without_two, state)
        self.assertEqual(row(lines, "two"), ["two", "gone"] + ["-"] * 8)
        self.assertEqual(row(lines, "one")[1], "desired/running")
        lines = block(report(streams=None), without_two, state)
        self.assertFalse(any(l.startswith("two") for l in lines), "gone is shown once")

    def test_mode_start_stays_steady_between_blocks(self):
        state = {}
        self.assertEqual(row(block(report(), SCRAPE, state), "two")[2:6],
                         ["slate", "since", "08:01:32", "(7s)"])
        # 3 s later by the block's clock, the scrape says 1 s more (a slow fetch).
        global NOW
        old, NOW = NOW, NOW + 3
        try:
            later = SCRAPE.replace("} 7.5", "} 8.5")
            self.assertEqual(row(block(report(), later, state), "two")[2:6],
                             ["slate", "since", "08:01:32", "(10s)"])
            # A new mode, or one that began long before: the new start.
            live = SCRAPE.replace('mode="slate"} 1', 'mode="slate"} 0').replace(
                'slug="two",pipeline_id="pl-two",mode="live"} 0',
                'slug="two",pipeline_id="pl-two",mode="live"} 1')
            self.assertEqual(row(block(report(), live, state), "two")[2:6],
                             ["live", "since", "08:01:35", "(7s)"])
            far = live.replace("} 7.5", "} 60")
            self.assertEqual(row(block(report(), far, state), "two")[4], "08:00:43")
        finally:
            NOW = old

    def test_corrupt_state(self):
        for state in ({"seen": "two"}, {"seen": [1, None, "two"]}, {"seen": None},
                      {"since": {"two": ["slate"]}}, {"since": {"two": ["slate", "x"]}},
                      {"since": []}):
            with self.subTest(state=state):
                block(report(), "", state)

    def test_events_follow_the_table(self):
        lines = block(report(), SCRAPE, events=["2026/01/01 00:00:01 channel two → slate"])
        self.assertEqual(lines[-2:], ["events:", "  2026/01/01 00:00:01 channel two → slate"])
        self.assertNotIn("events:", block(report(), SCRAPE))


class Metrics(unittest.TestCase):
    def test_labels_with_escapes_and_bad_lines(self):
        m = status.parse_metrics('a{x="q\\"uote",y="back\\\\slash"} 2\n'
                                 'b{x="1"} notanumber\n'
                                 'c{x=1} 3\n'
                                 'd 4 1700000000000\n')
        self.assertEqual(m, {"a": [({"x": 'q"uote', "y": "back\\slash"}, 2.0)], "d": [({}, 4.0)]})


class Main(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, text, mode="w"):
        with open(self.path(name), mode, encoding="utf-8") as f:
            f.write(text)

    def run_block(self):
        p = subprocess.run([sys.executable, SCRIPT, "--state", self.path("state"),
                            "--health", self.path("health"), "--metrics", self.path("metrics"),
                            "--log", self.path("agent.log"), "--log", self.path("demo.log"),
                            "--elapsed", "3"], capture_output=True, text=True, timeout=30)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        return p.stdout.splitlines()

    def test_blocks_show_each_event_once_in_time_order(self):
        self.write("health", json.dumps(report(streams=None)))
        self.write("metrics", SCRAPE)
        agent = "quorvex-node[agent demo-node] 2026/12/17 "
        self.write("agent.log", agent + "08:00:05 channel two → slate (input lost)\n"
                                "  a continuation line\n" + agent + "08:00:0")  # being written
        self.write("demo.log", "2026/12/17 08:00:02 demo: channel two's input stopped\n"
                               "2026/12/17 08:00:07 demo: a later step\n")
        out = self.run_block()
        self.assertEqual(out[-5:], ["events:",
                                    "  08:00:02 demo: channel two's input stopped",
                                    "  08:00:05 channel two → slate (input lost)",
                                    "    a continuation line",
                                    "  08:00:07 demo: a later step"])
        self.write("agent.log", "9 channel two → live (input recovered)\n", "a")
        self.write("health", json.dumps(report(streams=[STREAM_TWO])))
        out = self.run_block()
        self.assertEqual(out[-2:], ["events:", "  08:00:09 channel two → live (input recovered)"])
        self.assertEqual(self.run_block()[-1].split()[0], "two", "no events: the table ends")

    def test_missing_files_and_a_replaced_log(self):
        self.assertEqual(self.run_block()[0], "=== 3s node -  agent -  last pull never  load -")
        self.write("agent.log", "2026/12/17 08:00:01 a long first line of the old log\n")
        self.run_block()
        self.write("agent.log", "2026/12/17 08:00:02 new\n")
        self.assertEqual(self.run_block()[-1], "  08:00:02 new")


if __name__ == "__main__":
    unittest.main()
