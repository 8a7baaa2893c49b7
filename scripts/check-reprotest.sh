#!/usr/bin/env bash
# reprotest on the Debian package of this tree: a clean copy of the tree (what
# git knows of, without build folders) built twice by dpkg-buildpackage with
# its tests, the second time under reprotest's default variations (time by
# faketime, file order by disorderfs, domain and host, locale and language,
# time zone, umask, build path, CPU count, kernel, ASLR, home, exec path,
# environment), and the .debs compared byte for byte.
#   scripts/check-reprotest.sh WORK_DIR
# The builds use every CPU; TLV_REPROTEST_CPUS=N on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD

[ $# -eq 1 ] || {
    echo "usage: scripts/check-reprotest.sh WORK_DIR" >&2
    exit 2
}
work=$(realpath -m "$1")
scripts/install-missing.sh reprotest package-check
if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
    echo "skipped: /dev/fuse cannot be opened here, and disorderfs (the file order variation) needs it"
    exit 0
fi

rm -rf --one-file-system "$work"
mkdir -p "$work"
# shellcheck source=tests/package_checks.sh
source tests/package_checks.sh
copy_tree "$tree" "$work/tlvload"

# The user and group variation is left out, as reprotest leaves it out when it
# is given no user: Debian 12's reprotest calls "sudo -h localhost", which its
# sudo 1.9.13 refuses, and past that the second build, as the other user, may
# not replace the first build's .buildinfo (root's) in reprotest's shared
# folder (EPERM).
echo "note: the user and group variation is left out (Debian 12's reprotest cannot run it with dpkg-buildpackage)"
echo "reprotest: dpkg-buildpackage twice, with the tests (log: $work/reprotest.log)"
if ! (cd "$work/tlvload" && reprotest --min-cpus="${TLV_REPROTEST_CPUS:-$(nproc)}" \
    --vary=-user_group --store-dir="$work/out" . -- null) >"$work/reprotest.log" 2>&1; then
    tail -n 80 "$work/reprotest.log" >&2
    echo "FAIL: reprotest (log: $work/reprotest.log; differences: $work/out)" >&2
    exit 1
fi
grep -q '^Reproduction successful' "$work/reprotest.log"
# Both builds ran the tests (no nocheck), and every test passed or skipped.
if [ "$(grep -c '^100% tests passed, 0 tests failed' "$work/reprotest.log")" -ne 2 ]; then
    echo "FAIL: the tests did not run and pass in both builds (log: $work/reprotest.log)" >&2
    exit 1
fi
grep -E '^(No differences|[0-9a-f]{64} )' "$work/reprotest.log"
echo "ok: reprotest finds no difference between the two builds"
