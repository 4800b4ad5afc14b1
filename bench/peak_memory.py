#!/usr/bin/env python3
"""Peak resident memory of one Trelvane.func_dorvel_gradA_map call.

Run in a fresh process so nothing else has raised the high-water mark. The
inputs are built and the module imported first; the peak is read right before
the call and again after it, and the increase is compared with the size of the
two arrays the call returns (derivatives n_x*n_phi doubles, values n_x
doubles). On Linux the kernel's high-water mark is first reset to the current
resident size (/proc/self/clear_refs), so a transient peak from start-up
cannot hide part of the call's own.

The last line printed is one JSON object (bench.py parses it).

    python bench/peak_memory.py                 # 20000 points x 2000 phases
    python bench/peak_memory.py --nx 4000 --nphi 500 --threads 1 --max-ratio 1.15
"""
import argparse
import gc
import json
import resource
import sys

import numpy as np


def make_inputs(n_x, n_phi, seed=20240611):
    """Signal matrices W(x) at Chebyshev nodes of [-1, 1] and random reduced phases.

    W(x) = [[x, i sqrt(1-x^2)], [i sqrt(1-x^2), x]], returned as one complex128
    array of shape (n_x, 2, 2); the module takes it as the sequence of 2x2 matrices.
    """
    k = np.arange(n_x, dtype=np.float64)
    x = np.cos(np.pi * (k + 0.5) / n_x)
    s = np.sqrt(np.maximum(0.0, 1.0 - x * x))
    W = np.empty((n_x, 2, 2), dtype=np.complex128)
    W[:, 0, 0] = x
    W[:, 1, 1] = x
    W[:, 0, 1] = 1j * s
    W[:, 1, 0] = 1j * s
    rng = np.random.default_rng(seed)
    phi = rng.uniform(-np.pi, np.pi, n_phi)
    return phi, W


def _status_kib():
    """VmHWM and VmRSS in KiB from /proc/self/status, or None where absent."""
    out = {}
    try:
        with open("/proc/self/status") as f:
            for line in f:
                key = line.split(":", 1)[0]
                if key in ("VmHWM", "VmRSS"):
                    out[key] = int(line.split()[1])
    except OSError:
        return None
    return out if len(out) == 2 else None


def _maxrss_kib():
    r = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # macOS reports bytes, Linux KiB.
    return r // 1024 if sys.platform == "darwin" else r


def _reset_peak():
    """Sets the kernel's peak RSS back to the current RSS (Linux >= 4.0)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def snapshot():
    st = _status_kib()
    return {
        "vm_hwm_kib": st["VmHWM"] if st else None,
        "vm_rss_kib": st["VmRSS"] if st else None,
        "ru_maxrss_kib": _maxrss_kib(),
    }


def measure(n_x, n_phi, parity=0, threads=None, reset=True, seed=20240611, warmup=False):
    import Trelvane

    limiter = None
    if threads is not None:
        from threadpoolctl import threadpool_limits
        limiter = threadpool_limits(limits=threads, user_api="openmp")

    if warmup:
        # Starts the OpenMP thread pool, a one-time cost not tied to the result size.
        wphi, wW = make_inputs(64, 4, seed)
        Trelvane.func_dorvel_gradA_map(wphi, wW, parity)
        del wphi, wW

    phi, W = make_inputs(n_x, n_phi, seed)
    gc.collect()

    reset_done = _reset_peak() if reset else False
    before = snapshot()
    grad, vals = Trelvane.func_dorvel_gradA_map(phi, W, parity)
    after = snapshot()

    if limiter is not None:
        limiter.restore_original_limits()

    if grad.shape != (n_x, n_phi) or vals.shape != (n_x,):
        raise SystemExit(f"unexpected result shapes {grad.shape}, {vals.shape}")
    result_bytes = grad.nbytes + vals.nbytes
    assert result_bytes == n_x * n_phi * 8 + n_x * 8

    # The kernel's VmHWM where it exists (reset above); ru_maxrss otherwise.
    key = "vm_hwm_kib" if before["vm_hwm_kib"] is not None else "ru_maxrss_kib"
    increase = (after[key] - before[key]) * 1024
    ratio = increase / result_bytes
    # Stricter view: the peak after against the resident size right before,
    # which equals the above when the reset worked.
    strict = None
    if before["vm_rss_kib"] is not None:
        strict = (after[key] - before["vm_rss_kib"]) * 1024 / result_bytes

    from threadpoolctl import threadpool_info
    omp = [i for i in threadpool_info() if i.get("user_api") == "openmp"]
    return {
        "n_x": n_x,
        "n_phi": n_phi,
        "parity": parity,
        "threads": omp[0]["num_threads"] if omp and threads is None else threads,
        "peak_source": key,
        "peak_reset_before_call": reset_done,
        "warmup_call": warmup,
        "before": before,
        "after": after,
        "result_bytes": result_bytes,
        "peak_increase_bytes": increase,
        "ratio": ratio,
        "ratio_vs_rss_before": strict,
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nx", type=int, default=20000, help="sample points (default 20000)")
    ap.add_argument("--nphi", type=int, default=2000, help="reduced phases (default 2000)")
    ap.add_argument("--parity", type=int, default=0, choices=(0, 1))
    ap.add_argument("--threads", type=int, default=None,
                    help="OpenMP threads for the call (default: the runtime's)")
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--no-reset", action="store_true",
                    help="do not reset the kernel's peak RSS before the call")
    ap.add_argument("--warmup", action="store_true",
                    help="make one tiny call first, so the thread pool start is not counted")
    ap.add_argument("--max-ratio", type=float, default=None,
                    help="exit 1 when the peak increase over the results' size exceeds this")
    args = ap.parse_args(argv)

    r = measure(args.nx, args.nphi, args.parity, args.threads, not args.no_reset, args.seed,
                args.warmup)
    mib = 1024.0 * 1024.0
    print(f"gradA {r['n_x']}x{r['n_phi']} parity {r['parity']}, threads {r['threads']}: "
          f"peak +{r['peak_increase_bytes'] / mib:.1f} MiB for {r['result_bytes'] / mib:.1f} MiB "
          f"of results, ratio {r['ratio']:.3f} "
          f"[{r['peak_source']}, reset {'yes' if r['peak_reset_before_call'] else 'no'}]")
    print(json.dumps(r), flush=True)
    if args.max_ratio is not None and not r["ratio"] <= args.max_ratio:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
