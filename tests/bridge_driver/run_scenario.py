#!/usr/bin/env python3
"""Runs the bridge driver on a scenario file and compares its output.

A scenario is a text file: lines starting with "> " are sent to the driver's
standard input, lines starting with "< " are the expected output lines in
order, "#" lines and blank lines are comments. Output and expectations are
compared as parsed JSON after snapshot paths are normalised
("snapshot-<n>-<32 hex>.json" becomes "snapshot-<n>-*.json"), so the random
part of a path never matters but its sequence number does.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import scaled  # noqa: E402

SNAPSHOT = re.compile(r"snapshot-(\d+)-[0-9a-f]{32}\.json")


def normalise(value):
    if isinstance(value, dict):
        return {k: normalise(v) for k, v in value.items()}
    if isinstance(value, list):
        return [normalise(v) for v in value]
    if isinstance(value, str):
        return SNAPSHOT.sub(r"snapshot-\1-*.json", value)
    return value


def main():
    driver, scenario = sys.argv[1], sys.argv[2]
    sent, expected = [], []
    with open(scenario, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("> "):
                sent.append(line[2:])
            elif line.startswith("< "):
                expected.append((number, json.loads(line[2:])))

    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        run = subprocess.run([driver], input="\n".join(sent) + "\n", capture_output=True,
                             text=True, encoding="utf-8", env=env, timeout=scaled(100))
    if run.returncode != 0:
        print(run.stderr)
        print(f"driver exited with {run.returncode}")
        return 1

    actual = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    failures = 0
    for i in range(max(len(actual), len(expected))):
        got = normalise(actual[i]) if i < len(actual) else None
        if i >= len(expected):
            print(f"unexpected output line {i + 1}: {json.dumps(got)}")
            failures += 1
            continue
        number, want = expected[i]
        if got != normalise(want):
            print(f"scenario line {number}:\n  expected {json.dumps(normalise(want))}\n  got      {json.dumps(got)}")
            failures += 1
    print(f"{len(actual)} output lines, {failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
