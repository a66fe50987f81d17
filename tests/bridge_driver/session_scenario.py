#!/usr/bin/env python3
"""Opening session documents through the real main window.

A document sent inline, then one handed over as a hydration file, each
finalized by the page; refused hydration paths, an empty hydration file and a
reset. Checks the replies, the progress pushes, that list pushes wait for the
finalize, and that hydration files are deleted once read.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import scaled  # noqa: E402

GOOD_ID = "6f1c2a4e-8d7b-4c3a-9e5f-0a1b2c3d4e5f"
EMPTY_ID = "00000000-1111-2222-3333-444444444444"

INLINE = {"tempo": 100, "tracks": [{"id": "11", "name": "Bass", "muted": True}, {"type": "master", "gainDb": -2}],
          "timeSignature": {"numerator": 3, "denominator": 4}}
FROM_FILE = {"tracks": [{"id": "21", "name": "Drums"}, {"id": "22", "name": "Keys", "type": "midi"}],
             "buses": [{"id": "30", "name": "Room"}], "playheadTicks": 0, "playheadMillis": 1500}


def requests(hydration_folder, music):
    good = os.path.join(hydration_folder, f"hydrate-{GOOD_ID}.json")
    empty = os.path.join(hydration_folder, f"hydrate-{EMPTY_ID}.json")
    beside = os.path.join(music, "beside.json")
    write = {"path": beside, "contents": "{}", "sha256": hashlib.sha256(b"{}").hexdigest()}
    return [
        # Only a session file's folder becomes a write root, and only once its path was prepared.
        {"method": "session.setProjectPath", "id": "folderPath", "params": {"path": os.path.join(music, "x")}},
        {"method": "fs.writeFileAtomic", "id": "writeRefused", "params": write},
        {"method": "session.setProjectPath", "id": "sessionPath", "params": {"path": os.path.join(music, "Song.tvs")}},
        {"method": "fs.writeFileAtomic", "id": "writeAllowed", "params": write},
        {"method": "session.hydrate", "id": "inline", "params": INLINE},
        {"method": "tracks.getAll", "id": "during"},
        {"method": "session.hydrateFinalize", "id": "stale", "params": {"generation": 0}},
        {"method": "session.hydrateFinalize", "id": "finalize1", "params": {"generation": 1}},
        {"method": "tracks.getAll", "id": "afterInline"},
        {"method": "session.hydrate", "id": "file", "params": {"resourceFile": good}, "waitMs": 30000},
        {"method": "session.hydrateFinalize", "id": "finalize2", "params": {"generation": 2}},
        {"method": "tracks.getAll", "id": "afterFile"},
        {"method": "transport.getState", "id": "transport"},
        {"method": "session.hydrate", "id": "outside", "params": {"resourceFile": "/etc/passwd"}},
        {"method": "session.hydrate", "id": "gone", "params": {"resourceFile": good}, "waitMs": 30000},
        {"method": "session.hydrate", "id": "empty", "params": {"resourceFile": empty}, "waitMs": 30000},
        {"method": "session.reset", "id": "reset"},
        {"method": "tracks.getAll", "id": "afterReset"},
        {"method": "engine.getEditGeneration", "id": "generation"},
    ], good, empty


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run(driver):
    with tempfile.TemporaryDirectory() as home:
        folder = os.path.join(home, ".config", "Tarnvelle Pro", "Hydration")
        os.makedirs(folder)
        music, temp = os.path.join(home, "music"), os.path.join(home, "tmp")
        os.makedirs(music)
        os.makedirs(temp)
        lines, good, empty = requests(folder, music)
        with open(good, "w", encoding="utf-8") as f:
            json.dump(FROM_FILE, f)
        open(empty, "w").close()
        env = dict(os.environ, HOME=home, TMPDIR=temp)
        env.pop("XDG_CONFIG_HOME", None)
        text = "\n".join(json.dumps(r) for r in lines) + "\n"
        result = subprocess.run([driver], input=text, capture_output=True, text=True, encoding="utf-8", env=env,
                                timeout=scaled(100))
        leftovers = sorted(os.listdir(folder))
    if result.returncode != 0:
        print(result.stderr)
        sys.exit(f"driver exited with {result.returncode}")
    replies, pushes = {}, []
    for line in (json.loads(l) for l in result.stdout.splitlines() if l.startswith("{")):
        if line["kind"] == "push":
            pushes.append(line)
        elif line["kind"] == "reply":
            reply = line["reply"]
            replies[reply["id"]] = (line.get("resource", reply["result"]), pushes)
            pushes = []
    return lines, replies, leftovers


def events(pushes):
    return [p["event"] for p in pushes]


def error(result):
    return result.get("error", {}) if isinstance(result, dict) else {}


def names(result):
    return [t["name"] for t in result if t.get("type") != "master"]


def main():
    lines, replies, leftovers = run(sys.argv[1])
    missing = [r["id"] for r in lines if r["id"] not in replies]
    if missing:
        sys.exit(f"no reply for {missing}")

    result, _ = replies["folderPath"]
    check(error(result).get("code") == "VALIDATION", f"folder path: {result}")
    check(replies["writeRefused"][0].get("success") is False, f"write beside a folder path: {replies['writeRefused'][0]}")
    result, _ = replies["sessionPath"]
    check(result == {"legacyStateRefs": {}}, f"session path: {result}")
    check(replies["writeAllowed"][0].get("success") is True, f"write beside a session file: {replies['writeAllowed'][0]}")

    # The inline document is answered when its native restore is done; lists wait for the finalize.
    result, pushes = replies["inline"]
    check(result == {"success": True, "hydrationGeneration": 1}, f"inline: {result}")
    progress = [p["data"] for p in pushes if p["event"] == "hydrationProgress"]
    check([p["phase"] for p in progress][:1] == ["Preparing audio engine"], f"first phase {progress[:1]}")
    check({"phase": "Restoring tracks", "current": 2, "total": 2, "hydrationGeneration": 1} in progress,
          f"track progress {progress}")
    check("trackList" not in events(pushes), f"inline pushes {events(pushes)}")
    check(events(pushes)[-1:] == ["transportState"], f"the transport state goes with the reply: {events(pushes)}")

    result, pushes = replies["stale"]
    check(result == {"success": True, "stale": True}, f"stale: {result}")
    result, pushes = replies["finalize1"]
    check(result.get("pending") is False and result.get("pluginsTotal") == 0, f"finalize1: {result}")
    check(events(pushes) == ["trackList", "regionListV2", "sendList", "insertList", "markerList"], f"finalize pushes {events(pushes)}")
    bass = [t for t in replies["afterInline"][0] if t.get("name") == "Bass"]
    check(len(bass) == 1 and bass[0]["id"] == 11 and bass[0]["isMuted"] is True, f"inline tracks {replies['afterInline'][0]}")

    # The same through a hydration file, which is deleted once read.
    result, _ = replies["file"]
    check(result == {"success": True, "hydrationGeneration": 2}, f"file: {result}")
    check(names(replies["afterFile"][0])[:2] == ["Drums", "Keys"] and "Bass" not in names(replies["afterFile"][0]),
          f"file tracks {names(replies['afterFile'][0])}")
    check(replies["transport"][0]["position"]["ticks"] == 2880, f"play head {replies['transport'][0]['position']}")

    check(error(replies["outside"][0]) == {"code": "VALIDATION", "message": "Invalid hydration resource path."},
          f"outside: {replies['outside'][0]}")
    check(error(replies["gone"][0]) == {"code": "IO", "message": "Hydration resource not found."},
          f"gone: {replies['gone'][0]}")
    check(error(replies["empty"][0]) == {"code": "VALIDATION", "message": "Hydration resource size is invalid."},
          f"empty: {replies['empty'][0]}")
    check(leftovers == [], f"hydration files left: {leftovers}")

    result, pushes = replies["reset"]
    check(result == {"success": True}, f"reset: {result}")
    check(names(replies["afterReset"][0]) == [], f"after reset {replies['afterReset'][0]}")
    check(replies["generation"][0] == {"generation": 3}, f"generation {replies['generation'][0]}")

    if failures:
        print("\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
