#!/usr/bin/env python3
"""Requests that are not what they claim, through the real main window.

Text nested far too deep behind single quotes (inline, in a request file for
"bridge.dispatchResource" and in a hydration file for "session.hydrate"), an
escaped NUL, a repeated "method" (small and with the large-write prefix), an
object of 300,000 members on a large-write line, an id beyond a double and
sidecar references that are no list:
each is refused with the caller's id where one can be read and says why, the
driver survives, the files are deleted and the session is the same
afterwards. Escaped surrogate pairs reach the served track list as
characters; a lone one (half a character) is refused.
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import scaled  # noqa: E402

REQUEST_FILE = "request-" + "0123456789abcdef" * 2 + ".json"
DUPLICATE_FILE = "request-" + "fedcba9876543210" * 2 + ".json"
HYDRATION_FILE = "hydrate-6f1c2a4e-8d7b-4c3a-9e5f-0a1b2c3d4e5f.json"

DEEP = "[" * 50000 + "]" * 50000
HIDDEN = "['\"', " + DEEP + ", '\"']"
NOT_JSON = "Bridge request is not valid JSON: "
FILE_NOT_JSON = "Bridge request resource is not valid JSON: "
MANY_MEMBERS = 300000
# A name cut inside a character (the page's JSON writes the half it kept as an escape).
LONE_SURROGATE = '{"method":"tracks.setName","id":"lone","params":{"trackId":"101","name":"\\ud83c\\udfb5 \\ud83c"}}'


def requests(config):
    request_file = os.path.join(config, "BridgeRequests", REQUEST_FILE)
    duplicate_file = os.path.join(config, "BridgeRequests", DUPLICATE_FILE)
    hydration_file = os.path.join(config, "Hydration", HYDRATION_FILE)
    large = ('{"method":"fs.writeFileAtomic","id":"dupLarge","method":"tracks.create","params":{"id":"104","name":"'
             + "x" * 20000 + '"}}')
    # Read member by member this used to take minutes of the message thread.
    many = '{"method":"fs.writeFileAtomic","id":"manyMembers","params":{' + ",".join(
        f'"m{i}":0' for i in range(MANY_MEMBERS)) + "}}"
    return [
        {"driver": "newEdit"},
        {"method": "tracks.create", "id": "create", "params": {"id": "101", "name": "Bass"}},
        {"method": "tracks.getAll", "id": "before"},
        {"raw": '{"method":"fs.writeFileAtomic","id":"deepInline","params":' + HIDDEN + "}", "id": "deepInline"},
        {"raw": '{"method":"fs.writeFileAtomic","params":' + DEEP + ',"id":"deepLate"}', "id": "deepLate"},
        {"raw": '{"method":"tracks.create","id":"nul","params":{"id":"102","name":"a\\u0000b"}}', "id": "nul"},
        {"raw": '{"method":"tracks.getAll","id":"dupMethod","method":"tracks.create","params":{"id":"103"}}',
         "id": "dupMethod"},
        {"raw": large, "id": "dupLarge"},
        {"raw": many, "id": "manyMembers", "waitMs": 20000},
        {"method": "bridge.dispatchResource", "id": "deepFile", "params": {"resourceFile": request_file},
         "waitMs": 30000},
        {"method": "bridge.dispatchResource", "id": "dupFile", "params": {"resourceFile": duplicate_file},
         "waitMs": 30000},
        {"method": "session.hydrate", "id": "deepHydrate", "params": {"resourceFile": hydration_file}, "waitMs": 30000},
        {"raw": LONE_SURROGATE, "id": "lone"},
        {"raw": '{"method":"tracks.setName","id":12345678901234567890,'
                '"params":{"trackId":"101","name":"\\ud83c\\udfb5 \\u00e9"}}', "id": "12345678901234567890"},
        {"method": "session.copyExternalPluginStateSidecars", "id": "sidecarReferences",
         "params": {"sourceRoot": config, "destinationRoot": config, "references": {"0": "a.bin"}}},
        {"method": "tracks.getAll", "id": "after"},
    ], request_file, duplicate_file, hydration_file


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run(driver):
    with tempfile.TemporaryDirectory() as home:
        config = os.path.join(home, ".config", "Tarnvelle Pro")
        for folder in ("BridgeRequests", "Hydration"):
            os.makedirs(os.path.join(config, folder))
        lines, request_file, duplicate_file, hydration_file = requests(config)
        with open(request_file, "w", encoding="utf-8") as f:
            f.write('{"method":"tracks.reorderBatch","params":' + HIDDEN + "}")
        with open(duplicate_file, "w", encoding="utf-8") as f:
            f.write('{"method":"tracks.reorderBatch","method":"tracks.create","params":{"id":"105"}}')
        with open(hydration_file, "w", encoding="utf-8") as f:
            f.write('{"tracks":' + HIDDEN + "}")
        env = dict(os.environ, HOME=home, TMPDIR=home)
        env.pop("XDG_CONFIG_HOME", None)
        text = "\n".join(json.dumps(r) for r in lines) + "\n"
        result = subprocess.run([driver], input=text, capture_output=True, text=True, encoding="utf-8", env=env,
                                timeout=scaled(100))
        leftovers = [f for f in (request_file, duplicate_file, hydration_file) if os.path.exists(f)]
    if result.returncode != 0:
        print(result.stderr[-4000:])
        sys.exit(f"driver exited with {result.returncode}")
    replies = {}
    for line in (json.loads(l) for l in result.stdout.splitlines() if l.startswith("{")):
        if line["kind"] == "reply":
            replies[line["reply"]["id"]] = line.get("resource", line["reply"]["result"])
        elif line["kind"] == "noReply":
            failures.append(f"no reply for {line['id']}")
    return lines, replies, leftovers


def error(result):
    return result.get("error", {}) if isinstance(result, dict) else {}


def tracks(result):
    return [(t["id"], t["name"]) for t in result if t.get("type") != "master"]


def main():
    lines, replies, leftovers = run(sys.argv[1])
    missing = [r["id"] for r in lines if "id" in r and r["id"] not in replies]
    if missing:
        sys.exit(f"no reply for {missing}; replies {sorted(replies)}")

    refusals = {
        "deepInline": NOT_JSON + "expected a JSON value at line 1, column 60",
        "deepLate": NOT_JSON + "nesting deeper than 512 levels at line 1, column 552",
        "nul": NOT_JSON + "\\u0000 is not allowed in a string at line 1, column 68",
        "lone": NOT_JSON + "a lone surrogate (\\ud83c) in a string at line 1, column "
                + str(LONE_SURROGATE.rindex("\\ud83c") + 1),
        "dupMethod": 'Bridge request gives "method" more than once.',
        "dupLarge": 'Bridge request gives "method" more than once.',
        # "method", "id" and "params" are three of the names allowed.
        "manyMembers": NOT_JSON + "more than 65536 distinct member names at line 1, column "
                       + str(len('{"method":"fs.writeFileAtomic","id":"manyMembers","params":{')
                             + len(",".join(f'"m{i}":0' for i in range(65533))) + 2),
    }
    for request_id, message in refusals.items():
        check(error(replies[request_id]) == {"code": "VALIDATION", "message": message},
              f"{request_id}: {replies[request_id]}")

    # Files that are not requests or documents are refused like any other, say why, and are deleted.
    file_refusals = {
        "deepFile": FILE_NOT_JSON + "expected a JSON value at line 1, column 43",
        "dupFile": 'Bridge request resource gives "method" more than once.',
    }
    for request_id, message in file_refusals.items():
        check(error(replies[request_id]) == {"code": "VALIDATION", "message": message},
              f"{request_id}: {replies[request_id]}")
    check(error(replies["deepHydrate"]) == {
        "code": "VALIDATION", "message": "Hydration resource is not valid JSON: expected a JSON value at line 1, column 12"},
        f"deepHydrate: {replies['deepHydrate']}")
    check(leftovers == [], f"files left: {leftovers}")
    # References that are no list are refused, not taken for nothing to copy.
    check("references must be an array" in json.dumps(replies["sidecarReferences"]),
          f"sidecarReferences: {replies['sidecarReferences']}")

    # Nothing refused touched the session (the half character was not stored
    # as U+FFFD); the one valid request (whose id came back digit for digit)
    # renamed the track with real characters.
    check(tracks(replies["before"]) == [(101, "Bass")], f"before: {replies['before']}")
    check(replies["12345678901234567890"].get("name") == "\U0001F3B5 \u00e9",
          f"rename: {replies['12345678901234567890']}")
    check(tracks(replies["after"]) == [(101, "\U0001F3B5 \u00e9")], f"after: {replies['after']}")

    if failures:
        print("\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
