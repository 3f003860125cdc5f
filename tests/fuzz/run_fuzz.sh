#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on a copy of its seed corpus.
#
#   run_fuzz.sh TARGET CORPUS WORKDIR [LIBFUZZER-ARGS...]
#
# WORKDIR is emptied and receives the copy of CORPUS, the inputs libFuzzer adds
# and any crash, leak or time-out input (with the line that reproduces it); the
# seed corpus in the tree is only read. Every seed runs first, so each one is a
# regression case.
#
# KESTROVA_FUZZ_SECONDS: the run's length in seconds (0 runs until stopped or
# until something is found). Default 20, or 8 on a machine of fewer than 4
# processors, where the targets take turns (ctest -j nproc) and a run of them
# all should still take well under a minute.
set -uo pipefail
if [ $# -lt 3 ]; then
    echo "usage: $0 TARGET CORPUS WORKDIR [LIBFUZZER-ARGS...]" >&2
    exit 2
fi
target=$1 corpus=$2 work=$3
shift 3
if [ "$(nproc)" -ge 4 ]; then
    seconds=${KESTROVA_FUZZ_SECONDS:-20}
else
    seconds=${KESTROVA_FUZZ_SECONDS:-8}
fi
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
    echo "KESTROVA_FUZZ_SECONDS must be a number of seconds, not '$seconds'" >&2
    exit 2
fi

rm -rf "$work"
mkdir -p "$work/corpus" "$work/found"
cp -R "$corpus"/. "$work/corpus/"
name=$(basename "$target")
echo "$name: fuzzing for ${seconds}s (0 = until stopped) from $(ls "$work/corpus" | wc -l) seeds in $corpus"

# libFuzzer ends the run after the given time and a single input after 60 s;
# a run that still has not ended two minutes later is stopped from outside.
limit=()
[ "$seconds" -eq 0 ] || limit=(timeout -k 10 $((seconds + 120)))
"${limit[@]}" "$target" -max_total_time="$seconds" -timeout=60 -max_len=16384 -print_final_stats=1 \
    -artifact_prefix="$work/found/" "$@" "$work/corpus"
rc=$?
found=$(ls "$work/found" 2>/dev/null)
if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
    echo "$name: FAILED (status $rc)"
    for f in $found; do
        echo "  found $work/found/$f"
        echo "  reproduce: $target $work/found/$f"
        echo "  keep it as a regression case: cp $work/found/$f $corpus/"
    done
    exit 1
fi
echo "$name: clean; $(ls "$work/corpus" | wc -l) inputs in $work/corpus"
