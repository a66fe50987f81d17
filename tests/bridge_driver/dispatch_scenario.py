#!/usr/bin/env python3
"""Tracks and transport through the real main window, request by request.

Sends a session's worth of requests to the bridge driver (create and change
tracks, seek, loop, play and stop, a bulk edit) and checks each reply and the
pushes that arrived before it. Only the members a request is about are
compared, so the test does not break when the track or transport JSON grows.
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import scaled  # noqa: E402

REQUESTS = [
    {"method": "tracks.create", "id": "noEdit"},
    {"driver": "newEdit"},
    {"method": "tracks.create", "id": "c1", "params": {"id": "101"}},
    {"method": "tracks.create", "id": "c2", "params": {"id": "102", "name": "Keys", "type": "instrument", "index": 9}},
    {"method": "tracks.create", "id": "c3"},
    {"method": "tracks.create", "id": "master", "params": {"type": "MASTER"}},
    {"method": "tracks.setMute", "id": "mute", "params": {"trackId": "101", "muted": True}},
    {"method": "tracks.setName", "id": "unknown", "params": {"trackId": "nope", "name": "x"}},
    {"method": "tracks.reorder", "id": "reorder", "params": {"trackId": "102", "newIndex": -1}},
    {"method": "tracks.delete", "id": "delete", "params": {"trackId": "101"}},
    {"method": "tracks.getAll", "id": "all"},
    {"method": "sends.bogus", "id": "u1"},
    {"method": "Transport.play", "id": "u2"},
    {"method": "clips.bogus", "id": "u3"},
    {"method": "transport.setTempo", "id": "tempo", "params": {"bpm": 120}},
    {"method": "transport.seek", "id": "seekMillis", "params": {"ticks": 0, "millis": 1500}},
    {"method": "transport.seek", "id": "seekTicks", "params": {"ticks": 480, "millis": 1500}},
    {"method": "transport.setTimeSignature", "id": "sig", "params": {"numerator": 3}},
    {"method": "transport.setLoop", "id": "loop", "params": {"startMillis": 500, "endTicks": 3840}},
    {"method": "transport.play", "id": "play"},
    {"method": "transport.getState", "id": "state"},
    {"method": "transport.stop", "id": "stop"},
    {"method": "engine.beginBulkEdit", "id": "begin"},
    {"method": "tracks.getAll", "id": "keep"},
    {"method": "tracks.setMute", "id": "release", "params": {"trackId": "102", "muted": True}},
    {"method": "engine.endBulkEdit", "id": "end"},
]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run(driver):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        text = "\n".join(json.dumps(r) for r in REQUESTS) + "\n"
        run = subprocess.run([driver], input=text, capture_output=True, text=True, encoding="utf-8", env=env,
                             timeout=scaled(100))
    if run.returncode != 0:
        print(run.stderr)
        sys.exit(f"driver exited with {run.returncode}")
    lines = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]

    # Each reply with the pushes that came before it (since the previous reply).
    replies, pushes = {}, []
    for line in lines:
        if line["kind"] == "push":
            pushes.append(line)
        elif line["kind"] == "reply":
            reply = line["reply"]
            result = line.get("resource", reply["result"]) if isinstance(reply, dict) else reply
            replies[reply["id"]] = (result, pushes)
            pushes = []
    return replies


def events(pushes):
    return [p["event"] for p in pushes]


def error(result):
    return result.get("error", {}) if isinstance(result, dict) else {}


def main():
    replies = run(sys.argv[1])
    missing = [r["id"] for r in REQUESTS if "id" in r and r["id"] not in replies]
    if missing:
        sys.exit(f"no reply for {missing}")

    result, _ = replies["noEdit"]
    check(error(result) == {"code": "INVALID_STATE", "message": "No edit loaded"}, "create without an edit")

    # A default create: mono audio, automation "read", pushed before the reply.
    result, pushes = replies["c1"]
    check(result.get("id") == 101 and result.get("type") == "audio" and result.get("channelCount") == 1
          and result.get("automationMode") == "read", f"c1: {result}")
    check(events(pushes) == ["trackList"], f"c1 pushes {events(pushes)}")
    check([t["id"] for t in pushes[0]["resource"]] == [101, 999], "c1 list")

    result, _ = replies["c2"]
    check(result.get("type") == "midi" and result.get("channelCount") == 2, f"c2: {result}")

    # The third create, again by default, goes first.
    result, pushes = replies["c3"]
    listed = [t["id"] for t in pushes[0]["resource"]]
    check(listed[0] == result.get("id") and listed[1:] == [101, 102, 999], f"c3 list {listed}")

    result, pushes = replies["master"]
    check(error(result) == {"code": "VALIDATION", "message": "Cannot create a master track"}, f"master: {result}")
    check(events(pushes) == [], "an unchanged list is not pushed again")

    result, pushes = replies["mute"]
    check(result.get("isMuted") is True and events(pushes) == ["trackList"], f"mute: {result}")
    result, _ = replies["unknown"]
    check(error(result) == {"code": "NOT_FOUND", "message": "Track not found"}, f"unknown: {result}")

    result, pushes = replies["reorder"]
    check([t["id"] for t in pushes[0]["resource"]][0] == 102, "reorder puts the track first")

    result, pushes = replies["delete"]
    check(result == {"success": True, "trackId": "101"}, f"delete: {result}")
    check("trackList" in events(pushes), f"delete pushes {events(pushes)}")
    result, _ = replies["all"]
    check(101 not in [t["id"] for t in result], "deleted track gone")

    check(replies["u1"][0] == "error: unknown sends method: sends.bogus", "sends text")
    check(replies["u2"][0] == "error: unknown method: Transport.play", "generic text")
    check(replies["u3"][0] == "error: unknown regions method: clips.bogus", "regions text")

    # Transport at 120 BPM; every change pushes the state before the reply.
    result, pushes = replies["seekMillis"]
    check(result["position"]["ticks"] == 2880, f"seek by millis: {result['position']}")
    check(events(pushes) == ["transportState"] and pushes[0]["data"]["position"]["ticks"] == 2880, "seek push")
    check(replies["seekTicks"][0]["position"]["ticks"] == 480, "seek by ticks")
    check(replies["sig"][0]["timeSignature"] == {"numerator": 3, "denominator": 4}, "3/4")
    loop = replies["loop"][0]["loop"]
    check(loop["start"]["ticks"] == 960 and loop["end"]["ticks"] == 3840, f"loop {loop}")

    result, pushes = replies["play"]
    check(result["isPlaying"] is True and events(pushes) == ["transportState"], f"play: {result}")
    check(replies["state"][0]["isPlaying"] is True, "state while playing")
    result, _ = replies["stop"]
    check(result["isPlaying"] is False and result["position"]["ticks"] == 0, f"stop: {result}")

    check(replies["begin"][0] is True and replies["end"][0] is True, "bulk edit replies")
    check(isinstance(replies["keep"][0], list), "a getter during a bulk edit")
    check(replies["release"][0].get("isMuted") is True, "a change during a bulk edit")

    for failure in failures:
        print("FAILED:", failure)
    print(f"{len(replies)} replies, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
