# Sourced by the scripts that start background programs (a virtual X server, a
# window manager, the simulator): makes a temporary work folder, $work, and on
# exit stops every process whose id the script added to $pids, waits for each,
# and removes the folder; wait_for SECONDS COMMAND... polls a command every
# 0.1 s until it succeeds or the seconds are up.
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

wait_for() {
    local seconds=$1 i
    shift
    for ((i = 0; i < seconds * 10; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
