#!/bin/sh
# Runs every fuzz target of a libFuzzer build at once, each for the given
# number of seconds on its own work corpus, then prints each target's
# execution count and fails when any target found a fault.
#
# Usage: fuzz/run.sh <build folder> <seconds>
#
# The work corpus of a target is <build>/fuzz/work/<name>/corpus: the seeds
# of fuzz/corpus/<name>/ are copied in and everything found is kept there,
# so later runs start from it while the repository's seeds stay small. A
# fault leaves its input and libFuzzer's log in <build>/fuzz/work/<name>/.
set -eu

BUILD=${1:?usage: fuzz/run.sh <build folder> <seconds>}
SECONDS_EACH=${2:?usage: fuzz/run.sh <build folder> <seconds>}
SOURCE=$(cd "$(dirname "$0")" && pwd)
TARGETS=$(cat "$BUILD/fuzz/fuzz_targets.txt")

for name in $TARGETS; do
  work="$BUILD/fuzz/work/$name"
  mkdir -p "$work/corpus"
  cp "$SOURCE/corpus/$name"/* "$work/corpus/"
  # -timeout: an input that takes this long counts as a fault (a hang).
  "$BUILD/fuzz/${name}_fuzz" "$work/corpus" \
    -max_total_time="$SECONDS_EACH" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/" >"$work/log" 2>&1 &
  echo $! >"$work/pid"
done

failed=0
for name in $TARGETS; do
  work="$BUILD/fuzz/work/$name"
  status=0
  wait "$(cat "$work/pid")" || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name: ${executions:-?} executions, no fault"
  else
    failed=1
    echo "fuzz: $name: ${executions:-?} executions, FAULT (exit $status); log: $work/log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|fuzz check failed|artifact_prefix.*Test unit written)' "$work/log" | head -n 5 || true
  fi
done
exit "$failed"
