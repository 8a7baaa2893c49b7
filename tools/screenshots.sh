#!/bin/bash
# Screenshots of tlvload's windows during one download from the simulated
# instrument, taken under a virtual X server (Xvfb), into docs/screenshots/.
#
# Usage: tools/screenshots.sh [BUILD_DIRECTORY]      (default: ./build)
#
# Needs the targets tlvload-demo and tlvsim built, and Xvfb and ImageMagick's
# import. A window manager (openbox) is used when installed, for title bars.
# The real program lists the ports of /dev; the demo shows the same windows on a
# temporary device directory that holds only the simulator's pseudo-terminal, so
# neither /dev nor /var/lock is touched.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
demo=$build/tests/gui/tlvload-demo
simulator=$build/tools/tlvsim
out=$repo/docs/screenshots

for program in "$demo" "$simulator"; do
    [[ -x $program ]] || { echo "screenshots: $program is not built" >&2; exit 1; }
done
for tool in Xvfb import iconv; do
    command -v "$tool" > /dev/null || { echo "screenshots: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2> /dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2> /dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/dev" "$work/lock" "$work/files" "$out"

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
Xvfb ":$display" -screen 0 800x600x24 -dpi 96 -nolisten tcp > "$work/xvfb.log" 2>&1 &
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

# Run from the work directory with a relative device directory, so that the
# listed path, ./dev/ttyUSB0, is about as long as /dev/ttyUSB0 in real use.
coproc DEMO {
    cd "$work" && exec "$demo" ./dev ./lock "$work/files/Замер 1.tlv" 2> "$work/demo.log"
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

if [[ ! -s "$work/files/Замер 1.tlv" ]]; then
    echo "screenshots: the download wrote no file" >&2
    cat "$work/demo.log" "$work/tlvsim.log" >&2
    exit 1
fi
