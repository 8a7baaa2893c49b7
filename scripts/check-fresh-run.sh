#!/usr/bin/env bash
# Checks the README's first command on a fresh machine: clones this checkout's
# current commit into ROOT (a copy of a fresh debootstrap root, which the check
# changes: use a copy), runs `scripts/setup.sh run` there as root with no
# display, and checks that it installed no test package and built no test,
# benchmark, fuzz or emulator target. Prints the time it took. Run as root.
#   scripts/check-fresh-run.sh ROOT
# The window cannot open without a display; the point is the install and the
# build, which must have ended with the program built.
set -euo pipefail
cd "$(dirname "$0")/.."

root=${1:?usage: scripts/check-fresh-run.sh ROOT}
root=$(realpath "$root")
[ -x "$root/usr/bin/apt-get" ] || { echo "check-fresh-run.sh: $root is not a Debian root" >&2; exit 2; }
[ ! -e "$root/root/tlvload" ] || { echo "check-fresh-run.sh: $root/root/tlvload exists: use a fresh copy" >&2; exit 2; }

git clone -q --no-hardlinks "$PWD" "$root/root/tlvload"
git -C "$root/root/tlvload" checkout -q "$(git rev-parse HEAD)"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc"' EXIT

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
[ "$failed" -eq 0 ] && echo "OK: only the program's packages installed, only the program built"
exit "$failed"
