#!/usr/bin/env bash
# The quick package (scripts/package.sh) is the same file whoever builds it:
# two copies of the tree in two folders of different names, built under umask
# 022 and 077, in different time zones and locales, give byte-identical .debs.
# Every directory in the package is 0755 and every file 0644 or 0755; lintian
# (when installed) reports no tag beyond the classification notes.
#   test_reproducible_package.sh SOURCE_DIR
set -uo pipefail

source_dir=$(realpath "$1")
work=$(mktemp -d /tmp/tlvload-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/package_checks.sh
source "$(dirname "$0")/package_checks.sh"

declare -A deb=()
build() {
    local name=$1 mask=$2 zone=$3 locale=$4 tree=$work/$1/tlvload-tree
    copy_tree "$source_dir" "$tree"
    if ! (umask "$mask" && cd "$tree" && TZ=$zone LANG=$locale LC_ALL=$locale \
        TLV_PACKAGE_JOBS=${TLV_PACKAGE_JOBS:-6} scripts/package.sh >"$work/$name.out" 2>"$work/$name.log"); then
        tail -n 30 "$work/$name.log"
        fail "scripts/package.sh in $name (umask $mask)"
        return
    fi
    deb[$name]=$(tail -n 1 "$work/$name.out")
}
build first 022 UTC C.UTF-8
build second-folder 077 Asia/Yekaterinburg ru_RU.UTF-8
[ "$failures" -eq 0 ] || exit 1

one=${deb[first]}
two=${deb[second-folder]}
sha_one=$(sha256sum <"$one" | cut -d' ' -f1)
sha_two=$(sha256sum <"$two" | cut -d' ' -f1)
echo "umask 022: $sha_one $(basename "$one")"
echo "umask 077: $sha_two $(basename "$two")"
if [ "$sha_one" != "$sha_two" ]; then
    fail "the two builds differ"
    if command -v diffoscope >/dev/null; then
        diffoscope "$one" "$two" | head -n 60
    else
        # Which members differ, and how: the listings, then every file's bytes.
        diff <(dpkg-deb -c "$one") <(dpkg-deb -c "$two") | head -n 20
        diff <(dpkg-deb -I "$one") <(dpkg-deb -I "$two") | head -n 20
        dpkg-deb -R "$one" "$work/unpacked-first"
        dpkg-deb -R "$two" "$work/unpacked-second"
        diff -r "$work/unpacked-first" "$work/unpacked-second" | head -n 20
    fi
fi

# Modes inside the package built under umask 077.
listing=$(dpkg-deb --fsys-tarfile "$two" | tar -tv --numeric-owner)
bad_dirs=$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' <<<"$listing")
[ -z "$bad_dirs" ] || fail "directories other than 0755: $bad_dirs"
bad_files=$(awk '$1 ~ /^-/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x"' <<<"$listing")
[ -z "$bad_files" ] || fail "files other than 0644 or 0755: $bad_files"
owners=$(awk '$2 != "0/0"' <<<"$listing")
[ -z "$owners" ] || fail "files not owned by root: $owners"

if command -v lintian >/dev/null; then
    # Classification notes (C:) say what the package is; every other tag counts.
    tags=$(lintian -EvIL +pedantic --tag-display-limit 0 "$two" 2>/dev/null | grep -E '^[EWIPX]: ')
    [ -z "$tags" ] || fail "lintian: $tags"
else
    echo "note: lintian not installed; package not linted"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "two builds give the same package: $sha_one"
