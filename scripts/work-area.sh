# Sourced by the scripts that start background programs (a virtual X server, a
# window manager, the simulator): makes a temporary work folder, $work, and on
# exit stops every process whose id the script added to $pids, waits for each,
# and removes the folder.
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
