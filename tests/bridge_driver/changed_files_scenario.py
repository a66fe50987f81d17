#!/usr/bin/env python3
"""Files tell the truth, through the real main window and its lanes.

- Writers on a full file system (a small tmpfs) answer the system's reason
  and leave the old file; none answers success with a cut file.
- No writer replaces an audio file of the open session: the same path, a
  link, "./", a linked folder and the save dialog are each refused.
- A clip whose file becomes a named pipe (no writer ever comes) answers each
  region job with an error naming the file; saves, file requests and the
  quit are answered afterwards.
- A clip deleted or emptied while playing is marked missing, with why; a
  bounce of only its audio names the file.
- 64-bit float WAVs and files whose names are not UTF-8 import; a muted
  track's stem says it is silent; a bounce into a folder that cannot be made
  is refused in words.

Usage: changed_files_scenario.py <bridge_driver>
"""
import ctypes
import hashlib
import json
import os
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from choosers_scenario import Zenity  # noqa: E402
from driver_process import CallSession, Checklist, scaled, write_wav  # noqa: E402

NO_SPACE = "No space left on device"
OWN_AUDIO = "is an audio file of this session"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def error_of(result):
    if isinstance(result, str):
        return result
    if not isinstance(result, dict):
        return json.dumps(result)
    error = result.get("error")
    if isinstance(error, dict):
        return "%s %s" % (error.get("code"), error.get("message"))
    return error if isinstance(error, str) else json.dumps(result)


def write_double_wav(path, seconds, value=0.25):
    """A mono 44.1 kHz WAV of 64-bit float samples."""
    frames = int(44100 * seconds)
    data = struct.pack("<%dd" % frames, *([value] * frames))
    fmt = struct.pack("<HHIIHH", 3, 1, 44100, 44100 * 8, 8, 64)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


class Session(CallSession):
    """Answers every result as the page reads it: references through the snapshot store."""

    def call(self, method, params=None, source=None, resolve=True, timeout=120.0):
        return super().call(method, params, source, resolve, timeout)


class SmallDisk:
    """A tmpfs mounted at a folder and filled up but for `pages` pages; None when this machine cannot mount."""

    def __init__(self, folder, pages=1):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        libc = ctypes.CDLL(None, use_errno=True)
        self.libc = libc
        if libc.mount(b"tmpfs", folder.encode(), b"tmpfs", 0, b"size=256k") != 0:
            self.mounted = False
            return
        self.mounted = True
        self.pages = pages

    def fill(self):
        filler = os.path.join(self.folder, ".filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        size = os.path.getsize(filler)
        os.truncate(filler, max(0, size - size % 4096 - 4096 * self.pages))

    def unmount(self):
        if self.mounted:
            self.libc.umount2(self.folder.encode(), 2)  # MNT_DETACH


def main(driver_path):
    check = Checklist()
    with tempfile.TemporaryDirectory(prefix="tv-files-") as home, tempfile.TemporaryDirectory() as fakes:
        zenity = Zenity(fakes)
        tmp = os.path.join(fakes, "tmp")
        os.makedirs(tmp)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default {\n    type null\n}\n")
        music = os.path.join(home, "Music")
        os.makedirs(music)
        paths = {name: os.path.join(music, name + ".wav") for name in ("clip", "other", "gone", "empty", "pipe")}
        for name, path in paths.items():
            write_wav(path, 1.0)
        env = dict(os.environ, HOME=home, TMPDIR=tmp, FAKE_ZENITY_DIR=fakes,
                   PATH=os.path.join(fakes, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("KDE_FULL_SESSION", None)

        disks = []
        d = Session(driver_path, env, wait_ms=30000)
        try:
            run(d, check, home, music, paths, zenity, disks)
            # The quit is answered: the driver ends by itself once its input ends.
            d.process.stdin.close()
            try:
                d.process.wait(timeout=scaled(60))
            except Exception:
                pass
            check(d.process.poll() is not None, "the program quits after all this")
        finally:
            try:
                d.close()
            except Exception:
                pass
            for disk in disks:
                disk.unmount()
    return check.result("changed files scenario")


def run(d, check, home, music, paths, zenity, disks):
    d.send({"driver": "newEdit"})
    audio = d.driver({"driver": "openAudio"}, "audio")
    check(audio.get("error", "") == "", "the null audio device opens: %s" % audio)

    # A track and a region per clip; "gone" lies alone at 20 s.
    regions = {}
    placed = {"clip": 0, "other": 1000, "empty": 2000, "pipe": 3000, "gone": 20000}
    for number, (name, path) in enumerate(paths.items()):
        track = d.call("tracks.create", {"id": str(201 + number), "type": "audio", "name": name})
        check(isinstance(track, dict) and "id" in track, "track %s: %s" % (name, str(track)[:80]))
        imported = d.call("clips.import", {"filePath": path, "clipId": name})
        check(isinstance(imported, dict) and imported.get("success") is True, "import %s: %s" % (name, imported))
        region = d.call("regions.create", {"trackId": str(track["id"]), "clipId": name, "regionId": "r-" + name,
                                           "startMillis": placed[name], "endMillis": placed[name] + 1000})
        check(isinstance(region, dict) and region.get("id") == "r-" + name, "region %s: %s" % (name, str(region)[:80]))
        regions[name] = {"region": "r-" + name, "track": str(track["id"])}
    d.send({"driver": "startTimer"})
    d.wait_for(lambda l: l.get("kind") == "timer")

    own_files(d, check, home, music, paths, regions, zenity)
    full_disk(d, check, home, music, regions, disks)
    named_pipe(d, check, home, paths, regions)
    changed_while_playing(d, check, paths, regions)
    smaller_ones(d, check, home, music, regions)


def own_files(d, check, home, music, paths, regions, zenity):
    clip = paths["clip"]
    before = digest(clip)
    link = os.path.join(music, "link.wav")
    os.symlink(clip, link)
    json_link = os.path.join(music, "link.json")
    os.symlink(clip, json_link)
    linked_folder = os.path.join(home, "linked")
    os.symlink(music, linked_folder)
    names = {"the same path": clip, "a link": link, "./": os.path.join(music, ".", "clip.wav"),
             "a linked folder": os.path.join(linked_folder, "clip.wav")}

    region = regions["other"]["region"]
    for how, output in names.items():
        for method, params in (("regions.exportAudio", {"regionId": region, "outputPath": output}),
                               ("regions.getWaveform", {"regionId": region, "outputPath": output}),
                               ("regions.getWaveformPeaks", {"regionId": region, "outputPath": output,
                                                             "durationMs": 1000, "targetPeakCount": 10})):
            result = d.call(method, params)
            check(OWN_AUDIO in error_of(result), "%s to %s is refused: %s" % (method, how, error_of(result)))
    result = d.call("audio.writePeaksFile", {"filePath": paths["other"], "outputPath": json_link})
    check(result.get("success") is False and OWN_AUDIO in error_of(result),
          "audio.writePeaksFile through a link to a session file is refused: %s" % error_of(result))

    # The save dialog: the user confirmed the overwrite of the clip's file.
    zenity.next_call([clip])
    d.call("fs.saveFileDialog", {"saveRequestId": "own", "base64": "aGk="})
    saved = d.wait_for_push("fileSaved", lambda data: data.get("saveRequestId") == "own")
    check(saved.get("success") is False and OWN_AUDIO in saved.get("error", ""),
          "the save dialog refuses the clip's file: %s" % saved)
    check(digest(clip) == before, "the clip's file is as it was")


def full_disk(d, check, home, music, regions, disks):
    disk = SmallDisk(os.path.join(home, "small"))
    if not disk.mounted:
        print("skipped: the full-disk part needs a tmpfs, which cannot be mounted here")
        return
    disks.append(disk)
    small = disk.folder
    old = {}
    for name in ("export.wav", "wave.json", "peaks.json", "file.json", "doc.txt"):
        path = os.path.join(small, name)
        with open(path, "wb") as f:
            f.write(("old " + name + " ").encode() * 600)
        old[name] = digest(path)
    # The peaks cache of every clip on a full disk too.
    cache = os.path.join(home, ".config", "Tarnvelle Pro", "peaks-cache")
    cache_disk = SmallDisk(cache, pages=0)
    if cache_disk.mounted:
        disks.append(cache_disk)
        cache_disk.fill()
    disk.fill()

    region = regions["clip"]["region"]
    writes = [
        ("regions.exportAudio", {"regionId": region, "outputPath": os.path.join(small, "export.wav")}),
        ("regions.getWaveform", {"regionId": region, "outputPath": os.path.join(small, "wave.json"), "peakIntervalMs": 1}),
        ("regions.getWaveformPeaks", {"regionId": region, "outputPath": os.path.join(small, "peaks.json"),
                                      "durationMs": 1000, "targetPeakCount": 4000}),
        ("audio.writePeaksFile", {"filePath": os.path.join(music, "clip.wav"), "outputPath": os.path.join(small, "file.json"),
                                  "peakIntervalMs": 1}),
        ("fs.writeFile", {"path": os.path.join(small, "doc.txt"), "contents": "n" * 15000}),
    ]
    for method, params in writes:
        result = d.call(method, params)
        check(NO_SPACE in error_of(result) and not (isinstance(result, dict) and result.get("success") is True),
              "%s on a full disk answers the reason: %s" % (method, error_of(result)))
    for name, was in old.items():
        check(digest(os.path.join(small, name)) == was, "%s keeps its old content" % name)
    check(sorted(n for n in os.listdir(small) if not n.startswith(".filler")) == sorted(old), "no temporary left: %s" % os.listdir(small))

    if cache_disk.mounted:
        made = d.call("regions.generateAllWaveformPeaks", {"peakIntervalMs": 1})
        check(made.get("peakFiles") == {} and NO_SPACE in json.dumps(made.get("failedPeakFiles", {})),
              "no sidecar is claimed on a full disk, and why is said: %s" % json.dumps(made)[:400])
        listed = d.call("regions.getAll")
        check(all(not r.get("peaksFile") for r in listed), "no region names a cut peaks file")


def named_pipe(d, check, home, paths, regions):
    pipe = paths["pipe"]
    os.remove(pipe)
    os.mkfifo(pipe)
    region = regions["pipe"]["region"]
    out = os.path.join(home, "out")
    jobs = [
        ("regions.exportAudio", {"regionId": region, "outputPath": os.path.join(out, "x.wav"), "jobId": "j1"}),
        ("regions.getWaveform", {"regionId": region, "outputPath": os.path.join(out, "x.json"), "jobId": "j2"}),
        ("regions.getLoudness", {"regionIds": [region], "jobId": "j3"}),
        ("regions.timeStretch", {"regionId": region, "stretchFactor": 2.0, "jobId": "j4"}),
        ("regions.invertPhase", {"regionId": region, "jobId": "j5"}),
    ]
    for method, params in jobs:
        started = time.monotonic()
        result = d.call(method, params)
        text = json.dumps(result)
        check(pipe in text and ("error" in text), "%s names the pipe: %s" % (method, text[:300]))
        print("     %s answered in %.2f s" % (method, time.monotonic() - started))
    saved = os.path.join(home, "Documents", "Tarnvelle Pro", "after.json")
    body = '{"saved":true}'
    result = d.call("fs.writeFileAtomic", {"path": saved, "contents": body, "sha256": hashlib.sha256(body.encode()).hexdigest()})
    check(result.get("success") is True, "a save after them is answered: %s" % result)
    check(d.call("fs.fileExists", {"path": saved}).get("isFile") is True, "and so is fs.fileExists")


def objects_in(value):
    """Every object inside a pushed value (texts of JSON read as JSON)."""
    if isinstance(value, str) and value[:1] in "[{":
        try:
            value = json.loads(value)
        except ValueError:
            return
    if isinstance(value, dict):
        yield value
        for v in value.values():
            yield from objects_in(v)
    elif isinstance(value, list):
        for v in value:
            yield from objects_in(v)


def pushed_region(d, region_id, predicate, seconds=20):
    """The region as a region-list push shows it, once one shows it so: the
    page learns only from pushes, and no request here touches the regions."""
    deadline = time.monotonic() + scaled(seconds)
    while time.monotonic() < deadline:
        for push in list(d.pushes):
            if push.get("event") != "regionListV2":
                continue
            shown = push.get("resource") if push.get("resource") is not None else push.get("data")
            for r in objects_in(shown):
                if r.get("id") == region_id and predicate(r):
                    return r
        d.send({"driver": "wait", "ms": 100})
        d.call("plugins.getScanStatus")
    return None


def changed_while_playing(d, check, paths, regions):
    d.call("transport.setLoop", {"startMillis": 0, "endMillis": 4000})
    d.call("transport.setLoopEnabled", {"enabled": True})
    check(d.call("transport.play").get("isPlaying") is True, "playing")
    # The graph that started playback is built and playing by now.
    for _ in range(5):
        d.send({"driver": "wait", "ms": 100})
        d.call("transport.getState")
    d.pushes.clear()
    os.remove(paths["gone"])
    with open(paths["empty"], "r+b") as f:
        f.truncate(0)
    gone = pushed_region(d, regions["gone"]["region"], lambda r: r.get("audioMissing") is True)
    check(gone is not None, "a clip deleted while playing is shown missing")
    empty = pushed_region(d, regions["empty"]["region"], lambda r: r.get("audioMissing") is True)
    check(empty is not None and (empty or {}).get("audioMissingReason", "") != "",
          "an emptied clip is marked missing with why: %s" % empty)
    d.call("transport.stop")

    # A bounce of only the deleted clip's stretch names its file.
    result = d.call("bounce.mix", {"startTicks": 38400, "endTicks": 40320, "tailSeconds": 0})
    check(paths["gone"] in error_of(result), "the bounce names the missing file: %s" % error_of(result))


def smaller_ones(d, check, home, music, regions):
    # 64-bit float WAV.
    double = os.path.join(music, "double.wav")
    write_double_wav(double, 0.5)
    imported = d.call("clips.import", {"filePath": double, "clipId": "double"})
    check(imported.get("success") is True and abs(imported.get("durationSec", 0) - 0.5) < 1e-6,
          "a 64-bit float WAV imports: %s" % imported)

    # A name that is not UTF-8, imported by the path the listing gave.
    raw = os.path.join(music.encode(), b"caf\xe9.wav")
    write_wav(raw.decode("utf-8", "surrogateescape"), 0.5)
    listed = [e for e in d.call("fs.listDir", {"path": music}) if "\ufffd" in e.get("name", "")]
    check(len(listed) == 1, "the file browser lists it: %s" % listed)
    if listed:
        imported = d.call("clips.import", {"filePath": listed[0]["path"], "clipId": "cafe"})
        check(imported.get("success") is True, "and it imports by that path: %s" % imported)

    # A muted track's stem says it is silent.
    other = regions["other"]["track"]
    d.call("tracks.setMute", {"trackId": other, "muted": True})
    stems = d.call("bounce.tracks", {"targetTrackIds": other, "tailSeconds": 0})
    warnings = [t.get("warning", "") for t in stems.get("tracks", [])]
    check(len(warnings) == 1 and "muted" in warnings[0], "the muted track's stem says so: %s" % stems)

    # A chosen folder that cannot be made is not replaced by another without a word.
    blocker = os.path.join(home, "afile")
    with open(blocker, "w") as f:
        f.write("x")
    elsewhere = d.call("bounce.mix", {"outputDirectory": os.path.join(blocker, "sub"), "tailSeconds": 0})
    renders = os.path.dirname(elsewhere.get("filePath", ""))
    check(os.path.join(blocker, "sub") in elsewhere.get("warning", "") and renders and renders in elsewhere.get("warning", ""),
          "a bounce into a folder that cannot be made says where it went: %s" % elsewhere)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
