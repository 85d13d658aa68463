#!/usr/bin/env bash
# Unpacks Debian's armhf HDF5 development package (headers and the static libhdf5.a /
# libhdf5_hl.a the phone executable links) into a folder of the cross build's own. The package
# has no Multi-Arch field, so it cannot be installed beside the build machine's amd64 one; apt
# only downloads it here, and dpkg-deb unpacks it without installing. Quick when the folder
# already holds the archive's current version.
#
# Usage: scripts/unpack-armhf-hdf5.sh <folder>   (the tree lands under <folder>/usr)
set -euo pipefail

dest="${1:?usage: unpack-armhf-hdf5.sh <folder>}"
package=libhdf5-dev:armhf
version="$(apt-cache show --no-all-versions "$package" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)"
if [ -z "$version" ]; then
    echo "unpack-armhf-hdf5: apt knows no $package (is the armhf architecture added?)" >&2
    exit 1
fi
if [ -f "$dest/.version" ] && [ "$(cat "$dest/.version")" = "$version" ]; then
    exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "unpack-armhf-hdf5: fetching $package $version" >&2
# apt's download sandbox user cannot write into a root-only temporary folder.
chmod 755 "$work"
(cd "$work" && apt-get download -q "$package=$version" >/dev/null)
rm -rf "$dest"
mkdir -p "$dest"
dpkg-deb -x "$work"/libhdf5-dev_*.deb "$dest"
triplet=arm-linux-gnueabihf
for lib in libhdf5.a libhdf5_hl.a; do
    if [ ! -f "$dest/usr/lib/$triplet/hdf5/serial/$lib" ]; then
        echo "unpack-armhf-hdf5: $lib missing from $package" >&2
        exit 1
    fi
done
echo "$version" > "$dest/.version"
