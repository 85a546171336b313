#!/usr/bin/env bash
# Runs a libFuzzer binary for a bounded time; any crash, leak, timeout or failed check fails.
#   run_fuzzer.sh FUZZER FUZZ_DIR SCRATCH_DIR SECONDS
# FUZZ_DIR holds corpus/, regressions/ and config.dict. New inputs go to a scratch copy of the
# corpus so that the sources stay untouched; crashing inputs are written to SCRATCH_DIR/artifacts.
set -euo pipefail
fuzzer=$1 fuzz_dir=$2 scratch=$3 seconds=$4

if [ ! -x "$fuzzer" ]; then
    echo "missing fuzz binary $fuzzer: build it with" \
        "'cmake --preset fuzz && cmake --build --preset fuzz'" >&2
    exit 1
fi

rm -rf "$scratch"
mkdir -p "$scratch/corpus" "$scratch/artifacts"
cp "$fuzz_dir"/corpus/* "$scratch/corpus/"

# Abort() from a failed check gets a full, symbolized report.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_abort=1"

status=0
"$fuzzer" "$scratch/corpus" "$fuzz_dir/regressions" \
    -dict="$fuzz_dir/config.dict" \
    -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
    -artifact_prefix="$scratch/artifacts/" -print_final_stats=1 || status=$?

if [ "$status" -ne 0 ] || [ -n "$(ls -A "$scratch/artifacts")" ]; then
    echo "the fuzzer failed (exit $status); inputs kept in $scratch/artifacts:" >&2
    ls -l "$scratch/artifacts" >&2
    exit 1
fi
