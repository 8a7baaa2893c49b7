#!/usr/bin/env bash
# Installs what is missing, builds, and then runs the program or every test.
#   scripts/setup.sh run    install what the program needs, build the program and
#                           its two tools only (in build-run, no test package and no
#                           test target), and start tlvload
#   scripts/setup.sh test   build and run the whole test suite: the normal build,
#                           the real windows under openbox and IceWM on a virtual X
#                           display (label x11), the same under the Wayland
#                           compositors weston, sway and mutter natively and through
#                           XWayland (label wayland), the program on the
#                           accessibility bus as pyatspi and Orca meet it (label
#                           atspi), the serial cases on the kernel's
#                           real drivers in an emulated PC, then
#                           AddressSanitizer+UndefinedBehaviorSanitizer over
#                           everything, ThreadSanitizer over the threaded parts,
#                           a short run of every fuzz target, the engine and the
#                           command-line tools built for arm64 and armhf and
#                           tested under qemu-user (label cross), and both
#                           package routes built, linted and checked for
#                           reproducibility (label package), then as Debian's
#                           machines take the package, in clean roots: its
#                           source package built and tested by an ordinary
#                           user, its autopkgtests under the unshare backend,
#                           its arm64 and armhf packages cross-built and run
#                           under qemu-user (scripts/check-debian-builds.sh;
#                           root only, skipped otherwise), reprotest's default
#                           variations over the package's build and tests
#                           (scripts/check-reprotest.sh), and setup.sh run in
#                           a fresh root; every build with warnings as errors,
#                           and the format checked
# The builds are the presets of CMakePresets.json: default, asan, tsan, fuzz,
# cross-arm64, cross-armhf.
set -euo pipefail
cd "$(dirname "$0")/.."
# The Python checks run from the tree: no bytecode beside them, so that the tree
# a package stage copies is the tree as cloned.
export PYTHONDONTWRITEBYTECODE=1

mode=${1:-}
case "$mode" in
    run) scripts/install-missing.sh build ;;
    test) scripts/install-missing.sh build test real-drivers cross package package-check ;;
    *)
        echo "usage: scripts/setup.sh run|test" >&2
        exit 2
        ;;
esac

jobs=$(nproc)
if [ "$mode" = run ]; then
    # A build directory of its own, without the tests and the benchmarks: nothing
    # of GoogleTest is needed, and the test build in build/ stays as it was.
    cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
        -DTLV_BUILD_GUI=ON -DTLV_BUILD_TESTS=OFF -DTLV_BUILD_BENCH=OFF -DTLV_BUILD_FUZZ=OFF >/dev/null
    cmake --build build-run -j "$jobs" --target tlvload tlvload-cli tlvsim
    exec build-run/app/tlvload
fi

# Each stage's title, with the time the stage before it took (its build
# included), so that a slow stage shows in the log.
stage_started=$SECONDS
stage() {
    echo "== ($((SECONDS - stage_started)) s) $*"
    stage_started=$SECONDS
}

# The test builds treat every warning as an error.
werror=ON
cmake --preset default -DTLV_WERROR="$werror" >/dev/null
cmake --build --preset default -j "$jobs"

stage "format"
scripts/check-format.sh

export QT_QPA_PLATFORM=offscreen
stage "tests"
ctest --test-dir build --output-on-failure -j 2 -LE 'x11|wayland|atspi|real-drivers|package'

stage "the real windows on a virtual X display under openbox and IceWM, by keyboard"
scripts/install-missing.sh desktop
ctest --test-dir build --output-on-failure -L x11

stage "the real windows under weston, sway and mutter: natively on Wayland and through XWayland, by mouse and keyboard"
scripts/install-missing.sh wayland
ctest --test-dir build --output-on-failure -L wayland
stage "the program on the accessibility bus, read with pyatspi and heard through Orca"
scripts/install-missing.sh atspi
ctest --test-dir build --output-on-failure -L atspi

# One emulated PC at a time, alone on the machine: it keeps a core busy. Its
# kernel is fetched here, before CTest: no test downloads anything.
tests/real_drivers/fetch_kernel.sh build/real-drivers/cache
stage "serial cases on the kernel's real 8250, ftdi_sio, cdc-acm, ch341, cp210x and pl2303 drivers, and saves onto its vfat, exFAT, NTFS, NFS and a failing medium, under QEMU"
ctest --test-dir build --output-on-failure -L real-drivers

stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan -DTLV_WERROR="$werror" >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j 2 -LE 'x11|wayland|atspi|package'

stage "threaded parts under ThreadSanitizer"
tsan_tests=(test_tthread test_worker test_faults test_gui_download test_bounded_close)
cmake --preset tsan -DTLV_WERROR="$werror" >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${tsan_tests[@]}"
# ThreadSanitizer cannot always map its shadow memory under the address-space
# randomisation of newer kernels; run the tests without it where allowed.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    no_aslr=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    "${no_aslr[@]}" ctest --test-dir build-tsan --output-on-failure -j 2 \
    -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\\."

stage "fuzzing, briefly"
TLV_WERROR="$werror" fuzz/run.sh 10

# Under qemu-user the tests mostly wait for the emulator, not for a core.
for arch in arm64 armhf; do
    stage "engine, tlvload-cli and tlvsim for $arch under qemu-user"
    cmake --preset "cross-$arch" -DTLV_WERROR="$werror" >/dev/null
    cmake --build --preset "cross-$arch" -j "$jobs"
    ctest --test-dir "build-$arch" --output-on-failure -j "$jobs" -L cross
done

stage "both package routes: reproducible quick package, Debian package, lintian"
ctest --test-dir build --output-on-failure -L package

# The package as Debian's machines take it, each check in a copy of one clean
# root of this release, made by the first of them (root only: they say so and
# skip otherwise).
debian_roots=build/debian-roots
stage "the source package built and tested by an ordinary user in a clean root, as a build daemon does"
scripts/check-debian-builds.sh "$debian_roots" source
stage "autopkgtest of that package under the unshare backend, as an ordinary user"
scripts/check-debian-builds.sh "$debian_roots" autopkgtest
stage "arm64 and armhf packages cross-built the Debian way in clean roots, installed and run under qemu-user"
scripts/check-debian-builds.sh "$debian_roots" cross
stage "reprotest: the Debian package built twice with its tests, the second time under reprotest's default variations, byte for byte the same"
scripts/check-reprotest.sh build/reprotest

# The README's first command as a new user meets it: in a fresh root of this
# release it installs only what the program needs and builds only the program.
stage "scripts/setup.sh run in a fresh Debian root"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root, for debootstrap and chroot"
elif [ -e "$debian_roots/base/.complete" ]; then
    rm -rf --one-file-system "$debian_roots/fresh-run"
    cp -a "$debian_roots/base" "$debian_roots/fresh-run"
    scripts/check-fresh-run.sh "$debian_roots/fresh-run"
    rm -rf --one-file-system "$debian_roots/fresh-run"
else
    scripts/check-fresh-run.sh --debootstrap
fi
stage "done"
