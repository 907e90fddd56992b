#!/usr/bin/env bash
# Installs what the benchmarks need, builds them with the `bench` preset and runs the suite once,
# printing the table of ratios that docs/performance.md shows.
#
#   bench/run.sh                      # everything, 5 repetitions, medians
#   bench/run.sh --benchmark_filter=RoundTrip   # extra arguments go to the benchmark binary
#
# Environment: QEL_BENCH_REPETITIONS (default 5), QEL_BENCH_MIN_TIME (seconds per case, default
# 0.5), QEL_BENCH_BUILD_DIR (default build/bench, the preset's), QEL_BENCH_NO_INSTALL=1 to skip
# apt-get. A peer whose package cannot be installed is left out of the build, with a message.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QEL_BENCH_BUILD_DIR:-$root/build/bench}"
repetitions="${QEL_BENCH_REPETITIONS:-5}"
min_time="${QEL_BENCH_MIN_TIME:-0.5}"

if [[ "${QEL_BENCH_NO_INSTALL:-0}" != 1 ]]; then
  sudo=""
  if [[ "$(id -u)" != 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq cmake ninja-build g++ python3 libbenchmark-dev
  for peer in libasio-dev qtbase5-dev; do
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$peer" ||
      echo "bench/run.sh: could not install $peer; its peer is skipped" >&2
  done
fi

cd "$root"
if [[ "$build" == "$root/build/bench" ]]; then
  cmake --preset bench
  cmake --build --preset bench --target qel_bench
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
    -DQEL_AO_BUILD_BENCH=ON -DQEL_AO_BUILD_TESTS=OFF -DQEL_AO_BUILD_DEMO=OFF
  cmake --build "$build" --target qel_bench
fi

echo "load: $(uptime)"
json="$build/bench/results.json"
"$build/bench/qel_bench" --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@"
echo
python3 "$root/bench/ratios.py" "$json"
echo
echo "JSON: $json"
