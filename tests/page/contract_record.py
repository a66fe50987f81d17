#!/usr/bin/env python3
"""Records what the real main window answers and pushes for the methods the page calls.

One bridge driver runs a scripted session (contract_session.py) that reaches
each method's success and its main refusals; every reply and every push is
kept, and their shapes (contract_shapes.py) are the fixtures in
tests/page/contract/, one file per method domain and "pushes.json". The page
suites hold the fake engines to them (contractCheck.mjs).

    contract_record.py <bridge_driver> --write [--runs N]   rewrites the fixtures from N sessions (3)
    contract_record.py <bridge_driver> --check --node NODE  records once and fails on any
        reply or push the fixtures do not describe (checked by contractVerify.mjs,
        with the page suites' own checker)
    options: --fixtures DIR (default: beside this file), --raw FILE (the recorded values)

Which optional keys, list elements and enumeration values a session meets
varies a little with timing (a status read while a download runs, a MIDI
port the machine has or not), so the fixtures are written from more than one
session, and the check asks whether the fixtures describe what the engine
sends now rather than whether a new derivation is equal to them.

Entries marked "unreachable" in a fixture (a method this session cannot
reach here, with the reason, and hand-described shapes when the fakes answer
it) are kept as they are by --write.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bridge_driver"))
from contract_shapes import (KNOWN_SAMPLES, PASS_THROUGH, PASS_THROUGH_FORMS, PASS_THROUGH_KEYS, JSON_TYPES, dumps,  # noqa: E402
                             pool_enumerations, pool_shared_shapes, variants)
from contract_session import run_session  # noqa: E402

FIXTURES = os.path.join(HERE, "contract")


TELEMETRY_KEYS = {"gainReductionDb100": {"type": "number"}, "modules": {"type": "array"}, "spectrumDb10": {"type": "array", "items": {"type": "number"}},
                  "spectrumPreDb10": {"type": "array", "items": {"type": "number"}}, "stereo": {"type": "object"}, "levels": {"type": "object"},
                  "moduleLevels": {"type": ["array", "object"]}, "transportRunning": {"type": "boolean"}}


def domain_of(method):
    return method.split(".", 1)[0] if "." in method else "app"


def build_fixtures(methods, pushes, kept):
    """{file name: fixture} from the samples, with the kept hand entries."""
    files = {}
    for name, samples in methods.items():
        files.setdefault(domain_of(name) + ".json", {"methods": {}})["methods"][name] = {"replies": variants(samples)}
    pushed = files.setdefault("pushes.json", {"pushes": {}})
    for name, samples in pushes.items():
        pushed["pushes"][name] = {"shapes": variants(samples + KNOWN_SAMPLES.get(name, []))}
        # Telemetry carries the keys of the kinds its subscription asked for;
        # the compressor of the session shows only some of them.
        if name == "insertTelemetry":
            for v in pushed["pushes"][name]["shapes"]:
                keys = v["shape"].setdefault("keys", {})
                for k, t in TELEMETRY_KEYS.items():
                    keys.setdefault(k, t)
                v["shape"]["optional"] = sorted(k for k in keys if k not in ("subscriptionId", "insertId", "timestamp"))
        if name in PASS_THROUGH:
            for v in pushed["pushes"][name]["shapes"]:
                v["shape"] = {"type": "object"}
    for f in files.values():
        for kind in ("methods", "pushes"):
            for name, entry in f.get(kind, {}).items():
                for v in entry.get("replies", entry.get("shapes", [])):
                    keys = v["shape"].get("keys", {})
                    for k in PASS_THROUGH_KEYS.get(name, []):
                        if k in keys:
                            keys[k] = {"type": list(JSON_TYPES)}
                    if PASS_THROUGH_FORMS.get(name) == v["form"] and not v.get("refusal"):
                        v["shape"] = {"type": "object"}
    recorded = [v for f in files.values() for kind in ("methods", "pushes")
                for entry in f.get(kind, {}).values() for v in entry.get("replies", entry.get("shapes", []))]
    pool_shared_shapes(recorded)
    pool_enumerations([v["shape"] for v in recorded])
    for file, kind, name, entry in kept:
        bucket = files.setdefault(file, {kind: {}}).setdefault(kind, {})
        if name not in bucket:
            bucket[name] = entry
    return files


def hand_entries(folder):
    """The entries a recording does not make: (file, kind, name, entry)."""
    kept = []
    if not os.path.isdir(folder):
        return kept
    for file in sorted(os.listdir(folder)):
        if not file.endswith(".json"):
            continue
        with open(os.path.join(folder, file), encoding="utf-8") as f:
            fixture = json.load(f)
        for kind in ("methods", "pushes"):
            for name, entry in fixture.get(kind, {}).items():
                if "unreachable" in entry:
                    kept.append((file, kind, name, entry))
    return kept


def merge_samples(target, source):
    for name, samples in source.items():
        target.setdefault(name, []).extend(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--node", default="node")
    parser.add_argument("--fixtures", default=FIXTURES)
    parser.add_argument("--raw")
    args = parser.parse_args()

    methods, pushes, failed = {}, {}, False
    for run in range(args.runs if args.write else 1):
        with tempfile.TemporaryDirectory(prefix="tv-contract-", ignore_cleanup_errors=True) as root:
            m, p, problems = run_session(args.driver, root)
        merge_samples(methods, m)
        merge_samples(pushes, p)
        for problem in problems:
            # A step that could not run leaves its methods unrecorded; a push
            # that did not come in time only leaves that push unrecorded.
            print(("warning: " if problem.startswith("no ") else "session: ") + problem)
            failed |= not problem.startswith("no ")

    raw = {"methods": methods, "pushes": pushes}
    raw_file = args.raw or os.path.join(tempfile.gettempdir(), f"tv-contract-raw-{os.getpid()}.json")
    with open(raw_file, "w", encoding="utf-8") as f:
        json.dump(raw, f)

    if args.write:
        files = build_fixtures(methods, pushes, hand_entries(args.fixtures))
        os.makedirs(args.fixtures, exist_ok=True)
        for file, fixture in files.items():
            # Whole files only: a page suite may be reading them.
            path = os.path.join(args.fixtures, file)
            with open(path + ".tmp", "w", encoding="utf-8") as f:
                f.write(dumps(fixture))
            os.replace(path + ".tmp", path)
        print(f"wrote {len(files)} fixtures ({len(methods)} methods, {len(pushes)} pushes) to {args.fixtures}")
        return 1 if failed else 0

    verify = subprocess.run([args.node, os.path.join(HERE, "contractVerify.mjs"), args.fixtures, raw_file])
    if not args.raw:
        os.unlink(raw_file)
    if verify.returncode != 0:
        print("The engine's replies or pushes are not what the fixtures describe. After a deliberate change run "
              "`make page-contract-fixtures` and mend the fake engines the page suites then fault.")
    return 1 if verify.returncode != 0 or failed else 0


if __name__ == "__main__":
    sys.exit(main())
