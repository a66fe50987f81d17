#!/usr/bin/env python3
"""A clip import checks its file's content beside the message thread.

A five-minute MP3 (made with lame) is imported and "transport.getState" sent
right after it: the state is answered first, the import after it with the
MP3's length. A corrupt MP3 and a float WAV of NaNs are still refused in the
same words, each with a request after it answered first, and the pool holds
only the MP3.

Before the check left the message thread, every import was answered before
the driver could even send the next request.

Usage: clip_import_scenario.py <bridge_driver>
"""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import Checklist, ScenarioDriver, missing_program, scaled  # noqa: E402
from bad_media_scenario import wav_bytes, write  # noqa: E402

RATE = 44100
MINUTES = 5


def long_mp3(folder):
    """Five minutes of a 441 Hz tone at half scale, as lame encodes it."""
    source = os.path.join(folder, "long.wav")
    period = b"".join(struct.pack("<h", int(16384 * (1 if i < 50 else -1))) for i in range(100))
    with wave.open(source, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(period * (RATE // 100 * 60 * MINUTES))
    target = os.path.join(folder, "long.mp3")
    subprocess.run(["lame", "--quiet", "-q", "9", "-b", "64", source, target], check=True, timeout=scaled(300))
    os.remove(source)
    return target


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    missing = missing_program("lame", "lame", "lame is not installed to encode the MP3")
    if missing is not None:
        return missing
    check = Checklist()

    with tempfile.TemporaryDirectory(prefix="tv-clip-import-") as folder:
        home, tmp, media = (os.path.join(folder, n) for n in ("home", "tmp", "media"))
        for path in (home, tmp, media):
            os.makedirs(path)
        mp3 = long_mp3(media)
        # MPEG frame headers with random bytes for their audio, and NaNs in a float WAV.
        generator = random.Random(0)
        noise = os.path.join(media, "noise.mp3")
        write(noise, b"".join(b"\xff\xfb\x90\x64" + generator.randbytes(413) for _ in range(190)))
        nans = os.path.join(media, "nans.wav")
        write(nans, wav_bytes(RATE, struct.pack("<4f", 0.25, float("nan"), float("inf"), -0.25) * 50, fmt=3, bits=32))

        d = ScenarioDriver(sys.argv[1], dict(os.environ, HOME=home, TMPDIR=tmp))
        try:
            d.send({"driver": "newEdit"})
            cases = [
                ("long", mp3, None),
                ("noise", noise, "Clip file has frames that fail to decode after 1.49 s: " + noise),
                ("nans", nans, "Clip file holds 100 samples that are not a finite number (NaN or infinity): " + nans),
            ]
            for clip_id, path, refusal in cases:
                d.seen.clear()
                # Sent without waiting for its answer, then a request of the message thread's own.
                d.send({"method": "clips.import", "id": "import-" + clip_id,
                        "params": {"filePath": path, "clipId": clip_id}, "waitMs": 0})
                state = d.request("transport.getState", "state-" + clip_id)
                check(isinstance(state, dict) and "position" in state, "transport.getState answers: " + json.dumps(state)[:200])
                imported_first = any(ScenarioDriver.is_reply(line, "import-" + clip_id) for line in d.seen)
                check(not imported_first, "%s: the request sent after the import is answered before it" % clip_id)
                # The driver runs its message loop only while it waits for something.
                line = None
                for _ in range(600):
                    line = next((l for l in d.seen if ScenarioDriver.is_reply(l, "import-" + clip_id)), None)
                    if line is not None:
                        break
                    d.send({"driver": "wait", "ms": 100})
                    d.request("app.getPlatformInfo", "poll")
                reply = (line or {}).get("reply", {}).get("result")
                if refusal is None:
                    check(isinstance(reply, dict) and reply.get("success") is True
                          and abs(float(reply.get("durationSec", 0)) - 60.0 * MINUTES) < 0.5
                          and reply.get("sampleRate") == RATE,
                          "the MP3 imports as five minutes: " + json.dumps(reply))
                else:
                    check(isinstance(reply, dict) and reply.get("success") is False and reply.get("error") == refusal,
                          "%s is refused in the same words: %s" % (clip_id, json.dumps(reply)))
            clips = d.request("clips.getAll", "clips")
            check(isinstance(clips, list) and [c.get("id") for c in clips] == ["long"],
                  "the pool holds only the MP3: " + json.dumps(clips)[:300])
        finally:
            d.close()

    return check.result("clip import")


if __name__ == "__main__":
    sys.exit(main())
