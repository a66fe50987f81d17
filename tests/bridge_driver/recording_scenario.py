#!/usr/bin/env python3
"""Recording through the bridge driver on the paced test device.

The driver runs with "--paced-device" and its input delivers a ramp
({"driver": "inputRamp"}: left channel (n mod 48000) / 48000 at device sample
n, right channel its negation). Through bridge requests only:

- an armed stereo track records about two seconds: "recording.start" answers
  "isRecording" true and live "rec_" regions are pushed; "recording.stop"
  pushes the region list and then one "recordingComplete" with the clip's ids,
  file and duration; the file continues the ramp sample by sample in both
  channels; the peaks sidecar is later rewritten from the file;
- "recording.discard" pushes the transport state, the region list, then
  {"wasDiscarded": true}; a second "recording.start" ends a running take;
- refusals: nothing armed, a loop shorter than a second, a start during an
  input capture; bad parameters change nothing;
- input captures: two channels of 24-bit WAV, numbered file names, cancel
  deletes the file, finish without one is refused, a begin during a take is
  refused;
- MIDI kept from playing: keyboard notes played while a thru track is set and
  the transport plays become a region; a second apply is empty; an unknown
  track gets two empty lists.

Every wait is for a condition; a limit only ends a failing run.

Usage: recording_scenario.py <bridge_driver>
"""
import json
import os
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import Checklist, ScenarioDriver, scaled  # noqa: E402

PERIOD = 48000


def pushes_of(lines, event):
    return [l for l in lines if l.get("kind") == "push" and l.get("event") == event]


def data_of(line):
    return line.get("resource") if line.get("resource") is not None else line.get("data")


def read_24bit(path):
    with wave.open(path, "rb") as w:
        channels, width, frames = w.getnchannels(), w.getsampwidth(), w.getnframes()
        raw = w.readframes(frames)
    values = []
    for i in range(0, len(raw), width):
        v = int.from_bytes(raw[i:i + width], "little", signed=True)
        values.append(v / float(1 << (8 * width - 1)))
    return channels, width, [values[c::channels] for c in range(channels)]


def ramp_breaks(left, right):
    """Where the recorded samples stop continuing the ramp (a lost or repeated sample)."""
    step = 1.0 / PERIOD
    lsb = 1.0 / (1 << 23)
    breaks = []
    for i in range(1, len(left)):
        d = left[i] - left[i - 1]
        wrapped = abs(left[i]) <= 2 * lsb and left[i - 1] >= 1.0 - step - 2 * lsb
        if not wrapped and abs(d - step) > 2 * lsb:
            breaks.append(i)
        if abs(left[i] + right[i]) > 2 * lsb:
            breaks.append(-i)
    return breaks


def pump(d, ms):
    """Runs the driver's message loop for about `ms` and collects its lines."""
    d.request("engine.getEditGeneration", "pump-%d" % time.monotonic_ns())
    d.send({"driver": "wait", "ms": ms})
    d.request("engine.getEditGeneration", "pump-%d" % time.monotonic_ns())


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2

    check = Checklist()

    with tempfile.TemporaryDirectory(prefix="tv-recording-") as folder:
        home = os.path.join(folder, "home")
        tmp = os.path.join(folder, "tmp")
        os.makedirs(home)
        os.makedirs(tmp)

        d = ScenarioDriver(sys.argv[1], dict(os.environ, HOME=home, TMPDIR=tmp), args=["--paced-device"], wait_ms=30000)
        try:
            d.send({"driver": "newEdit"})
            d.send({"driver": "openAudio", "inputDeviceId": "Paced Input"})
            audio = d.wait_for(lambda l: l.get("kind") == "audio")
            check(audio.get("error", "") == "", "the paced device opens with its input: " + json.dumps(audio))
            ramp = d.driver({"driver": "inputRamp"}, "inputRamp")
            check(ramp.get("applied") is True, "the input delivers the ramp")
            d.send({"driver": "startTimer"})
            d.wait_for(lambda l: l.get("kind") == "timer")

            # Nothing armed: refused with the generic sentence.
            refused = d.request("recording.start", "r0")
            check(refused == {"error": {"code": "INVALID_STATE",
                                        "message": "Cannot start recording: no active input is assigned to an armed track"}},
                  "nothing armed is refused: " + json.dumps(refused))

            # Refusals that need no armed track, each with its code and sentence; a
            # refusal's reason never leaks into the next start's answer.
            rate = d.request("devices.setSessionSampleRate", "sr0", {"sampleRate": 44100}, wait_ms=30000)
            check(isinstance(rate, dict) and rate.get("sampleRateMismatch") is not None,
                  "a rate the device cannot run blocks play and record: " + json.dumps(rate))
            mismatch = d.request("recording.start", "sr1")
            check(mismatch == {"error": {"code": "SAMPLE_RATE_MISMATCH",
                                         "message": "Cannot record: This session is 44100 Hz but Paced Output is running at "
                                                    "48000 Hz. Choose a device that supports the session's rate, or change "
                                                    "the session's sample rate."}},
                  "a sample-rate block refuses even with nothing armed: " + json.dumps(mismatch))
            rate = d.request("devices.setSessionSampleRate", "sr2", {"sampleRate": 48000}, wait_ms=30000)
            check(isinstance(rate, dict) and rate.get("sampleRateMismatch") is None, "the session's rate is the device's again")

            # An hour of mix keeps the bounce busy well past the next requests.
            d.send({"method": "bounce.mix", "id": "b0", "params": {"startTicks": 0, "endTicks": 1920 * 3600}, "waitMs": 0})
            busy = d.request("recording.start", "b1")
            check(busy == {"error": {"code": "ENGINE_BUSY", "message": "A bounce is still finishing. Try again in a moment."}},
                  "a running bounce refuses recording: " + json.dumps(busy))
            check(d.request("inputCapture.begin", "b2") == {"success": True}, "a capture begins during the bounce")
            captured = d.request("recording.start", "b3")
            check(captured == {"error": {"code": "INVALID_STATE",
                                         "message": "Finish the active Ilvaro input capture before recording to the timeline"}},
                  "after a bounce refusal a capture refusal keeps its own code and text: " + json.dumps(captured))
            check(d.request("inputCapture.cancel", "b4") == {"success": True}, "the capture is cancelled")
            cancelled = d.request("bounce.cancel", "b5", wait_ms=30000)
            check(isinstance(cancelled, dict) and cancelled.get("cancelled") is True, "the bounce is cancelled: "
                  + json.dumps(cancelled))
            if not any(ScenarioDriver.is_reply(l, "b0") for l in d.seen):
                d.wait_for(lambda l: ScenarioDriver.is_reply(l, "b0"), timeout=scaled(60))
            again = d.request("recording.start", "b6")
            check(again == {"error": {"code": "INVALID_STATE",
                                      "message": "Cannot start recording: no active input is assigned to an armed track"}},
                  "once the bounce is over, nothing armed is refused as before: " + json.dumps(again))

            d.request("tracks.create", "t1", {"type": "audio", "name": "Vox", "id": "1", "channelCount": 2})
            armed = d.request("tracks.setArm", "a1", {"trackId": "1", "armed": True})
            check(isinstance(armed, dict) and armed.get("isArmed") is True, "the track arms: " + json.dumps(armed))

            # A loop under a second refuses loop recording.
            d.request("transport.setLoop", "l1", {"startMillis": 0, "endMillis": 500})
            d.request("transport.setLoopEnabled", "l2", {"enabled": True})
            short = d.request("recording.start", "r1")
            check(isinstance(short, dict) and short.get("error", {}).get("code") == "LOOP_TOO_SHORT",
                  "a short loop is refused: " + json.dumps(short))
            d.request("transport.setLoopEnabled", "l3", {"enabled": False})
            # A range left set stops the transport at its end even unlooped: move it far away.
            d.request("transport.setLoop", "l4", {"startMillis": 0, "endMillis": 500000})

            # Bad parameters change nothing.
            for i, bad in enumerate([{"peakIntervalMs": "20"}, {"peakIntervalMs": -5}, {"peakIntervalMs": {}}]):
                answer = d.request("recording.start", "bad%d" % i, bad)
                check(isinstance(answer, dict) and answer.get("error", {}).get("code") == "VALIDATION",
                      "peakIntervalMs %s is refused" % json.dumps(bad["peakIntervalMs"]))
            check(d.request("transport.getState", "g0").get("isRecording") is False, "and nothing records")
            unknown = d.request("recording.pause", "u1")
            check(isinstance(unknown, str) and "recording.pause" in unknown, "another recording method is unknown: "
                  + json.dumps(unknown))

            # A take of about two seconds.
            mark = len(d.seen)
            started = d.request("recording.start", "r2")
            check(isinstance(started, dict) and started.get("isRecording") is True,
                  "recording.start answers isRecording: " + json.dumps(started))
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline:
                pump(d, 100)
            live = [p for p in pushes_of(d.seen[mark:], "regionListV2") if "rec_" in json.dumps(data_of(p))]
            check(len(live) > 0, "live rec_ regions are pushed while recording")

            mark = len(d.seen)
            stopped = d.request("recording.stop", "r3")
            check(isinstance(stopped, dict) and stopped.get("isRecording") is False, "recording.stop answers the transport")
            wait_deadline = time.monotonic() + scaled(60)
            while not pushes_of(d.seen[mark:], "recordingComplete") and time.monotonic() < wait_deadline:
                pump(d, 100)
            pump(d, 300)
            completes = pushes_of(d.seen[mark:], "recordingComplete")
            check(len(completes) == 1, "one recordingComplete: %d" % len(completes))
            events = [l.get("event") for l in d.seen[mark:] if l.get("kind") == "push"]
            first_complete = events.index("recordingComplete") if "recordingComplete" in events else -1
            check(first_complete > 0 and "regionListV2" in events[:first_complete], "the region list comes first")
            report = data_of(completes[0]) if completes else {}
            check(isinstance(report, dict) and list(report.keys()) == ["clipId", "regionId", "trackId", "filePath",
                                                                         "durationSec", "isAudio", "wasDiscarded"],
                  "the report's keys in order: " + json.dumps(report))
            if isinstance(report, dict) and report.get("filePath"):
                check(report.get("trackId") == 1 and report.get("isAudio") is True and report.get("wasDiscarded") is False,
                      "track 1, audio, kept")
                duration = float(report.get("durationSec", 0))
                check(1.5 < duration < 4.0, "about two seconds recorded: %.3f" % duration)
                channels, width, data = read_24bit(report["filePath"])
                check(channels == 2 and width == 3, "a stereo 24-bit file")
                check(abs(len(data[0]) / 48000.0 - duration) < 1e-6, "the duration is the file's")
                breaks = ramp_breaks(data[0], data[1]) if channels == 2 else ["no right channel"]
                check(not breaks, "the file continues the ramp sample by sample: %s" % breaks[:5])
                regions = d.request("regions.getAll", "g1")
                text = json.dumps(regions)
                check(report["regionId"] in text and report["clipId"] in text, "the region is listed with its clip")

                # The final peaks job rewrites the sidecar from the file.
                sidecar = None
                # The sidecar's name is the clip id with other characters than letters, digits, - and _ as _.
                name = "".join(c if c.isalnum() or c in "-_" else "_" for c in report["clipId"]) + ".json"
                limit = time.monotonic() + scaled(60)
                while time.monotonic() < limit:
                    for root, _, files in os.walk(home):
                        if name in files:
                            path = os.path.join(root, name)
                            try:
                                with open(path) as f:
                                    sidecar = json.load(f)
                            except ValueError:
                                sidecar = None
                    if isinstance(sidecar, dict) and "channelCount" in sidecar:
                        break
                    pump(d, 100)
                check(isinstance(sidecar, dict) and sidecar.get("channelCount") == 2
                      and len(sidecar.get("waveformPeakMinsRight", [])) > 0,
                      "the sidecar is rewritten from the file")

            # A discard: transport state, region list, then the short report.
            d.request("recording.start", "r4")
            pump(d, 300)
            mark = len(d.seen)
            discarded = d.request("recording.discard", "r5")
            check(isinstance(discarded, dict) and discarded.get("isRecording") is False, "discard answers the transport")
            events = [(l.get("event"), data_of(l)) for l in d.seen[mark:] if l.get("kind") == "push"
                      and l.get("event") in ("transportState", "regionListV2", "recordingComplete")]
            names = [e[0] for e in events]
            check(names[:3] == ["transportState", "regionListV2", "recordingComplete"] or
                  names[-2:] == ["regionListV2", "recordingComplete"] and "transportState" in names,
                  "discard pushes in order: %s" % names)
            check(events and events[-1][1] == {"wasDiscarded": True}, "the discard report")

            # A second start ends the take.
            d.request("recording.start", "r6")
            pump(d, 300)
            mark = len(d.seen)
            toggled = d.request("recording.start", "r7")
            check(isinstance(toggled, dict) and toggled.get("isRecording") is False, "a second start stops the take")
            limit = time.monotonic() + scaled(60)
            while not pushes_of(d.seen[mark:], "recordingComplete") and time.monotonic() < limit:
                pump(d, 100)
            check(len(pushes_of(d.seen[mark:], "recordingComplete")) == 1, "and reports it once")

            # Input captures.
            none = d.request("inputCapture.finish", "c0")
            check(none == {"error": {"code": "INVALID_STATE", "message": "No native input capture is active"}},
                  "finish without a capture: " + json.dumps(none))
            check(d.request("inputCapture.cancel", "c1") == {"success": True}, "cancel without a capture succeeds")
            check(d.request("inputCapture.begin", "c2") == {"success": True}, "a capture begins")
            again = d.request("inputCapture.begin", "c2b")
            check(again == {"error": {"code": "INVALID_STATE", "message": "An input capture is already active"}},
                  "a second begin is refused")
            blocked = d.request("recording.start", "c3")
            check(blocked == {"error": {"code": "INVALID_STATE",
                                        "message": "Finish the active Ilvaro input capture before recording to the timeline"}},
                  "recording during a capture is refused: " + json.dumps(blocked))
            pump(d, 300)
            first = d.request("inputCapture.finish", "c4")
            check(isinstance(first, dict) and list(first.keys()) == ["filePath", "durationMs", "sampleRate", "channelCount",
                                                                      "sizeBytes", "mimeType", "fileName"],
                  "the capture's description: " + json.dumps(first))
            if isinstance(first, dict) and "filePath" in first:
                check(first["fileName"] == "input-capture.wav" and first["channelCount"] == 2
                      and first["sampleRate"] == 48000 and first["mimeType"] == "audio/wav", "two channels at 48 kHz")
                channels, width, data = read_24bit(first["filePath"])
                check(channels == 2 and width == 3 and len(data[0]) > 0, "a 24-bit stereo WAV")
                check(abs(first["durationMs"] - len(data[0]) * 1000.0 / 48000.0) < 1e-6, "durationMs counts the frames")
                check(first["sizeBytes"] == os.path.getsize(first["filePath"]), "sizeBytes is the file's")
                parent = os.path.dirname(first["filePath"])
                check(os.path.basename(parent) == "Input Captures" and (os.stat(parent).st_mode & 0o777) == 0o700,
                      "captures live in a private folder: " + parent)
            d.request("inputCapture.begin", "c5")
            second = d.request("inputCapture.finish", "c6")
            check(isinstance(second, dict) and second.get("fileName") == "input-capture(2).wav",
                  "the second file is numbered: " + json.dumps(second))
            d.request("inputCapture.begin", "c7")
            pump(d, 100)
            captures = os.path.dirname(first["filePath"]) if isinstance(first, dict) and "filePath" in first else ""
            before = sorted(os.listdir(captures)) if captures else []
            check(d.request("inputCapture.cancel", "c8") == {"success": True}, "cancel answers success")
            after = sorted(os.listdir(captures)) if captures else []
            check(len(before) == 3 and len(after) == 2, "cancel deletes its file: %s -> %s" % (before, after))
            d.request("recording.start", "c9")
            during = d.request("inputCapture.begin", "c10")
            check(during == {"error": {"code": "INVALID_STATE",
                                       "message": "Stop timeline recording before capturing an Ilvaro sample"}},
                  "a capture during a take is refused: " + json.dumps(during))
            d.request("recording.discard", "c11")

            # MIDI kept from playing: a thru track with nothing armed listens while the transport plays.
            d.request("tracks.setArm", "a2", {"trackId": "1", "armed": False})
            d.request("tracks.create", "t2", {"type": "midi", "name": "Keys", "id": "2"})
            thru = d.request("midi.setThruTrack", "m0", {"trackId": "2"})
            check(thru == {"success": True}, "the thru track is set: " + json.dumps(thru))
            d.request("transport.seek", "s0", {"ticks": 0})
            d.request("transport.play", "p1")
            pump(d, 200)
            d.request("midi.virtualNoteOn", "m1", {"pitch": 60, "velocity": 100})
            pump(d, 300)
            d.request("midi.virtualNoteOff", "m2", {"pitch": 60})
            pump(d, 100)
            d.request("transport.stop", "p2")
            applied = d.request("recording.applyRetrospective", "m3", {"trackId": "2"})
            check(isinstance(applied, dict) and len(applied.get("createdRegionIds", [])) == 1,
                  "the played note becomes a region: " + json.dumps(applied))
            check(d.request("recording.applyRetrospective", "m4", {"trackId": "2"}) == {"empty": True},
                  "a second apply is empty")
            missing = d.request("recording.applyRetrospective", "m5", {"trackId": "99"})
            check(missing in ({"empty": True}, {"createdRegionIds": [], "changedRegionIds": []}),
                  "a missing track changes nothing: " + json.dumps(missing))
            bad = d.request("recording.applyRetrospective", "m6", {"trackId": {}})
            check(isinstance(bad, dict) and bad.get("error", {}).get("code") == "VALIDATION", "an object trackId is refused")

            # A reset empties the buffer and ends a take that waits for its first note.
            d.request("transport.play", "p3")
            d.request("midi.virtualNoteOn", "m7", {"pitch": 62, "velocity": 100})
            pump(d, 200)
            d.request("midi.virtualNoteOff", "m8", {"pitch": 62})
            pump(d, 100)
            d.request("transport.stop", "p4")
            d.request("midi.setThruTrack", "m9", {"trackId": ""})
            d.request("tracks.setArm", "a3", {"trackId": "2", "armed": True})
            d.request("recording.setMidiRecordSettings", "w0", {"waitForNote": True})
            waiting = d.request("recording.start", "w1")
            check(isinstance(waiting, dict) and waiting.get("isWaitingForNote") is True, "a take waits for its note: "
                  + json.dumps(waiting))
            check(d.request("session.reset", "w2") == {"success": True}, "the session resets")
            d.request("tracks.create", "t3", {"type": "midi", "name": "Keys", "id": "2"})
            check(d.request("recording.applyRetrospective", "w3", {"trackId": "2"}) == {"empty": True},
                  "the reset emptied the recent-MIDI buffer")
            mark = len(d.seen)
            d.request("midi.virtualNoteOn", "w4", {"pitch": 60, "velocity": 100})
            d.request("midi.virtualNoteOff", "w5", {"pitch": 60})
            state = d.request("transport.getState", "w6")
            check(state.get("isRecording") is False and not state.get("isWaitingForNote"),
                  "a note after the reset starts nothing: " + json.dumps(state)[:200])
            check(not pushes_of(d.seen[mark:], "recordingComplete"), "and nothing is reported")

            # A MIDI take played on the on-screen keyboard becomes a region.
            d.request("recording.setMidiRecordSettings", "k0", {"waitForNote": False})
            d.request("tracks.setArm", "k1", {"trackId": "2", "armed": True})
            d.request("transport.setLoop", "k2", {"startMillis": 0, "endMillis": 500000})
            started = d.request("recording.start", "k3")
            check(isinstance(started, dict) and started.get("isRecording") is True, "a MIDI take starts")
            pump(d, 100)
            d.request("midi.virtualNoteOn", "k4", {"pitch": 60, "velocity": 100})
            pump(d, 300)
            d.request("midi.virtualNoteOff", "k5", {"pitch": 60})
            mark = len(d.seen)
            d.request("recording.stop", "k6")
            limit = time.monotonic() + scaled(60)
            while not pushes_of(d.seen[mark:], "recordingComplete") and time.monotonic() < limit:
                pump(d, 100)
            completes = [data_of(p) for p in pushes_of(d.seen[mark:], "recordingComplete")]
            check(len(completes) == 1 and completes[0].get("isAudio") is False
                  and len(completes[0].get("createdRegionIds", [])) == 1 and completes[0].get("trackId") == 2,
                  "the MIDI take is reported with its region: " + json.dumps(completes))
            if len(completes) == 1 and completes[0].get("regionId"):
                listed = json.dumps(d.request("regions.getAll", "k7"))
                check(completes[0]["regionId"] in listed and '"pitch": 60' in listed, "the region holds the note")

            # Loop passes merge while the loop plays.
            d.request("recording.setMidiRecordSettings", "k8", {"merge": True})
            d.request("transport.setLoop", "k9", {"startMillis": 0, "endMillis": 1000})
            d.request("transport.setLoopEnabled", "k10", {"enabled": True})
            d.request("transport.seek", "k11", {"ticks": 0})
            started = d.request("recording.start", "k12")
            check(isinstance(started, dict) and started.get("isRecording") is True, "a loop take starts")
            pump(d, 100)
            d.request("midi.virtualNoteOn", "k13", {"pitch": 64, "velocity": 100})
            pump(d, 200)
            d.request("midi.virtualNoteOff", "k14", {"pitch": 64})
            # The running pass is previewed into the regions (not only the live
            # ones); once the loop has wrapped, pass 0 is committed there.
            limit = time.monotonic() + scaled(60)
            merged = False
            while not merged and time.monotonic() < limit:
                pump(d, 100)
                listed = json.dumps(d.request("regions.getAll", "k%d" % time.monotonic_ns()), separators=(",", ":"))
                merged = '"pitch":64' in listed
            check(merged, "the first pass shows in the regions while the loop plays")
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                pump(d, 100)
            listed = json.dumps(d.request("regions.getAll", "k17"), separators=(",", ":"))
            check('"pitch":64' in listed, "and stays once the loop has wrapped")
            state = d.request("transport.getState", "k16")
            check(state.get("isRecording") is True, "and the take records on")
            mark = len(d.seen)
            d.request("recording.stop", "k15")
            limit = time.monotonic() + scaled(60)
            while not pushes_of(d.seen[mark:], "recordingComplete") and time.monotonic() < limit:
                pump(d, 100)
            completes = [data_of(p) for p in pushes_of(d.seen[mark:], "recordingComplete")]
            check(len(completes) == 1 and len(completes[0].get("createdRegionIds", []))
                  + len(completes[0].get("changedRegionIds", [])) >= 1
                  and abs(completes[0].get("durationSec", 0) - 1.0) < 1e-6,
                  "the loop take is reported with the merged regions and the loop's length: " + json.dumps(completes))
        finally:
            d.close()

    return check.result("recording scenario")


if __name__ == "__main__":
    sys.exit(main())
