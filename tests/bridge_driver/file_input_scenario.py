#!/usr/bin/env python3
"""Bad input to the file, transfer, import and project-path methods.

Every request goes through the real main window's envelope, its worker lanes
and its dispatchers. Named pipes, devices, local and schemeless transfer
addresses, paths that cannot be made, "." and ".." components, project paths
that name no session file and clip ids no region could use are each refused
with a sentence; afterwards the lanes and the message thread still answer,
and tracks, regions, clips and files are as they were.

The named pipes have a writer that keeps turning up, so a regression that
opens one for reading gets an end of file and fails here instead of hanging.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading

from driver_process import DriverProcess, write_wav


class Driver(DriverProcess):
    def __init__(self, executable, env):
        super().__init__(executable, env, stderr=subprocess.DEVNULL)

    def send(self, command):
        self.send_lines([command])

    def call(self, method, params=None):
        """Sends one request and answers its result, read through the snapshot store when it is a reference."""
        self.counter += 1
        request_id = str(self.counter)
        self.send({"method": method, "id": request_id, "params": params or {}, "waitMs": 30000})
        while True:
            line = self.next_line(method)
            if line.get("kind") == "noReply" and line.get("id") == request_id:
                return {"noReply": method}
            if line.get("kind") == "reply" and line["reply"].get("id") == request_id:
                result = line["reply"]["result"]
                return line.get("resource", result)


class PipeWriter:
    """Opens each pipe for writing whenever a reader waits on it, and closes it at once."""

    def __init__(self, paths):
        self.paths = paths
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(0.005):
            for path in self.paths:
                try:
                    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass

    def stop(self):
        self.stopping.set()
        self.thread.join()


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def write_lying_wav(path):
    """144 bytes: a 16-bit mono header whose data chunk claims almost 4 GB, then 50 frames."""
    claimed = 0xFFFFFF00
    header = b"RIFF" + struct.pack("<I", claimed + 36) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 44100, 88200, 2, 16)
    with open(path, "wb") as f:
        f.write(header + b"data" + struct.pack("<I", claimed) + bytes(100))


def error_of(result):
    """The error text of a {success: false, error} reply or of an engine error object."""
    if not isinstance(result, dict):
        return result
    error = result.get("error")
    if isinstance(error, dict):
        return f"{error.get('code')} {error.get('message')}"
    return error


def listing(folder):
    return sorted(os.listdir(folder))


def refused(d, method, params, expected):
    result = d.call(method, params)
    check(isinstance(result, dict) and result.get("success") is not True and error_of(result) == expected,
          f"{method} {json.dumps(params)[:160]}: expected {expected!r}, got {json.dumps(result)[:300]}")


def main():
    executable = sys.argv[1]
    with tempfile.TemporaryDirectory() as home:
        music, temp = os.path.join(home, "Music"), os.path.join(home, "tmp")
        os.makedirs(music)
        os.makedirs(temp)
        pipe, pipe_wav = os.path.join(music, "pipe"), os.path.join(music, "pipe.wav")
        os.mkfifo(pipe)
        os.mkfifo(pipe_wav)
        writer = PipeWriter([pipe, pipe_wav])
        tone, other, big = (os.path.join(music, n) for n in ("tone.wav", "other.wav", "big.wav"))
        write_wav(tone, 1.0)
        write_wav(other, 2.0)
        write_lying_wav(big)
        victim, upload = os.path.join(music, "victim.txt"), os.path.join(music, "upload.bin")
        with open(victim, "w") as f:
            f.write("precious")
        with open(upload, "w") as f:
            f.write("upload bytes")

        env = dict(os.environ, HOME=home, TMPDIR=temp)
        env.pop("XDG_CONFIG_HOME", None)
        d = Driver(executable, env)
        try:
            run(d, home, music, temp, pipe, pipe_wav, tone, other, big, victim, upload)
        finally:
            d.close()
            writer.stop()

    if failures:
        print("\n".join(failures))
        sys.exit(1)


def run(d, home, music, temp, pipe, pipe_wav, tone, other, big, victim, upload):
    d.send({"driver": "newEdit"})
    track = d.call("tracks.create", {"id": "7", "channelCount": 1})
    check(isinstance(track, dict) and track.get("id") == 7, f"tracks.create: {track}")
    check(d.call("clips.import", {"filePath": tone, "clipId": "tone"}).get("success") is True, "import tone")
    region = d.call("regions.create", {"trackId": "7", "regionId": "r", "clipId": "tone", "startTicks": 0, "endTicks": 1920})
    check(isinstance(region, dict) and region.get("id") == "r", f"regions.create: {region}")

    # A header that claims 4 GB in a 144-byte file imports as the 50 frames it holds.
    lying = d.call("clips.import", {"filePath": big, "clipId": "big"})
    check(lying.get("success") is True and abs(lying.get("durationSec", -1) - 50 / 44100) < 1e-9, f"lying WAV: {lying}")

    before = {m: d.call(m) for m in ("tracks.getAll", "regions.getAll", "clips.getAll")}
    check([c.get("id") for c in before["clips.getAll"]] == ["big", "tone"], f"clips before: {before['clips.getAll']}")
    check([r.get("id") for r in before["regions.getAll"]] == ["r"], f"regions before: {before['regions.getAll']}")
    files_before = listing(music)

    # Named pipes and devices, on the local-IO lane, the network lane and the message thread.
    is_pipe = lambda p: f'"{p}" is a named pipe, not a regular file.'
    copy = os.path.join(music, "copy.bin")
    cases = [
        ("fs.readFile", {"path": pipe}, is_pipe(pipe)),
        ("fs.readFileBase64", {"path": pipe}, is_pipe(pipe)),
        ("fs.copyFile", {"sourcePath": pipe, "destPath": copy}, is_pipe(pipe)),
        ("fs.copyFileIfDifferent", {"sourcePath": pipe, "destPath": copy}, is_pipe(pipe)),
        ("fs.uploadFile", {"localPath": pipe, "url": "http://127.0.0.1:1/x"}, is_pipe(pipe)),
        ("fs.readFile", {"path": "/dev/null"}, '"/dev/null" is a device, not a regular file.'),
        ("clips.import", {"filePath": pipe_wav, "clipId": "p"}, is_pipe(pipe_wav)),
    ]

    # Transfers take http and https only.
    fresh = os.path.join(music, "fresh", "down.bin")
    not_web = lambda url: f'Only http and https addresses can be transferred: "{url}"'
    for url in ("file://" + victim, "100", "", "ftp://127.0.0.1:1/x"):
        cases.append(("fs.uploadFile", {"localPath": upload, "url": url}, not_web(url)))
        cases.append(("fs.downloadFile", {"url": url, "destPath": fresh}, not_web(url)))
    cases.append(("fs.downloadFile", {"url": "file://" + upload, "destPath": victim}, not_web("file://" + upload)))

    # Paths that cannot be made leave no folders; "." and ".." are refused as written.
    deep = os.path.join(music, "made", "deeper", "x" * 300, "f.txt")
    dotted = os.path.join(temp, "sub", "..", "doc.json")
    cases += [
        ("fs.writeFile", {"path": deep, "contents": "x"}, "Failed to write file: " + deep + ": File name too long"),
        ("fs.writeFileAtomic", {"path": dotted, "contents": "{}", "sha256": hashlib.sha256(b"{}").hexdigest()},
         "Atomic write target is outside Tarnvelle data directories"),
        ("fs.deleteFile", {"path": "~/Music/../Music"},
         'Refusing to delete "~/Music/../Music": the path has "." or ".." components.'),
    ]

    # Project paths that name no session file.
    long_name = os.path.join(music, "x" * 5000 + ".tvs")
    notes = os.path.join(music, "notes.txt")
    cases += [
        ("session.setProjectPath", {"path": music},
         "VALIDATION The session project path names a folder, not a session file: " + music),
        ("session.setProjectPath", {"path": notes},
         'VALIDATION The session project path must name a ".tvs" file or a "session.json" file: ' + notes),
        ("session.setProjectPath", {"path": long_name}, "VALIDATION The session project path is too long."),
    ]

    # Clip ids that no region could name, and an id whose region plays another file.
    cases += [
        ("clips.import", {"filePath": other, "clipId": ""}, "Clip id must be a non-empty text"),
        ("clips.import", {"filePath": other, "clipId": {"a": 1}}, "Clip id must be a non-empty text"),
        ("clips.import", {"filePath": other}, "Clip id must be a non-empty text"),
        ("clips.import", {"filePath": other, "clipId": "tone"},
         'Clip id "tone" is used by regions of another file; import this file under a new id'),
    ]

    for method, params, expected in cases:
        refused(d, method, params, expected)

    # The ensureDir reply has no error text: only its flag and the folders tell.
    ensured = d.call("fs.ensureDir", {"path": deep})
    check(ensured.get("success") is False, f"fs.ensureDir of a path that cannot be made: {ensured}")

    # Both lanes and the message thread still answer, and nothing changed.
    check(d.call("fs.fileExists", {"path": tone}).get("isFile") is True, "the local-IO lane answers")
    check(error_of(d.call("fs.downloadFile", {"url": "http://127.0.0.1:1/x", "destPath": fresh}))
          == "Failed to connect to URL", "the network lane answers")
    after = {m: d.call(m) for m in ("tracks.getAll", "regions.getAll", "clips.getAll")}
    for method in before:
        check(after[method] == before[method], f"{method} changed: {before[method]} -> {after[method]}")
    check(listing(music) == files_before, f"files in the music folder: {files_before} -> {listing(music)}")
    with open(victim) as f:
        check(f.read() == "precious", "the victim file kept its content")
    check("sub" not in listing(temp), f"temporary folder: {listing(temp)}")
    check(not os.path.exists(os.path.join(os.path.dirname(music), "audio-files")), "no audio-files beside the folder")


if __name__ == "__main__":
    main()
