#!/usr/bin/env bash
# Prints how many tests did not run and why, after a ctest run:
#   tools/list-skipped-tests.sh <ctest output> [<skip log>]
# The names come from ctest's "The following tests did not run:" list; the
# reasons from the skip log, where each skipped test wrote a line
# "<test>\t<reason>" (a GoogleTest case through tests/support/SkipReport, a
# scenario through skip() in tests/bridge_driver/driver_process.py, a page
# suite through tests/support/skipCodeReporter.mjs). A test without a line
# there shows ctest's own word for it (Skipped, Disabled).
set -euo pipefail
log="$1"
skips="${2:-/dev/null}"
[ -f "$skips" ] || skips=/dev/null

awk -v skips="$skips" '
    BEGIN {
        while ((getline entry < skips) > 0) {
            tab = index(entry, "\t")
            if (tab > 0)
                reason[substr(entry, 1, tab - 1)] = substr(entry, tab + 1)
        }
    }
    /^The following tests did not run:/ { listing = 1; next }
    listing && /^[ \t]+[0-9]+ - / {
        line = $0
        sub(/^[ \t]+[0-9]+ - /, "", line)
        status = line
        sub(/ \([^()]*\)$/, "", line)
        sub(/^.* \(/, "", status); sub(/\)$/, "", status)
        count++
        names[count] = line
        why[count] = (line in reason) ? reason[line] : status
        next
    }
    listing { listing = 0 }
    END {
        printf "%d test%s skipped\n", count, count == 1 ? "" : "s"
        for (i = 1; i <= count; ++i)
            printf "  %s: %s\n", names[i], why[i]
    }
'  "$log"
