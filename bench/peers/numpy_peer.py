"""NumPy, vectorised over the points with a Python loop over the phases: the
hand-tuned version (entry by entry into preallocated buffers) and the one a
user writes first (stacked 2x2 matmuls)."""
import numpy as np


def _tuned_inputs(vec_phi, W):
    """Counts, e^{i phi} and its conjugate, and W's entries as contiguous
    (n_x,) columns (strided views would slow every step)."""
    phi = np.asarray(vec_phi, dtype=np.float64)
    W = np.asarray(W, dtype=np.complex128)
    e = np.exp(1j * phi)
    w = tuple(np.ascontiguousarray(W[:, r, c]) for r in (0, 1) for c in (0, 1))
    return W.shape[0], phi.shape[0], e, e.conj(), w


def _row_times_W(x0, x1, w, out0, out1, s):
    """(out0, out1) = (x0, x1) W at every point, into preallocated buffers;
    s is scratch."""
    w00, w01, w10, w11 = w
    np.multiply(x0, w00, out=out0)
    np.multiply(x1, w10, out=s)
    out0 += s
    np.multiply(x0, w01, out=out1)
    np.multiply(x1, w11, out=s)
    out1 += s


def numpy_tuned_A_map(vec_phi, W, parity):
    """Entry by entry with preallocated buffers: NumPy at its fastest."""
    n_x, n, e, ec, w = _tuned_inputs(vec_phi, W)
    w00, w01, w10, w11 = w
    # Row r = (r0, r1); r <- (r W) P_j with preallocated buffers.
    r0 = np.full(n_x, e[0])
    r1 = np.zeros(n_x, dtype=np.complex128)
    t0 = np.empty_like(r0)
    t1 = np.empty_like(r0)
    s = np.empty_like(r0)
    for j in range(1, n):
        _row_times_W(r0, r1, w, t0, t1, s)
        np.multiply(t0, e[j], out=r0)
        np.multiply(t1, ec[j], out=r1)
    if parity == 0:
        return (e[n - 1] * (r1 * r1)).real + (ec[n - 1] * (r0 * r0)).real
    return (w00 * (r0 * r0 + r1 * r1)).real + (w01 * (r1 * (2.0 * r0))).real


def numpy_tuned_gradA_map(vec_phi, W, parity):
    """Entry by entry with preallocated buffers: NumPy at its fastest."""
    n_x, n, e, ec, w = _tuned_inputs(vec_phi, W)
    w00, w01, w10, w11 = w
    # Prefix products L = [[a, b], [c, d]] per point. Column 0 of every L_j is
    # kept as two (n_phi, n_x) planes (phase-major, so each step writes
    # contiguous rows): V0[j] = L_j(0,0), V1[j] = L_j(1,0).
    V0 = np.empty((n, n_x), dtype=np.complex128)
    V1 = np.empty((n, n_x), dtype=np.complex128)
    a = np.ones(n_x, dtype=np.complex128)
    b = np.zeros(n_x, dtype=np.complex128)
    c = np.zeros(n_x, dtype=np.complex128)
    d = np.ones(n_x, dtype=np.complex128)
    V0[0] = a
    V1[0] = c
    ae, bc, ce, dc, s = (np.empty(n_x, dtype=np.complex128) for _ in range(5))
    for k in range(n - 1):
        # L <- (L P_k) W: scale the columns of L, then multiply by W.
        np.multiply(a, e[k], out=ae)
        np.multiply(b, ec[k], out=bc)
        np.multiply(c, e[k], out=ce)
        np.multiply(d, ec[k], out=dc)
        _row_times_W(ae, bc, w, a, b, s)
        _row_times_W(ce, dc, w, c, d, s)
        V0[k + 1] = a
        V1[k + 1] = c
    # M = L_{n-1} P_{n-1}
    m00, m01, m10, m11 = a * e[n - 1], b * ec[n - 1], c * e[n - 1], d * ec[n - 1]
    if parity == 0:
        # U = M L^T
        u00, u01 = m00 * a + m01 * b, m00 * c + m01 * d
        u10, u11 = m10 * a + m11 * b, m10 * c + m11 * d
    else:
        # U = (M W) M^T
        n00, n01 = m00 * w00 + m01 * w10, m00 * w01 + m01 * w11
        n10, n11 = m10 * w00 + m11 * w10, m10 * w01 + m11 * w11
        u00, u01 = n00 * m00 + n01 * m01, n00 * m10 + n01 * m11
        u10, u11 = n10 * m00 + n11 * m01, n10 * m10 + n11 * m11
    # entry j = -2 Im(v^H U v), v = column 0 of L_j: all phases and points at
    # once, reusing the big buffers (the planes are not needed afterwards).
    y = u00 * V0
    y += u01 * V1
    q = np.conj(V0)
    q *= y
    np.multiply(u10, V0, out=y)
    y += u11 * V1
    np.conj(V1, out=V1)
    V1 *= y
    q += V1
    grad = np.ascontiguousarray(q.imag.T) * -2.0
    if parity == 0:
        grad[:, n - 1] *= 0.5
    return grad, u00.real.copy()


def numpy_A_map(vec_phi, W, parity):
    """The sweep as a user writes it: stacked 2x2 matmuls over the points."""
    phi = np.asarray(vec_phi, dtype=np.float64)
    W = np.asarray(W, dtype=np.complex128)
    n_x, n = W.shape[0], phi.shape[0]
    e = np.exp(1j * phi)
    P = np.stack([e, e.conj()], axis=1)  # diagonals of P_j
    r = np.zeros((n_x, 1, 2), dtype=np.complex128)
    r[:, 0, 0] = e[0]
    for j in range(1, n):
        r = (r @ W) * P[j]
    r0, r1 = r[:, 0, 0], r[:, 0, 1]
    if parity == 0:
        return (P[n - 1, 0] * r1 * r1).real + (P[n - 1, 1] * r0 * r0).real
    return (W[:, 0, 0] * (r0 * r0 + r1 * r1)).real + (W[:, 0, 1] * r1 * 2.0 * r0).real


def numpy_gradA_map(vec_phi, W, parity):
    """Derivatives as a user writes them: stacked matmuls and an einsum."""
    phi = np.asarray(vec_phi, dtype=np.float64)
    W = np.asarray(W, dtype=np.complex128)
    n_x, n = W.shape[0], phi.shape[0]
    e = np.exp(1j * phi)
    P = np.stack([e, e.conj()], axis=1)
    L = np.zeros((n_x, 2, 2), dtype=np.complex128)
    L[:, 0, 0] = 1.0
    L[:, 1, 1] = 1.0
    V = np.empty((n_x, n, 2), dtype=np.complex128)  # column 0 of every L_j
    V[:, 0, :] = L[:, :, 0]
    for k in range(n - 1):
        L = (L * P[k]) @ W
        V[:, k + 1, :] = L[:, :, 0]
    M = L * P[n - 1]
    Mt = M.transpose(0, 2, 1)
    U = M @ L.transpose(0, 2, 1) if parity == 0 else (M @ W) @ Mt
    grad = -2.0 * np.einsum("xja,xab,xjb->xj", V.conj(), U, V, optimize=True).imag
    if parity == 0:
        grad[:, n - 1] *= 0.5
    return grad, U[:, 0, 0].real.copy()

