#!/usr/bin/env python3
"""Pictures of the whole window at one screen size, to check that nothing is
cut off: the arrangement, the mixer and the audio settings.

A variant of make-screenshots.py (same demo session, same private HOME, same
clicks through XTEST) for screens of other sizes: the window fills the
screen, clicks go to places that keep their distance from the window's left
edge at any width, and the views are reached by their keys. Run it through
tools/make-layout-screenshots.sh, which gives it a virtual display of each
size.

    make-layout-screenshots.py <build folder> <output folder>
"""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("screenshots", os.path.join(here, "make-screenshots.py"))
shots = importlib.util.module_from_spec(spec)
spec.loader.exec_module(shots)


def notices_closed(x, geometry):
    """Closes the start-up notices as they come (the update banner's Dismiss
    keeps its place from the left, a waiting problem report's Not now from the
    bottom right corner); true once none was showing."""
    _, _, _, _, width, height = geometry
    closed = True
    for box in ((1010, 100, 85, 25), (width - 190, height - 80, 80, 25)):
        # A place beyond a narrow window's edge has no button (its picture reads as white).
        if box[0] + box[2] > width:
            continue
        if shots.stat(geometry, box, "mean") > 0.22:
            x.click(geometry[2] + box[0] + box[2] // 2, geometry[3] + box[1] + box[3] // 2)
            x.move(geometry[2] + width - 10, geometry[3] + height - 10)
            closed = False
    return closed


def lanes_drawn(geometry):
    """Whether the Drums region's waveform, in the first track's lane, is
    drawn: the lane lies lower when the transport bar takes two lines."""
    width = geometry[4]
    return any(shots.stat(geometry, (400, top, width - 500, 30), "standard_deviation") > 0.07 for top in (130, 172))


def take_pictures(out):
    x = shots.XInput()
    geometry = shots.wait_for(shots.main_window, "the main window")
    _, _, left, top, width, height = geometry
    size = f"{width}x{height}"  # the window fills the screen
    park = (left + width - 10, top + height - 10)
    x.move(*park)
    end = time.monotonic() + shots.WINDOW_WAIT_S
    while not (notices_closed(x, geometry) and lanes_drawn(geometry)):
        if time.monotonic() > end:
            return False
        time.sleep(1)
    time.sleep(3)  # a banner that comes late
    if not notices_closed(x, geometry):
        time.sleep(1)
    x.click(left + 29, top + 60)  # "Go to start"
    x.move(*park)
    shots.settled(geometry)
    shots.capture(os.path.join(out, f"main-window-{size}.png"), geometry)

    # The views by their keys, wherever the bar puts their buttons: X for the
    # mixer and back; the audio settings are the seventh control Tab reaches.
    x.key("x")
    shots.settled(geometry)
    shots.capture(os.path.join(out, f"mixer-{size}.png"), geometry)
    x.key("x")
    x.click(left + width // 2, top + height - 12)  # the status bar: nothing keeps the keyboard
    x.key("Tab", 7)
    x.key("Return")
    x.move(*park)
    shots.settled(geometry)
    shots.capture(os.path.join(out, f"audio-settings-{size}.png"), geometry)
    return True


def main():
    build, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    app, driver = os.path.join(build, "TarnvellePro"), os.path.join(build, "bridge_driver")
    os.makedirs(out, exist_ok=True)
    home = tempfile.mkdtemp(prefix="tarnvelle-layout-screenshots-")
    try:
        folder = os.path.join(home, "Music", "Demo")
        os.makedirs(folder)
        tmp = os.path.join(home, "tmp")
        os.makedirs(tmp)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n")
        env = dict(os.environ, HOME=home, TMPDIR=tmp)
        env.pop("XDG_CONFIG_HOME", None)
        os.environ.update(env)
        os.environ.pop("XDG_CONFIG_HOME", None)
        session = shots.demo_session(folder, driver)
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


if __name__ == "__main__":
    main()
