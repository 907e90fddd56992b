#!/usr/bin/env bash
# The waiting policies of the reference active object against each other: spin 0, the fixed
# 50 µs spin and the adaptive spin, on the same round trip, alternated within each run (random
# interleaving of the three cases over the repetitions), over several runs. Prints, per policy,
# the median and range of the per-run ratios to the better of spin 0 and the fixed spin, the
# fraction of calls on which the caller slept, and in how many runs the default was no worse.
#
#   bench/policies.sh [BUILD_DIR]                  # default build/bench (qel_bench built)
#   QEL_BENCH_POLICY_RUNS=10                       # runs (default 10)
#   QEL_BENCH_CPUS=0,1 QEL_BENCH_BUSY=1 bench/policies.sh   # two processors shared with a busy loop
#
# Environment: QEL_BENCH_POLICY_REPETITIONS (repetitions per run, default 5),
# QEL_BENCH_POLICY_MIN_TIME (seconds per repetition, default 0.2), QEL_BENCH_POLICY_TOLERANCE
# (how much slower still counts as no worse, default 0.05), QEL_BENCH_DEFAULT_POLICY (the
# variant the default policy is, default library-nospin@sleep: ReferenceActiveObject does not
# spin unless told to).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
runs="${QEL_BENCH_POLICY_RUNS:-10}"
repetitions="${QEL_BENCH_POLICY_REPETITIONS:-5}"
min_time="${QEL_BENCH_POLICY_MIN_TIME:-0.2}"
tolerance="${QEL_BENCH_POLICY_TOLERANCE:-0.05}"
default="${QEL_BENCH_DEFAULT_POLICY:-library-nospin@sleep}"

pin=()
if [[ -n "${QEL_BENCH_CPUS:-}" ]]; then pin=(taskset -c "$QEL_BENCH_CPUS"); fi
busy=""
if [[ "${QEL_BENCH_BUSY:-0}" == 1 ]]; then
  "${pin[@]}" bash -c 'while :; do :; done' &
  busy=$!
fi
out="$(mktemp -d)"
trap '[[ -n "$busy" ]] && kill "$busy" 2>/dev/null; rm -rf "$out"' EXIT

echo "Policies: ${runs} runs of ${repetitions} interleaved repetitions each${QEL_BENCH_CPUS:+, processors $QEL_BENCH_CPUS}${busy:+, shared with a busy loop}"
echo "load: $(uptime)"
files=()
for ((run = 0; run < runs; ++run)); do
  "${pin[@]}" "$build/bench/qel_bench" \
    --benchmark_filter='^RoundTrip/library-(adaptive@spin|fixed@spin|nospin@sleep)/' \
    --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/run$run.json" --benchmark_out_format=json >/dev/null 2>&1
  files+=("$out/run$run.json")
done
echo
python3 "$root/bench/policies.py" "$tolerance" "$default" "${files[@]}"
