#!/usr/bin/env bash
# Dependencies run one way: platform and audioengine at the bottom, with the
# error vocabulary and the request-parameter reader beside them; then the
# session layers (engine, timeline, plugins, services and their helpers), then
# the bridge, then the application. This fails when a lower folder includes a
# header of a higher one:
#   - nothing below app/ includes app/;
#   - audioengine/ includes only itself (and JUCE and the system);
#   - platform/ and analysis/ include only themselves;
#   - requests/ includes only itself, platform/ and errors/;
#   - the session layers do not include the bridge.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

status=0
# check <folder> <pattern of forbidden include paths> <why>
check() {
    local folder="$1" forbidden="$2" why="$3"
    [ -d "$folder" ] || return 0
    local found
    found="$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"($forbidden)/" "$folder" \
        --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' || true)"
    if [ -n "$found" ]; then
        echo "layering: $folder/ $why:"
        echo "$found" | sed 's/^/  /'
        status=1
    fi
}

# Every top-level folder of the project but the one named, as "a|b|c".
others() {
    find . -mindepth 1 -maxdepth 1 -type d ! -name '.*' ! -name 'build*' ! -name node_modules ! -name "$1" \
        -printf '%f\n' | sort | paste -sd'|'
}

for lower in platform audioengine analysis engine timeline plugins services settings errors requests monitoring \
             diagnostics recording render instruments windows; do
    check "$lower" "app" "includes the application (app/)"
done
check audioengine "$(others audioengine)" "includes the application's folders"
check platform "$(others platform)" "includes folders above the platform layer"
check analysis "$(others analysis)" "includes folders outside the analysis library"
check requests "$(others requests | tr '|' '\n' | grep -vxE 'platform|errors' | paste -sd'|')" \
    "includes folders above the platform layer and the error vocabulary"
for session in engine timeline plugins services settings errors requests; do
    check "$session" "bridge" "includes the bridge (bridge/)"
done

if [ $status -eq 0 ]; then
    echo "layering: every include runs downwards"
fi
exit $status
