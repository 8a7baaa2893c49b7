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
        (cd "$1" && tar -c --exclude='./build*' --exclude=./.git --exclude=__pycache__ . | tar -x -C "$2")
}

# The tags of lintian -EvIL +pedantic on a .changes, .dsc or .deb, one a line;
# nothing when it is clean. A lintian older than the policy the package follows
# (Debian 12's knows it up to 4.6.2) can only say that it cannot judge the newer
# one: that one note is left out there, every other tag still counts.
lintian_tags() { # DEBIAN_CONTROL FILE
    local standards suppress=()
    standards=$(sed -n 's/^Standards-Version: *//p' "$1")
    if ! grep -q "\"version\" : \"$standards\(\.0\)*\"" \
        /usr/share/lintian/data/debian-policy/releases.json 2>/dev/null; then
        suppress=(--suppress-tags newer-standards-version)
        echo "note: this lintian predates policy $standards: newer-standards-version left out" >&2
    fi
    lintian -EvIL +pedantic "${suppress[@]}" --tag-display-limit 0 "$2" 2>/dev/null |
        grep -E '^[EWIPX]: ' || true
}
