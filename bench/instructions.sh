#!/usr/bin/env bash
# Prints the instructions per call of each case of qel_bench_instructions, counted by callgrind
# with fair scheduling over a fixed number of calls (every thread of the process, user space
# only). Counts are steady from run to run, unlike times on a shared machine.
#
#   bench/instructions.sh [BUILD_DIR [N]]     # default build/bench, N = 20000
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
n="${2:-20000}"
binary="$build/bench/qel_bench_instructions"
if [[ ! -x "$binary" ]] || ! command -v valgrind >/dev/null; then
  echo "bench/instructions.sh: needs valgrind and $binary (built when valgrind/callgrind.h is found)" >&2
  exit 1
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
echo "| Case | instructions per call |"
echo "|---|---:|"
for case in posted std::promise floor notify notify-postFunction direct virtual; do
  file="$out/${case//:/_}.out"
  valgrind --tool=callgrind --instr-atstart=no --fair-sched=yes --callgrind-out-file="$file" \
    "$binary" "$case" "$n" >/dev/null 2>"$out/log"
  total="$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$file" | head -1)"
  [[ -n "$total" ]] || total="$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$file" | head -1)"
  awk -v c="$case" -v t="$total" -v n="$n" 'BEGIN { printf "| %s | %.0f |\n", c, t / n }'
done
