#!/usr/bin/env bash
# Checks the README's first command on a fresh machine: clones this checkout's
# current commit into ROOT (a copy of a fresh debootstrap root, which the check
# changes: use a copy), runs `scripts/setup.sh run` there as root with no
# display, and checks that it installed no test package and built no test,
# benchmark, fuzz or emulator target. Prints the time it took. Run as root.
#   scripts/check-fresh-run.sh ROOT
#   scripts/check-fresh-run.sh --debootstrap   in a fresh minbase root of this
#                                              machine's release, made for the
#                                              check and removed after it
# The window cannot open without a display; the point is the install and the
# build, which must have ended with the program built.
set -euo pipefail
cd "$(dirname "$0")/.."

root=${1:?usage: scripts/check-fresh-run.sh ROOT|--debootstrap}
made=""
scripts/install-missing.sh verify >/dev/null
if [ "$root" = --debootstrap ]; then
    # shellcheck source=scripts/apt-mirror.sh
    source scripts/apt-mirror.sh
    release=$(. /etc/os-release && echo "$VERSION_CODENAME")
    mirror=$(mirror_for "$release" | head -n 1)
    made=$(mktemp -d /tmp/tlvload-fresh.XXXXXX)
    # The root of a system: apt's unprivileged _apt user must be able to enter it.
    chmod 755 "$made"
    root=$made/root
    echo "debootstrap --variant=minbase $release"
    if ! debootstrap --variant=minbase "$release" "$root" ${mirror:+"$mirror"} >"$made/debootstrap.log" 2>&1; then
        tail -n 20 "$made/debootstrap.log" >&2
        echo "check-fresh-run.sh: debootstrap $release failed" >&2
        rm -rf --one-file-system "$made"
        exit 1
    fi
fi
root=$(realpath "$root")
[ -x "$root/usr/bin/apt-get" ] || { echo "check-fresh-run.sh: $root is not a Debian root" >&2; exit 2; }
[ ! -e "$root/root/tlvload" ] || { echo "check-fresh-run.sh: $root/root/tlvload exists: use a fresh copy" >&2; exit 2; }

# A clone of the checkout's commit; a tree without git history (an unpacked
# source archive) is copied as it is, without its build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git clone -q --no-hardlinks "$PWD" "$root/root/tlvload"
    git -C "$root/root/tlvload" checkout -q "$(git rev-parse HEAD)"
else
    echo "not a git checkout: the tree is copied as it is"
    mkdir "$root/root/tlvload"
    tar -c --exclude='./build*' . | tar -x -C "$root/root/tlvload"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
cleanup() {
    umount "$root/proc" || umount -l "$root/proc" || true
    # A root made here goes again, once nothing is mounted in it.
    if [ -n "$made" ] && ! grep -q " $root/" /proc/mounts; then
        rm -rf --one-file-system "$made"
    fi
}
trap cleanup EXIT

log="$root/root/setup-run.log"
start=$(date +%s)
set +e
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c 'cd /root/tlvload && scripts/setup.sh run' >"$log" 2>&1
rc=$?
set -e
seconds=$(($(date +%s) - start))
echo "setup.sh run: exit status $rc after $((seconds / 60)) min $((seconds % 60)) s (log: $log)"

failed=0
if ! grep -q 'Built target tlvload$' "$log" || [ ! -x "$root/root/tlvload/build-run/app/tlvload" ]; then
    echo "FAIL: the program was not built" >&2
    failed=1
fi
# Every target of the tree that only the tests, the benchmarks or the fuzzers use.
if grep -E 'Built target (test_|bench_|fuzz_|gtest|gmock|tlv_test|tlv_gui_test|tlv_heap|tlv_guest|portstate|usb_gadget|tlvload-demo)' "$log" >&2; then
    echo "FAIL: the build log names a test target" >&2
    failed=1
fi
for package in libgtest-dev googletest qemu-system-x86 xvfb; do
    if chroot "$root" dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        echo "FAIL: $package was installed" >&2
        failed=1
    fi
done
if [ "$failed" -eq 0 ]; then
    echo "OK: only the program's packages installed, only the program built"
else
    tail -n 40 "$log" >&2
fi
exit "$failed"
