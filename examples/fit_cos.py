#!/usr/bin/env python3
"""Find phases whose signal-processing polynomial matches 0.5*cos(tau*x).

The phases are fitted with SciPy's L-BFGS-B; Trelvane.func_dorvel_gradA_map
supplies both the values A(x) and their derivatives with respect to every
reduced phase, so the loss and its exact gradient cost one call per step.

    python fit_cos.py                  # tau = 20, plot to fit_cos.png next to this file
    python fit_cos.py --tau 50 --png /tmp/cos50.png
    python fit_cos.py --save phases.txt   # keep the reduced phases
    python fit_cos.py --quiet --no-plot   # exit code tells pass/fail

Exit code 0 if the maximum error on [-1, 1] is at most --tol, 1 otherwise.
"""
import argparse
import os
import sys
import time

import numpy as np
from scipy.optimize import minimize
from scipy.special import jv

import Trelvane


def signal_matrices(x):
    """W(x) = [[x, i sqrt(1-x^2)], [i sqrt(1-x^2), x]] as an (m, 2, 2) array."""
    x = np.asarray(x, dtype=float)
    s = 1j * np.sqrt(np.clip(1.0 - x * x, 0.0, None))  # clip: x = +-1 exactly
    w = np.empty((x.size, 2, 2), dtype=np.complex128)
    w[:, 0, 0] = x
    w[:, 1, 1] = x
    w[:, 0, 1] = s
    w[:, 1, 0] = s
    return w


def choose_degree(tau, eps=1e-16):
    """Smallest even d whose Chebyshev truncation of 0.5*cos(tau*x) errs < eps.

    Jacobi-Anger: cos(tau*x) = J_0(tau) + 2 sum_k (-1)^k J_2k(tau) T_2k(x),
    and |T_k| <= 1, so the truncation error of 0.5*cos is at most the tail
    sum of |J_2k(tau)|.  Past k ~ tau the Bessel values fall off faster than
    geometrically, so a finite window of the tail is enough.
    """
    d = 0
    while True:
        tail = np.abs(jv(np.arange(d + 2, d + 202, 2), tau)).sum()
        if tail < eps:
            return d
        d += 2


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tau", type=float, default=20.0, help="frequency (default 20)")
    ap.add_argument("--degree", type=int, help="even degree (default: from the Bessel tail)")
    ap.add_argument("--tol", type=float, default=1e-12, help="max error allowed (default 1e-12)")
    ap.add_argument("--png", default=os.path.join(here, "fit_cos.png"), help="plot file")
    ap.add_argument("--save", metavar="FILE", help="write the reduced phases as text")
    ap.add_argument("--no-plot", action="store_true", help="do not write the plot")
    ap.add_argument("--quiet", action="store_true", help="no loss trace")
    args = ap.parse_args()

    tau = args.tau
    d = args.degree if args.degree is not None else choose_degree(tau)
    if d < 0 or d % 2:
        ap.error("--degree must be even and >= 0 (cos is even)")
    n = d // 2 + 1  # reduced phases for even degree d = 2n - 2
    parity = 0

    def target(x):
        return 0.5 * np.cos(tau * x)

    # Positive-half Chebyshev nodes: an even target is fixed by x >= 0 alone.
    k = np.arange(1, n + 1)
    x = np.cos((2 * k - 1) * np.pi / (4 * n))
    w = signal_matrices(x)
    f = target(x)

    def loss_and_grad(phi):
        dA, A = Trelvane.func_dorvel_gradA_map(phi, w, parity)
        r = A - f
        return 0.5 * np.mean(r * r), (r @ dA) / r.size

    # phi_0 = pi/4 and the rest 0 make A(x) = 0 identically (U(0,0) = i T_d(x)),
    # a neutral start from which this fit converges in about twenty steps.
    phi0 = np.zeros(n)
    phi0[0] = np.pi / 4

    it = [0]

    def report(phi):
        it[0] += 1
        if not args.quiet and (it[0] % 10 == 0 or it[0] == 1):
            print("  iter %4d  loss %.3e" % (it[0], loss_and_grad(phi)[0]))

    print("tau = %g, degree %d, %d reduced phases, %d nodes" % (tau, d, n, n))
    t0 = time.perf_counter()
    # The loss falls to ~1e-32 at convergence, far below any default
    # threshold, so both tolerances are set to let it run to machine precision;
    # it stops when the line search can no longer improve the loss.
    res = minimize(loss_and_grad, phi0, jac=True, method="L-BFGS-B", callback=report,
                   options={"ftol": 1e-30, "gtol": 1e-30, "maxiter": 20000, "maxfun": 40000})
    elapsed = time.perf_counter() - t0

    xs = np.linspace(-1.0, 1.0, 2001)
    A = Trelvane.func_dorvel_A_map(res.x, signal_matrices(xs), parity)
    err = np.abs(A - target(xs))
    max_err = err.max()

    print("stopped: %s" % res.message)
    print("iterations %d, loss evaluations %d, final loss %.3e" % (res.nit, res.nfev, res.fun))
    print("max |A(x) - f(x)| on %d points in [-1, 1]: %.3e" % (xs.size, max_err))
    print("time %.3f s" % elapsed)
    if args.save:
        np.savetxt(args.save, res.x, fmt="%.17g", header="tau %g degree %d parity %d" % (tau, d, parity))
        print("phases written to %s" % args.save)

    if not args.no_plot:
        try:
            import matplotlib
            matplotlib.use("Agg")  # no display needed
            import matplotlib.pyplot as plt
        except ImportError:
            print("matplotlib not importable: plot skipped (pip install matplotlib)")
        else:
            fig, (ax1, ax2) = plt.subplots(2, 1, sharex=True, figsize=(7, 6.5))
            ax1.plot(xs, target(xs), "k-", lw=3, alpha=0.35, label="target 0.5 cos(%g x)" % tau)
            ax1.plot(xs, A, "r--", lw=1, label="A(x), degree %d" % d)
            ax1.plot(x, f, "b.", label="fitting nodes")
            # Above the axes: the curve fills the whole plot area.
            ax1.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=3, fontsize=8,
                       frameon=False)
            ax1.set_ylabel("A(x)")
            ax2.semilogy(xs, np.maximum(err, 1e-18), lw=0.8,  # floor: exact zeros break the log
                         label="|A(x) - f(x)| (exact zeros drawn at 1e-18)")
            ax2.axhline(args.tol, color="gray", ls=":", label="tolerance %.0e" % args.tol)
            ax2.set_ylim(top=max(args.tol, max_err) * 1e3)  # room for the legend
            ax2.legend(loc="upper right", fontsize=8)
            ax2.set_xlabel("x")
            ax2.set_ylabel("|A(x) - f(x)|")
            fig.tight_layout()
            fig.savefig(args.png, dpi=120)
            plt.close(fig)
            print("plot written to %s" % args.png)

    if not max_err <= args.tol:  # also catches NaN
        print("FAIL: max error %.3e above %.1e" % (max_err, args.tol))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
