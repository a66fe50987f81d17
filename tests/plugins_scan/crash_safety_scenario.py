#!/usr/bin/env python3
"""Plug-ins that crash the program, through the bridge driver in child processes.

Each fault runs the driver (its own scan worker) under a HOME of its own with
copies of the misbehaving test plug-ins; a second driver on the same HOME
checks what the next start makes of it.

- Scan faults (a constructor that crashes, one that hangs with the time-out
  lowered, a bundle without factory, a crashing VST2 ".so"): the process
  lives and the scan completes; after a second scan the crash is a blocked
  row, and "plugins.unblock" takes it off at once, also during a scan.
- Instantiation crash: creating the insert kills the driver by SIGABRT and
  leaves the instantiation pedal naming the plug-in; the next start blocks it
  for loading and keeps a kept insert as a "blocked" placeholder.
- Key-name crash: an instrument that aborts while it is asked its key names
  ("inserts.getNoteNames", which the MIDI editor asks) - a VST3 edit
  controller naming them, a VST3 component whose state is read first, a VST2
  dispatcher naming them - kills the driver and leaves the pedal; the next
  start blocks it as a crash while loading, tells the page once and keeps a
  kept insert as a "blocked" placeholder.
- Processing crash: the plug-in faults while the session plays on the null
  device; the record names the signal, and the next start blames the
  plug-in, blocks it for playback and tells the page once.
- Editor crash list: an editor that brought a run down is listed among the
  plug-ins blocked after a crash, and its unblock takes it off the list.

    crash_safety_scenario.py <bridge_driver> <test plug-in folder> [scan|load|keys|play|editor]
"""
import json
import os
import queue
import shutil
import signal
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import Checklist, ScenarioDriver, scaled  # noqa: E402

NOTICE_TAIL = (" crashed and closed Tarnvelle Pro. It's now blocked so your sessions open and play safely: its inserts stay"
               " in their slots, inactive, with their settings kept. To try it again, choose Unblock next to it in Plug-ins"
               " > Manage... > Blocked after a crash.")


class Session(ScenarioDriver):
    """The driver, keeping its plain log lines beside the JSON ones."""

    def __init__(self, driver, env):
        self.log = []
        super().__init__(driver, env, wait_ms=30000)
        self.next_id = 0
        self.waiting = None
        Session.latest = self

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("{"):
                self.lines.put(json.loads(line))
            else:
                self.log.append(line.rstrip("\n"))
        self.lines.put(None)

    def call(self, method, params=None, resolve=True):
        self.next_id += 1
        command = {"method": method, "id": self.next_id, "waitMs": 30000}
        if params is not None:
            command["params"] = params
        self.send(command)
        rid = self.next_id
        self.waiting = method
        line = self.wait_for(lambda l: l.get("kind") in ("reply", "noReply")
                             and (str(l.get("id")) == str(rid) or str((l.get("reply") or {}).get("id")) == str(rid)))
        if line["kind"] == "noReply":
            raise RuntimeError(method + " was not answered")
        reply = line["reply"]
        result = reply.get("result") if isinstance(reply, dict) else reply
        return line.get("resource", result) if resolve else result

    def wait_for_push(self, event, predicate=lambda data: True, timeout=120):
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            for push in self.pushes:
                if push["event"] == event and predicate(push["data"]):
                    return push["data"]
            self.send({"driver": "wait", "ms": 200})
            self.call("plugins.getScanStatus")
        raise RuntimeError(f"no {event} push")

    def scan(self):
        self.pushes.clear()
        self.call("plugins.scan")
        return self.wait_for_push("pluginScanComplete")

    def died(self, timeout=60):
        """The driver's end: its exit status (negative: the signal that ended it)."""
        try:
            return self.process.wait(timeout=scaled(timeout))
        except Exception:
            self.process.kill()
            return None

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        return self.process.wait(timeout=scaled(60))


# Scan outcomes that say nothing about the plug-in itself.
NO_VERDICT = ("worker_unavailable", "interrupted")


def attempt_outcome(s, file):
    """The outcome of this driver's last scan attempt at `file`, from its scan log lines."""
    outcome = None
    for line in s.log:
        if "pluginAttemptFinished " in line and line.endswith(" id=" + file):
            outcome = line.split(" outcome=")[-1].split(" ")[0]
    return outcome


def make_home(root, name, vst3_source, vst3_plugins, vst_source=None, vst_plugins=()):
    base = os.path.join(root, name)
    home = os.path.join(base, "home")
    config = os.path.join(home, ".config", "Tarnvelle Pro")
    vst3 = os.path.join(base, "vst3")
    vst = os.path.join(base, "vst")
    os.makedirs(config)
    os.makedirs(vst3)
    os.makedirs(vst)
    for plugin in vst3_plugins:
        shutil.copytree(os.path.join(vst3_source, plugin + ".vst3"), os.path.join(vst3, plugin + ".vst3"))
    for plugin in vst_plugins:
        shutil.copy(os.path.join(vst_source, plugin + ".so"), os.path.join(vst, plugin + ".so"))
    settings = ET.Element("PROPERTIES")
    ET.SubElement(settings, "VALUE", name="pluginSearchFolders", val=vst3 + "\n" + vst)
    os.makedirs(os.path.join(home, "Tarnvelle Pro"))
    # ALSA's "default" is the null device: playback runs without a sound card.
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write("pcm.!default {\n    type null\n}\nctl.!default {\n    type hw\n    card 0\n}\n")
    ET.ElementTree(settings).write(os.path.join(home, "Tarnvelle Pro", "Tarnvelle Pro.settings"), encoding="UTF-8",
                                   xml_declaration=True)
    env = dict(os.environ, HOME=home, TMPDIR=base, TARNVELLE_DRIVER_SCAN_TIMEOUT_MS=str(int(scaled(8000))))
    env.pop("XDG_CONFIG_HOME", None)
    return config, vst3, vst, env


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8")
    except OSError:
        return None


def new_track(s):
    s.send({"driver": "newEdit"})
    s.call("tracks.create", {"type": "audio", "name": "Vox"})
    tracks = s.call("tracks.getAll")
    return str(next(t.get("id") for t in tracks if t.get("name") == "Vox"))


def scanned_id(s, name, format_name="VST3"):
    return next((r["pluginId"] for r in s.call("plugins.getScanned") if r["name"] == name and r["format"] == format_name), None)


def kept_placeholder(s, plugin_id):
    """Creates the plug-in as a kept external insert and answers its description."""
    track = new_track(s)
    s.pushes.clear()
    s.call("inserts.create", {"trackId": track, "pluginType": plugin_id, "insertId": "kept", "slotIndex": 0,
                              "keepWhenUnavailable": {"isExternal": True}})
    s.wait_for_push("insertCreationSucceeded", lambda d: d.get("insertId") == "kept")
    return s.call("inserts.getById", {"insertId": "kept"})


def scan_faults(check, driver, plugins, root):
    config, vst3, vst, env = make_home(root, "scan", os.path.join(plugins, "VST3"),
                                       ["TestGain", "TestCrashOnLoad", "TestHangOnLoad", "TestNoFactory"],
                                       os.path.join(plugins, "VST"), ["TestCrashOnLoad"])
    crashing = os.path.join(vst3, "TestCrashOnLoad.vst3")
    crashing_so = os.path.join(vst, "TestCrashOnLoad.so")
    for run in (1, 2):
        s = Session(driver, env)
        complete = s.scan()
        check(complete.get("cancelled") is False and complete.get("filesDone") == complete.get("filesTotal"),
              f"scan faults, run {run}: the scan completes: {complete}")
        check(s.call("plugins.getScanStatus") == {"scanning": False, "cancellable": False}, f"run {run}: the process lives")
        if run == 2:
            # A worker that cannot start in time on a busy machine, or a scan thread held off long enough to
            # look like a sleep, gives no verdict on the file and leaves it for the next scan; scan again
            # until one of them judges it.
            outcomes = [attempt_outcome(s, crashing)]
            while outcomes[-1] in NO_VERDICT and len(outcomes) < 4:
                s.scan()
                outcomes.append(attempt_outcome(s, crashing))
            rows = s.call("plugins.getBlocked")
            row = next((r for r in rows if r.get("id") == crashing), None)
            check(row == {"id": crashing, "format": "VST3", "reason": "crashed", "name": "TestCrashOnLoad (crashed the scan)"},
                  f"the crashing bundle is a blocked row: {row} (outcomes of this driver's attempts: {outcomes})")
            so_row = next((r for r in rows if r.get("id") == crashing_so), None)
            check(so_row is not None and so_row.get("format") == "VST", f"a VST2 .so row shows format VST: {so_row}")

            s.pushes.clear()
            s.call("plugins.scan")
            scanning = s.call("plugins.getScanStatus").get("scanning")
            check(s.call("plugins.unblock", {"id": crashing}) == {"ok": True}, "plugins.unblock answers ok")
            rows = s.call("plugins.getBlocked")
            check(all(r.get("id") != crashing for r in rows), f"the row is gone at once (scan running: {scanning})")
            check(s.call("plugins.unblock", {"id": "/no/such/Plugin.vst3"}) == {"ok": True}, "an unknown id answers ok")
            s.wait_for_push("pluginScanComplete")

            # The Audio Unit parameter probe has no helper in this layout.
            track = new_track(s)
            s.pushes.clear()
            s.call("inserts.create", {"trackId": track, "pluginType": scanned_id(s, "TestGain"), "insertId": "gain"})
            s.wait_for_push("insertCreationSucceeded", lambda d: d.get("insertId") == "gain")
            probe = {"insertId": "gain", "mode": "format", "items": [{"parameterId": "0", "value": 0.5}]}
            refused = s.call("inserts.probeAuParameterText", dict(probe, items=list(range(26))))
            check(refused == {"error": {"code": "INVALID_ARGUMENT", "message": "Invalid AU parameter conversion request"}},
                  f"26 items are refused: {refused}")
            refused = s.call("inserts.probeAuParameterText", dict(probe, mode="Format"))
            check(refused.get("error", {}).get("code") == "INVALID_ARGUMENT", f"mode Format is refused: {refused}")
            missing = s.call("inserts.probeAuParameterText", probe)
            check(missing == {"error": {"code": "PLUGIN_ERROR", "message": "AU parameter helper is unavailable"}},
                  f"a VST3 insert finds no helper: {missing}")
            temp = env["TMPDIR"]
            left = [f for f in os.listdir(temp) if f.endswith("tarnvelle-au-parameter-request.json")
                    or f.endswith("tarnvelle-au-parameter-response.json")]
            check(left == [], f"no temporary file is left: {left}")
        check(s.close() == 0, f"run {run}: the driver ends cleanly")


def instantiation_crash(check, driver, plugins, root):
    config, vst3, _, env = make_home(root, "load", os.path.join(plugins, "VST3"), ["TestCrashOutsideScan"])
    path = os.path.join(vst3, "TestCrashOutsideScan.vst3")
    pedal = os.path.join(config, "plugin-instantiate-pedal.txt")

    s = Session(driver, env)
    s.scan()
    plugin_id = scanned_id(s, "TestCrashOutsideScan")
    check(plugin_id is not None, "the scan worker loads the plug-in that crashes only outside a scan")
    track = new_track(s)
    s.send({"method": "inserts.create", "id": "c1", "params": {"trackId": track, "pluginType": plugin_id, "slotIndex": 0},
            "waitMs": 0})
    s.send({"driver": "wait", "ms": 20000})
    status = s.died()
    check(status == -signal.SIGABRT, f"the creation kills the driver by SIGABRT: {status}")
    # The pedal's first line is the plug-in; the second, the process that wrote it.
    lines = read(pedal).split("\n")
    check(lines[0] == path and len(lines) == 2 and lines[1].startswith("process "),
          f"the pedal names exactly the plug-in and its writer: {read(pedal)!r}")

    s = Session(driver, env)
    s.call("plugins.getScanStatus")  # the window, and with it the scanner, exists
    check(not os.path.exists(pedal), "the next start deletes the pedal")
    check(read(os.path.join(config, "plugin-crash-blocklist.txt")) == path, "and blocks the plug-in for loading")
    check(s.call("plugins.getInstantiationBlocked") == [{"id": path, "format": "VST3", "name": "TestCrashOutsideScan"}],
          "its blocked row has no blockedFor")
    notices = s.call("app.takeStartupNotices")
    check([n.get("code") for n in notices] == ["plugin-crashed-while-loading"]
          and "TestCrashOutsideScan" in notices[0].get("message", ""),
          f"a crash while loading is told once, naming the plug-in: {notices}")
    placeholder = kept_placeholder(s, plugin_id)
    check((placeholder or {}).get("unavailable") == {"reason": "blocked", "detail": "crashed while loading"},
          f"a kept insert is a blocked placeholder: {placeholder}")
    check(s.close() == 0, "the second start ends cleanly")


def key_names_crash(check, driver, plugins, root):
    """Each of the plug-in's calls that naming its keys makes runs under the pedal."""
    cases = (
        # (case, format, what crashes)
        ("keys", "VST3", "edit controller aborts while it names its keys"),
        ("keys-state", "VST3", "component aborts while its state is read"),
        ("keys-vst2", "VST", "dispatcher aborts while it names its keys"),
    )
    for name, format_name, what in cases:
        vst2 = format_name == "VST"
        config, vst3, vst, env = make_home(root, name, os.path.join(plugins, "VST3"), [] if vst2 else ["TestKeyNamesCrash"],
                                           os.path.join(plugins, "VST"), ["TestKeyNamesCrash"] if vst2 else [])
        path = os.path.join(vst, "TestKeyNamesCrash.so") if vst2 else os.path.join(vst3, "TestKeyNamesCrash.vst3")
        pedal = os.path.join(config, "plugin-instantiate-pedal.txt")
        trigger = os.path.join(root, name, "crash-on-state-read")
        env["TARNVELLE_TEST_CRASH_ON_STATE_READ"] = trigger

        s = Session(driver, env)
        s.scan()
        plugin_id = scanned_id(s, "TestKeyNamesCrash", format_name)
        check(plugin_id is not None, f"{name}: the scan finds the instrument whose {what}")
        track = new_track(s)
        s.pushes.clear()
        s.call("inserts.create", {"trackId": track, "pluginType": plugin_id, "insertId": "drums", "slotIndex": 0})
        s.wait_for_push("insertCreationSucceeded", lambda d: d.get("insertId") == "drums")
        deadline = time.monotonic() + scaled(30)
        while os.path.exists(pedal) and time.monotonic() < deadline:
            s.send({"driver": "wait", "ms": 100})
            s.call("plugins.getScanStatus")
        check(not os.path.exists(pedal), f"{name}: the instantiation's pedal is gone once it loaded")
        if name == "keys-state":
            open(trigger, "w").close()
        s.send({"method": "inserts.getNoteNames", "id": "n1", "params": {"insertId": "drums"}, "waitMs": 0})
        s.send({"driver": "wait", "ms": 20000})
        status = s.died()
        check(status == -signal.SIGABRT, f"{name}: asking its key names kills the driver by SIGABRT: {status}")
        lines = (read(pedal) or "").split("\n")
        check(lines[0] == path and len(lines) == 2 and lines[1].startswith("process "),
              f"{name}: the pedal names the plug-in and its writer: {read(pedal)!r}")
        if os.path.exists(trigger):
            os.remove(trigger)

        s = Session(driver, env)
        s.call("plugins.getScanStatus")  # the window, and with it the scanner, exists
        check(not os.path.exists(pedal), f"{name}: the next start deletes the pedal")
        check(read(os.path.join(config, "plugin-crash-blocklist.txt")) == path, f"{name}: and blocks the plug-in")
        notices = s.call("app.takeStartupNotices")
        check([n.get("code") for n in notices] == ["plugin-crashed-while-loading"]
              and "TestKeyNamesCrash" in notices[0].get("message", ""),
              f"{name}: the page is told once, naming the plug-in: {notices}")
        placeholder = kept_placeholder(s, plugin_id)
        check((placeholder or {}).get("unavailable") == {"reason": "blocked", "detail": "crashed while loading"},
              f"{name}: a kept insert is a blocked placeholder: {placeholder}")
        check(s.close() == 0, f"{name}: the second start ends cleanly")


def processing_crash(check, driver, plugins, root):
    config, vst3, _, env = make_home(root, "play", os.path.join(plugins, "VST3"), ["TestCrashInProcess"])
    path = os.path.join(vst3, "TestCrashInProcess.vst3")
    record = os.path.join(config, "plugin-fault-record.txt")

    s = Session(driver, env)
    s.scan()
    plugin_id = scanned_id(s, "TestCrashInProcess")
    track = new_track(s)
    s.pushes.clear()
    s.call("inserts.create", {"trackId": track, "pluginType": plugin_id, "insertId": "crashy", "slotIndex": 0})
    s.wait_for_push("insertCreationSucceeded", lambda d: d.get("insertId") == "crashy")
    # Past the instantiation pedal's hand-off, so the crash counts as playback.
    s.send({"driver": "wait", "ms": 800})
    schema = s.call("inserts.getParameterSchema", {"insertId": "crashy"})
    crash = next((p["id"] for p in (schema or {}).get("parameters", []) if p.get("name") == "Crash"), None)
    check(crash is not None, "the plug-in offers its crash parameter")
    s.call("inserts.setParameter", {"insertId": "crashy", "paramId": crash, "value": 1})
    s.send({"driver": "openAudio"})
    s.send({"method": "transport.play", "id": "play", "waitMs": 0})
    s.send({"driver": "wait", "ms": 20000})
    status = s.died()
    # In an AddressSanitizer run (`make test-sanitize`) the sanitizer ends the process with its
    # own status once the fault is recorded; the record below still names the signal.
    sanitized = "ASAN_OPTIONS" in os.environ
    check(status == -signal.SIGSEGV or (sanitized and status == 1), f"playing kills the driver by SIGSEGV: {status}")
    check((read(record) or "").startswith("tarnvelle-plugin-fault 1\nkind=signal\ncode=11\nframe=0x"),
          f"the record names the signal: {read(record)!r}")

    s = Session(driver, env)
    notices = s.call("app.takeStartupNotices")
    check("[Tarnvelle][plugin-fault] previous run crashed: plugin (frame 0, code 11)" in s.log,
          "the next start blames the plug-in: " + str([l for l in s.log if "plugin-fault" in l]))
    check(read(record) == "", "the previous record is gone (this run's is empty)")
    check(read(os.path.join(config, "plugin-crash-blocklist.txt")) == path
          and read(os.path.join(config, "plugin-playback-crash-list.txt")) == path, "the plug-in is on both lists")
    check(notices == [{"code": "plugin-crashed-while-playing", "title": "A plug-in closed Tarnvelle Pro",
                       "message": "TestCrashInProcess (VST3)" + NOTICE_TAIL}], f"one notice: {notices}")
    check(s.call("app.takeStartupNotices") == [], "the notice is given once")
    check(s.call("plugins.getInstantiationBlocked") == [{"id": path, "format": "VST3", "name": "TestCrashInProcess",
                                                        "blockedFor": "playback"}], "its row is blocked for playback")
    placeholder = kept_placeholder(s, plugin_id)
    check((placeholder or {}).get("unavailable") == {"reason": "blocked", "detail": "crashed while playing"},
          f"a kept insert is a blocked placeholder: {placeholder}")

    check(s.call("plugins.unblockInstantiation", {"id": path}) == {"ok": True}, "unblocking answers ok")
    check(any(p["event"] == "pluginCatalogChanged" for p in s.pushes), "and tells the page the catalog changed")
    check(s.call("plugins.getInstantiationBlocked") == [], "the plug-in is no longer blocked")
    check(read(os.path.join(config, "plugin-playback-crash-list.txt")) == "", "nor on the playback list")
    check(s.close() == 0, "the second start ends cleanly")


def editor_crash_list(check, driver, plugins, root):
    """An editor that brought a run down opens only on consent: the manager lists it, and its unblock ends that."""
    config, _, _, env = make_home(root, "editor", os.path.join(plugins, "VST3"), [])
    listed = os.path.join(config, "plugin-editor-crash-list.txt")
    with open(listed, "w") as f:
        f.write("VST3-TestEditor-1d3c3064-9c868f3e\tTestEditor\r\n")
    s = Session(driver, env)
    rows = s.call("plugins.getInstantiationBlocked")
    check(rows == [{"id": "VST3-TestEditor-1d3c3064-9c868f3e", "name": "TestEditor", "format": "VST3", "blockedFor": "editor"}],
          f"Blocked after a crash lists the editor: {rows}")
    check(s.call("plugins.unblockInstantiation", {"id": "VST3-TestEditor-1d3c3064-9c868f3e"}) == {"ok": True}, "the unblock answers ok")
    check(s.call("plugins.getInstantiationBlocked") == [], "and the editor is no longer listed")
    check(not os.path.exists(listed), "nor on the crash list")
    check(s.close() == 0, "the start ends cleanly")


def main():
    driver, plugins = sys.argv[1:3]
    part = sys.argv[3] if len(sys.argv) > 3 else "all"
    check = Checklist()
    with tempfile.TemporaryDirectory() as root:
        for name, run in (("scan", scan_faults), ("load", instantiation_crash), ("keys", key_names_crash),
                          ("play", processing_crash), ("editor", editor_crash_list)):
            if part in ("all", name):
                try:
                    run(check, driver, plugins, root)
                except (RuntimeError, queue.Empty, StopIteration) as error:
                    check(False, f"{name}: {error!r}")
                    # What the driver was doing: the call waited for and its last log lines.
                    latest = getattr(Session, "latest", None)
                    if latest is not None:
                        print(f"  waiting for: {latest.waiting}")
                        for line in latest.log[-60:]:
                            print("  | " + line)
    return check.result("crash safety scenario")


if __name__ == "__main__":
    sys.exit(main())
