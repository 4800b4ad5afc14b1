#!/usr/bin/env python3
"""JAX on one core: the same timings as bench.py's JAX column, in a process
pinned to a single CPU before JAX is imported.

XLA sizes its thread pools when it starts, so the single-thread run needs a
process of its own: this one restricts its CPU affinity to one core (which
also bounds whatever threads XLA starts) and switches off XLA's multi-threaded
Eigen. The CPU time it used per wall second is reported with every timing, so
a run that kept more than one core busy shows.

The last line printed is one JSON object (bench.py parses it).

    python bench/jax_one_core.py --sizes 64x32,2000x100 --check
"""
import json
import os
import sys

from script_args import parse_sizes, sized_parser

XLA_ONE_THREAD = "--xla_cpu_multi_thread_eigen=false"


def pin_to_one_core():
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpus[-1]})
    flags = os.environ.get("XLA_FLAGS", "")
    if XLA_ONE_THREAD not in flags:
        os.environ["XLA_FLAGS"] = (flags + " " + XLA_ONE_THREAD).strip()
    return cpus[-1]


def main(argv=None):
    ap = sized_parser(__doc__, min_time=0.25)
    ap.add_argument("--min-runs", type=int, default=1)
    ap.add_argument("--max-total", type=float, default=8.0 / 3)
    ap.add_argument("--check", action="store_true",
                    help="compare with the module first (the sizes, both parities where cheap)")
    args = ap.parse_args(argv)

    cpu = pin_to_one_core()
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    # Only now, with the process pinned, may JAX (and the module) load.
    from agreement import Disagreement, check_cases
    from peak_memory import make_inputs
    from peers import jax_peer, peer_calls
    from timing import timed_runs

    jx = jax_peer.setup()
    if jx is None:
        print(json.dumps({"error": "JAX not installed"}))
        return 0
    sizes = parse_sizes(args.sizes)
    peer = peer_calls(jx, None, tuned=False)["jax"]
    out = {"cpu": cpu, "affinity": sorted(os.sched_getaffinity(0)),
           "xla_flags": os.environ["XLA_FLAGS"], "checks": [], "times": {}}
    if args.check:
        try:
            out["checks"] = check_cases(sizes, args.parity, {"jax_1t": peer}, args.seed,
                                        lambda msg: None)
        except Disagreement as exc:
            print(json.dumps({"disagreement": str(exc)}))
            return 2
    for nx, nphi in sizes:
        phi, W = make_inputs(nx, nphi, args.seed)
        p, w = peer["prepare"](phi, W)
        for func in ("values", "derivatives"):
            f = peer[func]
            peer["sync"](f(p, w, args.parity))
            t = timed_runs(lambda: f(p, w, args.parity), args.min_time, args.min_runs,
                           2000, args.max_total, block=peer["sync"])
            out["times"][f"{nx}x{nphi}:{func}"] = t
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
