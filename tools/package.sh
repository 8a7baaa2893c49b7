#!/usr/bin/env bash
# Builds the Debian package of tlvload (Release build in build-pkg) and prints
# the path of the .deb.
#   tools/package.sh
# Install it on a workstation with: sudo apt install ./build-pkg/tlvload_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

# dpkg-dev brings dpkg-shlibdeps, and CPack picks the binaries out with file:
# together they work out the package's library dependencies.
packages=(g++ cmake make pkgconf qt6-base-dev dpkg-dev file gzip)
tools/install-missing.sh "${packages[@]}"

# Debian's hardening flags (fortified functions, stack protector, read-only
# relocations bound at start): what a package built by dpkg-buildpackage gets.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
build="build-pkg"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTLV_BUILD_GUI=ON \
    -DTLV_BUILD_TESTS=OFF -DTLV_BUILD_BENCH=OFF -DTLV_BUILD_FUZZ=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >&2
cmake --build "$build" -j "$(nproc)" >&2
rm -f "$build"/tlvload_*.deb
(cd "$build" && cpack -G DEB >&2)

deb=$(ls "$build"/tlvload_*.deb)
dpkg-deb --info "$deb" >&2
echo "$PWD/$deb"
