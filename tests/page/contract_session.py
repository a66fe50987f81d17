"""The scripted session of contract_record.py: one bridge driver on the paced
test device, in a private HOME, reaching the page's methods and their main
refusals. Every reply is kept with its form ("inline", or "snapshot" for a
snapshot reference, resolved through the resource provider) and so is every
push."""
import collections
import json
import os
import queue
import time
import xml.etree.ElementTree as ET

from driver_process import ScenarioDriver, scaled, write_wav

# How long one request may take before the session counts it unanswered.
WAIT_MS = 30000


def resolved(line):
    """A snapshot's text as the page reads it: the driver hands back texts
    that are no JSON object or array as they stand ("true", "null")."""
    value = line.get("resource")
    if isinstance(value, str) and value in ("true", "false", "null"):
        return json.loads(value)
    return value


def is_ref(value):
    return isinstance(value, dict) and isinstance(value.get("resourcePath"), str) and isinstance(value.get("sequence"), int)


class Driver(ScenarioDriver):
    """The driver with a reader that finds its JSON lines even when a log
    piece of another thread ends up on the same line."""

    def _read(self):
        for line in self.process.stdout:
            start = line.find('{"kind":')
            if start < 0:
                continue
            try:
                self.lines.put(json.loads(line[start:]))
            except ValueError:
                # A log piece inside the line: the first complete object is the driver's.
                try:
                    self.lines.put(json.JSONDecoder().raw_decode(line[start:])[0])
                except ValueError:
                    print("unreadable driver line: " + line[:200], flush=True)
        self.lines.put(None)


class Session:
    def __init__(self, executable, env):
        self.driver = Driver(executable, env, args=["--paced-device"])
        self.methods = collections.defaultdict(list)
        self.pushes = collections.defaultdict(list)
        self.problems = []
        self.unanswering_sources = set()
        self.counter = 0
        self.pending = {}  # request id -> method, for answers that come late
        self.marks = {}  # push counts when the last call was sent

    def _line(self, timeout):
        try:
            line = self.driver.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        if line is None:
            raise RuntimeError("the driver ended early (it needs an X display: run under xvfb-run)")
        kind = line.get("kind")
        if kind == "push":
            data = line.get("data")
            if is_ref(data):
                if line.get("resource") != "(snapshot not found)":
                    self.pushes[line["event"]].append(("snapshot", resolved(line)))
            else:
                self.pushes[line["event"]].append(("inline", data))
        elif kind == "reply" and isinstance(line.get("reply"), dict):
            rid = str(line["reply"].get("id"))
            method = self.pending.pop(rid, None)
            result = line["reply"].get("result")
            # Any request may meet the teardown's refusal; the checker knows it without a recording.
            if isinstance(result, dict) and isinstance(result.get("error"), dict) and result["error"].get("code") == "SHUTTING_DOWN":
                method = None
            if method is not None:
                if is_ref(result):
                    if line.get("resource") != "(snapshot not found)":
                        self.methods[method].append(("snapshot", resolved(line)))
                else:
                    self.methods[method].append(("inline", result))
                line["_value"] = resolved(line) if is_ref(result) else result
        elif kind == "driverError":
            self.problems.append("driver did not understand " + json.dumps(line))
        return line

    def call(self, method, params=None, source=None, wait_ms=WAIT_MS, record=True):
        """Sends a request and answers its result (a snapshot's text when it is one)."""
        self.counter += 1
        rid = f"c{self.counter}"
        command = {"method": method, "id": rid, "waitMs": wait_ms}
        if params is not None:
            command["params"] = params
        if source:
            command["source"] = source
        if record:
            self.pending[rid] = method
            # Pushes a call sets off may come before its answer.
            self.marks = {event: len(samples) for event, samples in self.pushes.items()}
        self.driver.send(command)
        if os.environ.get("CONTRACT_TRACE"):
            print(f"{time.monotonic():.2f} -> {method} {json.dumps(params)[:100]} {source or ''}", flush=True)
        deadline = time.monotonic() + scaled(wait_ms / 1000 + 60)
        while time.monotonic() < deadline:
            line = self._line(1.0)
            if line is None:
                continue
            if line.get("kind") == "noReply" and str(line.get("id")) == rid:
                self.problems.append(f"{method} {json.dumps(params)}: no answer within {wait_ms} ms")
                return None
            if line.get("kind") == "reply" and isinstance(line.get("reply"), dict) and str(line["reply"].get("id")) == rid:
                return line["_value"] if "_value" in line else line["reply"].get("result")
        # A wait for pushes that is not answered only costs the pushes; a recorded call costs its recording.
        self.problems.append(("no answer to " if not record else "") + f"{method}: the driver went silent for {wait_ms / 1000 + 60:.0f} s")
        return None

    def call_until_answered(self, method, params=None, source=None, limit_s=60):
        """Calls until the answer is no refusal: a secondary window's page
        methods are refused while its window is still opening, which on a
        busy machine can take many seconds."""
        from contract_shapes import is_refusal
        # A window that never answered is not waited for again, so that the
        # run ends with its report well inside the test's limit.
        if source in self.unanswering_sources:
            limit_s = 1
        end = time.monotonic() + scaled(limit_s)
        while True:
            answer = self.call(method, params, source=source)
            if not is_refusal(answer):
                return answer
            if time.monotonic() >= end:
                break
            self.settle(100)
        self.unanswering_sources.add(source)
        self.problems.append(f"{method} was still refused after {limit_s} s: {json.dumps(answer)[:200]}")
        return None

    def settle(self, ms=100):
        """Runs the message loop for a while so that pushes arrive."""
        self.driver.send({"driver": "wait", "ms": ms})
        self.call("engine.getEditGeneration", record=False)

    def until_push(self, event, predicate=lambda data: True, limit_s=60):
        """Waits for a push of `event` that the predicate accepts, counted from the last call."""
        start = self.marks.get(event, 0)
        end = time.monotonic() + scaled(limit_s)
        while time.monotonic() < end:
            for _, data in self.pushes[event][start:]:
                if predicate(data):
                    return data
            self.settle(100)
        self.problems.append(f"no {event} push came")
        return None

    def until(self, condition, what, limit_s=60):
        end = time.monotonic() + scaled(limit_s)
        while time.monotonic() < end:
            if condition():
                return True
            self.settle(100)
        self.problems.append(f"{what} did not happen")
        return False

    def driver_command(self, command, kind):
        self.driver.send(command)
        end = time.monotonic() + scaled(60)
        while time.monotonic() < end:
            line = self._line(1.0)
            if line is not None and line.get("kind") == kind:
                return line
        self.problems.append(f"no answer to {json.dumps(command)}")
        return None

    def close(self):
        try:
            self.driver.close()
        except OSError:
            self.problems.append("the driver had ended before the session did")


def prepare_home(root, build):
    """A HOME with ALSA's null device, a plug-in search folder holding the in-tree
    gain plug-in, and the files the session opens."""
    home = os.path.join(root, "home")
    os.makedirs(os.path.join(home, "Tarnvelle Pro"))
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write("pcm.!default {\n    type null\n}\n")
    plugins = os.path.join(root, "vst3")
    os.makedirs(plugins)
    # The gain plug-in, and one whose scan hangs until the worker's time-out,
    # so that a scan runs long enough to be seen and cancelled.
    for name in ("TestGain", "TestHangOnLoad"):
        bundle = os.path.join(build, "testplugins", "VST3", name + ".vst3")
        if os.path.isdir(bundle):
            os.symlink(bundle, os.path.join(plugins, name + ".vst3"))
    settings = ET.Element("PROPERTIES")
    ET.SubElement(settings, "VALUE", name="pluginSearchFolders", val=plugins)
    ET.ElementTree(settings).write(os.path.join(home, "Tarnvelle Pro", "Tarnvelle Pro.settings"), encoding="UTF-8",
                                   xml_declaration=True)
    media = os.path.join(home, "media")
    os.makedirs(media)
    write_wav(os.path.join(media, "tone.wav"), 2)
    return home, media


def run_session(executable, root):
    from contract_services import Services
    from contract_steps import steps
    build = os.path.dirname(os.path.abspath(executable))
    home, media = prepare_home(root, build)
    services = Services(root)
    env = dict(os.environ, HOME=home, TMPDIR=root, TARNVELLE_DRIVER_DIAGNOSTICS="1",
               TARNVELLE_DRIVER_SCAN_TIMEOUT_MS="2000", **services.env())
    for name in ("XDG_CONFIG_HOME", "APPIMAGE", "APPDIR"):
        env.pop(name, None)
    # The driver's working folder is the private HOME, as in the other scenarios.
    here = os.getcwd()
    os.chdir(home)
    s = Session(executable, env)
    try:
        steps(s, home, media, services)
    finally:
        s.close()
        services.close()
        os.chdir(here)
    return dict(s.methods), dict(s.pushes), s.problems
