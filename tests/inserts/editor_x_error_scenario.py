#!/usr/bin/env python3
"""A plug-in editor's X error through the bridge driver: the process lives on.

The in-tree TestUiThreadEditor, with TARNVELLE_TEST_PLUGIN_X_ERRORS set,
puts Xlib's own error handler back when its editor opens (that handler ends
the process on any error) and makes a BadWindow error (X_ChangeWindowAttributes)
while its editor closes. Two editors open while playing; "inserts.delete" of
one and then "session.reset" close them: both are answered, the plug-in saw
the driver live on after each error, and the driver still answers after.

    editor_x_error_scenario.py <bridge_driver> <test plug-in folder>
"""
import os
import shutil
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import CallSession, Checklist  # noqa: E402


def main():
    driver, plugin_folder = sys.argv[1:3]
    check = Checklist()
    with tempfile.TemporaryDirectory() as root:
        home = os.path.join(root, "home")
        vst = os.path.join(root, "vst")
        os.makedirs(os.path.join(home, ".config", "Tarnvelle Pro"))
        os.makedirs(vst)
        shutil.copy(os.path.join(plugin_folder, "VST", "TestUiThreadEditor.so"), vst)
        settings = ET.Element("PROPERTIES")
        ET.SubElement(settings, "VALUE", name="pluginSearchFolders", val=vst)
        os.makedirs(os.path.join(home, "Tarnvelle Pro"))
        ET.ElementTree(settings).write(os.path.join(home, "Tarnvelle Pro", "Tarnvelle Pro.settings"), encoding="UTF-8",
                                       xml_declaration=True)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default {\n    type null\n}\n")
        log = os.path.join(root, "plugin.log")
        env = dict(os.environ, HOME=home, TMPDIR=root, TARNVELLE_TEST_PLUGIN_LOG=log, TARNVELLE_TEST_PLUGIN_X_ERRORS="1")
        env.pop("XDG_CONFIG_HOME", None)

        def events(name):
            if not os.path.exists(log):
                return 0
            with open(log) as f:
                return sum(1 for line in f if line.rstrip().endswith(" " + name))

        s = CallSession(driver, env)
        try:
            s.send({"driver": "newEdit"})
            s.call("plugins.scan")
            s.wait_for_push("pluginScanComplete", step_ms=100)
            row = next((r for r in s.call("plugins.getScanned", resolve=True) if r["name"] == "TestUiThreadEditor"), None)
            check(row is not None, "the scan found TestUiThreadEditor")
            if row is None:
                return check.result("editor X error scenario")
            s.call("tracks.create", {"type": "audio", "name": "Keys"})
            track_id = str(next(t.get("id") for t in s.call("tracks.getAll", resolve=True) if t.get("name") == "Keys"))
            for slot, insert in enumerate(("first", "second")):
                s.call("inserts.create", {"trackId": track_id, "pluginType": row["pluginId"], "insertId": insert, "slotIndex": slot})
                s.wait_for_push("insertCreationSucceeded", lambda d, i=insert: d.get("insertId") == i)
            check(s.driver({"driver": "openAudio"}, "audio").get("error") == "", "the session's devices opened")
            s.call("transport.play")
            for insert in ("first", "second"):
                check((s.call("inserts.openEditor", {"insertId": insert}) or {}).get("opened") is True, f"the {insert} editor opened")
            # The editors open once their windows' pages are ready.
            for _ in range(600):
                if events("joined idle") == 2:
                    break
                s.send({"driver": "wait", "ms": 100})
                s.call("plugins.getScanStatus")
            check(events("joined idle") == 2, "both editors are open and have idled")

            deleted = s.call("inserts.delete", {"insertId": "first"})
            check(events("x-error-made") == 1 and events("x-error-survived") == 1,
                  f"the first editor's X error was survived ({events('x-error-made')} made, {events('x-error-survived')} survived)")
            check(deleted is not None, f"inserts.delete was answered: {deleted}")
            reset = s.call("session.reset")
            check(events("x-error-survived") == 2, "the second editor's X error too, closed by the reset")
            check((reset or {}).get("success") is True, f"session.reset was answered: {reset}")
            check(s.call("transport.getState") is not None, "the driver still answers")
        finally:
            s.close()
        check(s.process.returncode == 0, f"the driver ended by itself (status {s.process.returncode})")
    return check.result("editor X error scenario")


if __name__ == "__main__":
    sys.exit(main())
