#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each.
# Usage: scripts/run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=$2
root="$(cd "$(dirname "$0")/.." && pwd)"
status=0
for target in "$build"/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus=$(mktemp -d)
  seeds="$root/fuzz/seeds/$name"
  [[ -d "$seeds" ]] && cp "$seeds"/* "$corpus"/ 2>/dev/null || true
  echo "== $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=0 "$corpus" >"$build/$name.log" 2>&1; then
    echo "$name found a failure:" >&2
    tail -n 40 "$build/$name.log" >&2
    status=1
  else
    grep -E '^(Done|#[0-9]+ *DONE)' "$build/$name.log" | tail -n 1 || true
  fi
  rm -rf "$corpus"
done
if [[ $status -eq 0 ]]; then echo "fuzz: all targets ran clean"; fi
exit $status
