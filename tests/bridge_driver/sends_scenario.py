#!/usr/bin/env python3
"""Buses, sends, the pan law, automation and the MIDI rows through the real main window.

A sends to bus B: the send list is pushed with the send; deleting B through
"buses.delete" deletes the send, while an audio track's id is no bus and
pushes nothing. "mix.setPanDepth" accepts the four laws only; automation lanes
are stored and read back, a 20,000-point lane arrives through a request file
as it would inline, and suspension shows in the transport state. The MIDI thru
track takes only instrument tracks; unknown "mix." names get the generic text.
"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import run_batch  # noqa: E402

REQUEST_FILE = "request-" + "00112233445566778899aabbccddeeff" + ".json"


def lane(lane_id, points):
    return {"id": lane_id, "trackId": "1", "target": {"type": "TRACK", "parameterId": "volume"},
            "points": [{"position": {"millis": i}, "value": -(i % 40)} for i in range(points)]}


def requests(request_file):
    return [
        {"driver": "newEdit"},
        {"method": "tracks.create", "id": "a", "params": {"type": "audio", "name": "A", "id": "1"}},
        {"method": "tracks.create", "id": "m", "params": {"type": "midi", "name": "M", "id": "3"}},
        {"method": "buses.create", "id": "b", "params": {"busId": "2", "name": "B"}},
        {"method": "sends.create", "id": "send", "params": {"sourceTrackId": "1", "destinationTrackId": "2",
                                                             "sendId": "s1", "levelDb": -6, "busNumber": 2}},
        {"method": "sends.getAll", "id": "all"},
        {"method": "buses.delete", "id": "notBus", "params": {"trackId": "1"}},
        {"method": "mix.setPanDepth", "id": "depth", "params": {"depthDb": -4.5}},
        {"method": "mix.setPanDepth", "id": "badDepth", "params": {"depthDb": -4}},
        {"method": "mix.bogus", "id": "mixBogus"},
        {"method": "automation.setLane", "id": "lane", "params": {"lane": lane("small", 3)}},
        {"method": "bridge.dispatchResource", "id": "bigLane", "params": {"resourceFile": request_file},
         "waitMs": 30000},
        {"method": "automation.getLanes", "id": "lanes", "params": {"trackId": "1"}},
        {"method": "automation.setSuspended", "id": "suspend", "params": {"suspended": True}},
        {"method": "midi.setThruTrack", "id": "thruNone", "params": {"trackId": ""}},
        {"method": "midi.setThruTrack", "id": "thruAudio", "params": {"trackId": "1"}},
        {"method": "midi.setThruTrack", "id": "thruMidi", "params": {"trackId": "3"}},
        {"method": "midi.virtualNoteOn", "id": "noteOn", "params": {"pitch": 200, "velocity": 0}},
        {"method": "buses.delete", "id": "deleteBus", "params": {"trackId": "2"}},
        {"method": "sends.getAll", "id": "allAfter"},
    ]


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def main(driver):
    with tempfile.TemporaryDirectory() as home:
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default {\n    type null\n}\n")
        config = os.path.join(home, ".config", "Tarnvelle Pro", "BridgeRequests")
        os.makedirs(config)
        request_file = os.path.join(config, REQUEST_FILE)
        with open(request_file, "w", encoding="utf-8") as f:
            json.dump({"method": "automation.setLane", "params": {"lane": lane("big", 20000)}}, f)
        lines = run_batch(driver, requests(request_file), home, timeout=200)

    replies, after = {}, {}
    last_reply = None
    for out in lines:
        if out["kind"] == "reply" and isinstance(out["reply"], dict):
            reply = out["reply"]
            result = reply.get("result")
            if isinstance(result, dict) and "resource" in out:
                result = out["resource"]
            replies[reply["id"]] = result
            last_reply = reply["id"]
        elif out["kind"] == "push":
            after.setdefault(last_reply, []).append((out["event"], out.get("resource", out.get("data"))))
        elif out["kind"] == "noReply":
            failures.append(f"no reply to {out['id']}")

    def pushes_before(reply_id):
        """The pushes between the previous reply and this one."""
        ids = list(replies)
        index = ids.index(reply_id) if reply_id in ids else 0
        return [event for event, _ in after.get(ids[index - 1] if index else None, [])]

    created = replies.get("send") or {}
    check(created.get("id") == "s1" and created.get("slotIndex") == 2 and abs(created.get("levelDb", 0) + 6) < 1e-4,
          f"send created in slot 2 at -6 dB: {created}")
    check("sendList" in pushes_before("send"), f"the send list is pushed with the send: {pushes_before('send')}")
    check([s.get("id") for s in replies.get("all") or []] == ["s1"], f"sends.getAll: {replies.get('all')}")
    check((replies.get("notBus") or {}).get("error") == {"code": "NOT_FOUND", "message": "Bus not found: 1"},
          f"an audio track is no bus: {replies.get('notBus')}")
    check(pushes_before("notBus") == [], f"a refused bus delete pushes nothing: {pushes_before('notBus')}")
    check(replies.get("depth") == {"depthDb": -4.5}, f"depth: {replies.get('depth')}")
    check((replies.get("badDepth") or {}).get("error") == {"code": "VALIDATION", "message": "Unknown pan depth: -4 dB"},
          f"bad depth: {replies.get('badDepth')}")
    check(replies.get("mixBogus") == "error: unknown method: mix.bogus", f"mix.bogus: {replies.get('mixBogus')}")
    check(isinstance(replies.get("lane"), dict) and replies["lane"].get("id") == 1, f"lane stored: {replies.get('lane')}")
    check(isinstance(replies.get("bigLane"), dict) and replies["bigLane"].get("id") == 1,
          f"the request file's lane acts as inline: {str(replies.get('bigLane'))[:300]}")
    lanes = replies.get("lanes") or []
    check([(item.get("id"), len(item.get("points", []))) for item in lanes] == [("small", 3), ("big", 20000)],
          f"lanes read back: {[(item.get('id'), len(item.get('points', []))) for item in lanes]}")
    # Automation replies are served as stored texts.
    check(replies.get("suspend") in (True, "true"), f"suspend answers true: {replies.get('suspend')}")
    suspended = [data for event, data in after.get("lanes", []) + after.get("suspend", []) if event == "transportState"]
    check(any(isinstance(d, dict) and d.get("automationSuspended") is True for d in suspended),
          f"the transport state shows the suspension: {suspended[-1:] if suspended else None}")
    check(replies.get("thruNone") == {"success": True}, f"thru cleared: {replies.get('thruNone')}")
    check((replies.get("thruAudio") or {}).get("error") == {"code": "NOT_FOUND", "message": "Instrument track not found"},
          f"thru on audio: {replies.get('thruAudio')}")
    check(replies.get("thruMidi") == {"success": True}, f"thru on MIDI: {replies.get('thruMidi')}")
    check(replies.get("noteOn") is True, f"note on: {replies.get('noteOn')}")
    check(replies.get("deleteBus") == {"success": True, "trackId": "2"}, f"bus deleted: {replies.get('deleteBus')}")
    check(replies.get("allAfter") == [], f"its sends went with it: {replies.get('allAfter')}")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
