#!/usr/bin/env bash
# Prints the instructions per call of each case of qel_bench_instructions, counted by callgrind
# with fair scheduling over a fixed number of calls (every thread of the process, user space
# only). Counts are steady from run to run, unlike times on a shared machine.
#
#   bench/instructions.sh [BUILD_DIR [N]]     # default build/bench, N = 20000
#   QEL_BENCH_COUNT_RUNS=5 bench/instructions.sh   # runs per case (default 3)
#   QEL_BENCH_COUNT_CASES="posted hop" bench/instructions.sh   # only these cases
#   QEL_BENCH_COUNT_BINARY=qel_bench_instructions_off bench/instructions.sh   # the registry without the check
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
n="${2:-20000}"
binary="$build/bench/${QEL_BENCH_COUNT_BINARY:-qel_bench_instructions}"
if [[ ! -x "$binary" ]] || ! command -v valgrind >/dev/null; then
  echo "bench/instructions.sh: needs valgrind and $binary (built when valgrind/callgrind.h is found)" >&2
  exit 1
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
runs="${QEL_BENCH_COUNT_RUNS:-3}"
echo "Each case $runs times; a run in which the caller slept on most calls counts the condition"
echo "variable's (or futex's) sleep and wake, one in which it found most results ready does not."
echo
echo "| Case | instructions per call, each run | caller slept per call, each run |"
echo "|---|---:|---:|"
declare -A medianSlept
read -r -a cases <<<"${QEL_BENCH_COUNT_CASES:-posted hop std::promise floor notify notify-postFunction direct virtual}"
for case in "${cases[@]}"; do
  counts=()
  slept=()
  for ((run = 0; run < runs; ++run)); do
    file="$out/${case//:/_}.$run.out"
    line="$(valgrind --tool=callgrind --instr-atstart=no --fair-sched=yes --callgrind-out-file="$file" \
      "$binary" "$case" "$n" 2>"$out/log")"
    total="$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$file" | head -1)"
    [[ -n "$total" ]] || total="$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$file" | head -1)"
    counts+=("$(awk -v t="$total" -v n="$n" 'BEGIN { printf "%.0f", t / n }')")
    slept+=("$(awk '{ printf "%.2f", $4 }' <<<"$line")")
  done
  echo "| $case | ${counts[*]} | ${slept[*]} |"
  # The run with the median count stands for the case in the budget below.
  median="$(for ((run = 0; run < runs; ++run)); do echo "${counts[$run]} $run"; done | sort -n | awk -v m=$((runs / 2)) 'NR == m + 1 { print $2 }')"
  cp "$out/${case//:/_}.$median.out" "$out/${case//:/_}.median.out"
  medianSlept["$case"]="${slept[$median]}"
done

# The step-by-step budget of the posted call, from the median run of each case.
if [[ -f "$out/posted.median.out" && -f "$out/std__promise.median.out" && -f "$out/floor.median.out" ]] &&
  command -v callgrind_annotate >/dev/null; then
  echo
  echo "Median runs: caller slept per call ${medianSlept[posted]} (posted), ${medianSlept[std::promise]} (std::promise), ${medianSlept[floor]} (floor)."
  echo
  python3 "$root/bench/budget.py" "$n" "$out/posted.median.out" "$out/std__promise.median.out" "$out/floor.median.out"
fi
