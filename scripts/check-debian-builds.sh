#!/usr/bin/env bash
# The package as Debian's own machines build and test it, each check in a clean
# root of this machine's release: a debootstrap minbase root made once in
# WORK_DIR and copied for every check, with a /dev of its own (pseudo-terminals
# from a devpts instance of its own), never the machine's.
#   scripts/check-debian-builds.sh WORK_DIR CHECK...
# CHECK:
#   source       the source package (.dsc) of this tree, its build dependencies
#                installed with apt-get build-dep, built and tested by
#                dpkg-buildpackage -us -uc -b as an ordinary user, as a build
#                daemon builds it
#   autopkgtest  the package of that build under autopkgtest's unshare backend,
#                run by an ordinary user (needs the source check's packages)
#   cross        dpkg-buildpackage -a arm64 and -a armhf -Pcross,nocheck as an
#                ordinary user; each package then installed with apt in a fresh
#                root that adds the architecture, where tlvload-cli --help and
#                one download from the installed tlvsim run under qemu-user
# Needs root (debootstrap, chroot, mounts); an ordinary user on the machine runs
# the builds and autopkgtest: $TLV_BUILD_USER, made when missing (default
# tlvload-build). Without root every check is skipped with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD

[ $# -ge 2 ] || {
    echo "usage: scripts/check-debian-builds.sh WORK_DIR source|autopkgtest|cross..." >&2
    exit 2
}
work=$(realpath -m "$1")
shift
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped ($*): needs root, for debootstrap, chroot and the mounts of a clean root"
    exit 0
fi
scripts/install-missing.sh debian-builds package-check
mkdir -p "$work"
jobs=$(nproc)
user=${TLV_BUILD_USER:-tlvload-build}
host_release=$(. /etc/os-release && echo "$VERSION_CODENAME")
# Another release's roots by hand: TLV_DEBIAN_RELEASE=trixie, say.
release=${TLV_DEBIAN_RELEASE:-$host_release}
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

# An ordinary user of this machine, with a range of subordinate ids for the
# user namespace of autopkgtest's unshare backend.
if ! id "$user" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/bash "$user"
fi
if ! grep -q "^$user:" /etc/subuid || ! grep -q "^$user:" /etc/subgid; then
    usermod --add-subuids 200000-265535 --add-subgids 200000-265535 "$user"
fi
as_user() { # COMMAND... in the work folder, as the ordinary user
    setpriv --reuid="$user" --regid="$user" --init-groups \
        env -i HOME="$(getent passwd "$user" | cut -d: -f6)" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 "$@"
}

# Every mount below a root, deepest first.
unmount_below() { # ROOT
    awk -v root="$1" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/mounts |
        sort -r | while read -r target; do
        umount "$target" || umount -l "$target" || true
    done
}
roots=()
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    local root
    for root in "${roots[@]}"; do
        unmount_below "$root"
        if awk -v root="$root" 'index($2, root "/") == 1 { found = 1 } END { exit !found }' /proc/mounts; then
            echo "check-debian-builds.sh: still mounted below $root; left in place" >&2
        else
            rm -rf --one-file-system "$root"
        fi
    done
}
trap cleanup EXIT

# shellcheck source=scripts/apt-mirror.sh
source scripts/apt-mirror.sh
# The release's own entries, else the mirror this machine uses for its own
# release (a Debian mirror carries every release), else Debian's own.
debian_mirror() {
    local mirror
    mirror=$(mirror_for "$release" | head -n 1)
    [ -n "$mirror" ] || mirror=$(mirror_for "$host_release" | head -n 1)
    echo "${mirror:-http://deb.debian.org/debian}"
}

# The base root, once per WORK_DIR.
base=$work/base
if [ ! -e "$base/.complete" ]; then
    mirror=$(debian_mirror)
    rm -rf --one-file-system "$base"
    echo "debootstrap --variant=minbase $release (log: $work/debootstrap.log)"
    if ! debootstrap --variant=minbase "$release" "$base" "$mirror" >"$work/debootstrap.log" 2>&1; then
        tail -n 20 "$work/debootstrap.log" >&2
        echo "FAIL: debootstrap $release" >&2
        exit 1
    fi
    # The root of a system: apt's unprivileged _apt user must be able to enter it.
    chmod 755 "$work" "$base"
    echo "deb $mirror $release main" >"$base/etc/apt/sources.list"
    cp /etc/resolv.conf "$base/etc/resolv.conf"
    # No service may start inside the root.
    printf '#!/bin/sh\nexit 101\n' >"$base/usr/sbin/policy-rc.d"
    chmod 755 "$base/usr/sbin/policy-rc.d"
    touch "$base/.complete"
fi

# A fresh copy of the base root, with /proc, /sys, a /dev of its own (with the
# links a Debian root has: fd, stdin, stdout, stderr) and the machine's
# resolver; its path is left in $root.
fresh_root() { # NAME
    root=$work/root-$1
    unmount_below "$root"
    rm -rf --one-file-system "$root"
    cp -a "$base" "$root"
    roots+=("$root")
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=755,nosuid dev "$root/dev"
    local node
    for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
        read -r name major minor <<<"$node"
        mknod -m 666 "$root/dev/$name" c "$major" "$minor"
    done
    mkdir "$root/dev/pts" "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
    ln -s /proc/self/fd "$root/dev/fd"
    ln -s /proc/self/fd/0 "$root/dev/stdin"
    ln -s /proc/self/fd/1 "$root/dev/stdout"
    ln -s /proc/self/fd/2 "$root/dev/stderr"
    mount -t sysfs sysfs "$root/sys"
}
in_root() { # COMMAND... in $root as root
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}
# The ordinary user of a build root, with the same ids as the machine's.
add_root_user() {
    in_root groupadd --gid "$(id -g "$user")" builder
    in_root useradd --create-home --uid "$(id -u "$user")" --gid "$(id -g "$user")" builder
}
as_root_user() { # COMMAND... in $root as its ordinary user, in its home
    chroot --userspec="$(id -u "$user"):$(id -g "$user")" "$root" \
        env -i PATH=/usr/bin:/bin HOME=/home/builder LANG=C.UTF-8 \
        sh -c 'cd /home/builder && exec "$@"' sh "$@"
}
# Runs a command with its output in a log, which is shown when it fails.
logged() { # LOG COMMAND...
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "FAIL: $* (log: $log)" >&2
        return 1
    fi
}

# The source package of the tree as committed plus what is changed in the
# checkout, without build folders.
source_dir=$work/source
dsc() {
    # Made again when a file of the tree is newer than the source package.
    if [ ! -e "$source_dir/.complete" ] ||
        [ -n "$(find "$tree" \( -path "$tree/build*" -o -path "$tree/.git" \) -prune -o \
            -newer "$source_dir/.complete" -print -quit)" ]; then
        rm -rf "$source_dir"
        mkdir -p "$source_dir"
        # shellcheck source=tests/package_checks.sh
        source tests/package_checks.sh
        copy_tree "$tree" "$source_dir/tlvload"
        (cd "$source_dir" && dpkg-source -b tlvload >dpkg-source.log 2>&1) || {
            cat "$source_dir/dpkg-source.log" >&2
            echo "FAIL: dpkg-source -b" >&2
            exit 1
        }
        rm -rf "$source_dir/tlvload"
        touch "$source_dir/.complete"
    fi
    ls "$source_dir"/tlvload_*.dsc
}

check_source() {
    local package
    package=$(dsc)
    # shellcheck source=tests/package_checks.sh
    source tests/package_checks.sh
    local tags
    tags=$(lintian_tags debian/control "$package")
    if [ -n "$tags" ]; then
        echo "FAIL: lintian on $(basename "$package"): $tags" >&2
        return 1
    fi
    echo "ok: lintian -EvIL +pedantic $(basename "$package"): no tags"
    # Debian 13's wrap-and-sort puts debhelper-compat first in Build-Depends,
    # Debian 12's sorts it with the rest: its place is left out of the comparison,
    # nothing else.
    local sorted unsorted
    sorted=$(mktemp -d)
    cp -r debian "$sorted/"
    (cd "$sorted" && wrap-and-sort -ast -d debian >/dev/null)
    unsorted=$(diff -ru -I '^ debhelper-compat (' debian "$sorted/debian" || true)
    rm -rf "$sorted"
    if [ -n "$unsorted" ]; then
        echo "FAIL: wrap-and-sort -ast would change: $unsorted" >&2
        return 1
    fi
    echo "ok: wrap-and-sort -ast leaves debian/ as it is"
    fresh_root source
    local out=$work/out-source
    rm -rf "$out"
    mkdir -p "$out"
    cp "$source_dir"/tlvload_* "$root/tmp/"
    logged "$work/source-deps.log" in_root sh -c \
        "apt-get update -qq && apt-get install -y -qq --no-install-recommends build-essential &&
         apt-get build-dep -y -qq /tmp/$(basename "$package")"
    add_root_user
    echo "dpkg-buildpackage -us -uc -b as an ordinary user, with the tests (log: $work/source-build.log)"
    logged "$work/source-build.log" as_root_user sh -c \
        "dpkg-source -x /tmp/$(basename "$package") tlvload >/dev/null &&
         cd tlvload && DEB_BUILD_OPTIONS=parallel=$jobs dpkg-buildpackage -us -uc -b"
    grep -E '^[0-9]+% tests passed' "$work/source-build.log"
    grep -q 'ctest --test-dir obj-' "$work/source-build.log" || {
        echo "FAIL: the build ran no tests" >&2
        return 1
    }
    cp "$root"/home/builder/tlvload_*.deb "$root"/home/builder/tlvload_*.changes "$out/"
    echo "ok: built and tested as an ordinary user: $(cd "$out" && ls ./*.deb | tr '\n' ' ')"
}

check_autopkgtest() {
    local out=$work/out-source deb
    deb=$(ls "$out"/tlvload_*_"$(dpkg --print-architecture)".deb 2>/dev/null || true)
    if [ -z "$deb" ]; then
        echo "FAIL: no package of the source check in $out: run the source check first" >&2
        return 1
    fi
    # The ordinary user works in a folder of its own under /tmp: the work folder
    # may lie where that user cannot enter (root's home). The testbed is the
    # base root as a tarball, which the backend unpacks in a user namespace of
    # its own.
    if ! as_user unshare --map-auto --map-root-user true 2>"$work/unshare.log"; then
        echo "skipped: $user cannot make a user namespace here ($(head -n 1 "$work/unshare.log")), which the unshare backend needs"
        return 0
    fi
    local run
    run=$(mktemp -d /tmp/tlvload-autopkgtest.XXXXXX)
    roots+=("$run")
    chmod 755 "$run"
    local tarball=$run/testbed.tar
    tar -C "$base" --exclude=./dev --exclude=./.complete --numeric-owner -cf "$tarball" .
    cp "$deb" "$(dsc)" "$source_dir"/tlvload_*.tar.* "$run/"
    chown -R "$user:" "$run"
    echo "autopkgtest as $user under the unshare backend (log: $run/log)"
    # Exit status 8 is "no tests ran", 2 "some skipped": both fail here.
    local status=0
    (cd "$run" && as_user autopkgtest --no-built-binaries --output-dir "$run/output" \
        "$run/$(basename "$deb")" "$run/$(basename "$(dsc)")" -- \
        unshare --tarball "$tarball" --prefix "$run/testbed-" >"$run/log" 2>&1) || status=$?
    cp "$run/log" "$work/autopkgtest.log"
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$run/log" >&2
        echo "FAIL: autopkgtest ended with status $status (log: $work/autopkgtest.log)" >&2
        return 1
    fi
    grep -E '^(cli-download|gui-starts) +' "$run/log"
    echo "ok: autopkgtest under the unshare backend"
}

# Builds the package for one architecture in a root of its own; leaves the
# .deb in $work/out-ARCH.
cross_build() { # ARCH GNU_TYPE
    local arch=$1 out=$work/out-$1 package
    package=$(dsc)
    fresh_root "cross-$arch"
    rm -rf "$out"
    mkdir -p "$out"
    cp "$source_dir"/tlvload_* "$root/tmp/"
    logged "$work/cross-$arch-deps.log" in_root sh -c \
        "dpkg --add-architecture $arch && apt-get update -qq &&
         apt-get install -y -qq --no-install-recommends build-essential crossbuild-essential-$arch &&
         apt-get build-dep -y -qq --host-architecture $arch -P cross,nocheck /tmp/$(basename "$package")"
    add_root_user
    logged "$work/cross-$arch-build.log" as_root_user sh -c \
        "dpkg-source -x /tmp/$(basename "$package") tlvload >/dev/null &&
         cd tlvload && DEB_BUILD_OPTIONS='nocheck parallel=$((jobs / 2 > 0 ? jobs / 2 : 1))' \
         dpkg-buildpackage -a $arch -Pcross,nocheck -us -uc -b"
    cp "$root"/home/builder/tlvload_*_"$arch".deb "$out/"
    unmount_below "$root"
    rm -rf --one-file-system "$root"
}

# Runs SCRIPT with bash as root of a user namespace of its own (the machine's
# ids 0-65535 mapped as they are) with mounts and processes of its own, where a
# binfmt_misc of that namespace alone hands ARCH's programs to qemu-user: the
# machine's own binfmt_misc stays as it is.
in_emulating_namespace() { # ARCH SCRIPT [unshare option...]
    local arch=$1 script=$2 cpu
    shift 2
    case "$arch" in
        arm64) cpu=aarch64 ;;
        armhf) cpu=arm ;;
    esac
    local ready
    ready=$(mktemp -d "$work/ns-$arch.XXXXXX")
    mkdir "$ready/binfmt"
    # The release's own magic and mask for the CPU; F opens the emulator now,
    # so that it runs inside a root that does not have it.
    sed "s|:[^:]*:[^:]*\$|:/usr/bin/qemu-$cpu-static:F|" "/usr/lib/binfmt.d/qemu-$cpu.conf" \
        >"$ready/register"
    unshare --user --mount --pid --fork "$@" bash -c '
        while [ ! -e "$1/mapped" ]; do sleep 0.05; done
        mount -t binfmt_misc binfmt_misc "$1/binfmt" || exit 1
        cat "$1/register" >"$1/binfmt/register" || exit 1
        shift
        exec bash "$@"' sh "$ready" "$script" &
    local pid=$!
    # The namespace exists once unshare has gone into it.
    while [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" = "$(readlink /proc/self/ns/user)" ]; do
        sleep 0.05
    done
    echo "0 0 65536" >"/proc/$pid/uid_map"
    echo "0 0 65536" >"/proc/$pid/gid_map"
    touch "$ready/mapped"
    local status=0
    wait "$pid" || status=$?
    rm -rf "$ready"
    return "$status"
}

# Makes a root of ARCH itself (debootstrap's first stage here, its second stage
# and everything after under qemu-user), installs the package there with apt,
# and runs tlvload-cli --help and one download as an ordinary user there.
cross_run() { # ARCH
    local arch=$1 deb root=$work/root-run-$1
    deb=$(ls "$work/out-$arch"/tlvload_*_"$arch".deb)
    local mirror
    mirror=$(debian_mirror)
    unmount_below "$root"
    rm -rf --one-file-system "$root"
    logged "$work/run-$arch-debootstrap.log" \
        debootstrap --foreign --arch="$arch" --variant=minbase "$release" "$root" "$mirror"
    chmod 755 "$root"
    cp "$deb" tests/cli_download.sh "$root/tmp/"
    rm -f "$root/dev/ptmx"
    ln -s pts/ptmx "$root/dev/ptmx"
    mkdir -p "$root/dev/pts"
    # The second stage configures the base system: it needs no network, and a
    # network namespace of its own lets it mount /sys.
    cat >"$work/run-$arch-stage2.sh" <<STAGE2
set -e
mount -t proc proc "$root/proc"
# No device node can be made in a user namespace: as in a container,
# debootstrap then takes those the first stage made.
chroot "$root" env container=lxc /debootstrap/debootstrap --second-stage
STAGE2
    logged "$work/run-$arch-stage2.log" in_emulating_namespace "$arch" "$work/run-$arch-stage2.sh" --net
    echo "deb $mirror $release main" >"$root/etc/apt/sources.list"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    cat >"$work/run-$arch-install.sh" <<'INSTALL'
set -e
root=$ROOT
mount -t proc proc "$root/proc"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
run() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}
as_builder() {
    chroot --userspec=builder:builder "$root" env -i PATH=/usr/bin:/bin HOME=/home/builder \
        LANG=C.UTF-8 "$@"
}
run apt-get update -qq
run apt-get install -y -qq --no-install-recommends "/tmp/$DEB"
run dpkg-query -W -f='${Package}:${Architecture} ${Version}\n' tlvload
run useradd --create-home builder
echo "== uname -m: $(run uname -m)"
echo "== tlvload-cli --help"
as_builder /usr/bin/tlvload-cli --help
echo "== download"
as_builder bash /tmp/cli_download.sh /usr/bin/tlvsim /usr/bin/tlvload-cli
INSTALL
    ROOT=$root DEB=$(basename "$deb") logged "$work/run-$arch.log" \
        in_emulating_namespace "$arch" "$work/run-$arch-install.sh"
    grep -q -- '--port' "$work/run-$arch.log" || {
        echo "FAIL: $arch tlvload-cli --help printed no usage (log: $work/run-$arch.log)" >&2
        return 1
    }
    grep -E '^(tlvload:|== uname)' "$work/run-$arch.log"
    tail -n 1 "$work/run-$arch.log"
    echo "ok: $arch: the package installed in a root of $arch, tlvload-cli --help and a download from its tlvsim under qemu-user"
}

check_cross() {
    dsc >/dev/null
    echo "dpkg-buildpackage -a arm64 and -a armhf -Pcross,nocheck as an ordinary user, side by side (logs: $work/cross-*.log)"
    # Known here, for the cleanup: the builds make their roots in subshells.
    roots+=("$work/root-cross-arm64" "$work/root-cross-armhf")
    local arm64=0 armhf=0
    cross_build arm64 &
    local arm64_pid=$!
    cross_build armhf &
    wait "$arm64_pid" || arm64=$?
    wait $! || armhf=$?
    [ "$arm64" -eq 0 ] && [ "$armhf" -eq 0 ] || return 1
    ls "$work"/out-arm64/*.deb "$work"/out-armhf/*.deb
    # A binfmt_misc of a user namespace's own came with Linux 6.7; without it the
    # roots of the other architectures could run only through the machine's
    # own, which this check leaves alone.
    echo true >"$work/probe.sh"
    if ! in_emulating_namespace arm64 "$work/probe.sh" 2>"$work/probe.log"; then
        echo "skipped: the packages' run under qemu-user: this kernel ($(uname -r)) gives a user namespace no binfmt_misc of its own ($(tail -n 1 "$work/probe.log"))"
        return 0
    fi
    roots+=("$work/root-run-arm64" "$work/root-run-armhf")
    echo "arm64 and armhf roots under qemu-user, side by side (logs: $work/run-*.log)"
    arm64=0 armhf=0
    cross_run arm64 &
    arm64_pid=$!
    cross_run armhf &
    wait "$arm64_pid" || arm64=$?
    wait $! || armhf=$?
    [ "$arm64" -eq 0 ] && [ "$armhf" -eq 0 ]
}

for check in "$@"; do
    case "$check" in
        source) check_source ;;
        autopkgtest) check_autopkgtest ;;
        cross) check_cross ;;
        *)
            echo "check-debian-builds.sh: unknown check $check" >&2
            exit 2
            ;;
    esac
done
