// Complex arithmetic on blocks of sample points, one lane per point, with the
// real and imaginary parts in separate arrays so that the compiler vectorises
// across points. Every lane runs exactly the scalar operations below, so a
// block of any width gives the bits of a single point computed alone.
//
// Complex products use the plain formula (ac - bd) + (ad + bc)i, each real
// product, difference and sum rounded on its own (built with
// -ffp-contract=off: no fused multiply-add).
#pragma once

#include <complex>

namespace trelvane {

// A complex number in each of B lanes.
template <int B>
struct VC {
    double r[B];
    double i[B];
};

// A complex number shared by all lanes (a phase-matrix entry).
struct SC {
    double r, i;
};

inline SC sc(const std::complex<double> &z) { return SC{z.real(), z.imag()}; }

template <int B>
inline VC<B> vmul(const VC<B> &a, const VC<B> &b) {
    VC<B> o;
    for (int l = 0; l < B; ++l) {
        o.r[l] = a.r[l] * b.r[l] - a.i[l] * b.i[l];
        o.i[l] = a.r[l] * b.i[l] + a.i[l] * b.r[l];
    }
    return o;
}

// Lane value times a shared value, the lane value as left operand.
template <int B>
inline VC<B> vmul(const VC<B> &a, const SC &b) {
    VC<B> o;
    for (int l = 0; l < B; ++l) {
        o.r[l] = a.r[l] * b.r - a.i[l] * b.i;
        o.i[l] = a.r[l] * b.i + a.i[l] * b.r;
    }
    return o;
}

// Shared value times a lane value, the shared value as left operand.
template <int B>
inline VC<B> vmul(const SC &a, const VC<B> &b) {
    VC<B> o;
    for (int l = 0; l < B; ++l) {
        o.r[l] = a.r * b.r[l] - a.i * b.i[l];
        o.i[l] = a.r * b.i[l] + a.i * b.r[l];
    }
    return o;
}

// conj(a) * b, with conj(a) = (Re a, -Im a) formed first.
template <int B>
inline VC<B> vmul_conj(const VC<B> &a, const VC<B> &b) {
    VC<B> o;
    for (int l = 0; l < B; ++l) {
        const double ar = a.r[l], ai = -a.i[l];
        o.r[l] = ar * b.r[l] - ai * b.i[l];
        o.i[l] = ar * b.i[l] + ai * b.r[l];
    }
    return o;
}

template <int B>
inline VC<B> vadd(const VC<B> &a, const VC<B> &b) {
    VC<B> o;
    for (int l = 0; l < B; ++l) {
        o.r[l] = a.r[l] + b.r[l];
        o.i[l] = a.i[l] + b.i[l];
    }
    return o;
}

// Scalar plain complex product, for the work done once per point.
inline std::complex<double> cmul(const std::complex<double> &a, const std::complex<double> &b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// 2x2 complex matrix in B lanes, row-major entries m[0..3] = (00, 01, 10, 11).
template <int B>
struct VM {
    VC<B> m[4];
};

// Phase matrix, shared by all lanes.
struct SM {
    SC m[4];
};

// Dense 2x2 products: (X Y)(r,c) = X(r,0) Y(0,c) + X(r,1) Y(1,c).
template <int B, class X, class Y>
inline VM<B> mmul(const X &x, const Y &y) {
    VM<B> o;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            o.m[2 * r + c] = vadd(vmul(x.m[2 * r], y.m[c]), vmul(x.m[2 * r + 1], y.m[2 + c]));
    return o;
}

// X * Y^T (plain transpose): (X Y^T)(r,c) = X(r,0) Y(c,0) + X(r,1) Y(c,1).
template <int B>
inline VM<B> mmul_t(const VM<B> &x, const VM<B> &y) {
    VM<B> o;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            o.m[2 * r + c] =
                vadd(vmul(x.m[2 * r], y.m[2 * c]), vmul(x.m[2 * r + 1], y.m[2 * c + 1]));
    return o;
}

}  // namespace trelvane
