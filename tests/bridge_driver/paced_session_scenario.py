#!/usr/bin/env python3
"""Auditions and meters through the bridge driver on the paced test device.

The driver runs with "--paced-device": its session device is the paced test
device at 48 kHz in blocks of 480, called back in real time, so a second of
transport is a second of wall time. Through bridge requests only:

- "transport.auditionRange" over 0..1920 ticks at 120 BPM completes with
  "Range end observed", `endBeat` 2 and `elapsedSeconds` about 1, and puts
  back the loop that was on;
- ten minutes are accepted and a "transport.seek" during the audition answers
  it "interrupted" / "Transport command replaced audition" before the seek's
  own reply; 600.001 s is refused;
- a looped 1 kHz sine of peak 0.5 shows in the meter frames with rmsL within
  1 % of peakL x sqrt(1/2), and "metering.setPreFader" answers the meter JSON
  with `preFader` true.

Every wait is for a condition; a limit only ends a failing run.

Usage: paced_session_scenario.py <bridge_driver>
"""
import json
import math
import os
import struct
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import Checklist, ScenarioDriver, scaled  # noqa: E402

RATE = 48000
SECONDS = 2.0
AMPLITUDE = 0.5
TICKS_PER_SECOND = 1920.0  # 120 BPM


def write_tone(path):
    data = bytearray()
    for i in range(int(RATE * SECONDS)):
        v = int(round(AMPLITUDE * math.sin(2 * math.pi * 1000.0 * i / RATE) * 32767))
        data += struct.pack("<hh", v, v)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(data))


def track_levels(lines, track_id):
    levels = []
    for line in lines:
        if line.get("kind") != "push" or line.get("event") != "meterFrame":
            continue
        frame = line.get("resource") or line.get("data") or {}
        for level in frame.get("tracks", []) if isinstance(frame, dict) else []:
            if str(level.get("trackId", "")) == track_id:
                levels.append(level)
    return levels


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2

    check = Checklist()

    with tempfile.TemporaryDirectory(prefix="tv-paced-") as folder:
        home = os.path.join(folder, "home")
        tmp = os.path.join(folder, "tmp")
        os.makedirs(home)
        os.makedirs(tmp)
        tone = os.path.join(folder, "tone.wav")
        write_tone(tone)

        d = ScenarioDriver(sys.argv[1], dict(os.environ, HOME=home, TMPDIR=tmp), args=["--paced-device"], wait_ms=30000)
        try:
            d.send({"driver": "newEdit"})
            d.send({"driver": "openAudio"})
            audio = d.wait_for(lambda l: l.get("kind") == "audio")
            check(audio.get("error", "") == "", "the paced device opens: " + json.dumps(audio))
            d.send({"driver": "startTimer"})
            d.wait_for(lambda l: l.get("kind") == "timer")

            # The audition of one second, with a loop on that must come back.
            d.request("transport.setLoop", "l1", {"startMillis": 500, "endMillis": 1500})
            d.request("transport.setLoopEnabled", "l2", {"enabled": True})
            loop_before = d.request("transport.getState", "g1").get("loop")
            started = time.monotonic()
            result = d.request("transport.auditionRange", "a1", {"startTicks": 0, "endTicks": 1920}, wait_ms=60000)
            wall = time.monotonic() - started
            check(isinstance(result, dict) and result.get("status") == "completed"
                  and result.get("reason") == "Range end observed", "the audition completes: " + json.dumps(result))
            if isinstance(result, dict):
                check(result.get("endBeat") == 2, "endBeat is 2")
                elapsed = float(result.get("elapsedSeconds", 0))
                check(0.9 <= elapsed <= wall + 0.05, "elapsedSeconds is about one second: %.3f (wall %.3f)" % (elapsed, wall))
            state = d.request("transport.getState", "g2")
            check(state.get("isPlaying") is False, "the audition stopped the transport")
            check(state.get("loop") == loop_before, "the loop is back with the same ticks: %s" % json.dumps(state.get("loop")))

            # Ten minutes are accepted; a seek replaces the audition before it seeks.
            d.request("transport.setLoopEnabled", "l3", {"enabled": False})
            d.send({"method": "transport.auditionRange", "id": "a2", "waitMs": 0,
                    "params": {"startTicks": 0, "endTicks": 600 * TICKS_PER_SECOND}})
            d.send({"driver": "wait", "ms": 300})
            mark = len(d.seen)
            d.request("transport.seek", "s1", {"ticks": 960})
            replies = [l["reply"]["id"] for l in d.seen[mark:] if l.get("kind") == "reply" and isinstance(l.get("reply"), dict)]
            audition = next((l["reply"].get("result") for l in d.seen[mark:] if d.is_reply(l, "a2")), None)
            check(isinstance(audition, dict) and audition.get("status") == "interrupted"
                  and audition.get("reason") == "Transport command replaced audition",
                  "a seek ends the audition: " + json.dumps(audition))
            check(replies[:2] == ["a2", "s1"], "the audition is answered before the seek: %s" % replies)
            # The audition's end does not pause: the transport plays on from the
            # seek's target, which the device thread takes up at its next block.
            d.send({"driver": "wait", "ms": 100})
            after = d.request("transport.getState", "g3")
            check(after.get("isPlaying") is True and 960 <= float(after["position"]["ticks"]) < 960 + 1920,
                  "the seek went through: %s" % json.dumps(after["position"]))
            d.request("transport.stop", "s2")

            refused = d.request("transport.auditionRange", "a3", {"startTicks": 0, "endTicks": 600.001 * TICKS_PER_SECOND})
            check(refused == "error: Audition range must be at most ten minutes", "600.001 s is refused: " + json.dumps(refused))

            # Meters: a looped tone on a new mono track.
            track = d.request("tracks.create", "t1", {"type": "audio", "name": "Tone"})
            track_id = str(track.get("id", "")) if isinstance(track, dict) else ""
            d.request("clips.import", "c1", {"filePath": tone, "clipId": "tone"})
            d.request("regions.create", "r1", {"trackId": track_id, "clipId": "tone", "startMillis": 0,
                                               "endMillis": SECONDS * 1000})
            d.request("transport.setLoop", "l4", {"startMillis": 0, "endMillis": SECONDS * 1000})
            d.request("transport.setLoopEnabled", "l5", {"enabled": True})
            mark = len(d.seen)
            d.request("transport.play", "p1")
            deadline = time.monotonic() + scaled(60)
            while len([l for l in track_levels(d.seen[mark:], track_id) if l.get("peakL", 0) > 0]) < 12 \
                    and time.monotonic() < deadline:
                d.send({"driver": "wait", "ms": 100})
                try:
                    d.wait_for(lambda l: l.get("kind") == "push" and l.get("event") == "meterFrame", timeout=1.0)
                except RuntimeError:
                    pass
            loud = [l for l in track_levels(d.seen[mark:], track_id) if l.get("peakL", 0) > 0]
            # The first loud frame may cover the clip's start; the rest are whole blocks of tone.
            steady = loud[2:12]
            check(len(steady) >= 10, "ten steady meter frames came: %d" % len(steady))
            bad = [l for l in steady if abs(l["rmsL"] - l["peakL"] * math.sqrt(0.5)) > 0.01 * l["peakL"] * math.sqrt(0.5)]
            check(not bad, "rmsL is peakL x sqrt(1/2) within 1 %%: %s" % json.dumps(bad[:3]))
            check(all(abs(l["peakL"] - AMPLITUDE * math.sqrt(0.5)) <= 0.005 for l in steady),
                  "peakL is the tone's peak at the -3 dB centre: %s" % [l["peakL"] for l in steady])

            pre = d.request("metering.setPreFader", "m1", {"enabled": True})
            check(isinstance(pre, dict) and pre.get("preFader") is True, "metering.setPreFader answers preFader true")
            post = d.request("metering.setPreFader", "m2", {})
            check(isinstance(post, dict) and post.get("preFader") is False, "without enabled the meters go post-fader")
            d.request("transport.stop", "p2")
        finally:
            d.close()

    return check.result("paced session scenario")


if __name__ == "__main__":
    sys.exit(main())
