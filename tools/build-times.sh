#!/usr/bin/env bash
# Measures a cold build: an empty ccache folder, a new build tree, N jobs.
# Prints the wall time, the sum of step times from .ninja_log, the slowest
# steps and the median and 90th percentile of the project's own units.
#
#   tools/build-times.sh [-j JOBS] [-c CPU_LIST] [-k] [-t TARGET]
#
#   -j JOBS      parallel jobs (default: nproc)
#   -c CPU_LIST  pin the build to these CPUs with taskset, e.g. 0,1
#   -k           keep the build tree and its ccache folder afterwards
#   -t TARGET    build only this target (default: everything)
#
# The build tree lives inside the checkout (build-times.*) so that ccache's
# base_dir rewriting sees the same layout as an ordinary build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
cpus=""
keep=0
target=""
while getopts "j:c:kt:" opt; do
    case "$opt" in
        j) jobs="$OPTARG" ;;
        c) cpus="$OPTARG" ;;
        k) keep=1 ;;
        t) target="$OPTARG" ;;
        *) sed -n '2,14p' "$0"; exit 2 ;;
    esac
done

tree="$(mktemp -d "$root/build-times.XXXXXX")"
cache="$tree.ccache"
mkdir -p "$cache"
cleanup() { if [ "$keep" -eq 0 ]; then rm -rf "$tree" "$cache" "$tree.configure.log" "$tree.build.log"; fi; }
trap cleanup EXIT

pin=()
if [ -n "$cpus" ]; then pin=(taskset -c "$cpus"); fi

# The same ccache settings as the Makefile's, on an empty cache.
export CCACHE_DIR="$cache" CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
start=$(date +%s)
"${pin[@]}" cmake -S "$root" -B "$tree" -G Ninja "${launcher[@]}" > "$tree.configure.log"
configured=$(date +%s)
build_args=(--build "$tree" -j "$jobs")
if [ -n "$target" ]; then build_args+=(--target "$target"); fi
"${pin[@]}" cmake "${build_args[@]}" > "$tree.build.log" 2>&1 || { tail -n 40 "$tree.build.log"; exit 1; }
end=$(date +%s)

echo "jobs: $jobs${cpus:+ on CPUs $cpus}; configure $((configured - start)) s, build $((end - configured)) s, total $((end - start)) s"
grep -E "^-- (Linker|Compiler launcher|Debug information):" "$tree.configure.log" || true
python3 "$root/tools/build-times-report.py" "$tree/.ninja_log"
