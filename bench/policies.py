#!/usr/bin/env python3
"""Reads the JSON files of interleaved policy runs (bench/policies.sh) and prints, per policy,
the median over runs of its time per round trip divided by the better of spin 0 and the fixed
spin in the same run, with the range, the fraction of calls on which the caller slept, and in how
many runs the default policy was no worse than that better one (within `tolerance`).

Usage: policies.py TOLERANCE DEFAULT_VARIANT results-1.json results-2.json ...
The variants are RoundTrip/library-adaptive@spin, RoundTrip/library-fixed@spin and
RoundTrip/library-nospin@sleep; DEFAULT_VARIANT names the one the default policy is."""
import json
import re
import statistics
import sys

POLICIES = {"adaptive": "library-adaptive@spin", "fixed": "library-fixed@spin", "spin 0": "library-nospin@sleep"}


def medians(path):
    with open(path) as f:
        data = json.load(f)
    times, slept = {}, {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
            continue
        name = re.sub(r"/iterations:\d+|/real_time", "", b.get("run_name", b["name"]))
        variant = name.partition("/")[2]
        times[variant] = b["real_time"]
        slept[variant] = b.get("caller_slept")
    return times, slept


def main():
    tolerance = float(sys.argv[1])
    default = sys.argv[2]
    runs = [medians(p) for p in sys.argv[3:]]
    runs = [r for r in runs if all(v in r[0] for v in POLICIES.values())]
    print("%d interleaved runs; each ratio is the policy's median round trip divided by the better of "
          "spin 0 and the fixed 50 µs spin in the same run (below 1: faster)." % len(runs))
    print()
    print("| Policy | ÷ better of spin 0 and fixed: median | range | ÷ spin 0: median | range "
          "| µs per call: median | caller slept: median | range |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for label, variant in POLICIES.items():
        vs_best = [t[variant] / min(t[POLICIES["fixed"]], t[POLICIES["spin 0"]]) for t, _ in runs]
        vs_zero = [t[variant] / t[POLICIES["spin 0"]] for t, _ in runs]
        us = [t[variant] / 1000 for t, _ in runs]
        sl = [s[variant] for _, s in runs if s.get(variant) is not None]
        mark = " (default)" if variant == default else ""
        print("| %s%s | %.2f | %.2f-%.2f | %.2f | %.2f-%.2f | %.1f | %.2f | %.2f-%.2f |" % (
            label, mark, statistics.median(vs_best), min(vs_best), max(vs_best), statistics.median(vs_zero),
            min(vs_zero), max(vs_zero), statistics.median(us), statistics.median(sl), min(sl), max(sl)))
    print()
    ok_best = sum(1 for t, _ in runs
                  if t[default] <= (1 + tolerance) * min(t[POLICIES["fixed"]], t[POLICIES["spin 0"]]))
    ok_zero = sum(1 for t, _ in runs if t[default] <= (1 + tolerance) * t[POLICIES["spin 0"]])
    print("The default (%s) was no worse than the better of spin 0 and the fixed spin in %d of %d runs, and "
          "no worse than spin 0 in %d of %d (no worse: within %.0f%%)." % (
              default, ok_best, len(runs), ok_zero, len(runs), 100 * tolerance))


if __name__ == "__main__":
    main()
