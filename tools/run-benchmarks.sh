#!/usr/bin/env bash
# Runs every benchmark binary of the build (they are not part of `make test`).
set -euo pipefail
build="${1:-build}"
shopt -s nullglob
for b in "$build"/benchmarks/*; do
    [ -x "$b" ] && [ -f "$b" ] && { echo "== $(basename "$b")"; xvfb-run -a "$b"; }
done
