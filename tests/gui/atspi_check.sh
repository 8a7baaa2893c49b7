#!/usr/bin/env bash
# The program on a real accessibility bus, as a screen reader meets it: a
# session bus of its own (dbus-run-session) with at-spi2-core's accessibility
# bus, tlvload-demo on a virtual X display (Xvfb) under openbox with Qt's AT-SPI
# bridge on, and Orca, where it is installed, with its speech off and its debug
# log on. atspi_check.py reads the tree and the events with pyatspi and, at the
# end, what Orca would have said. Neither /dev nor /var/lock is touched: the
# program lists a device folder of this script's own, where a simulated
# instrument (tlvsim) appears on a pseudo-terminal.
#
#   atspi_check.sh TLVLOAD_DEMO TLVSIM
#
# Exits 77 (skipped) with the reason where the bus or the display cannot run.
# Needs (scripts/install-missing.sh atspi): at-spi2-core, dbus, python3-pyatspi,
# xvfb, openbox, xdotool; orca for the speech check.
set -euo pipefail

demo=$(realpath "$1")
simulator=$(realpath "$2")
here=$(dirname "$(realpath "$0")")

skip() {
    echo "SKIP: $*"
    exit 77
}

# A session bus of our own, never the caller's: the script runs itself again
# inside one.
if [[ -z ${TLV_ATSPI_OWN_BUS:-} ]]; then
    command -v dbus-run-session > /dev/null || skip "dbus-run-session is missing (package dbus)"
    exec env TLV_ATSPI_OWN_BUS=1 dbus-run-session -- bash "$0" "$@"
fi

for tool in Xvfb openbox xdotool dbus-send; do
    command -v "$tool" > /dev/null || skip "$tool is missing (scripts/install-missing.sh atspi)"
done
/usr/bin/python3 -c 'import pyatspi' 2> /dev/null ||
    skip "python3-pyatspi is missing (scripts/install-missing.sh atspi)"
[[ -e /usr/share/dbus-1/services/org.a11y.Bus.service ]] ||
    skip "at-spi2-core's accessibility bus is missing (scripts/install-missing.sh atspi)"

source "$here/../../scripts/work-area.sh"
mkdir -p "$work/dev" "$work/lock" "$work/home" "$work/orca" "$work/files"
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"

Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3> "$work/display" \
    > "$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$work/display" || skip "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -1 "$work/display")"
unset WAYLAND_DISPLAY
HOME=$work/home openbox --sm-disable > "$work/wm.log" 2>&1 &
pids+=($!)
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q 'window id'; }
command -v xprop > /dev/null && { wait_for 20 wm_ready || skip "openbox did not start"; }

# The accessibility bus, started by asking the session bus for its address.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
    > "$work/a11y-bus" 2>&1 || skip "the accessibility bus does not start: $(cat "$work/a11y-bus")"

printf 'A;1;12.5\r\n%.0s' $(seq 300) > "$work/payload.txt"
cat > "$work/start-instrument" << INSTRUMENT
#!/bin/sh
"$simulator" --link "$work/dev/ttyUSB0" --block-size 32 --delay-ms 120 "$work/payload.txt" \
    > "$work/sim.log" 2>&1 &
echo \$! > "$work/sim.pid"
for i in \$(seq 50); do [ -e "$work/dev/ttyUSB0" ] && exit 0; sleep 0.1; done
exit 1
INSTRUMENT
chmod +x "$work/start-instrument"

(cd "$work/files" && exec env -u QT_QPA_PLATFORMTHEME HOME="$work/home" LANG=C.UTF-8 LC_ALL= LANGUAGE= \
    QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
    "$demo" "$work/dev" "$work/lock") > "$work/program.log" 2>&1 &
pids+=($!)

orca_log=
if command -v orca > /dev/null; then
    orca_log=$work/orca.debug
    HOME=$work/home orca --disable speech --user-prefs "$work/orca" --debug-file "$orca_log" \
        > "$work/orca.log" 2>&1 &
    pids+=($!)
    # Orca runs once it says so in its log, and is ready once it has found
    # the program's window; where it cannot run here, its speech is not checked.
    if wait_for 30 grep -q "Screen reader on" "$orca_log" 2> /dev/null; then
        wait_for 30 grep -q "ЗК-7 «Тальвена»" "$orca_log" ||
            echo "note: Orca has not found the main window yet"
    else
        echo "note: Orca does not run here, its speech is not checked: $(tail -3 "$work/orca.log")"
        orca_log=
    fi
else
    echo "note: orca is not installed; its speech is not checked"
fi

status=0
/usr/bin/python3 "$here/atspi_check.py" "$work" $orca_log || status=$?
[[ -s $work/sim.pid ]] && pids+=("$(cat "$work/sim.pid")")
if ((status != 0)); then
    echo "--- program:"; cat "$work/program.log"
    echo "--- simulator:"; cat "$work/sim.log" 2> /dev/null || true
fi
exit $status
