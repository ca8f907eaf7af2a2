#!/usr/bin/python3
"""Tables of bench_repair's JSON output (medians of repetitions) against the
raster floor of the same run:

    build/bench/bench_repair --benchmark_filter='^(process_lines|repair|render|trim|passes|topology|raster_floor|peak_memory)/' \\
        --benchmark_repetitions=3 --benchmark_out=bench.json --benchmark_out_format=json
    bench/summarise.py bench.json

Prints two Markdown tables (one thread; eight threads) and the figures the
targets name: call / floor on the real drawings (median and worst), the
call with eight threads at 1M against the single-threaded floor, peak
memory with eight threads against one, and the growth from 100k to 1M.
"""
import json
import re
import statistics
import sys


def medians(path):
    with open(path) as f:
        report = json.load(f)
    runs = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        # Workloads of one iteration carry it in their name.
        name = re.sub(r"/iterations:\d+", "", b.get("run_name", b["name"]))
        runs.setdefault(name, []).append(b)
    out = {}
    for name, rows in runs.items():
        agg = [r for r in rows if r.get("run_type") == "aggregate"]
        if agg:
            out[name] = agg[0]
        else:
            # One repetition, or aggregates left out: the median of the runs.
            first = dict(rows[0])
            first["real_time"] = statistics.median(r["real_time"] for r in rows)
            for key in ("peak_growth_bytes",):
                if key in first:
                    first[key] = statistics.median(r[key] for r in rows)
            out[name] = first
    return report.get("context", {}), out


def ms(row):
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[row.get("time_unit", "ns")]
    return row["real_time"] * unit


def main():
    context, rows = medians(sys.argv[1])
    names = []
    for name in rows:
        if name.startswith("raster_floor/"):
            names.append(name.split("/", 1)[1])

    def get(kind, w, suffix=""):
        row = rows.get(f"{kind}/{w}{suffix}")
        return None if row is None else ms(row)

    def peak(w, suffix):
        row = rows.get(f"peak_memory/{w}{suffix}")
        return None if row is None else row.get("peak_growth_bytes")

    def fmt(x, digits=3):
        if x is None:
            return ""
        return f"{x:.{digits}g}" if abs(x) < 1000 else f"{x:,.0f}".replace(",", " ")

    def ratio(a, b):
        return None if a is None or b is None or b == 0 else a / b

    load = ", ".join(f"{x:.1f}" for x in context.get("load_avg", []))
    print(f"load average at the start {load}; {context.get('num_cpus')} cpus\n")
    print("| workload | segments | floor ms | cold floor ms | call ms | call / floor | call / cold floor | "
          "render | trim | passes | topology 1 t |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    real = []
    real_cold = []
    for w in names:
        floor = get("raster_floor", w)
        call = get("process_lines", w)
        seg = rows[f"raster_floor/{w}"].get("segments", 0)
        r = ratio(call, floor)
        cold = get("raster_floor_cold", w)
        if not w.startswith(("synth_", "long_lines")) and r is not None:
            real.append((r, w))
            if cold:
                real_cold.append((call / cold, w))
        print(f"| {w} | {seg:.0f} | {fmt(floor)} | {fmt(cold)} | {fmt(call)} | {fmt(r)} | {fmt(ratio(call, cold))} | "
              f"{fmt(ratio(get('render', w), floor))} | "
              f"{fmt(ratio(get('trim', w), floor))} | {fmt(ratio(get('passes', w), floor))} | "
              f"{fmt(ratio(get('topology', w, '/threads:1'), floor))} |")
    print("\n(stage columns: the stage's time over the single-threaded raster floor)\n")
    print("| workload | call 1 t / floor | call 8 t / floor | render 8 t / floor | trim 8 t / floor | "
          "topology 8 t / floor | call 1 t / 8 t | peak 1 t MB | peak 8 t MB | peak 8 t / 1 t |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for w in names:
        floor = get("raster_floor", w)
        c1 = get("repair", w, "/threads:1")
        c8 = get("repair", w, "/threads:8")
        p1 = peak(w, "/threads:1")
        p8 = peak(w, "/threads:8")
        print(f"| {w} | {fmt(ratio(c1, floor))} | {fmt(ratio(c8, floor))} | "
              f"{fmt(ratio(get('render', w, '/threads:8'), floor))} | {fmt(ratio(get('trim', w, '/threads:8'), floor))} | "
              f"{fmt(ratio(get('topology', w, '/threads:8'), floor))} | {fmt(ratio(c1, c8))} | "
              f"{fmt(None if p1 is None else p1 / 1e6)} | {fmt(None if p8 is None else p8 / 1e6)} | {fmt(ratio(p8, p1))} |")
    print()
    if real:
        real.sort()
        print(f"real drawings, call / floor (process_lines, 1 thread): median "
              f"{statistics.median(r for r, _ in real):.2f}, worst {real[-1][0]:.2f} ({real[-1][1]}), "
              f"best {real[0][0]:.2f} ({real[0][1]}), {len(real)} drawings")
    if real_cold:
        real_cold.sort()
        print(f"real drawings, call / cold floor: median {statistics.median(r for r, _ in real_cold):.2f}, "
              f"worst {real_cold[-1][0]:.2f} ({real_cold[-1][1]})")
    f1m = get("raster_floor", "synth_1M")
    print(f"synth_1M, call with 8 threads / single-threaded floor: {fmt(ratio(get('repair', 'synth_1M', '/threads:8'), f1m))}")
    print(f"synth_1M, call with 1 thread / floor: {fmt(ratio(get('process_lines', 'synth_1M'), f1m))}, "
          f"passes / floor: {fmt(ratio(get('passes', 'synth_1M'), f1m))}")
    worst = max((ratio(peak(w, '/threads:8'), peak(w, '/threads:1')) or 0.0, w) for w in names)
    print(f"peak memory 8 t / 1 t, worst: {worst[0]:.3f} ({worst[1]})")
    for kind in ("process_lines", "raster_floor", "passes", "trim", "render"):
        print(f"growth 100k -> 1M, {kind}: {fmt(ratio(get(kind, 'synth_1M'), get(kind, 'synth_100k')))}")
    print(f"growth 100k -> 1M, repair 8 t: "
          f"{fmt(ratio(get('repair', 'synth_1M', '/threads:8'), get('repair', 'synth_100k', '/threads:8')))}")


if __name__ == "__main__":
    main()
