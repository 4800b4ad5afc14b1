"""The benchmark's report: markdown tables on stdout, the whole run as JSON,
and with matplotlib a PNG of time per point against the number of phases."""
import json
import os

from agreement import TOL
from peers import PEERS


def fmt_time(s):
    if s is None:
        return "-"
    if s < 1e-3:
        return f"{s * 1e6:.1f} µs"
    if s < 1.0:
        return f"{s * 1e3:.2f} ms"
    return f"{s:.2f} s"


def fmt_ratio(r):
    if r is None:
        return "-"
    return f"{r:.0f}x" if r >= 100 else f"{r:.1f}x"


def strongest(t, keys):
    """(key, time) of the fastest of the peers `keys` measured in times t."""
    got = [(t[k]["median_s"], k) for k in keys if t.get(k)]
    if not got:
        return None, None
    best, key = min(got)
    return key, best


def md_row(cells):
    return "| " + " | ".join(cells) + " |"


def md_table(header, rows, out):
    print(md_row(header), file=out)
    print(md_row(["---"] * len(header)), file=out)
    for r in rows:
        print(md_row(r), file=out)


def print_table(results, meta, out):
    n = meta["module_threads"]
    time_cols = [("module_1t", "module 1 thread"), ("module", f"module {n} threads")]
    time_cols += [(k, label.replace("all threads", f"{n} threads")) for k, (label, _) in PEERS.items()
                  if any(r["times"].get(k) for r in results)]
    size = lambda r: f"{r['n_x']}×{r['n_phi']}"  # noqa: E731
    print("Median time per call:", file=out)
    print(file=out)
    md_table(["points × phases", "function"] + [c[1] for c in time_cols],
             [[size(r), r["func"]] + [fmt_time(r["times"][k]["median_s"]) if r["times"].get(k) else "-"
                                      for k, _ in time_cols] for r in results], out)
    print(file=out)
    print("The module against the strongest alternative (its time over the module's):", file=out)
    print(file=out)
    one_thread = [k for k, (_, one) in PEERS.items() if one]
    rows = []
    for r in results:
        t = r["times"]
        k1, b1 = strongest(t, one_thread)
        ka, ba = strongest(t, list(PEERS))
        rows.append([size(r), r["func"],
                     PEERS[k1][0] if k1 else "-",
                     fmt_ratio(b1 / t["module_1t"]["median_s"]) if k1 else "-",
                     PEERS[ka][0].replace("all threads", f"{n} threads") if ka else "-",
                     fmt_ratio(ba / t["module"]["median_s"]) if ka else "-",
                     f"{r['gflops']['module_1t']:.1f}", f"{r['gflops']['module']:.1f}",
                     f"{r['speedup']:.2f}x"])
    md_table(["points × phases", "function", "strongest on 1 thread", "its time / module 1 thread",
              f"strongest on up to {n} threads", f"its time / module {n} threads",
              "GF/s 1 thread", f"GF/s {n} threads", f"speed-up 1→{n}"], rows, out)
    print(file=out)
    print("Timed runs per median, and CPU seconds per wall second (cores kept busy):", file=out)
    print(file=out)
    md_table(["points × phases", "function"] + [c[1] for c in time_cols],
             [[size(r), r["func"]] + [f"{r['times'][k]['runs']} / {r['times'][k]['cores_busy']:.1f}"
                                      if r["times"].get(k) else "-" for k, _ in time_cols]
              for r in results], out)


def print_ceiling(ceil, results, out):
    if not ceil:
        return
    n = ceil["threads"]
    print(f"arithmetic ceiling (bench/ceiling.cpp, {ceil['bits']}-bit vectors, separate "
          f"multiplications and additions 28:24, median of {len(ceil['rounds'])} run(s)): "
          f"{ceil['gflops_1t']:.1f} GF/s on 1 thread, {ceil['gflops_all']:.1f} GF/s on {n}, "
          f"speed-up 1→{n} {ceil['speedup']:.2f}x", file=out)
    for r in results:
        if r["of_ceiling"]:
            print(f"  values {r['n_x']}×{r['n_phi']}: {100 * r['of_ceiling']['module_1t']:.0f} % of it "
                  f"on 1 thread, {100 * r['of_ceiling']['module']:.0f} % on {n}", file=out)
    print(file=out)


def print_overhead_memory(overhead, memory, out):
    if overhead:
        print("module values with 1 phase (input handling and call cost), all threads:", file=out)
        for o in overhead:
            a, l = o["array_input"]["median_s"], o["list_input"]["median_s"]
            print(f"  {o['n_x']:>6} points: (n_x,2,2) array {fmt_time(a)} ({a / o['n_x'] * 1e9:.0f} ns/point), "
                  f"list of 2x2 arrays {fmt_time(l)} ({l / o['n_x'] * 1e9:.0f} ns/point)", file=out)
    for m in memory:
        if "ratio" in m:
            mib = 1024.0 * 1024.0
            print(f"peak memory gradA {m['n_x']}x{m['n_phi']}, {m['threads']} thread(s): "
                  f"+{m['peak_increase_bytes'] / mib:.1f} MiB for {m['result_bytes'] / mib:.1f} MiB "
                  f"of results, ratio {m['ratio']:.3f}", file=out)
        else:
            print(f"peak memory: failed ({m.get('error')})", file=out)


def print_heap_reuse(heap, results, out):
    if not heap:
        return
    if "sizes" not in heap:
        print(f"derivatives with freed results reused: failed ({heap.get('error')})", file=out)
        return
    env = " ".join(f"{k}={v}" for k, v in heap["env"].items())
    print(f"derivatives in a process started with {env} (freed results' pages reused instead of "
          f"faulted in afresh), against the table above:", file=out)
    by = {(r["n_x"], r["n_phi"]): r for r in results if r["func"] == "derivatives"}
    for h in heap["sizes"]:
        r = by.get((h["n_x"], h["n_phi"]))
        was = (f" (table: {fmt_time(r['times']['module_1t']['median_s'])} / "
               f"{fmt_time(r['times']['module']['median_s'])})") if r else ""
        print(f"  {h['n_x']}x{h['n_phi']}  1T {fmt_time(h['module_1t']['median_s'])}  "
              f"all {fmt_time(h['module']['median_s'])}{was}  1T->all {h['speedup']:.2f}x", file=out)


def plot(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8), sharey=False)
    styles = ("^-", "v--", "v-", "D--", "D-", "x:")
    series = [("module", "module (all threads)", "o-"), ("module_1t", "module (1 thread)", "s--")]
    series += [(k, label, st) for (k, (label, _)), st in zip(PEERS.items(), styles)]
    for ax, func in zip(axes, ("values", "derivatives")):
        rows = sorted((r for r in results if r["func"] == func), key=lambda r: r["n_phi"])
        for key, label, style in series:
            pts = [(r["n_phi"], r["times"][key]["median_s"] / r["n_x"])
                   for r in rows if r["times"].get(key)]
            if pts:
                ax.plot(*zip(*pts), style, label=label)
        for r in rows:
            ax.annotate(f"{r['n_x']}x{r['n_phi']}",
                        (r["n_phi"], r["times"]["module"]["median_s"] / r["n_x"]),
                        textcoords="offset points", xytext=(4, -12), fontsize=7)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("phases n_phi")
        ax.set_ylabel("median time per point [s]")
        ax.set_title(f"{'func_dorvel_A_map' if func == 'values' else 'func_dorvel_gradA_map'}")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle("Trelvane and its alternatives (labels: points x phases)")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def print_summary(doc, out):
    """The machine, the load, the peers left out and the agreement checks."""
    meta, checks = doc["meta"], doc["checks"]
    print(file=out)
    print(f"Trelvane benchmark, {meta['date']}", file=out)
    print(f"CPU {meta['cpu_model']}, {meta['cpu_count']} cores; Python {meta['python']}, "
          f"NumPy {meta['numpy']}, JAX {meta['jax'] or '-'}, Numba {meta['numba'] or '-'}"
          f"{' (' + meta['numba_threading_layer'] + ' threading layer)' if meta.get('numba_threading_layer') else ''}; "
          f"module OpenMP {(meta['module_openmp'] or {}).get('prefix')}, "
          f"{meta['module_threads']} threads", file=out)
    load = lambda k: ", ".join(f"{x:.2f}" for x in meta[k] or ())  # noqa: E731
    print(f"load average (1, 5, 15 min) at start {load('load_average_start')}, "
          f"at end {load('load_average_end')}", file=out)
    for n in doc["notes"]:
        print(n, file=out)
    for o in doc["jax_one_core"][:1]:
        print(f"JAX 1 thread: a process pinned to CPU {o['cpu']} with XLA_FLAGS={o['xla_flags']}",
              file=out)
    print(f"timed parity {doc['options']['parity']} in {doc['rounds']} round(s), runs pooled, "
          "median times", file=out)
    print(f"agreement with the module (tolerance {TOL:g}), over {len(checks)} comparisons:", file=out)
    for impl in dict.fromkeys(c["impl"] for c in checks):
        mine = [c for c in checks if c["impl"] == impl]
        same = sum(c["same_bits"] for c in mine)
        worst = max(c["max_abs_diff"] for c in mine)
        print(f"  {impl:<33} {same} of {len(mine)} results bit-identical, worst max |diff| {worst:.2e}",
              file=out)


def write_report(doc, json_path, png_path, out):
    """Prints the report of the run `doc` to `out` and writes it to
    json_path and png_path (each skipped where empty)."""
    meta, results = doc["meta"], doc["results"]
    print_summary(doc, out)
    print(file=out)
    print_table(results, meta, out)
    print(file=out)
    print_ceiling(doc["ceiling"], results, out)
    print_overhead_memory(doc["call_overhead"], doc["memory"], out)
    print_heap_reuse(doc["heap_reuse"], results, out)
    if json_path:
        os.makedirs(os.path.dirname(os.path.abspath(json_path)), exist_ok=True)
        with open(json_path, "w") as f:
            json.dump(doc, f, indent=1, default=str)
        print(f"\nJSON: {json_path}", file=out)
    if png_path:
        if plot(results, png_path):
            print(f"PNG: {png_path}", file=out)
        else:
            print("PNG: matplotlib not installed, skipped", file=out)
