#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted as .clang-format says, with
# the pinned clang-format: version 14, Debian 12's. Other versions lay some
# constructs out differently, so where 14 is not installed (Debian 13 has 19)
# the check is skipped, and says so. Fix a finding with clang-format -i FILE.
#   scripts/check-format.sh
set -euo pipefail
cd "$(dirname "$0")/.."

pinned=14
tool=
for candidate in "clang-format-$pinned" clang-format; do
    if command -v "$candidate" >/dev/null &&
        "$candidate" --version | grep -q "version $pinned\."; then
        tool=$candidate
        break
    fi
done
if [ -z "$tool" ]; then
    found=$(clang-format --version 2>/dev/null || echo "none")
    echo "format check SKIPPED: clang-format $pinned is not installed (found: $found)"
    exit 0
fi

# The files git tracks; a tree without git (an unpacked source archive) is
# searched instead, leaving out the build directories.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) \
        -type f -print | sort)
fi
if ! "$tool" --dry-run --Werror "${files[@]}"; then
    echo "format check FAILED ($tool): run $tool -i on the files above" >&2
    exit 1
fi
echo "format check passed: ${#files[@]} files, $("$tool" --version)"
