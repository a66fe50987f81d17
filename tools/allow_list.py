"""Reads the allow lists of the suite's scans (tools/*.allow): one entry a
line, "<name> | <why it is allowed>"; blank lines and lines starting with #
are passed over. A line without a reason stops the scan, naming it."""

import os
import sys


def read_allow_list(path, name_form):
    entries = {}
    if not os.path.exists(path):
        return entries
    for number, line in enumerate(open(path), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, sep, reason = line.partition("|")
        if not sep or not reason.strip():
            sys.exit("%s:%d: an entry is \"%s | <reason>\"" % (path, number, name_form))
        entries[name.strip()] = reason.strip()
    return entries
