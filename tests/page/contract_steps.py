"""What the recording session does, part by part, in the order a page does it.

Each part reaches its methods' results and their main refusals; a part that
fails is reported and the next one runs, so one fault costs its own
recordings only. Values the engine makes (ids, paths) are read from its
replies.
"""
import hashlib
import base64
import json
import os
import struct
import time
import traceback

MISSING_TRACK = "987654321"
# Renders of minutes of audio: the answer wait is a ceiling, and a loaded
# machine takes many times the quiet figure of a few seconds.
LONG_RENDER_WAIT_MS = 300000


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def track_id(tracks, name):
    for t in tracks or []:
        if isinstance(t, dict) and t.get("name") == name:
            return str(t["id"])
    raise RuntimeError(f"no track {name}")


class Context:
    def __init__(self, s, home, media, services):
        self.s = s
        self.home = home
        self.media = media
        self.services = services
        self.tone = os.path.join(media, "tone.wav")
        self.ids = {}


def boot(c):
    s = c.s
    s.driver.send({"driver": "newEdit"})
    s.call("app.frontendReady")
    s.call("app.setNativeBackground", {"color": "#15171b"})
    s.call("app.setSplashStatus", {"message": "Loading the interface"})
    s.call("app.getPlatformInfo")
    s.call("app.getResourceProviderRoot")
    s.call("getCapabilities")
    s.call("app.getStartupProjectPath")
    s.call("app.takeStartupNotices")
    s.call("app.setMenuModel", {"menus": [{"id": "session", "label": "Session", "items": [{"id": "new", "label": "New session"}]}]})
    s.call("app.mirrorLocalStorage", {"replace": {"tarnvelle.theme": "dark"}})
    s.call("app.mirrorLocalStorage", {"replace": "not an object"})
    s.call("update.getState")
    s.call("auth.getStoredState")
    s.call("diagnostics.getQueuedReports")
    s.call("devices.getReadiness")
    s.call("engine.getEditGeneration")
    s.call("diagnostics.breadcrumb", {"action": "open", "details": {"method": "session.prepareReplacement"}})
    s.call("diagnostics.profileBegin", {"profileType": "session_open", "context": {"method": "session.prepareReplacement"}})
    s.call("diagnostics.profilePhase", {"phase": "session.prepareReplacement", "state": "begin"})
    s.call("diagnostics.profileEnd", {"outcome": "completed", "detail": "app.enterDaw"})
    s.call("app.requestWindowChromeState")
    s.call("app.setDocumentEdited", {"edited": True})
    s.call("app.setInAppOverlays", {"viewport": {"width": 1400, "height": 820}, "rects": [{"x": 0, "y": 0, "width": 100, "height": 100, "id": "menu"}], "modal": False})
    s.call("app.setInAppOverlays", {"viewport": {"width": 1400, "height": 820}, "rects": [], "modal": False})
    s.call("app.log", {"message": "contract recording"})
    for method in ("app.beginWindowDrag", "app.minimizeWindow", "app.maximizeWindow", "app.toggleFullscreen", "app.toggleFullscreen"):
        s.call(method)
    s.call("app.beginWindowResize", {"direction": "topleft"})
    s.call("engine.beginBulkEdit")
    s.call("engine.endBulkEdit")
    s.call("devices.recoveryUiReady")


def open_session(c):
    s = c.s
    support = s.call("fs.getAppSupportDir")["path"]
    c.ids["support"] = support
    hydration = os.path.join(support, "Hydration")
    s.call("fs.ensureDir", {"path": hydration})
    s.call("session.prepareReplacement")
    s.call("session.reset")
    sessions = os.path.join(c.home, "Documents", "Sessions", "Contract")
    os.makedirs(sessions, exist_ok=True)
    c.ids["sessionPath"] = os.path.join(sessions, "Contract.tvs")
    lane = {"id": "lane-vol", "trackId": "101", "target": {"type": "TRACK", "parameterId": "volume"},
            "points": [{"position": {"ticks": 0, "millis": 0}, "value": -6}, {"position": {"ticks": 1920, "millis": 1000}, "value": 0}],
            "bypassed": False, "name": "Volume", "height": 64}
    doc = {"version": 1, "name": "Contract", "tempo": 120, "timeSignature": {"numerator": 4, "denominator": 4},
           "metronomeEnabled": False, "countInEnabled": False, "loopEnabled": False,
           "loopRange": {"startTicks": 0, "endTicks": 7680},
           "tracks": [{"id": "101", "type": "audio", "name": "Vox", "channelCount": 2, "automationLanes": [lane]},
                      {"id": "102", "type": "midi", "name": "Keys"},
                      {"id": "103", "type": "audio", "name": "Drums", "channelCount": 1, "outputRouting": {"type": "bus", "targetId": "201"}},
                      {"id": "999", "type": "master", "name": "Master"}],
           "buses": [{"id": "201", "name": "Verb", "channelCount": 2}],
           "inserts": [{"id": "ins-comp", "trackId": "101", "pluginType": "COMPRESSOR", "pluginName": "Compressor"},
                       {"id": "ins-gone", "trackId": "103", "pluginType": "VST3-Gone-1234", "pluginName": "Gone",
                        "keepWhenUnavailable": {"pluginName": "Gone", "manufacturer": "Nobody", "format": "VST3"}}]}
    text = json.dumps(doc)
    s.call("fs.writeFileAtomic", {"path": c.ids["sessionPath"], "contents": text, "sha256": sha(text)})
    s.call("fs.writeFileAtomic", {"path": c.ids["sessionPath"], "contents": text, "sha256": "0" * 64})
    s.call("session.setProjectPath", {"path": c.ids["sessionPath"]})
    # The document as a hydration file written in chunks, as the page writes large ones.
    resource = os.path.join(hydration, "hydrate-2f1c9a4e-55b1-4c1e-9d7e-0c5a1b2c3d4e.json")
    data = text.encode()
    begun = s.call("fs.beginAtomicWrite", {"path": resource, "expectedBytes": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    write_id = begun.get("writeId")
    s.call("fs.appendAtomicWriteChunk", {"writeId": write_id, "offset": 0, "base64": base64.b64encode(data).decode()})
    s.call("fs.appendAtomicWriteChunk", {"writeId": "no-such-write", "offset": 0, "base64": "AA=="})
    s.call("fs.commitAtomicWrite", {"writeId": write_id})
    s.call("fs.commitAtomicWrite", {"writeId": write_id})
    aborted = s.call("fs.beginAtomicWrite", {"path": resource + ".x", "expectedBytes": 1, "sha256": "0" * 64})
    s.call("fs.abortAtomicWrite", {"writeId": aborted.get("writeId")})
    s.call("fs.abortAtomicWrite", {"writeId": "no-such-write"})
    s.call("session.hydrate", {"resourceFile": os.path.join(hydration, "hydrate-00000000-0000-4000-8000-000000000000.json")})
    result = s.call("session.hydrate", {"resourceFile": resource})
    generation = result.get("hydrationGeneration", 1) if isinstance(result, dict) else 1
    s.call("session.hydrateProgressPainted", {"token": 1, "paintedText": "Compressor"})
    doc["inserts"] = doc["inserts"][:1]
    # Before the session's audio opens: replies without the device's keys.
    s.call("transport.getState")
    result = s.call("session.hydrate", doc)
    generation = result.get("hydrationGeneration", generation) if isinstance(result, dict) else generation
    for _ in range(50):
        done = s.call("session.hydrateFinalize", {"generation": generation})
        if not (isinstance(done, dict) and done.get("pending")):
            break
        s.settle(100)
    s.call("session.hydrateFinalize", {"generation": generation + 100})
    s.call("session.cancelHydrate", {"generation": generation})
    s.call("engine.getEditGeneration")
    s.call("app.enterPicker")
    s.call("app.enterDaw")
    s.driver_command({"driver": "openAudio"}, "audio")
    s.call("devices.prepareSessionAudio", {})
    s.driver_command({"driver": "startTimer"}, "timer")
    s.settle(300)
    tracks = s.call("tracks.getAll")
    c.ids.update(vox=track_id(tracks, "Vox"), keys=track_id(tracks, "Keys"), drums=track_id(tracks, "Drums"), bus=track_id(tracks, "Verb"))


def mixer(c):
    s, vox, keys, bus = c.s, c.ids["vox"], c.ids["keys"], c.ids["bus"]
    created = s.call("tracks.create", {"type": "audio", "name": "Guitar", "index": 0})
    guitar = str(created["id"])
    c.ids["guitar"] = guitar
    s.call("tracks.create", {"type": "instrument", "index": 5, "name": "Synth"})
    s.call("tracks.create", {"type": "midi"})
    s.call("tracks.getById", {"trackId": guitar})
    s.call("tracks.getById", {"trackId": MISSING_TRACK})
    s.call("tracks.setName", {"trackId": guitar, "name": "Lead guitar"})
    s.call("tracks.setName", {"trackId": MISSING_TRACK, "name": "x"})
    s.call("tracks.setMute", {"trackId": guitar, "muted": True})
    s.call("tracks.setMute", {"trackId": guitar, "muted": False})
    s.call("tracks.setSolo", {"trackId": guitar, "soloed": True})
    s.call("tracks.setSolo", {"trackId": guitar, "soloed": False})
    s.call("tracks.setSoloSafe", {"trackId": guitar, "soloSafe": True})
    s.call("tracks.setPanLink", {"trackId": vox, "link": True, "inverse": False})
    s.call("tracks.setGain", {"trackId": guitar, "gainDb": -3})
    s.call("tracks.setGain", {"trackId": "999", "gainDb": -1})
    s.call("tracks.setPan", {"trackId": guitar, "pan": -0.5})
    s.call("tracks.setColor", {"trackId": guitar, "color": "#22c55e"})
    s.call("tracks.setRealTimeProperties", {"trackId": keys, "realTimeProperties": {"transpose": 2}})
    s.call("tracks.reorder", {"trackId": guitar, "newIndex": 2})
    tracks = s.call("tracks.getAll")
    order = [str(t["id"]) for t in tracks if t.get("type") != "master"]
    s.call("tracks.reorderBatch", {"trackIds": list(reversed(order))})
    s.call("tracks.setOutputRouting", {"trackId": guitar, "routing": {"type": "bus", "targetId": bus}})
    s.call("tracks.setOutputRouting", {"trackId": bus, "routing": {"type": "bus", "targetId": bus}})
    s.call("tracks.setOutputRouting", {"trackId": guitar, "routing": {"type": "master"}})
    s.call("tracks.setInputMonitor", {"trackId": guitar, "enabled": True})
    s.call("tracks.setInputMonitor", {"trackId": guitar, "enabled": False})
    s.call("tracks.setAutomationMode", {"trackId": guitar, "automationMode": "touch"})
    s.call("tracks.setAutomationMode", {"trackId": guitar, "automationMode": "sometimes"})
    s.call("tracks.setAutomationMode", {"trackId": guitar, "automationMode": "read"})
    s.call("tracks.setAutomationTrim", {"trackId": guitar, "automationTrim": True})
    s.call("tracks.setAutomationTrim", {"trackId": guitar, "automationTrim": False})

    s.call("buses.getAll")
    made = s.call("buses.create", {"name": "Delay"})
    delay = str(made["id"]) if isinstance(made, dict) and "id" in made else ""
    s.call("buses.create", {"name": "Dup", "busId": bus})
    s.call("buses.rename", {"trackId": delay, "name": "Echo"})
    s.call("buses.rename", {"trackId": MISSING_TRACK, "name": "x"})

    s.call("sends.getAll")
    send = s.call("sends.create", {"sourceTrackId": vox, "destinationTrackId": bus, "slotIndex": 0, "levelDb": -6, "preFader": False})
    send_id = send.get("id") if isinstance(send, dict) else ""
    second = s.call("sends.create", {"sourceTrackId": vox, "destinationTrackId": delay, "slotIndex": 1, "levelDb": 0, "preFader": True})
    s.call("sends.create", {"sourceTrackId": bus, "destinationTrackId": bus, "slotIndex": 0})
    s.call("sends.create", {"sourceTrackId": MISSING_TRACK, "destinationTrackId": bus})
    s.call("sends.setLevel", {"sendId": send_id, "levelDb": -12})
    s.call("sends.setPan", {"sendId": send_id, "pan": -0.5})
    s.call("sends.setChannelPans", {"sendId": send_id, "channelPans": [-1, 1]})
    s.call("sends.setBypass", {"sendId": send_id, "bypassed": True})
    s.call("sends.setPreFader", {"sendId": send_id, "preFader": True})
    s.call("sends.setFollowMainPan", {"sendId": send_id, "followMainPan": True})
    s.call("sends.move", {"sendId": send_id, "newSlotIndex": 1})
    s.call("sends.setLevel", {"sendId": "no-such-send", "levelDb": -12})
    s.call("sends.transfer", {"sendId": second.get("id") if isinstance(second, dict) else "", "newSourceTrackId": guitar, "newSlotIndex": 0})
    s.call("sends.getAll")
    s.call("sends.delete", {"sendId": send_id})
    s.call("sends.delete", {"sendId": "no-such-send"})
    s.call("buses.delete", {"trackId": delay})
    s.call("buses.delete", {"trackId": MISSING_TRACK})
    s.call("buses.getAll")
    s.call("mix.setPanDepth", {"depthDb": -4.5})
    s.call("mix.setPanDepth", {"depthDb": 7})
    s.call("metering.setPreFader", {"enabled": True})
    s.call("metering.setPreFader", {"enabled": False})
    s.call("metering.getLevels")
    scratch = s.call("tracks.create", {"type": "audio", "name": "Scratch"})
    s.call("tracks.delete", {"trackId": str(scratch["id"])})
    s.call("tracks.delete", {"trackId": MISSING_TRACK})


def transport(c):
    s = c.s
    s.call("transport.getState")
    s.call("transport.setTempo", {"bpm": 96})
    s.call("transport.setTempo", {"bpm": 120})
    s.call("transport.setTimeSignature", {"numerator": 3, "denominator": 4})
    s.call("transport.setTimeSignature", {"numerator": 4, "denominator": 4})
    s.call("transport.setMetronome", {"enabled": True})
    s.call("transport.setMetronome", {"enabled": False})
    s.call("transport.setCountIn", {"enabled": True})
    s.call("transport.setCountIn", {"enabled": False})
    s.call("transport.setLoop", {"startTicks": 0, "endTicks": 3840})
    s.call("transport.setLoop", {"startTicks": 100, "endTicks": 100})
    s.call("transport.setLoopEnabled", {"enabled": True})
    s.call("transport.setLoopEnabled", {"enabled": False})
    s.call("transport.setSelectionRange", {"hasRange": True, "startTicks": 960, "endTicks": 4800})
    s.call("transport.setSelectionRange", {"hasRange": False})
    s.call("transport.seek", {"ticks": 1920})
    s.call("transport.play")
    s.until_push("meterFrame")
    s.call("transport.pause")
    s.call("transport.play")
    s.call("transport.stop")
    s.call("transport.clearLoop")
    s.call("transport.auditionRange", {"startTicks": 0, "endTicks": 960})
    s.call("transport.auditionRange", {"startTicks": 0, "endTicks": 1152000000})
    s.call("transport.cancelAuditionRange")
    s.call("transport.seek", {"ticks": 0})


def regions(c):
    s, vox, keys, drums = c.s, c.ids["vox"], c.ids["keys"], c.ids["drums"]
    s.call("clips.import", {"filePath": c.tone, "clipId": "clip-tone"})
    s.call("clips.import", {"filePath": c.tone + ".missing", "clipId": "clip-missing"})
    s.call("clips.import", {"filePath": c.tone, "clipId": "clip-spare"})
    s.call("clips.getAll")
    s.call("regions.create", {"trackId": vox, "regionId": "ra", "clipId": "clip-tone", "startTicks": 0, "endTicks": 3840, "name": "tone"})
    s.call("regions.create", {"trackId": vox, "regionId": "rb", "clipId": "clip-tone", "startTicks": 3840, "endTicks": 7680})
    s.call("regions.create", {"trackId": drums, "regionId": "rc", "clipId": "clip-tone", "startTicks": 0, "endTicks": 3840})
    s.call("regions.create", {"trackId": MISSING_TRACK, "regionId": "rx", "clipId": "clip-tone", "startTicks": 0, "endTicks": 3840})
    # Regions whose files cannot play: one missing, one there but no audio (a
    # float WAV of NaNs), which the engine says why of; gone after the list is read.
    folder = os.path.join(c.home, "unplayable")
    os.makedirs(folder, exist_ok=True)
    nans = os.path.join(folder, "nans.wav")
    with open(nans, "wb") as f:
        data = struct.pack("<4f", 0.25, float("nan"), float("inf"), -0.25) * 50
        f.write(b"RIFF" + struct.pack("<I", len(data) + 36) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 3, 1, 44100, 176400, 4, 32)
                + b"data" + struct.pack("<I", len(data)) + data)
    s.call("clips.import", {"filePath": nans, "clipId": "clip-nans"})
    s.call("regions.create", {"trackId": vox, "regionId": "rm", "clipId": "clip-missing", "startTicks": 15360, "endTicks": 19200})
    s.call("regions.create", {"trackId": vox, "regionId": "rn", "clipId": "clip-nans", "startTicks": 19200, "endTicks": 23040})
    notes = [{"id": "n1", "pitch": 60, "startTicks": 0, "durationTicks": 480, "velocity": 100, "channel": 0},
             {"id": "n2", "pitch": 64, "startTicks": 480, "durationTicks": 480, "velocity": 90, "channel": 0}]
    s.call("regions.createMidi", {"trackId": keys, "regionId": "mr", "startTicks": 0, "endTicks": 3840, "midiNotes": notes, "name": "riff"})
    s.call("regions.createMidi", {"trackId": MISSING_TRACK, "regionId": "mx", "startTicks": 0, "endTicks": 3840, "midiNotes": []})
    s.call("regions.getAll")
    s.call("regions.resyncList")
    # The list as the full push just carried it: its sequence instead of the list.
    s.call("regions.getAll", {"sequenceIfPushed": True})
    s.call("regions.delete", {"regionId": "rm"})
    s.call("regions.delete", {"regionId": "rn"})
    s.call("regions.move", {"regionId": "rb", "startTicks": 4800, "endTicks": 8640, "clipStartOffsetTicks": 0})
    s.call("regions.move", {"regionId": "rc", "startTicks": 960, "endTicks": 3840, "clipStartOffsetTicks": 960})
    s.call("regions.move", {"regionId": "no-such-region", "startTicks": 0, "endTicks": 960})
    s.call("regions.moveBatch", {"moves": [{"regionId": "rb", "startTicks": 3840, "endTicks": 7680}]})
    s.call("regions.moveBatch", {"moves": [{"regionId": "no-such-region", "startTicks": 0, "endTicks": 960}]})
    s.call("regions.batch", {"calls": [{"method": "regions.setMute", "params": {"regionId": "rb", "muted": False}},
                                       {"method": "regions.delete", "params": {"regionId": "no-such-region"}},
                                       {"method": "regions.setColor", "params": {"regionId": "no-such-region", "color": "22c55e"}}]})
    s.call("regions.batch", {"calls": [{"method": "regions.getAll"}]})
    # Deleted together and held for the undo: back by the token once, refused the second time.
    held = s.call("regions.batch", {"calls": [{"method": "regions.delete", "params": {"regionId": "rb"}},
                                              {"method": "regions.delete", "params": {"regionId": "rc"}}]})
    token = held.get("heldToken", "") if isinstance(held, dict) else ""
    s.call("regions.restoreDeleted", {"token": token})
    s.call("regions.restoreDeleted", {"token": token})
    s.call("regions.setFade", {"regionId": "ra", "fadeInMs": 100, "fadeOutMs": 400})
    s.call("regions.setCrossfade", {"regionId": "rb", "crossfadeMs": 120})
    s.call("regions.setGain", {"regionId": "ra", "gainDb": 6.5})
    s.call("regions.setColor", {"regionId": "ra", "color": "22c55e"})
    s.call("regions.setMute", {"regionId": "ra", "muted": True})
    s.call("regions.setMute", {"regionId": "ra", "muted": False})
    s.call("regions.setLoop", {"regionId": "ra", "loopEnabled": True, "loopLengthTicks": 1920})
    s.call("regions.setLoop", {"regionId": "ra", "loopEnabled": False})
    s.call("regions.setClipId", {"regionId": "rc", "clipId": "clip-spare"})
    s.call("regions.setClipId", {"regionId": "rc", "clipId": "no-such-clip"})
    s.call("regions.split", {"regionId": "ra", "splitTicks": 1920, "rightId": "ra2"})
    s.call("regions.split", {"regionId": "ra", "splitTicks": 99999, "rightId": "ra3"})
    stereo = str(s.call("tracks.create", {"type": "audio", "name": "Vox 2", "channelCount": 2})["id"])
    s.call("regions.transfer", {"regionId": "ra2", "newTrackId": stereo, "startTicks": 7680, "endTicks": 9600})
    s.call("regions.transfer", {"regionId": "ra2", "newTrackId": keys, "startTicks": 7680, "endTicks": 9600})
    s.call("regions.setMidiNotes", {"regionId": "mr", "midiNotes": notes})
    s.call("regions.appendMidiNotes", {"regionId": "mr", "midiNotes": [{"id": "n3", "pitch": 67, "startTicks": 960, "durationTicks": 240, "velocity": 80, "channel": 0}]})
    s.call("regions.upsertMidiNotes", {"regionId": "mr", "midiNotes": [{"id": "n3", "pitch": 69, "startTicks": 960, "durationTicks": 240, "velocity": 80, "channel": 0}]})
    s.call("regions.deleteMidiNotes", {"regionId": "mr", "noteKeys": [{"id": "n3"}]})
    s.call("regions.setMidiNotes", {"regionId": "ra", "midiNotes": notes})
    s.call("regions.setMidiControllers", {"regionId": "mr", "midiControllers": [{"id": "cc1", "type": "cc", "controller": 1, "value": 64, "ticks": 0, "channel": 0},
                                                                               {"id": "pb1", "type": "pitchBend", "value": 100, "ticks": 480, "channel": 0}]})
    s.call("regions.setPlaybackMidi", {"ops": [{"regionId": "mr", "midiNotes": notes}]})
    s.call("regions.selectMidiTake", {"regionId": "mr", "takeIndex": 0})
    s.call("regions.setRealTimeProperties", {"regionId": "mr", "realTimeProperties": {"transpose": 12, "velocity": 0, "quantizeTicks": 0}})
    s.call("regions.getAll")
    s.call("regions.resyncList")
    s.call("regions.generateAllWaveformPeaks", {"peakIntervalMs": 20})
    peaks = os.path.join(c.ids["support"], "peaks-cache")
    s.call("regions.getWaveformPeaks", {"regionId": "rb", "startOffsetMs": 0, "durationMs": 1000, "targetPeakCount": 100, "outputPath": os.path.join(peaks, "view-rb.json")})
    s.call("regions.getWaveformPeaks", {"regionId": "no-such-region", "startOffsetMs": 0, "durationMs": 1000, "targetPeakCount": 100, "outputPath": os.path.join(peaks, "view-x.json")})
    s.call("regions.getWaveform", {"regionId": "rb", "jobId": "job-wave"})
    s.call("regions.getLoudness", {"regionIds": ["rb"], "intervalMs": 250, "jobId": "job-loud"})
    s.call("regions.analyzeAudio", {"regionId": "rb", "type": "both"})
    s.call("regions.timeStretch", {"regionId": "rc", "jobId": "job-stretch", "stretchFactor": 1.5, "pitchSemitones": 0, "quality": "high"})
    s.call("regions.timeStretch", {"regionId": "no-such-region", "jobId": "job-stretch2", "stretchFactor": 1.5, "pitchSemitones": 0, "quality": "high"})
    s.call("regions.timeStretch", {"regionId": "rb", "jobId": "job-stretch3", "stretchFactor": 20, "pitchSemitones": 0, "quality": "high"})
    s.call("regions.invertPhase", {"regionId": "rb", "jobId": "job-invert"})
    exports = os.path.join(c.ids["support"], "Exports")
    os.makedirs(exports, exist_ok=True)
    s.call("regions.exportAudio", {"regionId": "rb", "outputPath": os.path.join(exports, "rb.wav"), "jobId": "job-export"})
    s.call("regions.cancelJob", {"jobId": "job-none"})
    s.call("regions.delete", {"regionId": "rc"})
    s.call("regions.delete", {"regionId": "no-such-region"})
    s.call("clips.remove", {"clipIds": ["clip-missing"]})

    s.call("markers.add", {"markerId": "m1", "name": "Verse", "positionTicks": 1920})
    s.call("markers.add", {"markerId": "m2", "name": "Chorus", "positionTicks": 7680})
    s.call("markers.update", {"markerId": "m1", "name": "Intro"})
    s.call("markers.update", {"markerId": "no-such-marker", "name": "x"})
    s.call("markers.getAll")
    s.call("markers.delete", {"markerId": "m2"})
    s.call("markers.delete", {"markerId": "m2"})

    big = {"method": "regions.createMidi", "params": {"trackId": keys, "regionId": "mbig", "startTicks": 7680, "endTicks": 11520, "midiNotes": notes}}
    written = s.call("bridge.writeRequestResource", {"contents": json.dumps(big), "sha256": sha(json.dumps(big))})
    path = written.get("resourceFile") or written.get("path") if isinstance(written, dict) else None
    s.call("bridge.dispatchResource", {"resourceFile": path})
    s.call("bridge.dispatchResource", {"resourceFile": "/etc/passwd"})
    s.call("bridge.writeRequestResource", {"contents": "not json"})


def files(c):
    s = c.s
    s.call("fs.getSessionsDir")
    s.call("fs.getAppDataDir")
    s.call("fs.fileExists", {"path": c.tone})
    s.call("fs.fileExists", {"path": c.tone + ".missing"})
    s.call("fs.listDir", {"path": c.media})
    s.call("fs.listDir", {"path": os.path.join(c.media, "missing")})
    copy = os.path.join(c.media, "copy.wav")
    s.call("fs.copyFile", {"sourcePath": c.tone, "destPath": copy})
    s.call("fs.copyFile", {"sourcePath": c.tone + ".missing", "destPath": copy})
    s.call("fs.copyFileIfDifferent", {"sourcePath": c.tone, "destPath": copy})
    s.call("fs.deleteFile", {"path": copy})
    s.call("fs.deleteFile", {"path": copy})
    s.call("fs.deleteFile", {"path": "relative/file.wav"})
    s.call("fs.ensureDir", {"path": "relative/folder"})
    s.call("fs.revealInFinder", {"path": c.tone})
    s.call("openExternalUrl", {"url": "https://example.com/notes"})
    s.call("fs.downloadFile", {"url": c.services.base + "/take.wav", "destPath": os.path.join(c.media, "take.wav")})
    s.call("fs.downloadFile", {"url": c.services.base + "/missing", "destPath": os.path.join(c.media, "missing.wav")})
    s.call("fs.uploadFile", {"localPath": c.tone, "url": c.services.plain + "/upload/tone.wav", "contentType": "audio/wav"})
    s.call("fs.uploadFile", {"localPath": c.tone + ".missing", "url": c.services.plain + "/upload/x", "contentType": "audio/wav"})
    # The file dialogs: each fake zenity call answers the next line.
    session_file = c.ids["sessionPath"]
    c.services.answer_dialogs(c.tone, "", c.media, "", session_file, os.path.join(c.media, "saved.wav"), "")
    s.call("fs.chooseAudioFiles", {"startPath": ""})
    s.call("fs.chooseAudioFiles", {"startPath": ""})
    s.call("fs.chooseDirectory", {"startPath": ""})
    s.until_push("directoryChosen")
    s.call("fs.chooseDirectory", {"startPath": ""})
    s.until_push("directoryChosen", lambda d: isinstance(d, dict) and d.get("cancelled"))
    s.call("fs.chooseProjectFile", {"startPath": ""})
    s.until_push("projectPathChosen")
    s.call("fs.saveFileDialog", {"saveRequestId": "save-1", "filename": "saved.wav", "sourcePath": c.tone, "defaultDirectory": ""})
    s.until_push("fileSaved")
    s.call("fs.saveFileDialog", {"saveRequestId": "save-2", "filename": "saved.wav", "sourcePath": c.tone, "defaultDirectory": ""})
    s.until_push("fileSaved", lambda d: isinstance(d, dict) and d.get("cancelled"))
    midi = os.path.join(c.media, "phrase.mid")
    with open(midi, "wb") as f:
        f.write(bytes.fromhex("4d546864000000060000000101e04d54726b0000000c00903c40836000803c4000ff2f00"))
    c.services.answer_dialogs(midi, "")
    s.call("fs.chooseMidiFiles", {"startPath": ""})
    s.call("fs.chooseMidiFiles", {"startPath": ""})


def preview(c):
    s = c.s
    s.call("preview.play", {"filePath": c.tone})
    s.until_push("previewState")
    s.call("preview.pause")
    s.call("preview.seek", {"sec": 0.5})
    s.call("preview.resume")
    s.call("preview.stop")
    s.call("preview.play", {"filePath": "relative.wav"})
    opened = s.call("liveStream.open", {"kind": "morwen", "url": c.services.base + "/generate", "body": "{\"id\":1}", "headers": {"X-Job": "j1"}})
    stream = opened.get("streamId") if isinstance(opened, dict) else ""
    s.call("liveStream.play", {"streamId": stream, "startSec": 0})
    s.until_push("liveStreamDone")
    s.call("liveStream.close", {"streamId": stream})
    s.call("liveStream.play", {"streamId": "ls-none", "startSec": 0})
    s.call("liveStream.open", {"kind": "morwen", "url": c.services.plain + "/generate", "body": "{}"})
    s.call("liveStream.open", {"kind": "morwen", "url": "http://example.invalid/generate", "body": "{}"})
    s.call("preview.stop")


def recording(c):
    s, vox, keys = c.s, c.ids["vox"], c.ids["keys"]
    s.call("devices.getAudio")
    s.call("devices.getMidi")
    s.call("devices.getLatency")
    s.call("devices.getDriverSettings")
    s.call("devices.getReadiness")
    s.call("latency.getInfo")
    s.call("latency.setManualAdjust", {"ms": 2.5})
    s.call("latency.setLegacyCompensation", {"enabled": False})
    s.call("latency.setManualRegionShiftEnabled", {"enabled": True})
    s.call("latency.calibrate", {"inputDeviceId": "", "outputDeviceId": ""})
    s.until_push("latencyCalibrationResult", limit_s=30)
    s.call("latency.cancel")

    s.driver_command({"driver": "inputRamp", "period": 48000}, "inputRamp")
    s.call("recording.start")
    s.call("tracks.setInputRouting", {"trackId": vox, "routing": {"type": "device", "channels": [0, 1]}})
    s.call("tracks.setInputRouting", {"trackId": MISSING_TRACK, "routing": {"type": "device", "channels": [0]}})
    s.call("tracks.setArm", {"trackId": vox, "armed": True})
    s.call("tracks.setArm", {"trackId": MISSING_TRACK, "armed": True})
    s.call("recording.setMidiRecordSettings", {"merge": False, "mergeReleaseMode": "latch", "waitForNote": False, "inputFilter": {"mode": "all", "types": []}})
    s.call("recording.setMidiRecordSettings", {"mergeReleaseMode": "sometimes"})
    s.call("transport.seek", {"ticks": 0})
    # The MIDI track records beside the audio one: its take ends with the ids
    # of the regions it made or changed, and its live region shows the notes
    # played so far.
    s.call("tracks.setArm", {"trackId": keys, "armed": True})
    s.call("recording.start", {"peakIntervalMs": 20})
    s.until_push("regionListV2", lambda d: "rec_" in json.dumps(d))
    s.call("midi.virtualNoteOn", {"pitch": 62, "velocity": 100})
    s.settle(300)
    s.call("midi.virtualNoteOff", {"pitch": 62})
    s.settle(200)
    s.call("recording.stop")
    s.until_push("recordingComplete")
    s.call("recording.start", {"peakIntervalMs": 20})
    s.settle(300)
    s.call("recording.discard")
    s.until_push("recordingComplete", lambda d: isinstance(d, dict) and d.get("wasDiscarded"))
    # A take counted in: while it counts, the state says which click sounded last.
    s.call("transport.setCountIn", {"enabled": True})
    s.call("recording.start", {"peakIntervalMs": 20})
    s.until_push("transportState", lambda d: isinstance(d, dict) and d.get("isCountingIn") is True, limit_s=10)
    s.call("recording.discard")
    s.settle(300)
    s.call("transport.setCountIn", {"enabled": False})
    s.call("inputCapture.finish")
    s.call("inputCapture.begin")
    s.call("inputCapture.begin")
    s.settle(200)
    s.call("inputCapture.finish")
    s.call("inputCapture.begin")
    s.call("inputCapture.cancel")
    s.call("tracks.setArm", {"trackId": vox, "armed": False})
    # A MIDI take while the loop plays: its live notes carry their unlooped times.
    s.call("transport.setLoop", {"startTicks": 0, "endTicks": 7680})
    s.call("transport.setLoopEnabled", {"enabled": True})
    s.call("transport.seek", {"ticks": 0})
    s.call("recording.start", {"peakIntervalMs": 20})
    s.until_push("regionListV2", lambda d: "rec_" in json.dumps(d))
    s.call("midi.virtualNoteOn", {"pitch": 65, "velocity": 100})
    s.settle(300)
    s.call("midi.virtualNoteOff", {"pitch": 65})
    s.until_push("regionListV2", lambda d: "unloopedStartSeconds" in json.dumps(d), limit_s=10)
    s.call("recording.stop")
    s.until_push("recordingComplete")
    s.call("transport.clearLoop")
    s.call("tracks.setArm", {"trackId": keys, "armed": False})

    s.call("midi.setThruTrack", {"trackId": keys})
    s.call("transport.play")
    s.call("midi.virtualNoteOn", {"pitch": 60, "velocity": 100})
    s.settle(200)
    s.call("midi.virtualNoteOff", {"pitch": 60})
    s.call("midi.virtualAllNotesOff")
    s.call("transport.stop")
    s.call("recording.applyRetrospective", {"trackId": keys})
    s.call("recording.applyRetrospective", {"trackId": keys})
    s.call("recording.applyRetrospective", {"trackId": MISSING_TRACK})
    s.call("midi.setThruTrack", {"trackId": ""})
    s.call("midi.previewNoteOn", {"trackId": keys, "pitch": 64, "velocity": 100})
    s.call("midi.previewNoteOff", {"trackId": keys, "pitch": 64})
    s.call("midi.previewNoteOn", {"trackId": MISSING_TRACK, "pitch": 64, "velocity": 100})
    s.call("midi.previewNote", {"trackId": keys, "pitch": 64, "velocity": 100, "durationMs": 200})


def devices(c):
    """Device changes last: each may rebuild the session's audio."""
    s = c.s
    s.call("devices.setBufferSize", {"bufferSize": 480})
    s.call("devices.setBufferSize", {"bufferSize": -5})
    s.call("devices.setDriverType", {"driverType": "No such driver"})
    s.call("devices.setDriverType", {"driverType": "Paced Test Device"})
    s.call("devices.setPreferredInput", {"deviceId": "no-such-input"})
    s.call("devices.setPreferredOutput", {"deviceId": "no-such-output"})
    s.call("devices.setPreferredInput", {"deviceId": "Paced Input"})
    s.call("devices.setPreferredOutput", {"deviceId": "Paced Output"})
    s.call("devices.setPreferredMidiInput", {"deviceId": ""})
    s.call("devices.setAutoLowLatencyMonitoring", {"enabled": True})
    s.call("devices.setAutoLowLatencyMonitoring", {"enabled": False})
    s.call("devices.setSessionSampleRate", {"sampleRate": 48000})
    s.call("devices.setSessionSampleRate", {"sampleRate": -1})
    s.call("devices.showDriverControlPanel")
    s.call("devices.setSessionSampleRate", {"sampleRate": 44100})
    s.call("recording.start")
    s.call("devices.setSessionSampleRate", {"sampleRate": 48000})


def plugins(c):
    s, vox, drums = c.s, c.ids["vox"], c.ids["drums"]
    s.call("plugins.getSearchFolders")
    s.call("plugins.removeSearchFolder", {"path": "/no/such/folder"})
    s.call("plugins.scan")
    status = s.call("plugins.getScanStatus")
    s.until_push("pluginScanComplete", limit_s=120)
    s.call("plugins.getScanStatus")
    s.call("plugins.getScanned")
    s.call("plugins.getBlocked")
    s.call("plugins.getInstantiationBlocked")
    s.call("plugins.getRescanDebugLogs")
    s.call("plugins.cancelScan")
    s.call("plugins.unblockInstantiation", {"pluginId": "nothing"})
    s.call("plugins.unblock", {"path": "/no/such/plugin.vst3"})
    s.call("plugins.rescanAll")
    s.call("plugins.getScanStatus")
    s.call("plugins.cancelScan")
    s.until_push("pluginScanComplete", limit_s=120)

    s.call("inserts.getAvailablePluginsPage")
    scanned = s.call("plugins.getScanned")
    gain = next((r for r in scanned or [] if isinstance(r, dict) and r.get("name") == "TestGain"), None)
    comp = s.call("inserts.create", {"trackId": vox, "pluginType": "COMPRESSOR", "slotIndex": 1})
    comp_id = comp.get("insertId") if isinstance(comp, dict) else ""
    s.until_push("insertCreationSucceeded", lambda d: d.get("insertId") == comp_id)
    s.call("inserts.getCreateStatus", {"insertId": comp_id})
    s.call("inserts.getCreateStatus", {"insertId": "no-such-insert"})
    external_id = ""
    if gain is not None:
        made = s.call("inserts.create", {"trackId": drums, "pluginType": gain.get("pluginId"), "slotIndex": 0})
        external_id = made.get("insertId") if isinstance(made, dict) else ""
        s.until_push("insertCreationSucceeded", lambda d: d.get("insertId") == external_id)
    else:
        s.problems.append("the scan found no TestGain: " + json.dumps(scanned)[:300])
    s.call("inserts.create", {"trackId": drums, "pluginType": "VST3-NoSuchPlugin-0000", "slotIndex": -1})
    s.until_push("insertCreationFailed")
    s.call("inserts.create", {"trackId": MISSING_TRACK, "pluginType": "COMPRESSOR", "slotIndex": 0})
    s.call("inserts.getAll")
    s.call("inserts.getAll", {"includeExternalState": True})
    s.call("inserts.getById", {"insertId": comp_id})
    s.call("inserts.getById", {"insertId": "no-such-insert"})
    s.call("inserts.setBypass", {"insertId": comp_id, "bypassed": True})
    s.call("inserts.setBypass", {"insertId": "no-such-insert", "bypassed": True})
    s.call("inserts.setParameter", {"insertId": comp_id, "paramId": "ratio", "value": 6})
    s.call("inserts.setParameter", {"insertId": comp_id, "paramId": "no-such-parameter", "value": 6})
    s.call("inserts.setAutomationEnabledParams", {"insertId": comp_id, "parameterIds": ["ratio"]})
    s.call("inserts.setKeyInput", {"insertId": comp_id, "keyInput": {"kind": "track", "trackId": drums}})
    s.call("inserts.setKeyInput", {"insertId": comp_id, "keyInput": {"kind": "track", "trackId": vox}})
    s.call("inserts.setKeyInput", {"insertId": comp_id, "keyInput": None})
    s.call("inserts.automationRequest", {"insertId": comp_id, "kind": "gestureBegin", "parameterId": "ratio", "value": 4, "previousValue": 4})
    s.until_push("insertAutomationRequest")
    sub = s.call("inserts.subscribeTelemetry", {"insertId": comp_id, "kinds": ["gainReduction", "spectrum", "spectrumPre", "stereo", "levels"]})
    s.call("transport.seek", {"ticks": 0})
    s.call("transport.play")
    s.until_push("insertTelemetry", limit_s=20)
    s.call("transport.stop")
    s.call("inserts.unsubscribeTelemetry", {"subscriptionId": sub.get("subscriptionId") if isinstance(sub, dict) else ""})
    s.call("inserts.subscribeTelemetry", {"insertId": comp_id, "kinds": []})
    if external_id:
        s.call("inserts.getParameterSchema", {"insertId": external_id, "query": "", "offset": 0, "limit": 100})
        s.call("inserts.getNoteNames", {"insertId": external_id})
    s.call("inserts.getParameterSchema", {"insertId": comp_id, "query": "", "offset": 0, "limit": 100})
    s.call("inserts.move", {"insertId": comp_id, "newSlotIndex": 0})
    s.call("inserts.move", {"insertId": "no-such-insert", "newSlotIndex": 0})
    s.call("inserts.transfer", {"insertId": comp_id, "newTrackId": drums, "newSlotIndex": 0})
    s.call("inserts.transfer", {"insertId": comp_id, "newTrackId": MISSING_TRACK, "newSlotIndex": 0})
    c.ids["comp"] = comp_id
    c.ids["external"] = external_id

    fx = s.call("inserts.create", {"trackId": vox, "pluginType": "TARNVELLE_FX_DESIGNER", "slotIndex": 0})
    fx_id = fx.get("insertId") if isinstance(fx, dict) else ""
    s.until_push("insertCreationSucceeded", lambda d: d.get("insertId") == fx_id)
    chain = [{"id": "b1", "name": "Warm", "description": "", "volumeDb": 0, "pan": 0, "bypassed": False,
              "modules": [{"type": "eq", "name": "EQ", "description": "", "params": {}, "bypassed": False}]},
             {"id": "b2", "name": "Trim", "description": "", "volumeDb": 0, "pan": 0, "bypassed": True,
              "modules": [{"type": "gain", "name": "Gain", "description": "", "params": {"gainDb": -3}, "bypassed": True}]}]
    s.call("tarnvelleFx.getChain", {"trackId": vox, "insertId": fx_id})
    s.call("tarnvelleFx.setChain", {"trackId": vox, "insertId": fx_id, "chain": chain})
    s.call("tarnvelleFx.setChain", {"trackId": vox, "insertId": fx_id, "chain": "not a chain"})
    s.call("tarnvelleFx.getChat", {"trackId": vox, "insertId": fx_id})
    s.call("tarnvelleFx.setChat", {"trackId": vox, "insertId": fx_id, "messages": [{"role": "user", "text": "make it warm"}]})
    s.call("tarnvelleFx.getChain", {"trackId": vox, "insertId": "no-such-insert"})
    s.settle(200)

    spare = s.call("inserts.create", {"trackId": vox, "pluginType": "UTILITY", "slotIndex": -1})
    spare_id = spare.get("insertId") if isinstance(spare, dict) else ""
    s.until_push("insertCreationSucceeded", lambda d: d.get("insertId") == spare_id)
    s.call("inserts.delete", {"insertId": spare_id})
    s.call("inserts.delete", {"insertId": "no-such-insert"})
    # The plug-in window's own methods, from its source key: refused while
    # its window is closed, answered once it is open.
    plugin_window = (("pluginWindow.ready", {"contentWidth": 360, "contentHeight": 120}), ("pluginWindow.presentReady", {}),
                     ("pluginWindow.beginDrag", {}), ("pluginWindow.beginResize", {"direction": "bottomRight"}),
                     ("pluginWindow.forwardKey", {"insertId": comp_id, "key": {"key": "a", "code": "KeyA"}}),
                     ("pluginWindow.openAnyway", {}), ("pluginWindow.close", {}))
    for method, params in plugin_window:
        s.call(method, params, source=comp_id)
    s.call("inserts.openEditor", {"insertId": comp_id})
    for method, params in plugin_window:
        s.call_until_answered(method, params, source=comp_id)
    for method, params in (("tracks.getAll", None), ("inserts.getAll", None), ("tracks.create", {"type": "audio"})):
        s.call(method, params, source=comp_id)
    s.call("inserts.openEditor", {"insertId": "no-such-insert"})

    s.call("instruments.contentStatus", {"ids": ["grand-piano", ""]})
    s.call("instruments.installContent", {"id": "contract-keys", "definition": {"zones": [{"url": c.services.base + "/keys-c4.wav", "note": 60}]}})
    s.until_push("sampleContentStatus", lambda d: isinstance(d, dict) and d.get("state") in ("ready", "error", "failed"))
    s.call("instruments.installContent", {"id": "broken", "definition": {"zones": "none"}})
    s.call("instruments.contentStatus", {"ids": ["contract-keys"]})
    s.call("instruments.setContentNeedsConnection", {"id": "contract-keys", "needsConnection": True})
    s.call("instruments.setContentNeedsConnection", {"id": "contract-keys", "needsConnection": False})
    s.call("instruments.setContentNeedsConnection", {"id": "grand-piano", "needsConnection": True})
    s.call("instruments.contentStatus", {"ids": ["grand-piano"]})
    # Its download then fails (the stand-in has no such file): the status says
    # it waits for a connection.
    s.call("instruments.installContent", {"id": "grand-piano", "definition": {"zones": [{"url": c.services.base + "/grand-piano-c4.missing", "note": 60}]}})
    s.until_push("sampleContentStatus", lambda d: isinstance(d, dict) and d.get("needsConnection") is True, limit_s=30)
    s.call("instruments.setContentNeedsConnection", {"id": "grand-piano", "needsConnection": False})


def automation(c):
    s, vox, comp = c.s, c.ids["vox"], c.ids.get("comp", "")
    lane = {"id": "lane-pan", "trackId": vox, "target": {"type": "TRACK", "parameterId": "pan"},
            "points": [{"position": {"ticks": 0, "millis": 0}, "value": 0}, {"position": {"ticks": 1920, "millis": 1000}, "value": 0.5}],
            "bypassed": False, "name": "Pan", "height": 64}
    s.call("automation.setLane", {"lane": lane})
    s.call("automation.setLane", {"lane": "not a lane"})
    s.call("automation.getLanes", {"trackId": vox})
    s.call("automation.setLaneDuringWrite", {"lane": lane, "previewValue": 0.25})
    s.call("automation.setBypass", {"laneId": "lane-pan", "bypassed": True})
    s.call("automation.setBypass", {"laneId": "no-such-lane", "bypassed": True})
    s.call("automation.setSuspended", {"suspended": True})
    s.call("automation.setSuspended", {"suspended": False})
    if comp:
        s.call("automation.setLane", {"lane": {**lane, "id": "lane-ratio", "target": {"type": "INSERT", "insertId": comp, "parameterId": "ratio"}}})
    s.call("automation.deleteLane", {"laneId": "lane-pan"})
    s.call("automation.deleteLane", {"laneId": "lane-pan"})

    s.call("automationWindow.getState")
    s.call("automationWindow.setState", {"state": {"trackId": vox, "laneId": "lane-vol"}})
    window = "#automation-window"
    page = (("automationWindowPage.getState", {}), ("automationWindowPage.ready", {}),
            ("automationWindowPage.setContentSize", {"width": 640, "height": 320}), ("automationWindowPage.focus", {}),
            ("automationWindowPage.action", {"action": {"kind": "select", "laneId": "lane-vol"}}),
            ("automationWindowPage.forwardKey", {"key": {"key": "a", "code": "KeyA"}}),
            ("automationWindowPage.beginDrag", {}))
    for method, params in page:
        s.call(method, params, source=window)
    s.call("automationWindow.open")
    for method, params in page:
        s.call_until_answered(method, params, source=window)
    s.call("tracks.getAll", source=window)
    s.call("automationWindow.close")
    s.call("midiEditor.getWindowState")
    keys = c.ids["keys"]
    editor = "#midi-editor-window"
    tool = "#midi-tool-window:eventOperations"
    editor_page = (("midiEditorWindow.ready", {"trackId": keys}), ("midiEditorWindow.getContext", {"trackId": keys}),
                   ("midiEditorWindow.request", {"trackId": keys, "request": {"op": "upsert", "regionId": "mr", "midiNotes": []}}),
                   ("midiEditorWindow.forwardKey", {"trackId": keys, "key": {"key": "a"}}),
                   ("midiEditorWindow.beginDrag", {"trackId": keys}), ("midiEditorWindow.beginResize", {"trackId": keys, "direction": "right"}))
    tool_page = (("midiToolWindow.getState", {}), ("midiToolWindow.ready", {"trackId": keys}),
                 ("midiToolWindow.request", {"trackId": keys, "request": {"op": "upsert", "regionId": "mr", "midiNotes": []}}),
                 ("midiToolWindow.toEditor", {"message": {"kind": "hello"}}), ("midiToolWindow.forwardKey", {"trackId": keys, "key": {"key": "a"}}),
                 ("midiToolWindow.beginDrag", {}), ("midiToolWindow.beginResize", {"direction": "right"}))
    for method, params in editor_page + (("midiEditorWindow.openTool", {"trackId": keys, "tool": "eventOperations", "params": {}}),
                                         ("midiEditorWindow.closeTool", {"trackId": keys, "tool": "eventOperations"}),
                                         ("midiEditorWindow.close", {"trackId": keys})):
        s.call(method, params, source=editor)
    for method, params in tool_page + (("midiToolWindow.close", {}),):
        s.call(method, params, source=tool)
    s.call("midiEditor.setKeepOnTop", {"keepOnTop": True})
    s.call("midiEditor.setWindowContext", {"trackId": keys, "context": {"trackId": keys, "trackName": "Keys", "regionIds": ["mr"], "regionId": "mr", "noteSelection": [], "keepOnTop": False}})
    s.call("midiEditor.openWindow", {"trackId": keys, "title": "Keys - MIDI Editor", "focus": False, "keepOnTop": False})
    for method, params in editor_page:
        s.call_until_answered(method, params, source=editor)
    s.call_until_answered("midiEditorWindow.openTool", {"trackId": keys, "tool": "eventOperations", "params": {"regionId": "mr"}}, source=editor)
    for method, params in tool_page:
        s.call_until_answered(method, params, source=tool)
    s.call_until_answered("midiToolWindow.close", {}, source=tool)
    # Delivered now that the window is open: the window pages read it back.
    s.call("midiEditor.setWindowContext", {"trackId": keys, "context": {"trackId": keys, "trackName": "Keys", "regionIds": ["mr"], "regionId": "mr", "noteSelection": [], "keepOnTop": False}})
    s.call_until_answered("midiEditorWindow.getContext", {"trackId": keys}, source=editor)
    s.call_until_answered("midiEditorWindow.openTool", {"trackId": keys, "tool": "eventOperations", "params": {"regionId": "mr"}}, source=editor)
    s.call_until_answered("midiToolWindow.getState", {}, source=tool)
    s.call_until_answered("midiEditorWindow.closeTool", {"trackId": keys, "tool": "eventOperations"}, source=editor)
    s.call("regions.getAll", source=editor)
    s.call("tracks.delete", {"trackId": keys}, source=editor)
    s.call_until_answered("midiEditorWindow.close", {"trackId": keys}, source=editor)
    s.call("midiEditor.closeWindow")


def analysis(c):
    s, vox, drums = c.s, c.ids["vox"], c.ids["drums"]
    # Long enough for the timer's progress pushes; a busy machine renders the
    # 20 minutes in far more than the usual answer wait.
    s.call("bounce.mix", {"startTicks": 0, "endTicks": 1920 * 600, "sampleRate": 48000, "bitDepth": 16, "normalize": False, "format": "wav", "tailSeconds": 0},
           wait_ms=LONG_RENDER_WAIT_MS)
    mix = s.call("bounce.mix", {"startTicks": 0, "endTicks": 3840, "sampleRate": 48000, "bitDepth": 24, "normalize": True, "format": "wav", "tailSeconds": 1})
    s.call("bounce.mix", {"startTicks": 0, "endTicks": 1920, "sampleRate": 48000, "bitDepth": 24, "normalize": False, "format": "mp3"})
    # A range without audio, and stems of tracks without any.
    s.call("bounce.mix", {"startTicks": 1920 * 900, "endTicks": 1920 * 901, "sampleRate": 48000, "bitDepth": 24, "normalize": False, "format": "wav", "tailSeconds": 0})
    s.call("bounce.tracks", {"startTicks": 1920 * 900, "endTicks": 1920 * 901, "sampleRate": 44100, "bitDepth": 24, "normalize": False, "format": "wav",
                             "tailSeconds": 0, "targetTrackIds": f"{vox},{c.ids['keys']}", "includeTrackEffects": True, "includeMasterEffects": True, "bakeInAuxSends": False})
    stems = s.call("bounce.tracks", {"startTicks": 0, "endTicks": 1920 * 300, "sampleRate": 44100, "bitDepth": 24, "normalize": False, "format": "wav",
                                     "tailSeconds": 0, "targetTrackIds": f"{vox},{drums}", "includeTrackEffects": True, "includeMasterEffects": True, "bakeInAuxSends": False},
                   wait_ms=LONG_RENDER_WAIT_MS)
    s.call("bounce.trackRegion", {"trackId": vox, "startTicks": 3840, "endTicks": 7680, "sampleRate": 48000, "bitDepth": 24, "normalize": False,
                                  "format": "wav", "tailSeconds": 0, "includeTrackEffects": True, "includeMasterEffects": False})
    s.call("bounce.trackRegion", {"trackId": vox, "startTicks": 0, "endTicks": 0, "sampleRate": 48000, "bitDepth": 24})
    s.call("bounce.cancel")
    rendered = mix.get("filePath") if isinstance(mix, dict) else ""
    s.call("metering.measureTrackLoudness", {"trackIds": [vox, "999"], "startTicks": 0, "endTicks": 3840, "intervalMs": 100, "progressToken": "loudness-1"})
    s.call("metering.measureTrackSpectrum", {"trackIds": [vox, c.ids["keys"]], "startTicks": 0, "endTicks": 3840, "progressToken": "spectrum-1"})
    s.call("metering.measureTrackLoudness", {"trackIds": [c.ids["keys"]], "startTicks": 0, "endTicks": 3840, "intervalMs": 100})
    s.call("metering.measureTrackLoudness", {"trackIds": [MISSING_TRACK], "startTicks": 0, "endTicks": 3840, "intervalMs": 100})
    s.call("audio.analyzeFile", {"filePath": c.tone})
    s.call("audio.analyzeFile", {"filePath": c.tone, "expectedSha256": "0" * 64})
    s.call("tempo.analyzeBeats", {"filePath": c.tone, "jobId": "job-beats"})
    s.call("tempo.analyzeKey", {"filePath": c.tone, "jobId": "job-key"})
    s.call("tempo.renderTimeWarp", {"filePath": c.tone, "outputFilePath": os.path.join(c.media, "warped.wav"), "outputDurationSec": 1.5,
                                    "keyframes": [{"sourceSec": 0, "targetSec": 0}, {"sourceSec": 2, "targetSec": 1.5}]})
    s.call("tempo.renderTimeWarp", {"filePath": c.tone + ".missing", "outputFilePath": os.path.join(c.media, "warped2.wav"), "outputDurationSec": 1.5, "keyframes": []})
    if rendered:
        s.call("bounce.deleteRender", {"filePath": rendered})
    s.call("bounce.deleteRender", {"filePath": "/etc/passwd"})
    if isinstance(stems, dict):
        pass


def account(c):
    s = c.s
    # "update.check", "update.copyDebugData", the clipboard and
    # "auth.startGoogleOAuth" are left out: in the driver each held the
    # message thread for over a minute now and then (see the hand-described
    # entries of the fixtures).
    s.call("update.getState")
    s.call("update.dismiss")
    s.call("auth.saveState", {"userId": "u-1", "email": "ada@example.com", "displayName": "Ada", "refreshToken": "r-1"})
    s.call("auth.getStoredState")
    s.call("auth.saveState", {"userId": "u-1", "email": "ada@example.com", "displayName": "Ada", "refreshToken": "r-1", "canChangePassword": False})
    s.call("auth.getStoredState")
    s.call("auth.clearState", {"reason": "expired", "email": "ada@example.com"})
    s.call("auth.getStoredState")
    queued = s.call("diagnostics.enqueueReport", {"incidentType": "frontend_diagnostic", "details": {"kind": "error", "message": "broken view"}})
    s.call("diagnostics.enqueueReport", {"incidentType": "", "details": "x"})
    reports = s.call("diagnostics.getQueuedReports")
    report_id = ""
    if isinstance(reports, dict):
        listed = reports.get("reports") or []
        report_id = listed[0].get("reportId", listed[0].get("id", "")) if listed and isinstance(listed[0], dict) else ""
    elif isinstance(reports, list) and reports and isinstance(reports[0], dict):
        report_id = reports[0].get("reportId", reports[0].get("id", ""))
    s.call("diagnostics.getQueuedReport", {"reportId": report_id})
    s.call("diagnostics.getQueuedReport", {"reportId": "no-such-report"})
    s.call("diagnostics.reportUploadFailed", {"reportId": report_id, "kind": "too_large", "status": 413, "answer": "too big", "measuredBytes": 2117})
    s.call("diagnostics.acknowledgeQueuedReport", {"reportId": report_id})
    s.call("diagnostics.acknowledgeQueuedReport", {"reportId": "no-such-report"})
    case = s.call("diagnostics.prepareCaseUpload", {"caseId": "CASE_7-b", "sessionId": "s08aefc86ca588ed3ac6d8e26", "projectPath": c.ids["sessionPath"], "maxBytes": 50 * 1024 * 1024})
    s.call("diagnostics.prepareCaseUpload", {"caseId": "CASE_7-d", "sessionId": "s08aefc86ca588ed3ac6d8e26", "projectPath": c.ids["sessionPath"], "maxBytes": 10})
    s.call("diagnostics.prepareCaseUpload", {"caseId": "CASE_7-c", "sessionId": "s08aefc86ca588ed3ac6d8e26", "projectPath": c.ids["sessionPath"]})
    paths = []
    if isinstance(case, dict):
        for v in case.values():
            if isinstance(v, dict) and isinstance(v.get("path"), str):
                paths.append(v["path"])
            if isinstance(v, list):
                paths += [x["path"] for x in v if isinstance(x, dict) and isinstance(x.get("path"), str)]
    s.call("diagnostics.prepareCaseUpload", {"caseId": "../bad"})
    s.call("diagnostics.discardCaseUpload", {"paths": paths})
    s.call("diagnostics.discardCaseUpload", {"paths": ["/etc/passwd"]})
    if queued:
        pass


def quit_session(c):
    """Last: a quit of the never shown window tears the session down at once."""
    s = c.s
    s.call("app.cancelQuit")
    s.call("app.closeWindow")


def steps(s, home, media, services):
    c = Context(s, home, media, services)
    for part in (boot, open_session, account, mixer, transport, regions, files, preview, analysis, recording, plugins, automation, devices, quit_session):
        started = time.monotonic()
        try:
            part(c)
            print(f"part {part.__name__}: {time.monotonic() - started:.1f} s", flush=True)
        except Exception:
            s.problems.append(f"part {part.__name__} failed:\n{traceback.format_exc()}")
