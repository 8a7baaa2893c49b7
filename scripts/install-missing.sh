#!/usr/bin/env bash
# Installs the Debian packages that the named tasks need and that are not
# installed yet, through sudo when not run as root. Without root and without
# sudo it prints the command for root to run and fails. Every package list of
# the tree lives here.
#   scripts/install-missing.sh TASK...
set -euo pipefail

usage() {
    echo "usage: scripts/install-missing.sh TASK...   (TASK: ${!lists[*]})" >&2
    exit 2
}

declare -A lists=(
    # The program; libc-l10n gives the system's error texts in the messages in
    # the operator's language.
    [build]="g++ cmake make pkgconf qt6-base-dev qt6-translations-l10n fonts-dejavu-core libc-l10n"
    # What the tests use beyond the build: GoogleTest, the validators of the
    # install tree, a Russian locale, the release's clang-format (the format
    # check runs where that is the pinned version 14, Debian 12's), and bindfs,
    # a FUSE layer that hides attributes as some layers over sticks do; faketime,
    # to shift the clock of a test program as reproducibility checks do.
    [test]="libgtest-dev desktop-file-utils appstream groff-base locales clang-format bindfs faketime"
    # The real windows on a virtual X display under a window manager.
    [desktop]="xvfb openbox icewm xdotool x11-utils"
    # The real windows under weston (nested in a virtual X display, driven
    # through it) and under sway (headless, keys through wtype), natively with
    # Qt's wayland platform and through XWayland; and under mutter, GNOME's
    # compositor (nested, on a session bus of its own).
    [wayland]="weston sway wtype mutter dbus xwayland xvfb xdotool x11-utils qt6-wayland"
    # The program on an accessibility bus as a screen reader meets it: the
    # buses, pyatspi to read it, Orca to hear it (its speech off), a display
    # with a window manager and keys.
    [atspi]="at-spi2-core dbus python3-pyatspi python3-gi orca xvfb openbox xdotool x11-utils"
    # The emulated PC of the real-driver stage; its kernel is fetched by the stage.
    # The file-system cases make their disk images on the host (FAT, exFAT, NTFS)
    # and take dmsetup into the guest for a medium that fails part-way.
    [real-drivers]="qemu-system-x86 busybox-static xz-utils dosfstools exfatprogs ntfs-3g dmsetup"
    # clang alone does not bring libFuzzer: Debian ships its runtime apart, and
    # libclang-rt-dev is the runtime of the release's default clang.
    [fuzz]="clang libclang-rt-dev cmake make"
    # dpkg-dev brings dpkg-shlibdeps, and CPack picks the binaries out with file:
    # together they work out the package's library dependencies.
    [package]="g++ cmake make pkgconf qt6-base-dev dpkg-dev file gzip"
    # The package checks of the test command: lintian on both routes' packages,
    # and debhelper for dpkg-buildpackage (debian/control names the rest), which
    # also asks for build-essential, as every Debian build does (a minimal root
    # has no such package).
    [package-check]="lintian debhelper dpkg-dev build-essential file gzip xz-utils"
    # Engine, tlvload-cli and tlvsim for arm64 and armhf with Debian's cross
    # toolchains, their tests under qemu-user (run by the tests themselves, no
    # binfmt registration); GoogleTest from its sources.
    [cross]="g++-aarch64-linux-gnu g++-arm-linux-gnueabihf libc6-dev-arm64-cross libc6-dev-armhf-cross qemu-user libgtest-dev cmake make"
    # A fresh root of a Debian release for the package check; git clones the
    # checkout into it.
    [verify]="debootstrap git"
    # The package built, tested and cross-built in clean roots as Debian's
    # machines do it; autopkgtest's unshare backend, whose user namespace takes
    # its ids from newuidmap and newgidmap; the static qemu-user that runs a
    # root of another architecture; and wrap-and-sort (devscripts), which keeps
    # debian/ in its sorted form.
    [debian-builds]="debootstrap autopkgtest uidmap dpkg-dev qemu-user-static devscripts"
    # reprotest and what its variations run: faketime, disorderfs (FUSE), and
    # diffoscope to show a difference.
    [reprotest]="reprotest faketime disorderfs diffoscope-minimal"
    # Inside that root, after the package: a display to start tlvload on.
    [verify-display]="xvfb xauth imagemagick"
    # The benchmarks beyond the build: the Python peer of bench_receivers, and a
    # display for bench_window on X11.
    [bench]="python3 xvfb"
    # The screenshots of the manual: a display, a window manager for title
    # bars, and ImageMagick's import.
    [screenshots]="xvfb openbox imagemagick"
)

[ $# -gt 0 ] || usage
wanted=()
for task in "$@"; do
    [ -n "${lists[$task]+set}" ] || usage
    read -ra packages <<<"${lists[$task]}"
    wanted+=("${packages[@]}")
done

missing=()
for package in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -gt 0 ] || exit 0
# A package named by two tasks is asked for once.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "install-missing.sh: these packages are missing, and there is no sudo here. Run as root:" >&2
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
        echo "then run this command again." >&2
        exit 1
    fi
    sudo=(sudo)
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
