#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build until it has made RUNS runs, in
# JOBS worker processes that share one corpus, or for at most SECONDS.
# Says for each target how many runs it made, and how fast; a target that
# ran out of time before RUNS is named (a slow or busy machine), a target
# that found a failure fails the whole run, with its report.
# Usage: scripts/run-fuzzers.sh BUILD_DIR SECONDS [RUNS [JOBS]]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
runs=${3:-1000000}
jobs=${4:-4}
root="$(cd "$(dirname "$0")/.." && pwd)"
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
status=0
short=()
for target in "$build"/fuzz/*_fuzz; do
  name=$(basename "$target")
  work=$(mktemp -d)
  mkdir "$work/corpus"
  seeds="$root/fuzz/seeds/$name"
  [[ -d "$seeds" ]] && cp "$seeds"/* "$work/corpus"/ 2>/dev/null || true
  echo "== $name: $runs runs in $jobs workers, at most ${seconds}s"
  start=$(date +%s.%N)
  # Each worker writes fuzz-N.log in the current directory.
  if ! (cd "$work" && "$target" -jobs="$jobs" -workers="$jobs" -runs=$(( (runs + jobs - 1) / jobs )) \
          -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
          corpus >"$build/$name.log" 2>&1); then
    echo "$name found a failure (inputs in $artifacts):" >&2
    for log in "$work"/fuzz-*.log; do
      if grep -qE '^==[0-9]+==ERROR|deadly signal|SUMMARY: ' "$log"; then tail -n 40 "$log" >&2; break; fi
    done
    status=1
  fi
  end=$(date +%s.%N)
  done_runs=$(cat "$work"/fuzz-*.log 2>/dev/null | awk '/stat::number_of_executed_units/ {n += $2} END {print n + 0}')
  cat "$work"/fuzz-*.log >>"$build/$name.log" 2>/dev/null || true
  awk -v n="$done_runs" -v s="$start" -v e="$end" -v j="$jobs" \
    'BEGIN { t = e - s; printf "   %d runs in %.1f s: %.0f runs/s (%.0f per worker)\n", n, t, n / t, n / t / j }'
  if (( done_runs < runs )) && (( status == 0 )); then short+=("$name ($done_runs)"); fi
  rm -rf "$work"
done
if (( ${#short[@]} > 0 )); then
  echo "fuzz: fewer than $runs runs within ${seconds}s: ${short[*]}" >&2
fi
if [[ $status -eq 0 ]]; then echo "fuzz: all targets ran clean"; fi
exit $status
