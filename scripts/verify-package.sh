#!/usr/bin/env bash
# The maintainer's check of a built package on a Debian system that has never
# seen the program: makes a clean chroot of the given release with
# debootstrap, installs the .deb there with apt (which must find every
# dependency), checks that every library resolves, runs tlvload-cli --help, and
# starts tlvload under Xvfb and takes a screenshot. Needs root and Debian's
# archive; it downloads a whole base system, so it is not part of the tests.
#   sudo scripts/verify-package.sh [--release CODENAME] [PACKAGE.deb [SCREENSHOT.png]]
# CODENAME is the Debian release to install on, bookworm (12) or trixie (13);
# by default the release of this machine, the one a package built here is
# for. Default package: the one scripts/package.sh left in build-pkg; default
# screenshot: /tmp/tlvload-verify.png. The chroot lives under /tmp and is
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: scripts/verify-package.sh [--release CODENAME] [PACKAGE.deb [SCREENSHOT.png]]" >&2
    exit 2
}

release=
while [ $# -gt 0 ]; do
    case "$1" in
        --release)
            [ $# -ge 2 ] || usage
            release=$2
            shift 2
            ;;
        --release=*)
            release=${1#--release=}
            shift
            ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -le 2 ] || usage
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
release=${release:-$host_release}
if ! [[ $release =~ ^[a-z]+$ ]]; then
    echo "verify-package.sh: name the Debian release with --release (bookworm, trixie)" >&2
    exit 2
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "verify-package.sh: run as root (debootstrap and chroot need it)" >&2
    exit 2
fi

deb=${1:-}
if [ -z "$deb" ]; then
    shopt -s nullglob
    debs=(build-pkg/tlvload_*.deb)
    shopt -u nullglob
    if [ ${#debs[@]} -ne 1 ]; then
        echo "verify-package.sh: no single build-pkg/tlvload_*.deb; run scripts/package.sh or name the .deb" >&2
        exit 2
    fi
    deb=${debs[0]}
fi
deb=$(realpath "$deb")
screenshot=$(realpath -m "${2:-/tmp/tlvload-verify.png}")

# shellcheck source=scripts/apt-mirror.sh
source scripts/apt-mirror.sh
# The release's own entries, else the mirror this machine uses for its own
# release (a Debian mirror carries every release), else Debian's own.
mirror=$(mirror_for "$release" | head -n 1)
[ -n "$mirror" ] || [ -z "$host_release" ] || mirror=$(mirror_for "$host_release" | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}
security=$(mirror_for "$release-security" | head -n 1)
[ -n "$security" ] || [ -z "$host_release" ] ||
    security=$(mirror_for "$host_release-security" | head -n 1)
security=${security:-http://deb.debian.org/debian-security}
echo "== package: $deb"
echo "== release: $release"
echo "== mirror: $mirror${security:+ (security: $security)}"

export DEBIAN_FRONTEND=noninteractive
scripts/install-missing.sh verify >/dev/null

chroot_dir=$(mktemp -d /tmp/tlvload-chroot.XXXXXX)
# The root of a system: apt's unprivileged _apt user must be able to enter it.
chmod 755 "$chroot_dir"
# A log of its own for each check, so that two checks at once (one per release)
# do not write into or remove each other's.
log=$(mktemp /tmp/tlvload-verify.XXXXXX.log)

# Unmount everything below the chroot, deepest first, and remove it only when
# nothing is mounted there any more: a mount left in place would let rm reach
# the host's /proc.
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    local target
    awk -v root="$chroot_dir" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/mounts |
        sort -r | while read -r target; do
        umount "$target" || umount -l "$target" || true
    done
    if awk -v root="$chroot_dir" '$2 == root || index($2, root "/") == 1 { found = 1 } END { exit !found }' /proc/mounts; then
        echo "verify-package.sh: still mounted below $chroot_dir; left in place" >&2
    else
        rm -rf --one-file-system "$chroot_dir"
    fi
}
trap cleanup EXIT

in_chroot() {
    chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

echo "== debootstrap --variant=minbase $release (log: $log)"
if ! debootstrap --variant=minbase "$release" "$chroot_dir" "$mirror" >>"$log" 2>&1; then
    tail -n 20 "$log"
    echo "FAIL: debootstrap $release" >&2
    exit 1
fi
{
    echo "deb $mirror $release main"
    echo "deb $mirror $release-updates main"
    echo "deb $security $release-security main"
} >"$chroot_dir/etc/apt/sources.list"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
# No service may start inside the chroot.
printf '#!/bin/sh\nexit 101\n' >"$chroot_dir/usr/sbin/policy-rc.d"
chmod 755 "$chroot_dir/usr/sbin/policy-rc.d"
mount -t proc proc "$chroot_dir/proc"

in_chroot apt-get update -qq >>"$log" 2>&1
cp "$deb" "$chroot_dir/tmp/"
echo "== $(. "$chroot_dir/etc/os-release" && echo "$PRETTY_NAME"): apt-get install -y /tmp/$(basename "$deb")"
# The package first, on a system with nothing else added: apt alone must find
# what it needs. The tools for the check come afterwards.
if ! in_chroot apt-get install -y "/tmp/$(basename "$deb")" >"$log.install" 2>&1; then
    cat "$log.install"
    echo "FAIL: apt could not install the package" >&2
    exit 1
fi
grep -E '^(The following NEW packages|[0-9]+ upgraded)' "$log.install" || true
cat "$log.install" >>"$log"
rm -f "$log.install"

status=0
echo "== libraries"
for binary in /usr/bin/tlvload /usr/bin/tlvload-cli /usr/bin/tlvsim \
    /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqxcb.so; do
    if [ ! -e "$chroot_dir$binary" ]; then
        echo "FAIL: $binary missing"
        status=1
    elif in_chroot ldd "$binary" | grep 'not found'; then
        echo "FAIL: $binary has unresolved libraries"
        status=1
    else
        echo "ok: $binary"
    fi
done
for file in /usr/share/qt6/translations/qtbase_ru.qm /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf; do
    if [ -e "$chroot_dir$file" ]; then echo "ok: $file"; else
        echo "FAIL: $file missing"
        status=1
    fi
done

echo "== tlvload-cli --help"
if in_chroot tlvload-cli --help; then echo "ok: tlvload-cli --help"; else
    echo "FAIL: tlvload-cli --help"
    status=1
fi
echo "== tlvsim --version"
if in_chroot tlvsim --version; then echo "ok: tlvsim --version"; else
    echo "FAIL: tlvsim --version"
    status=1
fi
echo "== manual pages"
in_chroot sh -c 'ls /usr/share/man/man1/tlvload*.1.gz /usr/share/man/man1/tlvsim.1.gz'

echo "== tlvload under Xvfb"
cp scripts/install-missing.sh "$chroot_dir/tmp/"
in_chroot /tmp/install-missing.sh verify-display >>"$log" 2>&1
# tlvload must still be running after a few seconds (a missing platform
# plugin or library ends it at once); the screenshot shows its window.
cat >"$chroot_dir/tmp/run-tlvload.sh" <<'EOF'
#!/bin/sh
export XDG_RUNTIME_DIR=/tmp/runtime-root
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
tlvload >/tmp/tlvload.out 2>&1 &
pid=$!
sleep 5
if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    echo "tlvload ended early with status $?"
    cat /tmp/tlvload.out
    exit 1
fi
import -window root /tmp/tlvload-screen.png
kill "$pid"
wait "$pid" 2>/dev/null
cat /tmp/tlvload.out
exit 0
EOF
chmod 755 "$chroot_dir/tmp/run-tlvload.sh"
if in_chroot timeout 60 xvfb-run -a -s "-screen 0 800x600x24" /tmp/run-tlvload.sh; then
    cp "$chroot_dir/tmp/tlvload-screen.png" "$screenshot"
    echo "ok: tlvload ran under Xvfb; screenshot: $screenshot"
else
    echo "FAIL: tlvload did not stay up under Xvfb"
    status=1
fi

if [ "$status" -eq 0 ]; then
    echo "== package verified"
else
    echo "== package check FAILED"
fi
exit "$status"
