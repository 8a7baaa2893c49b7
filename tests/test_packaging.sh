#!/usr/bin/env bash
# Installs the build into a temporary root and checks what a workstation would
# get: every file in its place, nothing that weakens the system, the desktop
# entry and the AppStream metainfo valid, icons of the size their directory
# says, manual pages that describe every option the programs' --help has, and
# the project's version in every place that names one.
#   test_packaging.sh BUILD_DIR PROJECT_VERSION GUI(ON|OFF) [PACKAGE_DOCS(ON|OFF)]
# PACKAGE_DOCS OFF: the build leaves the copyright file and the changelog to
# debhelper (TLV_INSTALL_PACKAGE_DOCS).
set -uo pipefail

build=$1
version=$2
gui=$3
docs=${4:-ON}

root=$(mktemp -d /tmp/tlvload-install.XXXXXX)
trap 'rm -rf "$root"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if ! DESTDIR="$root" "${CMAKE:-cmake}" --install "$build" --prefix /usr >"$root.log" 2>&1; then
    cat "$root.log"
    rm -f "$root.log"
    echo "FAIL: cmake --install"
    exit 1
fi
rm -f "$root.log"
usr=$root/usr
metainfo=share/metainfo/ru.talvena.tlvload.metainfo.xml

# Layout: path below /usr and the mode it must have.
expected=(
    "bin/tlvload-cli 755"
    "bin/tlvsim 755"
    "share/man/man1/tlvload-cli.1 644"
    "share/man/man1/tlvsim.1 644"
)
if [ "$docs" = ON ]; then
    expected+=(
        "share/doc/tlvload/copyright 644"
        "share/doc/tlvload/changelog 644"
    )
elif [ -e "$usr/share/doc/tlvload" ]; then
    fail "/usr/share/doc/tlvload installed although debhelper installs it"
fi
if [ "$gui" = ON ]; then
    expected+=(
        "bin/tlvload 755"
        "share/applications/tlvload.desktop 644"
        "$metainfo 644"
        "share/icons/hicolor/scalable/apps/tlvload.svg 644"
        "share/man/man1/tlvload.1 644"
    )
    for size in 16 24 32 48 64 128 256; do
        expected+=("share/icons/hicolor/${size}x${size}/apps/tlvload.png 644")
    done
fi
for row in "${expected[@]}"; do
    read -r path mode <<<"$row"
    # Pages and the changelog may be installed compressed or as they are.
    [ -e "$usr/$path" ] || [ ! -e "$usr/$path.gz" ] || path=$path.gz
    if [ ! -f "$usr/$path" ]; then
        fail "missing /usr/$path"
    elif [ "$(stat -c %a "$usr/$path")" != "$mode" ]; then
        fail "/usr/$path has mode $(stat -c %a "$usr/$path"), expected $mode"
    fi
done

# Nothing outside /usr (no udev rules, no configuration), no setuid or setgid
# bit, nothing that every user may write.
outside=$(find "$root" -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "installed outside /usr: ${outside//$root/}"
special=$(find "$root" \( -perm -4000 -o -perm -2000 -o -perm -0002 \) ! -type l)
[ -z "$special" ] || fail "setuid, setgid or world-writable: ${special//$root/}"

# Each PNG carries its width and height at bytes 16..23 (IHDR).
if [ "$gui" = ON ]; then
    for size in 16 24 32 48 64 128 256; do
        png=$usr/share/icons/hicolor/${size}x${size}/apps/tlvload.png
        [ -f "$png" ] || continue
        read -r width height < <(od -An -tu1 -j16 -N8 "$png" |
            awk '{ print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }')
        [ "$width $height" = "$size $size" ] ||
            fail "${size}x${size} icon is ${width}x${height}"
    done

    desktop=$usr/share/applications/tlvload.desktop
    grep -qx 'Exec=tlvload' "$desktop" || fail "desktop entry does not start tlvload"
    grep -qx 'Icon=tlvload' "$desktop" || fail "desktop entry does not name the icon tlvload"
    grep -q '<launchable type="desktop-id">tlvload.desktop</launchable>' "$usr/$metainfo" ||
        fail "metainfo does not launch tlvload.desktop"
    # The newest release comes first.
    grep -m1 -o '<release version="[^"]*"' "$usr/$metainfo" | grep -qx "<release version=\"$version\"" ||
        fail "the metainfo's newest release is not $version"
    if command -v desktop-file-validate >/dev/null; then
        out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
    else
        echo "note: desktop-file-validate not installed (desktop-file-utils); entry not validated"
    fi
    if command -v appstreamcli >/dev/null; then
        out=$(appstreamcli validate --no-net --pedantic "$usr/$metainfo" 2>&1) ||
            fail "appstreamcli validate: $out"
    else
        echo "note: appstreamcli not installed (appstream); metainfo not validated"
    fi
fi

# Manual pages: the version on the title line, no troff warnings, and every
# option that --help prints described in the page.
pages=(tlvload-cli tlvsim)
[ "$gui" = ON ] && pages+=(tlvload)
for page in "${pages[@]}"; do
    file=$usr/share/man/man1/$page.1
    [ -f "$file" ] || file=$file.gz
    [ -f "$file" ] || continue
    source=$(zcat -f "$file")
    grep -q "^\.TH .* \"tlvload $version\"" <<<"$source" ||
        fail "$page.1 does not name version $version on its .TH line"
    if command -v groff >/dev/null && command -v preconv >/dev/null; then
        warnings=$(preconv <<<"$source" | groff -man -Tutf8 -ww -z 2>&1)
        [ -z "$warnings" ] || fail "$page.1: $warnings"
        # Plain ASCII hyphens, no hyphenation and long lines: options stay whole.
        text=$(preconv <<<"$source" | groff -man -Tascii -P-cbou -rHY=0 -rLL=300n 2>/dev/null)
    else
        text=$(sed 's/\\-/-/g' <<<"$source")
    fi
    [ "$page" = tlvload ] && continue
    help=$("$usr/bin/$page" --help 2>&1)
    options=$(grep -oE '(^|[[:space:]])--?[a-z][a-z-]*' <<<"$help" | tr -d ' \t' | sort -u)
    [ -n "$options" ] || fail "$page --help printed no options"
    for option in $options; do
        grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$text" ||
            fail "$page.1 does not describe $option"
    done
done

# The one version everywhere: the programs, and the changelog's newest entry.
for program in tlvload-cli tlvsim; do
    printed=$("$usr/bin/$program" --version 2>&1)
    [ "$printed" = "$program $version" ] ||
        fail "$program --version prints '$printed', expected '$program $version'"
done
changelog=$usr/share/doc/tlvload/changelog
[ -f "$changelog" ] || changelog=$changelog.gz
if [ -f "$changelog" ]; then
    zcat -f "$changelog" | head -n1 | grep -qE "^tlvload \\($version([+~][^)]*)?\\) " ||
        fail "the changelog's newest entry is not $version"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "install tree checked: ${#expected[@]} files"
