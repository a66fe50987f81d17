#!/usr/bin/env python3
"""The page's table of built-in parameters against the real application.

Through the bridge driver, every built-in type of the engine's catalog is
inserted on a track with "inserts.create"; the parameter ids of the insert
JSON it then reads must be exactly the ids of that type in the page's table
(web/src/plugins/builtinParameters.ts), and every table default must match
the value a fresh insert has. A type the catalog offers that the table lacks
fails, and so does a table type the catalog does not offer.

    builtin_table_check.py <bridge_driver> <builtinParameters.ts>
"""
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import Checklist, ScenarioDriver, scaled  # noqa: E402


def read_table(path):
    text = open(path, encoding="utf-8").read()
    begin = text.index("/* table-begin */") + len("/* table-begin */")
    return json.loads(text[begin:text.index("/* table-end */")])


class Session(ScenarioDriver):
    def __init__(self, driver, env):
        super().__init__(driver, env, wait_ms=30000)
        self.next_id = 0

    def call(self, method, params=None):
        self.next_id += 1
        rid = "r%d" % self.next_id
        command = {"method": method, "id": rid, "waitMs": 30000}
        if params is not None:
            command["params"] = params
        self.send(command)
        line = self.wait_for(lambda l: l.get("kind") in ("reply", "noReply")
                             and (l.get("id") == rid or (l.get("reply") or {}).get("id") == rid))
        if line["kind"] == "noReply":
            raise RuntimeError(method + " was not answered")
        reply = line["reply"]
        return line.get("resource", reply.get("result") if isinstance(reply, dict) else reply)

    def outcome(self, insert_id, timeout=60):
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            for push in self.pushes:
                if push["event"] in ("insertCreationSucceeded", "insertCreationFailed") \
                        and isinstance(push["data"], dict) and push["data"].get("insertId") == insert_id:
                    return push["event"], push["data"]
            self.send({"driver": "wait", "ms": 100})
            self.call("plugins.getScanStatus")
        raise RuntimeError("no creation outcome for " + insert_id)


def main():
    driver, table_path = sys.argv[1:3]
    table = read_table(table_path)
    check = Checklist()
    with tempfile.TemporaryDirectory() as root:
        home = os.path.join(root, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, TMPDIR=root)
        env.pop("XDG_CONFIG_HOME", None)
        s = Session(driver, env)
        try:
            s.send({"driver": "newEdit"})
            # The driver serves the catalog's text for its resource path.
            rows = s.call("inserts.getAvailablePluginsPage")
            builtins = [r["type"] for r in rows if isinstance(r, dict) and r.get("isBuiltIn") is True] if isinstance(rows, list) else []
            check(sorted(builtins) == sorted(table),
                  f"the table has a page for every built-in of the catalog and no other (catalog only: {sorted(set(builtins) - set(table))}, "
                  f"table only: {sorted(set(table) - set(builtins))})")
            types = [t for t in builtins if t in table]
            s.call("tracks.create", {"type": "instrument", "name": "Table"})
            tracks = s.call("tracks.getAll")
            track_id = str(next(t["id"] for t in tracks if t.get("name") == "Table"))
            for type_name in types:
                created = s.call("inserts.create", {"trackId": track_id, "pluginType": type_name, "slotIndex": -1})
                insert_id = created.get("insertId", "") if isinstance(created, dict) else ""
                if not insert_id:
                    check(False, f"{type_name}: inserts.create answered {created}")
                    continue
                event, data = s.outcome(insert_id)
                if event != "insertCreationSucceeded":
                    check(False, f"{type_name}: the catalog type cannot be inserted: {data}")
                    continue
                insert = s.call("inserts.getById", {"insertId": insert_id}) or {}
                params = insert.get("parameters", {})
                wanted = [p["id"] for p in table[type_name]]
                check(sorted(params) == sorted(wanted),
                      f"{type_name}: the table holds the insert's parameter ids"
                      + ("" if sorted(params) == sorted(wanted) else
                         f" (missing from the table: {sorted(set(params) - set(wanted))}, not on the insert: {sorted(set(wanted) - set(params))})"))
                wrong = [(p["id"], p["default"], params.get(p["id"])) for p in table[type_name] if p["id"] in params
                         and (abs(float(params[p["id"]]) - float(p["default"])) > 1e-4 if p.get("kind") != "string"
                              else params[p["id"]] != p["default"])]
                check(not wrong, f"{type_name}: table defaults are the fresh insert's values {wrong if wrong else ''}")
                s.call("inserts.delete", {"insertId": insert_id})
        finally:
            s.close()
    return check.result("built-in parameter table check")


if __name__ == "__main__":
    sys.exit(main())
