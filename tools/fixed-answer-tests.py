#!/usr/bin/env python3
"""Lists tests that assert what the product answers whatever happens.

    tools/fixed-answer-tests.py [--check]

A fixed answer is a product function whose whole body returns a constant
(true, false, a number, a string, nullptr, std::nullopt, {}), such as a stub
left where a feature was meant to be. A test whose every assertion is about
fixed answers shows nothing about the product; such tests are listed with the
functions they rely on, then the tests where only some assertions are.
Functions defined elsewhere under the same name with another body are left out
(the scan reads sources, not types), as are overrides, whose answer depends on
the object. Then the product's flags (bool members with an initial value) that
no product code ever sets: every branch on one answers one way, and a test
about it shows as little (a flag set by aggregate initialisation, {false, 1},
or only by tests, as a seam, shows there too).

With --check (as `make test` runs it) it exits 1 when a test whose every
assertion is about a fixed answer is not in tools/fixed-answer-tests.allow
("<Suite.Test> | <why it still shows something>", one per line), or an entry
there names no such test any more. The other two lists are for a person to
read: they neither fail nor pass.
"""

import argparse
import os
import re
import sys

import allow_list

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALLOW_FILE = os.path.join(ROOT, "tools", "fixed-answer-tests.allow")
CONSTANT = (r"(?:true|false|nullptr|NULL|std::nullopt|\{\s*\}|-?[0-9][0-9a-fA-FxX.']*[fFuUlL]*"
            r"|\"(?:[^\"\\]|\\.)*\"|juce::String\s*\(\s*\)|juce::var\s*\(\s*\)|\{\s*\"(?:[^\"\\]|\\.)*\"\s*\})")
DEFINITION = re.compile(
    r"(?P<name>~?[A-Za-z_]\w*)\s*\((?P<params>[^;{}()]*(?:\([^()]*\)[^;{}()]*)*)\)"
    r"(?P<quals>(?:\s*(?:const|noexcept|override|final|&|&&))*)\s*(?:->\s*[\w:<>,\s]+)?\s*\{")
FIXED_BODY = re.compile(r"^\s*return\s+(?P<value>" + CONSTANT + r")\s*;\s*$", re.S)
TEST_START = re.compile(r"^\s*TEST(?:_F|_P)?\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)", re.M)
ASSERTION = re.compile(r"\b(?:EXPECT|ASSERT)_[A-Z_]+\s*\(")
KEYWORDS = {"if", "for", "while", "switch", "return", "catch", "sizeof", "decltype", "static_assert"}


def product_folders():
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    return re.search(r"set\(TARNVELLE_SUBSYSTEMS(.*?)\)", text, re.S).group(1).split()


def sources(folders, suffixes):
    for folder in folders:
        for parent, _, files in os.walk(os.path.join(ROOT, folder)):
            for name in files:
                if name.endswith(suffixes):
                    yield os.path.join(parent, name)


def strip_comments(text):
    """Blanks comments and keeps string literals and line numbers."""
    def blank(match):
        s = match.group(0)
        return s if s.startswith(("\"", "'")) else re.sub(r"[^\n]", " ", s)
    return re.sub(r"//[^\n]*|/\*.*?\*/|\"(?:[^\"\\\n]|\\.)*\"|'(?:[^'\\\n]|\\.)*'", blank, text, flags=re.S)


def matching(text, open_at, opening="{", closing="}"):
    """The index of the bracket closing the one at open_at."""
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == opening:
            depth += 1
        elif text[i] == closing:
            depth -= 1
            if depth == 0:
                return i
    return len(text) - 1


GUARD = re.compile(r"^\s*if\s*\(\s*(?P<negated>!\s*)?(?:this\s*->\s*)?(?P<flag>\w+)\s*\)\s*return\s+(?P<value>"
                   + CONSTANT + r")\s*;")


def product_definitions(flags):
    """name -> list of (fixed value or None, file:line, is override). A body
    that first returns a constant on a flag that keeps its initial value
    (`if (! neverSet) return false;`) answers that constant too."""
    found = {}
    for path in sources(product_folders(), (".cpp", ".h")):
        text = strip_comments(open(path, errors="replace").read())
        for match in DEFINITION.finditer(text):
            name = match.group("name").split("::")[-1]
            if name in KEYWORDS:
                continue
            brace = match.end() - 1
            body = text[brace + 1:matching(text, brace)]
            fixed = FIXED_BODY.match(body)
            value = fixed.group("value") if fixed else None
            guard = GUARD.match(body)
            if guard and guard.group("flag") in flags \
                    and (flags[guard.group("flag")] == "true") != bool(guard.group("negated")):
                value = "%s while %s stays %s" % (guard.group("value"), guard.group("flag"), flags[guard.group("flag")])
            line = text.count("\n", 0, match.start()) + 1
            override = "override" in match.group("quals") or "final" in match.group("quals")
            found.setdefault(name, []).append((value, "%s:%d" % (os.path.relpath(path, ROOT), line), override))
    return found


def fixed_answers(flags):
    """Names whose every product definition returns a constant and overrides nothing."""
    answers = {}
    for name, definitions in product_definitions(flags).items():
        if all(value is not None and not override for value, _, override in definitions):
            answers[name] = definitions
    return answers


FLAG = re.compile(r"^[ \t]*(?:std::atomic<\s*bool\s*>|bool)\s+(\w+)\s*(?:=\s*(true|false)|\{\s*(true|false)\s*\})\s*;", re.M)


def unchanging_flags():
    """(file:line, name, value) of bool members no product code writes after
    their initialiser (assignment, store, exchange, address taken, a
    constructor's initialiser)."""
    texts = {path: strip_comments(open(path, errors="replace").read())
             for path in sources(product_folders(), (".cpp", ".h"))}
    flags = []
    for path, text in texts.items():
        if not path.endswith(".h"):
            continue
        for declaration in FLAG.finditer(text):
            name = declaration.group(1)
            write = re.compile(r"\b%s\s*(?:=(?!=)|[|&^]=|\{|\()|&\s*%s\b|\b%s\s*(?:\.|->)\s*"
                               r"(?:store|exchange|compare_exchange\w*|fetch_\w+)\s*\(|\b(?:exchange|swap)\s*\(\s*[\w.>-]*\b%s\b"
                               r"|Scoped\w*(?:<[^>]*>)?\s*\w+\s*[({]\s*[\w.>-]*\b%s\b" % ((name,) * 5))
            own_line = text.count("\n", 0, declaration.start())
            written = any(m for other, body in texts.items() if name in body for m in write.finditer(body)
                          if not (other == path and body.count("\n", 0, m.start()) == own_line))
            if not written:
                flags.append(("%s:%d" % (os.path.relpath(path, ROOT), own_line + 1), name,
                              declaration.group(2) or declaration.group(3), write))
    return flags


def tests():
    for path in sources(["tests"], (".cpp",)):
        text = strip_comments(open(path, errors="replace").read())
        for match in TEST_START.finditer(text):
            brace = text.find("{", match.end())
            if brace < 0:
                continue
            body = text[brace + 1:matching(text, brace)]
            yield ("%s.%s" % match.groups(), "%s:%d" % (os.path.relpath(path, ROOT),
                                                        text.count("\n", 0, match.start()) + 1), body)


def assertions(body):
    for match in ASSERTION.finditer(body):
        yield body[match.end():matching(body, match.end() - 1, "(", ")")]


def read_allow_list():
    return allow_list.read_allow_list(ALLOW_FILE, "<Suite.Test>")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="exit 1 on a fixed-answer test the allow list does not name, or a stale entry")
    args = parser.parse_args()

    flags = unchanging_flags()
    answers = fixed_answers({name: value for _, name, value, _ in flags})
    calls = re.compile(r"(?<![\w:])(?:[\w:]+(?:\.|->|::))?(" + "|".join(map(re.escape, sorted(answers))) + r")\s*\(")
    only, some = [], []
    tests_list = list(tests())
    for name, where, body in tests_list:
        checked = list(assertions(body))
        if not checked:
            continue
        used = [set(calls.findall(a)) for a in checked]
        if all(used):
            only.append((name, where, sorted(set().union(*used))))
        elif any(used):
            some.append((name, where, sorted(set().union(*used))))

    def describe(names):
        return "; ".join("%s -> %s (%s)" % (n, answers[n][0][0], answers[n][0][1]) for n in names)

    print("Tests whose every assertion is about a fixed answer: %d" % len(only))
    for name, where, names in only:
        print("  %s  [%s]\n      %s" % (name, where, describe(names)))
    print("Tests with some assertions about a fixed answer: %d" % len(some))
    for name, where, names in some:
        print("  %s  [%s]\n      %s" % (name, where, describe(names)))

    print("Flags no product code sets: %d" % len(flags))
    for where, name, value, write in flags:
        setters = sorted(t for t, _, body in tests_list if name in body and write.search(body))
        readers = sorted(t for t, _, body in tests_list if name in body and re.search(r"\b%s\b" % name, body)
                         and t not in setters)
        print("  %s = %s  [%s]" % (name, value, where))
        if setters:
            print("      a test seam, set by: " + ", ".join(setters))
        if readers:
            print("      tests reading it: " + ", ".join(readers))

    # Last, where a failed run's digest looks: one line each.
    allowed = read_allow_list()
    found = {name for name, _, _ in only}
    stale = sorted(set(allowed) - found)
    unexplained = [(name, where, names) for name, where, names in only if name not in allowed]
    for name in stale:
        print("STALE ENTRY %s: no longer a fixed-answer test; take it out of %s" % (name, os.path.relpath(ALLOW_FILE, ROOT)))
    for name, where, names in unexplained:
        print("FIXED-ANSWER TEST %s [%s] asserts only what %s whatever happens"
              % (name, where, ", ".join(names) + (" answers" if len(names) == 1 else " answer")))
    if args.check and (stale or unexplained):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
