#!/usr/bin/env python3
"""Lists the product's functions that only tests call.

    tools/test-only-functions.py [--build DIR] [--scan-build DIR] [--jobs N]
                                 [--no-build] [--check] [--dead]

A function is test-only when it is defined out of line in the product's code,
a test object refers to it, and the application does not contain it once the
linker has dropped every unreachable function. The application is built for
this in a build of its own (--scan-build, default build-scan; only the
product, at -O0 so that no call is inlined away, one section per function and
--gc-sections at the link), kept between runs so that a later scan rebuilds
only what changed. The test objects are read from the ordinary build (--build,
default build), which must be built.

Not findings: test hooks by design (names ending in ForTesting or ForTests)
and the entries of tools/test-only-functions.allow, one per line,
"<qualified name> | <why the product keeps it>". --check exits 1 when a
test-only function is neither, or an entry of that file names none (the file
then no longer says what is true). --dead also lists the product's functions
nothing calls at all. Limits: a virtual function stays in the application
with its class's table, and functions defined in headers are not scanned.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALLOW_FILE = os.path.join(ROOT, "tools", "test-only-functions.allow")
HOOK_NAME = re.compile(r"(ForTesting|ForTests)$")
# The binaries the product ships: the application (all its process roles) and
# the web view's host library, which its child process loads.
PRODUCT_BINARIES = ["TarnvellePro", "libtarnvelle_webkit_host.so"]
# Build tools among the product's folders, not part of what ships.
NOT_PRODUCT = re.compile(r"/tarnvelle_embed_resources\.dir/")


def run(command, **kwargs):
    return subprocess.run(command, check=True, text=True, stdout=subprocess.PIPE, **kwargs).stdout


def subsystems():
    """The product's folders, as the top CMakeLists.txt lists them."""
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    block = re.search(r"set\(TARNVELLE_SUBSYSTEMS(.*?)\)", text, re.S).group(1)
    return block.split()


def build_scan(scan, jobs):
    flags = "-O0 -DNDEBUG"
    configure = ["cmake", "-S", ROOT, "-B", scan, "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=Release",
                 "-DTARNVELLE_BUILD_TESTS=OFF",
                 "-DCMAKE_C_FLAGS_RELEASE=" + flags, "-DCMAKE_CXX_FLAGS_RELEASE=" + flags,
                 "-DCMAKE_C_FLAGS=-ffunction-sections", "-DCMAKE_CXX_FLAGS=-ffunction-sections",
                 "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--gc-sections",
                 "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,--gc-sections"]
    if shutil.which("ccache"):
        configure += ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", scan, "-j", str(jobs)], check=True)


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
    entries = {}
    if not os.path.exists(ALLOW_FILE):
        return entries
    for number, line in enumerate(open(ALLOW_FILE), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, sep, reason = line.partition("|")
        if not sep or not reason.strip():
            sys.exit("%s:%d: an entry is \"<qualified name> | <reason>\"" % (ALLOW_FILE, number))
        entries[name.strip()] = reason.strip()
    return entries


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--scan-build", default=os.path.join(ROOT, "build-scan"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--no-build", action="store_true", help="use the scan build as it is")
    parser.add_argument("--check", action="store_true", help="exit 1 on an unexplained finding or a stale entry")
    parser.add_argument("--dead", action="store_true", help="also list functions nothing calls")
    args = parser.parse_args()
    build, scan = os.path.abspath(args.build), os.path.abspath(args.scan_build)

    if not os.path.isdir(os.path.join(build, "tests")):
        sys.exit("no test objects in %s: build the tests first (make build)" % build)
    if not args.no_build:
        build_scan(scan, args.jobs)

    product_objects = [o for folder in subsystems() for o in objects_below(os.path.join(scan, folder))
                       if not NOT_PRODUCT.search(o)]
    test_objects = list(objects_below(os.path.join(build, "tests")))

    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        defined_lists = list(pool.map(lambda o: nm(o, "--defined-only"), product_objects))
        referenced_lists = list(pool.map(lambda o: nm(o, "--undefined-only"), test_objects))

    # Functions defined out of line (strong global text symbols) and where.
    defined = {}
    for obj, symbols in zip(product_objects, defined_lists):
        for name, kind in symbols:
            if kind == "T":
                defined[name] = obj

    in_product = set()
    for binary in PRODUCT_BINARIES:
        path = os.path.join(scan, binary)
        if not os.path.exists(path):
            sys.exit("%s is missing from the scan build" % path)
        in_product.update(name for name, kind in nm(path, "--defined-only") if kind in "TtWw")

    callers = defaultdict(set)
    for obj, symbols in zip(test_objects, referenced_lists):
        for name, _ in symbols:
            if name in defined and name not in in_product:
                callers[name].add(source_of(obj, build))

    names = demangle(sorted(callers) + (sorted(set(defined) - in_product - set(callers)) if args.dead else []))
    allowed = read_allow_list()
    used_entries = set()
    findings, hooks, explained = [], [], []
    for mangled in sorted(callers, key=lambda m: names[m]):
        demangled = names[mangled]
        qualified = qualified_name(demangled)
        row = (demangled, source_of(defined[mangled], scan), sorted(callers[mangled]))
        if HOOK_NAME.search(qualified.split("::")[-1]):
            hooks.append(row)
        elif qualified in allowed:
            used_entries.add(qualified)
            explained.append(row + (allowed[qualified],))
        else:
            findings.append(row)

    print("Product functions only tests call: %d (%d test hooks by name, %d explained in %s)"
          % (len(callers), len(hooks), len(explained), os.path.relpath(ALLOW_FILE, ROOT)))
    for demangled, source, tests, reason in explained:
        print("  kept   %s  [%s]\n         %s" % (demangled, source, reason))
    for demangled, source, tests in findings:
        print("  ONLY TESTS  %s  [%s]\n         called from %s" % (demangled, source, ", ".join(tests[:4])
                                                                   + (" ..." if len(tests) > 4 else "")))
    stale = sorted(set(allowed) - used_entries)
    for name in stale:
        print("  STALE ENTRY  %s: no longer a test-only function" % name)

    if args.dead:
        dead = sorted(names[m] for m in set(defined) - in_product - set(callers))
        print("Product functions nothing calls: %d" % len(dead))
        for demangled in dead:
            print("  " + demangled)

    if args.check and (findings or stale):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
