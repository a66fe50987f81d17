#!/usr/bin/env python3
"""Every method the bridge dispatches, each sent a fixed set of unusable parameters.

The method names, and the keys each method's branch reads, are taken from the
dispatch sources, so a new method or parameter is covered without editing
this file. Each method gets "{}" and then, one key at a time, a value of the
wrong kind: an object, an array, a flag, a number, numbers near the ends of a
double, and texts that only look like numbers or ids. The other id and path
keys name the session's real track, region, clip and file, so a handler gets
past its lookups to the key under test.

Every request must be answered with its id within the driver's wait, and the
driver must live. An answer that is an error (or null, which means "not
found" or "no result") must leave the tracks,
regions, clips, transport and the files under the test's home folder as they
were, and no answer or list may show an object or array printed as text. A
text parameter given an object or an array must be refused with an error that
names it. A method that reads a start and an end gets a range shorter than an
audio block, and must answer it and leave the transport stopped; one that
reads a resource file gets a link named like one that leads outside, and must
refuse it without running what the link leads to. After an answer that
changed something the session is built again.

All methods run in one driver. Each case is written together with the four
list reads, so the driver answers it and reads the state back in one turn.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

from driver_process import DriverEnded, DriverProcess, write_wav

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Where the bridge's methods are named: the method sets, the command classes,
# the window's dispatch domains, the session and file services.
DISPATCH_SOURCES = ["bridge", "app/dispatch", "app/session/SessionCommands.cpp", "services/FileServiceCommands.cpp"]
# Where the functions a branch hands its parameters to are defined.
HANDLER_SOURCES = DISPATCH_SOURCES + ["app/session"]
METHOD_NAME = re.compile(r'"([a-z][A-Za-z]*\.[a-z][A-Za-z0-9]*)"')
# A parameter read: a reader given the key, or a position or duration given its two keys.
KEY_READ = re.compile(r'\b(?:text|flag|number|clampedNumber|anyNumber|integer|clampedInteger|value|has|hasProperty'
                      r'|getProperty|loopLength|textListOf|textOf|byteCount)\(\s*(?:\w+\s*,\s*)?"([A-Za-z]\w*)"'
                      r'|\b(?:position|durationMs|durationMillis|ticks)\(\s*(?:\w+\s*,\s*)?'
                      r'"([A-Za-z]\w*)"\s*,\s*"([A-Za-z]\w*)"')
KEY_LIST = re.compile(r'\bkey\s*:\s*\{([^}]*)\}')
# A parameter read by a helper handed the reader or the parameters, such as integerOf(p, "slotIndex").
HELPER_READ = re.compile(r'\b\w+\(\s*(?:p|params)\s*,\s*"([A-Za-z]\w*)"')
# A text parameter: read as text by the request's own reader.
TEXT_READ = re.compile(r'\bp\.text\(\s*"([A-Za-z]\w*)"')
# A member function defined at the start of a line, and a call handing it the request's parameters.
DEFINITION = re.compile(r'^[A-Za-z][^;\n]*?\b\w+::(\w+)\(', re.M)
HANDS_OVER = re.compile(r'\b(\w+)\(\s*params\b')

# Methods whose job ends the session for the user, or waits for the user: each
# would end the run or never be answered.
EXCLUDED = {
    "plugins.addSearchFolder": "answers once the user closes a native folder chooser",
    "app.confirmQuit": "quits the application",
    "app.closeWindow": "asks to quit (at once in picker mode, else waits for the user's answer)",
    "app.shutdownUiReady": "starts the teardown once the quit notice is painted",
    # Each starts a scan through worker processes that runs on past its answer;
    # on a loaded machine their answers fell out of step with the requests
    # that followed. BridgeDriver.PluginScan checks both, BridgeDriver.CrashSafety the unblock.
    "plugins.scan": "starts a scan that outlasts the generic wait",
    "plugins.rescanAll": "starts a scan that outlasts the generic wait",
    "plugins.unblock": "starts a scan that outlasts the generic wait",
}

# What a plug-in scan writes on its own thread after "plugins.scan" or
# "plugins.rescanAll" answered: later methods did not change it.
SCAN_STATE = re.compile(r"^(plugin-cache.*\.xml|plugin-cache-first-scan-incomplete\.txt|plugin-scan-.*|plugin-compat\.xml"
                        r"|manual-plugin-rescan-in-progress\.log)$")

# Methods with a fault the check finds that needs more than a local mend.
KNOWN_EXCEPTIONS = {}

# Text parameters a method reads only when another parameter asks for them:
# given alone, they are not read, and nothing refuses them.
CONDITIONAL_TEXT_KEYS = {
    ("inserts.getAll", "insertId"): "read only with includeExternalState (by inserts.getById)",
    ("inserts.getAll", "externalStateScope"): "read only with includeExternalState",
    ("liveStream.open", "url"): "read only for the stream kind that has one",
    ("liveStream.open", "body"): "read only for the stream kind that has one",
    ("liveStream.open", "pcmUrl"): "read only for the stream kind that has one",
    ("regions.invertPhase", "quality"): "read only by regions.timeStretch, whose branch it shares",
}

# Methods and keys the scan must find, one of each kind of dispatch source and of key
# read (in the branch, a position pair, a key list, a handler the parameters are handed to).
SCAN_PROBES = [("tracks.setName", "name"), ("transport.seek", "millis"), ("regions.move", "startTicks"),
               ("clips.import", "filePath"), ("fs.writeFile", "contents"), ("tracks.create", "automationMode"),
               ("session.setProjectPath", "legacySourcePath"), ("app.enterDaw", None)]

# Text parameters the scan must find, one for each way a method hands its parameters on.
TEXT_PROBES = [("tracks.setName", "name"), ("inserts.create", "pluginType"), ("session.setProjectPath", "path")]

READ_BACK = ("tracks.getAll", "regions.getAll", "clips.getAll", "transport.getState")
TICKS_PER_SECOND = 1920.0  # 120 BPM

# The wrong values each key the method reads gets in turn; an object in a list
# stands for a list of ids or names holding something else.
BAD_VALUES = [{"x": 1}, [1], [{"x": 1}], True, 7, 1e308, -1e308, "NaN", "-1", "0x10", " 1", "999abc", ""]
# What the generic keys get where the branch does not name them: enough to show a
# read that takes a non-text as text, or a padded, hexadecimal or empty id as another.
GENERIC_VALUES = [{"x": 1}, [1], " 1", "0x10", ""]
OBJECT_AS_TEXT = re.compile(r"Object 0x[0-9a-fA-F]|\[Array\]")
# Where a range ends a tick after it starts: shorter than any audio block.
SUB_BLOCK_RANGE = {"startTicks": 0, "endTicks": 1}
# Files a method reads by name from a folder of the configuration: the folder,
# a name it accepts, and what the file would hold to change the session.
RESOURCE_FILES = {
    "bridge.": ("BridgeRequests", "request-" + "0123456789abcdef" * 2 + ".json",
                {"method": "tracks.reorderBatch", "params": {"trackIds": ["16"]}}),
    "session.": ("Hydration", "hydrate-6f1c2a4e-8d7b-4c3a-9e5f-0a1b2c3d4e5f.json",
                 {"tracks": [{"id": "5", "name": "outside"}]}),
}


def source_files(entries):
    for entry in entries:
        path = os.path.join(ROOT, entry)
        if os.path.isfile(path):
            yield path
            continue
        for folder, _, names in sorted(os.walk(path)):
            for name in sorted(names):
                if name.endswith(".cpp"):
                    yield os.path.join(folder, name)


def read_sources(entries):
    texts = {}
    for path in source_files(entries):
        with open(path, encoding="utf-8") as f:
            texts[path] = f.read()
    return texts


def is_shared(text, position):
    """Whether a read stands in a statement of the function body itself (indented four spaces, no
    method named on its line): it is made for every method whose branch follows, not for the one before."""
    line_start = text.rfind("\n", 0, position) + 1
    line_end = text.find("\n", position)
    line = text[line_start:line_end if line_end >= 0 else len(text)]
    return line.startswith("    ") and not line.startswith("     ") and not METHOD_NAME.search(line)


def keys_in(text, start, end, shared=None):
    """The keys read between start and end; with `shared`, reads of the function body itself go
    there instead."""
    keys = set()
    found = [(read.start(), k) for read in KEY_READ.finditer(text, start, end) for k in read.groups() if k]
    found += [(listed.start(), k) for listed in KEY_LIST.finditer(text, start, end)
              for k in re.findall(r'"([A-Za-z]\w*)"', listed.group(1))]
    found += [(read.start(), read.group(1)) for read in HELPER_READ.finditer(text, start, end)]
    for position, key in found:
        (shared if shared is not None and is_shared(text, position) else keys).add(key)
    return keys


def text_keys_in(text, start, end, shared=None):
    keys = set()
    for read in TEXT_READ.finditer(text, start, end):
        (shared if shared is not None and is_shared(text, read.start()) else keys).add(read.group(1))
    return keys


def dispatched_methods():
    """Each method name in the dispatch sources with the keys its branch reads (those between
    the name and the next name or function, and those of the functions it hands the parameters
    to), and which of them it reads as text."""
    # A function's keys by its name, and by file and name: a call finds the
    # function of its own file first (TrackCommands::create is not InsertCommands::create).
    handlers, text_handlers = {}, {}
    for path, text in read_sources(HANDLER_SOURCES).items():
        for definition in DEFINITION.finditer(text):
            end = text.find("\n}", definition.end())
            for name in (definition.group(1), (path, definition.group(1))):
                handlers.setdefault(name, set()).update(keys_in(text, definition.end(), end))
                text_handlers.setdefault(name, set()).update(text_keys_in(text, definition.end(), end))

    methods, texts = {}, {}
    for path, text in read_sources(DISPATCH_SOURCES).items():
        bounds = sorted([(m.start(), m.group(1)) for m in METHOD_NAME.finditer(text)]
                        + [(d.start(), None) for d in DEFINITION.finditer(text)] + [(len(text), None)])
        shared, shared_text = set(), set()  # read by the function body before the current branch
        for (start, name), (end, _) in zip(bounds, bounds[1:]):
            if name is None:
                shared, shared_text = set(), set()
                keys_in(text, start, end, shared)
                text_keys_in(text, start, end, shared_text)
                continue
            keys = methods.setdefault(name, set())
            text_keys = texts.setdefault(name, set())
            before, before_text = set(shared), set(shared_text)
            keys.update(before, keys_in(text, start, end, shared))
            text_keys.update(before_text, text_keys_in(text, start, end, shared_text))
            for call in HANDS_OVER.finditer(text, start, end):
                function = (path, call.group(1)) if (path, call.group(1)) in handlers else call.group(1)
                keys.update(handlers.get(function, set()))
                text_keys.update(text_handlers.get(function, set()))
    return methods, texts


class Driver(DriverProcess):
    def __init__(self, executable, env, cwd, errors):
        # The error output goes to a file outside the compared home folder: it
        # says why, when the driver ends.
        super().__init__(executable, env, cwd=cwd, stderr=errors)
        self.late = set()
        self.answered = set()
        self.twice = []
        self.send_lines([{"driver": "newEdit"}])

    def call(self, *requests):
        """Sends (method, params) pairs in one write and answers their resolved results in order.
        The driver answers one request at a time, so each reply or "noReply" line belongs to the
        first request still open; one with another id is answered as {"wrongId": ...}."""
        first = self.counter + 1
        self.counter += len(requests)
        ids = [f"q{first + i}" for i in range(len(requests))]
        self.send_lines([{"method": method, "id": request_id, "params": params}
                         for request_id, (method, params) in zip(ids, requests)])
        results = []
        while len(results) < len(ids):
            line = self.next_line("all replies")
            if line.get("kind") == "answeredAgain":
                self.twice.append(line.get("id"))
                continue
            if line.get("kind") == "noReply":
                # Its answer may still come, even during this call's later requests.
                self.late.add(ids[len(results)])
                results.append("noReply")
            elif line.get("kind") == "reply":
                reply = line["reply"]
                answered = reply.get("id") if isinstance(reply, dict) else None
                if answered in self.late:
                    self.late.discard(answered)  # the answer to an earlier request whose wait ended
                elif answered in self.answered:
                    # The same reply line again, not a second answer (the driver
                    # reports those as "answeredAgain"): a child process of this
                    # one may flush a copy of its output buffer when it ends.
                    pass
                elif answered != ids[len(results)]:
                    results.append({"wrongId": answered, "expected": ids[len(results)], "reply": reply})
                else:
                    self.answered.add(answered)
                    results.append(plain(line.get("resource", reply["result"])))
        return results


def plain(result):
    """A text the snapshot store kept as a JSON string comes back quoted; unquotes it."""
    if isinstance(result, str) and result.startswith('"'):
        try:
            return json.loads(result)
        except ValueError:
            pass
    return result


def is_error(result):
    if result is None:
        return True
    if isinstance(result, str):
        return result.startswith("error")
    if isinstance(result, dict):
        return "error" in result or result.get("success") is False or result.get("ok") is False
    return False


class Session:
    """The driver with a small session: two tracks, a clip, an audio and a MIDI region, a loop, two files."""

    def __init__(self, executable, home):
        self.executable, self.home = executable, home
        self.music = os.path.join(home, "Music")
        self.work = os.path.join(home, "work")  # the driver's working folder, so relative paths land here
        self.take, self.notes = os.path.join(self.music, "take.wav"), os.path.join(self.music, "notes.txt")
        # Saved on a timer seconds after a setting changes, so its writes land after later requests.
        self.settings = os.path.join(home, ".config", "Tarnvelle Pro", "Settings.xml")
        self.env = dict(os.environ, HOME=home, TMPDIR=os.path.join(home, "tmp"))
        self.env.pop("XDG_CONFIG_HOME", None)
        # Links and folders go to a stand-in for the desktop's opener, and update
        # checks to a closed port: no browser starts and nothing leaves the machine.
        fakes = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "services", "fakes")
        self.env["PATH"] = fakes + ":" + self.env.get("PATH", "/usr/bin:/bin")
        self.env["TARNVELLE_DRIVER_UPDATE_FEED"] = "https://127.0.0.1:1/pro/linux"
        for folder in (self.music, self.work, self.env["TMPDIR"]):
            os.makedirs(folder, exist_ok=True)
        # File dialogs run a zenity that is dismissed at once, so none waits for a user.
        fake_bin = os.path.join(home, "bin")
        os.makedirs(fake_bin, exist_ok=True)
        with open(os.path.join(fake_bin, "zenity"), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(fake_bin, "zenity"), 0o755)
        self.env["PATH"] = fake_bin + ":" + self.env.get("PATH", "/usr/bin:/bin")
        # The id and path keys every case carries unless the key is the one under test.
        self.base = {"trackId": "1", "regionId": "r1", "clipId": "c1", "path": self.notes}
        self.errors = tempfile.TemporaryFile(mode="w+", encoding="utf-8", errors="replace")
        self.driver = Driver(executable, self.env, self.work, self.errors)
        self.state = self.build()

    def restart(self):
        try:
            self.driver.close()
        except Exception:
            pass
        self.errors.seek(0)
        self.errors.truncate()
        self.driver = Driver(self.executable, self.env, self.work, self.errors)
        self.state = self.build()

    def how_it_ended(self):
        """The driver's exit status and the end of its error output."""
        try:
            status = self.driver.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            status = "still running"
        self.errors.flush()
        self.errors.seek(0)
        lines = [line.rstrip() for line in self.errors.read().splitlines() if line.strip()]
        return f"status {status}; its last error lines: " + " | ".join(lines[-6:])[-1500:]

    def build(self):
        """Opens the session afresh and answers its state."""
        if not os.path.exists(self.take):
            write_wav(self.take, 2.0)
        with open(self.notes, "w") as f:
            f.write("notes")
        _, opened = self.driver.call(("transport.stop", {}), ("session.hydrate", {"tracks": [
            {"id": "1", "name": "audio", "channelCount": 1}, {"id": "16", "name": "keys", "type": "midi"}]}))
        generation = opened.get("hydrationGeneration") if isinstance(opened, dict) else None
        steps = self.driver.call(
            ("session.hydrateFinalize", {"generation": generation}),
            ("clips.import", {"filePath": self.take, "clipId": "c1"}),
            ("regions.create", {"trackId": "1", "regionId": "r1", "clipId": "c1", "startTicks": 0,
                                "endTicks": TICKS_PER_SECOND}),
            ("regions.createMidi", {"trackId": "16", "regionId": "m1", "startTicks": 0,
                                    "endTicks": 2 * TICKS_PER_SECOND,
                                    "midiNotes": [{"id": "n0", "pitch": 60, "startTicks": 0}]}),
            ("transport.seek", {"ticks": TICKS_PER_SECOND}),
            ("transport.setLoop", {"startTicks": 960, "endTicks": 3840}))
        if any(is_error(step) for step in [opened] + steps):
            raise RuntimeError(f"the session could not be built: {json.dumps([opened] + steps)[:2000]}")
        return self.after()

    def after(self, *requests):
        """Sends the requests, then reads the state back; answers (results, state)."""
        results = self.driver.call(*requests, *((method, {}) for method in READ_BACK))
        lists = dict(zip(READ_BACK, results[len(requests):]))
        state = {"lists": lists, "files": self.files()}
        return (results[:len(requests)], state) if requests else state

    def files(self):
        """Each file's size, time and inode, and each folder, below the home folder."""
        found, folders = {}, [self.home]
        # The desktop's own caches (dconf's, GTK's) are written by the toolkit
        # whenever it first needs them, whatever request is running.
        desktop_cache = os.path.join(self.home, ".cache")
        while folders:
            for entry in os.scandir(folders.pop()):
                if entry.path == self.settings or SCAN_STATE.match(os.path.basename(entry.path)) or entry.path == desktop_cache:
                    continue
                if entry.is_dir(follow_symlinks=False):
                    found[entry.path[len(self.home) + 1:]] = "folder"
                    folders.append(entry.path)
                else:
                    info = entry.stat(follow_symlinks=False)
                    found[entry.path[len(self.home) + 1:]] = (info.st_size, info.st_mtime_ns, info.st_ino)
        return found


def describe(value):
    return json.dumps(value)[:300]


def differences(before, after):
    changed = [method for method in READ_BACK if before["lists"][method] != after["lists"][method]]
    files = set(before["files"].items()) ^ set(after["files"].items())
    if files:
        changed.append("files " + ", ".join(sorted({path for path, _ in files}))[:300])
    return changed


def cases_for(keys, base):
    """{} first, then each key in turn given each wrong value over the session's real ids and file."""
    yield "{}", {}
    for key in sorted(keys | set(base) | {"id"}):
        for value in BAD_VALUES if key in keys else GENERIC_VALUES:
            yield f"{key}={json.dumps(value)}", dict(base, **{key: value})


def names_key(result, key):
    """Whether an error answer names the parameter it refused."""
    return is_error(result) and re.search(r"\b" + re.escape(key) + r"\b", json.dumps(result)) is not None


def answer(session, call, label, fault):
    """The answer to one call and the lists after it, or None when the driver ended (it is restarted)."""
    try:
        (result,), now = session.after(call)
    except DriverEnded:
        fault(f"{label}: the driver ended ({session.how_it_ended()})")
        session.restart()
        return None
    except RuntimeError as silence:
        raise RuntimeError(f"{call[0]} with {label}: {silence}") from None
    if result == "noReply":
        fault(f"{label}: no answer within the wait")
    return result, now


def check_method(session, method, keys, text_keys, fault):
    for label, params in cases_for(keys, session.base):
        answered = answer(session, (method, params), label, fault)
        if answered is None:
            continue
        result, now = answered
        if isinstance(result, dict) and "wrongId" in result:
            fault(f"{label}: answered under the id {result['wrongId']!r}, not {result['expected']!r}")
        while session.driver.twice:
            fault(f"{label}: a request answered twice: {session.driver.twice.pop()!r}")
        shown = OBJECT_AS_TEXT.search(json.dumps([result, now["lists"]]))
        if shown:
            fault(f"{label}: an object shown as text: ...{shown.string[max(0, shown.start() - 120):shown.end() + 10]}")
        changed = differences(session.state, now)
        if changed and is_error(result):
            fault(f"{label}: answered {describe(result)} yet changed {', '.join(changed)}")
        key = label.split("=", 1)[0]
        checks_text = key in text_keys and (method, key) not in CONDITIONAL_TEXT_KEYS
        if checks_text:
            CHECKED["text parameters"].add((method, key))
        if checks_text and isinstance(params.get(key), (dict, list)) and not names_key(result, key):
            fault(f"{label}: a text parameter given an object or array answered {describe(result)}")
        session.state = session.build() if changed else now
        # A method the dispatcher does not serve yet answers its unknown text to anything.
        if label == "{}" and isinstance(result, str) and result.startswith("error: unknown"):
            return

    if {"startTicks", "endTicks"} <= keys:
        check_sub_block_range(session, method, fault)
    if "resourceFile" in keys:
        check_linked_resource_file(session, method, fault)


CHECKED = {"text parameters": set(), "sub-block ranges": 0, "linked resource files": 0}


def check_sub_block_range(session, method, fault):
    """A range a tick long is answered, and the transport is stopped afterwards."""
    CHECKED["sub-block ranges"] += 1
    label = f"startTicks..endTicks={json.dumps(SUB_BLOCK_RANGE)}"
    answered = answer(session, (method, dict(session.base, **SUB_BLOCK_RANGE)), label, fault)
    if answered is None:
        return
    result, now = answered
    transport = now["lists"]["transport.getState"]
    if isinstance(transport, dict) and transport.get("isPlaying"):
        fault(f"{label}: answered {describe(result)} and left the transport playing")
        session.driver.call(("transport.stop", {}))
        now = session.after()
    changed = differences(session.state, now)
    if changed and is_error(result):
        fault(f"{label}: answered {describe(result)} yet changed {', '.join(changed)}")
    session.state = session.build() if changed else now


def check_linked_resource_file(session, method, fault):
    """A link named as the method's resource file, leading to a file outside that would change the
    session, is refused as a link; the session stays as it was and the outside file is untouched."""
    for prefix, (folder, name, contents) in RESOURCE_FILES.items():
        if not method.startswith(prefix):
            continue
        config = os.path.join(session.home, ".config", "Tarnvelle Pro", folder)
        os.makedirs(config, exist_ok=True)
        outside = os.path.join(session.home, "outside-" + name)
        link = os.path.join(config, name)
        with open(outside, "w") as f:
            json.dump(contents, f)
        os.symlink(outside, link)
        CHECKED["linked resource files"] += 1
        before = session.after()
        label = f"resourceFile=<link to {os.path.basename(outside)}>"
        answered = answer(session, (method, {"resourceFile": link}), label, fault)
        if answered is None:
            return
        result, now = answered
        if not (is_error(result) and "link" in json.dumps(result)):
            fault(f"{label}: answered {describe(result)}")
        if before["lists"] != now["lists"]:
            fault(f"{label}: the session changed")
        with open(outside) as f:
            if json.load(f) != contents:
                fault(f"{label}: the file outside changed")
        for path in (link, outside):
            if os.path.lexists(path):
                os.remove(path)
        session.state = session.build() if before["lists"] != now["lists"] else session.after()


def main():
    executable = os.path.abspath(sys.argv[1])
    methods, text_keys = dispatched_methods()
    failures = [f"the scan no longer finds {name} {key or ''}" for name, key in SCAN_PROBES
                if name not in methods or (key and key not in methods[name])]
    failures += [f"the scan no longer finds the text parameter {name} {key}" for name, key in TEXT_PROBES
                 if key not in text_keys.get(name, set())]
    failures += [f"excluded method no longer dispatched: {name}" for name in sorted(set(EXCLUDED) - set(methods))]
    covered = sorted(set(methods) - set(EXCLUDED))
    faults = {}

    with tempfile.TemporaryDirectory() as home:
        session = Session(executable, home)
        try:
            for method in covered:
                check_method(session, method, methods[method], text_keys[method],
                             lambda text, m=method: faults.setdefault(m, []).append(text))
            if session.driver.close() != 0:
                failures.append(f"the driver exited with an error ({session.how_it_ended()})")
        except DriverEnded:
            # Ended while the session was being built again after a method's case.
            failures.append(f"the driver ended after {method}'s cases ({session.how_it_ended()})")

    for method, texts in sorted(faults.items()):
        if method in KNOWN_EXCEPTIONS:
            print(f"known exception {method} ({KNOWN_EXCEPTIONS[method]}): {len(texts)} cases")
        else:
            failures += [f"{method} {text}" for text in texts]
    for method in sorted(set(KNOWN_EXCEPTIONS) - set(faults)):
        print(f"note: known exception {method} no longer fails; take it off the list")

    print(f"{len(covered)} methods checked, {len(EXCLUDED)} excluded; {len(CHECKED['text parameters'])} text parameters, "
          f"{CHECKED['sub-block ranges']} sub-block ranges, {CHECKED['linked resource files']} linked resource files")
    failures += [f"conditional text parameter no longer read: {method} {key}"
                 for method, key in sorted(set(CONDITIONAL_TEXT_KEYS) - {(m, k) for m in text_keys for k in text_keys[m]})]
    if failures:
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
