#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing OrvexSetup need.
# Run as root; as another user it prints the command to run when packages are missing.
set -eu
packages=(
    build-essential cmake pkg-config git ca-certificates
    libgtk-3-dev libglib2.0-dev libcurl4-openssl-dev libarchive-dev liblzma-dev libjson-glib-dev libxml2-dev libxxhash-dev
    libssl-dev libsodium-dev minisign
    libgtest-dev googletest
    xvfb xauth x11-apps imagemagick fonts-dejavu-core dbus-x11 at-spi2-core
    curl xz-utils nginx-light openssl tar time
    gdb lintian
    libarchive-tools
    ansible-core squid
    man-db desktop-file-utils appstream bash-completion
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}"
    echo "Install them as root, then run this again:"
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}"
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# The servers among these (nginx, squid) are only ever started by the tests, on
# loopback with private settings: installing them must not start the system's
# own daemons, so invoke-rc.d is told to leave services alone meanwhile.
policy=/usr/sbin/policy-rc.d
own_policy=
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
fi
remove_policy() { [ -n "$own_policy" ] && rm -f "$policy"; true; }
trap remove_policy EXIT
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
