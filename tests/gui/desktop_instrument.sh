# shellcheck shell=bash
# Sourced by the Wayland desktop tests after scripts/work-area.sh, with
# $simulator set and fail() defined: the windows' titles, and a simulated
# instrument on a link in the test's own device folder.
#   start_slow_instrument LINES [TLVSIM OPTION...]
# sends LINES measurement lines in blocks of 32 bytes, 60 ms apart (about 6 s per
# 100 lines), to every request, and leaves in $work/expected.txt what the saved
# file must hold.

# shellcheck disable=SC2034 # read by the scripts that source this file
main_title='ЗК-7 «Тальвена»'
# shellcheck disable=SC2034
box_title='Загрузка данных Тальвена ЗК-7'

start_slow_instrument() {
    local lines=$1 i
    shift
    for ((i = 1; i <= lines; i++)); do
        printf '15.03.2024;10:%02d:00;%d;%d.5\r\n' $((i % 60)) "$i" $((10 + i % 7))
    done > "$work/payload.txt"
    "$simulator" --link "$work/dev/ttyUSB0" --loop --block-size 32 --delay-ms 60 "$@" \
        "$work/payload.txt" > "$work/sim.log" 2>&1 &
    pids+=($!)
    wait_for 10 test -e "$work/dev/ttyUSB0" || fail "tlvsim made no port: $(cat "$work/sim.log")"
    tr -d '\r' < "$work/payload.txt" > "$work/expected.txt"
}
