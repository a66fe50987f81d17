#!/usr/bin/env python3
"""Prints, for each test ctest reports failed, the few lines of its output that
say why: the first assertion of a GoogleTest case, the failed checks of a
scenario, or the last lines of any other script. CI keeps only the end of a
run's output, where this goes."""
import re
import sys

# A result line; a parameterised case's name is followed by its parameter
# ("# GetParam() = ..."). A status that starts with "***" is a failure unless
# the test did not run on purpose: a skip (listed with its reason by
# tools/list-skipped-tests.sh) or a disabled test.
RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) .*?(\*\*\*\w+(?: Run \(Disabled\))?|Passed\s)")
NOT_FAILURES = ("***Skipped", "***Not Run (Disabled)")
START = re.compile(r"^\s*Start\s+\d+: ")
LIMIT = 10  # lines in all, so the run's own summary stays in view


def blocks(lines):
    name, output = None, []
    for line in lines:
        result = RESULT.match(line)
        if result or START.match(line) or line.startswith("The following tests"):
            if name:
                yield name, output
            name, output = None, []
            if result and result.group(2).startswith("***") and result.group(2) not in NOT_FAILURES:
                name = result.group(1)
            continue
        if name:
            output.append(line.rstrip("\n"))
    if name:
        yield name, output


def why(output):
    text = [line for line in output if line.strip()]
    # A page suite's report: the failed case, where, and its error.
    for i, line in enumerate(text):
        if re.match(r"\s*not ok ", line):
            rest = text[i + 1:i + 40]
            where = [l for l in rest if l.strip().startswith("location:")][:1]
            error = next((j for j, l in enumerate(rest) if l.strip().startswith("error:")), None)
            if error is None:
                return [line] + where
            # The error on its line ("error: 'text'") or below it ("error: |-").
            said = rest[error].strip()
            return [line] + where + ([rest[error]] if said not in ("error: |-", "error: >-") else rest[error + 1:error + 4])
    # A scenario's checklist: the checks that failed, before anything else
    # (its last lines are mostly checks that passed).
    failed = [line for line in text if line.startswith("FAIL ")]
    if failed:
        return failed[:3]
    # A script's exception: its last lines say what was raised.
    if any(line.startswith("Traceback") for line in text):
        return text[-3:]
    for i, line in enumerate(text):
        if re.search(r": Failure$|^Failure|Expected|FAILED", line):
            return text[i:i + 4]
    return text[-4:]


def main():
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        digest = []
        for name, output in blocks(f):
            digest.append(f"why {name} failed:")
            digest += ["  " + line[:300] for line in why(output)]
    if digest:
        print("\n".join(digest[:LIMIT]))


if __name__ == "__main__":
    main()
