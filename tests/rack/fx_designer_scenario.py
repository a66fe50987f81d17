#!/usr/bin/env python3
"""The effect designer's chain and chat through the bridge driver.

An FX Designer insert on a new track takes a chain written with spaces and
out-of-range values and answers it normalised (as a snapshot), pushing
"tarnvelleFxChain" with the track id text "12" as the number 12; "getChain"
answers the same. Refused text answers {ok: false, error} and still pushes,
leaving the chain as it was. Another insert, or none, is not a designer.
The chat is stored and pushed. A chain carried by a request file through
"bridge.dispatchResource" applies the same way. A plug-in window may change
only its own designer.

    fx_designer_scenario.py <bridge_driver>
"""
import hashlib
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
from driver_process import Checklist, ScenarioDriver, scaled  # noqa: E402


class Session(ScenarioDriver):
    def __init__(self, driver, env):
        super().__init__(driver, env, wait_ms=30000)
        self.next_id = 0

    def call(self, method, params=None, source=None):
        """The result, resolved through the driver when it is a snapshot."""
        self.next_id += 1
        command = {"method": method, "id": self.next_id, "waitMs": 30000}
        if params is not None:
            command["params"] = params
        if source is not None:
            command["source"] = source
        self.send(command)
        rid = self.next_id
        line = self.wait_for(lambda l: l.get("kind") in ("reply", "noReply")
                             and str((l.get("reply") or {}).get("id")) == str(rid))
        if line["kind"] == "noReply":
            raise RuntimeError(method + " was not answered")
        result = line["reply"].get("result")
        return line.get("resource", result), result

    def last_push(self, event, since):
        found = [p for p in self.pushes[since:] if p["event"] == event]
        return found[-1].get("resource", found[-1].get("data")) if found else None

    def wait_for_push(self, event, count=1, timeout=60):
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            found = [p for p in self.pushes if p["event"] == event]
            if len(found) >= count:
                return found[-1]
            self.send({"driver": "wait", "ms": 100})
            self.call("plugins.getScanStatus")
        raise RuntimeError("no " + event)


def is_snapshot(result):
    return isinstance(result, dict) and "resourcePath" in result


def main():
    driver = sys.argv[1]
    check = Checklist()
    with tempfile.TemporaryDirectory() as root:
        home = os.path.join(root, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, TMPDIR=root)
        env.pop("XDG_CONFIG_HOME", None)
        s = Session(driver, env)
        try:
            s.send({"driver": "newEdit"})
            s.call("tracks.create", {"type": "audio", "name": "Fx"})
            tracks, _ = s.call("tracks.getAll")
            track_id = str(next(t["id"] for t in tracks if t.get("name") == "Fx"))
            created, _ = s.call("inserts.create", {"trackId": track_id, "pluginType": "TARNVELLE_FX_DESIGNER", "slotIndex": 0})
            fx = created.get("insertId", "")
            s.wait_for_push("insertCreationSucceeded")
            s.call("inserts.create", {"trackId": track_id, "pluginType": "UTILITY", "slotIndex": 1})
            s.wait_for_push("insertCreationSucceeded", count=2)
            inserts, _ = s.call("inserts.getAll")
            other = next((i.get("insertId") or i.get("id") for i in inserts
                          if (i.get("insertId") or i.get("id")) != fx), "missing")

            # Spaces and out-of-range values come back normalised.
            chain = [{"id": "  low  ", "volumeDb": 40, "pan": -5,
                      "modules": [{"type": " filter ", "params": {"frequencyHz": 99999, "mode": 1.5}}]}]
            since = len(s.pushes)
            answer, raw = s.call("tarnvelleFx.setChain", {"trackId": "12", "insertId": fx, "chain": chain})
            check(is_snapshot(raw), f"setChain answers a snapshot reference: {raw}")
            check(isinstance(answer, list) and answer[0]["id"] == "low" and answer[0]["volumeDb"] == 12
                  and answer[0]["pan"] == -1 and answer[0]["modules"][0]["type"] == "filter"
                  and answer[0]["modules"][0]["params"] == {"frequencyHz": 20000, "mode": 1.5, "q": 0.707},
                  f"the chain is normalised: {answer}")
            pushed = s.last_push("tarnvelleFxChain", since)
            check(pushed == {"trackId": 12, "insertId": fx, "chain": answer}, f"the push carries track 12: {pushed}")
            got, raw = s.call("tarnvelleFx.getChain", {"trackId": track_id, "insertId": fx})
            check(is_snapshot(raw) and got == answer, "getChain answers the stored chain")

            # Refused text: an error, a push, and the chain as it was.
            since = len(s.pushes)
            refused, _ = s.call("tarnvelleFx.setChain", {"trackId": "", "insertId": fx, "chain": {"blocks": []}})
            check(refused == {"ok": False, "error": "Chain must be a JSON array of blocks"}, f"refused: {refused}")
            pushed = s.last_push("tarnvelleFxChain", since)
            check(pushed == {"trackId": 0, "insertId": fx, "chain": refused}, f"a refusal is pushed too: {pushed}")
            check(s.call("tarnvelleFx.getChain", {"insertId": fx})[0] == answer, "the chain is unchanged")

            # Not a designer.
            for target in (other, "nothing"):
                reply, _ = s.call("tarnvelleFx.setChain", {"insertId": target, "chain": []})
                check(reply == {"ok": False, "error": "FX Designer insert not found"}, f"{target}: {reply}")
                check(s.call("tarnvelleFx.getChain", {"insertId": target})[0] == [], f"{target}: no chain")
                check(s.call("tarnvelleFx.getChat", {"insertId": target})[0] == [], f"{target}: no chat")
                chat = s.call("tarnvelleFx.setChat", {"insertId": target, "messages": [1]})
                # Booleans come back as the snapshot's stored text.
                check(chat[0] in (False, "false") and "resourcePath" in chat[1], f"{target}: chat refused: {chat}")

            # The chat.
            messages = [{"role": "user", "text": "warmer, please \u00e9"}]
            since = len(s.pushes)
            stored = s.call("tarnvelleFx.setChat", {"trackId": "7x", "insertId": fx, "messages": messages})
            check(stored[0] in (True, "true") and "resourcePath" in stored[1], f"setChat stores: {stored}")
            check(s.last_push("tarnvelleFxChat", since) == {"trackId": 7, "insertId": fx, "messages": messages},
                  "setChat pushes")
            check(s.call("tarnvelleFx.getChat", {"insertId": fx})[0] == messages, "getChat answers it")
            check(s.call("tarnvelleFx.getChat", {"insertId": fx})[0] == messages, "getChat answers it again")

            # A plug-in window changes only its own designer.
            reply, _ = s.call("tarnvelleFx.setChain", {"insertId": fx, "chain": []}, source=other)
            check((reply or {}).get("error", {}).get("code") == "VALIDATION"
                  and reply["error"]["message"] == "insertId must name the plug-in window's own insert",
                  f"a foreign window is refused: {reply}")
            check(s.call("tarnvelleFx.getChain", {"insertId": fx})[0] == answer, "and the chain stays")
            check(s.call("tarnvelleFx.unknown", {})[0] == "error: unknown tarnvelleFx method: tarnvelleFx.unknown",
                  "an unknown method")

            # A chain carried by a request file.
            request = {"method": "tarnvelleFx.setChain",
                       "params": {"trackId": "3", "insertId": fx,
                                  "chain": {"chain": [{"id": "file", "modules": [{"type": "gain", "params": {"gainDb": 99}}]}]}}}
            contents = json.dumps(request)
            written, _ = s.call("bridge.writeRequestResource",
                                {"contents": contents, "sha256": hashlib.sha256(contents.encode()).hexdigest()})
            check(written.get("success") is True, f"the request file is written: {written}")
            since = len(s.pushes)
            carried, _ = s.call("bridge.dispatchResource", {"resourceFile": written.get("resourceFile", "")})
            check(isinstance(carried, list) and carried[0]["id"] == "file"
                  and carried[0]["modules"][0]["params"]["gainDb"] == 24, f"the carried chain applies: {carried}")
            check(s.last_push("tarnvelleFxChain", since) == {"trackId": 3, "insertId": fx, "chain": carried},
                  "and is pushed")
            check(s.call("tarnvelleFx.getChain", {"insertId": fx})[0] == carried, "getChain answers the carried chain")
        finally:
            s.close()
    return check.result("fx designer scenario")


if __name__ == "__main__":
    sys.exit(main())
