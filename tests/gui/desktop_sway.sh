#!/usr/bin/env bash
# The program's real windows under sway, a tiling Wayland compositor that draws
# the title bars itself, run headless (no screen, no input devices); the keys
# come through its virtual-keyboard protocol (wtype), and what is checked is read
# from sway (swaymsg: the windows, their titles, the focus, the urgency flag)
# and from the files written. A download natively (the program chooses the
# wayland platform by itself): the reception window takes the keyboard and the
# main window is not marked urgent meanwhile (no activation request for a window
# the operator is not meant to go to); then a download through XWayland.
#
#   desktop_sway.sh TLVLOAD_DEMO TLVSIM
#
# sway refuses to run as root: as root, sway runs as nobody and the program
# reaches its socket by path. Needs sway, wtype, Xwayland and qt6-wayland
# (scripts/install-missing.sh wayland); without sway it skips (exit 77).
set -euo pipefail

demo=$(realpath "$1")
simulator=$(realpath "$2")

fail() {
    echo "FAIL: $*" >&2
    dump >&2 || true
    exit 1
}
step() { echo "-- $*"; }

for tool in sway swaymsg wtype; do
    command -v "$tool" > /dev/null || {
        echo "SKIP: $tool is missing (scripts/install-missing.sh wayland)"
        exit 77
    }
done

source "$(dirname "$0")/../../scripts/work-area.sh"
source "$(dirname "$(realpath "$0")")/desktop_instrument.sh"
mkdir -p "$work/dev" "$work/lock" "$work/files" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime

# --- sway -------------------------------------------------------------------------

# sway's own runtime folder, which it must own; below a folder it can enter.
sway_area=$(mktemp -d)
test_work=$work
trap 'work=$test_work; cleanup; rm -rf "$sway_area"' EXIT
chmod 755 "$sway_area"
mkdir -m 700 "$sway_area/runtime"
printf 'output HEADLESS-1 resolution 1024x768\nxwayland enable\n' > "$sway_area/config"
as_sway=()
if [[ $(id -u) -eq 0 ]]; then
    # Root of a user namespace that maps no other user (unshare -r) cannot.
    if ! chown nobody "$sway_area/runtime" 2>/dev/null; then
        echo "SKIP: root here cannot act as nobody, whom sway needs (uid_map:" \
            "$(tr -s ' \n' ' ' < /proc/self/uid_map))"
        exit 77
    fi
    as_sway=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
env -i PATH="$PATH" HOME="$sway_area/runtime" XDG_RUNTIME_DIR="$sway_area/runtime" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    "${as_sway[@]}" sway -c "$sway_area/config" > "$work/sway.log" 2>&1 &
pids+=($!)
sway_ready() { compgen -G "$sway_area/runtime/sway-ipc.*.sock" > /dev/null && compgen -G "$sway_area/runtime/wayland-*.lock" > /dev/null; }
wait_for 20 sway_ready || fail "sway did not start: $(tail -5 "$work/sway.log")"
SWAYSOCK=$(compgen -G "$sway_area/runtime/sway-ipc.*.sock" | head -1)
export SWAYSOCK
wayland_socket=$(compgen -G "$sway_area/runtime/wayland-*.lock" | head -1)
wayland_socket=${wayland_socket%.lock}
wait_for 10 test -S "$wayland_socket" || fail "sway made no Wayland socket"
export WAYLAND_DISPLAY=$wayland_socket
unset DISPLAY

# The windows of the tree, one "urgent focused name" per line.
windows() {
    swaymsg -t get_tree 2> /dev/null | awk '
        /"urgent":/ { urgent = ($2 ~ /true/) }
        /"focused":/ { focused = ($2 ~ /true/) }
        /"name":/ { name = $0; sub(/^[^:]*: "/, "", name); sub(/",?$/, "", name); print urgent " " focused " " name }' |
        grep -v ' \(root\|__i3\|__i3_scratch\|HEADLESS-1\|1\)$' || true
}
dump() {
    echo "sway's windows (urgent focused name):"
    windows | sed 's/^/  /'
    [[ -s $work/program.log ]] && sed 's/^/  program: /' "$work/program.log" | tail -20
    tail -3 "$work/sway.log" | sed 's/^/  sway: /'
}
focused_title() { windows | awk '$2 == 1 { $1 = ""; $2 = ""; sub(/^  /, ""); print; exit }'; }
is_focused() {
    kill -0 "$program_pid" 2> /dev/null || fail "the program has ended"
    [[ $(focused_title) == "$1" ]]
}
await_focused() { wait_for "${2:-15}" is_focused "$1" || fail "expected '$1' to have the focus"; }
urgent_windows() { windows | awk '$1 == 1'; }

# A virtual keyboard for each call; its first key waits for the keyboard to be
# known to the program.
press() {
    local keys=() key
    for key in "$@"; do
        keys+=(-k "$key")
    done
    wtype -s 300 "${keys[@]}"
}
type_text() { wtype -s 300 "$1"; }

# --- the instrument and the program ---------------------------------------------

start_slow_instrument 100
program_pid=
start_program() {
    (cd "$work/files" && exec env -u QT_QPA_PLATFORM -u QT_QPA_PLATFORMTHEME -u XDG_CURRENT_DESKTOP \
        HOME="$work/home" LANG=C.UTF-8 LC_ALL= "$@" "$demo" "$work/dev" "$work/lock") \
        > "$work/program.log" 2>&1 &
    program_pid=$!
    pids+=("$program_pid")
    await_focused "$main_title" 20
}
main_window_gone() { ! windows | grep -qF " $main_title"; }
close_program() {
    kill -TERM "$program_pid"
    wait "$program_pid" || fail "the program ended with status $? on SIGTERM"
    program_pid=
    wait_for 10 main_window_gone || fail "the main window stayed after the program ended"
}

# From a program just started (the focus in the speed list) to the end of a
# download, with the success box answered; the main window is never urgent.
download() {
    local name=$1
    press Tab Return
    await_focused 'Сохранение файла'
    # The name, Return, and Return on the reminder from one keyboard, as an
    # operator types them: an activation request needs the serial of a key of
    # a keyboard that is still there.
    wtype -s 300 "$work/files/$name" -k Return -s 1500 -k Return -s 300
    await_focused "Приём данных - $name.tlv"
    # Through the download, until the success box.
    local i
    for ((i = 0; i < 200; i++)); do
        [[ -z $(urgent_windows) ]] || fail "a window is marked urgent during the download: $(urgent_windows)"
        is_focused "Приём данных - $name.tlv" || break
        sleep 0.1
    done
    await_focused "$box_title" 20
    [[ -z $(urgent_windows) ]] || fail "a window is marked urgent under the success box: $(urgent_windows)"
    press Return
    await_focused "$main_title"
    cmp -s "$work/expected.txt" "$work/files/$name.tlv" || fail "$name.tlv does not hold the instrument's data"
}

step "natively: the reception window has the keyboard, nothing is marked urgent"
start_program WAYLAND_DISPLAY="$wayland_socket"
grep -q 'go through X11' "$work/program.log" && fail "the program went through X11: $(cat "$work/program.log")"
download native

step "natively: the save dialog and the reception window sent to the scratchpad come back by themselves, Escape cancels"
# sway gives the keyboard to the main window, where Qt drops every key while
# the window sent away is open: the program shows that window again by itself.
in_scratchpad() { swaymsg -t get_tree | grep -q '"scratchpad_state": "fresh"'; }
to_scratchpad_and_back() {
    swaymsg "[title=\"^$1\"] move scratchpad" | grep -q '"success": true' ||
        fail "sway did not move '$1' to its scratchpad"
    wait_for 5 is_focused "$1" && ! in_scratchpad || fail "'$1' did not come back from the scratchpad"
}
# The focus is back on the load button after a download. The save dialog first.
press Return
await_focused 'Сохранение файла'
to_scratchpad_and_back 'Сохранение файла'
sleep 0.5
wtype -s 300 "$work/files/hidden" -k Return -s 1500 -k Return -s 300
await_focused "Приём данных - hidden.tlv"
to_scratchpad_and_back "Приём данных - hidden.tlv"
sleep 0.5
press Escape
await_focused "$box_title" 10 # "Передача данных отменена!"
press Return
await_focused "$main_title"
[[ ! -e $work/files/hidden.tlv ]] || fail "the cancelled download wrote its file"
close_program

step "through XWayland"
if ! command -v Xwayland > /dev/null; then
    echo "SKIP (XWayland part): Xwayland is missing (scripts/install-missing.sh wayland)"
else
    # The X display sway made, as its own clients see it.
    touch "$sway_area/display"
    chmod 666 "$sway_area/display"
    swaymsg exec "printenv DISPLAY > $sway_area/display" > /dev/null
    wait_for 10 test -s "$sway_area/display" || fail "sway gave its clients no X display"
    # XWayland lets in the user it runs as only: as root the program, its
    # instrument and their folders are nobody's, like sway.
    x_area=$sway_area/x
    mkdir -p "$x_area/dev" "$x_area/lock" "$x_area/files" "$x_area/home"
    cp "$work/payload.txt" "$work/expected.txt" "$x_area/"
    [[ ${#as_sway[@]} -gt 0 ]] && chown -R nobody "$x_area"
    "${as_sway[@]}" "$simulator" --link "$x_area/dev/ttyUSB0" --loop --block-size 32 --delay-ms 60 \
        "$x_area/payload.txt" > "$work/sim-x.log" 2>&1 &
    pids+=($!)
    wait_for 10 test -e "$x_area/dev/ttyUSB0" || fail "tlvsim made no port: $(cat "$work/sim-x.log")"
    work=$x_area
    start_program QT_QPA_PLATFORM=xcb DISPLAY="$(cat "$sway_area/display")" WAYLAND_DISPLAY= \
        "${as_sway[@]}"
    download xwayland
    close_program
    work=$test_work
fi

echo "PASS"
