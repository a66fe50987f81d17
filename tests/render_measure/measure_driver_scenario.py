#!/usr/bin/env python3
"""Measurements through the bridge driver.

Builds a session of a 10 s 1 kHz sine track and a second track through bridge
requests, then measures loudness (against a bounce of the same track),
progress pushes, a muted track, the master, bad input, listening captures,
the analysis of an EBU Tech 3341 case-1 file, and a measurement cancelled by
"session.reset".

Usage: measure_driver_scenario.py <bridge_driver>
"""
import json
import math
import os
import struct
import sys
import tempfile
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import Checklist, ScenarioDriver as Driver  # noqa: E402

RATE = 44100
TICKS_PER_SECOND = 1920.0  # 960 per quarter note at 120 BPM
LONGEST_MEASUREMENT_SECONDS = 4 * 3600 - 60  # just within the longest range measured


def write_wav(path, seconds, channels, level, frequency=1000.0):
    data = bytearray()
    for i in range(int(RATE * seconds)):
        sample = int(round(level * math.sin(2 * math.pi * frequency * i / RATE) * 32767))
        data += struct.pack("<h", sample) * channels
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(data))


def read_wav(path):
    """Channels of a 16- or 24-bit WAV as lists of floats, with rate and width."""
    with wave.open(path, "rb") as w:
        width, channels, rate = w.getsampwidth(), w.getnchannels(), w.getframerate()
        raw = w.readframes(w.getnframes())
    scale = float(1 << (8 * width - 1))
    out = [[] for _ in range(channels)]
    step = width * channels
    for i in range(0, len(raw), step):
        for c in range(channels):
            chunk = raw[i + c * width:i + (c + 1) * width]
            out[c].append(int.from_bytes(chunk, "little", signed=True) / scale)
    return out, rate, width


def db(value):
    return max(-100.0, 20 * math.log10(value)) if value > 0 else -100.0


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    check = Checklist()

    with tempfile.TemporaryDirectory(prefix="tv-measure-") as folder:
        home = os.path.join(folder, "home")
        tmp = os.path.join(folder, "tmp")
        os.makedirs(home)
        os.makedirs(tmp)
        sine = os.path.join(folder, "sine.wav")
        write_wav(sine, 10.0, 1, 0.5)
        ebu = os.path.join(folder, "ebu-case1.wav")
        write_wav(ebu, 20.0, 2, 10 ** (-23.0 / 20.0))

        # Renders take a while on a loaded machine: every request may wait two minutes.
        d = Driver(sys.argv[1], dict(os.environ, HOME=home, TMPDIR=tmp), wait_ms=120000)
        try:
            d.send({"driver": "newEdit"})
            track_id = str(d.request("tracks.create", "t1", {"type": "audio", "name": "Sine"}).get("id", ""))
            other_id = str(d.request("tracks.create", "t2", {"type": "audio", "name": "Other"}).get("id", ""))
            d.request("clips.import", "c1", {"filePath": sine, "clipId": "sine"})
            d.request("regions.create", "r1", {"trackId": track_id, "clipId": "sine", "startMillis": 0, "endMillis": 10000})
            d.request("regions.create", "r2", {"trackId": other_id, "clipId": "sine", "startMillis": 0, "endMillis": 10000})
            d.driver({"driver": "startTimer"}, "timer")

            # Loudness of the sine track beside an unknown id, with progress.
            d.pushes.clear()
            result = d.request("metering.measureTrackLoudness", "m1",
                               {"trackIds": [track_id, "nope", track_id], "intervalMs": 250, "progressToken": "tok"})
            check(isinstance(result, dict) and result.get("success") is True and result.get("intervalMs") == 300,
                  "a snapshot of a successful result at 300 ms: " + json.dumps(result)[:200])
            tracks = result.get("tracks", []) if isinstance(result, dict) else []
            check(len(tracks) == 2, "duplicate ids are measured once")
            measured = tracks[0] if tracks else {}
            rms, peaks = measured.get("rmsDb", []), measured.get("peakDb", [])
            check(len(rms) == 34 and len(peaks) == 34, "34 intervals")
            check(all(abs(p - r - 3.0103) < 0.05 for r, p in zip(rms[:33], peaks[:33])), "rms is 3.01 dB below peak")
            check(len(tracks) > 1 and tracks[1] == {"trackId": "nope", "intervalMs": 300, "error": "Track nope does not exist"},
                  "the unknown id beside it: " + json.dumps(tracks[1:]))
            progress = [p["data"] for p in d.pushes if p.get("event") == "loudnessProgress"]
            fractions = [p.get("fraction") for p in progress]
            check(len(progress) > 0 and all(p.get("token") == "tok" and p.get("totalSeconds") == 10 for p in progress)
                  and all(a < b for a, b in zip(fractions, fractions[1:])) and all(0 < f <= 1 for f in fractions),
                  "loudnessProgress fractions only grow: %s" % fractions)

            # A render long enough that progress is read while it runs. How
            # long that takes depends on the machine: a render that ended
            # before the first reading (one push, of 1) is made twice as long,
            # up to the longest range a measurement takes.
            seconds = 600
            while True:
                d.pushes.clear()
                d.request("metering.measureTrackLoudness", "m1b-%d" % seconds,
                          {"trackIds": ["999"], "endTicks": seconds * TICKS_PER_SECOND, "progressToken": "long"})
                fractions = [p["data"].get("fraction") for p in d.pushes if p.get("event") == "loudnessProgress"]
                if fractions != [1] or seconds * 2 > LONGEST_MEASUREMENT_SECONDS:
                    break
                seconds *= 2
            check(len(fractions) >= 2 and all(a < b for a, b in zip(fractions, fractions[1:])) and fractions[-1] == 1,
                  "a long measurement reports growing fractions: %s (%d s)" % (fractions, seconds))

            bounce = d.request("bounce.trackRegion", "b1", {"trackId": track_id, "startTicks": 0,
                                                             "endTicks": 10 * TICKS_PER_SECOND, "bitDepth": 24})
            channels, rate, _ = read_wav(bounce.get("filePath", ""))
            step = int(0.3 * RATE)
            worst = 0.0
            for k in range(33):
                frames = [c[k * step:(k + 1) * step] for c in channels]
                total = sum(x * x for c in frames for x in c)
                count = sum(len(c) for c in frames)
                worst = max(worst, abs(db(math.sqrt(total / count)) - rms[k]) if k < len(rms) else 99,
                            abs(db(max(abs(x) for c in frames for x in c)) - peaks[k]) if k < len(peaks) else 99)
            check(rate == RATE and worst < 0.05, "every interval within 0.05 dB of the bounce (worst %.4f dB)" % worst)

            d.pushes.clear()
            quiet = d.request("metering.measureTrackLoudness", "m2", {"trackIds": [track_id], "progressToken": ""})
            check(quiet.get("intervalMs") == 100 and len(quiet["tracks"][0]["rmsDb"]) == 100, "100 ms by default, to the edit's end")
            check(not any(p.get("event") == "loudnessProgress" for p in d.pushes), "no progress without a token")

            d.request("tracks.setMute", "mute", {"trackId": other_id, "muted": True})
            both = d.request("metering.measureTrackLoudness", "m3", {"trackIds": [other_id, "999"]})
            muted, master = both["tracks"][0], both["tracks"][1]
            check(set(muted["rmsDb"]) == {-100} and set(muted["peakDb"]) == {-100} and muted["clippedSampleCount"] == 0
                  and "mastering" not in muted, "a muted track: -100 everywhere, 0 clips")
            check("mastering" in master and "integratedLufs" in master["mastering"],
                  "the master carries its mastering analysis: " + json.dumps(master.get("mastering"))[:200])

            spectrum = d.request("metering.measureTrackSpectrum", "s1", {"trackIds": [track_id, other_id]})
            check(spectrum.get("success") is True and len(spectrum.get("tracks", [])) == 2 and len(spectrum.get("masking", [])) == 1,
                  "a spectrum of two tracks with one pair")
            five = d.request("metering.measureTrackSpectrum", "s2", {"trackIds": ["1", "2", "3", "4", "5"]})
            check(five == "error: At most 4 tracks can be measured in one spectrum call", "five tracks are refused: %s" % five)

            for i, (params, answer) in enumerate([
                    ({"trackIds": "1"}, "error: No tracks were given to measure"),
                    ({"trackIds": [{}]}, {"error": {"code": "VALIDATION", "message": "trackIds[0] must be a string"}}),
                    ({"trackIds": [track_id, []]}, {"error": {"code": "VALIDATION", "message": "trackIds[1] must be a string"}}),
                    ({"trackIds": []}, "error: No tracks were given to measure"),
                    ({"trackIds": [track_id], "endTicks": 1e15}, "error: The measurement range is too long"),
                    ({"trackIds": [track_id], "startTicks": 1920, "endTicks": 1920},
                     "error: There is no session content in that range to measure")]):
                got = d.request("metering.measureTrackLoudness", "bad%d" % i, params)
                check(got == answer, "%s answers %s: %s" % (json.dumps(params), answer, got))
            for i, ids in enumerate(([{}], [[]])):
                got = d.request("metering.measureTrackSpectrum", "badSpectrum%d" % i, {"trackIds": ids})
                check(got == {"error": {"code": "VALIDATION", "message": "trackIds[0] must be a string"}},
                      "a spectrum of %s is refused: %s" % (json.dumps(ids), got))
            alive = d.request("metering.measureTrackLoudness", "alive", {"trackIds": [track_id], "endTicks": 1920})
            check(isinstance(alive, dict) and alive.get("success") is True, "and measuring still works")

            check(d.request("audio.captureListening", "l0", {"trackId": track_id})
                  == "error: Invalid listening beat range", "a capture with the default ticks is refused")
            capture = d.request("audio.captureListening", "l1", {"trackId": "999", "startTicks": 0, "endTicks": 2 * TICKS_PER_SECOND})
            check(isinstance(capture, dict) and capture.get("success") is True and capture.get("signalPoint") == "post-master-fader"
                  and capture.get("frameCount") == 2 * RATE and os.path.isfile(capture.get("filePath", "")),
                  "a capture of the master: " + json.dumps(capture)[:200])

            analysed = d.request("audio.analyzeFile", "a1", {"filePath": ebu})
            check(abs(analysed.get("integratedLufs", 0) + 23.0) <= 0.1, "EBU case 1 is -23 LUFS: %s" % analysed.get("integratedLufs"))
            for i, path in enumerate(["", os.path.basename(ebu), "./" + os.path.basename(ebu)]):
                missing = d.request("audio.analyzeFile", "a%d" % (i + 2), {"filePath": path})
                check(isinstance(missing, dict) and missing.get("error") == "Audio file is missing",
                      "%r is never resolved against the working folder: %s" % (path, missing))

            # The longest measurement, reset once its first progress says it
            # runs (far from done: the first reading comes a fifth of a second in).
            d.pushes.clear()
            d.send({"method": "metering.measureTrackLoudness", "id": "long", "waitMs": 0,
                    "params": {"trackIds": ["999"], "endTicks": LONGEST_MEASUREMENT_SECONDS * TICKS_PER_SECOND,
                               "progressToken": "reset"}})
            while not any(p.get("event") == "loudnessProgress" for p in d.pushes) \
                    and not any(ScenarioReply.is_long(l) for l in d.seen):
                d.send({"driver": "wait", "ms": 20})
                d.request("transport.getState", "poll")
            d.request("session.reset", "reset")
            line = d.wait_for(lambda l: l.get("kind") == "reply" and (l.get("reply") or {}).get("id") == "long") \
                if not any(ScenarioReply.is_long(l) for l in d.seen) else next(l for l in d.seen if ScenarioReply.is_long(l))
            check(line["reply"].get("result") == "error: Loudness measurement cancelled",
                  "session.reset cancels a measurement: " + json.dumps(line["reply"])[:300])
        finally:
            d.close()

    return check.result("measurement scenario")


class ScenarioReply:
    @staticmethod
    def is_long(line):
        return line.get("kind") == "reply" and (line.get("reply") or {}).get("id") == "long"


if __name__ == "__main__":
    sys.exit(main())
