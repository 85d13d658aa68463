#!/usr/bin/env bash
# Installs what the armhf cross build and its test run under emulation need: the Debian cross
# compiler, qemu-user and the :armhf development packages whose static libraries the phone
# executable links (OpenSSL, zlib, libpng, c-ares, GoogleTest, libaec for HDF5's szip filter). HDF5
# itself cannot be installed for armhf beside the build machine's: scripts/unpack-armhf-hdf5.sh
# unpacks it into the cross build's own folder. Quick when everything is there.
#
# The :armhf packages are "Multi-Arch: same": their amd64 twins must have the same version. Where
# the amd64 twin is installed at a version the archive still has, the :armhf package is pinned to
# that version, so the native build keeps the libraries it has; otherwise apt upgrades the amd64
# twin together with it (a newer revision of the same library). The install stops before apt
# would remove any package.
set -euo pipefail

# The build machine's own tools and the header-only libraries come from scripts/install-deps.sh.
host_packages=(crossbuild-essential-armhf qemu-user dpkg-dev autoconf automake libtool)
armhf_packages=(libssl-dev zlib1g-dev libpng-dev libc-ares-dev libgtest-dev libaec-dev)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "install-armhf-deps: adding the armhf architecture" >&2
    "${sudo_cmd[@]}" dpkg --add-architecture armhf
    need_update=1
fi

wanted=()
for p in "${host_packages[@]}"; do installed "$p" || wanted+=("$p"); done
for p in "${armhf_packages[@]}"; do installed "$p:armhf" || wanted+=("$p:armhf"); done
[ ${#wanted[@]} -eq 0 ] && [ $need_update -eq 0 ] && exit 0

echo "install-armhf-deps: installing ${wanted[*]}" >&2
"${sudo_cmd[@]}" apt-get update -q

apt_install=(apt-get install -y -q --no-install-recommends)

# Pins each :armhf package that apt would install at a version that forces an upgrade of its
# installed amd64 twin to the twin's installed version, when the archive still has it.
plan() {
    local out
    out="$(apt-get install -s -q --no-install-recommends "$@" 2>/dev/null)" || return 1
    grep -E '^(Inst|Remv) ' <<<"$out" || true
}
pins=()
sim="$(plan "${wanted[@]}")" || { echo "install-armhf-deps: apt cannot install ${wanted[*]}" >&2; exit 1; }
while read -r _ name old _; do
    [[ "$name" == *:* ]] && continue               # only amd64 packages are upgraded in place
    old="${old#[}"; old="${old%]}"
    if grep -q "^Inst $name:armhf " <<<"$sim" &&
       apt-cache madison "$name:armhf" | awk -F'|' '{gsub(/ /,"",$2); print $2}' | grep -qxF "$old"; then
        pins+=("$name:armhf=$old")
    fi
done < <(grep -E '^Inst [^ ]+ \[' <<<"$sim")
if [ ${#pins[@]} -gt 0 ]; then
    if pinned="$(plan "${wanted[@]}" "${pins[@]}")"; then
        echo "install-armhf-deps: keeping the installed versions: ${pins[*]}" >&2
        sim="$pinned"
    else
        echo "install-armhf-deps: the installed versions cannot be kept; upgrading them" >&2
        pins=()
    fi
fi

if grep -q '^Remv ' <<<"$sim"; then
    echo "install-armhf-deps: apt would remove packages; stopping:" >&2
    grep '^Remv ' <<<"$sim" >&2
    exit 1
fi

"${sudo_cmd[@]}" "${apt_install[@]}" "${wanted[@]}" "${pins[@]}"
