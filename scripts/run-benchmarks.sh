#!/usr/bin/env bash
# Runs the benchmarks of a build and prints their tables.
# Usage: scripts/run-benchmarks.sh BUILD_DIR
#
# The benchmarks start KeyferryServer from BUILD_DIR/bin on loopback, each
# server with a runtime dir of its own, and stop everything they started.
# Sizes come from each benchmark's flags or from KF_BENCH_* variables, e.g.
#   KF_BENCH_SECONDS=1 KF_BENCH_CONNECTIONS=1,100 KF_BENCH_HELD_CONNECTIONS=2000 \
#     scripts/run-benchmarks.sh build
# (BUILD_DIR/bench/NAME --help lists them). On a machine with two cores or
# fewer the round trips are measured for one second instead of two.
# Exits non-zero when a benchmark could not run to its end; a missed goal is
# a figure in its table, not a failure.
set -uo pipefail
build=${1:?usage: scripts/run-benchmarks.sh BUILD_DIR}
bench="$build/bench"
if [[ ! -x "$build/bin/KeyferryServer" ]]; then
  echo "run-benchmarks: $build/bin/KeyferryServer is missing; build first" >&2
  exit 1
fi
export KF_BENCH_SERVER="${KF_BENCH_SERVER:-$(cd "$build/bin" && pwd)/KeyferryServer}"
if [[ $(nproc) -le 2 ]]; then
  export KF_BENCH_SECONDS="${KF_BENCH_SECONDS:-1}"
fi
# Bounds each benchmark, so a hung server cannot hold up make bench.
limit=${KF_BENCH_TIME_LIMIT:-600}

status=0
ran=0
for name in server_roundtrip_bench server_stop_bench server_idle_memory_bench server_flood_bench \
    server_connect_burst_bench server_lan_loops_bench server_wine_roundtrip_bench x11_typing_bench \
    setting_codes_bench settings_merge_bench setup_dialog_startup_bench; do
  target="$bench/$name"
  if [[ ! -x "$target" ]]; then
    if [[ $name == x11_typing_bench || $name == setup_dialog_startup_bench ]]; then
      echo "== $name: not built, skipped"
      echo
      continue
    fi
    echo "run-benchmarks: $target is missing" >&2
    status=1
    continue
  fi
  echo "### $name"
  timeout --foreground -k 10 "$limit" "$target"
  rc=$?
  ran=$((ran + 1))
  if [[ $rc -eq 124 || $rc -eq 137 ]]; then
    echo "run-benchmarks: $name did not finish within ${limit}s" >&2
    status=1
  elif [[ $rc -ne 0 ]]; then
    echo "run-benchmarks: $name ended with status $rc" >&2
    status=1
  fi
  echo
done
if [[ $status -eq 0 ]]; then echo "bench: $ran benchmarks ran to their end"; fi
exit $status
