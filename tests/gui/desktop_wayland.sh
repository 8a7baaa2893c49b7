#!/usr/bin/env bash
# The program's real windows under weston, a Wayland compositor, nested in a
# virtual X display (Xvfb) so that the mouse and the keyboard reach it:
# xdotool drives the outer X window, and weston hands the events on to the
# focused Wayland window. The program is tlvload-demo without a walkthrough,
# listing the ports of a device directory of the test's own, where simulated
# instruments (tlvsim) wait on pseudo-terminals. Natively (Qt's wayland
# platform, chosen by the program itself on a Wayland session), the reception
# window's title bar is tried by mouse where Qt's own would have minimise and
# maximise, and weston's maximise and full-screen keys are pressed during a
# download; then the program runs through XWayland, and once more with the
# wayland platform taken away. What is checked is read from weston (its
# scene graph: windows, titles, sizes, stacking), from the program's exit and
# from the files written.
#
#   desktop_wayland.sh TLVLOAD_DEMO TLVSIM
#
# Needs weston, Xwayland, Xvfb, xdotool and qt6-wayland; scripts/install-missing.sh wayland
# installs them. Without weston it skips (exit 77).
set -euo pipefail

demo=$(realpath "$1")
simulator=$(realpath "$2")

fail() {
    echo "FAIL: $*" >&2
    dump >&2 || true
    exit 1
}
step() { echo "-- $*"; }

for tool in weston weston-debug Xvfb xdotool; do
    command -v "$tool" > /dev/null || {
        echo "SKIP: $tool is missing (scripts/install-missing.sh wayland)"
        exit 77
    }
done
qt_plugins=$(dirname "$(dirname "$(find /usr/lib -path '*qt6/plugins/platforms/libqxcb.so' -print -quit)")")
[[ -e $qt_plugins/platforms/libqwayland-generic.so ]] || {
    echo "SKIP: Qt's wayland platform is missing (qt6-wayland; scripts/install-missing.sh wayland)"
    exit 77
}

source "$(dirname "$0")/../../scripts/work-area.sh"
source "$(dirname "$(realpath "$0")")/desktop_instrument.sh"
mkdir -p "$work/dev" "$work/lock" "$work/files" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime

# --- the outer X display and weston in it -------------------------------------

Xvfb -displayfd 3 -screen 0 1100x800x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
outer_display=":$(head -1 "$work/display")"

socket=tlvload-test-$$
# --debug lets weston-debug read the scene graph. Its window sits at the top
# left of the X screen, at its own size: X's coordinates there are weston's.
DISPLAY=$outer_display weston --backend=x11-backend.so --use-pixman --socket="$socket" \
    --width=1024 --height=768 --idle-time=0 --xwayland --debug > "$work/weston.log" 2>&1 &
weston_pid=$!
pids+=("$weston_pid")
wait_for 20 test -S "$XDG_RUNTIME_DIR/$socket" || fail "weston did not start: $(tail -5 "$work/weston.log")"
export WAYLAND_DISPLAY=$socket
unset DISPLAY

# The views of weston's desktop, topmost first: "role|title|x1 y1 x2 y2".
scene() {
    timeout 5 weston-debug scene-graph 2> /dev/null | awk '
        /top-level window '\''/ {
            # the windows through XWayland have no role of their own
            role = ($0 ~ /role xdg_toplevel/) ? "xdg_toplevel" : "xwayland"
            title = $0; sub(/^.*top-level window '\''/, "", title); sub(/'\''[^'\'']*$/, "", title)
            getline; sub(/.*position:/, ""); gsub(/[(),>-]/, " "); $0 = $0
            print role "|" title "|" $1 " " $2 " " $3 " " $4
        }'
}
dump() {
    echo "weston's windows:"
    scene | sed 's/^/  /'
    [[ -s $work/program.log ]] && grep -v '^\[' "$work/program.log" | sed 's/^/  program: /' | tail -20
    tail -5 "$work/weston.log" | sed 's/^/  weston: /'
    timeout 5 weston-debug scene-graph 2> /dev/null | grep -a 'role' | sed 's/^/  view: /'
}
# The geometry "x1 y1 x2 y2" of the window with this title.
window_at() { scene | awk -F'|' -v t="$1" '$2 == t { print $3; exit }'; }
has_window() { [[ -n $(window_at "$1") ]]; }
topmost_title() { scene | head -1 | cut -d'|' -f2; }
is_topmost() {
    kill -0 "$program_pid" 2> /dev/null || fail "the program has ended"
    [[ $(topmost_title) == "$1" ]]
}
await_topmost() {
    wait_for "${2:-15}" is_topmost "$1" || fail "expected '$1' on top"
}

# Keys and clicks go to weston's X window, weston passes them on.
outer() { DISPLAY=$outer_display "$@"; }
weston_window_shown() { outer xwininfo -root -tree > "$work/weston-window" 2>&1; grep -q "Weston Compositor" "$work/weston-window"; }
wait_for 10 weston_window_shown || fail "weston's window is not on the X display: $(cat "$work/weston-window")"
weston_window=$(awk '/Weston Compositor/ { print $1; exit }' "$work/weston-window")
outer xdotool windowfocus "$weston_window"
press() { outer xdotool key --delay 80 "$@"; }
type_text() { outer xdotool type --delay 30 "$1"; }
# weston follows the X pointer from the moment it enters its window: the pointer
# goes out of it (the X screen is larger) and back in.
click() {
    outer xdotool mousemove 1090 790 sleep 0.2 mousemove "$(($1 - 1))" "$2" sleep 0.2 \
        mousemove "$1" "$2" sleep 0.2 click --repeat "${3:-1}" --delay 120 1
}

# --- the instruments and the program ------------------------------------------

start_slow_instrument 220 --echo-timeout-ms 1500
program_pid=

# Starts the program in the environment given (env arguments) with no
# QT_QPA_PLATFORM: it chooses the platform itself.
start_program() {
    (cd "$work/files" && exec env -u QT_QPA_PLATFORM -u QT_QPA_PLATFORMTHEME \
        -u XDG_CURRENT_DESKTOP HOME="$work/home" LANG=C.UTF-8 LC_ALL= "$@" \
        "$demo" "$work/dev" "$work/lock") > "$work/program.log" 2>&1 &
    program_pid=$!
    pids+=("$program_pid")
    to_load_button=(Tab)
    await_topmost "$main_title" 20
}
main_window_gone() { ! has_window "$main_title"; }
close_program() {
    kill -TERM "$program_pid"
    wait "$program_pid" || fail "the program ended with status $? on SIGTERM"
    program_pid=
    # Its windows leave weston's desktop a little later (through XWayland).
    wait_for 10 main_window_gone || fail "the main window stayed after the program ended"
}

# From the main window: the load button (Tab from the speed list, where the
# focus is in a program just started; after a download it is back on the
# button), the save dialog, the reminder; the reception window is then on top.
to_load_button=(Tab)
start_download() {
    press "${to_load_button[@]}" Return
    to_load_button=()
    await_topmost 'Сохранение файла'
    type_text "$work/files/$1"
    press Return
    await_topmost "$box_title"
    sleep 0.5
    press Return
    await_topmost "Приём данных - $1.tlv"
}
size_of() {
    local x1 y1 x2 y2
    read -r x1 y1 x2 y2 <<< "$(window_at "$1")"
    echo "$((x2 - x1))x$((y2 - y1))"
}
size_is() { [[ $(size_of "$1") == "$2" ]]; }

# --- natively -------------------------------------------------------------------

step "natively: the program takes the wayland platform on a Wayland session by itself"
start_program WAYLAND_DISPLAY="$socket"
[[ $(scene | awk -F'|' -v t="$main_title" '$2 == t { print $1 }') == xdg_toplevel ]] ||
    fail "the main window is not a native Wayland window"
# The main window, of a fixed size too, under weston's maximise key.
main_size=$(size_of "$main_title")
press super+shift+m
sleep 1.5
kill -0 "$program_pid" 2> /dev/null || fail "the program ended on the maximise key: $(grep -a error "$work/program.log")"
wait_for 5 size_is "$main_title" "$main_size" ||
    fail "the main window is $(size_of "$main_title") after the maximise key, not $main_size again"

step "the reception window's title bar by mouse: no minimise, no maximise; weston's maximise and full-screen keys"
start_download mouse
reception="Приём данных - mouse.tlv"
size=$(size_of "$reception")
read -r x1 y1 x2 y2 <<< "$(window_at "$reception")"
# Where Qt's own title bar has minimise and maximise, left of the close button;
# then a double click in the middle of the bar.
click $((x2 - 68)) $((y1 + 12))
click $((x2 - 45)) $((y1 + 12))
click $(((x1 + x2) / 2)) $((y1 + 12)) 2
sleep 1
is_topmost "$reception" || fail "the reception window is gone after the clicks on its title bar"
[[ $(size_of "$reception") == "$size" ]] || fail "the clicks changed the reception window: $(size_of "$reception")"
# weston's bindings: Super+Shift+M maximises the active window, Super+Shift+F
# makes it full-screen. The window takes the state, as it must, and asks to be
# normal again; the compositor does not end the connection.
for binding in super+shift+m super+shift+f; do
    press "$binding"
    sleep 1.5
    kill -0 "$program_pid" 2> /dev/null || fail "the program ended on $binding: $(grep -a error "$work/program.log")"
    wait_for 5 size_is "$reception" "$size" ||
        fail "the reception window is $(size_of "$reception") after $binding, not $size again"
done
step "the title bar's close button cancels the download"
read -r x1 y1 x2 y2 <<< "$(window_at "$reception")"
click $((x2 - 14)) $((y1 + 12))
await_topmost "$box_title" 15 # "Передача данных отменена!"
press Return
await_topmost "$main_title"
[[ ! -e $work/files/mouse.tlv ]] || fail "the cancelled download wrote its file"

step "a download to the end; the success box comes on top"
sleep 2 # the simulator gives up waiting for the cancelled download's echo
start_download whole
await_topmost "$box_title" 20
press Return
await_topmost "$main_title"
cmp -s "$work/expected.txt" "$work/files/whole.tlv" || fail "whole.tlv does not hold the instrument's data"
close_program

# --- through XWayland, and natively with the wayland platform missing ----------

xwayland_display() { grep -ao 'xserver listening on display :[0-9]*' "$work/weston.log" | tail -1 | sed 's/.* //'; }
step "through XWayland, chosen with QT_QPA_PLATFORM=xcb"
xwayland=$(xwayland_display)
if [[ -z $xwayland ]]; then
    echo "SKIP (XWayland part): weston started no XWayland: $(grep -ai xwayland "$work/weston.log" | tail -2)"
else
    start_program QT_QPA_PLATFORM=xcb DISPLAY="$xwayland" WAYLAND_DISPLAY="$socket"
    [[ $(scene | awk -F'|' -v t="$main_title" '$2 == t { print $1 }') == xwayland ]] ||
        fail "the main window did not go through XWayland"
    start_download xwayland
    press super+shift+m
    await_topmost "$box_title" 25
    press Return
    await_topmost "$main_title"
    cmp -s "$work/expected.txt" "$work/files/xwayland.tlv" || fail "xwayland.tlv does not hold the data"
    close_program

    step "the wayland platform missing on a Wayland session: the program goes through X11 and says so"
    # A Qt whose plugin folder has the X11 platform only, as without qt6-wayland.
    mkdir -p "$work/no-wayland/plugins/platforms" "$work/no-wayland/bin"
    ln -s "$qt_plugins/platforms/libqxcb.so" "$work/no-wayland/plugins/platforms/"
    for folder in xcbglintegrations imageformats platformthemes; do
        [[ -d $qt_plugins/$folder ]] && ln -s "$qt_plugins/$folder" "$work/no-wayland/plugins/"
    done
    cp "$demo" "$work/no-wayland/bin/"
    printf '[Paths]\nPlugins = %s\n' "$work/no-wayland/plugins" > "$work/no-wayland/bin/qt.conf"
    demo_with_wayland=$demo
    demo=$work/no-wayland/bin/$(basename "$demo")
    start_program WAYLAND_DISPLAY="$socket" DISPLAY="$xwayland"
    [[ $(scene | awk -F'|' -v t="$main_title" '$2 == t { print $1 }') == xwayland ]] ||
        fail "without the wayland platform the main window did not go through XWayland"
    wait_for 5 grep -q 'qt6-wayland' "$work/program.log" || fail "the program did not say that it went through X11"
    close_program
    demo=$demo_with_wayland
fi

echo "PASS"
