#!/usr/bin/env bash
# Runs libFuzzer targets JOBS at a time, each for SECONDS. New inputs go to DIR/corpus/<target>,
# crashing ones to DIR/artifacts; the seeds in fuzz/corpus are only read. Every target runs;
# a failing one's log end is shown, and the script then fails.
#
# usage: scripts/run-fuzzers.sh DIR SECONDS JOBS TARGET...
set -euo pipefail
dir=$1 seconds=$2 jobs=$3
shift 3
mkdir -p "$dir/artifacts" "$dir/logs"

run_one() {
  local target=$1 log=$dir/logs/$1.log
  mkdir -p "$dir/corpus/$target"
  if ! "$dir/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$target-" "$dir/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz $target: FAILED (log: $log)"
    return 1
  fi
  echo "fuzz $target: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") runs in $seconds s," \
    "coverage $(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)"
}

failed=0 running=0
for target in "$@"; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
