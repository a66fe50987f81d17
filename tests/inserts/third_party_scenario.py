#!/usr/bin/env python3
"""A real third-party plug-in through the bridge driver: crash blocks that
blame the right plug-in, and an editor whose web view starts its host from
the driver's own executable.

Under a fresh HOME whose settings list zam-plugins' VST3 folder (unpacked by
tools/fetch-plugin-fixtures.sh), a scan finds ZamEQ2. When
"insertCreationSucceeded" is pushed the instantiation pedal is already gone,
and a driver ended right after the creation leaves nothing to block: the next
start lists no crash-blocked plug-in and has no notice. Opening the insert's
editor starts the web-view host child, which must not become a second driver
answering the same requests.

    third_party_scenario.py <bridge_driver> <plug-in fixtures folder>
"""
import os
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import CallSession, Checklist  # noqa: E402


class Session(CallSession):
    def replies_to(self, rid):
        return [l for l in self.seen if l.get("kind") == "reply" and str((l.get("reply") or {}).get("id")) == str(rid)]


def main():
    driver, fixtures = sys.argv[1], os.path.abspath(sys.argv[2])
    vst3 = os.path.join(fixtures, "zam-plugins", "usr", "lib", "vst3")
    if not os.path.isdir(os.path.join(vst3, "ZamEQ2.vst3")):
        sys.exit(f"{vst3} lacks ZamEQ2.vst3: run tools/fetch-plugin-fixtures.sh <build folder>")
    check = Checklist()
    with tempfile.TemporaryDirectory() as root:
        home = os.path.join(root, "home")
        state = os.path.join(home, ".config", "Tarnvelle Pro")
        os.makedirs(state)
        settings = ET.Element("PROPERTIES")
        ET.SubElement(settings, "VALUE", name="pluginSearchFolders", val=vst3)
        os.makedirs(os.path.join(home, "Tarnvelle Pro"))
        ET.ElementTree(settings).write(os.path.join(home, "Tarnvelle Pro", "Tarnvelle Pro.settings"), encoding="UTF-8",
                                       xml_declaration=True)
        env = dict(os.environ, HOME=home, TMPDIR=root)
        env.pop("XDG_CONFIG_HOME", None)
        pedal = os.path.join(state, "plugin-instantiate-pedal.txt")

        s = Session(driver, env)
        try:
            s.send({"driver": "newEdit"})
            s.call("plugins.scan")
            s.wait_for_push("pluginScanComplete", step_ms=100)
            rows = s.call("plugins.getScanned", resolve=True)
            eq = next((r for r in rows if r["name"] == "ZamEQ2" and r["format"] == "VST3"), None)
            check(eq is not None, f"the scan found ZamEQ2: {[r['name'] for r in rows][:20]}")
            if eq is None:
                return check.result("third-party scenario")
            check("|" not in eq.get("category", ""), f"its category in words: {eq.get('category')}")

            s.call("tracks.create", {"type": "audio", "name": "Vox"})
            track_id = str(next(t.get("id") for t in s.call("tracks.getAll", resolve=True) if t.get("name") == "Vox"))
            s.call("inserts.create", {"trackId": track_id, "pluginType": eq["pluginId"], "insertId": "eq", "slotIndex": 0})
            s.wait_for_push("insertCreationSucceeded", lambda d: d.get("insertId") == "eq")
            check(not os.path.exists(pedal), "the pedal is gone when insertCreationSucceeded is pushed")

            # The editor's web view starts its host from the driver's executable:
            # a second driver would answer requests too.
            first_after_editor = s.next_id + 1
            s.call("inserts.openEditor", {"insertId": "eq"})
            s.send({"driver": "wait", "ms": 1500})
            probe = s.call("plugins.getScanStatus")
            s.send({"driver": "wait", "ms": 500})
            s.call("plugins.getScanStatus")
            counts = {i: len(s.replies_to(i)) for i in range(first_after_editor, s.next_id + 1)}
            check(probe is not None and all(n == 1 for n in counts.values()),
                  f"every request is answered once, by the driver alone: {[s.replies_to(i) for i, n in counts.items() if n != 1]}")

            # Ended right after a creation.
            s.call("inserts.create", {"trackId": track_id, "pluginType": eq["pluginId"], "insertId": "eq2", "slotIndex": 1})
            s.wait_for_push("insertCreationSucceeded", lambda d: d.get("insertId") == "eq2")
        finally:
            s.close()

        again = Session(driver, env)
        try:
            again.send({"driver": "newEdit"})
            blocked = again.call("plugins.getInstantiationBlocked", resolve=True)
            check(blocked == [], f"a driver ended right after a creation blocks nothing: {blocked}")
            notices = again.call("app.takeStartupNotices", resolve=True)
            check(notices == [], f"and tells of nothing: {notices}")
        finally:
            again.close()
    return check.result("third-party scenario")


if __name__ == "__main__":
    sys.exit(main())
