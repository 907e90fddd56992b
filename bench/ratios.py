#!/usr/bin/env python3
"""Reads the JSON output of qel_bench and prints, per case, each variant's median time per call,
its allocations per call, its ratio to the floor and the library's ratio to it, as Markdown.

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
        name = re.sub(r"/real_time", "", b.get("run_name", b["name"]))
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "cv":
            spread[name] = b.get("real_time")
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        # Without repetitions there is one iteration entry per case; with them, take the median.
        if b.get("run_type") == "aggregate" or name not in runs:
            runs[name] = b
    return data.get("context", {}), runs, spread


def order(variant):
    """library first, then the floor, then the peers by name; thread counts ascending."""
    base, _, threads = variant.partition("/threads:")
    rank = 0 if base == "library" else 1 if base.startswith("library") else 2 if base == "floor" else 3
    return (int(threads or 0), rank, base)


def per_call_ns(b):
    if "items_per_second" in b and b["items_per_second"] > 0:
        return 1e9 / b["items_per_second"]
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def fmt(x):
    return "—" if x is None else ("%.3g" % x if x < 100 else "%.0f" % x)


def main():
    context, runs, spread = load(sys.argv[1])
    groups = {}
    for name, b in runs.items():
        group, _, variant = name.partition("/")
        groups.setdefault(group, {})[variant] = b

    print("| Case | Variant | ns per call | spread (cv) | allocs per call | switches per call "
          "| process CPU ns per call | ÷ floor | library ÷ this |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    known = ["RoundTrip", "ProxyRoundTrip", "Direct", "NotifyCaller", "NotifyDelivery", "Throughput",
             "Text1KiB", "Text1MiB", "List1000"]
    for group in sorted(groups, key=lambda g: (known.index(g) if g in known else len(known), g)):
        variants = groups[group]
        # Throughput has one library figure per thread count; compare like with like.
        def library_for(variant):
            suffix = variant[variant.index("/threads:"):] if "/threads:" in variant else ""
            return variants.get("library" + suffix)

        floor = variants.get("floor") or variants.get("floor/threads:1")
        for variant in sorted(variants, key=order):
            b = variants[variant]
            cost = per_call_ns(b)
            allocs = b.get("allocs_per_call")
            vs_floor = cost / per_call_ns(floor) if floor else None
            lib = library_for(variant)
            lib_ratio = per_call_ns(lib) / cost if lib and lib is not b else None
            switches = b.get("switches_per_call")
            cpu = b.get("process_cpu_ns_per_call")
            cv = spread.get(group + "/" + variant)
            print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                group, variant, fmt(cost), "—" if cv is None else "%.0f%%" % (100 * cv),
                "—" if allocs is None else "%.2f" % allocs,
                "—" if switches is None else "%.2f" % switches, fmt(cpu), fmt(vs_floor), fmt(lib_ratio)))

    print()
    direct = groups.get("Direct", {})
    if "library" in direct and "virtual" in direct:
        print("- Direct call through a wrapper minus the plain virtual call: %.2f ns" %
              (per_call_ns(direct["library"]) - per_call_ns(direct["virtual"])))
    rt = groups.get("RoundTrip", {}).get("library")
    nc = groups.get("NotifyCaller", {}).get("library")
    if rt and nc:
        print("- A posted notification's cost to its caller ÷ a posted round trip: %.3f" %
              (per_call_ns(nc) / per_call_ns(rt)))
    if context:
        print("- Run: %s, %s CPUs at %s MHz, load average %s, library build %s" % (
            context.get("date", "?"), context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"),
            context.get("load_avg", "?"), context.get("library_build_type", "?")))


if __name__ == "__main__":
    main()
