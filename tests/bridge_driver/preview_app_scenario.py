#!/usr/bin/env python3
"""Previews, live streams and the capabilities through the real main window.

A relative preview path is refused and the preview state is still pushed; a
stream address that only looks like the loopback host is refused; the
capabilities object has its 53 keys.
"""
import json
import os
import subprocess
import sys
import tempfile

REQUESTS = [
    {"method": "preview.play", "id": "relative", "params": {"filePath": "x.wav"}},
    {"method": "preview.stop", "id": "stop"},
    {"method": "preview.rewind", "id": "unknownPreview"},
    {"method": "liveStream.open", "id": "lookalike", "params": {"kind": "morwen", "url": "http://localhost.example.com/"}},
    {"method": "liveStream.open", "id": "relayRemote", "params": {"kind": "pellis", "pcmUrl": "http://remote.example/"}},
    {"method": "liveStream.play", "id": "ended", "params": {"streamId": "ls-9"}},
    {"method": "getCapabilities", "id": "caps"},
]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def main(driver):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        text = "\n".join(json.dumps(r) for r in REQUESTS) + "\n"
        run = subprocess.run([driver], input=text, capture_output=True, text=True, encoding="utf-8", env=env,
                             cwd=home, timeout=100)
    if run.returncode != 0:
        print(run.stderr)
        sys.exit(f"driver exited with {run.returncode}")

    replies, order = {}, []
    for line in run.stdout.splitlines():
        if not line.startswith("{"):
            continue
        out = json.loads(line)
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

    caps = replies.get("caps")
    check(isinstance(caps, dict) and len(caps) == 53, f"53 capabilities: {caps}")

    if failures:
        print("\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1])
