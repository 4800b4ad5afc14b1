#!/usr/bin/env python3
"""Speed of Trelvane's two map functions against the strongest alternatives a
user would write: NumPy entry by entry with preallocated buffers, JAX, the
same per-point algorithm compiled with Numba, and NumPy with stacked matmuls.

    python bench/bench.py                 # full run
    python bench/bench.py --quick         # small sizes, short timings
    python bench/bench.py --sizes 2000x100,4000x2000 --no-jax

Every implementation is first checked against the module (to 1e-10, values
and derivatives, both parities where cheap; bit-identical results are
counted); any disagreement aborts the run. Then each (size, function) is
timed for the module on all OpenMP threads and on one, and for every peer:
JAX and Numba on all threads and on one (JAX's single-thread runs in a
process pinned to one core, jax_one_core.py). The cases are timed in rounds
whose runs are pooled, so that a slow spell of a shared machine falls on
every implementation alike. In the same run, ceiling.cpp measures the rate
at which the cores carry out separate multiplications and additions at the
width of the module's instruction-set path, peak_memory.py the peak memory
of one derivative call in a fresh process, and heap_reuse.py the large
derivative calls again with malloc keeping freed results.

GF/s counts every real multiplication and addition (or subtraction) of the
per-phase loops as the module carries them out, products with the +0 entries
of the phase matrices included: 52 per point per phase step for the values
(28 multiplications, 24 additions), 104 per point per step plus 36 per point
per phase for the derivatives. The few dozen done once per point are left out.

The report goes to stdout as markdown tables, to JSON
(bench/results/latest.json) and, with matplotlib, to a PNG of time per point
against the number of phases.

This file runs the comparison: the checks, the timing rounds, the rows of
results. The peers are in peers/ (numpy_peer.py, jax_peer.py,
numba_peer.py), the checks' arithmetic in agreement.py, the timed runs in
timing.py, the ceiling's build and runs in ceiling.py, the machine's
description in machine.py, the scripts run in fresh processes in
helper_runs.py, the tables, JSON and PNG in report.py.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from peak_memory import make_inputs  # noqa: E402  (same inputs in every script)

import Trelvane  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from agreement import TOL, Disagreement, abort_disagreement, check_cases, module_function  # noqa: E402
from ceiling import Ceiling  # noqa: E402
from helper_runs import HEAP_REUSE_MIN_BYTES, run_heap_reuse, run_jax_one_core, run_memory  # noqa: E402
from machine import collect_meta  # noqa: E402
from peers import PEERS, in_context, jax_peer, numba_peer, peer_calls  # noqa: E402
from report import write_report  # noqa: E402
from script_args import SEED, parse_sizes  # noqa: E402
from timing import SPIN_SETTLE_S, merge_runs, timed_runs  # noqa: E402

FULL_SIZES = [(64, 32), (2000, 100), (20000, 500), (4000, 2000)]
QUICK_SIZES = [(64, 32), (2000, 100)]
FULL_MEM = (20000, 2000)
QUICK_MEM = (4000, 500)
# Extra agreement cases: the smallest sequences and a few odd point counts.
EXTRA_CHECKS = [(1, 1), (7, 1), (9, 2), (33, 3), (64, 32), (257, 100)]


def flop_count(func, n_x, n_phi):
    """Real multiplications and additions of the per-phase loops (see above)."""
    if func == "values":
        return 52.0 * n_x * (n_phi - 1)
    return (104.0 * (n_phi - 1) + 36.0 * n_phi) * n_x


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes and short timings")
    ap.add_argument("--sizes", default=None,
                    help="comma-separated POINTSxPHASES, e.g. 64x32,2000x100")
    ap.add_argument("--repeat", type=int, default=None,
                    help="minimum timed runs per measurement (default 3; 2 with --quick)")
    ap.add_argument("--min-time", type=float, default=None,
                    help="seconds of timed runs per measurement (default 0.75; 0.2 with --quick)")
    ap.add_argument("--rounds", type=int, default=None,
                    help="time every case this many times, in turn, and pool the runs, so that a "
                         "slow spell of the machine does not fall on one implementation alone "
                         "(default 3; 1 with --quick)")
    ap.add_argument("--max-total", type=float, default=8.0,
                    help="stop repeating a slow measurement after this many seconds")
    ap.add_argument("--parity", type=int, default=0, choices=(0, 1),
                    help="parity of the timed calls (both are checked)")
    ap.add_argument("--mem-size", default=None,
                    help="POINTSxPHASES for peak_memory.py (default 20000x2000; 4000x500 with --quick)")
    ap.add_argument("--no-mem", action="store_true", help="skip the peak memory measurement")
    ap.add_argument("--no-heap-reuse", action="store_true",
                    help="skip the derivative timings with freed results kept by malloc")
    ap.add_argument("--json", default=os.path.join(HERE, "results", "latest.json"),
                    help="JSON output path ('' for none)")
    ap.add_argument("--png", default=os.path.join(HERE, "results", "latest.png"),
                    help="PNG output path ('' for none)")
    ap.add_argument("--no-jax", action="store_true", help="leave JAX out")
    ap.add_argument("--no-numba", action="store_true", help="leave Numba out")
    ap.add_argument("--no-ceiling", action="store_true",
                    help="do not build and run the arithmetic ceiling loop (ceiling.cpp)")
    ap.add_argument("--no-tuned", action="store_true",
                    help="leave out the hand-tuned entry-by-entry NumPy version")
    ap.add_argument("--seed", type=int, default=SEED)
    return ap.parse_args(argv)


def set_up_peers(args, log):
    """(JAX peer or None, Numba peer or None, notes on the peers left out)."""
    notes = []  # peers left out, and why
    jx = nb = None
    if args.no_jax:
        notes.append("JAX left out (--no-jax)")
    else:
        jx = jax_peer.setup()
        if jx is None:
            notes.append("JAX not installed: its columns are skipped (pip install jax)")
    if args.no_numba:
        notes.append("Numba left out (--no-numba)")
    else:
        nb, why = numba_peer.setup()
        if nb is None:
            notes.append(f"Numba not usable here ({why}): its columns are skipped")
    for n in notes:
        log(n)
    return jx, nb, notes


def time_case(t, func, calls, prepared, phi, W, parity, budget):
    """Times `func` at one size for every peer, then for the module on one
    thread and on all: one timed_runs result more in t[name] for each.
    budget: timed_runs' min_time, min_runs, max_runs and max_total."""
    fmod = module_function(func)
    for name, c in calls.items():
        f, sync = c[func], c["sync"]
        p, w = prepared[name]
        with in_context(c):
            out = f(p, w, parity)  # warm-up; compiled during the checks
            if sync is not None:
                sync(out)
            del out
            t.setdefault(name, []).append(timed_runs(lambda: f(p, w, parity), *budget, block=sync))
    time.sleep(SPIN_SETTLE_S)
    # The module last, one thread first: after a parallel call libomp's
    # idle workers spin for a while (KMP_BLOCKTIME), which would take
    # cores from whatever runs next and blur its CPU accounting.
    with threadpool_limits(limits=1, user_api="openmp"):
        fmod(phi, W, parity)  # warm-up (page faults)
        t.setdefault("module_1t", []).append(timed_runs(lambda: fmod(phi, W, parity), *budget))
    fmod(phi, W, parity)  # warm-up (thread pool start)
    t.setdefault("module", []).append(timed_runs(lambda: fmod(phi, W, parity), *budget))
    time.sleep(SPIN_SETTLE_S)


def time_input_cost(c, phi, W, parity, budget):
    """Cost of a call that does almost no arithmetic: one phase, same points.
    Shows the per-point price of taking the signal matrices in, as one
    (n_x, 2, 2) array and as a list of 2x2 arrays."""
    min_time, min_runs, max_runs, max_total = budget
    phi1 = phi[:1]
    W_list = list(W)
    c.setdefault("array_input", []).append(
        timed_runs(lambda: Trelvane.func_dorvel_A_map(phi1, W, parity),
                   min_time / 2, min_runs, max_runs, max_total))
    c.setdefault("list_input", []).append(
        timed_runs(lambda: Trelvane.func_dorvel_A_map(phi1, W_list, parity),
                   min_time / 2, min_runs, max_runs, max_total))


def compare(sizes, samples, parity, ceil):
    """One row per size and function: every implementation's pooled times,
    each peer's time over the module's, the module's GF/s and speed-up."""
    results = []
    for nx, nphi in sizes:
        for func in ("values", "derivatives"):
            t = {name: merge_runs(parts) for name, parts in samples[(nx, nphi, func)].items()}
            for name in PEERS:
                t.setdefault(name, None)
            flops = flop_count(func, nx, nphi)
            m_all, m_one = t["module"]["median_s"], t["module_1t"]["median_s"]
            ratio = {}
            for name in PEERS:
                ratio[f"{name}_vs_1t"] = t[name]["median_s"] / m_one if t[name] else None
                ratio[f"{name}_vs_all"] = t[name]["median_s"] / m_all if t[name] else None
            results.append({
                "n_x": nx, "n_phi": nphi, "func": func, "parity": parity,
                "flops": flops,
                "times": t,
                "ratio": ratio,
                "gflops": {"module": flops / m_all / 1e9, "module_1t": flops / m_one / 1e9},
                "speedup": m_one / m_all,
                "of_ceiling": ({"module_1t": flops / m_one / 1e9 / ceil["gflops_1t"],
                                "module": flops / m_all / 1e9 / ceil["gflops_all"]}
                               if ceil and func == "values" else None),
            })
    return results


def main(argv=None):
    args = parse_args(argv)
    sizes = parse_sizes(args.sizes) if args.sizes else (QUICK_SIZES if args.quick else FULL_SIZES)
    mem_size = (parse_sizes(args.mem_size)[0] if args.mem_size
                else (QUICK_MEM if args.quick else FULL_MEM))
    min_runs = args.repeat if args.repeat is not None else (2 if args.quick else 3)
    min_time = args.min_time if args.min_time is not None else (0.2 if args.quick else 0.75)
    max_runs = max(min_runs, 2000)

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    jx, nb, notes = set_up_peers(args, log)

    meta = collect_meta(jx, nb)
    log(f"CPU: {meta['cpu_model']}, {meta['cpu_count']} cores; module OpenMP: "
        f"{(meta['module_openmp'] or {}).get('prefix')} with {meta['module_threads']} threads; "
        f"numpy {meta['numpy']}, jax {meta['jax']}, numba {meta['numba']}; "
        f"load average {meta['load_average_start']}")

    calls = peer_calls(jx, nb, not args.no_tuned)

    # 1. Agreement, before any timing.
    log("checking agreement with the module (tolerance %g) ..." % TOL)
    try:
        checks = check_cases(EXTRA_CHECKS + sizes, args.parity, calls, args.seed, log)
    except Disagreement as exc:
        return abort_disagreement(exc)
    if nb is not None:
        meta["numba_threading_layer"] = nb["numba"].threading_layer()

    ceiling = None
    if not args.no_ceiling:
        log("building the arithmetic ceiling loop ...")
        ceiling = Ceiling(meta["module_threads"] or os.cpu_count(), 0.2 if args.quick else 0.5)
        if ceiling.error:
            notes.append(f"arithmetic ceiling not measured: {ceiling.error}")
            log(notes[-1])

    # 2. Timing, in rounds: every case is timed once per round and the runs of
    # all rounds are pooled, so that a slow spell of this (possibly shared)
    # machine falls on all implementations alike. Each round gets its share
    # of the time and run budgets.
    rounds = max(1, args.rounds if args.rounds is not None else (1 if args.quick else 3))
    r_time = min_time / rounds
    r_runs = max(1, -(-min_runs // rounds))
    r_total = args.max_total / rounds
    budget = (r_time, r_runs, max_runs, r_total)
    time.sleep(SPIN_SETTLE_S)
    samples = {}   # (nx, nphi, func) -> {implementation: [one timed_runs per round]}
    inputs_cost = {}  # nx -> {"array_input": [...], "list_input": [...]}
    jax_one_core = []  # how each round's one-core JAX process ran
    ceiling_runs = []  # GF/s of the ceiling loop, one entry per round
    for rnd in range(rounds):
        for nx, nphi in sizes:
            phi, W = make_inputs(nx, nphi, args.seed)
            prepared = {name: c["prepare"](phi, W) for name, c in calls.items()}
            for func in ("values", "derivatives"):
                log(f"timing {func} {nx}x{nphi} (round {rnd + 1} of {rounds}) ...")
                time_case(samples.setdefault((nx, nphi, func), {}), func, calls, prepared,
                          phi, W, args.parity, budget)
            time_input_cost(inputs_cost.setdefault(nx, {}), phi, W, args.parity, budget)
            del prepared
        if ceiling is not None and ceiling.exe:
            log(f"arithmetic ceiling (round {rnd + 1} of {rounds}) ...")
            ceiling_runs.append(ceiling.measure())
            time.sleep(SPIN_SETTLE_S)
        if jx is not None:
            log(f"timing JAX on one core (round {rnd + 1} of {rounds}) ...")
            one = run_jax_one_core(sizes, args.parity, rnd == 0, r_time, r_runs, r_total,
                                   args.seed, log)
            if "disagreement" in one:
                return abort_disagreement(one["disagreement"])
            if "times" in one:
                jax_one_core.append({k: v for k, v in one.items() if k != "times"})
                checks += one.get("checks", [])
                for key, tr in one["times"].items():
                    size, func = key.split(":")
                    nx, nphi = parse_sizes(size)[0]
                    samples[(nx, nphi, func)].setdefault("jax_1t", []).append(tr)
            elif not any(n.startswith("JAX on one core") for n in notes):
                notes.append(f"JAX on one core failed ({one.get('error')}): its column is skipped")

    ceil = ceiling.summary(ceiling_runs) if ceiling_runs else None
    if ceiling is not None:
        ceiling.remove()
    results = compare(sizes, samples, args.parity, ceil)
    overhead = [{"n_x": nx, **{k: merge_runs(v) for k, v in c.items()}}
                for nx, c in inputs_cost.items()]

    # 3. Peak memory in fresh processes, all threads and one.
    memory = []
    if not args.no_mem:
        for threads in (None, 1):
            log(f"peak memory gradA {mem_size[0]}x{mem_size[1]}"
                f"{'' if threads is None else ', 1 thread'} ...")
            memory.append(run_memory(mem_size[0], mem_size[1], args.parity, threads, log))

    # 4. The largest derivative results again, with the C library reusing freed pages.
    heap = None
    big = [(nx, nphi) for nx, nphi in sizes if nx * nphi * 8 > HEAP_REUSE_MIN_BYTES]
    if big and not args.no_heap_reuse:
        log("derivatives with freed results reused ...")
        heap = run_heap_reuse(big, args.parity, min_time, log)

    meta["load_average_end"] = os.getloadavg() if hasattr(os, "getloadavg") else None

    # 5. Report.
    doc = {"meta": meta, "options": vars(args), "rounds": rounds, "sizes": sizes, "checks": checks,
           "results": results, "call_overhead": overhead, "memory": memory, "heap_reuse": heap,
           "notes": notes,
           "jax_one_core": jax_one_core, "ceiling": ceil}
    write_report(doc, args.json, args.png, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
