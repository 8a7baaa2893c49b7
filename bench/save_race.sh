#!/usr/bin/env bash
# Stress run of the save against a folder swapped under it: another user swaps
# the folder the download saves into with a link to a folder of the victim's,
# in a tight renameat2(RENAME_EXCHANGE) loop, in a sticky folder that everybody
# may write to (like /tmp), while the victim runs one download after another.
# Each setting of fs.protected_symlinks (0 and 1) is run with a root victim
# (a new or own file: rename) and an ordinary victim (the attacker's 0666 file:
# written in place). The victim's own file must never change: every time it
# does is counted (and the file put back), and the script then fails.
#   sudo bench/save_race.sh [build dir] [seconds per run]
# Needs root (another user, the sysctl, which is restored on exit).
set -euo pipefail
build=${1:-build}
seconds=${2:-45}
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
cmake --build "$build" --target tlvload-cli tlvsim >/dev/null
cli=$(realpath "$build/tools/tlvload-cli")
sim=$(realpath "$build/tools/tlvsim")

work=$(mktemp -d /tmp/tlvrace.XXXXXX)
chmod 755 "$work"
old_sysctl=$(sysctl -n fs.protected_symlinks)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    sysctl -qw fs.protected_symlinks="$old_sysctl"
    rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/swapper.c" <<'C'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
int main(int argc, char** argv) {
    for (unsigned long n = 0;; ++n)
        renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE);
}
C
cc -O2 -o "$work/swapper" "$work/swapper.c"
chmod 755 "$work/swapper"

attacker=65534 # nobody
victim_user=1  # daemon, the ordinary victim
payload=$(for i in $(seq 200); do printf '  %d.5\t13.0\r\n' "$i"; done)
total=0
outside=0

run() { # sysctl victim-uid
    local setting=$1 uid=$2 dir="$work/run.$1.$2"
    sysctl -qw fs.protected_symlinks="$setting"
    mkdir -p "$dir/shared" "$dir/victim-secret" "$dir/lock"
    chmod 1777 "$dir/shared"
    chmod 777 "$dir/lock"
    chown "$uid:$uid" "$dir/victim-secret"
    printf 'the victim'"'"'s own file\n' >"$dir/victim-secret/out.tlv"
    chown "$uid:$uid" "$dir/victim-secret/out.tlv"
    cp "$dir/victim-secret/out.tlv" "$dir/secret.orig"
    # The attacker's folder and link, made as the attacker.
    setpriv --reuid=$attacker --regid=$attacker --clear-groups sh -c "
        mkdir '$dir/shared/adir' && chmod 777 '$dir/shared/adir' &&
        ln -s '$dir/victim-secret' '$dir/shared/swap'"
    if [ "$uid" != 0 ]; then
        # Another user's 0666 file: the ordinary victim writes it in place.
        setpriv --reuid=$attacker --regid=$attacker --clear-groups sh -c "
            echo old > '$dir/shared/adir/out.tlv' && chmod 666 '$dir/shared/adir/out.tlv'"
    fi
    "$sim" --loop --payload-text "$payload" >"$dir/sim.out" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 50); do [ -s "$dir/sim.out" ] && break; sleep 0.1; done
    local pty
    pty=$(head -n1 "$dir/sim.out")
    chmod 666 "$pty"
    setpriv --reuid=$attacker --regid=$attacker --clear-groups \
        "$work/swapper" "$dir/shared/adir" "$dir/shared/swap" &
    pids+=($!)
    local end=$((SECONDS + seconds)) count=0 ok=0 here=0
    declare -A reasons=()
    while [ $SECONDS -lt $end ]; do
        if setpriv --reuid="$uid" --regid="$uid" --clear-groups \
            "$cli" --port "$pty" --output "$dir/shared/adir/out.tlv" --lock-dir "$dir/lock" \
            >/dev/null 2>"$dir/err" </dev/null; then
            ok=$((ok + 1))
        else
            # The system's text ends the save message: "...: Permission denied".
            local reason
            reason=$(tail -n1 "$dir/err" | sed 's/.*: //')
            reasons[$reason]=$((${reasons[$reason]:-0} + 1))
        fi
        count=$((count + 1))
        if ! cmp -s "$dir/victim-secret/out.tlv" "$dir/secret.orig"; then
            here=$((here + 1))
            cp "$dir/secret.orig" "$dir/victim-secret/out.tlv"
        fi
    done
    outside=$((outside + here))
    kill "${pids[-1]}" "${pids[-2]}" 2>/dev/null || true
    wait "${pids[-1]}" "${pids[-2]}" 2>/dev/null || true
    pids=("${pids[@]:0:${#pids[@]}-2}")
    local refused=""
    for reason in "${!reasons[@]}"; do refused+=" ${reasons[$reason]} «$reason»;"; done
    echo "protected_symlinks=$setting, victim uid $uid: $count downloads, $ok saved, refused:${refused:- none}"
    echo "    the victim's own file written: $here times"
    total=$((total + count))
}

for setting in 0 1; do
    for uid in 0 $victim_user; do
        run "$setting" "$uid"
    done
done
echo "total: $total downloads against the swapping loop, written outside the chosen folder: $outside"
[ "$outside" = 0 ]
