#!/usr/bin/env bash
# One download from tlvsim to tlvload-cli over a pseudo-terminal, checked byte
# for byte against the payload. The programs may be given with a command that
# runs them (an emulator for another architecture).
#   cli_download.sh [--run-with "COMMAND ARGS"] TLVSIM TLVLOAD_CLI
set -euo pipefail

run_with=()
if [ "${1:-}" = --run-with ]; then
    read -ra run_with <<<"$2"
    shift 2
fi
[ $# -eq 2 ] || {
    echo "usage: cli_download.sh [--run-with COMMAND] TLVSIM TLVLOAD_CLI" >&2
    exit 2
}
tlvsim=$1
cli=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/tlvload-cli-download.XXXXXX")
sim=
cleanup() {
    [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
    [ -z "$sim" ] || wait "$sim" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Windows-1251 text of several blocks, Cyrillic letters and line ends among it.
for i in $(seq 1 3000); do
    printf 'izmerenie %d \xe8\xe7\xec\xe5\xf0\xe5\xed\xe8\xe5 %d\n' "$i" $((i * 7 % 1000))
done >"$work/payload"

"${run_with[@]}" "$tlvsim" "$work/payload" >"$work/pty" 2>"$work/tlvsim.log" &
sim=$!
for _ in $(seq 1 200); do
    [ -s "$work/pty" ] && break
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.05
done
port=$(head -n 1 "$work/pty" 2>/dev/null || true)
if [ -z "$port" ]; then
    cat "$work/tlvsim.log" >&2
    echo "FAIL: tlvsim printed no pseudo-terminal" >&2
    exit 1
fi

status=0
timeout 120 "${run_with[@]}" "$cli" --port "$port" --output "$work/out.tlv" \
    --lock-dir "$work" >"$work/cli.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    kill "$sim" 2>/dev/null || true
fi
wait "$sim" || true
sim=
if [ "$status" -ne 0 ]; then
    cat "$work/cli.log" "$work/tlvsim.log" >&2
    echo "FAIL: tlvload-cli ended with status $status" >&2
    exit 1
fi
if ! cmp "$work/payload" "$work/out.tlv"; then
    echo "FAIL: the saved file differs from what tlvsim sent" >&2
    exit 1
fi
echo "ok: $(stat -c %s "$work/out.tlv") bytes downloaded byte for byte"
