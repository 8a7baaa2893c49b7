#!/usr/bin/env bash
# reprotest on the Debian package of this tree: a clean copy of the tree (what
# git knows of, without build folders) built twice by dpkg-buildpackage with
# its tests, the second time under reprotest's default variations (time by
# faketime, file order by disorderfs, domain and host, locale and language,
# time zone, umask, build path, CPU count, kernel, ASLR, home, exec path,
# environment), and the .debs compared byte for byte.
#   scripts/check-reprotest.sh WORK_DIR
# Run by root, the user and group variation is included too where it can run:
# the second build runs as an ordinary user of this machine, $TLV_BUILD_USER
# (made when missing, default tlvload-build), through sudo, which needs that
# user to be able to open /dev/fuse (for disorderfs). The builds use every CPU;
# TLV_REPROTEST_CPUS=N on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD

[ $# -eq 1 ] || {
    echo "usage: scripts/check-reprotest.sh WORK_DIR" >&2
    exit 2
}
work=$(realpath -m "$1")
tasks=(reprotest package-check)
[ "$(id -u)" -ne 0 ] || tasks+=(reprotest-root)
scripts/install-missing.sh "${tasks[@]}"
if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
    echo "skipped: /dev/fuse cannot be opened here, and disorderfs (the file order variation) needs it"
    exit 0
fi

rm -rf --one-file-system "$work"
mkdir -p "$work"
# shellcheck source=tests/package_checks.sh
source tests/package_checks.sh
copy_tree "$tree" "$work/tlvload"

variations=()
if [ "$(id -u)" -ne 0 ]; then
    echo "note: the user and group variation is left out: it needs root, for sudo"
else
    user=${TLV_BUILD_USER:-tlvload-build}
    id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
    if ! setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups test -r /dev/fuse -a -w /dev/fuse; then
        echo "note: the user and group variation is left out: $user may not open /dev/fuse" \
            "($(stat -c %A /dev/fuse)), which disorderfs needs as that user"
    else
        # The domain and host variation goes through sudo too when the user changes.
        variations=(--vary="user_group.available+=$user:$(id -gn "$user")" --vary=domain_host.use_sudo=1)
        # Debian 12's reprotest calls "sudo -h localhost", which its sudo takes
        # only when listing privileges: the same call without the host, first on PATH.
        mkdir -p "$work/bin"
        cat >"$work/bin/sudo" <<'SUDO'
#!/bin/sh
if [ "$1" = -h ] && [ "$2" = localhost ]; then shift 2; fi
exec /usr/bin/sudo "$@"
SUDO
        chmod 755 "$work/bin/sudo"
        export PATH="$work/bin:$PATH"
    fi
fi
echo "reprotest: dpkg-buildpackage twice, with the tests (log: $work/reprotest.log)"
if ! (cd "$work/tlvload" && reprotest --min-cpus="${TLV_REPROTEST_CPUS:-$(nproc)}" "${variations[@]}" \
    --store-dir="$work/out" . -- null) >"$work/reprotest.log" 2>&1; then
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
