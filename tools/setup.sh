#!/usr/bin/env bash
# Installs what is missing, builds, and then runs the program or every test.
#   tools/setup.sh run    build and start tlvload
#   tools/setup.sh test   build and run the whole test suite: the normal build,
#                         the real windows under openbox on a virtual X display
#                         (label x11), then AddressSanitizer+UndefinedBehaviorSanitizer over
#                         everything, ThreadSanitizer over the threaded parts,
#                         a short run of every fuzz target, and the serial
#                         cases on the kernel's real drivers in an emulated PC
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
case "$mode" in
    run | test) ;;
    *)
        echo "usage: tools/setup.sh run|test" >&2
        exit 2
        ;;
esac

packages=(g++ cmake make pkgconf qt6-base-dev qt6-translations-l10n fonts-dejavu-core)
# The system's error texts in the messages, in the operator's language.
packages+=(libc-l10n)
if [ "$mode" = test ]; then
    packages+=(libgtest-dev clang libclang-rt-dev desktop-file-utils appstream groff-base locales)
    # The emulated PC of the real-driver stage; its kernel is fetched by the stage.
    packages+=(qemu-system-x86 busybox-static xz-utils)
fi

tools/install-missing.sh "${packages[@]}"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

if [ "$mode" = run ]; then
    exec build/app/tlvload
fi

export QT_QPA_PLATFORM=offscreen
echo "== tests"
ctest --test-dir build --output-on-failure -j 2 -LE 'x11|real-drivers'

echo "== the real windows on a virtual X display under openbox, by keyboard"
tools/install-missing.sh xvfb openbox xdotool x11-utils
ctest --test-dir build --output-on-failure -L x11

# One emulated PC at a time, alone on the machine: it keeps a core busy.
echo "== serial cases on the kernel's real 8250 and ftdi_sio drivers, under QEMU"
ctest --test-dir build --output-on-failure -L real-drivers

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTLV_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
    >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j 2 -LE x11

echo "== threaded parts under ThreadSanitizer"
tsan_tests=(test_tthread test_worker test_faults test_gui_download)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTLV_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-O1 -fsanitize=thread -fno-omit-frame-pointer" >/dev/null
cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
# ThreadSanitizer cannot always map its shadow memory under the address-space
# randomisation of newer kernels; run the tests without it where allowed.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    no_aslr=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    "${no_aslr[@]}" ctest --test-dir build-tsan --output-on-failure -j 2 \
    -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\\."

echo "== fuzzing, briefly"
fuzz/run.sh 10
