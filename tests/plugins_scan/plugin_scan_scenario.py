#!/usr/bin/env python3
"""A plug-in scan through the bridge driver, which is its own scan worker.

Under a fresh HOME whose settings list Dragonfly's VST2 folder and a folder
holding copies of the gain, crash-in-constructor, hanging and factory-less
VST3 test plug-ins (the per-file time-out lowered), "plugins.scan" answers
at once, every file gets two progress pushes, and the completion push counts
them all. The debug logs show each outcome, the engine's blacklist keeps no
scan failure, the scanned list holds the gain and the four reverbs, the
failure memory counts the crash once per process, no worker is left a
zombie, and the process lives on.

    plugin_scan_scenario.py <bridge_driver> <vst3 folder> <lxvst folder>
"""
import os
import shutil
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import DriverProcess, scaled  # noqa: E402

PLUGINS = ["TestGain", "TestCrashOnLoad", "TestHangOnLoad", "TestNoFactory"]


def zombies_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                status = f.read()
        except OSError:
            continue
        if f"\nPPid:\t{pid}\n" in status and "\nState:\tZ" in status:
            found.append(status.split("\n", 1)[0])
    return found


class Session:
    def __init__(self, driver, env):
        self.driver = DriverProcess(driver, env)
        self.next_id = 0
        self.pushes = []

    def call(self, method, params=None, wait_ms=30000):
        self.next_id += 1
        request = {"method": method, "id": self.next_id, "waitMs": wait_ms}
        if params is not None:
            request["params"] = params
        self.driver.send_lines([request])
        while True:
            line = self.driver.next_line(method)
            if line.get("kind") == "push":
                self.pushes.append(line)
            elif line.get("kind") == "reply":
                reply = line["reply"]
                # A late answer to an earlier request is not this one's.
                if isinstance(reply, dict) and str(reply.get("id")) != str(self.next_id):
                    continue
                result = reply.get("result") if isinstance(reply, dict) else reply
                return line.get("resource", result)
            elif line.get("kind") == "noReply" and str(line.get("id")) == str(self.next_id):
                raise RuntimeError(f"{method}: no answer within {wait_ms} ms")

    def wait_for_push(self, event, limit_s=120):
        end = time.time() + limit_s
        while time.time() < end:
            for push in self.pushes:
                if push["event"] == event:
                    return push["data"]
            self.driver.send_lines([{"driver": "wait", "ms": 200}])
            # A wait answers nothing; the next request flushes the pushes in order.
            self.call("plugins.getScanStatus")
        raise RuntimeError(f"no {event} push")


def main():
    driver, vst3_folder, lxvst_folder = sys.argv[1:4]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        home = os.path.join(root, "home")
        config = os.path.join(home, ".config", "Tarnvelle Pro")
        folder = os.path.join(root, "vst3")
        os.makedirs(config)
        for name in PLUGINS:
            shutil.copytree(os.path.join(vst3_folder, name + ".vst3"), os.path.join(folder, name + ".vst3"))
        settings = ET.Element("PROPERTIES")
        ET.SubElement(settings, "VALUE", name="pluginSearchFolders", val=lxvst_folder + "\n" + folder)
        os.makedirs(os.path.join(home, "Tarnvelle Pro"))
        ET.ElementTree(settings).write(os.path.join(home, "Tarnvelle Pro", "Tarnvelle Pro.settings"), encoding="UTF-8",
                                       xml_declaration=True)
        env = dict(os.environ, HOME=home, TMPDIR=root, TARNVELLE_DRIVER_SCAN_TIMEOUT_MS=str(int(scaled(8000))))
        env.pop("XDG_CONFIG_HOME", None)

        for run in (1, 2):
            session = Session(driver, env)
            started = session.call("plugins.scan")
            if started != {"started": True, "scanning": True}:
                failures.append(f"run {run}: plugins.scan answered {started}")
            complete = session.wait_for_push("pluginScanComplete")
            total = complete.get("filesTotal")
            progress = [p for p in session.pushes if p["event"] == "pluginScanProgress"]
            if run == 1:
                if complete != {"cancelled": False, "filesDone": 8, "filesTotal": 8}:
                    failures.append(f"completion {complete}")
                logs = session.call("plugins.getRescanDebugLogs")
                if len(progress) != 2 * total:
                    attempts = [line for line in logs.splitlines() if line.startswith("pluginAttempt")]
                    failures.append(f"{len(progress)} progress pushes for {total} files: {[p['data'] for p in progress]}; "
                                    f"the scanner's attempts: {attempts}")
                for outcome in ("ok", "crashed", "timeout", "no_types"):
                    if f" outcome={outcome} id=" not in logs:
                        failures.append(f"no outcome {outcome} in the logs")
                if "clearedScanBlock=" not in logs:
                    failures.append("no clearedScanBlock= line")
                names = sorted(row["name"] for row in session.call("plugins.getScanned"))
                # Listed under the names the plug-ins give themselves, not their files'.
                expected = ["Dragonfly Early Reflections", "Dragonfly Hall Reverb", "Dragonfly Plate Reverb",
                            "Dragonfly Room Reverb", "TestGain"]
                if [n for n in names if n.startswith("Dragonfly") or n == "TestGain"] != expected:
                    failures.append(f"scanned {names}")
                cache = ET.parse(os.path.join(config, "plugin-cache.xml")).getroot()
                if cache.findall("BLACKLISTED"):
                    failures.append("the cache keeps blacklisted files")
            status = session.call("plugins.getScanStatus")
            if status != {"scanning": False, "cancellable": False}:
                failures.append(f"run {run}: the process answers {status}")
            # Workers are copies of the driver; each must have been reaped.
            workers = [z for z in zombies_of(session.driver.process.pid) if os.path.basename(driver)[:15] in z]
            if workers:
                failures.append(f"run {run}: workers left as zombies: {workers}")

            memory = ET.parse(os.path.join(config, "plugin-scan-failures.xml")).getroot()
            crashed = [e for e in memory.findall("FAILED") if e.get("file", "").endswith("TestCrashOnLoad.vst3")]
            if memory.tag != "PLUGIN_SCAN_FAILURES" or not memory.get("host", "").endswith("|x64"):
                failures.append(f"failure memory root {memory.tag} {memory.attrib}")
            if len(crashed) != 1 or crashed[0].get("reason") != "crashed" or crashed[0].get("failedRuns") != str(run):
                failures.append(f"run {run}: crash remembered as {[e.attrib for e in crashed]}")
            if session.driver.close() != 0:
                failures.append(f"run {run}: the driver did not end cleanly")

    for failure in failures:
        print(failure)
    print("plug-in scan scenario:", "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
