#!/usr/bin/env bash
# Fetches Debian's kernel package for the emulated PC of the real-driver stage
# into CACHE_DIR, once: the set-up script runs it before CTest (a test never
# updates package lists or downloads). A kernel already in the cache is kept
# while apt names no newer one.
#   fetch_kernel.sh CACHE_DIR
set -euo pipefail

cache=$(realpath -m "$1")
mkdir -p "$cache"

# Debian's kernel metapackage names the versioned image package of the release;
# the name changes with every kernel update, so it is looked up, never written down.
resolve_kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[^ ]*-amd64\)$/\1/p' | head -n 1
}

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

package=$(resolve_kernel_package)
if [ -z "$package" ]; then
    "${as_root[@]}" apt-get update -qq || true
    package=$(resolve_kernel_package)
fi
if [ -z "$package" ]; then
    # No package lists to ask: a kernel fetched on an earlier run still serves.
    if ls "$cache"/linux-image-*-amd64_*.deb >/dev/null 2>&1; then
        echo "fetch_kernel.sh: apt knows no linux-image-amd64; the cached kernel serves" >&2
        exit 0
    fi
    echo "fetch_kernel.sh: cannot find Debian's kernel package (apt-cache knows no linux-image-amd64)" >&2
    exit 1
fi
if ls "$cache/${package}"_*.deb >/dev/null 2>&1; then
    exit 0
fi
echo "fetch_kernel.sh: fetching $package" >&2
# apt-get download writes into the current directory.
(cd "$cache" && apt-get download "$package" >/dev/null 2>"$cache/download.log") || {
    cat "$cache/download.log" >&2
    echo "fetch_kernel.sh: cannot download $package" >&2
    exit 1
}
# The newest fetched kernel is the one the stage boots: older ones go.
for old in "$cache"/linux-image-*-amd64_*.deb; do
    case "$(basename "$old")" in
    "${package}"_*) ;;
    *) rm -f "$old" ;;
    esac
done
