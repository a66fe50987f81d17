#!/usr/bin/env python3
"""Region jobs and markers through the end-to-end bridge driver.

Stretches, exports, loudness, peaks, tempo and markers go through the real
main window's asynchronous dispatcher and lanes; the replies and the
"regionJobProgress" and "markerList" pushes are read back in order.
"""
import json
import math
import os
import queue
import struct
import sys
import tempfile
import time
import urllib.parse
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import DriverEnded, DriverProcess, scaled  # noqa: E402

TICKS_PER_SECOND = 1920.0


class Driver(DriverProcess):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.early = {}

    def send(self, method, params=None, wait_ms=60000):
        self.counter += 1
        request_id = str(self.counter)
        self.send_lines([{"method": method, "id": request_id, "params": params or {}, "waitMs": wait_ms}])
        return request_id

    def collect(self, request_id, what, pump=False):
        """(resolved result, raw result, pushes) once the reply of `request_id` arrives.

        A request sent with wait_ms=0 is answered whenever its job ends, maybe while another call
        is collected (its reply is kept for later), and the driver lets answers out only while it
        works on a line: with `pump` it is kept busy until this one arrives, however long it takes."""
        if request_id in self.early:
            return self.resolved(self.early.pop(request_id)) + ([],)
        deadline = time.monotonic() + scaled(600 if pump else 120)
        pushes = []
        while True:
            try:
                line = self.lines.get(timeout=1.0 if pump else max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                if not pump or time.monotonic() > deadline:
                    raise RuntimeError(f"the driver was silent while waiting for {what}")
                self.wait(500)
                continue
            if line is None:
                raise DriverEnded(f"driver ended before {what}")
            if not pump:
                deadline = time.monotonic() + scaled(120)  # a ceiling on silence, as next_line's
            if line.get("kind") == "push":
                pushes.append((line.get("event"), line.get("resource", line.get("data"))))
            if line.get("kind") == "reply":
                if line["reply"].get("id") == request_id:
                    return self.resolved(line) + (pushes,)
                self.early[line["reply"].get("id")] = line

    def settle(self, request_id, what):
        return self.collect(request_id, what, pump=True)

    @staticmethod
    def resolved(line):
        result = line["reply"]["result"]
        resource = line.get("resource", result)
        if isinstance(resource, str) and (resource.startswith('"') or resource == "null"):
            resource = json.loads(resource)  # a text or null reply kept as a snapshot
        return resource, result

    def call(self, method, params=None):
        return self.collect(self.send(method, params), method)

    def wait(self, ms):
        self.send_lines([{"driver": "wait", "ms": ms}])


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


def write_tone(path, seconds, channels=2, rate=44100):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            v = int(12000 * math.sin(i * 2 * math.pi * 440 / rate))
            frames += struct.pack("<h", v) * channels
        w.writeframes(bytes(frames))


def write_clicks(path, seconds, rate=22050):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            since = (i / rate) % 0.5
            v = 0.8 * math.exp(-since * 200) * math.sin(2 * math.pi * 1000 * since) if since < 0.02 else 0.0
            frames += struct.pack("<h", int(v * 32767))
        w.writeframes(bytes(frames))


def job_files(temp):
    names = []
    for folder in os.listdir(temp):
        if folder.startswith("tarnvelle_time_stretch") or folder.startswith("tarnvelle_phase_invert"):
            names += os.listdir(os.path.join(temp, folder))
    return sorted(names)


def progress_of(pushes, job_id):
    return [p for event, p in pushes if event == "regionJobProgress" and p.get("jobId") == job_id]


def main():
    executable = sys.argv[1]
    check = Checks()
    with tempfile.TemporaryDirectory() as home:
        temp = os.path.join(home, "tmp")
        work = os.path.join(home, "work")
        os.makedirs(temp)
        os.makedirs(work)
        env = dict(os.environ, HOME=home, TMPDIR=temp)
        tone = os.path.join(home, "tone.wav")
        write_tone(tone, 1.0)
        d = Driver(executable, env, cwd=work)
        d.send_lines([{"driver": "newEdit"}])

        track_a, track_b = "101", "102"
        for track in (track_a, track_b):
            d.call("tracks.create", {"id": track, "type": "audio", "channelCount": 2})
        d.call("clips.import", {"filePath": tone, "clipId": "tone"})

        def region(region_id, track, start, seconds=1.0):
            return d.call("regions.create", {"trackId": track, "regionId": region_id, "clipId": "tone",
                                             "startTicks": start * TICKS_PER_SECOND,
                                             "endTicks": (start + seconds) * TICKS_PER_SECOND})[0]

        region("r1", track_a, 0.0)

        # A stretch by 2: the reply, the file, the sidecar and the progress pushes.
        result, _, pushes = d.call("regions.timeStretch", {"regionId": "r1", "jobId": "j1", "stretchFactor": 2})
        check.equal(sorted(result.keys()) if isinstance(result, dict) else result,
                    ["clipId", "contentType", "durationSec", "filePath", "previousRegion", "region"], "stretch reply keys")
        if isinstance(result, dict):
            check.equal(result["contentType"], "audio/wav", "content type")
            check.equal(result["region"]["id"], "r1", "the region keeps its id")
            check.equal(result["previousRegion"]["id"], "r1", "previous region")
            with wave.open(result["filePath"], "rb") as w:
                check.equal((w.getnframes(), w.getsampwidth(), w.getframerate(), w.getnchannels()), (88200, 3, 44100, 2),
                            "stretched file")
            sidecar = result["region"].get("peaksFile", "")
            check.true(sidecar.endswith("peaks-cache/" + result["clipId"] + ".json"), "sidecar named by clip id")
            with open(sidecar, "rb") as f:
                text = f.read()
            check.true(b"\r\n" in text and b"\n" not in text.replace(b"\r\n", b""), "sidecar lines end CR LF")
            # The page reads sidecars through the local JSON route, not the peaks route.
            for route, found in (("tarnvelle/localjson", True), ("tarnvelle/peaks", False)):
                d.send_lines([{"resource": route + "/" + urllib.parse.quote(sidecar)}])
                line = d.next_line("resource")
                while line.get("kind") != "resource":
                    line = d.next_line("resource")
                check.equal(line.get("found"), found, f"sidecar through {route}")
        states = [p.get("state") for p in progress_of(pushes, "j1")]
        check.equal(states[:1] + states[-1:], ["started", "finished"], "progress starts and finishes")
        check.true(states.count("progress") >= 2 and set(states[1:-1]) == {"progress"}, "progress in between")
        fractions = [p.get("fraction") for p in progress_of(pushes, "j1") if p.get("state") == "progress"]
        check.equal(fractions[-1:], [1], "the last progress is 1")

        # Refusals answer at once and claim nothing.
        for params, text in [({"stretchFactor": 0}, "error: stretchFactor must be between 0 and 10"),
                             ({"stretchFactor": 10.0001}, "error: stretchFactor must be between 0 and 10"),
                             ({"quality": "High"}, "error: quality must be \"fast\" or \"high\""),
                             ({"pitchSemitones": 25}, "error: pitchSemitones must be between -24 and +24")]:
            check.equal(d.call("regions.timeStretch", dict(params, regionId="r1"))[0], text, f"refused {params}")

        # Moving the region to another track during a stretch: nothing changes, nothing is left.
        before = job_files(temp)
        region("r2", track_a, 5.0)
        pending = d.send("regions.timeStretch", {"regionId": "r2", "stretchFactor": 1.5}, wait_ms=0)
        d.call("regions.transfer", {"regionId": "r2", "newTrackId": track_b,
                                    "startTicks": 5 * TICKS_PER_SECOND, "endTicks": 6 * TICKS_PER_SECOND})
        result, _, _ = d.settle(pending, "moved stretch")
        check.equal(result, "error: the region changed while it was being processed; nothing was changed. Try again.",
                    "stretch of a moved region")
        check.equal(job_files(temp), before, "no file left by the refused stretch")

        # The same move during an export still delivers it; a trim does not.
        out = os.path.join(home, "export.wav")
        pending = d.send("regions.exportAudio", {"regionId": "r2", "outputPath": out, "jobId": "e1"}, wait_ms=0)
        d.call("regions.transfer", {"regionId": "r2", "newTrackId": track_a,
                                    "startTicks": 5 * TICKS_PER_SECOND, "endTicks": 6 * TICKS_PER_SECOND})
        result, _, _ = d.settle(pending, "moved export")
        check.equal(result.get("filePath") if isinstance(result, dict) else result, out, "export after a move")
        trimmed = os.path.join(home, "trimmed.wav")
        pending = d.send("regions.exportAudio", {"regionId": "r2", "outputPath": trimmed}, wait_ms=0)
        d.call("regions.move", {"regionId": "r2", "startTicks": 5 * TICKS_PER_SECOND, "endTicks": 5.5 * TICKS_PER_SECOND})
        result, _, _ = d.settle(pending, "trimmed export")
        check.equal(result, "error: the region changed while its audio was being read. Try again.", "export after a trim")
        check.true(not os.path.exists(trimmed) and not os.path.exists(trimmed + ".partial"), "no trimmed export left")

        # A cancelled job answers "error: cancelled".
        pending = d.send("regions.timeStretch", {"regionId": "r2", "jobId": "j3", "stretchFactor": 3}, wait_ms=0)
        check.equal(d.call("regions.cancelJob", {"jobId": "j3"})[0], {"success": True, "cancelled": True}, "cancel")
        check.equal(d.settle(pending, "cancelled stretch")[0], "error: cancelled", "cancelled stretch")
        check.equal(d.call("regions.cancelJob", {"jobId": "j3"})[0], {"success": True, "cancelled": False},
                    "a finished job cannot be cancelled")

        # Relative outputs are refused and nothing appears in the working folder.
        check.equal(d.call("regions.exportAudio", {"regionId": "r2", "outputPath": "out.wav"})[0],
                    "error: outputPath must be an absolute path", "relative export")
        check.equal(os.listdir(work), [], "nothing in the working folder")
        check.equal(d.call("regions.getLoudness")[0], {"success": True, "regions": []}, "loudness of no regions")
        loud = d.call("regions.getLoudness", {"regionIds": ["r2", "nope"]})[0]
        check.equal([e.get("error") for e in loud.get("regions", [])], [None, "Region not found"], "loudness entries")
        # An interval no timeline reaches is refused, not measured and echoed back.
        far = d.call("regions.getLoudness", {"regionIds": ["r2"], "intervalMs": 1e308})[0]
        check.true("intervalMs must be at most" in json.dumps(far), f"loudness interval past any timeline: {far}")
        check.equal(d.call("regions.analyzeAudio", {"regionId": "nope", "type": "both"})[0], None, "analysis of nothing")
        check.equal(d.call("regions.getWaveformPeaks", {"regionId": "nope"})[0], "error: region has no audio source",
                    "peaks of nothing")
        peaks = os.path.join(home, "peaks", "r2.json")
        result = d.call("regions.getWaveformPeaks", {"regionId": "r2", "durationMs": 500, "targetPeakCount": 10,
                                                     "outputPath": peaks})[0]
        check.equal(result.get("success") if isinstance(result, dict) else result, True, "region peaks")
        refused = d.call("audio.writePeaksFile", {"filePath": tone, "outputPath": tone})[0]
        check.equal(refused.get("success"), False, "peaks over the audio refused")

        # Phase invert, a waveform file and the peaks of every pooled file.
        inverted = d.call("regions.invertPhase", {"regionId": "r2", "peakIntervalMs": 0})[0]
        check.true(isinstance(inverted, dict) and inverted.get("clipId", "").startswith("clip-inverted-")
                   and "durationSec" not in inverted, "phase invert")
        waveform = os.path.join(home, "waves", "r2.json")
        result = d.call("regions.getWaveform", {"regionId": "r2", "outputPath": waveform, "peakIntervalMs": 100})[0]
        check.equal(result.get("filePath") if isinstance(result, dict) else result, waveform, "waveform file")
        with open(waveform, "rb") as f:
            check.equal(len(json.loads(f.read()).get("amplitudes", [])), 5, "one amplitude per 100 ms")
        all_peaks = d.call("regions.generateAllWaveformPeaks")[0]
        check.equal(all_peaks.get("success"), True, "peaks of every file")
        check.true("tone" in all_peaks.get("peakFiles", {}) and inverted.get("clipId") in all_peaks.get("peakFiles", {}),
                   "peaks of the imported and the processed file")

        # Tempo jobs: beats as a snapshot, errors inline.
        clicks = os.path.join(home, "clicks.wav")
        write_clicks(clicks, 8.0)
        resource, result, _ = d.call("tempo.analyzeBeats", {"filePath": clicks})
        check.true(isinstance(result, dict) and "resourcePath" in result, "beats answered as a snapshot")
        beats = resource.get("beatTimesSec", []) if isinstance(resource, dict) else []
        check.true(len(beats) > 8, "beats found")
        check.equal(d.call("tempo.analyzeBeats", {"filePath": os.path.join(home, "none.wav")})[0].get("error", {}).get("code"),
                    "NOT_FOUND", "beats of a missing file")

        warp = {"filePath": clicks, "outputFilePath": os.path.join(home, "warp.wav"), "outputDurationSec": 16,
                "keyframes": [{"sourceSec": 0, "targetSec": 0}, {"sourceSec": 8, "targetSec": 16}]}
        check.equal(d.call("tempo.renderTimeWarp", dict(warp, pitchSemitones=12.5))[0],
                    {"error": {"code": "VALIDATION", "message": "pitchSemitones must be a number within an octave"}},
                    "time-warp refusal")
        rendered = d.call("tempo.renderTimeWarp", warp)[0]
        check.equal(rendered.get("durationSec") if isinstance(rendered, dict) else rendered, 16.0, "time-warp render")
        key = d.call("tempo.analyzeKey", {"filePath": clicks, "jobId": "k1"})[0]
        check.equal(len(key.get("segments", [])) if isinstance(key, dict) else key, 2, "two key segments")

        # Markers.
        first, _, pushes = d.call("markers.add", {"name": "a"})
        check.equal(first.get("id"), "marker-1", "first generated id")
        check.true(any(e == "markerList" for e, _ in pushes), "markerList pushed after add")
        check.equal(d.call("markers.add", {"positionMillis": 2000})[0],
                    {"id": "marker-2", "name": "", "position": {"ticks": 3840.0, "millis": 2000.0}}, "marker from millis")
        d.call("session.reset")
        check.equal(d.call("markers.add")[0].get("id"), "marker-3", "ids count on after a reset")
        reply, _, pushes = d.call("markers.update", {"markerId": "nope", "name": "x"})
        check.equal(reply, {"error": {"code": "NOT_FOUND", "message": "Marker not found"}}, "update unknown marker")
        check.true(not any(e == "markerList" for e, _ in pushes), "no markerList push for an unknown marker")
        d.call("markers.add", {"markerId": "dup", "name": "one"})
        d.call("markers.add", {"markerId": "dup", "name": "two"})
        check.equal(d.call("markers.update", {"markerId": "dup", "name": "first"})[0].get("name"), "first", "update first")
        check.equal(d.call("markers.delete", {"markerId": "dup"})[0], {"success": True, "markerId": "dup"}, "delete")
        listed, _, _ = d.call("markers.getAll")
        check.equal([m.get("id") for m in listed], ["marker-3"], "both markers named dup went")
        # A given positionTicks decides, 0 as much as any other; without it the milliseconds do.
        for params, ticks in (({"positionTicks": 0, "positionMillis": 2000}, 0.0),
                              ({"positionTicks": 960, "positionMillis": 2000}, 960.0),
                              ({"positionMillis": 2000}, 3840.0),
                              ({"positionMillis": 0}, 0.0)):
            d.call("markers.update", {"markerId": "marker-3", "positionTicks": 100})
            moved = d.call("markers.update", dict(params, markerId="marker-3"))[0]
            check.equal(moved.get("position", {}).get("ticks"), ticks, "update with %s" % json.dumps(params))
        # A generated id skips the one a marker was given, so one delete removes one marker.
        d.call("markers.add", {"markerId": "marker-4", "name": "given"})
        check.equal(d.call("markers.add", {"name": "made"})[0].get("id"), "marker-5", "a generated id skips a given one")
        d.call("markers.delete", {"markerId": "marker-4"})
        listed, _, _ = d.call("markers.getAll")
        check.equal([(m.get("id"), m.get("name")) for m in listed], [("marker-3", ""), ("marker-5", "made")],
                    "deleting the given marker leaves the generated one")

        if d.close() != 0:
            print("driver exited with an error")
            check.failures += 1
    print("failures:", check.failures)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
