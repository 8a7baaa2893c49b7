#!/usr/bin/env bash
# Time from process start to the main window shown with its port list filled,
# over the real windows (tlvload-demo, offscreen), one simulated port listed.
#   bench/startup.sh [build dir] [rounds]
set -euo pipefail
build=${1:-build}
rounds=${2:-10}
# The demo and the simulator are built here if they are not yet, or are stale.
cmake --build "$build" --target tlvload-demo tlvsim >/dev/null
work=$(mktemp -d)
trap 'kill $sim 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/dev" "$work/lock"
"$build/tools/tlvsim" --payload-text x --loop >"$work/sim.out" 2>/dev/null &
sim=$!
for _ in $(seq 50); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
ln -s "$(head -n1 "$work/sim.out")" "$work/dev/ttyUSB0"

times=()
for _ in $(seq "$rounds"); do
    start=$(date +%s%N)
    coproc demo { QT_QPA_PLATFORM=offscreen "$build/app/tlvload-demo" "$work/dev" "$work/lock" "$work/out.tlv" 2>/dev/null; }
    read -r line <&"${demo[0]}"
    end=$(date +%s%N)
    kill "$demo_PID" 2>/dev/null || true
    wait "$demo_PID" 2>/dev/null || true
    case "$line" in STAGE\ main*) ;; *) echo "unexpected: $line" >&2; exit 1 ;; esac
    times+=($(((end - start) / 1000000)))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "start to main window with port list: median $(echo "$sorted" | sed -n "$(((rounds + 1) / 2))p") ms, max $(echo "$sorted" | tail -n1) ms ($rounds rounds, offscreen)"
