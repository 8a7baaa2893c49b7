#!/usr/bin/env bash
# Runs the commands of the documents as they are written and fails when one
# breaks.
#   scripts/check-doc-commands.sh [--root TREE] [--limit SECONDS] [BUILD]
#   scripts/check-doc-commands.sh [--root TREE] --list
# BUILD is the build folder (build/), TREE the tree whose documents are read
# (this one), SECONDS the time each block has (30); --list prints the blocks.
#
# What is run: every shell block of the tracked Markdown files (a fence opened
# with ```sh, ```bash or ```shell) and every example block of the manual pages
# (.nf … .fi, .EX … .EE, the roff escapes read as groff shows them), each in a
# bash of its own with -e and pipefail, in an empty folder, within 30 s. A
# block that needs what a check cannot give (an instrument, root on the
# machine, a whole build) is marked, right before its fence or its .nf, with
#   <!-- not run: REASON -->        in Markdown
#   .\" not run: REASON             in a manual page
# and is only listed. A block fails when it ends with a status other than 0,
# runs out of time, or leaves a process running.
#
# The programs are the build's: its tools/ and app/ come first on PATH (the
# names an installed package gives), and build-run/ in the block's folder is
# the build folder (the path scripts/setup.sh run leaves them at); the tree's
# own top-level folders are there too, as in a clone. As root the blocks run in
# a mount namespace of their own, with a /dev that holds no serial port of the
# machine, an empty /var/lock and a fresh /tmp for each block; as another user
# in a user namespace with the same, where the system allows one, else as they
# are (an ordinary user's port search touches only what the user may open).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd -P)
limit=30

# --- extraction -------------------------------------------------------------

# The documents, as git tracks them (or as found in an unpacked tree, in the
# same order whatever order the file system lists them in).
documents() {
    if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$repo" ls-files '*.md' '*.[1-8]' '*.[1-8].in'
    else
        # Leaving out the build folders, Debian's among them, and what they made.
        (cd "$repo" && find . \( -path './build*' -o -path './obj-*' -o -path './debian/tmp' \
            -o -path './debian/tlvload' -o -path './.git' \) -prune -o \
            \( -name '*.md' -o -name '*.[1-8]' -o -name '*.[1-8].in' \) -print | sed 's|^\./||' |
            LC_ALL=C sort)
    fi
}

# One roff line of an example as groff shows it; fails on what it cannot read,
# so that a new escape is noticed instead of run wrongly.
unroff() {
    local line=$1
    line=${line//\\\\/$'\x01'}
    line=${line//\\e/$'\x01'}
    line=${line//\\-/-}
    line=${line//\\(aq/\'}
    line=${line//\\(dq/\"}
    line=${line//\\(ga/\`}
    line=${line//\\(ti/\~}
    line=${line//\\(ha/^}
    line=${line//\\(rs/$'\x01'}
    line=${line//\\(lq/“}
    line=${line//\\(rq/”}
    line=${line//\\&/}
    line=${line//\\ / }
    line=${line//\\fB/}
    line=${line//\\fI/}
    line=${line//\\fR/}
    line=${line//\\fP/}
    if [[ $line == *\\* ]]; then
        return 1
    fi
    printf '%s\n' "${line//$'\x01'/\\}"
}

shell_fence='^```(sh|bash|shell)([[:space:]].*)?$'
closing_fence='^```[[:space:]]*$'
markdown_marker='^<!-- not run: (.*) -->$'
roff_marker='^\.\\" not run: (.*)$'

# Writes each block into the folder $1 as NNN.sh, its first line "# FILE:LINE",
# its second "# not run: REASON" for a marked one.
extract() {
    local out=$1 count=0 file
    while IFS= read -r file; do
        local number=0 inside= reason= block= start= previous= line
        while IFS= read -r line || [ -n "$line" ]; do
            number=$((number + 1))
            if [ -z "$inside" ]; then
                case "$file" in
                *.md)
                    if [[ $line =~ $shell_fence ]]; then
                        inside=md
                    elif [[ $line == '```'* ]]; then
                        inside=other
                    fi
                    if [ -n "$inside" ]; then
                        reason=
                        [[ $previous =~ $markdown_marker ]] && reason=${BASH_REMATCH[1]}
                    fi
                    ;;
                *)
                    if [ "$line" = .nf ] || [ "$line" = .EX ]; then
                        inside=roff
                        reason=
                        [[ $previous =~ $roff_marker ]] && reason=${BASH_REMATCH[1]}
                    fi
                    ;;
                esac
                if [ -n "$inside" ]; then
                    start=$number
                    block=
                    continue
                fi
                # A marker stays the one before the block across these.
                case "$line" in
                .RS | .PP | .IP | .P | .LP | "") ;;
                *) previous=$line ;;
                esac
                continue
            fi
            local ends=
            case "$inside" in
            md | other) [[ $line =~ $closing_fence ]] && ends=yes ;;
            roff) { [ "$line" = .fi ] || [ "$line" = .EE ]; } && ends=yes ;;
            esac
            if [ -n "$ends" ]; then
                if [ "$inside" != other ]; then
                    count=$((count + 1))
                    {
                        echo "# $file:$start"
                        [ -z "$reason" ] || echo "# not run: $reason"
                        printf '%s' "$block"
                    } >"$out/$(printf '%03d' "$count").sh"
                fi
                inside=
                previous=
                continue
            fi
            if [ "$inside" = roff ]; then
                case "$line" in
                '.\"'*) continue ;;
                .*)
                    echo "$file:$number: a request inside an example cannot be read: $line" >&2
                    return 1
                    ;;
                esac
                if ! line=$(unroff "$line"); then
                    echo "$file:$number: an escape the check cannot read: $line" >&2
                    return 1
                fi
            fi
            block+=$line$'\n'
        done <"$repo/$file"
        if [ -n "$inside" ]; then
            echo "$file:$start: the block is not closed" >&2
            return 1
        fi
    done < <(documents)
}

# --- running ----------------------------------------------------------------

# The state letter of process $1 (Z for a zombie), empty when it is gone.
process_state() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
    stat=${stat##*) }
    echo "${stat%% *}"
}

# The command lines of the processes in group $1 but zombies.
group_commands() {
    local stat pid
    for stat in /proc/[0-9]*/stat; do
        pid=${stat#/proc/}
        pid=${pid%/stat}
        local line
        read -r line 2>/dev/null <"$stat" || continue
        line=${line##*) }
        read -r state _ pgrp _ <<<"$line"
        if [ "$pgrp" = "$1" ] && [ "$state" != Z ]; then
            tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null
            echo
        fi
    done
}

# A /dev with the usual character devices, a pseudo-terminal instance of its
# own and no serial port; an empty lock folder. In the namespace only.
private_mounts() {
    # Called as a condition, where -e does not hold: every step says how it went.
    local machine_dev new_dev node
    machine_dev=$(mktemp -d) || return 1
    mount --rbind /dev "$machine_dev" || return 1
    # The new /dev has its /dev/shm from the moment it takes the place of the
    # machine's: under faketime (reproducibility checks) every program keeps
    # its faked clock in a semaphore there, and none would start without it.
    new_dev=$(mktemp -d) || return 1
    mount -t tmpfs -o mode=0755 tmpfs "$new_dev" && mkdir -m 1777 "$new_dev/shm" || return 1
    mount --move "$new_dev" /dev && rmdir "$new_dev" || return 1
    for node in null zero full random urandom tty; do
        : >"/dev/$node" && mount --bind "$machine_dev/$node" "/dev/$node" || return 1
    done
    mkdir /dev/pts || return 1
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts || return 1
    ln -s pts/ptmx /dev/ptmx && ln -s /proc/self/fd /dev/fd || return 1
    umount -l "$machine_dev" && rmdir "$machine_dev" || return 1
    if [ -d /var/lock ]; then
        mount -t tmpfs -o mode=01777 tmpfs /var/lock || return 1
    fi
    # Each block gets a fresh /tmp, which would hide the blocks kept there, and
    # the tree and the build when they are below /tmp: those are reached
    # through the machine's /tmp mounted elsewhere.
    cp -r "$blocks" /dev/shm/blocks || return 1
    blocks=/dev/shm/blocks
    mkdir /dev/shm/machine-tmp && mount --rbind /tmp /dev/shm/machine-tmp || return 1
    case "$repo" in /tmp/*) repo=/dev/shm/machine-tmp/${repo#/tmp/} ;; esac
    case "$build" in /tmp/*) build=/dev/shm/machine-tmp/${build#/tmp/} ;; esac
}

# Runs the block $1 and says how it went; 0 when it passed.
run_block() {
    local block=$1 build=$2 private=$3
    local where work log
    where=$(head -n1 "$block" | cut -c3-)
    if [ "$private" = yes ]; then
        mount -t tmpfs -o mode=01777 tmpfs /tmp
    fi
    work=$(mktemp -d)
    log=$(mktemp)
    local entry
    for entry in "$repo"/*; do
        case "${entry##*/}" in build*) continue ;; esac
        ln -s "$entry" "$work/${entry##*/}"
    done
    ln -s "$build" "$work/build-run"
    mkdir "$work/.home"
    local started=$SECONDS status=0 timed_out= left=
    (
        cd "$work"
        export HOME=$work/.home PATH=$build/tools:$build/app:$PATH
        exec setsid bash -e -o pipefail "$block" </dev/null >"$log" 2>&1
    ) &
    local pid=$!
    # setsid made the block's shell a process group of its own: its pid.
    while [ -n "$(process_state "$pid")" ] && [ "$(process_state "$pid")" != Z ]; do
        if [ $((SECONDS - started)) -ge "$limit" ]; then
            timed_out=yes
            kill -KILL -- "-$pid" 2>/dev/null || true
            break
        fi
        sleep 0.1
    done
    wait "$pid" 2>/dev/null || status=$?
    # What the block started in the background has a moment to end.
    local tries=0
    while kill -0 -- "-$pid" 2>/dev/null && [ $tries -lt 20 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    if kill -0 -- "-$pid" 2>/dev/null; then
        left=$(group_commands "$pid")
        kill -KILL -- "-$pid" 2>/dev/null || true
        [ -n "$left" ] || left="a process that ended meanwhile"
    fi
    local verdict=
    if [ -n "$timed_out" ]; then
        verdict="did not end within $limit s"
    elif [ "$status" -ne 0 ]; then
        verdict="ended with status $status"
    elif [ -n "$left" ]; then
        verdict="left running: $left"
    fi
    if [ -z "$verdict" ]; then
        echo "ok      $where ($((SECONDS - started)) s)"
    else
        echo "FAILED  $where: $verdict"
        sed 1d "$block" | sed 's/^/    $ /'
        sed 's/^/    | /' "$log"
    fi
    rm -rf "$work" "$log"
    if [ "$private" = yes ]; then
        umount /tmp
    fi
    [ -z "$verdict" ]
}

run_all() {
    blocks=$1 build=$2
    local private=$3
    if [ "$private" = yes ] && ! private_mounts; then
        echo "check-doc-commands.sh: cannot lay out a private /dev, /var/lock and /tmp here"
        exit 77
    fi
    local block failed=0 ran=0 marked=0
    for block in "$blocks"/*.sh; do
        if sed -n 2p "$block" | grep -q '^# not run: '; then
            marked=$((marked + 1))
            echo "not run $(head -n1 "$block" | cut -c3-): $(sed -n 2p "$block" | cut -c12-)"
            continue
        fi
        ran=$((ran + 1))
        run_block "$block" "$build" "$private" || failed=$((failed + 1))
    done
    echo "document commands: $ran blocks run, $failed failed, $marked marked as not run"
    [ "$failed" -eq 0 ]
}

# --- main -------------------------------------------------------------------

if [ "${1:-}" = --inside ]; then
    repo=$2 limit=$3
    shift 3
    run_all "$@"
    exit
fi

list=
while [ $# -gt 0 ]; do
    case "$1" in
    --root) repo=$(cd "$2" && pwd -P) && shift 2 ;;
    --limit) limit=$2 && shift 2 ;;
    --list) list=yes && shift ;;
    *) break ;;
    esac
done

blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT
extract "$blocks"

if [ -n "$list" ]; then
    for block in "$blocks"/*.sh; do
        echo "== $(head -n1 "$block" | cut -c3-)"
        sed 1d "$block"
    done
    exit 0
fi

build=$(cd "${1:-$(dirname "$0")/../build}" && pwd -P)
for program in tools/tlvsim tools/tlvload-cli; do
    if [ ! -x "$build/$program" ]; then
        echo "check-doc-commands.sh: $build/$program is not built" >&2
        exit 1
    fi
done
namespace=(unshare -Urm)
[ "$(id -u)" -ne 0 ] || namespace=(unshare -m)
status=0
if "${namespace[@]}" --propagation private true 2>/dev/null; then
    "${namespace[@]}" --propagation private bash "$0" --inside "$repo" "$limit" "$blocks" "$build" yes ||
        status=$?
else
    status=77
fi
if [ "$status" -eq 77 ]; then
    # Root would look at the machine's own ports (and /var/lock) with the port
    # search of the examples: never without a /dev of the check's own.
    if [ "$(id -u)" -eq 0 ]; then
        echo "document commands SKIPPED: no mount namespace with a private /dev here"
        exit 0
    fi
    echo "check-doc-commands.sh: no mount namespace here; the blocks run on this system as they are"
    status=0
    run_all "$blocks" "$build" no || status=$?
fi
exit "$status"
