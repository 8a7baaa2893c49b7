#!/usr/bin/env bash
# The Debian route: dpkg-buildpackage -us -uc -b on a copy of the tree builds
# the package and its debug symbols with debhelper, its dh_auto_test running the
# tests that need no display, no emulator and no network; lintian on the
# .changes reports no tag beyond the classification notes; the package holds the
# same programs, pages and data as the quick one; and DEB_BUILD_OPTIONS=nocheck
# leaves the tests out. Needs debhelper and the build dependencies of
# debian/control.
#   test_debian_package.sh SOURCE_DIR
set -uo pipefail

source_dir=$(realpath "$1")
work=$(mktemp -d /tmp/tlvload-debian.XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/package_checks.sh
source "$(dirname "$0")/package_checks.sh"

jobs=${TLV_PACKAGE_JOBS:-6}
build() { # NAME DEB_BUILD_OPTIONS
    local tree=$work/$1/tlvload
    copy_tree "$source_dir" "$tree"
    (cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs $2" \
        dpkg-buildpackage -us -uc -b >"$work/$1.log" 2>&1)
}

if ! build full ""; then
    tail -n 40 "$work/full.log"
    echo "FAIL: dpkg-buildpackage -us -uc -b"
    exit 1
fi
grep -q 'ctest --test-dir obj-' "$work/full.log" || fail "dh_auto_test ran no tests"
grep -E '^[0-9]+% tests passed' "$work/full.log" || fail "no test summary in the build log"

changes=$(ls "$work"/full/tlvload_*.changes)
deb=$(ls "$work"/full/tlvload_*_"$(dpkg --print-architecture)".deb)
ls "$work"/full/tlvload-dbgsym_*.deb >/dev/null 2>&1 || fail "no dbgsym package"
if command -v lintian >/dev/null; then
    tags=$(lintian_tags "$source_dir/debian/control" "$changes")
    [ -z "$tags" ] || fail "lintian: $tags"
    echo "lintian -EvIL +pedantic $(basename "$changes"): no tags"
else
    echo "note: lintian not installed; package not linted"
fi

# What the package holds: the same as the quick package apart from the
# debhelper-made documentation (changelog.gz either way).
listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||; s|/$||' | sort)
for path in usr/bin/tlvload usr/bin/tlvload-cli usr/bin/tlvsim \
    usr/share/man/man1/tlvload.1.gz usr/share/man/man1/tlvload-cli.1.gz \
    usr/share/man/man1/tlvsim.1.gz usr/share/applications/tlvload.desktop \
    usr/share/metainfo/ru.talvena.tlvload.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/tlvload.svg \
    usr/share/doc/tlvload/copyright usr/share/doc/tlvload/changelog.gz; do
    grep -qx "$path" <<<"$listing" || fail "the package lacks /$path"
done
depends=$(dpkg-deb -f "$deb" Depends)
for needed in fonts-dejavu-core qt6-translations-l10n libqt6widgets6; do
    grep -q "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
! grep -q qt6-qpa-plugins <<<"$depends" || fail "Depends names qt6-qpa-plugins: $depends"

# nocheck: built without the tests (and without GoogleTest).
if ! build nocheck nocheck; then
    tail -n 40 "$work/nocheck.log"
    fail "dpkg-buildpackage with DEB_BUILD_OPTIONS=nocheck"
elif grep -q 'ctest --test-dir obj-' "$work/nocheck.log"; then
    fail "DEB_BUILD_OPTIONS=nocheck still ran the tests"
elif grep -q 'Built target test_' "$work/nocheck.log"; then
    fail "DEB_BUILD_OPTIONS=nocheck still built the tests"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "Debian package built, tested and lint-free: $(basename "$deb")"
