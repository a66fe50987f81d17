#!/usr/bin/env bash
# Pictures of the arrangement, the mixer and the audio settings filling
# screens from the smallest window (960x600) through 1100x700 and 1280x720 to
# 1920x1080, from the built application, each on a virtual X display of its
# own, to look at for anything cut off:
#   bash tools/make-layout-screenshots.sh [build folder] [output folder] [WxH ...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
out="${2:-$build/layout-screenshots}"
shift $(( $# < 2 ? $# : 2 ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(960x600 1100x700 1280x720 1920x1080)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
case "$out" in /*) ;; *) out="$root/$out" ;; esac

for size in "${sizes[@]}"; do
    # -noreset: without a window manager Xvfb would reset between clients.
    xvfb-run -a -s "-screen 0 ${size}x24 -noreset" dbus-run-session -- \
        python3 "$root/tools/make-layout-screenshots.py" "$build" "$out"
done
