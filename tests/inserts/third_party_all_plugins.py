#!/usr/bin/env python3
"""Every plug-in of Debian's lsp-plugins-vst, iem-plugin-suite-vst,
zam-plugins (VST2 and VST3) and zynaddsubfx-vst through the bridge driver, as
a person would use it: scanned, put on a track playing a 3 s sound, three
parameters set, rendered, saved; then in a new driver process the saved
session reopened, its parameters compared and rendered again, and the insert
deleted. Prints one table row per plug-in and a summary line.

Too long for `make test` (about a second per plug-in and phase); run by hand
after tools/fetch-plugin-fixtures.sh:

    third_party_all_plugins.py <bridge_driver> <plug-in fixtures folder> [name filter]
"""
import json
import math
import os
import struct
import sys
import tempfile
import time
import wave
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import CallSession  # noqa: E402

TICKS_PER_SECOND = 1920  # 120 bpm, 960 ticks a beat
LIBRARIES = ("libmxml1", "liblo7", "libzita-convolver4", "libfftw3-single3")


def session(driver, env):
    return CallSession(driver, env, wait_ms=60000, forget_seen=True)


def call(s, method, params=None):
    return s.call(method, params, resolve=True, timeout=300)


def write_sound(path, seconds=3.0):
    """A stereo sweep with some noise-like harmonics, 16-bit 44.1 kHz."""
    rate = 44100
    frames = bytearray()
    for i in range(int(rate * seconds)):
        t = i / rate
        s = 0.3 * math.sin(2 * math.pi * (110 + 400 * t) * t) + 0.1 * math.sin(2 * math.pi * 3517 * t)
        v = int(max(-1.0, min(1.0, s)) * 32767)
        frames += struct.pack("<hh", v, v)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def read_render(path):
    with wave.open(path, "rb") as w:
        width, channels, count = w.getsampwidth(), w.getnchannels(), w.getnframes()
        data = w.readframes(count)
    if width == 3:
        values = [int.from_bytes(data[i:i + 3], "little", signed=True) / 8388608.0 for i in range(0, len(data), 3)]
    elif width == 2:
        values = [v / 32768.0 for v in struct.unpack("<%dh" % (len(data) // 2), data)]
    else:
        values = list(struct.unpack("<%df" % (len(data) // 4), data))
    return values


def rms(values):
    return math.sqrt(sum(v * v for v in values) / len(values)) if values else 0.0


def open_session(s, wav, inserts=None):
    document = {"tracks": [{"id": "101", "name": "Fx", "type": "audio", "channelCount": 2}]}
    if inserts:
        document["inserts"] = inserts
    hydrated = call(s, "session.hydrate", document)
    call(s, "clips.import", {"filePath": wav, "clipId": "c1"})
    call(s, "regions.create", {"trackId": "101", "regionId": "r1", "clipId": "c1", "startTicks": 0, "endTicks": 3 * TICKS_PER_SECOND})
    call(s, "session.hydrateFinalize", {"generation": hydrated.get("hydrationGeneration", 1)})


def render(s, folder, name):
    out = os.path.join(folder, name)
    os.makedirs(out, exist_ok=True)
    result = call(s, "bounce.mix", {"startTicks": 0, "endTicks": 3 * TICKS_PER_SECOND, "tailSeconds": 0, "outputDirectory": out,
                                   "bitDepth": 24})
    path = (result or {}).get("filePath") or (result or {}).get("path")
    if not path:
        files = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".wav")]
        path = max(files, key=os.path.getmtime) if files else None
    if not path:
        raise RuntimeError("no render: " + json.dumps(result)[:200])
    return read_render(path)


def main():
    driver, fixtures = sys.argv[1], os.path.abspath(sys.argv[2])
    only = sys.argv[3] if len(sys.argv) > 3 else ""
    folders = [os.path.join(fixtures, "lsp-plugins-vst/usr/lib/vst/lsp-plugins"),
               os.path.join(fixtures, "iem-plugin-suite-vst/usr/lib/x86_64-linux-gnu/iem-plugin-suite/vst"),
               os.path.join(fixtures, "zam-plugins/usr/lib/vst"), os.path.join(fixtures, "zam-plugins/usr/lib/vst3"),
               os.path.join(fixtures, "zynaddsubfx-vst/usr/lib/vst")]
    results = {}
    with tempfile.TemporaryDirectory() as root:
        home = os.path.join(root, "home")
        os.makedirs(os.path.join(home, ".config", "Tarnvelle Pro"))
        os.makedirs(os.path.join(home, "Tarnvelle Pro"))
        settings = ET.Element("PROPERTIES")
        ET.SubElement(settings, "VALUE", name="pluginSearchFolders", val="\n".join(folders))
        ET.ElementTree(settings).write(os.path.join(home, "Tarnvelle Pro", "Tarnvelle Pro.settings"), encoding="UTF-8",
                                       xml_declaration=True)
        libraries = ":".join(os.path.join(fixtures, l, "usr/lib/x86_64-linux-gnu") for l in LIBRARIES)
        env = dict(os.environ, HOME=home, TMPDIR=root, LD_LIBRARY_PATH=libraries)
        env.pop("XDG_CONFIG_HOME", None)
        wav = os.path.join(root, "sound.wav")
        write_sound(wav)
        project = os.path.join(root, "project", "Song.tvs")
        os.makedirs(os.path.dirname(project))

        # Phase 1: scan, insert, set, render, save.
        s = session(driver, env)
        saved = {}
        try:
            s.send({"driver": "newEdit"})
            started = time.monotonic()
            call(s, "plugins.scan")
            s.wait_for_push("pluginScanComplete", timeout=1200, step_ms=50, take=True)
            scan_seconds = time.monotonic() - started
            rows = [r for r in call(s, "plugins.getScanned") if any(r["filePath"].startswith(f) for f in folders)]
            rows = [r for r in rows if only.lower() in (r["name"] + r["filePath"]).lower()]
            rows.sort(key=lambda r: (r["format"], r["filePath"]))
            print(f"scanned {len(rows)} plug-ins in {scan_seconds:.1f} s", flush=True)
            for row in rows:
                key = row["format"] + " " + row["filePath"]
                entry = results.setdefault(key, {"name": row["name"], "format": row["format"], "file": row["filePath"]})
                try:
                    open_session(s, wav)
                    call(s, "inserts.create", {"trackId": "101", "pluginType": row["pluginId"], "insertId": "ins", "slotIndex": 0})
                    created = None
                    deadline = time.monotonic() + 60
                    while created is None and time.monotonic() < deadline:
                        for push in list(s.pushes):
                            if push["event"] in ("insertCreationSucceeded", "insertCreationFailed") and push["data"].get("insertId") == "ins":
                                created = push
                                s.pushes.remove(push)
                        if created is None:
                            s.send({"driver": "wait", "ms": 50})
                            call(s, "plugins.getScanStatus")
                    if created is None or created["event"] != "insertCreationSucceeded":
                        entry["result"] = "not created: " + json.dumps(created["data"] if created else None)[:120]
                        continue
                    schema = call(s, "inserts.getParameterSchema", {"insertId": "ins", "limit": 500}) or {}
                    parameters = [p for p in schema.get("parameters", []) if p.get("automatable", True)][:3]
                    entry["parameters"] = len(schema.get("parameters", []))
                    for p, value in zip(parameters, (0.3, 0.6, 0.8)):
                        call(s, "inserts.setParameter", {"insertId": "ins", "paramId": p["id"], "value": value})
                    before = call(s, "inserts.getById", {"insertId": "ins"})
                    entry["set"] = {p["id"]: (before.get("parameters") or {}).get(p["id"]) for p in parameters}
                    samples = render(s, root, "a-" + str(len(saved)))
                    entry["nan"] = any(v != v for v in samples)
                    entry["rms"] = rms(samples)
                    call(s, "session.setProjectPath", {"path": project})
                    insert = next(i for i in call(s, "inserts.getAll", {"includeExternalState": True}) if i.get("id") == "ins")
                    saved[key] = (insert, samples, before.get("parameters") or {})
                    call(s, "inserts.delete", {"insertId": "ins"})
                    call(s, "session.reset")
                except Exception as error:  # one plug-in's failure is its row
                    entry["result"] = "error: " + str(error)[:120]
        finally:
            s.close()

        # Phase 2: a new process reopens each saved insert.
        s = session(driver, env)
        try:
            s.send({"driver": "newEdit"})
            call(s, "session.setProjectPath", {"path": project})
            for key, (insert, samples, parameters) in saved.items():
                entry = results[key]
                try:
                    open_session(s, wav, [dict(insert, trackId="101")])
                    back = call(s, "inserts.getById", {"insertId": "ins"}) or {}
                    same = all(abs((back.get("parameters") or {}).get(k, -1) - v) < 1e-6 for k, v in parameters.items()
                               if isinstance(v, (int, float)))
                    again = render(s, root, "b-" + str(abs(hash(key))))
                    difference = max((abs(a - b) for a, b in zip(samples, again)), default=0.0)
                    entry["reopened"] = bool(back.get("id")) and not back.get("unavailable")
                    entry["sameParameters"] = same
                    entry["renderDifference"] = difference
                    deleted = call(s, "inserts.delete", {"insertId": "ins"})
                    entry["deleted"] = deleted is not None
                    call(s, "session.reset")
                    ok = entry["reopened"] and same and not entry.get("nan")
                    entry["result"] = "ok" if ok else "differs"
                except Exception as error:
                    entry["result"] = "error: " + str(error)[:120]
        finally:
            s.close()

    print("| format | plug-in | parameters | rms | reopened | same parameters | render difference | result |")
    print("|---|---|---|---|---|---|---|---|")
    counts = {}
    for key in sorted(results, key=lambda k: (results[k]["format"], results[k]["name"].lower())):
        e = results[key]
        counts[e.get("result", "?").split(":")[0]] = counts.get(e.get("result", "?").split(":")[0], 0) + 1
        print(f"| {e['format']} | {e['name']} | {e.get('parameters', '')} | {e.get('rms', 0):.4f} | {e.get('reopened', '')} | "
              f"{e.get('sameParameters', '')} | {e.get('renderDifference', 0):.2e} | {e.get('result', '?')} |")
    print(", ".join(f"{n} {k}" for k, n in sorted(counts.items())))
    return 0 if all(e.get("result") == "ok" for e in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
