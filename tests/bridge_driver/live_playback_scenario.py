#!/usr/bin/env python3
"""Live playback through the bridge driver on ALSA's null device.

Boots the session the way the application does (first edit, default audio
device, main timer), then, through bridge requests only: creates a track,
imports a WAV file with a known level, places it as a region, loops it and
plays until ten meter frames came. The transport position must advance, the
"meterFrame" pushes must show the clip's level on the track, and stop must end
playback.

The null PCM is not paced: the device thread runs far faster than real time,
so the region is looped to keep it sounding while the frames come.

Usage: live_playback_scenario.py <bridge_driver>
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

RATE = 44100
SECONDS = 2.0
AMPLITUDE = 0.5            # a 1 kHz sine: peak 0.5 (-6 dBFS)
# A new track pans its centre at -3 dB, so its meter reads the clip's peak
# times sqrt(1/2).
EXPECTED_PEAK = AMPLITUDE * math.sqrt(0.5)
LEVEL_TOLERANCE = 0.005


def write_tone(path):
    frames = int(RATE * SECONDS)
    data = bytearray()
    for i in range(frames):
        v = int(round(AMPLITUDE * math.sin(2 * math.pi * 1000.0 * i / RATE) * 32767))
        data += struct.pack("<hh", v, v)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(data))


def track_peaks(d, track_id):
    """The track's (left, right) peaks of every "meterFrame" push so far."""
    peaks = []
    for push in d.pushes:
        if push.get("event") != "meterFrame":
            continue
        frame = push.get("resource") or push.get("data") or {}
        for level in frame.get("tracks", []) if isinstance(frame, dict) else []:
            if str(level.get("trackId", "")) == track_id:
                peaks.append((float(level.get("peakL", 0)), float(level.get("peakR", 0))))
    return peaks


def play_until(d, condition, request_id, limit=60.0):
    """Lets the session run in 100 ms steps until condition(transport state)
    holds, and answers the last state. How much happens in a stretch of wall
    time depends on the machine's load, so the checks wait for what they need;
    the limit only ends a run that fails."""
    deadline = time.monotonic() + scaled(limit)
    step = 0
    while True:
        d.send({"driver": "wait", "ms": 100})
        step += 1
        state = d.request("transport.getState", "%s.%d" % (request_id, step))
        if condition(state) or time.monotonic() >= deadline:
            return state


def check_meters(d, track_id, label, check):
    """The track's left peaks of every "meterFrame" push so far."""
    peaks = track_peaks(d, track_id)
    loud = [p for p in peaks if p[0] > 0.0]
    check(len(loud) > 0, "%s: meter frames carry the track's level (%d frames, %d loud)" % (label, len(peaks), len(loud)))
    if loud:
        peak_l, peak_r = max(loud)
        check(abs(peak_l - EXPECTED_PEAK) <= LEVEL_TOLERANCE and abs(peak_r - EXPECTED_PEAK) <= LEVEL_TOLERANCE,
              "%s: the track's peak is the clip's %.4f: %.4f / %.4f" % (label, EXPECTED_PEAK, peak_l, peak_r))
    return [p[0] for p in peaks]


def millis(state):
    return float(state["position"]["millis"])


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2

    check = Checklist()

    with tempfile.TemporaryDirectory(prefix="tv-live-") as folder:
        home = os.path.join(folder, "home")
        tmp = os.path.join(folder, "tmp")
        os.makedirs(home)
        os.makedirs(tmp)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default {\n    type null\n}\n")
        tone = os.path.join(folder, "tone.wav")
        write_tone(tone)

        env = dict(os.environ, HOME=home, TMPDIR=tmp)
        d = ScenarioDriver(sys.argv[1], env)
        try:
            # The boot's engine phase: the first edit, then live audio.
            d.send({"driver": "newEdit"})
            audio = d.driver({"driver": "openAudio"}, "audio")
            check(audio.get("error", "") == "", "the default audio device opens: " + json.dumps(audio))

            track = d.request("tracks.create", "t1", {"type": "audio", "name": "Tone"})
            track_id = str(track.get("id", "")) if isinstance(track, dict) else ""
            check(track_id != "", "tracks.create answers the new track")

            clip = d.request("clips.import", "c1", {"filePath": tone, "clipId": "tone"})
            check(isinstance(clip, dict) and clip.get("success") is True, "clips.import registers the file: " + json.dumps(clip))

            region = d.request("regions.create", "r1", {"trackId": track_id, "clipId": "tone",
                                                         "startMillis": 0, "endMillis": SECONDS * 1000})
            check(isinstance(region, dict) and "error" not in region, "regions.create places the clip")

            d.driver({"driver": "startTimer"}, "timer")
            # The first meter frame that lists the track has put its meter taps in
            # place; the null device plays the whole region in moments, so
            # playing before that would leave nothing to measure.
            for _ in range(100):
                d.send({"driver": "wait", "ms": 50})
                if track_peaks(d, track_id):
                    break
                try:
                    d.wait_for(lambda l: l.get("kind") == "push" and l.get("event") == "meterFrame", timeout=1.0)
                except RuntimeError:
                    pass

            # Unlooped: the position runs a second on and playback goes on;
            # stop ends it.
            started = d.request("transport.play", "p1")
            check(started.get("isPlaying") is True, "transport.play starts playback")
            playing = play_until(d, lambda state: millis(state) >= 900.0
                                 and any(peak[0] > 0.0 for peak in track_peaks(d, track_id)), "s1")
            check(playing.get("isPlaying") is True, "the transport still plays a second on")
            check(millis(playing) >= 900.0, "the transport position advanced: %.1f ms" % millis(playing))
            stopped = d.request("transport.stop", "p2")
            check(stopped.get("isPlaying") is False, "transport.stop ends playback")
            check_meters(d, track_id, "unlooped", check)

            # Over the looped region: every frame shows the tone.
            d.pushes.clear()
            d.request("transport.setLoop", "l1", {"startMillis": 0, "endMillis": SECONDS * 1000})
            d.request("transport.setLoopEnabled", "l2", {"enabled": True})
            d.request("transport.play", "p3")
            looping = play_until(d, lambda state: sum(1 for p in track_peaks(d, track_id) if p[0] > 0.0) >= 10, "s2")
            check(0.0 <= millis(looping) < SECONDS * 1000, "the looped position stays in the loop: %.1f ms" % millis(looping))
            d.request("transport.stop", "p4")
            frames = check_meters(d, track_id, "looped", check)
            # The null device is not paced: each frame spans many passes of the
            # loop, so a silent wrap could not hide in it, and would leave every
            # frame after the first pass silent. A frame in which the starved
            # device thread played nothing reads 0 too, which a loaded machine
            # gives now and then: ten loud frames are waited for, and the
            # silent ones must stay the fewer.
            loud = sum(1 for f in frames if f > 0.0)
            check(loud >= 10 and len(frames) - loud < loud,
                  "meter frames show the tone while it loops: %s" % frames[:24])
        finally:
            d.close()

    return check.result("live playback scenario")


if __name__ == "__main__":
    sys.exit(main())
