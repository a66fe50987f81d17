#!/usr/bin/env python3
"""Previews, live streams, the capabilities and the platform rows of the app domain.

A relative preview path is refused and the preview state is still pushed; a
stream address that only looks like the loopback host is refused; the
launch id stays the same for the process; the capabilities object has its
53 keys; the local-storage mirror takes only the main page's texts.
"""
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import run_batch  # noqa: E402

REQUESTS = [
    {"method": "preview.play", "id": "relative", "params": {"filePath": "x.wav"}},
    {"method": "preview.stop", "id": "stop"},
    {"method": "preview.rewind", "id": "unknownPreview"},
    {"method": "liveStream.open", "id": "lookalike", "params": {"kind": "morwen", "url": "http://localhost.example.com/"}},
    {"method": "liveStream.open", "id": "relayRemote", "params": {"kind": "pellis", "pcmUrl": "http://remote.example/"}},
    {"method": "liveStream.play", "id": "ended", "params": {"streamId": "ls-9"}},
    {"method": "app.getPlatformInfo", "id": "info1"},
    {"method": "app.getPlatformInfo", "id": "info2"},
    {"method": "app.getResourceProviderRoot", "id": "root"},
    {"method": "getCapabilities", "id": "caps"},
    {"method": "app.mirrorLocalStorage", "id": "fromPlugin", "params": {"set": {"a": "1"}}, "source": "insert-7"},
    {"method": "app.mirrorLocalStorage", "id": "number", "params": {"set": {"a": 1}}},
    {"method": "app.mirrorLocalStorage", "id": "texts", "params": {"set": {"a": "1"}}},
]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def main(driver):
    with tempfile.TemporaryDirectory() as home:
        lines = run_batch(driver, REQUESTS, home)

    replies, order = {}, []
    for out in lines:
        if out["kind"] == "reply" and isinstance(out["reply"], dict):
            replies[out["reply"]["id"]] = out["reply"].get("result")
            order.append(("reply", out["reply"]["id"]))
        elif out["kind"] == "push":
            order.append(("push", out["event"]))
        elif out["kind"] == "noReply":
            failures.append(f"no reply to {out['id']}")

    def pushed_before(reply_id, event):
        at = order.index(("reply", reply_id)) if ("reply", reply_id) in order else 0
        start = max([i for i, o in enumerate(order[:at]) if o[0] == "reply"], default=-1) + 1
        return ("push", event) in order[start:at]

    check(replies.get("relative") == {"started": False, "error": "Preview file path must be absolute: x.wav"},
          f"relative preview path: {replies.get('relative')}")
    check(pushed_before("relative", "previewState"), f"a refused preview still pushes its state: {order}")
    check(replies.get("stop") is True and pushed_before("stop", "previewState"), f"stop: {replies.get('stop')}")
    check(replies.get("unknownPreview") == "error: unknown preview method: preview.rewind",
          f"unknown preview method: {replies.get('unknownPreview')}")
    check(replies.get("lookalike") == {"error": "Live streams must use https."},
          f"a host that only begins like the loopback: {replies.get('lookalike')}")
    check(replies.get("relayRemote") == {"decoder": "relay", "error": "Live streams must use https."},
          f"a plain-http relay: {replies.get('relayRemote')}")
    check(replies.get("ended") == {"started": False, "error": "The live stream has already ended."},
          f"no such stream: {replies.get('ended')}")

    info1, info2 = replies.get("info1") or {}, replies.get("info2") or {}
    check(info1.get("os") == "linux" and info1.get("arch") == "x86_64", f"platform: {info1}")
    check(re.fullmatch(r"[0-9a-f]{32}", str(info1.get("launchId"))) is not None, f"launch id: {info1}")
    check(info1.get("launchId") == info2.get("launchId"), f"one launch id per process: {info1} {info2}")
    check(replies.get("root") == {"url": "juce://juce.backend/"}, f"resource root: {replies.get('root')}")
    caps = replies.get("caps")
    check(isinstance(caps, dict) and len(caps) == 53, f"53 capabilities: {caps}")

    # A plug-in window's page is refused by the envelope before the branch sees it.
    check((replies.get("fromPlugin") or {}).get("error", {}).get("code") == "UNSUPPORTED",
          f"a plug-in window's storage: {replies.get('fromPlugin')}")
    check(replies.get("number") == {"error": {"code": "VALIDATION",
                                              "message": "replace or set must be an object of strings"}},
          f"a number in set: {replies.get('number')}")
    check(replies.get("texts") is True, f"texts are mirrored: {replies.get('texts')}")

    if failures:
        print("\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1])
