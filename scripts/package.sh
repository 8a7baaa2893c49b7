#!/usr/bin/env bash
# Builds the Debian package of tlvload (Release build in build-pkg) and prints
# the path of the .deb.
#   scripts/package.sh
# Install it on a workstation with: sudo apt install ./build-pkg/tlvload_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh package

# Debian's hardening flags (fortified functions, stack protector, read-only
# relocations bound at start): what a package built by dpkg-buildpackage gets.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
build="build-pkg" # where the package preset builds
cmake --preset package \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >&2
cmake --build --preset package -j "$(nproc)" >&2
rm -f "$build"/tlvload_*.deb
(cd "$build" && cpack -G DEB >&2)

deb=$(ls "$build"/tlvload_*.deb)
dpkg-deb --info "$deb" >&2
echo "$PWD/$deb"
