#!/bin/bash
# Screenshots of tlvload's windows during one download from the simulated
# instrument, taken under a virtual X server (Xvfb), into docs/screenshots/.
#
# Usage: scripts/screenshots.sh [BUILD_DIRECTORY]      (default: ./build, the
# default preset's, configured here if it is not yet)
#
# Builds the targets tlvload-demo and tlvsim, and installs what is missing of
# Xvfb, ImageMagick's import and openbox (for title bars). The demo shows the program's windows as an operator sees
# them: it runs in a private mount namespace (as root, or in a user namespace
# of its own otherwise) whose /dev holds only the simulator's port, listed as
# /dev/ttyUSB0, and whose /home is an empty file system with the operator's
# Documents folder. Neither the machine's /dev nor /var/lock nor /home is
# touched.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-missing.sh" screenshots
if [[ -z ${1:-} && ! -f $repo/build/CMakeCache.txt ]]; then
    (cd "$repo" && cmake --preset default > /dev/null)
fi
build=$(cd "${1:-$repo/build}" && pwd)
cmake --build "$build" --target tlvload-demo tlvsim > /dev/null
demo=$build/app/tlvload-demo
simulator=$build/tools/tlvsim
out=$repo/docs/screenshots

for tool in Xvfb import iconv unshare; do
    command -v "$tool" > /dev/null || { echo "screenshots: $tool is missing" >&2; exit 1; }
done

source "$repo/scripts/work-area.sh"
mkdir -p "$work/dev/pts" "$work/lock" "$work/locale" "$out"

# Waits up to 10 s for a path to appear.
await() {
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -e $1 ]] && return 0
        sleep 0.1
    done
    echo "screenshots: $1 did not appear" >&2
    return 1
}

display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1024x768x24 -dpi 96 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
await "/tmp/.X11-unix/X$display"
export DISPLAY=":$display"
if command -v openbox > /dev/null; then
    openbox > "$work/openbox.log" 2>&1 &
    pids+=($!)
    sleep 1
fi

# A few lines of measurements, as the instrument sends them: Windows-1251.
iconv -f UTF-8 -t CP1251 > "$work/payload.txt" << 'TEXT'
Прибор ЗК-7 «Тальвена», зав. № 0412
Дата;Время;Точка;Значение
TEXT
for ((i = 1; i <= 40; i++)); do
    printf '15.03.2024;10:%02d:00;%d;%d.%d\r\n' "$i" "$i" $((12 + i % 5)) $((i % 10))
done >> "$work/payload.txt"
# Small blocks with pauses keep the download running for several seconds.
"$simulator" --link "$work/dev/ttyUSB0" --block-size 128 --delay-ms 500 --loop \
    "$work/payload.txt" > "$work/tlvsim.log" 2>&1 &
pids+=($!)
await "$work/dev/ttyUSB0"

# The private /dev: the simulator's link, the pseudo-terminals it points into,
# and the few nodes every program expects.
for node in null zero random urandom; do
    touch "$work/dev/$node"
done
# The operator's desktop speaks Russian: the save dialog's sizes and dates too.
if localedef -c -i ru_RU -f UTF-8 "$work/locale/ru_RU.UTF-8" > /dev/null 2>&1 ||
    [[ -d $work/locale/ru_RU.UTF-8 ]]; then
    export LOCPATH=$work/locale LANG=ru_RU.UTF-8
    unset LC_ALL
fi
namespace=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || namespace+=(--user --map-root-user)
file="/home/operator/Документы/Замер 1.tlv"
coproc DEMO {
    exec "${namespace[@]}" bash -c '
        set -e
        work=$1 demo=$2 file=$3
        mount --bind /dev/pts "$work/dev/pts"
        for node in null zero random urandom; do
            mount --bind "/dev/$node" "$work/dev/$node"
        done
        mount --rbind "$work/dev" /dev
        [ "$(ls /dev | grep "^tty")" = ttyUSB0 ] || { echo "private /dev not in place" >&2; exit 3; }
        mount -t tmpfs tmpfs /home
        mkdir -p "$(dirname "$file")"
        cd "$(dirname "$file")"
        # An earlier download beside it, as in a folder in use.
        head -c 2900 /dev/zero | tr "\0" "1" > "Замер от 14.03.2024.tlv"
        touch -d "2024-03-14 16:42" "Замер от 14.03.2024.tlv"
        HOME=/home/operator "$demo" /dev "$work/lock" "$file" 2> "$work/demo.log"
        [ -s "$file" ] || { echo "the download wrote no file" >&2; exit 4; }
    ' namespace "$work" "$demo" "$file"
}
pids+=("$DEMO_PID")

shot=0
while IFS=' ' read -r -t 60 -u "${DEMO[0]}" word stage x y width height; do
    [[ $word == DONE ]] && break
    [[ $word == STAGE ]] || continue
    shot=$((shot + 1))
    sleep 0.5 # let the window manager and the window finish drawing
    file="$out/$shot-$stage.png"
    import -window root -crop "${width}x${height}+${x}+${y}" +repage "$file"
    echo "screenshots: $file"
    echo next >&"${DEMO[1]}"
done

if ! wait "$DEMO_PID"; then
    echo "screenshots: the walkthrough failed" >&2
    cat "$work/demo.log" "$work/tlvsim.log" >&2
    exit 1
fi
