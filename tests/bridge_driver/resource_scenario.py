#!/usr/bin/env python3
"""Fetches resources through the bridge driver the way the page would.

Runs the driver interactively (a snapshot path carries a random UUID, so the
resource line for it is written after the reply has been read) and checks
that the provider serves the embedded page and bridge snapshots, and refuses
local files outside the folders it may read. Every refusal has a control
case beside it that the same route does serve, so a refusal never passes
just because a file is missing.
"""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import urllib.parse

from driver_process import DriverProcess, write_wav as write_short_wav

FOLDER = "Tarnvelle Pro"


class Driver(DriverProcess):
    def send(self, command, kind):
        """Sends one input line and answers the next output line of that kind."""
        self.send_lines([command])
        while True:
            line = self.next_line(kind)
            if line.get("kind") == kind:
                return line


def write_wav(path):
    """A 10 ms WAV; answers its bytes."""
    write_short_wav(path, 0.01, frame=b"\x00\x01")
    with open(path, "rb") as f:
        return f.read()


def encoded(path):
    return urllib.parse.quote(path, safe="")


def main():
    executable = sys.argv[1]
    failures = []

    def check(name, got, **want):
        for key, value in want.items():
            if got.get(key) != value:
                failures.append(f"{name}: {key} is {got.get(key)!r}, expected {value!r} (line {json.dumps(got)})")

    root = tempfile.mkdtemp(prefix="resource-scenario-")
    # Outside HOME and TMPDIR: the folder the test runs in (the build tree).
    outside = tempfile.mkdtemp(prefix="resource-outside-", dir=os.getcwd())
    try:
        home, tmp = os.path.join(root, "home"), os.path.join(root, "tmp")
        config = os.path.join(home, ".config", FOLDER)
        for folder in (tmp, config):
            os.makedirs(folder)
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=home, TMPDIR=tmp)

        wav_bytes = write_wav(os.path.join(outside, "take.wav"))
        shutil.copy(os.path.join(outside, "take.wav"), os.path.join(tmp, "take.wav"))
        json_bytes = b'{"probe":true}'
        for folder in (outside, config):
            with open(os.path.join(folder, "probe.json"), "wb") as f:
                f.write(json_bytes)

        driver = Driver(executable, env)

        got = driver.send({"resource": "index.html"}, "resource")
        check("index.html", got, path="index.html", found=True, mimeType="text/html")
        if not got.get("byteSize"):
            failures.append("index.html is empty")
        check("the root", driver.send({"resource": "/"}, "resource"), found=True, mimeType="text/html",
              sha256=got.get("sha256"), byteSize=got.get("byteSize"))

        reply = driver.send({"method": "tracks.getAll", "id": "r1"}, "reply")
        result = reply.get("reply", {}).get("result", {})
        snapshot = result.get("resourcePath") if isinstance(result, dict) else None
        if not snapshot:
            failures.append(f"tracks.getAll answered no snapshot reference: {json.dumps(reply)}")
        else:
            check("snapshot", driver.send({"resource": snapshot}, "resource"), path=snapshot, found=True,
                  mimeType="application/json", byteSize=result.get("byteSize"))
            check("snapshot with a query", driver.send({"resource": snapshot + "?t=1"}, "resource"),
                  found=True, byteSize=result.get("byteSize"))
        check("unknown snapshot", driver.send(
            {"resource": "tarnvelle/bridge-snapshots/snapshot-999-" + "0" * 32 + ".json"}, "resource"),
            found=False)

        local_json = "tarnvelle/localjson/"
        for name, path in [("/etc/passwd", "/etc/passwd"),
                           ("/etc/passwd through ..", os.path.join(config, "..", "..", "..", "..", "etc", "passwd")),
                           ("a .json outside the allowed folders", os.path.join(outside, "probe.json"))]:
            check("localjson " + name, driver.send({"resource": local_json + encoded(path)}, "resource"), found=False)
        check("localjson in the configuration folder",
              driver.send({"resource": local_json + encoded(os.path.join(config, "probe.json"))}, "resource"),
              found=True, mimeType="application/json", sha256=hashlib.sha256(json_bytes).hexdigest())

        local_audio = "tarnvelle/localaudio/"
        check("localaudio outside the allowed folders",
              driver.send({"resource": local_audio + encoded(os.path.join(outside, "take.wav"))}, "resource"),
              found=False)
        check("localaudio reaching outside through ..",
              driver.send({"resource": local_audio + encoded(os.path.join(
                  tmp, *[".."] * tmp.count("/"), outside.lstrip("/"), "take.wav"))}, "resource"), found=False)
        check("localaudio in the temporary folder",
              driver.send({"resource": local_audio + encoded(os.path.join(tmp, "take.wav"))}, "resource"),
              found=True, mimeType="audio/wav", byteSize=len(wav_bytes),
              sha256=hashlib.sha256(wav_bytes).hexdigest())

        # The existing request lines keep working beside resource lines.
        after = driver.send({"method": "tracks.getAll", "id": "r2"}, "reply")
        if after.get("reply", {}).get("id") != "r2":
            failures.append(f"request after resources: {json.dumps(after)}")

        status = driver.close()
        if status != 0:
            failures.append(f"driver exited with {status}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(outside, ignore_errors=True)

    for failure in failures:
        print(failure)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
