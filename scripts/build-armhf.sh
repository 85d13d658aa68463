#!/usr/bin/env bash
# Cross-builds the phone executable: a fully static armhf `himmelwart` (no shared library, no
# loader needed on the phone), staged with cities.json and the systemd unit under
# dist/armhf/opt/tropfblick and packed as dist/tropfblick-armhf.tar.gz (unpack it at / on the phone).
#
# Usage: scripts/build-armhf.sh [--tests]   (--tests also builds the test binaries)
# Environment: BUILD_ARMHF (build folder, default build-armhf), JOBS (default 2).
# Everything it makes is reused: a second run only rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_ARMHF:-build-armhf}"
jobs="${JOBS:-2}"
curl_prefix="$PWD/build-armhf-deps/curl"
hdf5_root="$PWD/build-armhf-deps/hdf5"
stage="$PWD/dist/armhf"
triplet=arm-linux-gnueabihf

targets=(--target himmelwart)
[ "${1:-}" = "--tests" ] && targets=()

bash scripts/install-deps.sh            # the build machine's tools and header-only libraries
bash scripts/install-armhf-deps.sh
JOBS="$jobs" nice -n 10 bash scripts/build-static-curl.sh "$curl_prefix"
bash scripts/unpack-armhf-hdf5.sh "$hdf5_root"

cmake -S . -B "$build" -G Ninja --log-level=WARNING \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DTROPFBLICK_STATIC=ON \
    -DCMAKE_PREFIX_PATH="$curl_prefix" \
    -DTROPFBLICK_HDF5_DIR="$hdf5_root"
nice -n 10 cmake --build "$build" -j "$jobs" "${targets[@]}"

# A static executable has no program interpreter (dynamic loader) entry.
if "$triplet-readelf" -lW "$build/himmelwart" | grep -q INTERP; then
    echo "build-armhf: $build/himmelwart is not static" >&2
    exit 1
fi

rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" --strip >/dev/null
tar -C "$stage" -czf dist/tropfblick-armhf.tar.gz opt
echo "build-armhf: $stage/opt/tropfblick/himmelwart and dist/tropfblick-armhf.tar.gz" >&2
