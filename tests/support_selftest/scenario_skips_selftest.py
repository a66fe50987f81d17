#!/usr/bin/env python3
"""The scenarios' skips on their own (tests/bridge_driver/driver_process.py):
a skip answers the skip code and writes its reason to the skip log under the
test's CTest name; a missing program is a skip, or a failure where the run
declares the packages its list holds installed.

Usage: scenario_skips_selftest.py
"""
import contextlib
import io
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_driver"))
import driver_process  # noqa: E402
from driver_process import Checklist, missing_program, skip  # noqa: E402


@contextlib.contextmanager
def environment(**values):
    former = {name: os.environ.get(name) for name in values}
    os.environ.update({name: value for name, value in values.items() if value is not None})
    for name, value in values.items():
        if value is None:
            os.environ.pop(name, None)
    try:
        yield
    finally:
        for name, value in former.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def quietly(function, *args):
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        result = function(*args)
    return result, printed.getvalue()


def main():
    check = Checklist()
    with tempfile.TemporaryDirectory(prefix="tv-scenario-skips-") as folder:
        log = os.path.join(folder, "skips")
        listed = os.path.join(folder, "packages.txt")
        with open(listed, "w") as f:
            f.write("# tools\nsox\nflute-tools   # the comparison\n")

        with environment(TARNVELLE_TEST_SKIP_LOG=log, TARNVELLE_TEST_NAME="BridgeDriver.Flute",
                         TARNVELLE_TEST_LISTED_PACKAGES=None):
            code, printed = quietly(skip, "flute is not installed\n(second line)")
            check(code == driver_process.SKIP_EXIT_CODE == 77, "a skip answers the skip code: %r" % code)
            check("flute is not installed (second line)" in printed, "and says why: %r" % printed)
            check(quietly(missing_program, "sh", "dash", "sh is missing")[0] is None, "a program on PATH is no skip")
            code, _ = quietly(missing_program, "tarnvelle-no-such-program", "flute-tools", "flute is not installed")
            check(code == 77, "a missing program is a skip where the run lists no packages: %r" % code)

        with environment(TARNVELLE_TEST_SKIP_LOG=log, TARNVELLE_TEST_NAME="BridgeDriver.Flute",
                         TARNVELLE_TEST_LISTED_PACKAGES=listed):
            code, printed = quietly(missing_program, "tarnvelle-no-such-program", "flute-tools", "flute is not installed")
            check(code == 1 and "lists it" in printed, "and a failure where the run's list holds its package: %r" % printed)
            code, _ = quietly(missing_program, "tarnvelle-no-such-program", "flute", "flute is not installed")
            check(code == 77, "a package the list does not hold is still a skip: %r" % code)

        with environment(TARNVELLE_TEST_SKIP_LOG=log, TARNVELLE_TEST_NAME=None):
            quietly(skip, "nameless")

        with open(log) as f:
            lines = f.read()
        check(lines == "BridgeDriver.Flute\tflute is not installed (second line)\n"
                       "BridgeDriver.Flute\tflute is not installed (Debian package flute-tools)\n"
                       "BridgeDriver.Flute\tflute is not installed (Debian package flute)\n",
              "each skip's reason is one line under the test's name, a test without one writes none: %r" % lines)
    return check.result("scenario skips")


if __name__ == "__main__":
    sys.exit(main())
