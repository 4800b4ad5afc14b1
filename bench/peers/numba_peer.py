"""Numba: the module's per-point algorithm, compiled, prange over the points.
Every complex product is written out as (ac - bd) + (ad + bc)i in the
module's order, products with the +0 entries of the phase matrices included,
so that the bits can match the module's."""
import contextlib

import numpy as np


def setup():
    """(peer, None), or (None, why) where Numba does not import."""
    try:
        import numba
    except ImportError as exc:
        # Also where the installed Numba does not support this NumPy.
        return None, f"{type(exc).__name__}: {exc}"
    from numba import njit, prange

    CHUNK = 16  # points per scratch allocation of the derivatives

    @njit(inline="always")
    def dot2(ar, ai, br, bi, cr, ci, dr, di):
        """a b + c d, each product (ac - bd) + (ad + bc)i."""
        return ((ar * br - ai * bi) + (cr * dr - ci * di),
                (ar * bi + ai * br) + (cr * di + ci * dr))

    @njit(inline="always")
    def mmul(x, y):
        """x y for 2x2 matrices as (00r, 00i, 01r, 01i, 10r, 10i, 11r, 11i)."""
        a = dot2(x[0], x[1], y[0], y[1], x[2], x[3], y[4], y[5])
        b = dot2(x[0], x[1], y[2], y[3], x[2], x[3], y[6], y[7])
        c = dot2(x[4], x[5], y[0], y[1], x[6], x[7], y[4], y[5])
        d = dot2(x[4], x[5], y[2], y[3], x[6], x[7], y[6], y[7])
        return (a[0], a[1], b[0], b[1], c[0], c[1], d[0], d[1])

    @njit(inline="always")
    def mmul_t(x, y):
        """x y^T (plain transpose)."""
        return mmul(x, (y[0], y[1], y[4], y[5], y[2], y[3], y[6], y[7]))

    @njit(inline="always")
    def signal(W, i):
        return (W[i, 0, 0].real, W[i, 0, 0].imag, W[i, 0, 1].real, W[i, 0, 1].imag,
                W[i, 1, 0].real, W[i, 1, 0].imag, W[i, 1, 1].real, W[i, 1, 1].imag)

    @njit
    def phase_factors(phi):
        n = phi.shape[0]
        cr = np.empty(n)
        ci = np.empty(n)
        for k in range(n):
            cr[k] = np.cos(phi[k])
            ci[k] = np.sin(phi[k])
        return cr, ci

    @njit(parallel=True)
    def A_map(phi, W, parity):
        n = phi.shape[0]
        n_x = W.shape[0]
        cr, ci = phase_factors(phi)
        out = np.empty(n_x)
        for i in prange(n_x):
            w = signal(W, i)
            # row (r0, r1) = first row of P_0; r <- (r W) P_j
            r0r, r0i, r1r, r1i = cr[0], ci[0], 0.0, 0.0
            for j in range(1, n):
                t0r, t0i = dot2(r0r, r0i, w[0], w[1], r1r, r1i, w[4], w[5])
                t1r, t1i = dot2(r0r, r0i, w[2], w[3], r1r, r1i, w[6], w[7])
                # P_j dense, +0 off the diagonal
                r0r, r0i = dot2(t0r, t0i, cr[j], ci[j], t1r, t1i, 0.0, 0.0)
                r1r, r1i = dot2(t0r, t0i, 0.0, 0.0, t1r, t1i, cr[j], -ci[j])
            if parity == 0:
                pr, pi = cr[n - 1], ci[n - 1]
                sr, si = r1r * r1r - r1i * r1i, r1r * r1i + r1i * r1r
                qr, qi = r0r * r0r - r0i * r0i, r0r * r0i + r0i * r0r
                out[i] = (pr * sr - pi * si) + (pr * qr - -pi * qi)
            else:
                sr = (r0r * r0r - r0i * r0i) + (r1r * r1r - r1i * r1i)
                si = (r0r * r0i + r0i * r0r) + (r1r * r1i + r1i * r1r)
                hr, hi = 2.0 * r0r, 2.0 * r0i
                qr, qi = r1r * hr - r1i * hi, r1r * hi + r1i * hr
                out[i] = (w[0] * sr - w[1] * si) + (w[2] * qr - w[3] * qi)
        return out

    @njit(parallel=True)
    def gradA_map(phi, W, parity):
        n = phi.shape[0]
        n_x = W.shape[0]
        cr, ci = phase_factors(phi)
        grad = np.empty((n_x, n))
        vals = np.empty(n_x)
        n_chunks = (n_x + CHUNK - 1) // CHUNK
        for ch in prange(n_chunks):
            # column 0 of every prefix product L_k, one scratch per chunk of points
            col = np.empty((n, 4))
            for i in range(ch * CHUNK, min(n_x, (ch + 1) * CHUNK)):
                w = signal(W, i)
                L = (1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0)
                col[0, 0], col[0, 1], col[0, 2], col[0, 3] = L[0], L[1], L[4], L[5]
                for k in range(n - 1):
                    # L <- L (P_k W), P_k W dense with +0 off the diagonal of P_k
                    pr, pi = cr[k], ci[k]
                    f00 = dot2(pr, pi, w[0], w[1], 0.0, 0.0, w[4], w[5])
                    f01 = dot2(pr, pi, w[2], w[3], 0.0, 0.0, w[6], w[7])
                    f10 = dot2(0.0, 0.0, w[0], w[1], pr, -pi, w[4], w[5])
                    f11 = dot2(0.0, 0.0, w[2], w[3], pr, -pi, w[6], w[7])
                    L = mmul(L, (f00[0], f00[1], f01[0], f01[1], f10[0], f10[1], f11[0], f11[1]))
                    col[k + 1, 0], col[k + 1, 1], col[k + 1, 2], col[k + 1, 3] = L[0], L[1], L[4], L[5]
                pr, pi = cr[n - 1], ci[n - 1]
                M = mmul(L, (pr, pi, 0.0, 0.0, 0.0, 0.0, pr, -pi))
                # even: U = M L^T; odd: U = (M W) M^T
                U = mmul_t(M, L) if parity == 0 else mmul_t(mmul(M, w), M)
                vals[i] = U[0]
                # entry k = -2 Im(v^H U v), v = column 0 of L_k
                for k in range(n):
                    vr, vi, sr, si = col[k, 0], col[k, 1], col[k, 2], col[k, 3]
                    y0r, y0i = dot2(vr, -vi, U[0], U[1], sr, -si, U[4], U[5])
                    y1r, y1i = dot2(vr, -vi, U[2], U[3], sr, -si, U[6], U[7])
                    g = -2.0 * ((y0r * vi + y0i * vr) + (y1r * si + y1i * sr))
                    if parity == 0 and k == n - 1:
                        g = g * 0.5
                    grad[i, k] = g
        return grad, vals

    def set_threads(n):
        """Context: numba's thread count n (None = all) for the enclosed calls."""
        @contextlib.contextmanager
        def ctx():
            old = numba.get_num_threads()
            numba.set_num_threads(numba.config.NUMBA_NUM_THREADS if n is None else n)
            try:
                yield
            finally:
                numba.set_num_threads(old)
        return ctx

    return {"numba": numba, "A_map": A_map, "gradA_map": gradA_map, "threads": set_threads}, None
