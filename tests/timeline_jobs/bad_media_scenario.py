#!/usr/bin/env python3
"""Audio files that lie, through the real main window's bridge.

- Named pipes behind audio paths: "audio.analyzeFile", "audio.writePeaksFile",
  "tempo.analyzeKey", "tempo.analyzeBeats" and the playback graph's rebuild
  each refuse a pipe with a sentence, and a job sent after it on the same
  lane is answered; a region whose file became a pipe is marked missing and
  is no longer missing once the file is back.
- A WAV whose header claims 4 GiB in a 48 KB file: every reader takes the
  frames present (import, analysis, peaks, beats, preview).
- Files with no audio or an impossible format (random bytes called ".mp3", a
  FLAC of its header only, a 2,147,483,647 Hz WAV, a float WAV of NaNs):
  import refuses them with a sentence, "preview.play" refuses them first
  with the same words, and the analyses refuse them too.

The pipes have a writer that keeps turning up, so a regression that opens
one for reading gets an end of file and a wrong answer instead of a hang.

Usage: bad_media_scenario.py <bridge_driver>
"""
import json
import os
import random
import shutil
import struct
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import Checklist, ScenarioDriver, write_wav  # noqa: E402

RATE = 44100
LYING_FRAMES = 24000   # 48,000 bytes of 16-bit mono
TICKS_PER_SECOND = 1920.0


class PipeWriter:
    """Opens each pipe for writing whenever a reader waits on it, and closes it at once."""

    def __init__(self, paths):
        self.paths = paths
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(0.005):
            for path in list(self.paths):
                try:
                    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass

    def stop(self):
        self.stopping.set()
        self.thread.join()


def wav_bytes(rate, data, fmt=1, bits=16, claimed=None):
    """A mono WAV of the given rate and sample format (1 integer, 3 float) around these data bytes."""
    size = len(data) if claimed is None else claimed
    header = b"RIFF" + struct.pack("<I", (size + 36) & 0xFFFFFFFF) + b"WAVEfmt "
    header += struct.pack("<IHHIIHH", 16, fmt, 1, rate & 0xFFFFFFFF, (rate * bits // 8) & 0xFFFFFFFF, bits // 8, bits)
    return header + b"data" + struct.pack("<I", size) + data


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def flac_header_only():
    """ "fLaC" and a STREAMINFO block claiming 2 s of 16-bit stereo at 44.1 kHz, and no frame."""
    info = struct.pack(">HH", 4096, 4096) + b"\x00" * 6 + bytes([0x0A, 0xC4, 0x42, 0xF0, 0x00, 0x01, 0x58, 0x88])
    return b"fLaC" + bytes([0x80, 0x00, 0x00, 0x22]) + info + b"\x00" * 16


def error_text(result):
    """The sentence of an {error: {code, message}}, {error: "..."} or {success: false, error} answer."""
    if not isinstance(result, dict):
        return str(result)
    error = result.get("error")
    if isinstance(error, dict):
        return error.get("message", "")
    return error if isinstance(error, str) else ""


class Session:
    def __init__(self, driver):
        self.d = driver
        self.count = 0

    def call(self, method, params=None):
        self.count += 1
        return self.d.request(method, "%s.%d" % (method, self.count), params, wait_ms=60000)


def pushed_region(d, region_id):
    """The region as the last "regionListV2" push that carried it showed it to the page."""
    found = {}
    for push in d.pushes:
        if push.get("event") != "regionListV2" or not isinstance(push.get("resource"), dict):
            continue
        listed = push["resource"].get("full") or push["resource"].get("upserts") or []
        for region in listed:
            if region.get("id") == region_id:
                found = region
    return found


def wait_for_region(s, region_id, condition):
    """Runs the message loop until the page is shown the region in the state wanted; answers what it was shown."""
    region = {}
    for _ in range(100):
        s.d.send({"driver": "wait", "ms": 50})
        s.call("transport.getState")   # reads the pushes sent meanwhile
        region = pushed_region(s.d, region_id)
        if condition(region):
            break
    return region


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    check = Checklist()

    with tempfile.TemporaryDirectory(prefix="tv-bad-media-") as folder:
        home, tmp, media = (os.path.join(folder, n) for n in ("home", "tmp", "media"))
        for path in (home, tmp, media):
            os.makedirs(path)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default {\n    type null\n}\n")

        tone, clip, pipe = (os.path.join(media, n) for n in ("tone.wav", "clip.wav", "pipe.wav"))
        write_wav(tone, 2.0)
        write_wav(clip, 2.0)
        os.mkfifo(pipe)
        lying = os.path.join(media, "lying.wav")
        write(lying, wav_bytes(RATE, bytes(2 * LYING_FRAMES), claimed=0xFFFFFF00))
        # MPEG frame headers with random bytes for their audio: a decoder
        # takes the file for MP3 and fails on its frames.
        generator = random.Random(0)
        noise = os.path.join(media, "noise.mp3")
        write(noise, b"".join(b"\xff\xfb\x90\x64" + generator.randbytes(413) for _ in range(190)))
        header_only = os.path.join(media, "header-only.flac")
        write(header_only, flac_header_only())
        absurd = os.path.join(media, "absurd-rate.wav")
        write(absurd, wav_bytes(2147483647, bytes(200)))
        nans = os.path.join(media, "nans.wav")
        write(nans, wav_bytes(RATE, struct.pack("<4f", 0.25, float("nan"), float("inf"), -0.25) * 50, fmt=3, bits=32))
        huge = os.path.join(media, "huge.wav")
        write(huge, wav_bytes(RATE, struct.pack("<4f", 0.25, 3.0e38, -0.25, -20.0) * 50, fmt=3, bits=32))

        writer = PipeWriter([pipe, clip])
        env = dict(os.environ, HOME=home, TMPDIR=tmp)
        d = ScenarioDriver(sys.argv[1], env)
        s = Session(d)
        try:
            d.send({"driver": "newEdit"})
            audio = d.driver({"driver": "openAudio"}, "audio")
            check(audio.get("error", "") == "", "the default audio device opens: " + json.dumps(audio))
            piped = '"%s" is a named pipe, not a regular file.' % pipe

            # 1. Each reader of an audio path refuses a pipe, and its lane goes on.
            result = s.call("audio.analyzeFile", {"filePath": pipe})
            check(error_text(result) == piped, "audio.analyzeFile refuses the pipe: " + json.dumps(result))
            result = s.call("audio.analyzeFile", {"filePath": tone})
            check(isinstance(result, dict) and result.get("frames") == 2 * RATE,
                  "the long-jobs lane then analyses a file: " + json.dumps(result)[:200])

            peaks = os.path.join(tmp, "peaks.json")
            result = s.call("audio.writePeaksFile", {"filePath": pipe, "outputPath": peaks})
            check(error_text(result) == piped and not os.path.exists(peaks),
                  "audio.writePeaksFile refuses the pipe: " + json.dumps(result))
            result = s.call("audio.writePeaksFile", {"filePath": tone, "outputPath": peaks})
            check(isinstance(result, dict) and result.get("success") is True,
                  "the lane then writes peaks of a file: " + json.dumps(result))

            for method, after in (("tempo.analyzeKey", "tempo.analyzeBeats"), ("tempo.analyzeBeats", "tempo.analyzeKey")):
                result = s.call(method, {"filePath": pipe})
                check(error_text(result) == piped, method + " refuses the pipe: " + json.dumps(result))
                result = s.call(after, {"filePath": tone})
                check(isinstance(result, dict) and abs(float(result.get("durationSec", 0)) - 2.0) < 1e-6,
                      "the tempo lane then runs " + after + ": " + json.dumps(result)[:200])

            # A placed region whose file becomes a pipe: the next graph rebuild
            # does not wait on it, the region shows as missing, and it is no
            # longer missing once a regular file is back.
            track = s.call("tracks.create", {"type": "audio", "name": "Clip"})
            track_id = str(track.get("id", "")) if isinstance(track, dict) else ""
            imported = s.call("clips.import", {"filePath": clip, "clipId": "clip"})
            check(isinstance(imported, dict) and imported.get("success") is True, "the clip imports: " + json.dumps(imported))
            s.call("regions.create", {"trackId": track_id, "regionId": "r1", "clipId": "clip",
                                      "startTicks": 0, "endTicks": 2 * TICKS_PER_SECOND})
            os.remove(clip)
            os.mkfifo(clip)
            moved = s.call("regions.move", {"regionId": "r1", "startTicks": TICKS_PER_SECOND,
                                            "endTicks": 3 * TICKS_PER_SECOND})
            check(isinstance(moved, dict) and "error" not in moved, "the region moves: " + json.dumps(moved)[:200])
            state = s.call("transport.getState")
            check(isinstance(state, dict) and "position" in state, "the message thread answers after the rebuild")
            region = wait_for_region(s, "r1", lambda r: r.get("audioMissing") is True)
            check(region.get("audioMissing") is True,
                  "the page is shown the region on the pipe as missing: " + json.dumps(region)[:300])
            check(abs(float((region.get("clipDuration") or {}).get("millis", 0)) - 2000.0) < 1e-6,
                  "and keeps its clip's length: " + json.dumps(region)[:300])

            os.remove(clip)
            shutil.copyfile(tone, clip)
            s.call("regions.move", {"regionId": "r1", "startTicks": 0, "endTicks": 2 * TICKS_PER_SECOND})
            region = wait_for_region(s, "r1", lambda r: r and "audioMissing" not in r)
            check(region and "audioMissing" not in region,
                  "with the file back it is no longer missing: " + json.dumps(region)[:300])

            # The same file rewritten with samples import refuses: the track
            # refuses it too, and the region shows as missing again.
            shutil.copyfile(nans, clip)
            s.call("regions.move", {"regionId": "r1", "startTicks": TICKS_PER_SECOND, "endTicks": 3 * TICKS_PER_SECOND})
            region = wait_for_region(s, "r1", lambda r: r.get("audioMissing") is True)
            check(region.get("audioMissing") is True,
                  "a region whose file now holds NaNs is marked missing: " + json.dumps(region)[:300])

            # 4. A header that claims 4 GiB in a 48 KB file: the frames present, for every reader.
            seconds = LYING_FRAMES / RATE
            result = s.call("clips.import", {"filePath": lying, "clipId": "lying"})
            check(isinstance(result, dict) and abs(float(result.get("durationSec", 0)) - seconds) < 1e-9,
                  "clips.import counts the frames present: " + json.dumps(result))
            result = s.call("audio.analyzeFile", {"filePath": lying})
            check(isinstance(result, dict) and result.get("frames") == LYING_FRAMES
                  and abs(float(result.get("durationSeconds", 0)) - seconds) < 1e-9,
                  "audio.analyzeFile measures the frames present: " + json.dumps(result)[:300])
            result = s.call("audio.writePeaksFile", {"filePath": lying, "outputPath": peaks, "peakIntervalMs": 20})
            with open(peaks) as f:
                written = json.load(f)
            check(isinstance(result, dict) and result.get("success") is True
                  and abs(float(written.get("durationMs", 0)) - seconds * 1000.0) < 1e-6
                  and len(written.get("waveformPeakMaxes", [])) == 28 and os.path.getsize(peaks) < 20000,
                  "audio.writePeaksFile writes the peaks of the frames present: %s, %d bytes, %s ms"
                  % (json.dumps(result), os.path.getsize(peaks), written.get("durationMs")))
            result = s.call("tempo.analyzeBeats", {"filePath": lying})
            check(isinstance(result, dict) and abs(float(result.get("durationSec", 0)) - seconds) < 1e-9,
                  "tempo.analyzeBeats reads the frames present: " + json.dumps(result)[:200])
            d.pushes.clear()
            result = s.call("preview.play", {"filePath": lying})
            check(isinstance(result, dict) and result.get("started") is True, "preview.play starts: " + json.dumps(result))
            durations = [p["data"].get("durationSec") for p in d.pushes
                         if p.get("event") == "previewState" and isinstance(p.get("data"), dict)]
            check(any(isinstance(x, (int, float)) and abs(x - seconds) < 1e-9 for x in durations),
                  "the preview is as long as the frames present: %s" % durations)
            s.call("preview.stop")

            # 2 and 9. No audio, or audio no one can play: import refuses it,
            # a preview refuses it with the same words, the analyses too.
            # The reason, and what key detection says when it is not the same words.
            refusals = [
                (noise, "has frames that fail to decode after 1.49 s", "Failed to read audio file: noise.mp3"),
                (header_only, "holds no decodable audio frames", None),
                (absurd, "has a sample rate of 2147483647 Hz, outside the 8 kHz to 768 kHz that can be played", None),
                (nans, "holds 100 samples that are not a finite number (NaN or infinity)", None),
            ]
            for path, reason, key_error in refusals:
                name = os.path.basename(path)
                result = s.call("clips.import", {"filePath": path, "clipId": name})
                check(isinstance(result, dict) and result.get("success") is False
                      and result.get("error") == "Clip file %s: %s" % (reason, path),
                      "clips.import refuses %s: %s" % (name, json.dumps(result)))
                result = s.call("preview.play", {"filePath": path})
                check(isinstance(result, dict) and result.get("started") is False
                      and result.get("error") == "Preview file %s: %s" % (reason, path),
                      "preview.play refuses %s first: %s" % (name, json.dumps(result)))
                result = s.call("tempo.analyzeKey", {"filePath": path})
                check(error_text(result) == (key_error or "Audio file %s: %s" % (reason, name)),
                      "tempo.analyzeKey refuses %s: %s" % (name, json.dumps(result)))
            # Bytes that decode far beyond full scale are no level to report.
            result = s.call("audio.analyzeFile", {"filePath": huge})
            check(error_text(result) == "Audio decodes to samples beyond 16 times full scale, which is not audio",
                  "audio.analyzeFile refuses samples beyond the bound: " + json.dumps(result)[:300])
            result = s.call("clips.import", {"filePath": huge, "clipId": "huge"})
            check(isinstance(result, dict) and result.get("error") == "Clip file decodes to 100 samples beyond 16 times "
                  "full scale (up to 3.000e+38), which is not audio: " + huge, "clips.import refuses them too: " + json.dumps(result))
            clips = s.call("clips.getAll")
            check(isinstance(clips, list) and sorted(c.get("id") for c in clips) == ["clip", "lying"],
                  "the pool holds only what imported: " + json.dumps(clips)[:300])
        finally:
            writer.stop()
            d.close()

    return check.result("bad media")


if __name__ == "__main__":
    sys.exit(main())
