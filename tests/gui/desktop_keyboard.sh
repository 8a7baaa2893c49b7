#!/usr/bin/env bash
# The program's real windows on a virtual X display (Xvfb) under a real window
# manager (openbox, or IceWM with its task bar), driven by the keyboard alone as an operator at a desktop
# drives them: keys go in through the X server (xdotool, XTEST) to whichever
# window has the focus. The program is tlvload-demo without a walkthrough, that
# is tlvload listing the ports of a device directory of the test's own, where
# simulated instruments (tlvsim) wait on pseudo-terminals; neither /dev nor
# /var/lock is touched. What is checked is read from X (window titles, the
# active window, window states, stacking), from the line settings of the
# pseudo-terminals and from the files written, never from the program itself.
#
#   desktop_keyboard.sh TLVLOAD_DEMO TLVSIM [openbox|icewm]
#
# Needs Xvfb, the window manager, xdotool and xprop (Debian: xvfb openbox icewm
# xdotool x11-utils); scripts/install-missing.sh desktop installs them.
set -euo pipefail

demo=$(realpath "$1")
simulator=$(realpath "$2")
window_manager=${3:-openbox}

fail() {
    echo "FAIL: $*" >&2
    dump_windows >&2 || true
    exit 1
}
step() { echo "-- $*"; }

for tool in Xvfb "$window_manager" xdotool xprop xwininfo stty; do
    command -v "$tool" > /dev/null ||
        fail "$tool is missing (scripts/install-missing.sh desktop)"
done

source "$(dirname "$0")/../../scripts/work-area.sh"
mkdir -p "$work/dev" "$work/lock" "$work/files" "$work/wm-home"

# --- the display and the window manager -------------------------------------

# The server picks a free display itself and writes its number.
Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3> "$work/display" \
    > "$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display_number=$(head -1 "$work/display")
export DISPLAY=":$display_number"
unset WAYLAND_DISPLAY

case $window_manager in
openbox) HOME=$work/wm-home openbox --sm-disable > "$work/wm.log" 2>&1 & ;;
# With its task bar, which takes a strip of the screen, and its focus rules as
# they come.
icewm) HOME=$work/wm-home icewm > "$work/wm.log" 2>&1 & ;;
*) fail "unknown window manager $window_manager" ;;
esac
pids+=($!)
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q 'window id'; }
wait_for 20 wm_ready || fail "$window_manager did not start: $(cat "$work/wm.log")"
# The part of the screen that windows may use: all of it under openbox, less the
# task bar under IceWM. Read once the manager has set it.
work_area_ready() { xprop -root _NET_WORKAREA 2> /dev/null | grep -q '= '; }
wait_for 10 work_area_ready || fail "$window_manager sets no work area"
IFS=', ' read -r area_x area_y area_width area_height < <(xprop -root _NET_WORKAREA | sed 's/.*= //')

# --- reading X ----------------------------------------------------------------

program_pid=
main_title='ЗК-7 «Тальвена»'
save_title='Сохранение файла'
box_title='Загрузка данных Тальвена ЗК-7' # the message boxes carry the program's name

active_window() { xdotool getactivewindow 2> /dev/null || true; }
title_of() { xdotool getwindowname "$1" 2> /dev/null || true; }
active_title() {
    local window
    window=$(active_window)
    [[ -n $window ]] && title_of "$window"
}
# The mapped windows of the program, one "id title" per line.
program_windows() {
    local window
    for window in $(xdotool search --onlyvisible --pid "$program_pid" 2> /dev/null); do
        echo "$window $(title_of "$window")"
    done
}
dump_windows() {
    echo "active window: $(active_window) '$(active_title)'"
    [[ -s $work/program.log ]] && sed 's/^/  program: /' "$work/program.log"
    [[ -n $program_pid ]] || return 0
    local window
    for window in $(xdotool search --pid "$program_pid" 2> /dev/null); do
        echo "  $window '$(title_of "$window")' $(xprop -id "$window" WM_STATE 2> /dev/null |
            sed -n 's/.*window state: //p') $(xprop -id "$window" _NET_WM_STATE 2> /dev/null)"
    done
}
# The program's window with exactly this title.
window_titled() {
    local id title
    while read -r id title; do
        [[ $title == "$1" ]] && { echo "$id"; return 0; }
    done < <(program_windows)
    return 1
}
is_active() {
    [[ -z $program_pid ]] || kill -0 "$program_pid" 2> /dev/null || fail "the program has ended"
    [[ $(active_title) == "$1" ]]
}
# Waits until the active window has this title: the window manager has given
# it the focus, so keys go there.
await_active() {
    local title=$1 seconds=${2:-15}
    wait_for "$seconds" is_active "$title" || fail "expected the active window '$title'"
}
# ICCCM state: Normal or Iconic.
wm_state() { xprop -id "$1" WM_STATE | sed -n 's/.*window state: //p'; }
net_wm_state() { xprop -id "$1" _NET_WM_STATE; }
# The window the manager stacks on top of all others.
topmost() { xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*, //; s/.*# //'; }

# The window with its frame in the middle of the screen's work area, to the
# pixel.
centred() {
    local x y width height left right top bottom
    read -r x y width height < <(xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $NF }
        /Absolute upper-left Y/ { y = $NF } /Width:/ { w = $NF } /Height:/ { h = $NF }
        END { print x, y, w, h }')
    IFS=', ' read -r left right top bottom < <(xprop -id "$1" _NET_FRAME_EXTENTS | sed 's/.*= //')
    local dx=$((x - left - area_x - (area_width - width - left - right) / 2))
    local dy=$((y - top - area_y - (area_height - height - top - bottom) / 2))
    ((dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1))
}
expect_centred() {
    wait_for 5 centred "$1" || fail "'$(title_of "$1")' is not centred with its frame: $(xwininfo -id "$1" |
        grep Absolute | tr -s ' \n' ' ') $(xprop -id "$1" _NET_FRAME_EXTENTS)"
}

press() { xdotool key --delay 80 "$@"; }
type_text() { xdotool type --delay 40 "$1"; }

# The main window back after a download: normal (neither minimised nor
# hidden), active, and taking keys.
expect_main_window_back() {
    await_active "$main_title"
    local main
    main=$(active_window)
    [[ $(wm_state "$main") == Normal ]] || fail "the main window is $(wm_state "$main")"
    net_wm_state "$main" | grep -q HIDDEN && fail "the main window is hidden: $(net_wm_state "$main")"
    return 0
}

# --- the instruments ----------------------------------------------------------

# Small files, sent at once.
printf 'A;1;12.5\r\nA;2;13.0\r\n' > "$work/payload-a.txt"
printf 'B;1;21.5\r\nB;2;22.0\r\n' > "$work/payload-b.txt"
# Longer ones, sent in small blocks with pauses: about 4 s.
for ((i = 1; i <= 60; i++)); do
    printf '15.03.2024;10:%02d:00;%d;%d.5\r\n' "$i" "$i" $((10 + i % 7))
done > "$work/payload-slow.txt"
sed 's/^15/16/' "$work/payload-slow.txt" > "$work/payload-slow2.txt"
declare -A payload_of=([ttyUSB0]=payload-a [ttyUSB1]=payload-b [ttyUSB2]=payload-slow
    [ttyUSB3]=none [ttyUSB4]=payload-slow2)

start_instrument() {
    local name=$1
    shift
    "$simulator" --link "$work/dev/$name" --loop "$@" > "$work/$name.log" 2>&1 &
    pids+=($!)
    wait_for 10 test -e "$work/dev/$name" || fail "tlvsim made no $name: $(cat "$work/$name.log")"
}
# The program puts a port's settings back when it lets go of it: these two end on
# 5 s of silence (no end marker), so the download's settings can be read meanwhile.
start_instrument ttyUSB0 --no-end "$work/payload-a.txt"
start_instrument ttyUSB1 --no-end "$work/payload-b.txt"
# A cancelled download leaves the simulator waiting for an echo: it gives up
# soon, ready for the next request.
start_instrument ttyUSB2 --block-size 32 --delay-ms 60 --echo-timeout-ms 1500 \
    "$work/payload-slow.txt"
start_instrument ttyUSB3 --never-answer "$work/payload-a.txt"
start_instrument ttyUSB4 --block-size 32 --delay-ms 60 "$work/payload-slow2.txt"

# The port list shows the ports in directory order.
mapfile -t ports < <(ls -f "$work/dev" | grep '^tty')
index_of() {
    local i
    for i in "${!ports[@]}"; do
        [[ ${ports[$i]} == "$1" ]] && { echo "$i"; return 0; }
    done
    fail "$1 is not in the device directory"
}
# From the load button: into the port list, to the entry of this port, back.
choose_port() {
    local downs=() i
    for ((i = 0; i < $(index_of "$1"); i++)); do
        downs+=(Down)
    done
    press Tab Home "${downs[@]}" shift+Tab
}

# --- the program ----------------------------------------------------------------

# Starts the program with a fresh home in the given environment (env
# arguments), from the files folder; its save dialog opens in the home (there
# is no Documents folder in it), and the names typed are whole paths.
start_program() {
    local home=$1
    shift
    mkdir -p "$home"
    (cd "$work/files" && exec env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
        -u XDG_STATE_HOME -u XDG_CONFIG_DIRS -u XDG_DATA_DIRS -u XDG_RUNTIME_DIR \
        -u QT_QPA_PLATFORMTHEME -u XDG_CURRENT_DESKTOP \
        HOME="$home" LANG=C.UTF-8 LC_ALL= QT_QPA_PLATFORM=xcb "$@" \
        "$demo" "$work/dev" "$work/lock") > "$work/program.log" 2>&1 &
    program_pid=$!
    pids+=("$program_pid")
    await_active "$main_title" 20
}

# Closes the main window from the keyboard, as the window manager offers it.
close_program() {
    press alt+F4
    local i
    for ((i = 0; i < 100; i++)); do
        kill -0 "$program_pid" 2> /dev/null || break
        sleep 0.1
    done
    kill -0 "$program_pid" 2> /dev/null && fail "the program did not end on Alt+F4"
    wait "$program_pid" || fail "the program ended with status $?: $(cat "$work/program.log")"
    program_pid=
}

# Everything the run left in these folders.
expect_nothing_left_in() {
    local folder left
    for folder in "$@"; do
        left=$(find "$folder" -mindepth 1 -not -path "$folder/.cache" -not -path "$folder/.cache/*")
        [[ -z $left ]] || fail "the run left files in $folder: $left"
    done
}

# From the main window with the focus on the load button: Return, the file
# name typed in the save dialog, the reminder answered; the reception window
# is then active.
start_download() {
    local name=$1
    press Return
    await_active "$save_title"
    type_text "$work/files/$name"
    press Return
    await_active "$box_title"
    press Return
    await_active "Приём данных - $name.tlv"
}

same_file() { cmp -s "$1" "$2"; }

# --- the cases ------------------------------------------------------------------

step "the window opens centred, with the focus in the speed list; a download chosen by keys"
start_program "$work/home"
expect_centred "$(active_window)"
# The port to choose: the second in the list, or the third when the second is
# the one that never answers.
target=1
[[ ${ports[1]} == ttyUSB3 ]] && target=2
chosen=${ports[$target]}
downs=()
for ((i = 0; i < target; i++)); do
    downs+=(Down)
done
# Down in the speed list: 115200 becomes 230400. Tab to the load button, Tab to
# the port list, Down to the chosen entry, back to the load button.
press Down Tab Tab "${downs[@]}" shift+Tab
start_download keys
# The program holds its port in exclusive use, which only root may open besides
# it: for an ordinary user the speed of the running download cannot be read
# from outside, and that check is left out with a note.
port_busy=
port_speed_is() {
    local speed
    if ! speed=$(stty -F "$work/dev/$chosen" speed 2>&1); then
        [[ $speed != *busy* ]] || port_busy=yes
        return 1
    fi
    [[ $speed == "$1" ]]
}
if ! wait_for 4 port_speed_is 230400; then
    if [[ -n $port_busy && $(id -u) -ne 0 ]]; then
        echo "note: the download's speed not checked: only root may open a port in exclusive use"
    else
        fail "the download ran at $(stty -F "$work/dev/$chosen" speed) bit/s, not the 230400 chosen by Down"
    fi
fi
await_active "$box_title" 20 # "Файл успешно загружен!"
# ASCII lines: the file holds them with LF line ends.
tr -d '\r' < "$work/${payload_of[$chosen]}.txt" > "$work/expected.txt"
same_file "$work/expected.txt" "$work/files/keys.tlv" ||
    fail "keys.tlv does not hold the data of $chosen: $(head -3 "$work/files/keys.tlv" 2>&1)"
press Return
expect_main_window_back

step "a cancel with Enter, three times; the main window takes keys after each"
for round in 1 2 3; do
    choose_port ttyUSB2
    start_download "cancelled$round"
    sleep 1
    press Return # cancel
    await_active "$box_title" 15 # "Передача данных отменена!"
    press Return
    expect_main_window_back
    [[ ! -e $work/files/cancelled$round.tlv ]] || fail "a cancelled download wrote its file"
done
# Keys go to the main window, with the focus still on the load button.
press Return
await_active "$save_title"
press Escape
expect_main_window_back

# Lines that tlvsim wrote: the pseudo-terminal's path, then one per download.
log_lines() { wc -l < "$work/$1.log"; }
# Whether tlvsim has reported this many downloads on the port.
downloads_reported() { (($(grep -c 'tlvsim: загрузка ' "$work/$1.log") >= $2)); }

step "Enter held down for 1.5 s cancels once: one request, no second download, the box stays"
choose_port ttyUSB2
# The last cancelled download's line, which comes once the simulator has given
# up waiting for its echo (1.5 s), is in before the count starts.
# (The first download, chosen by its place in the list, may have been from it too.)
made=3
[[ $chosen == ttyUSB2 ]] && made=4
wait_for 15 downloads_reported ttyUSB2 "$made" ||
    fail "the $made downloads from ttyUSB2 were not all reported: $(tail -3 "$work/ttyUSB2.log")"
before=$(log_lines ttyUSB2)
start_download held
sleep 1
xdotool keydown Return
sleep 1.5
xdotool keyup Return
await_active "$box_title" 15 # "Передача данных отменена!", still open after the repeats
sleep 1
is_active "$box_title" || fail "the held key's repeats went on past the cancel box"
window_titled "$save_title" > /dev/null && fail "the held key opened the save dialog"
press Return
expect_main_window_back
sleep 1
is_active "$main_title" || fail "the main window lost the focus after the cancel: '$(active_title)'"
window_titled "Приём данных - held.tlv" > /dev/null && fail "a second reception window came up"
window_titled "$save_title" > /dev/null && fail "the held key opened the save dialog"
# The cancelled download's line comes when the simulator gives up waiting;
# the time is also what a second download, which must not come, would need to
# show.
sleep 3
requests=$(($(log_lines ttyUSB2) - before))
((requests == 1)) || fail "the instrument saw $requests downloads, not 1: $(tail -3 "$work/ttyUSB2.log")"
[[ ! -e $work/files/held.tlv ]] || fail "the cancelled download wrote its file"

step "Escape cancels a download"
choose_port ttyUSB2
start_download escaped
sleep 1
press Escape
await_active "$box_title" 15 # "Передача данных отменена!"
press Return
expect_main_window_back
[[ ! -e $work/files/escaped.tlv ]] || fail "a download cancelled with Escape wrote its file"

step "an adapter plugged in later: F5 lists it, and so does ↻ reached with Tab"
refresh_ports() { mapfile -t ports < <(ls -f "$work/dev" | grep '^tty'); }
start_instrument ttyUSB5 "$work/payload-b.txt"
refresh_ports
press F5
choose_port ttyUSB5
start_download later
await_active "$box_title" 20 # "Файл успешно загружен!"
press Return
expect_main_window_back
tr -d '\r' < "$work/payload-b.txt" > "$work/expected.txt"
same_file "$work/expected.txt" "$work/files/later.tlv" || fail "later.tlv does not hold ttyUSB5's data"
start_instrument ttyUSB6 "$work/payload-a.txt"
refresh_ports
# From the load button: the port list, the refresh button; Space presses it;
# back to the load button.
press Tab Tab space shift+Tab shift+Tab
choose_port ttyUSB6
start_download tabbed
await_active "$box_title" 20
press Return
expect_main_window_back
tr -d '\r' < "$work/payload-a.txt" > "$work/expected.txt"
same_file "$work/expected.txt" "$work/files/tabbed.tlv" || fail "tabbed.tlv does not hold ttyUSB6's data"

step "the reception window minimised during a download that succeeds"
choose_port ttyUSB4
start_download minimised
expect_centred "$(active_window)"
xdotool windowminimize "$(active_window)"
wait_for 5 bash -c "! xdotool search --onlyvisible --name '^Приём данных' > /dev/null" ||
    fail "the reception window is still shown after minimising it"
await_active "$box_title" 20 # "Файл успешно загружен!"
box=$(active_window)
[[ $(topmost) == "$(printf '0x%x' "$box")" ]] || fail "the success box is not on top"
main=$(window_titled "$main_title") || fail "the main window is not shown under the success box"
[[ $(wm_state "$main") == Normal ]] || fail "the main window is $(wm_state "$main") under the box"
press Return
expect_main_window_back
tr -d '\r' < "$work/payload-slow2.txt" > "$work/expected.txt"
same_file "$work/expected.txt" "$work/files/minimised.tlv" ||
    fail "minimised.tlv does not hold the instrument's data"

step "the reception window minimised; the worker's message comes on top and active"
choose_port ttyUSB3
start_download silent
xdotool windowminimize "$(active_window)"
await_active "$box_title" 20 # "Не удалось загрузить данные (истекло время ожидания ...)"
box=$(active_window)
[[ $(topmost) == "$(printf '0x%x' "$box")" ]] || fail "the worker's box is not on top"
press Return
expect_main_window_back
[[ ! -e $work/files/silent.tlv ]] || fail "a download that received nothing wrote its file"

step "nothing is kept in a fresh home after the run (XDG folders unset)"
close_program
expect_nothing_left_in "$work/home"

step "nothing is kept in a fresh home and fresh XDG folders after the run"
xdg=$work/xdg
mkdir -p "$xdg/config" "$xdg/data" "$xdg/cache" "$xdg/state" "$xdg/runtime"
chmod 700 "$xdg/runtime"
start_program "$work/home2" XDG_CONFIG_HOME="$xdg/config" XDG_DATA_HOME="$xdg/data" \
    XDG_CACHE_HOME="$xdg/cache" XDG_STATE_HOME="$xdg/state" XDG_RUNTIME_DIR="$xdg/runtime"
press Tab # to the load button
choose_port ttyUSB0
start_download again
await_active "$box_title" 15
press Return
expect_main_window_back
close_program
expect_nothing_left_in "$work/home2" "$xdg/config" "$xdg/data" "$xdg/state"

echo "PASS"
