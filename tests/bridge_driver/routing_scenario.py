#!/usr/bin/env python3
"""Routes, arms and monitor flags through the real main window.

A plays into bus B and D takes B as its input: B's output is re-derived to D,
and removing D's route leaves B without output. Every refused route or arm
answers its sentence and leaves "tracks.getAll" as it was; a MIDI track
without input arms, and an output of "none" disarms.
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import run_batch  # noqa: E402

FEEDBACK_OWN_OUTPUT = "A's output can't go to itself: the audio would feed back on itself. Choose another output."
FEEDBACK_OWN_INPUT = ("A can't take its own output as its input: the audio would feed back on itself. "
                      "Choose another input.")
NO_IN_NO_OUT = ("D can't be record-enabled because it has No Input and No Output. Choose an input for D with the "
                "Input menu on its track and an output for D with the Output menu on its mixer strip, then "
                "record-enable it again.")
LOOP = ("B's output can't go to A: A already feeds B, through its output or a send, so the audio would feed back "
        "on itself. Remove that route, or choose another output.")


def route(kind, **keys):
    return dict({"type": kind}, **keys)


def snapshot(tag):
    return {"method": "tracks.getAll", "id": "all-" + tag}


REFUSED = [
    ("ownOutput", "tracks.setOutputRouting", {"trackId": "1", "routing": route("track", targetId="1")},
     "VALIDATION", FEEDBACK_OWN_OUTPUT),
    ("ownInput", "tracks.setInputRouting", {"trackId": "1", "routing": route("track", sourceId="1")},
     "VALIDATION", FEEDBACK_OWN_INPUT),
    ("noTarget", "tracks.setOutputRouting", {"trackId": "1", "routing": route("bus")},
     "NOT_FOUND", "Routing target not found: "),
    ("foo", "tracks.setOutputRouting", {"trackId": "1", "routing": route("foo")},
     "VALIDATION", "Unknown output routing type: foo"),
    ("loop", "tracks.setOutputRouting", {"trackId": "2", "routing": route("track", targetId="1")},
     "VALIDATION", LOOP),
    ("text", "tracks.setInputRouting", {"trackId": "1", "routing": "bus 2"},
     "VALIDATION", "routing must be an object"),
    ("gone", "tracks.setOutputRouting", {"trackId": "77", "routing": route("master")},
     "NOT_FOUND", "Track not found: 77"),
]

REQUESTS = [
    {"driver": "newEdit"},
    {"method": "tracks.create", "id": "a", "params": {"type": "audio", "name": "A", "id": "1"}},
    {"method": "tracks.create", "id": "b", "params": {"type": "bus", "name": "B", "id": "2"}},
    {"method": "tracks.create", "id": "d", "params": {"type": "audio", "name": "D", "id": "3"}},
    {"method": "tracks.create", "id": "m", "params": {"type": "midi", "name": "M", "id": "4"}},
    {"method": "tracks.setOutputRouting", "id": "aToB", "params": {"trackId": "1", "routing": route("bus", targetId="2")}},
    {"method": "tracks.setInputRouting", "id": "dFromB", "params": {"trackId": "3", "routing": route("bus", sourceId="2")}},
    {"method": "tracks.setInputRouting", "id": "dFromBAgain",
     "params": {"trackId": "3", "routing": route("bus", sourceId="2")}},
    snapshot("derived"),
]
for tag, method, params, _, _ in REFUSED:
    REQUESTS += [{"method": method, "id": tag, "params": params}, snapshot(tag)]
REQUESTS += [
    {"method": "tracks.setInputRouting", "id": "dNone", "params": {"trackId": "3", "routing": route("none")}},
    {"method": "tracks.setOutputRouting", "id": "dOff", "params": {"trackId": "3", "routing": route("disconnected")}},
    snapshot("beforeArm"),
    {"method": "tracks.setArm", "id": "armD", "params": {"trackId": "3", "armed": True}},
    snapshot("afterArm"),
    {"method": "tracks.setInputRouting", "id": "mNone", "params": {"trackId": "4", "routing": route("none")}},
    {"method": "tracks.setArm", "id": "armM", "params": {"trackId": "4", "armed": True}},
    {"method": "tracks.setOutputRouting", "id": "mOff", "params": {"trackId": "4", "routing": route("none")}},
    {"method": "tracks.setInputMonitor", "id": "monitorD", "params": {"trackId": "3", "enabled": True}},
    {"method": "tracks.setArm", "id": "armGone", "params": {"trackId": "77", "armed": True}},
    {"method": "tracks.setInputRouting", "id": "dClear", "params": {"trackId": "3"}},
    snapshot("cleared"),
]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def main(driver):
    with tempfile.TemporaryDirectory() as home:
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default {\n    type null\n}\n")
        lines = run_batch(driver, REQUESTS, home)

    replies = {}
    for out in lines:
        if out["kind"] == "reply" and isinstance(out["reply"], dict):
            reply = out["reply"]
            result = reply.get("result")
            if isinstance(result, dict) and "resource" in out:
                result = out["resource"]   # a list answered as a snapshot
            replies[reply["id"]] = result
        elif out["kind"] == "noReply":
            failures.append(f"no reply to {out['id']}")

    def tracks(tag):
        return {t["id"]: t for t in replies.get("all-" + tag) or [] if isinstance(t, dict)}

    derived = tracks("derived")
    check((derived.get(2) or {}).get("outputDestinationTrackId") == 3, f"B's output goes to D: {derived.get(2)}")
    check((derived.get(1) or {}).get("outputDestinationTrackId") == 2, f"A's output goes to B: {derived.get(1)}")
    check((replies.get("dFromBAgain") or {}).get("inputRouting") == route("bus", sourceId="2"),
          f"the route is echoed: {replies.get('dFromBAgain')}")

    previous = "derived"
    for tag, _, _, code, message in REFUSED:
        check((replies.get(tag) or {}).get("error") == {"code": code, "message": message},
              f"{tag} refused: {replies.get(tag)}")
        check(tracks(tag) == tracks(previous), f"{tag} changed nothing")
        previous = tag

    check((replies.get("armD") or {}).get("error") == {"code": "VALIDATION", "message": NO_IN_NO_OUT},
          f"D without input and output: {replies.get('armD')}")
    check(tracks("afterArm") == tracks("beforeArm"), "the refused arm changed nothing")
    check((replies.get("armM") or {}).get("isArmed") is True, f"a MIDI track without input arms: {replies.get('armM')}")
    check((replies.get("mOff") or {}).get("isArmed") is False, f"output none disarms: {replies.get('mOff')}")
    check((replies.get("monitorD") or {}).get("inputMonitor") is True, f"monitor: {replies.get('monitorD')}")
    check(((replies.get("armGone") or {}).get("error") or {}).get("code") == "NOT_FOUND", f"unknown track: {replies.get('armGone')}")

    cleared = tracks("cleared")
    check("outputDestinationTrackId" not in (cleared.get(2) or {}), f"B has no output once D lets go: {cleared.get(2)}")
    check((cleared.get(3) or {}).get("inputRouting") is None, f"D's route is gone: {cleared.get(3)}")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
