#!/usr/bin/env bash
# Builds the page (web/) into <out folder> and writes <list file>: the files
# of the embedded interface table in table order (bundles, the bridge script,
# then the two entry pages).
#
#   tools/build-page.sh <out folder> <list file>
#
# The build tools are installed with `npm ci` from the committed lock file,
# once per lock file: several build folders share web/node_modules, so the
# install and the build run under one lock.
set -euo pipefail
out="$1"
list="$2"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
web="$root/web"

exec 9>"$web/.build.lock"
flock 9

stamp="$web/node_modules/.installed-lock-sha256"
want="$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
fi

tmp="$out.tmp"
rm -rf "$tmp"
(cd "$web" && TARNVELLE_PAGE_OUT="$tmp" npm run --silent build 2>&1 | grep -v "can't be bundled without type=\"module\"" || true)
for f in index.html plugin-window.html tarnvelle-bridge.js; do
    if [ ! -s "$tmp/$f" ]; then
        echo "build-page: the page build did not produce $f" >&2
        exit 1
    fi
done
rm -rf "$out"
mv "$tmp" "$out"

# Suffix lookups take the first match, so the hashed bundles come first and
# the two pages last; help topics (under "help/") are asked for with that
# folder, so a bare name cannot pick an earlier topic.
{
    (cd "$out" && find assets help -type f | LC_ALL=C sort | sed "s|^|$(basename "$out")/|")
    echo "$(basename "$out")/tarnvelle-bridge.js"
    echo "$(basename "$out")/index.html"
    echo "$(basename "$out")/plugin-window.html"
} > "$list.tmp"
mv "$list.tmp" "$list"
