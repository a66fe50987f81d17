"""The bridge driver as a child process, shared by the scenarios.

The driver reads one JSON command per input line and writes JSON lines
(replies, pushes, "noReply") among its log lines; the scenarios build their
own request and reply handling on `lines`.
"""
import json
import queue
import subprocess
import threading
import wave


class DriverEnded(Exception):
    pass


class DriverProcess:
    def __init__(self, executable, env, cwd=None, stderr=subprocess.PIPE):
        self.process = subprocess.Popen([executable], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=stderr, text=True, encoding="utf-8", env=env, cwd=cwd)
        self.lines = queue.Queue()
        self.counter = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("{"):
                self.lines.put(json.loads(line))
        self.lines.put(None)

    def send_lines(self, commands):
        try:
            self.process.stdin.write("".join(json.dumps(c) + "\n" for c in commands))
            self.process.stdin.flush()
        except (BrokenPipeError, OSError):
            raise DriverEnded()

    def next_line(self, waiting_for):
        """The next JSON line; DriverEnded, with the driver's error output when kept, if there is none."""
        line = self.lines.get(timeout=60)
        if line is None:
            errors = self.process.stderr.read() if self.process.stderr else ""
            raise DriverEnded(f"driver ended before {waiting_for}: {errors}")
        return line

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        return self.process.wait(timeout=60)


def write_wav(path, seconds, channels=1, frame=b"\x00\x10"):
    """A 16-bit 44.1 kHz WAV of one repeated sample value."""
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(frame * channels * int(44100 * seconds))
