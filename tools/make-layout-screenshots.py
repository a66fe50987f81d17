#!/usr/bin/env python3
"""Pictures of the whole window at one screen size, to check that nothing is
cut off: the arrangement, the mixer and the audio settings.

A variant of make-screenshots.py (same demo session, same private HOME, same
clicks through XTEST) for screens of other sizes: the window fills the
screen, and the clicks go to places that keep their distance from the
window's left or right edge at any width. Run it through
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
        if shots.stat(geometry, box, "mean") > 0.22:
            x.click(geometry[2] + box[0] + box[2] // 2, geometry[3] + box[1] + box[3] // 2)
            x.move(geometry[2] + width - 10, geometry[3] + height - 10)
            closed = False
    return closed


def take_pictures(out):
    x = shots.XInput()
    geometry = shots.wait_for(shots.main_window, "the main window")
    _, _, left, top, width, height = geometry
    size = f"{width}x{height}"  # the window fills the screen
    park = (left + width - 10, top + height - 10)
    x.move(*park)
    # The Drums region's waveform, in the first track's lane.
    drums = (400, 130, width - 500, 30)
    end = time.monotonic() + shots.WINDOW_WAIT_S
    while not (notices_closed(x, geometry) and shots.stat(geometry, drums, "standard_deviation") > 0.07):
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

    x.click(left + width - 36, top + 60)  # "Mix", at the right end of the transport bar
    x.move(*park)
    shots.settled(geometry)
    shots.capture(os.path.join(out, f"mixer-{size}.png"), geometry)
    x.click(left + width - 36 - 60, top + 60)  # "Arrange"
    x.move(*park)

    x.click(left + 699, top + 17)  # "Audio" in the title bar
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
