#!/usr/bin/env bash
# Installs what the benchmarks need, builds them with the `bench` preset and runs the suite once,
# printing the like-for-like table that docs/performance.md shows (each row divided by the floor
# of its own kind), where valgrind is there the instructions per call under callgrind and the
# posted call's budget, and the interleaved comparison of the waiting policies; then
# the adapters' suite and the wait registry at scale with its check compiled in and out
# (bench/waits.sh).
#
#   bench/run.sh                      # everything, 5 repetitions, medians
#   bench/run.sh --benchmark_filter=RoundTrip   # extra arguments go to the benchmark binary
#   QEL_BENCH_CPUS=0,1 bench/run.sh   # on two processors only (taskset)
#   QEL_BENCH_CPUS=0,1 QEL_BENCH_BUSY=1 bench/run.sh   # ... shared with a busy loop
#
# Environment: QEL_BENCH_REPETITIONS (default 5), QEL_BENCH_MIN_TIME (seconds per case, default
# 0.5), QEL_BENCH_BUILD_DIR (default build/bench, the preset's), QEL_BENCH_NO_INSTALL=1 to skip
# installing what is missing, QEL_BENCH_CPUS (a taskset list for the benchmark and the busy loop), QEL_BENCH_BUSY=1
# (a busy loop runs on the same processors for the length of the run), QEL_BENCH_NO_COUNTS=1
# (skip the callgrind counts), QEL_BENCH_WAITS_ROUNDS (rounds of bench/waits.sh, default 6),
# QEL_BENCH_NO_WAITS=1 (skip bench/waits.sh), QEL_BENCH_NO_POLICIES=1 (skip the interleaved
# comparison of the waiting policies, bench/policies.sh; QEL_BENCH_POLICY_RUNS sets its runs),
# QEL_BENCH_POLICIES_SHARED=0 (without QEL_BENCH_CPUS, skip its second pass on two processors
# shared with a busy loop). A peer whose package cannot be installed is left
# out of the build, with a message.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QEL_BENCH_BUILD_DIR:-$root/build/bench}"
repetitions="${QEL_BENCH_REPETITIONS:-5}"
min_time="${QEL_BENCH_MIN_TIME:-0.5}"

# Installs only what is missing (apt-get runs only then, update included); a peer that cannot be
# installed is left out of the build.
if [[ "${QEL_BENCH_NO_INSTALL:-0}" != 1 ]]; then
  # shellcheck source=../scripts/lib/common.sh
  source "$root/scripts/lib/common.sh"
  qel_ensure_packages cmake ninja-build g++ python3 libbenchmark-dev
  for peer in libasio-dev qtbase5-dev valgrind libglib2.0-dev; do
    qel_ensure_packages "$peer" || echo "bench/run.sh: could not install $peer; its peer is skipped" >&2
  done
fi

cd "$root"
if [[ "$build" == "$root/build/bench" ]]; then
  cmake --preset bench
  cmake --build --preset bench --target qel_bench
  cmake --build --preset bench --target qel_bench_instructions 2>/dev/null || true
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
    -DQEL_AO_BUILD_BENCH=ON -DQEL_AO_BUILD_TESTS=OFF -DQEL_AO_BUILD_DEMO=OFF
  cmake --build "$build" --target qel_bench
  cmake --build "$build" --target qel_bench_instructions || true
fi

# Runs one benchmark binary (the command after `json`, with whatever goes in front of it) with the
# script's own arguments, writes its results to `json` and prints its like-for-like table.
extra=("$@")
run_suite() {
  local json="$1"
  shift
  # Google Benchmark's context goes to stderr; its "Library was built as DEBUG" line speaks of the
  # benchmark library as the distribution built it, not of this tree, so it is said what it means.
  "$@" --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json "${extra[@]}" \
    2> >(sed 's/^\*\*\*WARNING\*\*\* Library was built as DEBUG.*/note: "built as DEBUG" is said of the Google Benchmark library as Debian built it (libbenchmark-dev, without NDEBUG); this library and the benchmarks are built Release by the bench preset, and the timed loop of each case is inlined from the benchmark headers into that Release build./' >&2)
  echo
  python3 "$root/bench/ratios.py" "$json"
  echo
  echo "JSON: $json"
}

pin=()
if [[ -n "${QEL_BENCH_CPUS:-}" ]]; then
  pin=(taskset -c "$QEL_BENCH_CPUS")
  echo "processors: $QEL_BENCH_CPUS"
fi
if [[ "${QEL_BENCH_BUSY:-0}" == 1 ]]; then
  "${pin[@]}" bash -c 'while :; do :; done' &
  busy=$!
  trap 'kill "$busy" 2>/dev/null || true' EXIT
  echo "a busy loop shares the processors (pid $busy)"
fi

echo "load: $(uptime)"
suffix="${QEL_BENCH_CPUS:+-cpus${QEL_BENCH_CPUS//,/_}}"
[[ "${QEL_BENCH_BUSY:-0}" == 1 ]] && suffix="$suffix-busy"
json="$build/bench/results$suffix.json"
run_suite "$json" "${pin[@]}" "$build/bench/qel_bench"
if [[ "${QEL_BENCH_NO_COUNTS:-0}" != 1 && -x "$build/bench/qel_bench_instructions" ]] && command -v valgrind >/dev/null; then
  echo
  echo "Instructions per call (callgrind, fair scheduling, the active object does not spin), and the"
  echo "posted call's budget step by step:"
  "$root/bench/instructions.sh" "$build"
fi

# The waiting policies alternated within each run, on these processors (the busy loop above, if
# any, is the one they share), then on two processors shared with a busy loop of their own.
if [[ "${QEL_BENCH_NO_POLICIES:-0}" != 1 ]]; then
  echo
  QEL_BENCH_BUSY=0 "$root/bench/policies.sh" "$build"
  if [[ -z "${QEL_BENCH_CPUS:-}" && "${QEL_BENCH_POLICIES_SHARED:-1}" == 1 ]]; then
    echo
    QEL_BENCH_CPUS=0,1 QEL_BENCH_BUSY=1 "$root/bench/policies.sh" "$build"
  fi
fi


# The library on each event-loop adapter, against that loop library's own way (same arguments).
cmake --build "$build" --target qel_adapter_bench
adapters_json="$build/bench/adapters.json"
run_suite "$adapters_json" "$build/bench/qel_adapter_bench"

# The wait registry at scale, its check compiled in and out, in turns (its own arguments only).
if [[ "${QEL_BENCH_NO_WAITS:-0}" != 1 ]]; then
  echo
  "$root/bench/waits.sh" "$build"
fi
