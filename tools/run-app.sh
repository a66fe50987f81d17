#!/usr/bin/env bash
# Starts the application: on the current display, or on a virtual one when
# there is none (then only screenshots show it).
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
app="$root/$build/TarnvellePro"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec "$app" "${@:2}"
fi

echo "No display found: starting Tarnvelle Pro on a virtual X display (Xvfb)."
echo "It runs there until you stop it (Ctrl+C or SIGTERM)."
# -noreset: without a window manager Xvfb would reset between clients and
# forget the window-manager atoms the close button relies on.
exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- "$app" "${@:2}"
