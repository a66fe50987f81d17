#!/usr/bin/env python3
"""File dialogs, the save dialog and the clipboard through the bridge driver.

The real dialogs run headless: a fake `zenity` first on PATH logs its working
folder and arguments and prints the scripted paths of its call (or nothing,
or sleeps). Import choosers answer their request; the folder, session-file
and save dialogs answer {started} and push their outcome; a dialog replaced
while open is answered as dismissed; chosen places become readable or
writable; the save writes the page's bytes and reports their digest. The
clipboard is read back with xclip while the driver serves it.

Usage: choosers_scenario.py <bridge_driver>
"""
import hashlib
import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import Checklist, ScenarioDriver, scaled  # noqa: E402

FAKE_ZENITY = """#!/bin/sh
d="$FAKE_ZENITY_DIR"
n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 )); echo $n > "$d/count"
{ echo "call $n"; echo "cwd $(pwd)"; for a in "$@"; do echo "arg $a"; done; } >> "$d/log"
[ -f "$d/before-$n" ] && sh "$d/before-$n"
[ -f "$d/sleep-$n" ] && exec sleep "$(cat "$d/sleep-$n")"
[ -f "$d/answer-$n" ] && cat "$d/answer-$n"
exit 0
"""

HI_DIGEST = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4"


class Zenity:
    def __init__(self, folder):
        self.folder = folder
        self.calls = 0
        os.makedirs(os.path.join(folder, "bin"))
        script = os.path.join(folder, "bin", "zenity")
        with open(script, "w") as f:
            f.write(FAKE_ZENITY)
        os.chmod(script, 0o755)

    def next_call(self, answer=None, sleep=None, before=None):
        """Scripts the next dialog: paths printed ':'-joined, or a sleep."""
        self.calls += 1
        n = self.calls
        if answer is not None:
            self._write("answer-%d" % n, ":".join(answer))
        if sleep is not None:
            self._write("sleep-%d" % n, str(sleep))
        if before is not None:
            self._write("before-%d" % n, before)
        return n

    def logged(self, n):
        lines, inside = [], False
        try:
            with open(os.path.join(self.folder, "log")) as f:
                for line in f.read().splitlines():
                    if line.startswith("call "):
                        inside = line == "call %d" % n
                    elif inside:
                        lines.append(line)
        except FileNotFoundError:
            pass
        return lines

    def _write(self, name, text):
        with open(os.path.join(self.folder, name), "w") as f:
            f.write(text)


def main(driver_path):
    check = Checklist()
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as fakes:
        zenity = Zenity(fakes)
        # The temporary folder is always writable: keep it apart from the home folder.
        os.makedirs(os.path.join(fakes, "tmp"))
        env = dict(os.environ, HOME=home, FAKE_ZENITY_DIR=fakes, TMPDIR=os.path.join(fakes, "tmp"),
                   PATH=os.path.join(fakes, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        env.pop("KDE_FULL_SESSION", None)
        for folder in ("Desktop", "Music/in", "picked", "songs", "later", "adir"):
            os.makedirs(os.path.join(home, folder))

        def write(relative, data):
            path = os.path.join(home, relative)
            with open(path, "wb") as f:
                f.write(data)
            return path

        d = ScenarioDriver(driver_path, env)
        try:
            ticks = itertools.count()

            def pump_briefly():
                """Lets the driver run its message loop a moment; answers when it has."""
                d.send({"driver": "wait", "ms": 200})
                d.request("app.getPlatformInfo", "tick%d" % next(ticks))

            def wait_push(event, count=1, timeout=20.0):
                """The data of the count-th push of the event, pumping until it came."""
                deadline = time.monotonic() + scaled(timeout)
                while sum(1 for p in d.pushes if p.get("event") == event) < count and time.monotonic() < deadline:
                    pump_briefly()
                found = [p for p in d.pushes if p.get("event") == event]
                return found[count - 1]["data"] if len(found) >= count else None

            def wait_logged(n, timeout=20.0):
                deadline = time.monotonic() + scaled(timeout)
                while not zenity.logged(n) and time.monotonic() < deadline:
                    time.sleep(0.05)

            def resource_found(route, path):
                line = d.driver({"resource": route + urllib.parse.quote(path)}, "resource")
                return line.get("found")

            # Three audio files, one deleted while the dialog is open.
            a, b, c = (write("Music/in/%s.wav" % n, b"x") for n in "abc")
            n = zenity.next_call([a, c, b], before="rm '%s'" % c)
            reply = d.request("fs.chooseAudioFiles", "audio", {}, wait_ms=30000)
            check(reply == {"files": [{"path": a, "name": "a.wav"}, {"path": b, "name": "b.wav"}]},
                  "two chosen files that still exist, no cancelled: %s" % reply)
            args = zenity.logged(n)
            check("arg --multiple" in args and "arg --title=Import Audio File" in args, "zenity asked for several files: %s" % args)
            check("cwd " + os.path.join(home, "Music") in args, "started in the music folder: %s" % args)

            midi = write("Music/in/m.mid", b"MThd")
            zenity.next_call([midi])
            reply = d.request("fs.chooseMidiFiles", "midi", {}, wait_ms=30000)
            check([f["path"] for f in reply.get("files", [])] == [midi], "MIDI chosen: %s" % reply)
            check(resource_found("tarnvelle/selected-midi/", midi), "the chosen MIDI file is served")
            zenity.next_call()
            reply = d.request("fs.chooseMidiFiles", "midiDismissed", {"startPath": "relative/x"}, wait_ms=30000)
            check(reply == {"files": [], "cancelled": True}, "dismissed MIDI chooser: %s" % reply)
            check(not resource_found("tarnvelle/selected-midi/", midi), "the MIDI file is no longer served")

            # A folder becomes a write root.
            picked = os.path.join(home, "picked")
            atomic = {"path": os.path.join(picked, "x.txt"), "base64": "aGk=", "sha256": HI_DIGEST}
            reply = d.request("fs.writeFileAtomic", "refused", atomic)
            check(isinstance(reply, dict) and reply.get("success") is False, "writing there is refused before: %s" % reply)
            zenity.next_call([picked])
            reply = d.request("fs.chooseDirectory", "dir")
            check(reply == {"started": True}, "chooseDirectory started: %s" % reply)
            data = wait_push("directoryChosen")
            check(data == {"path": picked}, "directoryChosen: %s" % data)
            reply = d.request("fs.writeFileAtomic", "allowed", atomic)
            check(isinstance(reply, dict) and reply.get("success") is True, "and allowed after: %s" % reply)

            # A session file is served and its folder writable.
            session = write("songs/set.tvs", b"{}")
            zenity.next_call([session])
            reply = d.request("fs.chooseProjectFile", "project")
            check(reply == {"started": True}, "chooseProjectFile started: %s" % reply)
            data = wait_push("projectPathChosen")
            check(data == {"path": session}, "projectPathChosen: %s" % data)
            check(resource_found("tarnvelle/localjson/", session), "the session file is served")
            check("arg --file-filter=*.tvs" in zenity.logged(zenity.calls), "session files only")

            # A second dialog while a sleeping first is open.
            later = os.path.join(home, "later")
            n = zenity.next_call(sleep=30)
            d.send({"method": "fs.chooseAudioFiles", "id": "sleeping", "waitMs": 0})
            wait_logged(n)
            zenity.next_call([later])
            reply = d.request("fs.chooseDirectory", "second")
            check(reply == {"started": True}, "the second chooser started: %s" % reply)
            deadline = time.monotonic() + scaled(60)
            while not [l for l in d.seen if ScenarioDriver.is_reply(l, "sleeping")] and time.monotonic() < deadline:
                pump_briefly()
            first = [l for l in d.seen if ScenarioDriver.is_reply(l, "sleeping")]
            check(len(first) == 1 and first[0]["reply"].get("result") == {"files": [], "cancelled": True},
                  "the replaced chooser answers cancelled first: %s" % first)
            data = wait_push("directoryChosen", 2)
            check(data == {"path": later}, "the second answers its result: %s" % data)

            # The save dialog: proposed in the desktop folder, bytes written, digest pushed.
            target = os.path.join(home, "Desktop", "out.txt")
            n = zenity.next_call([target])
            reply = d.request("fs.saveFileDialog", "save", {"saveRequestId": "s1", "base64": "aGk="})
            check(reply == {"started": True, "saveRequestId": "s1"}, "save started: %s" % reply)
            data = wait_push("fileSaved")
            check(data == {"path": target, "success": True, "saveRequestId": "s1", "sha256": HI_DIGEST},
                  "fileSaved: %s" % data)
            args = zenity.logged(n)
            check("cwd " + os.path.join(home, "Desktop") in args and "arg --filename=export.wav" in args
                  and "arg --save" in args, "the save dialog ran in Desktop with export.wav: %s" % args)

            # A render saved over itself keeps its digest.
            render = write("render.wav", b"RIFF render bytes")
            zenity.next_call([render])
            d.request("fs.saveFileDialog", "self", {"saveRequestId": "s2", "sourcePath": render})
            data = wait_push("fileSaved", 2) or {}
            check(data.get("success") is True and data.get("sha256") == hashlib.sha256(b"RIFF render bytes").hexdigest(),
                  "a render saved over itself: %s" % data)

            # A target that cannot be written: failure, the old content intact.
            blocked = os.path.join(home, "adir")
            write("adir/inside.txt", b"kept")
            zenity.next_call([blocked])
            d.request("fs.saveFileDialog", "blocked", {"saveRequestId": "s3", "base64": "aGk="})
            data = wait_push("fileSaved", 3) or {}
            check(data.get("success") is False and data.get("sha256") == "", "an unwritable target fails: %s" % data)
            with open(os.path.join(blocked, "inside.txt"), "rb") as f:
                check(f.read() == b"kept" and os.listdir(blocked) == ["inside.txt"], "and keeps what was there")

            # The clipboard, read by another X client while the driver serves it.
            if shutil.which("xclip") and os.environ.get("DISPLAY"):
                def xclip_out():
                    """What another X client reads from the clipboard while the driver serves it."""
                    reader = subprocess.Popen(["xclip", "-o", "-selection", "clipboard"], env=env,
                                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                    deadline = time.monotonic() + scaled(60)
                    while reader.poll() is None and time.monotonic() < deadline:
                        pump_briefly()
                    if reader.poll() is None:
                        reader.kill()
                        return "(no answer)"
                    return reader.stdout.read().decode("utf-8", "replace")

                check(d.request("clipboard.setText", "clip", {"text": "h\u00e9llo"}) is True, "setText answers true")
                text = xclip_out()
                check(text == "h\u00e9llo", "xclip reads the text: %r" % text)
                d.request("clipboard.setText", "empty", {})
                text = xclip_out()
                check(text == "", "without text the clipboard empties: %r" % text)

                # Text another client owns is read back.
                owner = subprocess.Popen(["xclip", "-quiet", "-i", "-selection", "clipboard"], env=env,
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                owner.stdin.write(b"from outside")
                owner.stdin.close()
                try:
                    # Until xclip owns the selection the driver reads its own (empty) text.
                    deadline = time.monotonic() + scaled(60)
                    reply = None
                    while time.monotonic() < deadline and reply != {"text": "from outside"}:
                        reply = d.request("clipboard.getText", "get%d" % next(ticks))
                    check(reply == {"text": "from outside"}, "getText reads another owner's text: %s" % reply)
                finally:
                    owner.kill()
                    owner.wait()
            else:
                print("skip xclip checks: no xclip or no display")

            check(not [l for l in d.seen if l.get("kind") == "noReply"], "every request was answered")
        finally:
            d.close()
    return check.result("choosers scenario")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
