#!/usr/bin/env bash
# Runs every test headless: a virtual X display with its own D-Bus session,
# a temporary HOME and TMPDIR (each test process then isolates itself further)
# and ALSA's "default" device on the null PCM.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

run="$(mktemp -d "${TMPDIR:-/tmp}/tarnvelle-run.XXXXXX")"
trap 'rm -rf "$run"' EXIT
mkdir -p "$run/home" "$run/tmp"
printf 'pcm.!default {\n    type null\n}\n' > "$run/home/.asoundrc"

export HOME="$run/home" TMPDIR="$run/tmp"
export GDK_BACKEND=x11 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1
export NO_AT_BRIDGE=1
# The packages tools/packages.txt lists are installed (the Makefile runs
# install-deps first): a test that needs one and finds it missing fails
# instead of skipping. Skipped tests write their reasons to the skip log.
export TARNVELLE_TEST_LISTED_PACKAGES="$root/tools/packages.txt"
export TARNVELLE_TEST_SKIP_LOG="$run/skips"

jobs="${TARNVELLE_TEST_JOBS:-$(nproc)}"
label_args=()
if [ -n "${TARNVELLE_TEST_LABEL:-}" ]; then label_args=(-L "$TARNVELLE_TEST_LABEL"); fi
if [ -n "${TARNVELLE_TEST_REGEX:-}" ]; then label_args+=(-R "$TARNVELLE_TEST_REGEX"); fi
if [ -n "${TARNVELLE_TEST_EXCLUDE:-}" ]; then label_args+=(-E "$TARNVELLE_TEST_EXCLUDE"); fi

status=0
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "${label_args[@]}" \
    > "$run/ctest.log" 2>&1 || status=$?
cat "$run/ctest.log"
# A process a test left behind (a plug-in's forked child stuck in the
# sanitizer's allocator, say) would go on spinning after the run: name it
# and end it. Such processes still carry this run's environment.
for environment in /proc/[0-9]*/environ; do
    pid="${environment#/proc/}"; pid="${pid%/environ}"
    [ "$pid" = "$$" ] && continue
    if grep -qzxF "TARNVELLE_TEST_SKIP_LOG=$run/skips" "$environment" 2>/dev/null; then
        echo "Ended a process a test left behind: $pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | cut -c1-200)"
        kill -9 "$pid" 2>/dev/null || true
    fi
done
# A test ended at its time limit can leave a small file system it mounted
# (the full-disk cases) inside the run's folder, which would then stay.
{ grep -F " $run/" /proc/mounts || true; } | awk '{print $2}' | sort -r | while read -r mountPoint; do
    umount -l "$(printf '%b' "$mountPoint")" 2>/dev/null || true
done
bash "$root/tools/list-skipped-tests.sh" "$run/ctest.log" "$run/skips"
python3 "$root/tools/failed-test-digest.py" "$run/ctest.log" || true
# The summary line last, so CI reads how many tests ran.
grep -E '^[0-9]+% tests passed' "$run/ctest.log" | tail -n 1 || true
exit $status
