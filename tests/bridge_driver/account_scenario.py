#!/usr/bin/env python3
"""Links, reveal, sign-in, stored credentials and updates through the driver.

A fake xdg-open first on PATH logs each launch (and plays the browser for a
sign-in); a fake update feed runs on 127.0.0.1 over HTTPS with a certificate
made here, trusted only through the driver's CA seam. The clipboard is read
with xclip while the driver runs its message loop.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from driver_process import ScenarioDriver, scaled  # noqa: E402

FAKES = os.path.join(os.path.dirname(HERE), "services", "fakes")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


class Feed(http.server.BaseHTTPRequestHandler):
    zsync_url = ""

    def do_GET(self):
        if self.path.startswith("/pro/linux/x86_64/latest.json?"):
            body = json.dumps({"version": "1.2.0", "notesMarkdown": "New", "zsyncUrl": Feed.zsync_url}).encode()
            self.send_response(200)
        else:
            body = b""
            self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_feed(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Feed)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    Feed.zsync_url = f"https://127.0.0.1:{server.server_port}/r.zsync"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, cert


def launches(log):
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as f:
        return [json.loads(line)["args"] for line in f if '"args"' in line]


def wait_until(driver, condition, steps=200):
    for _ in range(steps):
        if condition():
            return True
        driver.send({"driver": "wait", "ms": 100})
        driver.send({"method": "update.getState", "id": "tick"})
        driver.wait_for(lambda l: ScenarioDriver.is_reply(l, "tick"))
    return condition()


def main(executable):
    with tempfile.TemporaryDirectory() as root:
        home, tmp, bin_folder = (os.path.join(root, n) for n in ("home", "tmp", "bin"))
        for folder in (home, tmp, bin_folder):
            os.makedirs(folder)
        os.symlink(os.path.join(FAKES, "xdg-open"), os.path.join(bin_folder, "xdg-open"))
        log = os.path.join(root, "xdg-open.log")
        server, cert = start_feed(root)
        env = dict(os.environ, HOME=home, TMPDIR=tmp, PATH=bin_folder + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                   FAKE_XDG_OPEN_LOG=log, FAKE_OAUTH_STEPS="favicon,redirect",
                   TARNVELLE_DRIVER_UPDATE_FEED=f"https://127.0.0.1:{server.server_port}/pro/linux",
                   TARNVELLE_DRIVER_UPDATE_CA=cert)
        env.pop("APPIMAGE", None)
        env.pop("APPDIR", None)
        item = os.path.join(home, "Exports", "mix.wav")
        os.makedirs(os.path.dirname(item))
        open(item, "wb").close()

        driver = ScenarioDriver(executable, env)
        try:
            # Links: one argument, no shell; other schemes open nothing.
            hostile = 'https://a/"$(touch p)"`touch q`'
            for i, url in enumerate([hostile, "file:///etc/passwd", "javascript:1", "", "mailto:x@y.z"]):
                check(driver.request("openExternalUrl", f"link{i}", {"url": url}) is None, f"openExternalUrl {url!r}")
            check(driver.request("openExternalUrl", "typed", {"url": 5}) is None, "a number as url")
            check(driver.request("fs.revealInFinder", "reveal", {"path": item}) is None, "reveal answers null")
            check(driver.request("fs.revealInFinder", "revealRelative", {"path": "Exports/mix.wav"}) is None, "relative reveal")
            wait_until(driver, lambda: len(launches(log)) >= 3)
            seen = launches(log)
            check([hostile] in seen, f"the hostile address arrives as one argument: {seen}")
            check(["mailto:x@y.z"] in seen, f"mailto opens: {seen}")
            check([os.path.dirname(item)] in seen, f"reveal passes the item's folder: {seen}")
            check(len(seen) == 3, f"only the three launches: {seen}")
            for name in ("p", "q"):
                check(not os.path.exists(os.path.join(home, name)) and not os.path.exists(name), f"no file {name} appeared")

            # Updates: the feed offers 1.2.0; without an image the install is refused.
            check(driver.request("update.check", "check") is True, "update.check answers true")
            wait_until(driver, lambda: any(p["event"] == "updateState" and p["data"]["status"] == "available"
                                           for p in driver.pushes))
            states = [p["data"]["status"] for p in driver.pushes if p["event"] == "updateState"]
            check(states[:2] == ["checking", "available"], f"checking then available: {states}")
            state = driver.request("update.getState", "state")
            check(state.get("availableVersion") == "1.2.0" and state.get("releaseNotes") == "New", f"state: {state}")
            check(driver.request("update.updateNow", "now") is True, "update.updateNow answers true")
            state = driver.request("update.getState", "state2")
            check(state.get("status") == "error" and state.get("error") == "Automatic updates require the AppImage build.",
                  f"no image, no install: {state}")
            check(driver.request("update.copyDebugData", "copy") is True, "copyDebugData answers true")
            # The driver answers the X server's selection requests only while
            # it runs its message loop: read while it waits.
            # xclip runs beside the driver's waits (run after them, it can
            # ask while no loop runs and wait for nothing).
            clip = ""
            deadline = time.monotonic() + scaled(60)
            while not clip and time.monotonic() < deadline:
                reader = subprocess.Popen(["xclip", "-o", "-selection", "clipboard"], stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL)
                while reader.poll() is None and time.monotonic() < deadline:
                    driver.send({"driver": "wait", "ms": 200})
                    time.sleep(0.2)
                if reader.poll() is None:
                    reader.kill()
                clip = reader.communicate()[0].decode("utf-8", "replace")
            check(clip.startswith("Tarnvelle Pro update debug data\n"), f"clipboard: {clip[:80]!r}")
            check("error=Automatic updates require the AppImage build." in clip, "the error is in the debug data")
            check(driver.request("update.dismiss", "dismiss") is True, "dismiss")

            # Sign-in: one authCallback from the browser's redirect.
            check(driver.request("auth.startGoogleOAuth", "signIn") == {"started": True}, "sign-in starts")
            wait_until(driver, lambda: any(p["event"] == "authCallback" for p in driver.pushes))
            driver.send({"driver": "wait", "ms": 500})
            check(driver.request("getCapabilities", "caps") is not None, "capabilities")
            callbacks = [p["data"] for p in driver.pushes if p["event"] == "authCallback"]
            check(len(callbacks) == 1, f"exactly one authCallback: {callbacks}")
            if callbacks:
                data = callbacks[0]
                check(list(data.keys()) == ["code", "codeVerifier", "redirectUri"] and data["code"] == "a/b"
                      and len(data["codeVerifier"]) == 43 and data["redirectUri"].startswith("http://127.0.0.1:"),
                      f"authCallback: {data}")
            caps = driver.request("getCapabilities", "caps2")
            check(isinstance(caps, dict) and len(caps) == 53, f"53 capabilities: {caps}")

            # Stored credentials on the local-IO lane.
            check(driver.request("auth.saveState", "save", {"userId": "u", "email": "e@x"}) == {"success": True}, "save")
            stored = driver.request("auth.getStoredState", "read")
            check(stored.get("authenticated") is True and stored.get("userId") == "u", f"read: {stored}")
            check(driver.request("auth.clearState", "clear", {"reason": "expired", "email": "e@x"}) == {"success": True}, "clear")
            stored = driver.request("auth.getStoredState", "read2")
            check(stored.get("authenticated") is False and stored.get("lastSignOutReason", {}).get("code") == "expired",
                  f"signed out: {stored}")
            check(driver.request("auth.nope", "unknown") == "error: unknown auth method: auth.nope", "unknown auth method")
        finally:
            driver.close()
            server.shutdown()

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
