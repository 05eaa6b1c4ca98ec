#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build for SECONDS each, all at once, and fails when one
# of them finds a crash, a sanitizer report, a broken promise, a leak, an input slower than the
# timeout (30 s) or an allocation beyond the memory limit.
#   tests/fuzz/run_fuzzers.sh BUILD_DIR SECONDS TARGET...
# Each target starts from its checked-in seeds and regression inputs (tests/fuzz/corpus/T,
# never written to) and grows its own corpus in BUILD_DIR/fuzz/T/corpus; findings are saved
# in BUILD_DIR/fuzz/T/ and named in the output.
set -euo pipefail
build_dir=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

# Inputs are written as files for every run: on a memory file system that costs microseconds,
# on a disc file system milliseconds.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"

pids=()
for target in "$@"; do
  work="$build_dir/fuzz/$target"
  mkdir -p "$work/corpus"
  rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$work"/slow-unit-*
  # A memory limit of 2 GiB for the process and for any single allocation: a slide's own
  # numbers that drive an allocation past it are a finding. -close_fd_mask=1 mutes the
  # library's standard-output lines.
  "$build_dir/bin/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -timeout=30 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" "$here/corpus/$target" >"$work/log.txt" 2>&1 &
  pids+=($!)
done

failed=0
i=0
for target in "$@"; do
  status=0
  wait "${pids[$i]}" || status=$?
  i=$((i + 1))
  work="$build_dir/fuzz/$target"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log.txt" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log.txt" | tail -n 1)
  found=$(ls "$work" | grep -E '^(crash|leak|timeout|oom)-' || true)
  # Inputs slower than libFuzzer's report threshold (10 s) but within the timeout are told,
  # not failed: on a loaded machine that is no fault of the code.
  slow=$(ls "$work" | grep -c '^slow-unit-' || true)
  [ "$slow" -gt 0 ] && echo "fuzz $target: $slow input(s) slower than 10 s kept in $work" >&2
  if [ "$status" -eq 0 ] && [ -z "$found" ]; then
    echo "fuzz $target: ${runs:-0} runs in ${seconds} s (${rate:-0}/s), nothing found"
  else
    failed=1
    echo "fuzz $target: FAILED (exit $status) after ${runs:-?} runs; log $work/log.txt" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*broken promise|.*runtime error)' "$work/log.txt" | head -n 20 >&2 || true
    for f in $found; do echo "  finding: $work/$f" >&2; done
  fi
done
exit "$failed"
