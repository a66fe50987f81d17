#!/usr/bin/env bash
# Fetches the Debian VST2 and VST3 plug-ins the hosting tests load, and the
# libraries some of them need, and unpacks them into
# <build>/plugin-fixtures/<package>/, never installing them (installed, the
# plug-ins would land in /usr/lib/vst and /usr/lib/vst3, default search folders). The .deb files are
# kept in a cache outside the checkout, so a fresh clone downloads nothing.
#
#   tools/fetch-plugin-fixtures.sh [BUILD_FOLDER]
#
# Any failure ends with a non-zero status: a missing fixture must stop the run.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

# package=version, exactly: the tests count these plug-ins' parameters and
# read their names and texts.
packages=(dragonfly-reverb-vst=3.2.8-1 dpf-plugins-vst=1.6+ds-2
          lsp-plugins-vst=1.2.5-1 iem-plugin-suite-vst=1.14.0-1+b1 zam-plugins=4.1+ds-1 zynaddsubfx-vst=3.0.6-5
          amsynth=1.13.2-1)
# Libraries some of them need that a system may lack. Tests that load those
# plug-ins put <build>/plugin-fixtures/<library>/usr/lib/x86_64-linux-gnu on
# LD_LIBRARY_PATH; one test leaves them off to see the missing-library error.
# A library's pinned version may leave the mirror after a point release; then
# the version the mirror serves stands in.
libraries=(libmxml1=3.3.1-1+deb13u1~deb12u1 liblo7=0.31-1 libzita-convolver4=4.0.3-2 libfftw3-single3=3.3.10-1)

if [ -z "${TARNVELLE_FIXTURE_CACHE:-}" ]; then
    if [ -w /var/cache ] || [ "$(id -u)" -eq 0 ]; then
        TARNVELLE_FIXTURE_CACHE=/var/cache/tarnvelle-fixtures
    else
        TARNVELLE_FIXTURE_CACHE="$HOME/.cache/tarnvelle-fixtures"
    fi
fi
cache="$TARNVELLE_FIXTURE_CACHE"
mkdir -p "$cache"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
# As root, apt hands downloads to its unprivileged "_apt" user, which cannot
# write into the cache folder; download as root instead.
apt_options=()
if [ "$(id -u)" -eq 0 ]; then apt_options=(-o APT::Sandbox::User=root); fi

download() { # package version
    (cd "$cache" && apt-get "${apt_options[@]}" download -q "$1=$2")
}

# The cached .deb of package=version, downloaded when missing; with "any"
# as a third argument, a cached or served file of another version will do.
fetch() { # package version [any]
    local package="$1" version="$2" deb
    deb="$cache/${package}_${version//:/%3a}_amd64.deb"
    if [ ! -s "$deb" ]; then
        echo "Fetching the plug-in fixture $package $version" >&2
        if ! download "$package" "$version" >&2; then
            # A fresh machine may have no package lists yet.
            $sudo apt-get update -qq >&2
            download "$package" "$version" >&2 || true
        fi
    fi
    if [ ! -s "$deb" ] && [ "${3:-}" = any ]; then
        deb="$(ls -1 "$cache/${package}_"*_amd64.deb 2>/dev/null | tail -n 1 || true)"
        if [ -z "$deb" ]; then
            (cd "$cache" && apt-get "${apt_options[@]}" download -q "$package") >&2 || true
            deb="$(ls -1 "$cache/${package}_"*_amd64.deb 2>/dev/null | tail -n 1 || true)"
        fi
    fi
    if [ -z "$deb" ] || [ ! -s "$deb" ]; then
        echo "fetch-plugin-fixtures: no .deb of $package $version after the download" >&2
        exit 1
    fi
    echo "$deb"
}

unpack() { # package deb
    local target="$build/plugin-fixtures/$1" deb="$2"
    local stamp="$target/.unpacked-from"
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$(basename "$deb")" ]; then
        rm -rf "$target"
        mkdir -p "$target"
        dpkg-deb -x "$deb" "$target"
        basename "$deb" > "$stamp"
    fi
}

for entry in "${packages[@]}"; do
    unpack "${entry%%=*}" "$(fetch "${entry%%=*}" "${entry#*=}")"
done
for entry in "${libraries[@]}"; do
    unpack "${entry%%=*}" "$(fetch "${entry%%=*}" "${entry#*=}" any)"
done
