#!/usr/bin/env python3
"""A generated-music stream through the bridge driver.

A loopback server stands in for the generation service and answers a POST
with a framed "application/x-tarnvelle-audio-stream" reply: metadata, PCM
audio and the result. "liveStream.open" with kind "morwen" must send the
page's body and headers (line breaks and colons taken out of them, so no
header of the page's making appears), push the preview state, then the
stream's "liveStream" events and exactly one "liveStreamDone".

Usage: live_stream_scenario.py <bridge_driver>
"""
import http.server
import itertools
import json
import os
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import Checklist, ScenarioDriver, scaled  # noqa: E402

STREAM_TYPE = "application/x-tarnvelle-audio-stream"
RATE = 44100
FRAMES = RATE // 2


def frame(kind, payload):
    return struct.pack(">BI", kind, len(payload)) + payload


def stream_body():
    pcm = b"".join(struct.pack("<hh", (i % 200) * 50, -(i % 200) * 50) for i in range(FRAMES))
    return (frame(1, json.dumps({"sampleRate": RATE, "channels": 2, "title": "Song"}).encode())
            + frame(2, pcm[: len(pcm) // 2]) + frame(2, pcm[len(pcm) // 2:])
            + frame(3, json.dumps({"songId": 7}).encode()))


class Generator(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        Generator.requests.append({"path": self.path, "headers": list(self.headers.items()), "body": body})
        reply = stream_body()
        self.send_response(200)
        self.send_header("Content-Type", STREAM_TYPE)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def main(driver_path):
    check = Checklist()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Generator)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/generate" % server.server_address[1]

    with tempfile.TemporaryDirectory() as home:
        d = ScenarioDriver(driver_path, dict(os.environ, HOME=home))
        ticks = itertools.count()
        try:
            def count(event):
                return sum(1 for p in d.pushes if p.get("event") == event)

            headers = {"X-Token": "abc", "X-Evil:\r\nInjected": "v\r\nSet-Cookie: x"}
            reply = d.request("liveStream.open", "open", {"kind": "morwen", "url": url, "body": "{\"prompt\":\"p\"}",
                                                          "headers": headers})
            check(isinstance(reply, dict) and str(reply.get("streamId", "")).startswith("ls-") and "error" not in reply,
                  "the stream opens: %s" % reply)
            check(count("previewState") >= 1, "the preview state was pushed with the open")

            deadline = time.monotonic() + scaled(60)
            while count("liveStreamDone") == 0 and time.monotonic() < deadline:
                d.send({"driver": "wait", "ms": 200})
                d.request("app.getPlatformInfo", "tick%d" % next(ticks))
            # A little longer: a second "done" would come on the next ticks.
            d.send({"driver": "wait", "ms": 400})
            d.request("app.getPlatformInfo", "last")

            events = [p["data"] for p in d.pushes if p.get("event") == "liveStream"]
            done = [p["data"] for p in d.pushes if p.get("event") == "liveStreamDone"]
            stream_id = reply.get("streamId") if isinstance(reply, dict) else None
            check(len(events) >= 1 and all(e.get("streamId") == stream_id for e in events),
                  "liveStream pushes of the stream: %d" % len(events))
            check(any(abs(float(e.get("receivedSec", 0)) - FRAMES / RATE) < 0.01 for e in events),
                  "the whole half second arrived: %s" % [e.get("receivedSec") for e in events])
            check(any((e.get("meta") or {}).get("title") == "Song" for e in events), "the metadata reached the page")
            check(len(done) == 1 and done[0].get("streamId") == stream_id and done[0].get("ok") is True
                  and done[0].get("status") == 200, "exactly one liveStreamDone: %s" % done)

            check(len(Generator.requests) == 1, "one request reached the service: %d" % len(Generator.requests))
            if Generator.requests:
                sent = Generator.requests[0]
                names = [name.lower() for name, _ in sent["headers"]]
                check(sent["body"] == b"{\"prompt\":\"p\"}", "the body was sent: %r" % sent["body"])
                check(("X-Token", "abc") in sent["headers"], "a plain header is sent as is: %s" % sent["headers"])
                check(("X-EvilInjected", "vSet-Cookie: x") in sent["headers"]
                      and "injected" not in names and "set-cookie" not in names,
                      "line breaks and colons are taken out: %s" % sent["headers"])
        finally:
            d.close()
            server.shutdown()
    return check.result("live stream scenario")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
