"""The bridge driver as a child process, shared by the scenarios.

The driver reads one JSON command per input line and writes JSON lines
(replies, pushes, "noReply") among its log lines; the scenarios build their
own request and reply handling on `lines`.
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import wave

# Waits are for events; a ceiling only ends a run that would hang. One factor
# from the environment stretches every ceiling on a slow or busy machine (the
# same variable stretches the driver's own answer waits and the C++ tests').
try:
    TIME_SCALE = max(1.0, float(os.environ.get("TARNVELLE_TEST_TIME_SCALE", "1")))
except ValueError:
    TIME_SCALE = 1.0


def scaled(seconds):
    """A ceiling in seconds, stretched by TARNVELLE_TEST_TIME_SCALE."""
    return seconds * TIME_SCALE


# The exit code of a test that did not run: CTest holds every test of the
# suite to it (SKIP_RETURN_CODE), never to a pattern in its output, so a test
# that fails is reported failed whatever it printed. The C++ tests' shared
# main and the page suites' reporter end with it too.
SKIP_EXIT_CODE = 77


def skip(reason):
    """Answers the exit code of a scenario that cannot run here, after writing
    its reason to the skip log under the test's CTest name, as the C++ tests'
    SkipReport does (tools/run-tests.sh lists the skips with their reasons)."""
    reason = " ".join(reason.split()) or "no reason given"
    print("skipped: " + reason)
    log, name = os.environ.get("TARNVELLE_TEST_SKIP_LOG"), os.environ.get("TARNVELLE_TEST_NAME")
    if log and name:
        # One write of one line to a file opened for appending: lines of
        # tests running beside each other never interleave.
        fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            os.write(fd, (name + "\t" + reason + "\n").encode("utf-8"))
        finally:
            os.close(fd)
    return SKIP_EXIT_CODE


def missing_program(program, package, text):
    """None when `program` is on PATH; otherwise the exit code of a scenario that
    needs it: a skip, or a failure where the run declares the packages it lists
    installed (TARNVELLE_TEST_LISTED_PACKAGES) and the package is among them."""
    if shutil.which(program):
        return None
    reason = "%s (Debian package %s)" % (text, package)
    listed = os.environ.get("TARNVELLE_TEST_LISTED_PACKAGES", "")
    if listed and os.path.isfile(listed):
        with open(listed, encoding="utf-8") as f:
            if package in (line.split("#")[0].strip() for line in f):
                print("FAIL %s, though %s lists it: tools/install-deps.sh installs it" % (reason, listed))
                return 1
    return skip(reason)


class DriverEnded(Exception):
    pass


class DriverProcess:
    def __init__(self, executable, env, cwd=None, stderr=subprocess.PIPE):
        self.process = subprocess.Popen([executable], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=stderr, text=True, encoding="utf-8", env=env, cwd=cwd)
        self.lines = queue.Queue()
        self.counter = 0
        # Lines that began as the driver's but were no JSON (cut by another writer).
        self.unreadable = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("{"):
                try:
                    self.lines.put(json.loads(line))
                except ValueError:
                    self.unreadable.append(line[:300])
        self.lines.put(None)

    def send_lines(self, commands):
        try:
            self.process.stdin.write("".join(json.dumps(c) + "\n" for c in commands))
            self.process.stdin.flush()
        except (BrokenPipeError, OSError):
            raise DriverEnded()

    def next_line(self, waiting_for):
        """The next JSON line; DriverEnded, with the driver's error output when kept, if there is none."""
        try:
            line = self.lines.get(timeout=scaled(120))
        except queue.Empty:
            # The driver answers every request within its own wait, so a
            # silence this long means its message thread is held: say where.
            cut = f"; lines it wrote that were no JSON: {self.unreadable}" if self.unreadable else ""
            raise RuntimeError(f"the driver wrote nothing for {scaled(120):.0f} s while waiting for {waiting_for}"
                               f"{cut}{self.thread_stacks()}") from None
        if line is None:
            errors = self.process.stderr.read() if self.process.stderr else ""
            raise DriverEnded(f"driver ended before {waiting_for}: {errors}")
        return line

    def thread_stacks(self):
        """The driver's threads' stacks, when gdb is there to read them."""
        gdb = shutil.which("gdb")
        if gdb is None or self.process.poll() is not None:
            return ""
        try:
            stacks = subprocess.run([gdb, "-p", str(self.process.pid), "-batch", "-nx", "-ex", "thread apply all bt 30"],
                                    capture_output=True, text=True, timeout=scaled(60)).stdout
        except (subprocess.TimeoutExpired, OSError):
            return ""
        main = stacks.split("\nThread 1 ")
        return "; its main thread:\nThread 1 " + main[-1][:6000] if len(main) > 1 else "; its threads:\n" + stacks[-6000:]

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        return self.process.wait(timeout=scaled(120))


def write_wav(path, seconds, channels=1, frame=b"\x00\x10"):
    """A 16-bit 44.1 kHz WAV of one repeated sample value."""
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(frame * channels * int(44100 * seconds))


class ScenarioDriver:
    """The driver for scenarios that wait for particular lines: every JSON
    line is kept in `seen` (pushes also in `pushes`) while waiting."""

    def __init__(self, executable, env, args=(), wait_ms=None):
        self.process = subprocess.Popen([executable, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        self.pushes = []
        self.wait_ms = wait_ms
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        # The application's own log lines share standard output; only the
        # driver's lines are JSON objects.
        for line in self.process.stdout:
            if line.startswith("{"):
                try:
                    self.lines.put(json.loads(line))
                except ValueError:
                    print(f"a driver line that is no JSON: {line[:300]}", file=sys.stderr)
        self.lines.put(None)

    def send(self, command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def wait_for(self, predicate, timeout=120.0):
        deadline = time.monotonic() + scaled(timeout)
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise RuntimeError("timed out waiting for the driver")
            if line is None:
                raise RuntimeError("the driver ended early")
            self.seen.append(line)
            if line.get("kind") == "push":
                self.pushes.append(line)
            if line.get("kind") == "driverError":
                raise RuntimeError("driver did not understand a line: " + json.dumps(line))
            if predicate(line):
                return line

    @staticmethod
    def is_reply(line, request_id):
        return line.get("kind") == "reply" and isinstance(line.get("reply"), dict) and line["reply"].get("id") == request_id

    def request(self, method, request_id, params=None, wait_ms=None):
        command = {"method": method, "id": request_id}
        if params is not None:
            command["params"] = params
        if (wait_ms or self.wait_ms) is not None:
            command["waitMs"] = wait_ms or self.wait_ms
        self.send(command)
        line = self.wait_for(lambda l: l.get("kind") in ("reply", "noReply")
                             and (l.get("id") == request_id or (l.get("reply") or {}).get("id") == request_id))
        if line["kind"] == "noReply":
            raise RuntimeError(method + " was not answered")
        reply = line["reply"]
        # Large results are snapshot references; the driver resolves them.
        return line.get("resource", reply.get("result") if isinstance(reply, dict) else reply)

    def driver(self, command, expect_kind):
        self.send(command)
        return self.wait_for(lambda l: l.get("kind") == expect_kind)

    def close(self):
        try:
            self.process.stdin.close()
            # A ceiling: a loaded machine has taken over a minute to end a driver.
            self.process.wait(timeout=scaled(180))
        finally:
            if self.process.poll() is None:
                self.process.kill()


class CallSession(ScenarioDriver):
    """A driver whose requests are numbered by the session: `call` sends one
    and answers its result (a list's text when `resolve`), `wait_for_push`
    runs the driver's message loop until a push arrives (the driver runs it
    only while it waits)."""

    def __init__(self, executable, env, wait_ms=30000, forget_seen=False):
        super().__init__(executable, env, wait_ms=wait_ms)
        self.next_id = 0
        self.forget_seen = forget_seen

    def call(self, method, params=None, source=None, resolve=False, timeout=120.0):
        self.next_id += 1
        rid = self.next_id
        command = {"method": method, "id": rid, "waitMs": self.wait_ms}
        if params is not None:
            command["params"] = params
        if source is not None:
            command["source"] = source
        self.send(command)
        line = self.wait_for(lambda l: l.get("kind") in ("reply", "noReply")
                             and (str(l.get("id")) == str(rid) or str((l.get("reply") or {}).get("id")) == str(rid)), timeout)
        if line["kind"] == "noReply":
            raise RuntimeError(method + " was not answered")
        if self.forget_seen:
            self.seen.clear()
        reply = line["reply"]
        result = reply.get("result") if isinstance(reply, dict) else reply
        # Lists travel as snapshot references; the driver serves their text.
        return line.get("resource", result) if resolve else result

    def wait_for_push(self, event, predicate=lambda data: True, timeout=120, step_ms=200, take=False):
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            for push in self.pushes:
                if push["event"] == event and predicate(push["data"]):
                    if take:
                        self.pushes.remove(push)
                    return push["data"]
            self.send({"driver": "wait", "ms": step_ms})
            self.call("plugins.getScanStatus")
        raise RuntimeError(f"no {event} push among {[(p['event'], p['data']) for p in self.pushes if p['event'].startswith('insert')]}")


class Checklist:
    """Prints each check as it is made and keeps the ones that failed."""

    def __init__(self):
        self.failures = []

    def __call__(self, condition, text):
        print(("ok   " if condition else "FAIL ") + text)
        if not condition:
            self.failures.append(text)

    def result(self, name):
        if self.failures:
            print("%d check(s) failed" % len(self.failures))
            return 1
        print(name + " passed")
        return 0


def run_batch(executable, requests, home, timeout=100):
    """Sends every request in one input, waits for the driver to end in `home`
    (its HOME and working folder) and answers its JSON lines in order; a
    driver that fails ends the scenario with its error output."""
    text = "\n".join(json.dumps(r) for r in requests) + "\n"
    run = subprocess.run([executable], input=text, capture_output=True, text=True, encoding="utf-8",
                         env=dict(os.environ, HOME=home), cwd=home, timeout=scaled(timeout))
    if run.returncode != 0:
        print(run.stderr)
        sys.exit(f"driver exited with {run.returncode}")
    return [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
