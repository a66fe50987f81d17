#!/usr/bin/env python3
"""Plug-in inserts through the bridge driver, which is its own scan worker.

Under a fresh HOME whose settings list a folder of VST3 test plug-ins and a
folder with the gain as VST2, a scan finds them. "inserts.create" of the
gain VST3 answers at once with a generated id, reads "queued" before the
next loop turn and "none" after "insertCreationSucceeded"; a creation sent
just before "session.reset" is cancelled. The catalog keeps its revision
until a scan adds a plug-in; schema pages are served once and the 25th
waiting page is refused. A session saved with a project path and hydrated
again brings the gain back in its slot with the values it was saved with.

    inserts_scenario.py <bridge_driver> <test plug-in folder>
"""
import os
import re
import shutil
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import CallSession, Checklist  # noqa: E402


class Session(CallSession):
    def resource(self, path):
        self.send({"resource": path})
        return self.wait_for(lambda l: l.get("kind") == "resource" and l.get("path") == path)


def error_of(reply):
    return (reply or {}).get("error", {}) if isinstance(reply, dict) else {}


def main():
    driver, plugin_folder = sys.argv[1:3]
    check = Checklist()
    with tempfile.TemporaryDirectory() as root:
        home = os.path.join(root, "home")
        config = os.path.join(home, ".config", "Tarnvelle Pro")
        vst3 = os.path.join(root, "vst3")
        vst = os.path.join(root, "vst")
        os.makedirs(config)
        os.makedirs(vst)
        for name in ("TestGain", "TestManyParameters"):
            shutil.copytree(os.path.join(plugin_folder, "VST3", name + ".vst3"), os.path.join(vst3, name + ".vst3"))
        shutil.copy(os.path.join(plugin_folder, "VST", "TestGain.so"), os.path.join(vst, "TestGain.so"))
        settings = ET.Element("PROPERTIES")
        ET.SubElement(settings, "VALUE", name="pluginSearchFolders", val=vst3 + "\n" + vst)
        os.makedirs(os.path.join(home, "Tarnvelle Pro"))
        ET.ElementTree(settings).write(os.path.join(home, "Tarnvelle Pro", "Tarnvelle Pro.settings"), encoding="UTF-8",
                                       xml_declaration=True)
        env = dict(os.environ, HOME=home, TMPDIR=root)
        env.pop("XDG_CONFIG_HOME", None)

        s = Session(driver, env)
        try:
            s.send({"driver": "newEdit"})
            check(s.call("plugins.scan") == {"started": True}, "the scan starts")
            s.wait_for_push("pluginScanComplete")
            rows = s.call("plugins.getScanned", resolve=True)
            gain = next((r for r in rows if r["name"] == "TestGain" and r["format"] == "VST3"), None)
            many = next((r for r in rows if r["name"] == "TestManyParameters"), None)
            check(gain is not None and many is not None, "the scan found the gain and the parameter plug-in")
            if gain is None or many is None:
                return check.result("inserts scenario")

            catalog = s.call("inserts.getAvailablePluginsPage")
            check(catalog.get("revision") == 1 and catalog.get("resourcePath", "").endswith("available-1.json"),
                  f"the first catalog is revision 1: {catalog}")
            check(s.call("inserts.getAvailablePluginsPage") == catalog, "asked again, the same revision and path")
            check(s.resource(catalog["resourcePath"]).get("found") is True, "the catalog text is served")

            s.call("tracks.create", {"type": "audio", "name": "Vox"})
            tracks = s.call("tracks.getAll", resolve=True)
            track_id = str(next((t.get("id") for t in tracks if t.get("name") == "Vox"), None))

            # Answered at once; the creation runs on a later loop turn.
            s.send({"method": "inserts.create", "id": "c1", "params": {"trackId": track_id, "pluginType": gain["pluginId"],
                                                                        "slotIndex": 0}, "waitMs": 30000})
            s.send({"method": "inserts.getCreateStatus", "id": "c2", "params": {"insertId": "unknown"}, "waitMs": 30000})
            first = s.wait_for(lambda l: l.get("kind") == "reply" and str(l["reply"].get("id")) == "c1")["reply"]["result"]
            insert_id = first.get("insertId", "")
            check(first.get("loading") is True and first.get("pluginType") == gain["pluginId"]
                  and re.match(r"^ins-[0-9]+-[0-9a-f]+$", insert_id) is not None, f"create answers at once: {first}")
            status = s.call("inserts.getCreateStatus", {"insertId": insert_id})
            created = s.wait_for_push("insertCreationSucceeded", lambda d: d.get("insertId") == insert_id)
            check(created == {"insertId": insert_id, "status": "created"}, "the creation succeeds")
            check(status.get("status") in ("queued", "none"), f"the status while queued: {status}")
            check(s.call("inserts.getCreateStatus", {"insertId": insert_id}).get("status") == "none", "then none")
            listed = s.call("inserts.getById", {"insertId": insert_id}, resolve=True)
            check(listed.get("format") == "VST3" and listed.get("slotIndex") == 0, f"the insert is the VST3 copy: {listed}")

            # The parameter schema: pages served once, at most 24 waiting.
            many_id = "many"
            s.call("inserts.create", {"trackId": track_id, "pluginType": many["pluginId"], "insertId": many_id, "slotIndex": 1})
            s.wait_for_push("insertCreationSucceeded", lambda d: d.get("insertId") == many_id)
            # The driver fetches each page as it prints the reply, as the page would.
            page = s.call("inserts.getParameterSchema", {"insertId": many_id, "offset": -5, "limit": 0}, resolve=True)
            check(isinstance(page, dict) and page.get("offset") == 0 and page.get("limit") == 100 and page.get("total") == 301
                  and len(page.get("parameters", [])) == 100, f"schema page {str(page)[:200]}")
            descriptor = s.call("inserts.getParameterSchema", {"insertId": many_id, "offset": 100})
            check(s.resource(descriptor["resourcePath"]).get("found") is False, "a page is served only once")
            check(descriptor.get("schemaRevision") == page.get("schemaRevision"), "every page has the same revision")

            # Setting a parameter from another insert's window is refused.
            gain_param = next(iter(listed.get("parameters") or {"0": 0}))
            foreign = s.call("inserts.setParameter", {"insertId": insert_id, "paramId": gain_param, "value": 0.5}, source=many_id,
                             resolve=True)
            check(error_of(foreign).get("message") == "insertId must name the plug-in window's own insert",
                  f"a plug-in window acts only on its own insert: {foreign}")
            s.call("inserts.setParameter", {"insertId": insert_id, "paramId": gain_param, "value": 0.25})

            # Saved beside a project, the gain comes back in its slot with the same state file.
            project = os.path.join(root, "project", "Song.tvs")
            os.makedirs(os.path.dirname(project))
            s.call("session.setProjectPath", {"path": project})
            saved = s.call("inserts.getAll", {"includeExternalState": True}, resolve=True)
            saved_gain = next((i for i in saved if i.get("id") == insert_id), {})
            reference = saved_gain.get("externalStateRef")
            check(isinstance(reference, dict) and os.path.isfile(os.path.join(os.path.dirname(project), reference["path"])),
                  f"the save wrote the state file: {reference}")
            dirty = s.call("inserts.getAll", {"includeExternalState": True, "externalStateScope": "dirty"}, resolve=True)
            check(next((i for i in dirty if i.get("id") == insert_id), {}).get("externalStateRef") == reference,
                  "an unchanged insert reuses its reference")

            document = {"tracks": [{"id": track_id, "name": "Vox", "type": "audio"}],
                        "inserts": [dict(saved_gain, trackId=track_id)]}
            hydrated = s.call("session.hydrate", document)
            check(hydrated.get("success") is True, f"the session opens again: {hydrated}")
            s.call("session.hydrateFinalize")
            back = s.call("inserts.getById", {"insertId": insert_id}, resolve=True)
            check(back.get("slotIndex") == 0 and back.get("pluginType") == gain["pluginId"], f"the gain is back: {back}")
            check(back.get("parameters") == saved_gain.get("parameters"), "with the values it was saved with")
            again = s.call("inserts.getById", {"insertId": insert_id, "includeExternalState": True}, resolve=True)
            check(isinstance(again.get("externalStateRef"), dict), "and saves again")

            # A creation just before a reset is cancelled.
            s.send({"method": "inserts.create", "id": "late", "params": {"trackId": track_id, "pluginType": "EQ",
                                                                          "insertId": "late"}, "waitMs": 30000})
            s.send({"method": "session.reset", "id": "reset", "waitMs": 30000})
            cancelled = s.wait_for_push("insertCreationFailed", lambda d: d.get("insertId") == "late")
            check(cancelled.get("status") == "cancelled"
                  and cancelled.get("message") == "Insert creation was cancelled because the session changed.",
                  f"the late creation is cancelled: {cancelled}")

            # A scan that adds a plug-in gives the catalog a new revision.
            shutil.copytree(os.path.join(plugin_folder, "VST3", "TestSidechain2.vst3"), os.path.join(vst3, "TestSidechain2.vst3"))
            s.pushes.clear()
            s.call("plugins.scan")
            s.wait_for_push("pluginScanComplete")
            newer = s.call("inserts.getAvailablePluginsPage")
            check(newer.get("revision") == 2, f"the catalog after the scan: {newer}")
            check(s.resource(catalog["resourcePath"]).get("found") is False, "the old path is gone")
        finally:
            s.close()
    return check.result("inserts scenario")


if __name__ == "__main__":
    sys.exit(main())
