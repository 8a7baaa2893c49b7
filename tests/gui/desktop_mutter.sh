#!/usr/bin/env bash
# The program's real windows under mutter, GNOME's compositor, nested in a
# virtual X display (Xvfb) with a session bus of its own; xdotool gives keys to
# mutter's window, which hands them on to the Wayland window with the keyboard.
# mutter has no way to read its windows from outside without GNOME Shell, so
# natively the program's own Wayland traffic tells which window has the keyboard
# (WAYLAND_DEBUG: the compositor's keyboard enter events and the titles of the
# windows). The program is tlvload-demo without a walkthrough, listing a device
# directory of the test's own, where a simulated instrument (tlvsim) waits.
#
# Natively: mutter's maximise key on the reception window during a download
# (answered without a protocol error), mutter's Super+H hiding the reception
# window (the main window gets the keyboard; the reception window comes back by
# itself, and Escape then cancels), no activation asked for the
# main window during a download, and a download to the end with its success
# box. Then a download through XWayland, where mutter is the X window manager.
#
#   desktop_mutter.sh TLVLOAD_DEMO TLVSIM
#
# Needs mutter, dbus, Xvfb, xdotool, x11-utils and qt6-wayland
# (scripts/install-missing.sh wayland). Without them it skips (exit 77).
set -euo pipefail

demo=$(realpath "$1")
simulator=$(realpath "$2")
here=$(dirname "$(realpath "$0")")

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    dump >&2 || true
    exit 1
}
step() { echo "-- $*"; }

for tool in mutter dbus-run-session Xvfb xdotool xprop; do
    command -v "$tool" > /dev/null || skip "$tool is missing (scripts/install-missing.sh wayland)"
done
qt_plugins=$(dirname "$(dirname "$(find /usr/lib -path '*qt6/plugins/platforms/libqxcb.so' -print -quit)")")
[[ -e $qt_plugins/platforms/libqwayland-generic.so ]] ||
    skip "Qt's wayland platform is missing (qt6-wayland; scripts/install-missing.sh wayland)"

# mutter needs a session bus: one of our own, never the caller's.
if [[ -z ${TLV_MUTTER_OWN_BUS:-} ]]; then
    exec env TLV_MUTTER_OWN_BUS=1 dbus-run-session -- bash "$0" "$@"
fi

source "$here/../../scripts/work-area.sh"
source "$(dirname "$(realpath "$0")")/desktop_instrument.sh"
mkdir -p "$work/dev" "$work/lock" "$work/files" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime HOME=$work/home

# --- the outer X display and mutter in it ----------------------------------------

Xvfb -displayfd 3 -screen 0 1100x800x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$work/display" || skip "Xvfb did not start: $(cat "$work/xvfb.log")"
outer_display=":$(head -1 "$work/display")"
socket=tlvload-mutter-$$
DISPLAY=$outer_display MUTTER_DEBUG_DUMMY_MODE_SPECS=1024x768 \
    mutter --wayland --nested --wayland-display="$socket" --sm-disable > "$work/mutter.log" 2>&1 &
pids+=($!)
wait_for 20 test -S "$XDG_RUNTIME_DIR/$socket" || skip "mutter does not run here: $(tail -3 "$work/mutter.log")"
unset DISPLAY WAYLAND_DISPLAY

outer() { DISPLAY=$outer_display "$@"; }
mutter_window_shown() { outer xwininfo -root -tree > "$work/mutter-window" 2>&1 && grep -q '"mutter"' "$work/mutter-window"; }
wait_for 10 mutter_window_shown || fail "mutter's window is not on the X display"
outer xdotool windowfocus "$(awk '/"mutter"/ { print $1; exit }' "$work/mutter-window")"
press() { outer xdotool key --delay 80 "$@"; }
type_text() { outer xdotool type --delay 30 "$1"; }

# --- the instrument ----------------------------------------------------------------

start_slow_instrument 220 --echo-timeout-ms 1500
program_pid=

# --- natively: what the program's Wayland traffic tells ----------------------------

# The title of the window with the keyboard, from the program's protocol log:
# the surfaces of the windows, their titles, the compositor's keyboard enter and
# leave events (ids are used again once freed: the log is read in order). An
# object's id follows its interface after @, or after # from libwayland 1.23 on.
keyboard_window() {
    awk '
        /get_xdg_surface\(new id xdg_surface[@#]/ {
            match($0, /xdg_surface[@#][0-9]+/); x = substr($0, RSTART, RLENGTH)
            match($0, /wl_surface[@#][0-9]+\)/); surface_of[x] = substr($0, RSTART, RLENGTH - 1)
        }
        /\.get_toplevel\(new id xdg_toplevel[@#]/ {
            match($0, /xdg_surface[@#][0-9]+/); x = substr($0, RSTART, RLENGTH)
            match($0, /xdg_toplevel[@#][0-9]+\)/); t = substr($0, RSTART, RLENGTH - 1)
            toplevel_of[t] = surface_of[x]; title[surface_of[x]] = ""
        }
        /\.get_popup\(new id xdg_popup[@#]/ {
            match($0, /xdg_surface[@#][0-9]+/); title[surface_of[substr($0, RSTART, RLENGTH)]] = "(popup)"
        }
        /-> xdg_toplevel[@#][0-9]+\.set_title\(/ {
            match($0, /xdg_toplevel[@#][0-9]+/); t = substr($0, RSTART, RLENGTH)
            s = $0; sub(/^[^"]*"/, "", s); sub(/"\)$/, "", s); title[toplevel_of[t]] = s
        }
        /-> xdg_toplevel[@#][0-9]+\.destroy\(/ {
            match($0, /xdg_toplevel[@#][0-9]+/); title[toplevel_of[substr($0, RSTART, RLENGTH)]] = "(gone)"
        }
        /wl_keyboard[@#][0-9]+\.enter\(/ { match($0, /wl_surface[@#][0-9]+/); focus = substr($0, RSTART, RLENGTH) }
        /wl_keyboard[@#][0-9]+\.leave\(/ { focus = "" }
        END { print (focus == "" ? "" : title[focus]) }' "$work/program.log"
}
# The surface of the window with this title.
surface_of() {
    awk -v want="$1" '
        /get_xdg_surface\(new id xdg_surface[@#]/ {
            match($0, /xdg_surface[@#][0-9]+/); x = substr($0, RSTART, RLENGTH)
            match($0, /wl_surface[@#][0-9]+\)/); surface_of[x] = substr($0, RSTART, RLENGTH - 1)
        }
        /\.get_toplevel\(new id xdg_toplevel[@#]/ {
            match($0, /xdg_surface[@#][0-9]+/); x = substr($0, RSTART, RLENGTH)
            match($0, /xdg_toplevel[@#][0-9]+\)/); toplevel_of[substr($0, RSTART, RLENGTH - 1)] = surface_of[x]
        }
        /-> xdg_toplevel[@#][0-9]+\.set_title\(/ {
            match($0, /xdg_toplevel[@#][0-9]+/); t = substr($0, RSTART, RLENGTH)
            s = $0; sub(/^[^"]*"/, "", s); sub(/"\)$/, "", s); if (s == want) found = toplevel_of[t]
        }
        END { print found }' "$work/program.log"
}
dump() {
    echo "the window with the keyboard: '$(keyboard_window)'"
    grep -av '^\[' "$work/program.log" | sed 's/^/  program: /' | tail -20
    tail -5 "$work/mutter.log" | sed 's/^/  mutter: /'
}
has_keyboard() {
    kill -0 "$program_pid" 2> /dev/null || fail "the program has ended: $(grep -av '^\[' "$work/program.log" | tail -3)"
    [[ $(keyboard_window) == "$1" ]]
}
await_keyboard() { wait_for "${2:-15}" has_keyboard "$1" || fail "expected '$1' to have the keyboard"; }

start_native() {
    (cd "$work/files" && exec env -u QT_QPA_PLATFORM -u QT_QPA_PLATFORMTHEME -u XDG_CURRENT_DESKTOP \
        -u DISPLAY HOME="$work/home" LANG=C.UTF-8 LC_ALL= WAYLAND_DISPLAY="$socket" WAYLAND_DEBUG=1 \
        "$demo" "$work/dev" "$work/lock") > "$work/program.log" 2>&1 &
    program_pid=$!
    pids+=("$program_pid")
    await_keyboard "$main_title" 20
}
close_program() {
    kill -TERM "$program_pid"
    wait "$program_pid" || fail "the program ended with status $? on SIGTERM"
    program_pid=
}

# From the main window (the focus on the speed list in a program just started,
# on the load button after a download) to the reception window. The save
# dialog opens in the home folder, where the files go. Where the name did not
# take (the dialog's name field not focused yet when the first keys came), the
# dialog is closed and opened again.
to_load_button=(Tab)
start_download() {
    local attempt
    for attempt in 1 2 3; do
        press "${to_load_button[@]}" Return
        to_load_button=()
        await_keyboard 'Сохранение файла'
        sleep 0.5
        # A bare name, in the folder the dialog opens in: a path would open the
        # name completion's popup, which takes the keyboard while the keys come.
        type_text "$1"
        sleep 0.3
        press Return
        wait_for 5 has_keyboard "$box_title" && break
        has_keyboard 'Сохранение файла' || fail "after the save dialog: '$(keyboard_window)'"
        press Escape
        await_keyboard "$main_title"
    done
    sleep 0.5
    press Return
    await_keyboard "Приём данных - $1.tlv"
}
activations_of() {
    local surface
    surface=$(surface_of "$1")
    grep -ac -- "-> xdg_activation_v1[@#][0-9]*\.activate(\"[^\"]*\", $surface)" "$work/program.log" || true
}

step "natively: the program takes the wayland platform by itself"
start_native
grep -aq 'go through X11' "$work/program.log" && fail "the program went through X11"
grep -aq 'xdg_wm_base[@#][0-9]*\.get_xdg_surface' "$work/program.log" || fail "no native Wayland window"

step "mutter's maximise key on the reception window; Super+H hides it, it comes back, Escape cancels"
start_download hidden
reception="Приём данных - hidden.tlv"
main_activations=$(activations_of "$main_title")
press super+Up
sleep 1.5
# mutter asked for the maximised size (its screen is 1024 wide).
maximised() {
    awk -v want="$1" '
        /get_xdg_surface\(new id xdg_surface[@#]/ { match($0, /xdg_surface[@#][0-9]+/); x = substr($0, RSTART, RLENGTH) }
        /\.get_toplevel\(new id xdg_toplevel[@#]/ { match($0, /xdg_toplevel[@#][0-9]+\)/); t = substr($0, RSTART, RLENGTH - 1) }
        /-> xdg_toplevel[@#][0-9]+\.set_title\(/ && index($0, "\"" want "\"") { toplevel = t }
        toplevel != "" && index($0, toplevel ".configure(") && match($0, /configure\([0-9]+/) {
            if (substr($0, RSTART + 10, RLENGTH - 10) + 0 > 900) found = 1
        }
        END { exit !found }' "$work/program.log"
}
# mutter 43 offers the maximised size to the fixed-size window, which must be
# answered without a protocol error; mutter 48 keeps such a window as it is.
if maximised "$reception"; then
    step "mutter offered the maximised size"
else
    step "mutter $(mutter --version | head -1 | tr -dc '0-9.') kept the fixed-size window as it is"
fi
has_keyboard "$reception" || fail "the reception window lost the keyboard on mutter's maximise key"
grep -aq 'does not match the configured\|protocol error' "$work/program.log" "$work/mutter.log" &&
    fail "a protocol error on the maximise key"
(($(activations_of "$main_title") == main_activations)) ||
    fail "an activation was asked for the main window during the download"
# mutter hides the window and gives the keyboard to the main window, where Qt
# drops every key while the reception window is open: the program shows that
# window again by itself. (mutter 48 leaves a modal window up on Super+H.)
press super+h
if wait_for 5 has_keyboard "$main_title"; then
    step "mutter hid the reception window and gave the main window the keyboard"
else
    step "mutter kept the reception window up"
fi
await_keyboard "$reception" 5
sleep 0.5
press Escape
await_keyboard "$box_title" 10 # "Передача данных отменена!"
press Return
await_keyboard "$main_title"
[[ ! -e $work/home/hidden.tlv ]] || fail "the cancelled download wrote its file"

step "a download to the end; the success box has the keyboard"
sleep 2 # the simulator gives up waiting for the cancelled download's echo
start_download whole
main_activations=$(activations_of "$main_title")
# Until the reception window closes (the main window then takes the keyboard
# back for a moment, and asks for it, as it should).
for ((i = 0; i < 250; i++)); do
    has_keyboard "Приём данных - whole.tlv" || break
    (($(activations_of "$main_title") == main_activations)) ||
        fail "an activation was asked for the main window during the download"
    sleep 0.1
done
await_keyboard "$box_title" 25
press Return
await_keyboard "$main_title"
cmp -s "$work/expected.txt" "$work/home/whole.tlv" || fail "whole.tlv does not hold the instrument's data"
close_program

# --- through XWayland ------------------------------------------------------------

step "through XWayland, chosen with QT_QPA_PLATFORM=xcb"
xwayland=$(grep -ao 'Using public X11 display :[0-9]*' "$work/mutter.log" | tail -1 | sed 's/.* //')
if [[ -z $xwayland ]]; then
    echo "SKIP (XWayland part): mutter started no XWayland"
else
    # mutter's XWayland lets in the clients with its key only.
    XAUTHORITY=$(compgen -G "$XDG_RUNTIME_DIR/.mutter-Xwaylandauth.*" | head -1) ||
        fail "mutter left no key to its XWayland in $XDG_RUNTIME_DIR"
    export XAUTHORITY
    x_active() { DISPLAY=$xwayland xdotool getactivewindow getwindowname 2> /dev/null; }
    x_has_keyboard() {
        kill -0 "$program_pid" 2> /dev/null || fail "the program has ended"
        [[ $(x_active) == "$1" ]]
    }
    await_x() { wait_for "${2:-15}" x_has_keyboard "$1" || fail "expected '$1' active, not '$(x_active)'"; }
    (cd "$work/files" && exec env -u QT_QPA_PLATFORMTHEME -u XDG_CURRENT_DESKTOP -u WAYLAND_DISPLAY \
        HOME="$work/home" LANG=C.UTF-8 LC_ALL= QT_QPA_PLATFORM=xcb DISPLAY="$xwayland" XAUTHORITY="$XAUTHORITY" \
        "$demo" "$work/dev" "$work/lock") > "$work/program-x.log" 2>&1 &
    program_pid=$!
    pids+=("$program_pid")
    await_x "$main_title" 30
    press Tab Return
    await_x 'Сохранение файла'
    sleep 0.5
    type_text xwayland
    press Return
    await_x "$box_title"
    sleep 0.5
    press Return
    await_x "Приём данных - xwayland.tlv"
    main_window=$(DISPLAY=$xwayland xdotool search --name "^$main_title\$" | head -1)
    for ((i = 0; i < 100; i++)); do
        DISPLAY=$xwayland xprop -id "$main_window" _NET_WM_STATE 2> /dev/null | grep -q DEMANDS_ATTENTION &&
            fail "the main window demands attention during the download"
        x_has_keyboard "Приём данных - xwayland.tlv" || break
        sleep 0.1
    done
    await_x "$box_title" 25
    press Return
    await_x "$main_title"
    cmp -s "$work/expected.txt" "$work/home/xwayland.tlv" || fail "xwayland.tlv does not hold the data"
    close_program
fi

echo "PASS"
