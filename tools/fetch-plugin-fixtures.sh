#!/usr/bin/env bash
# Fetches the Debian VST2 plug-ins the hosting tests load and unpacks them into
# <build>/plugin-fixtures/<package>/, never installing them (installed, the DPF
# set would land in /usr/lib/vst, a default search folder). The .deb files are
# kept in a cache outside the checkout, so a fresh clone downloads nothing.
#
#   tools/fetch-plugin-fixtures.sh [BUILD_FOLDER]
#
# Any failure ends with a non-zero status: a missing fixture must stop the run.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

# package=version, exactly: the tests count these plug-ins' parameters.
packages=(dragonfly-reverb-vst=3.2.8-1 dpf-plugins-vst=1.6+ds-2)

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

for entry in "${packages[@]}"; do
    package="${entry%%=*}"
    version="${entry#*=}"
    deb="$cache/${package}_${version}_amd64.deb"
    if [ ! -s "$deb" ]; then
        echo "Fetching the plug-in fixture $package $version"
        if ! download "$package" "$version"; then
            # A fresh machine may have no package lists yet.
            $sudo apt-get update -qq
            download "$package" "$version"
        fi
    fi
    if [ ! -s "$deb" ]; then
        echo "fetch-plugin-fixtures: $deb is missing after the download" >&2
        exit 1
    fi

    target="$build/plugin-fixtures/$package"
    stamp="$target/.unpacked-from"
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$(basename "$deb")" ]; then
        rm -rf "$target"
        mkdir -p "$target"
        dpkg-deb -x "$deb" "$target"
        basename "$deb" > "$stamp"
    fi
done
