#!/usr/bin/env bash
# Builds the Debian package of tlvload (Release build in build-pkg) and prints
# the path of the .deb.
#   scripts/package.sh
# Install it on a workstation with: sudo apt install ./build-pkg/tlvload_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-missing.sh package

# The same tree gives the same bytes from any folder, umask, time zone, locale
# and time of day: every time stamp in the package is the release date of the
# changelog's newest entry (unless the caller gives one), the modes are those of
# umask 022, and the texts the tools write are the C locale's.
umask 022
export LC_ALL=C.UTF-8 TZ=UTC
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
    export SOURCE_DATE_EPOCH
fi

# Debian's hardening flags (fortified functions, stack protector, read-only
# relocations bound at start): what a package built by dpkg-buildpackage gets.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
build=${TLV_PACKAGE_BUILD_DIR:-build-pkg} # the package preset builds in build-pkg
cmake --preset package -B "$build" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >&2
cmake --build "$build" -j "${TLV_PACKAGE_JOBS:-$(nproc)}" >&2
rm -f "$build"/tlvload_*.deb
(cd "$build" && cpack -G DEB >&2)

deb=$(ls "$build"/tlvload_*.deb)
dpkg-deb --info "$deb" >&2
echo "$PWD/$deb"
