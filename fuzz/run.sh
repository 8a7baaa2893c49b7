#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a while on a
# fresh copy of its seed corpus; the committed corpus never grows.
#   fuzz/run.sh [seconds-per-target]      default 20
# TLV_WERROR=ON builds them with warnings as errors, as scripts/setup.sh test does.
# Exits non-zero when a target finds a crash; the reproducer and the log are
# kept under build-fuzz/findings/<target>/. Replay one with
#   build-fuzz/fuzz/<target> build-fuzz/findings/<target>/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: fuzz/run.sh [seconds-per-target]" >&2
    exit 2
fi

build="build-fuzz" # where the fuzz preset builds
targets=(fuzz_datafile fuzz_chunks fuzz_format_size fuzz_lock_file fuzz_path_walk)

# Flags a target needs beyond the common ones.
declare -A extra_flags=(
    [fuzz_format_size]="-max_len=8" # only the first 8 bytes are read
    [fuzz_lock_file]="-max_len=80"  # 65 bytes or more hold no process id
    [fuzz_path_walk]="-max_len=64"  # 10 nodes of 4 bytes and a path: the rest is not read
)

# clang alone does not bring libFuzzer: Debian ships its runtime apart.
fuzzer_links() {
    command -v clang++ >/dev/null || return 1
    local probe
    probe=$(mktemp -d)
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
        >"$probe/probe.cpp"
    local result=0
    clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1 || result=1
    rm -rf "$probe"
    return $result
}

if ! fuzzer_links; then
    echo "Installing clang and the libFuzzer runtime"
    scripts/install-missing.sh fuzz
    if ! fuzzer_links; then
        echo "clang++ -fsanitize=fuzzer still cannot link" >&2
        exit 1
    fi
fi

cmake --preset fuzz -DTLV_WERROR="${TLV_WERROR:-OFF}" >/dev/null
cmake --build --preset fuzz --target "${targets[@]}" -j 2

work=$(mktemp -d "${TMPDIR:-/tmp}/tlv-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=0
summary=()
for target in "${targets[@]}"; do
    run="$work/$target"
    mkdir -p "$run/corpus" "$run/artifacts" "$run/tmp"
    cp -R "fuzz/corpus/$target/." "$run/corpus/"
    log="$run/log"
    echo "== $target: ${seconds} s"
    status=0
    # shellcheck disable=SC2086 # extra_flags holds separate words on purpose
    TMPDIR="$run/tmp" "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$run/artifacts/" ${extra_flags[$target]:-} \
        "$run/corpus" >"$log" 2>&1 || status=$?

    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
    execs=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$log" | tail -n 1)
    runs=$(sed -n 's/^stat::number_of_executed_units:[[:space:]]*//p' "$log" | tail -n 1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
    features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
    corpus=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$done_line")

    if [ "$status" -ne 0 ]; then
        failed=1
        findings="$build/findings/$target"
        mkdir -p "$findings"
        cp "$log" "$findings/log"
        cp "$run"/artifacts/* "$findings/" 2>/dev/null || true
        echo "!! $target failed (exit $status); reproducer and log in $findings"
        grep -E 'check failed|ERROR|SUMMARY|runtime error' "$log" | head -n 20 || true
        result=FAILED
    else
        result=ok
    fi
    summary+=("$(printf '%-18s %-7s %10s %12s %6s %6s %s' "$target" "$result" "${execs:--}" \
        "${runs:--}" "${cov:--}" "${features:--}" "${corpus:--}")")
done

echo
printf '%-18s %-7s %10s %12s %6s %6s %s\n' target result execs/s runs cov ft corpus
printf '%s\n' "${summary[@]}"
exit $failed
