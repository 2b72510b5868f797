#!/usr/bin/env bash
# Runs every unit test program of a build whole: once in file order, once
# shuffled with a fixed seed (printed, so a failing order can be run again).
# ctest runs one test per process; this is what catches a test that passes
# only because no other test ran before it in the same process.
# Usage: tests/run_whole.sh BUILD_DIR [SEED]
set -uo pipefail
dir=${1:?usage: run_whole.sh BUILD_DIR [SEED]}
seed=${2:-1}
echo "unit programs whole, in file order and with --gtest_shuffle --gtest_random_seed=$seed"
status=0
for prog in "$dir"/tests/unit_*; do
    [ -f "$prog" ] && [ -x "$prog" ] || continue
    name=$(basename "$prog")
    for order in file shuffled; do
        args=()
        [ "$order" = shuffled ] && args=(--gtest_shuffle "--gtest_random_seed=$seed")
        log=$dir/whole-$name-$order.log
        if "$prog" "${args[@]}" >"$log" 2>&1; then
            echo "$name ($order): $(grep -m1 -E '^\[  PASSED  \]' "$log")"
        else
            echo "$name ($order): FAILED (see $log)"
            grep -E '^\[  FAILED  \]' "$log"
            status=1
        fi
    done
done
exit $status
