#!/usr/bin/env bash
# Installs what is missing, builds, and then runs the program or every test.
#   tools/setup.sh run    build and start tlvload
#   tools/setup.sh test   build and run the whole test suite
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

packages=(
    g++ cmake make pkgconf
    qt6-base-dev qt6-translations-l10n fonts-dejavu-core
    libgtest-dev
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ "$mode" = run ]; then
    exec "$build/app/tlvload"
fi

ctest --test-dir "$build" --output-on-failure -j 2
