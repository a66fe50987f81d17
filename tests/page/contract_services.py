"""Loopback stand-ins the recording session talks to: an HTTPS server (update
feed, sample zones, downloads, uploads, a framed generated-audio stream), a
fake zenity that answers each file dialog with the next scripted line, and
the fake xdg-open of the service tests."""
import http.server
import json
import os
import ssl
import struct
import subprocess
import threading
import wave
import io

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_XDG_OPEN = os.path.join(os.path.dirname(HERE), "services", "fakes", "xdg-open")

FAKE_ZENITY = """#!/bin/sh
d="$FAKE_ZENITY_DIR"
n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 )); echo $n > "$d/count"
sed -n "${n}p" "$d/answers"
exit 0
"""

STREAM_TYPE = "application/x-tarnvelle-audio-stream"


def wav_bytes(seconds=0.25, rate=44100):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"\x00\x10" * int(rate * seconds))
    return out.getvalue()


def stream_body():
    frames = 4410
    pcm = b"".join(struct.pack("<hh", (i % 200) * 50, -(i % 200) * 50) for i in range(frames))

    def frame(kind, payload):
        return struct.pack(">BI", kind, len(payload)) + payload
    return (frame(1, json.dumps({"sampleRate": 44100, "channels": 2, "title": "Song"}).encode())
            + frame(2, pcm) + frame(3, json.dumps({"songId": 7}).encode()))


class Handler(http.server.BaseHTTPRequestHandler):
    base = ""

    def _send(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/pro/linux/x86_64/latest.json"):
            self._send(200, json.dumps({"version": "1.2.0", "notesMarkdown": "New", "zsyncUrl": Handler.base + "/r.zsync"}).encode(),
                       "application/json")
        elif self.path.endswith(".wav"):
            self._send(200, wav_bytes(), "audio/wav")
        else:
            self._send(404, b"")

    def do_PUT(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self._send(200, b"{}", "application/json")

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self._send(200, stream_body(), STREAM_TYPE)

    def log_message(self, *args):
        pass


class TlsServer(http.server.ThreadingHTTPServer):
    """Shakes hands in each connection's own thread: a client that stalls in
    its handshake must not hold up the others."""
    context = None

    def finish_request(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


class Services:
    def __init__(self, root):
        self.root = root
        self.cert = os.path.join(root, "cert.pem")
        key = os.path.join(root, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", key, "-out", self.cert],
                       check=True, capture_output=True)
        self.https = TlsServer(("127.0.0.1", 0), Handler)
        self.https.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.https.context.load_cert_chain(self.cert, key)
        self.base = f"https://127.0.0.1:{self.https.server_port}"
        Handler.base = self.base
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.plain = f"http://127.0.0.1:{self.http.server_port}"
        for server in (self.https, self.http):
            threading.Thread(target=server.serve_forever, daemon=True).start()

        self.bin = os.path.join(root, "bin")
        os.makedirs(self.bin)
        os.symlink(FAKE_XDG_OPEN, os.path.join(self.bin, "xdg-open"))
        self.zenity_dir = os.path.join(root, "zenity")
        os.makedirs(self.zenity_dir)
        with open(os.path.join(self.bin, "zenity"), "w") as f:
            f.write(FAKE_ZENITY)
        os.chmod(os.path.join(self.bin, "zenity"), 0o755)
        self.answers = []

    def answer_dialogs(self, *paths):
        """The next dialogs answer these paths, one a dialog ("" dismisses)."""
        self.answers.extend(paths)
        with open(os.path.join(self.zenity_dir, "answers"), "w") as f:
            f.write("".join(p + "\n" for p in self.answers))

    def env(self):
        return {"PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                "FAKE_ZENITY_DIR": self.zenity_dir, "FAKE_XDG_OPEN_LOG": os.path.join(self.root, "xdg-open.log"),
                "FAKE_OAUTH_STEPS": "redirect",
                "TARNVELLE_DRIVER_UPDATE_FEED": self.base + "/pro/linux", "TARNVELLE_DRIVER_UPDATE_CA": self.cert}

    def close(self):
        for server in (self.https, self.http):
            server.shutdown()
