#!/usr/bin/env python3
"""Bounces and start-up notices through the bridge driver.

Starts the driver with a measurement marker left in its HOME (a crash while
measuring), then through bridge requests only: takes the start-up notices
twice, builds a track with a 1 kHz region at 1.0 s, bounces the mix without
parameters, normalised, in other formats and depths, deletes renders, cancels
while idle and prepares a session replacement.

Usage: bounce_driver_scenario.py <bridge_driver>
"""
import json
import math
import os
import re
import struct
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import Checklist, ScenarioDriver as Driver  # noqa: E402

RATE = 44100
DASH = "\u2014"


def write_tone(path):
    frames = RATE
    data = bytearray()
    for i in range(frames):
        data += struct.pack("<h", int(round(0.5 * math.sin(2 * math.pi * 1000.0 * i / RATE) * 32767)))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(data))


def read_left(path):
    """The left channel of a 16- or 24-bit WAV as floats, and its rate and width."""
    with wave.open(path, "rb") as w:
        width, channels, rate = w.getsampwidth(), w.getnchannels(), w.getframerate()
        raw = w.readframes(w.getnframes())
    step = width * channels
    scale = float(1 << (8 * width - 1))
    left = []
    for i in range(0, len(raw), step):
        chunk = raw[i:i + width]
        value = int.from_bytes(chunk, "little", signed=True)
        left.append(value / scale)
    return left, rate, width


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    check = Checklist()

    with tempfile.TemporaryDirectory(prefix="tv-bounce-") as folder:
        home = os.path.join(folder, "home")
        tmp = os.path.join(folder, "tmp")
        config = os.path.join(home, ".config", "Tarnvelle Pro")
        os.makedirs(config)
        os.makedirs(tmp)
        with open(os.path.join(config, "plugin-measurement-pedal.json"), "w") as f:
            json.dump({"mode": "wholeList", "phase": "render",
                       "plugins": [{"identifier": "/opt/p/Echo.vst3", "name": "Echo"},
                                   {"identifier": "/opt/p/Crush.vst3", "name": "Crush"}]}, f)
        tone = os.path.join(folder, "tone.wav")
        write_tone(tone)
        renders = os.path.join(tmp, "Tarnvelle Pro", "Renders")

        d = Driver(sys.argv[1], dict(os.environ, HOME=home, TMPDIR=tmp))
        try:
            notices = d.request("app.takeStartupNotices", "n1")
            check(isinstance(notices, list) and len(notices) == 1
                  and notices[0].get("code") == "measurement-plugin-crashed"
                  and " still play in your sessions" in notices[0].get("message", "")
                  and "no longer load them" in notices[0].get("message", ""),
                  "the crash notice is answered: " + json.dumps(notices))
            check(d.request("app.takeStartupNotices", "n2") == [], "and only once")

            d.send({"driver": "newEdit"})
            track = d.request("tracks.create", "t1", {"type": "audio", "name": "Tone"})
            track_id = str(track.get("id", ""))
            d.request("clips.import", "c1", {"filePath": tone, "clipId": "tone"})
            d.request("regions.create", "r1", {"trackId": track_id, "clipId": "tone", "startMillis": 1000, "endMillis": 2000})
            d.driver({"driver": "startTimer"}, "timer")

            mix = d.request("bounce.mix", "b1")
            keys = list(mix.keys()) if isinstance(mix, dict) else []
            check(keys == ["success", "filePath", "sampleRate", "bitDepth", "durationSec", "fileSizeBytes"],
                  "bounce.mix answers the full object: " + json.dumps(mix))
            path = mix.get("filePath", "")
            check(mix.get("success") is True and mix.get("sampleRate") == 44100 and mix.get("bitDepth") == 24,
                  "44,100 Hz, 24 bit")
            check(os.path.dirname(path) == renders and re.fullmatch(r"tarnvelle_bounce_mix_\d+\.wav", os.path.basename(path)),
                  "the file is an own render in the renders folder: " + path)
            check(os.path.isfile(path) and mix.get("fileSizeBytes") == os.path.getsize(path), "fileSizeBytes is the file's size")
            check(abs(mix.get("durationSec", 0) - 7.0) < 1e-6, "to the region's end plus a 5 s tail: %s" % mix.get("durationSec"))
            left, rate, width = read_left(path)
            check(max(abs(v) for v in left[:RATE]) == 0.0, "silence before 1.0 s")
            peak = max(abs(v) for v in left[RATE:2 * RATE])
            check(abs(peak - 0.5 * math.sqrt(0.5)) < 0.002, "the tone after 1.0 s at the centre pan: %.4f" % peak)
            # A long range (600 s at 120 BPM) and a 2 s tail, so the timer sees the render running.
            d.pushes.clear()
            started = time.monotonic()
            long_mix = d.request("bounce.mix", "b1p", {"endTicks": 600 * 1920, "tailSeconds": 2})
            took = time.monotonic() - started
            check(long_mix.get("success") is True, "a long mix renders: " + json.dumps(long_mix))
            progress = [p["data"] for p in d.pushes if p.get("event") == "bounceMixProgress"]
            # Progress goes out every sixth timer tick (about a tenth of a second): a
            # render done sooner than a few of those may see none.
            check((len(progress) > 0 or took < 1.0) and all(p["totalSeconds"] == 602 for p in progress)
                  and all(p["currentSeconds"] <= 0.99 * p["totalSeconds"] + 1e-9 for p in progress)
                  and all(a["currentSeconds"] <= b["currentSeconds"] for a, b in zip(progress, progress[1:])),
                  "bounceMixProgress grows and stays below the end (%d pushes in %.2f s)" % (len(progress), took))

            normalised = d.request("bounce.mix", "b2", {"normalize": True, "format": " WAV ", "tailSeconds": 0})
            left, _, _ = read_left(normalised.get("filePath", ""))
            peak = max(abs(v) for v in left)
            check(normalised.get("success") is True and abs(peak - 0.9885531) <= 1.0 / (1 << 23) + 1e-9,
                  "normalize reaches 0.9885531: %.7f" % peak)

            depths = d.request("bounce.mix", "b3", {"sampleRate": 0, "bitDepth": 0, "tailSeconds": 0})
            _, rate, width = read_left(depths.get("filePath", ""))
            check(depths.get("sampleRate") == 44100 and depths.get("bitDepth") == 24 and rate == 44100 and width == 3,
                  "rate 0 and depth 0 give 44,100 Hz and 24 bit")
            mp3 = d.request("bounce.mix", "b4", {"format": "mp3"})
            check(mp3 == {"success": False, "error": "Unsupported export format 'mp3' " + DASH
                          + " this engine can only encode WAV (see supportedExportFormats)"}, "mp3 is refused: " + json.dumps(mp3))

            for i, sneaky in enumerate([renders + "/sub/../tarnvelle_bounce_mix_1.wav",
                                        renders + "\\sub\\..\\tarnvelle_bounce_mix_1.wav", "tarnvelle_bounce_mix_1.wav"]):
                refused = d.request("bounce.deleteRender", "d%d" % i, {"filePath": sneaky})
                check(refused.get("error", {}).get("code") == "INVALID_ARGUMENT"
                      and refused["error"].get("message") == "Not a Tarnvelle temporary render: " + sneaky,
                      "deleteRender refuses " + sneaky)
            deleted = d.request("bounce.deleteRender", "d9", {"filePath": path})
            check(deleted == {"success": True, "deleted": True} and not os.path.exists(path), "deleteRender deletes the bounce")

            cancel = d.request("bounce.cancel", "x1")
            check(cancel == {"cancelled": True, "stopped": True}, "an idle cancel answers at once: " + json.dumps(cancel))
            ready = d.request("session.prepareReplacement", "s1")
            check(ready == {"ready": True}, "prepareReplacement is ready: " + json.dumps(ready))
            held = d.request("bounce.mix", "b5")
            check(held == {"success": False, "error": "The session is being replaced; try again in a moment"},
                  "a bounce within the hold is refused: " + json.dumps(held))
        finally:
            d.close()

    return check.result("bounce scenario")


if __name__ == "__main__":
    sys.exit(main())
