#!/usr/bin/env python3
"""Lists the product's functions that only tests call.

    tools/test-only-functions.py [--build DIR] [--check] [--dead] [--verbose]

A function is test-only when it is defined out of line in the product's code,
a test object refers to it, and the application does not contain it once the
linker has dropped every function it never reaches. The scan reads the
ordinary build (--build, default build), which must be built: the product's
code there has a section for each function and each piece of data, so the
application is linked again from the same objects with --gc-sections (into
<build>/test-only-scan; a few seconds). A function the optimiser inlined
into a caller in its own file leaves no call behind; the debug information
of that file says where it was inlined, and a function inlined into one the
application keeps is no finding either.

Not findings: test hooks by design (names ending in ForTesting or ForTests)
and the entries of tools/test-only-functions.allow, one per line,
"<qualified name> | <why the product keeps it>", where a name ending in "::*"
stands for every function of that namespace or class without an entry of its
own. --check exits 1 when a test-only function is neither, or an entry of
that file names none (the file then no longer says what is true). --dead
also lists the product's functions nothing calls at all. Limits: a virtual
function stays in the application with its class's table, and functions
defined in headers are not scanned.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import time
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor

import allow_list

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALLOW_FILE = os.path.join(ROOT, "tools", "test-only-functions.allow")
HOOK_NAME = re.compile(r"(ForTesting|ForTests)$")
# The application (all its process roles), linked again for the scan, and
# the web view's host library, which its child process loads (a shared
# library keeps every function it exports, so it is read as built).
APPLICATION = "TarnvellePro"
HOST_LIBRARY = "libtarnvelle_webkit_host.so"
# Build tools among the product's folders, not part of what ships.
NOT_PRODUCT = re.compile(r"/tarnvelle_embed_resources\.dir/")
# Names the optimiser gives the copies it makes of a function.
CLONE_SUFFIX = re.compile(r"\.(?:constprop|isra|part|cold|lto_priv|localalias)(?:\.\d+)*.*$")


def run(command, **kwargs):
    return subprocess.run(command, check=True, text=True, stdout=subprocess.PIPE, **kwargs).stdout


def subsystems():
    """The product's folders, as the top CMakeLists.txt lists them."""
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    block = re.search(r"set\(TARNVELLE_SUBSYSTEMS(.*?)\)", text, re.S).group(1)
    return block.split()


def objects_below(folder):
    for parent, _, files in os.walk(folder):
        for name in files:
            if name.endswith(".o"):
                yield os.path.join(parent, name)


def nm(path, *options):
    """(name, type) of the symbols nm lists, in portable form, names mangled."""
    out = run(["nm", "-P", *options, path], stderr=subprocess.DEVNULL)
    symbols = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            symbols.append((parts[0], parts[1]))
    return symbols


class LinkedFunctions:
    """The functions a linked binary holds, clone suffixes taken off: every
    name, and the file-local ones under the source file they came from."""

    def __init__(self, path):
        self.names, self.local = set(), defaultdict(set)
        out = run(["readelf", "-sW", path], stderr=subprocess.DEVNULL)
        in_symtab, source = False, None
        for line in out.splitlines():
            if line.startswith("Symbol table"):
                in_symtab = "'.symtab'" in line
                continue
            parts = line.split()
            if not in_symtab or len(parts) < 8 or not parts[0].endswith(":"):
                continue
            kind, binding, name = parts[3], parts[4], parts[7]
            if kind == "FILE":
                source = name
            elif kind == "FUNC" and parts[6] != "UND":
                name = CLONE_SUFFIX.sub("", name)
                self.names.add(name)
                if binding == "LOCAL":
                    self.local[source].add(name)

    def holds(self, name, source=None):
        """Whether the binary holds the function; a file-local one only counts
        when it came from a file of that name."""
        return name in self.local[source] if source is not None else name in self.names


def demangle(names):
    if not names:
        return {}
    out = run(["c++filt"], input="\n".join(names) + "\n")
    return dict(zip(names, out.splitlines()))


def source_of(obj, build):
    """The source file an object was compiled from (CMake's object layout:
    <folder>/CMakeFiles/<target>.dir/<source relative to the folder>.o)."""
    rel = os.path.relpath(obj, build)
    match = re.match(r"(?:(.*)/)?CMakeFiles/[^/]+\.dir/(.*)\.o$", rel)
    if not match:
        return rel
    folder, source = match.groups()
    return os.path.normpath(os.path.join(folder or "", source.replace("__/", "../")))


def qualified_name(demangled):
    """The demangled name without its parameter list and qualifiers."""
    depth = 0
    i = 0
    while i < len(demangled):
        c = demangled[i]
        if demangled.startswith("operator", i) and not demangled[i + 8:i + 9].isalnum():
            # The operator's own symbols ("()", "<<", "->") are part of the name.
            i += 8 + (2 if demangled.startswith("()", i + 8) else 0)
            while i < len(demangled) and demangled[i] not in "( ":
                i += 1
            continue
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0:
            return demangled[:i]
        i += 1
    return demangled


def read_allow_list():
    return allow_list.read_allow_list(ALLOW_FILE, "<qualified name>")


def allow_entry(qualified, allowed):
    """The entry that explains a function: its own name, or its namespace's "::*"."""
    if qualified in allowed:
        return qualified
    parts = qualified.split("::")
    for length in range(len(parts) - 1, 0, -1):
        wildcard = "::".join(parts[:length]) + "::*"
        if wildcard in allowed:
            return wildcard
    return None


class Relinker:
    """Links the application again from the build's objects, dropping what it
    never reaches."""

    def __init__(self, build):
        self.build = build
        self.folder = os.path.join(build, "test-only-scan")
        os.makedirs(self.folder, exist_ok=True)
        lines = run(["ninja", "-C", build, "-t", "commands", APPLICATION]).splitlines()
        words = shlex.split(lines[-1])
        # ": && c++ ... && :" as CMake's Ninja generator writes a link.
        while words and words[0] in (":", "&&"):
            words.pop(0)
        while words and words[-1] in (":", "&&"):
            words.pop()
        if "-o" not in words or words[words.index("-o") + 1] != APPLICATION:
            sys.exit("unexpected link command for %s: %s" % (APPLICATION, lines[-1][:200]))
        self.words = words

    def link(self):
        words = list(self.words)
        output = os.path.join(self.folder, APPLICATION)
        words[words.index("-o") + 1] = output
        subprocess.run(words + ["-Wl,--gc-sections"], check=True, cwd=self.build)
        return LinkedFunctions(output)


DIE = re.compile(r"^\s*<(\d+)><([0-9a-f]+)>: Abbrev Number: \d+(?: \((\w+)\))?")
ATTRIBUTE = re.compile(r"^\s*<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(.*)$")
REFERENCE = re.compile(r"<0x([0-9a-f]+)>")


def inlined_calls(obj):
    """(caller, callee) of each call the optimiser inlined in an object, as
    mangled names, from its debug information: the function whose code holds
    the inlined copy, and the function copied."""
    out = run(["readelf", "--debug-dump=info", obj], stderr=subprocess.DEVNULL)
    dies, order = {}, []
    current = None
    for line in out.splitlines():
        header = DIE.match(line)
        if header:
            current = int(header.group(2), 16)
            dies[current] = {"depth": int(header.group(1)), "tag": header.group(3)}
            order.append(current)
            continue
        attribute = ATTRIBUTE.match(line)
        if attribute and current is not None:
            dies[current][attribute.group(1)] = attribute.group(2)
    if not dies:
        sys.exit("%s has no debug information: the scan needs the build's -g1 (TARNVELLE_DEBUG_INFO)" % obj)

    def name_of(offset, hops=0):
        die = dies.get(offset)
        if die is None or hops > 8:
            return None
        if "DW_AT_linkage_name" in die:
            return die["DW_AT_linkage_name"].rsplit(": ", 1)[-1].strip()
        for key in ("DW_AT_abstract_origin", "DW_AT_specification"):
            if key in die:
                return name_of(int(REFERENCE.search(die[key]).group(1), 16), hops + 1)
        return None

    calls = set()
    callers = []  # (depth, name) of the functions with code around the DIE read
    for offset in order:
        die = dies[offset]
        while callers and callers[-1][0] >= die["depth"]:
            callers.pop()
        if die["tag"] == "DW_TAG_subprogram" and ("DW_AT_low_pc" in die or "DW_AT_ranges" in die):
            callers.append((die["depth"], name_of(offset)))
        elif die["tag"] == "DW_TAG_inlined_subroutine" and callers and "DW_AT_abstract_origin" in die:
            callee = name_of(int(REFERENCE.search(die["DW_AT_abstract_origin"]).group(1), 16))
            if callee and callers[-1][1]:
                calls.add((callers[-1][1], callee))
    return calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--check", action="store_true", help="exit 1 on an unexplained finding or a stale entry")
    parser.add_argument("--dead", action="store_true", help="also list functions nothing calls")
    parser.add_argument("--verbose", action="store_true", help="also list the explained functions")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    started = time.monotonic()

    if not os.path.isdir(os.path.join(build, "tests")):
        sys.exit("no test objects in %s: build the tests first (make build)" % build)

    product_objects = [o for folder in subsystems() for o in objects_below(os.path.join(build, folder))
                       if not NOT_PRODUCT.search(o)]
    test_objects = list(objects_below(os.path.join(build, "tests")))

    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        defined_lists = list(pool.map(lambda o: nm(o, "--defined-only"), product_objects))
        referenced_lists = list(pool.map(lambda o: nm(o, "--undefined-only"), test_objects))

    # Functions defined out of line (strong global text symbols) and where;
    # and each object's file-local functions.
    defined, local = {}, defaultdict(set)
    for obj, symbols in zip(product_objects, defined_lists):
        for name, kind in symbols:
            if kind == "T":
                defined[name] = obj
            elif kind == "t":
                local[obj].add(CLONE_SUFFIX.sub("", name))

    host_library = os.path.join(build, HOST_LIBRARY)
    if not os.path.exists(host_library):
        sys.exit("%s is missing from the build" % host_library)
    application, host = Relinker(build).link(), LinkedFunctions(host_library)

    def kept(name, obj):
        """Whether the application (or the host library) holds a function of obj."""
        if name in local[obj]:
            return application.holds(name, os.path.basename(source_of(obj, build)))
        return application.holds(name) or host.holds(name)

    referenced = defaultdict(set)
    for obj, symbols in zip(test_objects, referenced_lists):
        for name, _ in symbols:
            if name in defined:
                referenced[name].add(source_of(obj, build))

    missing = {name for name in referenced if not kept(name, defined[name])}
    if args.dead:
        missing |= {name for name in defined if name not in referenced and not kept(name, defined[name])}

    # A missing function may live on inlined into a function the application
    # keeps: the debug information of its own file says so.
    suspects = sorted({defined[name] for name in missing})
    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        inlined = dict(zip(suspects, pool.map(inlined_calls, suspects)))
    for obj in suspects:
        for caller, callee in inlined[obj]:
            if callee in missing and kept(caller, obj):
                missing.discard(callee)
    gone = missing

    callers = {name: referenced[name] for name in gone if name in referenced}
    names = demangle(sorted(gone))
    allowed = read_allow_list()
    used_entries = set()
    findings, hooks, explained = [], [], []
    for mangled in sorted(callers, key=lambda m: names[m]):
        demangled = names[mangled]
        qualified = qualified_name(demangled)
        row = (demangled, source_of(defined[mangled], build), sorted(callers[mangled]))
        entry = allow_entry(qualified, allowed)
        if HOOK_NAME.search(qualified.split("::")[-1]):
            hooks.append(row)
        elif entry is not None:
            used_entries.add(entry)
            explained.append(row + (allowed[entry],))
        else:
            findings.append(row)

    print("Product functions only tests call: %d (%d test hooks by name, %d explained in %s); %.0f s"
          % (len(callers), len(hooks), len(explained), os.path.relpath(ALLOW_FILE, ROOT), time.monotonic() - started))
    if args.verbose or not args.check:
        for demangled, source, tests, reason in explained:
            print("  kept   %s  [%s]\n         %s" % (demangled, source, reason))
    if args.dead:
        dead = sorted(names[m] for m in gone if m not in callers)
        print("Product functions nothing calls: %d" % len(dead))
        for demangled in dead:
            print("  " + demangled)
    # Last, where a failed run's digest looks: one line each.
    stale = sorted(set(allowed) - used_entries)
    for name in stale:
        print("STALE ENTRY %s: no longer a test-only function; take it out of %s"
              % (name, os.path.relpath(ALLOW_FILE, ROOT)))
    for demangled, source, tests in findings:
        print("ONLY TESTS CALL %s [%s], from %s" % (demangled, source, ", ".join(tests[:3]) + (" ..." if len(tests) > 3 else "")))
    if findings:
        print("Call it from the product, fold it into the function the product calls, or say in %s why "
              "the product keeps it" % os.path.relpath(ALLOW_FILE, ROOT))

    if args.check and (findings or stale):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
