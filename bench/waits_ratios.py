#!/usr/bin/env python3
"""Reads the JSON files that bench/waits.sh writes (waits-in-R.json and waits-off-R.json for
rounds R, the check compiled in and out) and prints, as Markdown, the medians over the rounds of
each case for both builds and their ratios:

- Scale/active_objects:N: calls per second, in ÷ out (of the medians of each build's rounds; and
  of each round, both builds' runs of that round set side by side: their median and range), process
  CPU and allocations per call;
- RegisterAndRemove/threads:T: registrations per second of all threads together, each thread
  count ÷ one thread, and the processor time of one registration and removal.

Usage: waits_ratios.py DIR"""
import glob
import json
import os
import re
import statistics
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        runs[re.sub(r"/real_time", "", b.get("run_name", b["name"]))] = b
    return data.get("context", {}), runs


def rounds(directory, variant):
    """{round: runs} of one build."""
    found = {}
    for path in glob.glob(os.path.join(directory, "waits-%s-*.json" % variant)):
        number = int(re.search(r"-(\d+)\.json$", path).group(1))
        found[number] = load(path)
    return found


def fmt(x, digits=3):
    if x is None:
        return "—"
    if abs(x) >= 1e9:
        return "%.*gG" % (digits, x / 1e9)
    if abs(x) >= 1e6:
        return "%.*gM" % (digits, x / 1e6)
    if abs(x) >= 1e4:
        return "%.*gk" % (digits, x / 1e3)
    return "%.*g" % (digits, x) if abs(x) < 100 else "%.0f" % x


def median_of(rs, name, key):
    values = [runs[name][key] for _, runs in rs.values() if name in runs and key in runs[name]]
    return statistics.median(values) if values else None


def name_key(name):
    group, _, rest = name.partition("/")
    number = re.search(r"(\d+)", rest)
    return (group != "Scale", int(number.group(1)) if number else 0)


def main():
    directory = sys.argv[1]
    on, off = rounds(directory, "in"), rounds(directory, "off")
    if not on or not off:
        sys.exit("waits_ratios.py: no waits-in-*.json or waits-off-*.json in %s" % directory)
    names = sorted({n for _, runs in on.values() for n in runs}, key=name_key)
    paired = sorted(set(on) & set(off))

    print("Medians of %d rounds per build (each round runs both builds, in turns); `in` is the "
          "registry as it ships, `out` the same source built with QEL_AO_WAITS_CHECK_OFF." % len(paired))
    print()
    print("| Case | calls/s in | calls/s out | in ÷ out | each round's in ÷ out: median, range | "
          "process CPU ns/call in / out | allocs/call in / out |")
    print("|---|---:|---:|---:|---|---:|---:|")
    worst = None
    for name in (n for n in names if n.startswith("Scale/")):
        rate_in, rate_out = median_of(on, name, "items_per_second"), median_of(off, name, "items_per_second")
        ratio = rate_in / rate_out if rate_in and rate_out else None
        per_round = [on[r][1][name]["items_per_second"] / off[r][1][name]["items_per_second"]
                     for r in paired if name in on[r][1] and name in off[r][1]]
        spread = "%.2f, %.2f to %.2f" % (statistics.median(per_round), min(per_round),
                                          max(per_round)) if per_round else "—"
        worst = ratio if worst is None or (ratio is not None and ratio < worst) else worst
        print("| %s | %s | %s | %s | %s | %s / %s | %s / %s |" % (
            name.replace("/threads:64", ""), fmt(rate_in), fmt(rate_out), "%.3f" % ratio if ratio else "—", spread,
            fmt(median_of(on, name, "process_cpu_ns_per_call")), fmt(median_of(off, name, "process_cpu_ns_per_call")),
            "%.2f" % median_of(on, name, "allocs_per_call"), "%.2f" % median_of(off, name, "allocs_per_call")))
    print()
    print("| Case | registrations/s in | ÷ 1 thread | ns per registration and removal, per thread (CPU) "
          "| registrations/s out | allocs/call in |")
    print("|---|---:|---:|---:|---:|---:|")
    single = median_of(on, "RegisterAndRemove/threads:1", "items_per_second")
    wide = None
    for name in (n for n in names if n.startswith("RegisterAndRemove/")):
        rate = median_of(on, name, "items_per_second")
        if name.endswith("/threads:32"):
            wide = rate
        print("| %s | %s | %s | %s | %s | %.2f |" % (
            name, fmt(rate), "%.2f" % (rate / single) if rate and single else "—",
            fmt(median_of(on, name, "process_cpu_ns_per_call")), fmt(median_of(off, name, "items_per_second")),
            median_of(on, name, "allocs_per_call")))
    timed_path = os.path.join(directory, "waits-timed.json")
    if os.path.exists(timed_path):
        context, timed = load(timed_path)
        print()
        print("Time inside the registry per call (qel_bench_waits_timed: every call into it timed with the "
              "time-stamp counter, %s ns of timing overhead taken off each; calls held up over 20 µs, "
              "the thread descheduled, left out and counted):" % fmt(float(
                  context.get("wait_registry_timer_overhead_ns", "nan"))))
        print()
        functions = (("mark", "RunningItem()"), ("unmark", "~RunningItem()"), ("beginWait", "beginWait"),
                     ("endWait", "endWait"), ("leaveWait", "leaveWait"))
        print("| Case | calls/s | " + " | ".join("%s ns (calls)" % label for _, label in functions) +
              " | registry ns | ÷ process CPU | held up per call |")
        print("|---|---:|" + "---:|" * len(functions) + "---:|---:|---:|")
        for name in sorted((n for n in timed if n.startswith("Scale/")), key=name_key):
            b = timed[name]
            cells = ["%s (%s)" % (fmt(b.get(f + "_ns_per_call")), fmt(b.get(f + "_per_call"), 2))
                     for f, _ in functions]
            held = sum(b.get(f + "_held_per_call", 0) for f, _ in functions)
            print("| %s | %s | %s | %s | %.2f%% | %.1e |" % (
                name.replace("/threads:64", ""), fmt(b["items_per_second"]), " | ".join(cells),
                fmt(b["registry_ns_per_call"]), 100 * b["registry_ns_per_call"] / b["process_cpu_ns_per_call"],
                held))
        print()
        print("The same by thread, ns per call of each function (the mark and the edge are the "
              "registry's writes; X's thread makes the registered wait, Y's ends it):")
        print()
        columns = (("X", "mark"), ("X", "beginWait"), ("X", "leaveWait"), ("X", "unmark"), ("Y", "mark"),
                   ("Y", "endWait"), ("Y", "unmark"), ("clients", "beginWait"), ("clients", "leaveWait"))
        print("| Case | " + " | ".join("%s: %s" % c for c in columns) + " |")
        print("|---|" + "---:|" * len(columns))
        for name in sorted((n for n in timed if n.startswith("Scale/")), key=name_key):
            b = timed[name]
            print("| %s | %s |" % (name.replace("/threads:64", ""), " | ".join(
                fmt(b.get("%s_%s_ns" % c)) for c in columns)))
    print()
    for label, rs in (("in", on), ("out", off)):
        calls = sum(b["iterations"] for _, runs in rs.values()
                    for n, b in runs.items() if n.startswith("Scale/"))
        refused = sum(b.get("refused", 0) for _, runs in rs.values()
                      for n, b in runs.items() if n.startswith("Scale/"))
        print("- Scale, check %s: %d calls made over the rounds, %d refused (none is a cycle)" % (
            label, calls, refused))
    if worst is not None:
        print("- Scale, in ÷ out at the worst size: %.3f (goal: at least 0.95 at every size): %s" % (
            worst, "met" if worst >= 0.95 else "missed"))
    if single and wide:
        print("- RegisterAndRemove, 32 threads ÷ 1 thread: %.2f (goal: at least 1): %s" % (
            wide / single, "met" if wide >= single else "missed"))
    context = on[min(on)][0]
    loads = [c.get("load_avg", ["?"])[0] for c, _ in list(on.values()) + list(off.values())]
    if context:
        print("- Run: %s, %s CPUs at %s MHz, 1-minute load average from %s to %s over the rounds" % (
            context.get("date", "?"), context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"),
            fmt(min(loads)), fmt(max(loads))))


if __name__ == "__main__":
    main()
