#!/usr/bin/env python3
"""Unusable parameters through the real main window: ids, numbers and types.

Every request goes through the envelope and the dispatchers. A table of
refused requests (track ids that are no canonical free number, positions off
the timeline, empty loops, a batch with one bad move, region ids in use,
lengths and notes that cannot be played, objects where a text belongs) is
sent one by one; each must answer its VALIDATION error and leave the tracks,
regions, clips and transport exactly as they were.
"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import scaled  # noqa: E402
from regions_scenario import Checks, Driver, write_wav  # noqa: E402

TICKS_PER_SECOND = 1920.0  # 120 BPM


class RawDriver(Driver):
    def call_raw(self, method, params_text):
        """Sends a request whose parameters are JSON text (for numbers such as 1e308 or 100.0)."""
        self.counter += 1
        request_id = str(self.counter)
        text = '{"method":%s,"id":"%s","params":%s}' % (json.dumps(method), request_id, params_text)
        self.driver({"raw": text})
        while True:
            line = self.lines.get(timeout=scaled(120))
            if line is None:
                raise RuntimeError("driver ended early: " + self.process.stderr.read())
            if line.get("kind") == "reply" and line["reply"].get("id") == request_id:
                result = line["reply"]["result"]
                return result, line.get("resource", result)


def state(d):
    """Everything a refused request must leave alone."""
    return {method: d.call(method)[1] for method in ("tracks.getAll", "regions.getAll", "clips.getAll", "transport.getState")}


def validation(message):
    return {"error": {"code": "VALIDATION", "message": message}}


REFUSED = [
    # Track ids: only a canonical positive number that no track has (and not 999).
    ("tracks.create", '{"id": "t1"}', "Duplicate or invalid track ID: t1"),
    ("tracks.create", '{"id": "-1"}', "Duplicate or invalid track ID: -1"),
    ("tracks.create", '{"id": "0x10"}', "Duplicate or invalid track ID: 0x10"),
    ("tracks.create", '{"id": "NaN"}', "Duplicate or invalid track ID: NaN"),
    ("tracks.create", '{"id": 1e300}', "Duplicate or invalid track ID: 1.0e300"),
    ("tracks.create", '{"id": " 100"}', "Duplicate or invalid track ID:  100"),
    ("tracks.create", '{"id": 100.0}', "Duplicate or invalid track ID: 100.0"),
    ("tracks.create", '{"id": "999abc"}', "Duplicate or invalid track ID: 999abc"),
    ("tracks.create", '{"id": "100"}', "Duplicate or invalid track ID: 100"),
    ("tracks.create", '{"id": {"n": 1}}', "id must be a string"),
    ("tracks.setName", '{"trackId": "100", "name": {"n": 1}}', "name must be a string"),
    ("tracks.setGain", '{"trackId": "100", "gainDb": "loud"}', "gainDb must be a finite number"),
    # Transport positions and loops.
    ("transport.seek", '{"ticks": 1e15}', "ticks must be between -1000000000 and 1000000000"),
    ("transport.seek", '{"ticks": 1e308}', "ticks must be between -1000000000 and 1000000000"),
    ("transport.seek", '{"millis": "soon"}', "millis must be a finite number"),
    ("transport.setLoop", '{}', "The loop's start and end must differ"),
    ("transport.setLoop", '{"startTicks": 960, "endTicks": 960}', "The loop's start and end must differ"),
    ("transport.setLoop", '{"startTicks": 0, "endTicks": "end"}', "endTicks must be a finite number"),
    ("transport.setLoop", '{"startTicks": -1920, "endTicks": 960}', "startTicks must be between 0 and 1000000000"),
    # Region moves: the batch refuses what the single move refuses, and moves nothing.
    ("regions.moveBatch", '{"moves": [{"regionId": "r1", "startTicks": 19200, "endTicks": 21120},'
                          ' {"regionId": "r2", "startTicks": -1e9, "endTicks": 1e308}]}',
     "moves[1].startTicks must be between 0 and 1000000000"),
    ("regions.move", '{"regionId": "r2", "startTicks": 0, "endTicks": 1e308}',
     "endTicks must be at most 1000000000"),
    ("regions.move", '{"regionId": "r2", "startTicks": -1e9, "endTicks": 1920}', "Region start must not be negative"),
    ("regions.create", '{"trackId": "100", "regionId": "r9", "clipId": "c1", "startTicks": 9600, "endTicks": 11520, "name": {"n": 1}}',
     "name must be a string"),
    ("regions.create", '{"trackId": "100", "regionId": "r9", "clipId": "c1", "startTicks": 9600, "endTicks": 11520, "name": "%s"}' % ("x" * 201),
     "A region name is at most 200 characters"),
    ("regions.createMidi", '{"trackId": "201", "regionId": "m9", "startTicks": 9600, "endTicks": 11520, "name": "two\\nlines"}',
     "A region name is one line"),
    ("regions.split", '{"regionId": "r2", "splitTicks": 4800, "rightId": "r1"}', "Region ID already in use: r1"),
    ("regions.split", '{"regionId": "r2", "splitTicks": 4800, "leftId": "x", "rightId": "x"}',
     "Region ID already in use: x"),
    # Lengths a 1 s region can never use.
    ("regions.setFade", '{"regionId": "r1", "fadeInMs": 1e308}', "fadeInMs must be between -100000000000 and 100000000000"),
    ("regions.setLoop", '{"regionId": "r1", "loopEnabled": true, "loopLengthMillis": 1e308}',
     "loopLengthMillis must be between -100000000000 and 100000000000"),
    ("regions.setCrossfade", '{"regionId": "r2", "crossfadeMs": "long"}', "Invalid crossfade duration long ms"),
    # Notes that could never sound.
    ("regions.setMidiNotes", '{"regionId": "m1", "midiNotes": [{"startTicks": -960}]}',
     "midiNotes[0].startTicks must be between 0 and 1000000000"),
    ("regions.appendMidiNotes", '{"regionId": "m1", "midiNotes": [{"pitch": 62, "durationTicks": "1 bar"}]}',
     "midiNotes[0].durationTicks must be a finite number"),
    # An object where a text belongs is named, not printed as "Object 0x...".
    ("regions.setMute", '{"regionId": {"id": "r1"}, "muted": true}', "regionId must be a string"),
    ("regions.setColor", '{"regionId": "r1", "color": ["red"]}', "color must be a string"),
    ("regions.setGain", '{"regionId": "r1", "gainDb": {"db": 3}}', "gainDb must be a finite number"),
]


def main():
    executable = sys.argv[1]
    check = Checks()
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        wav = os.path.join(home, "take.wav")
        write_wav(wav, 8.0, channels=1)
        d = RawDriver(executable, env)
        d.driver({"driver": "newEdit"})

        # Opening a session: an entry whose id is taken or no canonical number
        # is counted and changes no other track.
        hydrated, _, _ = d.call("session.hydrate", {"tracks": [
            {"id": "100", "name": "audio"}, {"id": "100", "name": "dup", "muted": True, "gainDb": -20},
            {"id": "t1", "name": "word"}, {"id": "201", "name": "keys", "type": "midi"}]})
        check.equal({k: hydrated.get(k) for k in ("success", "failures", "failureDetails")},
                    {"success": False, "failures": 2, "failureDetails": "track 100; track t1"}, "hydration failures")
        d.call("session.hydrateFinalize", {"generation": hydrated.get("hydrationGeneration", 1)})
        _, tracks, _ = d.call("tracks.getAll")
        check.equal([(t["id"], t["name"], t["isMuted"]) for t in tracks],
                    [(100, "audio", False), (201, "keys", False), (999, "Master", False)], "hydrated tracks")

        d.call("clips.import", {"filePath": wav, "clipId": "c1"})
        for region_id, start in (("r1", 0.0), ("r2", 2.0)):
            d.call("regions.create", {"trackId": "100", "regionId": region_id, "clipId": "c1",
                                      "startTicks": start * TICKS_PER_SECOND, "endTicks": (start + 1) * TICKS_PER_SECOND})
        d.call("regions.createMidi", {"trackId": "201", "regionId": "m1", "startTicks": 0, "endTicks": 2 * TICKS_PER_SECOND,
                                      "midiNotes": [{"id": "n0", "pitch": 60, "startTicks": 0}]})
        d.call("transport.seek", {"ticks": 1920})
        d.call("transport.setLoop", {"startTicks": 960, "endTicks": 3840})
        before = state(d)
        check.true(len(before["regions.getAll"]) == 3 and before["transport.getState"].get("loop") is not None,
                   "the session before the refusals")

        for method, params, message in REFUSED:
            reply, resolved = d.call_raw(method, params)
            check.equal(resolved, validation(message), f"{method} {params}")
            check.equal(state(d), before, f"{method} {params} changes nothing")

        # The accepted neighbours of the refused values still work.
        _, created, _ = d.call("tracks.create", {"id": 101})
        check.equal(created.get("id"), 101, "a numeric id that is free")
        _, pieces, _ = d.call("regions.split", {"regionId": "r2", "splitTicks": 4800, "leftId": "r2-left", "rightId": "r2"})
        check.equal([p.get("id") for p in pieces] if isinstance(pieces, list) else pieces, ["r2-left", "r2"],
                    "the right piece takes the id the left one gave up")

        if d.close() != 0:
            print("driver exited with an error")
            check.failures += 1

    print(f"{check.failures} failures")
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
