#!/usr/bin/env python3
"""Reads the JSON output of qel_bench and prints, per case, each variant's median time per call,
its ratio to the floor of its own kind (a variant named "...@spin" is divided by "floor@spin",
"...@sleep" by "floor@sleep") and the counters that explain it, as Markdown.

Usage: ratios.py results.json
Ratios are of time per call (for throughput and delivery cases: the inverse of items per second),
so below 1 means faster than the reference it is divided by."""
import json
import re
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs, spread = {}, {}
    for b in data["benchmarks"]:
        name = re.sub(r"/iterations:\d+|/real_time", "", b.get("run_name", b["name"]))
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "cv":
            spread[name] = b.get("real_time")
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        # Without repetitions there is one iteration entry per case; with them, take the median.
        if b.get("run_type") == "aggregate" or name not in runs:
            runs[name] = b
    return data.get("context", {}), runs, spread


def kind(variant):
    """The kind of floor a variant is divided by: the name's "@spin" or "@sleep" suffix."""
    base = variant.partition("/threads:")[0]
    return base.rpartition("@")[2] if "@" in base else None


def order(variant):
    """library first, then the floors, then the peers by name; thread counts ascending."""
    base, _, threads = variant.partition("/threads:")
    name = base.partition("@")[0]
    rank = 0 if name == "library" else 1 if name.startswith("library") else 2 if name == "floor" else 3
    return (int(threads or 0), rank, base)


def per_call_ns(b):
    if "items_per_second" in b and b["items_per_second"] > 0:
        return 1e9 / b["items_per_second"]
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def fmt(x):
    return "—" if x is None else ("%.3g" % x if x < 100 else "%.0f" % x)


def counter(b, name, scale=1.0, digits=None):
    x = b.get(name)
    if x is None:
        return "—"
    return ("%%.%df" % digits) % (x * scale) if digits is not None else fmt(x * scale)


def main():
    context, runs, spread = load(sys.argv[1])
    groups = {}
    for name, b in runs.items():
        group, _, variant = name.partition("/")
        groups.setdefault(group, {})[variant] = b

    print("Like for like: each row is divided by the floor of its own kind (`@spin`: the executor "
          "spins up to 50 µs before it sleeps; `@sleep`: it sleeps at once); the caller sleeps in "
          "every row. `slept` is the fraction of calls on which the caller slept (in Sparse it "
          "includes the timed sleep between calls, so 2 means every call); CPU columns are ns per "
          "call (Idle: executor ns over one idle second).")
    print()
    print("| Case | Variant | ns per call | spread (cv) | ÷ floor of its kind | slept | caller CPU "
          "| executor CPU | process CPU | allocs | switches |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    known = ["RoundTrip", "Sparse", "Idle", "ProxyRoundTrip", "Direct", "NotifyCaller", "NotifyDelivery",
             "Throughput", "Text1KiB", "Text1MiB", "List1000"]
    for group in sorted(groups, key=lambda g: (known.index(g) if g in known else len(known), g)):
        variants = groups[group]
        for variant in sorted(variants, key=order):
            b = variants[variant]
            cost = per_call_ns(b)
            k = kind(variant)
            threads = variant[variant.index("/threads:"):] if "/threads:" in variant else ""
            floor = None
            if k and group not in ("Sparse", "Idle"):
                floor = variants.get("floor@" + k + threads)
            vs_floor = cost / per_call_ns(floor) if floor else None
            cv = spread.get(group + "/" + variant)
            if group == "Idle":
                print("| %s | %s | — | — | — | — | — | %s | — | — | — |" % (
                    group, variant, counter(b, "executor_cpu_ns_per_idle_s")))
                continue
            print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                group, variant, fmt(cost), "—" if cv is None else "%.0f%%" % (100 * cv), fmt(vs_floor),
                counter(b, "caller_slept", digits=2), counter(b, "caller_cpu_ns_per_call"),
                counter(b, "executor_cpu_ns_per_call"), counter(b, "process_cpu_ns_per_call"),
                counter(b, "allocs_per_call", digits=2), counter(b, "switches_per_call", digits=2)))

    print()

    def get(group, variant):
        return groups.get(group, {}).get(variant)

    rt = groups.get("RoundTrip", {})
    lib, fixed, nospin = rt.get("library@spin"), rt.get("library-fixed@spin"), rt.get("library-nospin@sleep")
    if lib and fixed and nospin:
        best = min(per_call_ns(fixed), per_call_ns(nospin))
        print("- Round trip, adaptive spin ÷ the better fixed setting (50 µs: %s ns, none: %s ns): %.2f" % (
            fmt(per_call_ns(fixed)), fmt(per_call_ns(nospin)), per_call_ns(lib) / best))
    sl, sn = get("Sparse", "library@spin"), get("Sparse", "library-nospin@sleep")
    if sl and sn and sn.get("process_cpu_ns_per_call"):
        print("- Sparse traffic, process CPU per call, adaptive ÷ no spin: %.2f (fixed 50 µs ÷ no spin: %s)" % (
            sl["process_cpu_ns_per_call"] / sn["process_cpu_ns_per_call"],
            fmt(get("Sparse", "library-fixed@spin")["process_cpu_ns_per_call"] / sn["process_cpu_ns_per_call"])
            if get("Sparse", "library-fixed@spin") else "—"))
    direct = groups.get("Direct", {})
    if "library" in direct and "virtual" in direct:
        print("- Direct call through a wrapper minus the plain virtual call: %.2f ns" %
              (per_call_ns(direct["library"]) - per_call_ns(direct["virtual"])))
    nc = get("NotifyCaller", "library")
    if lib and nc:
        print("- A posted notification's cost to its caller ÷ a posted round trip: %.3f" %
              (per_call_ns(nc) / per_call_ns(lib)))
    if context:
        print("- Run: %s, %s CPUs at %s MHz, load average %s, library build %s" % (
            context.get("date", "?"), context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"),
            context.get("load_avg", "?"), context.get("library_build_type", "?")))


if __name__ == "__main__":
    main()
