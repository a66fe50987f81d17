#!/usr/bin/env python3
"""The session's audio devices through the real main window on ALSA's null PCM.

Nothing is open until the page asks ("devices.prepareSessionAudio"); then the
readiness, driver settings and latency rows answer for the open device, a
calibration on the silent null capture ends with its failure result, and
"app.enterPicker" closes the devices again. Refusals answer in the user's words.
"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import run_batch  # noqa: E402

CALIBRATION_FAILURE = ("Could not detect calibration signal. Make sure your output is routed to your input "
                       "(e.g. headphones near microphone) and try again.")

REQUESTS = [
    {"driver": "newEdit"},
    {"method": "devices.getReadiness", "id": "closed"},
    {"method": "latency.calibrate", "id": "calibrateClosed"},
    {"method": "devices.setDriverType", "id": "nope", "params": {"driverType": "Nope"}},
    {"method": "devices.prepareSessionAudio", "id": "badRate", "params": {"sampleRate": {"x": 1}}},
    {"method": "devices.prepareSessionAudio", "id": "open", "params": {}},
    {"method": "devices.getReadiness", "id": "open2"},
    {"method": "devices.getDriverSettings", "id": "settings"},
    {"method": "devices.getAudio", "id": "audio"},
    {"method": "devices.setBufferSize", "id": "zero", "params": {"bufferSize": 0}},
    {"method": "latency.getInfo", "id": "info"},
    {"method": "latency.calibrate", "id": "calibrate"},
    {"driver": "wait", "ms": 1500},
    {"method": "devices.nope", "id": "unknown"},
    {"method": "app.enterPicker", "id": "picker"},
    {"method": "devices.getReadiness", "id": "closedAgain"},
]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def main(driver):
    with tempfile.TemporaryDirectory() as home:
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default {\n    type null\n}\nctl.!default {\n    type hw\n    card 0\n}\n")
        lines = run_batch(driver, REQUESTS, home)

    replies, pushes = {}, []
    for out in lines:
        if out["kind"] == "reply" and isinstance(out["reply"], dict):
            replies[out["reply"]["id"]] = out["reply"].get("result")
        elif out["kind"] == "push":
            pushes.append(out)
        elif out["kind"] == "noReply":
            failures.append(f"no reply to {out['id']}")

    def error(reply_id):
        reply = replies.get(reply_id)
        return reply.get("error") if isinstance(reply, dict) else None

    check(replies.get("closed", {}).get("audioReady") is False, f"nothing open at first: {replies.get('closed')}")
    check(error("calibrateClosed") == {"code": "INVALID_STATE", "message": "Open a session before calibrating latency."},
          f"calibration without a session: {replies.get('calibrateClosed')}")
    check(error("nope") == {"code": "INVALID_STATE",
                            "message": "The audio driver \"Nope\" isn't available on this computer."},
          f"unknown driver: {replies.get('nope')}")
    check((error("badRate") or {}).get("code") == "VALIDATION", f"an object as the rate: {replies.get('badRate')}")

    opened = replies.get("open") or {}
    check(opened.get("success") is True and opened.get("outputDeviceId"), f"the session opened: {opened}")
    check(list(opened)[:6] == ["success", "inputDeviceId", "outputDeviceId", "sampleRate", "sampleRateMismatch", "error"],
          f"result keys in order: {list(opened)}")
    check(replies.get("open2", {}).get("audioReady") is True, f"ready once open: {replies.get('open2')}")
    check(replies.get("settings", {}).get("currentDriverType") == "ALSA", f"driver: {replies.get('settings')}")
    audio = replies.get("audio") or []
    check(any(d.get("isDefault") and not d.get("isInput") for d in audio), f"the output in use is listed: {audio}")
    check(isinstance(replies.get("zero"), dict) and replies["zero"].get("currentBufferSize", 0) > 0,
          f"a zero buffer size changes nothing: {replies.get('zero')}")
    check("autoCompensationMs" in (replies.get("info") or {}), f"latency info: {replies.get('info')}")
    check(replies.get("calibrate") == {"started": True}, f"calibration started: {replies.get('calibrate')}")
    results = [p["data"] for p in pushes if p["event"] == "latencyCalibrationResult"]
    check(len(results) == 1 and results[0].get("success") is False and results[0].get("error") == CALIBRATION_FAILURE,
          f"a silent capture fails once it is full: {results}")
    check(replies.get("unknown") == "error: unknown devices method: devices.nope", f"unknown: {replies.get('unknown')}")
    check(replies.get("picker") is True, f"picker: {replies.get('picker')}")
    check(replies.get("closedAgain", {}).get("audioReady") is False, f"closed again: {replies.get('closedAgain')}")

    if failures:
        print("\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1])
