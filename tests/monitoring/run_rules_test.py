#!/usr/bin/env python3
"""Runs the promtool unit tests of the shipped rules.

  run_rules_test.py RULES TESTS

Every alert must have a non-empty summary and description, and the tests
must evaluate it at least once firing and once not firing. promtool then
runs the tests against a copy of the rules without their annotations: it
compares annotations verbatim, and the descriptions are prose that the
tests would only restate (`promtool check rules` checks their templates).
"""
import os
import shutil
import subprocess
import sys
import tempfile

import yaml


def main(rules_path, tests_path):
    with open(rules_path, encoding="utf-8") as f:
        rules = yaml.safe_load(f)
    with open(tests_path, encoding="utf-8") as f:
        tests = yaml.safe_load(f)

    problems = []
    alerts = []
    for group in rules["groups"]:
        for rule in group["rules"]:
            if "alert" not in rule:
                continue
            alerts.append(rule["alert"])
            ann = rule.get("annotations") or {}
            for key in ("summary", "description"):
                if not str(ann.get(key, "")).strip():
                    problems.append("%s has no %s" % (rule["alert"], key))
            rule.pop("annotations", None)

    cases = {}
    for test in tests["tests"]:
        for case in test.get("alert_rule_test", []):
            cases.setdefault(case["alertname"], set()).add(bool(case.get("exp_alerts")))
    for name in alerts:
        seen = cases.get(name, set())
        if True not in seen:
            problems.append("no test where %s fires" % name)
        if False not in seen:
            problems.append("no test where %s does not fire" % name)
    for name in sorted(set(cases) - set(alerts)):
        problems.append("tests name %s, which no rule defines" % name)
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory() as tmp:
        names = tests.get("rule_files", [])
        if names != [os.path.basename(rules_path)]:
            print("the tests must load %s alone, not %s" % (os.path.basename(rules_path), names),
                  file=sys.stderr)
            return 1
        with open(os.path.join(tmp, names[0]), "w", encoding="utf-8") as f:
            yaml.safe_dump(rules, f, sort_keys=False)
        shutil.copy(tests_path, os.path.join(tmp, "tests.yml"))
        return subprocess.run(["promtool", "test", "rules", os.path.join(tmp, "tests.yml")],
                              check=False).returncode


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
