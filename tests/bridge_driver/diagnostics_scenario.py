#!/usr/bin/env python3
"""The report queue and the support-case files, played the way the page does.

A report the page queues is listed, written to a file and PUT with
"fs.uploadFile" to a loopback server, then acknowledged and gone from the
queue; a rejected upload quarantines its report at once. A support case
refuses unsafe ids and anything but a session file (the credentials file
included), prepares a gzip of the session that unpacks to its bytes, refuses
a session over the cap without leaving an archive, and the discard deletes
only the two prepared files.
"""
import gzip
import http.server
import json
import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import Checklist, ScenarioDriver  # noqa: E402

check = Checklist()


class Uploads(http.server.BaseHTTPRequestHandler):
    received = {}

    def do_PUT(self):  # noqa: N802 (the server's naming)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        Uploads.received[self.path] = body
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def error_of(result):
    error = result.get("error") if isinstance(result, dict) else None
    return (error.get("code"), error.get("message")) if isinstance(error, dict) else None


def session_bytes(size):
    out = bytearray()
    i = 0
    while len(out) < size:
        out += b'{"track": %d, "name": "Track %d"}\n' % (i, i % 97)
        i += 1
    return bytes(out[:size])


def main(executable):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Uploads)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]

    with tempfile.TemporaryDirectory() as home:
        config = os.path.join(home, ".config", "Tarnvelle Pro")
        env = dict(os.environ, HOME=home, TARNVELLE_DRIVER_DIAGNOSTICS="1")
        driver = ScenarioDriver(executable, env, wait_ms=30000)
        try:
            # The page's own report, listed, uploaded and acknowledged.
            queued = driver.request("diagnostics.enqueueReport", "enqueue")
            # Always a snapshot reference: the driver hands back the stored text.
            check(queued in (True, "true"), "enqueueReport answers true at once: %r" % queued)
            reports = driver.request("diagnostics.getQueuedReports", "list")
            check(isinstance(reports, list) and len(reports) == 1
                  and reports[0].get("incidentType") == "frontend_diagnostic", "one frontend_diagnostic report: %r" % reports)
            report = reports[0] if reports else {}
            report_id = report.get("reportId", "")
            body_path = os.path.join(config, "upload-%s.json" % report_id)
            written = driver.request("fs.writeFile", "write", {"path": body_path, "contents": json.dumps(report)})
            check(isinstance(written, dict) and written.get("success") is True, "the page writes the report body: %r" % written)
            uploaded = driver.request("fs.uploadFile", "upload", {"localPath": body_path, "url": base + "/reports/" + report_id,
                                                                 "contentType": "application/json"})
            check(isinstance(uploaded, dict) and uploaded.get("success") is True, "upload: %r" % uploaded)
            sent = Uploads.received.get("/reports/" + report_id)
            check(sent is not None and json.loads(sent).get("reportId") == report_id, "the server got the report")
            check(driver.request("diagnostics.acknowledgeQueuedReport", "ack", {"reportId": report_id}) is True,
                  "acknowledged")
            check(driver.request("diagnostics.getQueuedReports", "list2") == [], "the queue is empty")
            gone = driver.request("diagnostics.getQueuedReport", "gone", {"reportId": report_id})
            check(gone in (None, "null"), "an acknowledged report is not found: %r" % gone)

            # A rejected upload is quarantined at once.
            driver.request("diagnostics.enqueueReport", "enqueue2", {"incidentType": "frontend_diagnostic", "details": {"a": 1}})
            second = driver.request("diagnostics.getQueuedReports", "list3") or [{}]
            failed = driver.request("diagnostics.reportUploadFailed", "failed",
                                    {"reportId": second[0].get("reportId"), "kind": "rejected", "status": 400})
            check(failed == {"found": True, "quarantined": True, "countedFailures": 0, "reason": "rejected"},
                  "rejected: %r" % failed)

            # Support cases.
            refused_id = driver.request("diagnostics.prepareCaseUpload", "badId",
                                        {"caseId": "a/b", "sessionId": "s", "projectPath": "/x.tvs", "maxBytes": 100})
            check(error_of(refused_id) == ("INVALID_ARGUMENT", "caseId and sessionId are required"), "caseId a/b: %r" % refused_id)
            os.makedirs(config, exist_ok=True)
            with open(os.path.join(config, ".auth.json"), "w") as f:
                f.write('{"token": "secret"}')
            project = os.path.join(home, "Project")
            os.makedirs(project)
            with open(os.path.join(project, "notes.json"), "w") as f:
                f.write("{}")
            for name, path in (("credentials", os.path.join(config, ".auth.json")), ("notes", os.path.join(project, "notes.json"))):
                refused = driver.request("diagnostics.prepareCaseUpload", "refused-" + name,
                                         {"caseId": "c1", "sessionId": "s1", "projectPath": path, "maxBytes": 10000000})
                check(error_of(refused) == ("INVALID_ARGUMENT", "projectPath must be a project file"), "%s: %r" % (name, refused))

            session = session_bytes(5 * 1024 * 1024)
            session_path = os.path.join(project, "SESSION.JSON")
            with open(session_path, "wb") as f:
                f.write(session)
            ready = driver.request("diagnostics.prepareCaseUpload", "ready",
                                   {"caseId": "c1", "sessionId": "s1", "projectPath": session_path, "maxBytes": 10000000})
            check(isinstance(ready, dict) and ready.get("status") == "ready", "ready: %r" % ready)
            tvs = (ready or {}).get("tvsPath", "")
            crumbs = (ready or {}).get("breadcrumbsPath", "")
            check(tvs.endswith("/Diagnostics/case-uploads/case-c1.tvs.gz") and os.path.isfile(tvs), "archive path: " + tvs)
            if os.path.isfile(tvs):
                with gzip.open(tvs, "rb") as f:
                    check(f.read() == session, "the archive unpacks to the session's bytes")
            if os.path.isfile(crumbs):
                with open(crumbs) as f:
                    document = json.load(f)
                check(document.get("schema") == 2 and isinstance(document.get("events"), list), "breadcrumb document")
                check(any("bridge diagnostics" not in e for e in document.get("events", [])), "diagnostics calls are not breadcrumbs")

            too_large = driver.request("diagnostics.prepareCaseUpload", "tooLarge",
                                       {"caseId": "c2", "sessionId": "s1", "projectPath": session_path, "maxBytes": 1000})
            check(isinstance(too_large, dict) and too_large.get("status") == "too_large", "too large: %r" % too_large)
            check(not os.path.exists(os.path.join(config, "Diagnostics", "case-uploads", "case-c2.tvs.gz")),
                  "no archive left over the cap")

            count = driver.request("diagnostics.discardCaseUpload", "discard", {"paths": ["/etc/passwd", "x", tvs, crumbs]})
            check(count == 2, "discard deletes the two prepared files: %r" % count)
            check(os.path.isfile("/etc/passwd") and not os.path.exists(tvs), "only the case files went")
            check(driver.request("diagnostics.discardCaseUpload", "discardNone") == 0, "no paths: 0")
            check(driver.request("diagnostics.nonsense", "unknown") == "error: unknown method: diagnostics.nonsense",
                  "an unknown diagnostics method falls through")
        finally:
            driver.close()
            server.shutdown()
    return check.result("diagnostics scenario")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
