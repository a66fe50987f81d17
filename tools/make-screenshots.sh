#!/usr/bin/env bash
# Makes the README's pictures (docs/screenshots/) from the built application
# on a virtual X display of its own: `make screenshots`, or
#   bash tools/make-screenshots.sh [build folder] [output folder]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
out="${2:-$root/docs/screenshots}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

# -noreset: without a window manager Xvfb would reset between clients.
exec xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" dbus-run-session -- \
    python3 "$root/tools/make-screenshots.py" "$build" "$out"
