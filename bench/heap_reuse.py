#!/usr/bin/env python3
"""Derivative timings when the C library keeps freed results for reuse.

A derivatives array above glibc's mmap threshold (32 MB at most) is mapped
fresh for every call and unmapped when freed, so each call's result pages are
faulted in and zeroed by the kernel again. Started with
MALLOC_MMAP_THRESHOLD_ set high, the process takes such arrays from its heap
and reuses the pages of the previous result instead. This script times
func_dorvel_gradA_map on one thread and on all threads under whatever
environment it is started with; bench.py starts it once with the variable set.

The last line printed is one JSON object (bench.py parses it).

    MALLOC_MMAP_THRESHOLD_=4294967296 python bench/heap_reuse.py --sizes 4000x2000
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from peak_memory import make_inputs  # noqa: E402
from script_args import parse_sizes, sized_parser  # noqa: E402
from timing import SPIN_SETTLE_S, timed_runs  # noqa: E402

import Trelvane  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402


def main(argv=None):
    args = sized_parser(__doc__, min_time=0.75).parse_args(argv)
    f = Trelvane.func_dorvel_gradA_map
    out = {"env": {k: v for k, v in os.environ.items() if k.startswith("MALLOC_")}, "sizes": []}
    for nx, nphi in parse_sizes(args.sizes):
        phi, W = make_inputs(nx, nphi, args.seed)
        with threadpool_limits(limits=1, user_api="openmp"):
            f(phi, W, args.parity)
            one = timed_runs(lambda: f(phi, W, args.parity), args.min_time, 3, 2000, 8.0)
        f(phi, W, args.parity)
        every = timed_runs(lambda: f(phi, W, args.parity), args.min_time, 3, 2000, 8.0)
        time.sleep(SPIN_SETTLE_S)
        for t in (one, every):
            t.pop("all_s")
        out["sizes"].append({"n_x": nx, "n_phi": nphi, "module_1t": one, "module": every,
                             "speedup": one["median_s"] / every["median_s"]})
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
