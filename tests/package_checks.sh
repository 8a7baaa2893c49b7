# Sourced by the package checks (test_debian_package.sh,
# test_reproducible_package.sh): the count of failed checks, and the tree as
# committed plus what is changed in the checkout, without build folders (what a
# fresh clone with these changes holds), copied for a build of its own.
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

copy_tree() { # SOURCE_DIR TARGET_DIR
    mkdir -p "$2"
    (cd "$1" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 cp --parents -t "$2" 2>/dev/null) ||
        (cd "$1" && tar -c --exclude='./build*' --exclude=./.git . | tar -x -C "$2")
}
