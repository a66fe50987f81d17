#!/usr/bin/env python3
"""Makes the README's pictures from the real application.

Writes a small demo session (four audio tracks of generated sound, an
instrument track with a phrase, two markers) under a private HOME, has the
bridge driver write the clips' waveform peaks there, starts the application
on the session on the current X display, and takes three pictures: the main
window, the mixer and the MIDI editor. Clicks go in through the X server's
XTEST extension, as a user's would, at places laid out for a 1600x1000
window. Run it through tools/make-screenshots.sh, which gives it a virtual
display of its own.

    make-screenshots.py <build folder> <output folder>
"""
import ctypes
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

RATE = 48000
TEMPO = 96
TICKS = 960  # per quarter note
BARS = 8
SECONDS_PER_BEAT = 60.0 / TEMPO
WINDOW_WAIT_S = float(os.environ.get("TARNVELLE_SCREENSHOT_WAIT_S", "90"))


# ------------------------------------------------------------ demo material

def write_wav(path, seconds, sample):
    frames = int(seconds * RATE)
    data = bytearray()
    for i in range(frames):
        left, right = sample(i / RATE)
        data += struct.pack("<hh", int(max(-1, min(1, left)) * 32000), int(max(-1, min(1, right)) * 32000))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(data))


def drums(t):
    beat = t / SECONDS_PER_BEAT
    phase = (beat % 1.0) * SECONDS_PER_BEAT
    kick = math.sin(2 * math.pi * 55 * phase * (1 + 2 * math.exp(-phase * 30))) * math.exp(-phase * 9)
    half = ((beat + 0.5) % 1.0) * SECONDS_PER_BEAT
    hat = (random.random() * 2 - 1) * math.exp(-half * 60) * 0.35
    snare = 0.0
    if int(beat) % 2 == 1:
        snare = (random.random() * 2 - 1) * math.exp(-phase * 18) * 0.6
    v = 0.8 * kick + hat + snare
    return v, v


BASS_LINE = [40, 40, 43, 45, 38, 38, 43, 45]  # one note a bar, MIDI pitches


def bass(t):
    bar = int(t / (4 * SECONDS_PER_BEAT)) % len(BASS_LINE)
    f = 440 * 2 ** ((BASS_LINE[bar] - 69) / 12)
    beat_phase = (t / SECONDS_PER_BEAT) % 1.0
    env = 0.4 + 0.6 * math.exp(-beat_phase * 4)
    v = env * (0.7 * math.sin(2 * math.pi * f * t) + 0.25 * math.sin(4 * math.pi * f * t))
    return v * 0.8, v * 0.8


def pad(t):
    bar = int(t / (4 * SECONDS_PER_BEAT)) % len(BASS_LINE)
    root = BASS_LINE[bar] + 24
    swell = 0.5 + 0.5 * math.sin(2 * math.pi * t / (4 * SECONDS_PER_BEAT) - math.pi / 2)
    left = right = 0.0
    for k, step in enumerate((0, 4, 7, 11)):
        f = 440 * 2 ** ((root + step - 69) / 12)
        left += math.sin(2 * math.pi * f * t + k)
        right += math.sin(2 * math.pi * f * 1.003 * t + k)
    return 0.18 * swell * left, 0.18 * swell * right


def vocal(t):
    # A wandering voice-like line that rests between phrases.
    phrase = (t / (2 * SECONDS_PER_BEAT)) % 4.0
    if phrase > 3.2:
        return 0.0, 0.0
    f = 330 * (1 + 0.06 * math.sin(2 * math.pi * 0.7 * t)) * (1 + 0.01 * math.sin(2 * math.pi * 5.5 * t))
    env = min(1.0, phrase * 4) * min(1.0, (3.2 - phrase) * 4)
    v = env * 0.5 * (math.sin(2 * math.pi * f * t) + 0.3 * math.sin(6 * math.pi * f * t))
    return v, v * 0.9


MELODY = [  # (beat, length in beats, pitch, velocity)
    (0, 1, 64, 96), (1, 0.5, 67, 80), (1.5, 0.5, 69, 84), (2, 2, 71, 100),
    (4, 1, 69, 90), (5, 1, 67, 76), (6, 1.5, 64, 92), (7.5, 0.5, 62, 70),
    (8, 1, 64, 98), (9, 0.5, 67, 82), (9.5, 0.5, 71, 86), (10, 1, 72, 104),
    (11, 1, 71, 88), (12, 3, 69, 96), (15, 1, 67, 72),
]


def demo_session(folder, driver):
    random.seed(7)
    seconds = BARS * 4 * SECONDS_PER_BEAT
    files = {}
    for name, sample in (("Drums", drums), ("Bass", bass), ("Pad", pad), ("Vocal", vocal)):
        path = os.path.join(folder, f"{name}.wav")
        write_wav(path, seconds, sample)
        files[name] = path

    master = {"id": "master", "type": "master", "name": "Master", "color": "ef4444", "channelCount": 2,
              "muted": False, "solo": False, "gainDb": 0, "pan": 0}
    colours = {"Drums": "f59e0b", "Bass": "10b981", "Pad": "6366f1", "Vocal": "ec4899", "Keys": "06b6d4"}
    mix = {"Drums": (-2.0, 0.0), "Bass": (-4.0, -0.1), "Pad": (-9.0, 0.3), "Vocal": (-3.0, 0.0), "Keys": (-6.0, -0.35)}
    tracks, clips, regions = [master], [], []
    end = BARS * 4 * TICKS
    for n, name in enumerate(("Drums", "Bass", "Pad", "Vocal"), start=1):
        gain, pan = mix[name]
        tracks.append({"id": str(n), "type": "audio", "name": name, "color": colours[name], "channelCount": 2,
                       "muted": False, "solo": False, "gainDb": gain, "pan": pan})
        clips.append({"id": f"clip-{name.lower()}", "path": files[name]})
        # The vocal comes in after the first half.
        start = end // 2 if name == "Vocal" else 0
        regions.append({"id": f"region-{name.lower()}", "trackId": str(n), "clipId": f"clip-{name.lower()}",
                        "start": {"ticks": start}, "end": {"ticks": end}, "color": colours[name],
                        "clipStartOffset": {"ticks": start}})
    gain, pan = mix["Keys"]
    tracks.append({"id": "5", "type": "midi", "name": "Keys", "color": colours["Keys"], "channelCount": 2,
                   "muted": False, "solo": False, "gainDb": gain, "pan": pan})
    notes = [{"id": f"n{i}", "pitch": p, "startTicks": int(b * TICKS), "durationTicks": int(l * TICKS),
              "velocity": v, "channel": 0} for i, (b, l, p, v) in enumerate(MELODY)]
    regions.append({"id": "region-keys", "trackId": "5", "start": {"ticks": 4 * 4 * TICKS}, "end": {"ticks": end},
                    "color": colours["Keys"], "midiNotes": notes})
    markers = [{"id": "marker-intro", "name": "Intro", "positionTicks": 0},
               {"id": "marker-verse", "name": "Verse", "positionTicks": 4 * 4 * TICKS}]
    document = {"version": 1, "name": "Demo", "tempo": TEMPO, "timeSignature": {"numerator": 4, "denominator": 4},
                "metronomeEnabled": False, "countInEnabled": False, "loopEnabled": False, "playheadTicks": 0,
                "tracks": tracks, "buses": [], "sends": [], "clips": clips, "regions": regions, "markers": markers}
    make_peaks(driver, document)
    path = os.path.join(folder, "Demo.tvs")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1)
    return path


def make_peaks(driver, document):
    """Has the engine write the clips' waveform peaks beside the settings, as
    importing the files in the program would have, through the bridge driver
    (the real main window without its page) under the same HOME."""
    tracks = [t for t in document["tracks"] if t["type"] != "master"]
    lines = [{"driver": "newEdit"},
             {"method": "session.hydrate", "id": "hydrate", "params": {"tracks": tracks}, "waitMs": 60000},
             {"method": "session.hydrateFinalize", "id": "finalize", "params": {"generation": 1}, "waitMs": 60000}]
    for c in document["clips"]:
        lines.append({"method": "clips.import", "id": c["id"], "params": {"filePath": c["path"], "clipId": c["id"]},
                      "waitMs": 60000})
    for r in document["regions"]:
        if "clipId" in r:
            lines.append({"method": "regions.create", "id": r["id"], "waitMs": 60000,
                          "params": {"trackId": r["trackId"], "regionId": r["id"], "clipId": r["clipId"],
                                     "startTicks": r["start"]["ticks"], "endTicks": r["end"]["ticks"]}})
    lines.append({"method": "regions.generateAllWaveformPeaks", "id": "peaks", "params": {"peakIntervalMs": 20},
                  "waitMs": 120000})
    result = subprocess.run([driver], input="".join(json.dumps(l) + "\n" for l in lines), capture_output=True,
                            text=True, env=os.environ)
    for line in result.stdout.splitlines():
        if line.startswith("{"):
            reply = json.loads(line)
            if reply.get("kind") == "reply" and reply["reply"].get("id") == "peaks":
                written = (reply.get("resource") or reply["reply"]["result"]).get("peakFiles", {})
                if len(written) == len(document["clips"]):
                    return
                sys.exit(f"the driver wrote peaks for {sorted(written)} only")
    sys.exit(f"the driver made no peaks (exit {result.returncode}):\n{result.stdout[-2000:]}\n{result.stderr[-2000:]}")


# ------------------------------------------------------------ X input

class XInput:
    """Keys and clicks through XTEST, sent to whatever the pointer is over."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            sys.exit("no X display to send input to")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.2)

    def click(self, x, y):
        self.move(x, y)
        for down in (1, 0):
            self.xtst.XTestFakeButtonEvent(self.display, 1, down, 0)
            self.x11.XFlush(self.display)
            time.sleep(0.05)
        time.sleep(0.3)

    def key(self, name, times=1):
        """Presses and lets go of the key an X key name names ("x", "Tab",
        "Return", "Escape"), `times` times, for whichever window has the keyboard."""
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(name.encode()))
        for _ in range(times):
            for down in (1, 0):
                self.xtst.XTestFakeKeyEvent(self.display, code, down, 0)
                self.x11.XFlush(self.display)
                time.sleep(0.05)
            time.sleep(0.2)

    def double_click(self, x, y):
        self.move(x, y)
        for down in (1, 0, 1, 0):
            self.xtst.XTestFakeButtonEvent(self.display, 1, down, 0)
            self.x11.XFlush(self.display)
            time.sleep(0.04)
        time.sleep(0.3)


# ------------------------------------------------------------ pictures

def windows():
    """Top-level mapped windows with a title: (title, x, y, width, height)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    found = []
    for line in tree.splitlines():
        line = line.strip()
        if not line.startswith("0x") or '"' not in line:
            continue
        wid, title = line.split()[0], line.split('"')[1]
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        values = {}
        for row in info.splitlines():
            if ":" in row:
                k, v = row.strip().split(":", 1)
                values[k.strip()] = v.strip()
        if values.get("Map State") != "IsViewable":
            continue
        found.append((title, wid, int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                      int(values["Width"]), int(values["Height"])))
    return found


def capture(target, geometry=None):
    command = ["import", "-window", "root"]
    if geometry:
        _, _, x, y, w, h = geometry
        command += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
    # A palette of 256 colours keeps the pictures small; the page's flat
    # colours survive it.
    command += ["-colors", "256", "-define", "png:compression-level=9", "PNG8:" + target]
    subprocess.run(command, check=True)
    print(f"{target}: {os.path.getsize(target) // 1024} KB")


def colours(geometry):
    text = subprocess.run(["import", "-window", "root", "-crop", "{4}x{5}+{2}+{3}".format(*geometry), "+repage",
                           "-format", "%k", "info:"], capture_output=True, text=True).stdout.strip()
    return int(text or 0)


def wait_for(condition, what, ceiling=WINDOW_WAIT_S):
    end = time.monotonic() + ceiling
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.5)
    sys.exit(f"gave up waiting for {what}; windows: {windows()}")


def main_window():
    for w in windows():
        if w[0] == "Tarnvelle Pro" and w[4] > 800:  # not the splash
            return w
    return None


def settled(geometry, quiet=2.0):
    """Waits until two pictures of the window taken `quiet` seconds apart agree."""
    previous = None
    end = time.monotonic() + WINDOW_WAIT_S
    while time.monotonic() < end:
        shot = subprocess.run(["import", "-window", "root", "-crop", "{4}x{5}+{2}+{3}".format(*geometry), "+repage",
                               "-scale", "25%", "gray:-"], capture_output=True).stdout
        if previous is not None and shot == previous:
            return
        print("  (still changing)")
        previous = shot
        time.sleep(quiet)


def main():
    build, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    app, driver = os.path.join(build, "TarnvellePro"), os.path.join(build, "bridge_driver")
    os.makedirs(out, exist_ok=True)
    home = tempfile.mkdtemp(prefix="tarnvelle-screenshots-")
    try:
        folder = os.path.join(home, "Music", "Demo")
        os.makedirs(folder)
        tmp = os.path.join(home, "tmp")
        os.makedirs(tmp)
        # ALSA's null device, so the session opens without sound hardware.
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n")
        env = dict(os.environ, HOME=home, TMPDIR=tmp)
        env.pop("XDG_CONFIG_HOME", None)
        os.environ.update(env)
        os.environ.pop("XDG_CONFIG_HOME", None)
        session = demo_session(folder, driver)
        # On a busy machine the page can ask for the waveforms before it knows
        # the session's files, and then shows none: start the program again.
        for attempt in range(1, 4):
            log = open(os.path.join(home, f"app-{attempt}.log"), "w")
            process = subprocess.Popen([app, session], env=env, stdout=log, stderr=subprocess.STDOUT, cwd=folder)
            try:
                done = take_pictures(out)
            finally:
                process.terminate()
                try:
                    process.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    process.kill()
            if done:
                return
            print(f"attempt {attempt}: the session was not drawn whole; starting again")
        sys.exit("the session was never drawn whole; no pictures written")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def stat(geometry, box, what):
    x, y, w, h = box
    text = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{geometry[2] + x}+{geometry[3] + y}",
                           "+repage", "-format", f"%[fx:{what}]", "info:"], capture_output=True, text=True).stdout
    return float(text.strip() or 0)


# Places in a 1600x1000 window: the buttons of the start-up notices (the
# update banner every build but the AppImage shows, and a waiting problem
# report when the start was slow), the body of the Drums region and of the
# Keys region. A button's box is much brighter than the dark timeline beneath
# it; a drawn waveform varies far more than a region still loading or marked
# "No waveform".
DISMISS = (1010, 100, 85, 25)
NOT_NOW = (1410, 920, 80, 25)
DRUMS_BODY = (500, 140, 900, 30)


def session_ready(x, geometry):
    """Closes the notices as they come; true once the session is fully drawn."""
    ready = True
    for box in (DISMISS, NOT_NOW):
        if stat(geometry, box, "mean") > 0.22:
            x.click(geometry[2] + box[0] + box[2] // 2, geometry[3] + box[1] + box[3] // 2)
            x.move(geometry[2] + 1590, geometry[3] + 990)
            ready = False
    return ready and stat(geometry, DRUMS_BODY, "standard_deviation") > 0.07


def take_pictures(out):
    """The three pictures; false when the session was never drawn whole."""
    x = XInput()
    geometry = wait_for(main_window, "the main window")
    _, _, left, top, width, height = geometry
    if (width, height) != (1600, 1000):
        sys.exit(f"the main window is {width}x{height}; the clicks below are placed for 1600x1000")
    x.move(left + 1590, top + 990)
    end = time.monotonic() + WINDOW_WAIT_S
    while not session_ready(x, geometry):
        if time.monotonic() > end:
            return False
        time.sleep(1)
    # The banner can come late: once more after a pause.
    time.sleep(3)
    if not session_ready(x, geometry):
        return False
    # A notice that closed just before its click lets the click seek the
    # ruler: the play head goes back to the start.
    x.click(left + 29, top + 59)      # "Go to start"
    x.move(left + 1590, top + 990)
    settled(geometry)
    capture(os.path.join(out, "main-window.png"), geometry)

    x.click(left + 1559, top + 59)    # "Mix"
    x.move(left + 1590, top + 990)
    settled(geometry)
    capture(os.path.join(out, "mixer.png"), geometry)
    x.click(left + 1494, top + 59)    # "Arrange"

    x.double_click(left + 1300, top + 386)  # the Keys track's MIDI region
    editor = wait_for(lambda: next((w for w in windows() if w[1] != geometry[1] and w[4] > 300), None),
                      "the MIDI editor window")
    # Its page loads after the window maps: wait until it shows more than a
    # blank surface, then for a still picture.
    wait_for(lambda: colours(editor) > 32, "the MIDI editor's page")
    # The grid is dark grey until the region's notes are drawn on it.
    try:
        wait_for(lambda: stat(editor, (75, 75, 870, 350), "maxima") > 0.4, "the notes in the MIDI editor", 30)
    except SystemExit as e:
        print(f"warning: {e}")
    settled(editor)
    capture(os.path.join(out, "midi-editor.png"), editor)
    return True


if __name__ == "__main__":
    main()
