#!/usr/bin/env bash
# The wait registry at scale, with its cycle check compiled in and out, in one run: builds
# qel_bench_waits and qel_bench_waits_off, checks that the second one binds every reference to the
# registry to the build without the check, runs both in turns (each round runs both, the order
# swapped from round to round) and prints the medians and ratios (bench/waits_ratios.py), with the
# time spent inside the registry's functions per call (qel_bench_waits_timed, run once, x86 only),
# then, where valgrind is there, the instructions per call of a posted call and of a two-hop call
# with both builds.
#
#   bench/waits.sh [BUILD_DIR]               # default build/bench, configured with the bench preset
#   QEL_BENCH_WAITS_ROUNDS=10 bench/waits.sh # rounds (default 6)
#   QEL_BENCH_CPUS=0-7 bench/waits.sh        # on these processors only (taskset)
#
# Environment: QEL_BENCH_MIN_TIME (seconds per case and round, default 0.5), QEL_BENCH_NO_COUNTS=1
# (skip the callgrind counts). Extra arguments after BUILD_DIR go to both benchmark binaries.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
shift || true
rounds="${QEL_BENCH_WAITS_ROUNDS:-6}"
min_time="${QEL_BENCH_MIN_TIME:-0.5}"

cd "$root"
if [[ "$build" == "$root/build/bench" && ! -f "$build/build.ninja" ]]; then cmake --preset bench; fi
cmake --build "$build" --target qel_bench_waits qel_bench_waits_off
cmake --build "$build" --target qel_bench_waits_timed 2>/dev/null || true
cmake --build "$build" --target qel_bench_instructions qel_bench_instructions_off 2>/dev/null || true

# Every binding of a symbol of the registry (namespace qel::iface::ao::waits), from the binary and
# from every library, must go to the build the binary is meant to run with (but the timing
# library's own, which go on to the registry as it ships). `untimed`, when given, matches the
# symbols that the timing library does not time (the names of the snapshots), which bind to the
# registry as it ships.
check_bindings() {
  local binary="$1" library="$2" untimed="${3:-^$}" bindings wrong
  bindings="$(LD_BIND_NOW=1 LD_DEBUG=bindings "$build/bench/$binary" --benchmark_filter='^$' 2>&1 >/dev/null |
    grep '_ZN3qel5iface2ao5waits' | grep -v 'binding file [^ ]*/libqel_ao_waits_timed\.so\.1 ' |
    grep -Ev "$untimed" || true)"
  wrong="$(grep -v " to [^ ]*/$library \[" <<<"$bindings" || true)"
  if [[ -z "$bindings" || -n "$wrong" ]]; then
    echo "bench/waits.sh: $binary does not bind the registry to $library:" >&2
    echo "${wrong:-no binding of the registry at all}" >&2
    exit 1
  fi
  echo "$binary: $(wc -l <<<"$bindings") bindings of the registry's symbols, all to $library"
}
check_bindings qel_bench_waits libqel_ao_waits.so.1
check_bindings qel_bench_waits_off libqel_ao_waits_off.so.1
timed=0
if [[ -x "$build/bench/qel_bench_waits_timed" ]]; then
  check_bindings qel_bench_waits_timed libqel_ao_waits_timed.so.1 'nameActiveObject|forgetName|forgetTraces|bindThread|forgetThread|waitsInFlight'
  timed=1
fi

pin=()
if [[ -n "${QEL_BENCH_CPUS:-}" ]]; then
  pin=(taskset -c "$QEL_BENCH_CPUS")
  echo "processors: $QEL_BENCH_CPUS"
fi

out="$build/bench/waits"
rm -rf "$out"
mkdir -p "$out"
echo "load: $(uptime)"
for ((round = 1; round <= rounds; ++round)); do
  order=(in off)
  ((round % 2 == 0)) && order=(off in)
  for variant in "${order[@]}"; do
    binary=qel_bench_waits
    [[ "$variant" == off ]] && binary=qel_bench_waits_off
    "${pin[@]}" "$build/bench/$binary" --benchmark_min_time="$min_time" \
      --benchmark_out="$out/waits-$variant-$round.json" --benchmark_out_format=json "$@" \
      >"$out/waits-$variant-$round.log" 2>&1 || {
      cat "$out/waits-$variant-$round.log" >&2
      exit 1
    }
  done
  echo "round $round of $rounds done, load: $(cut -d' ' -f1-3 /proc/loadavg)"
done
# Once more with every call into the registry timed, for where its time goes.
if [[ "$timed" == 1 ]]; then
  "${pin[@]}" "$build/bench/qel_bench_waits_timed" --benchmark_min_time="$min_time" --benchmark_filter='^Scale/' \
    --benchmark_out="$out/waits-timed.json" --benchmark_out_format=json "$@" >"$out/waits-timed.log" 2>&1 || {
    cat "$out/waits-timed.log" >&2
    exit 1
  }
fi
echo
python3 "$root/bench/waits_ratios.py" "$out"
echo
echo "JSON: $out"

if [[ "${QEL_BENCH_NO_COUNTS:-0}" != 1 && -x "$build/bench/qel_bench_instructions_off" ]] &&
  command -v valgrind >/dev/null; then
  for binary in qel_bench_instructions qel_bench_instructions_off; do
    echo
    echo "Instructions per call, $binary (callgrind):"
    QEL_BENCH_COUNT_BINARY="$binary" QEL_BENCH_COUNT_CASES="posted hop" "$root/bench/instructions.sh" "$build"
  done
fi
