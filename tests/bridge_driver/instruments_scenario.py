#!/usr/bin/env python3
"""Sample content through the driver: statuses, installs over HTTPS, refusals.

The zone files come from a loopback HTTPS server on 127.0.0.1 whose
certificate is made here and trusted only through the driver's CA seam; it can
answer slowly, with 404, with a truncated body or not at all.
"""
import http.server
import io
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from driver_process import Checklist, ScenarioDriver, scaled  # noqa: E402

check = Checklist()


def wav_bytes(seconds=0.2, value=b"\x00\x20"):
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(value * int(44100 * seconds))
    return buffer.getvalue()


class Zones(http.server.BaseHTTPRequestHandler):
    requests = []
    body = wav_bytes()

    def do_GET(self):
        Zones.requests.append(self.path)
        path = self.path.split("?")[0]
        if path.startswith("/zones/"):
            self.send(200, Zones.body)
        elif path.startswith("/slow/"):
            # A big body, sent a little at a time.
            self.send_response(200)
            self.send_header("Content-Length", str(4 * 1024 * 1024))
            self.end_headers()
            try:
                for _ in range(4096):
                    self.wfile.write(b"\x00" * 1024)
                    self.wfile.flush()
                    time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
        elif path.startswith("/truncated/"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(Zones.body) * 2))
            self.end_headers()
            self.wfile.write(Zones.body)
            self.wfile.flush()
            self.close_connection = True
        else:
            self.send(404, b"")

    def send(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_server(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Zones)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, cert


def status_pushes(driver, instrument):
    return [p["data"] for p in driver.pushes if p["event"] == "sampleContentStatus" and p["data"]["id"] == instrument]


def wait_for_state(driver, instrument, states, steps=300):
    for i in range(steps):
        pushes = status_pushes(driver, instrument)
        if pushes and pushes[-1]["state"] in states:
            return pushes[-1]
        driver.send({"driver": "wait", "ms": 50})
        driver.send({"method": "transport.getState", "id": f"tick-{instrument}-{i}"})
        driver.wait_for(lambda l, i=i: ScenarioDriver.is_reply(l, f"tick-{instrument}-{i}"))
    pushes = status_pushes(driver, instrument)
    return pushes[-1] if pushes else None


def definition(base, paths, note=60):
    return {"zones": [{"url": base + p, "note": note + i} for i, p in enumerate(paths)]}


def main(executable):
    with tempfile.TemporaryDirectory() as root:
        home, tmp = os.path.join(root, "home"), os.path.join(root, "tmp")
        os.makedirs(home)
        os.makedirs(tmp)
        server, cert = start_server(root)
        base = f"https://127.0.0.1:{server.server_port}"
        content = os.path.join(home, ".config", "Tarnvelle Pro", "Content", "Instruments")
        env = dict(os.environ, HOME=home, TMPDIR=tmp, TARNVELLE_DRIVER_UPDATE_CA=cert)

        driver = ScenarioDriver(executable, env)
        try:
            # Statuses: at most 64, legacy ids answered under their own name.
            ids = [f"instrument-{i}" for i in range(70)]
            answer = driver.request("instruments.contentStatus", "many", {"ids": ids})
            check(isinstance(answer, list) and len(answer) == 64, f"70 ids answer 64 statuses ({len(answer)})")
            check([s["id"] for s in answer] == ids[:64], "the first 64 in request order")
            sax = driver.request("instruments.contentStatus", "sax", {"ids": ["alto-sax", "", "saxophone-alto"]})
            check(len(sax) == 2 and sax[0]["id"] == "alto-sax" and sax[0]["state"] == sax[1]["state"],
                  f"alto-sax answers with the state of saxophone-alto: {sax}")
            # Pushes carry the status current when delivered: "checking", or
            # already "missing" when the load ended first.
            check(status_pushes(driver, "saxophone-alto") and not status_pushes(driver, "alto-sax"),
                  f"pushes carry the canonical id: {status_pushes(driver, 'saxophone-alto')}")
            missing = wait_for_state(driver, "saxophone-alto", ("missing",))
            check(missing is not None, "an instrument never installed is missing")

            # Needing a connection shows on missing instruments.
            check(driver.request("instruments.setContentNeedsConnection", "needs",
                                 {"id": "alto-sax", "needsConnection": True}) == {}, "setContentNeedsConnection answers {}")
            marked = driver.request("instruments.contentStatus", "marked", {"ids": ["saxophone-alto"]})
            check(marked[0].get("needsConnection") is True, f"a missing instrument needs a connection: {marked}")
            check(driver.request("instruments.setContentNeedsConnection", "noId", {}) == {}, "no id answers {}")

            # An install over HTTPS: downloading in steps, then ready at 1.
            started = driver.request("instruments.installContent", "install",
                                     {"id": "test-keys", "definition": definition(base, ["/zones/a.wav", "/zones/b.wav"])})
            check(started == {"started": True}, f"installContent starts: {started}")
            ready = wait_for_state(driver, "test-keys", ("ready", "failed"))
            check(ready is not None and ready["state"] == "ready" and ready["progress"] == 1, f"ready at 1: {ready}")
            progress = [p["progress"] for p in status_pushes(driver, "test-keys") if p["state"] == "downloading"]
            # Each push carries the status current when it is delivered, so a
            # fast download may show only some of its steps.
            check(progress == sorted(progress) and all(p <= 0.95 + 1e-9 for p in progress),
                  f"downloading rises to 0.95 at most: {progress}")
            check(len([n for n in os.listdir(os.path.join(content, "test-keys")) if n.startswith("zone-")]) == 2,
                  "two zone files")

            before = len(Zones.requests)
            again = driver.request("instruments.installContent", "again",
                                   {"id": "test-keys", "definition": definition(base, ["/zones/a.wav", "/zones/b.wav"])})
            driver.send({"driver": "wait", "ms": 300})
            check(again == {"started": True} and len(Zones.requests) == before, "installing again sends no request")

            # Refusals.
            refusals = [
                (definition("http://127.0.0.1:1", ["/zones/a.wav"]), "The instrument's sample address is not usable"),
                ({"zones": [{"url": base + "/zones/a.wav", "note": 60}] * 129}, "The instrument has no samples to download"),
                ({"zones": [{"url": base + "/zones/a.wav", "note": 128}]}, "The instrument's sample note is out of range"),
            ]
            for i, (d, text) in enumerate(refusals):
                reply = driver.request("instruments.installContent", f"refused{i}", {"id": "refused", "definition": d})
                check(reply == {"started": False, "error": text}, f"refused with {text!r}: {reply}")

            # A 404 and a truncated body fail and leave no zone file.
            for name, path in (("gone", "/missing/a.wav"), ("cut", "/truncated/a.wav")):
                driver.request("instruments.installContent", name, {"id": name, "definition": definition(base, [path])})
                failed = wait_for_state(driver, name, ("ready", "failed"))
                check(failed is not None and failed["state"] == "failed" and failed.get("error", "").startswith("The download failed"),
                      f"{name} fails: {failed}")
                folder = os.path.join(content, name)
                leftovers = [n for n in os.listdir(folder) if n.startswith("zone-")] if os.path.isdir(folder) else []
                check(leftovers == [], f"{name} leaves no zone file: {leftovers}")

            reply = driver.request("instruments.foo", "foo")
            check(reply == "error: unknown method: instruments.foo", f"unknown instruments method: {reply!r}")

            # Quitting during a slow download ends it within the teardown limits.
            driver.request("instruments.installContent", "slow", {"id": "slow", "definition": definition(base, ["/slow/a.wav"])})
            driver.send({"driver": "wait", "ms": 300})
            quit_started = time.monotonic()
        finally:
            driver.close()
        check(time.monotonic() - quit_started < scaled(20), "the driver quits during a slow download")
        folder = os.path.join(content, "slow")
        leftovers = [n for n in os.listdir(folder) if n.startswith("zone-")] if os.path.isdir(folder) else []
        check(leftovers == [], f"the stopped download leaves no zone file: {leftovers}")
        server.shutdown()
    return check.result("BridgeDriver.Instruments")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
