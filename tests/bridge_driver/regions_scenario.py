#!/usr/bin/env python3
"""Regions through the end-to-end bridge driver, the way the page uses them.

Every request goes through the real main window's envelope and dispatcher;
replies and the "regionListV2" pushes are read back resolved from the
snapshot store. Checks the first full list and the deltas after edits, the
neighbour ids, MIDI note and controller ids and values, overlap splitting,
transfer and crossfade refusals, and that bad input changes nothing.
"""
import json
import os
import re
import sys
import tempfile

from driver_process import DriverProcess, write_wav as write_mono_or_stereo_wav

TICKS_PER_SECOND = 1920.0  # 120 BPM, 960 ticks to the beat
HEX_ID = re.compile(r"^[0-9a-f]{16}$")


class Driver(DriverProcess):
    def driver(self, command):
        self.send_lines([command])

    def call(self, method, params=None):
        """Sends one request; answers (result, resolved resource, region-list pushes before the reply)."""
        self.counter += 1
        request_id = str(self.counter)
        self.driver({"method": method, "id": request_id, "params": params or {}})
        pushes = []
        while True:
            line = self.next_line(method)
            if line.get("kind") == "push" and line.get("event") == "regionListV2":
                pushes.append(line["resource"])
            if line.get("kind") == "reply" and line["reply"].get("id") == request_id:
                result = line["reply"]["result"]
                return result, line.get("resource", result), pushes


class Checks:
    def __init__(self):
        self.failures = 0

    def equal(self, got, want, what):
        if got != want:
            print(f"FAIL {what}: expected {json.dumps(want)}, got {json.dumps(got)}")
            self.failures += 1

    def true(self, condition, what):
        if not condition:
            print(f"FAIL {what}")
            self.failures += 1


def write_wav(path, seconds, channels=2):
    write_mono_or_stereo_wav(path, seconds, channels)


def ticks(seconds):
    return seconds * TICKS_PER_SECOND


def audio_region(d, track, region_id, start, end, clip="c1"):
    return d.call("regions.create", {"trackId": track, "regionId": region_id, "clipId": clip,
                                     "startTicks": ticks(start), "endTicks": ticks(end)})


def ids_of(elements):
    return [e["id"] for e in elements]


def main():
    executable = sys.argv[1]
    check = Checks()
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        wav = os.path.join(home, "take.wav")
        write_wav(wav, 8.0)
        d = Driver(executable, env)
        d.driver({"driver": "newEdit"})

        # A session opens: tracks restored natively, regions restored by the page while pushes are held.
        tracks = [{"id": "101", "type": "audio", "channelCount": 2}, {"id": "102", "type": "audio", "channelCount": 2},
                  {"id": "201", "type": "midi"}, {"id": "202", "type": "midi"}]
        hydrated, _, _ = d.call("session.hydrate", {"tracks": tracks})
        check.equal(hydrated.get("success"), True, "session.hydrate")
        imported, _, _ = d.call("clips.import", {"filePath": wav, "clipId": "c1"})
        check.equal(imported.get("success"), True, "clips.import succeeds")
        check.equal(d.call("clips.import", {"filePath": "relative.wav", "clipId": "c2"})[0],
                    {"success": False, "error": "Clip file path must be absolute: relative.wav"}, "relative import")
        _, first_region, pushes = audio_region(d, "101", "r1", 0.0, 1.0)
        check.equal(first_region.get("id"), "r1", "regions.create answers the region")
        check.equal(pushes, [], "no region push while the session opens")
        for i in range(6):
            audio_region(d, "101", f"far{i}", 20.0 + i * 2, 21.0 + i * 2)
        check.equal(d.call("regions.getAll", {"forSubscription": True})[1], [], "no subscription list while opening")
        check.equal(len(d.call("regions.getAll")[1]), 7, "the full list on request while opening")

        # The first list is full with sequence 1; one edit gives a delta against it.
        _, _, pushes = d.call("session.hydrateFinalize", {"generation": hydrated.get("hydrationGeneration", 1)})
        check.equal(len(pushes), 1, "one region push when the session is open")
        first = pushes[0] if pushes else {}
        check.equal(first.get("seq"), 1, "first push sequence")
        check.equal(ids_of(first.get("full", [])), ["r1"] + [f"far{i}" for i in range(6)], "first push is full")

        _, _, pushes = d.call("regions.setGain", {"regionId": "r1", "gainDb": -6})
        check.equal(len(pushes), 1, "one push after one edit")
        delta = pushes[0] if pushes else {}
        check.equal(delta.get("base"), 1, "delta base")
        check.equal(ids_of(delta.get("upserts", [])), ["r1"], "one upsert")
        check.equal(delta.get("upserts", [{}])[0].get("clipGain"), -6.0, "upserted text carries the edit")
        check.equal(delta.get("removed"), [], "nothing removed")

        # A 10 ms gap makes neighbours, 11 ms does not.
        audio_region(d, "101", "r2", 1.010, 2.0)
        _, _, pushes = audio_region(d, "101", "r3", 2.011, 3.0)
        _, listed, _ = d.call("regions.getAll")
        by_id = {e["id"]: e for e in listed}
        check.equal(by_id["r1"].get("adjacentRightId"), "r2", "10 ms gap: r1 names r2")
        check.equal(by_id["r2"].get("adjacentLeftId"), "r1", "10 ms gap: r2 names r1")
        check.true("adjacentRightId" not in by_id["r2"], "11 ms gap: r2 has no right neighbour")
        check.true("adjacentLeftId" not in by_id["r3"], "11 ms gap: r3 has no left neighbour")

        # Deleting gives "removed" and "order", and the former neighbour is upserted.
        deleted, _, pushes = d.call("regions.delete", {"regionId": "r2"})
        check.equal(deleted, {"success": True, "regionId": "r2"}, "regions.delete answers inline")
        check.equal(len(pushes), 1, "one push after the delete")
        removal = pushes[0] if pushes else {}
        check.equal(removal.get("removed"), ["r2"], "removed ids")
        check.true("r2" not in removal.get("order", ["r2"]) and len(removal.get("order", [])) == 8, "order without r2")
        check.equal(ids_of(removal.get("upserts", [])), ["r1"], "former neighbour upserted")

        # MIDI controllers outside MIDI's ranges are refused, as notes are, and nothing is made.
        _, refused, _ = d.call("regions.createMidi", {
            "trackId": "201", "regionId": "m0", "startTicks": 0, "endTicks": ticks(2.0),
            "midiControllers": [{"type": "pitchBend", "value": 9000, "ticks": 0}]})
        check.true(isinstance(refused, dict) and "error" in refused, f"a pitch bend of 9000 is refused: {refused}")
        _, listed, _ = d.call("regions.getAll")
        check.true("m0" not in ids_of(listed), "and no region is made")

        # MIDI notes and controllers: rounded and truncated channels, stable ids.
        _, m, _ = d.call("regions.createMidi", {
            "trackId": "201", "regionId": "m1", "startTicks": 0, "endTicks": ticks(2.0),
            "midiNotes": [{"pitch": 60, "startTicks": 0, "channel": 2.6},
                          {"pitch": 64, "startTicks": 1920, "id": "keep-me"}],
            "midiControllers": [{"type": "pitchBend", "value": 8191, "ticks": 0, "channel": 2.6},
                                {"type": "cc", "controller": 7, "value": 127, "ticks": 10}]})
        notes = m.get("midiNotes", [])
        check.equal(notes[0].get("channel") if notes else None, 3, "note channel 2.6 rounds to 3")
        check.true(bool(notes) and HEX_ID.match(notes[0]["id"]) is not None, "generated note id is 16 hex digits")
        controllers = {c["type"]: c for c in m.get("midiControllers", [])}
        check.equal(controllers.get("pitchBend", {}).get("value"), 8191, "pitchBend 8191 reads back 8191")
        check.equal(controllers.get("pitchBend", {}).get("channel"), 2, "controller channel 2.6 truncates to 2")
        check.equal(controllers.get("cc", {}).get("value"), 127, "cc 127 reads back 127")
        note_ids = [n["id"] for n in notes]

        _, moved, _ = d.call("regions.move", {"regionId": "m1", "startTicks": ticks(1.0), "endTicks": ticks(3.0)})
        check.equal([n["id"] for n in moved.get("midiNotes", [])], note_ids, "note ids survive a move")
        _, pieces, _ = d.call("regions.split", {"regionId": "m1", "splitTicks": ticks(2.0), "rightId": "m1-right"})
        check.equal([n["id"] for n in pieces[1].get("midiNotes", [])] if len(pieces) == 2 else None, note_ids,
                    "note ids survive a split")
        _, transferred, _ = d.call("regions.transfer", {"regionId": "m1-right", "newTrackId": "202",
                                                        "startTicks": ticks(4.0), "endTicks": ticks(5.0)})
        check.equal([n["id"] for n in transferred.get("midiNotes", [])], note_ids, "note ids survive a transfer")

        # Placing a region over the middle of another splits it; the right part gets a new id.
        audio_region(d, "102", "long", 0.0, 4.0)
        audio_region(d, "102", "middle", 1.0, 2.0)
        _, listed, _ = d.call("regions.getSome", {"trackIds": ["102"]})
        new_ids = [i for i in ids_of(listed) if i not in ("long", "middle")]
        check.equal(len(new_ids), 1, "one new piece")
        check.true(bool(new_ids) and new_ids[0].startswith("region-"), "the right piece has a region- id")

        _, refused, _ = d.call("regions.transfer", {"regionId": "long", "newTrackId": "201",
                                                    "startTicks": 0, "endTicks": ticks(1.0)})
        check.equal(refused.get("error", {}).get("message"),
                    "Cannot transfer region from audio track to instrument track.", "audio to MIDI track refused")

        # A crossfade 1 ms longer than the shorter region is refused.
        audio_region(d, "102", "x1", 10.0, 10.5)
        audio_region(d, "102", "x2", 10.5, 12.0)
        _, refused, _ = d.call("regions.setCrossfade", {"regionId": "x2", "crossfadeMs": 501})
        check.equal(refused.get("error"), {"code": "VALIDATION",
                                           "message": "Crossfade duration (501 ms) exceeds maximum allowed (500 ms)"},
                    "crossfade too long")
        _, accepted, _ = d.call("regions.setCrossfade", {"regionId": "x2", "crossfadeMs": 500})
        check.equal(accepted.get("crossfadeIn"), {"millis": 500.0}, "crossfade at the limit")

        # Bad input: unknown ids, bad times and wrong types change nothing.
        _, before, _ = d.call("regions.getAll")
        bad = [
            ("regions.move", {"regionId": "nope", "startTicks": 0, "endTicks": 10}, "NOT_FOUND", "Region not found"),
            ("regions.split", {"regionId": "long", "splitTicks": 0}, "NOT_FOUND",
             "Region (or split point outside region) not found"),
            ("regions.setMidiNotes", {"regionId": "long", "midiNotes": []}, "NOT_FOUND", "MIDI region not found"),
            ("regions.transfer", {"regionId": "nope", "newTrackId": "101"}, "NOT_FOUND", "Region or target track not found"),
            ("regions.create", {"trackId": "nope", "clipId": "c1", "startTicks": 0, "endTicks": 10}, "NOT_FOUND",
             "Track or clip not found"),
            ("regions.move", {"regionId": "long", "startTicks": ticks(5.0), "endTicks": ticks(4.0)}, "VALIDATION",
             "Region end must not be before its start"),
            ("regions.move", {"regionId": "long", "startTicks": -10, "endTicks": 100}, "VALIDATION",
             "Region start must not be negative"),
            ("regions.move", {"regionId": "long", "startTicks": "soon", "endTicks": 100}, "VALIDATION",
             "startTicks must be a finite number"),
            ("regions.move", {"regionId": "long", "startTicks": [1], "endTicks": 100}, "VALIDATION",
             "startTicks must be a finite number"),
            ("regions.setGain", {"regionId": "long", "gainDb": {"db": 3}}, "VALIDATION", "gainDb must be a finite number"),
            ("regions.setCrossfade", {"regionId": "x2", "crossfadeMs": -5}, "VALIDATION", "Invalid crossfade duration -5 ms"),
        ]
        for method, params, code, message in bad:
            _, reply, _ = d.call(method, params)
            check.equal(reply.get("error") if isinstance(reply, dict) else reply, {"code": code, "message": message},
                        f"{method} {json.dumps(params)}")
        _, deleted_unknown, _ = d.call("regions.delete", {"regionId": "nope"})
        check.equal(deleted_unknown, {"error": {"code": "NOT_FOUND", "message": "Region not found"}}, "delete unknown")
        _, after, _ = d.call("regions.getAll")
        check.equal(after, before, "refused requests change nothing")

        # Parameter forms: millis-only positions, kept offsets, partial loop keys, defaults.
        _, by_millis, _ = d.call("regions.create", {"trackId": "102", "regionId": "ms", "clipId": "c1",
                                                   "startMillis": 30000, "endTicks": ticks(31.0)})
        check.equal(by_millis.get("start"), {"ticks": 57600.0, "millis": 30000.0}, "a start given in millis")
        _, looped, _ = d.call("regions.setLoop", {"regionId": "ms", "loopEnabled": True, "loopLengthTicks": 960})
        _, unlooped, _ = d.call("regions.setLoop", {"regionId": "ms", "loopEnabled": False})
        check.equal(unlooped.get("loopLength"), {"ticks": 960.0}, "turning looping off keeps the stored length")
        check.equal(unlooped.get("loopEnabled"), False, "looping off")
        _, no_take, _ = d.call("regions.selectMidiTake", {"regionId": "m1"})
        check.equal(no_take.get("error"), {"code": "VALIDATION", "message": "No such MIDI take"}, "take index missing")
        check.equal(d.call("clips.remove", {"clipIds": "c1"})[0], {"success": True, "removedCount": 0, "keptIds": []},
                    "clipIds as a single string removes nothing")
        check.equal(d.call("clips.bogus")[0], "error: unknown regions method: clips.bogus", "unknown clips method")
        _, count, _ = d.call("regions.getCount")
        check.equal(count, {"count": len(after) + 1}, "regions.getCount")

        # A resync makes the next push full while the sequence keeps counting.
        _, _, pushes = d.call("regions.resyncList")
        check.true(len(pushes) == 1 and "full" in pushes[0] and pushes[0]["seq"] > delta.get("seq", 0),
                   "resync pushes a full list with a higher sequence")

        if d.close() != 0:
            print("driver exited with an error")
            check.failures += 1

    print(f"{check.failures} failures")
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
