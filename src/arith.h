// Complex arithmetic on blocks of sample points, one lane per point, with the
// real and imaginary parts in separate vectors (structure of arrays), so that
// the work is vectorised across points. Every lane runs exactly the scalar operations below, so a
// block of any width gives the bits of a single point computed alone.
//
// Complex products use the plain formula (ac - bd) + (ad + bc)i, each real
// product, difference and sum rounded on its own (built with
// -ffp-contract=off: no fused multiply-add).
#pragma once

#include <complex>
#include <cstring>
#include <utility>

namespace trelvane {
// Internal linkage: each object compiled for its own instruction set keeps its
// own copies of these, which the linker never merges with another target's.
namespace {

// B doubles, one per lane: a GCC/Clang vector for B > 1, so that every lane
// operation is one elementwise IEEE operation on a register (or a few), and a
// plain double for B = 1.
template <int B>
struct lanes_of {
    typedef double type __attribute__((vector_size(8 * B)));
};
template <>
struct lanes_of<1> {
    typedef double type;
};
template <int B>
using V = typename lanes_of<B>::type;

// A complex number in each of B lanes.
template <int B>
struct VC {
    V<B> r, i;
};

// A complex number shared by all lanes (a phase-matrix entry).
struct SC {
    double r, i;
};

inline SC sc(const std::complex<double> &z) { return SC{z.real(), z.imag()}; }

template <int B>
inline VC<B> vmul(const VC<B> &a, const VC<B> &b) {
    return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
}

// Lane value times a shared value, the lane value as left operand.
template <int B>
inline VC<B> vmul(const VC<B> &a, const SC &b) {
    return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
}

// Shared value times a lane value, the shared value as left operand.
template <int B>
inline VC<B> vmul(const SC &a, const VC<B> &b) {
    return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
}

// conj(a) * b, with conj(a) = (Re a, -Im a) formed first.
template <int B>
inline VC<B> vmul_conj(const VC<B> &a, const VC<B> &b) {
    const V<B> ai = -a.i;
    return {a.r * b.r - ai * b.i, a.r * b.i + ai * b.r};
}

// a * (+0 + 0i): the plain formula's four products are a.r*0 and a.i*0, each
// twice, so two multiplications give the same bits as four. Phase matrices
// hold exactly +0 off the diagonal.
template <int B>
inline VC<B> vmul_by_zero(const VC<B> &a) {
    const V<B> ar0 = a.r * 0.0, ai0 = a.i * 0.0;
    return {ar0 - ai0, ar0 + ai0};
}

// (+0 + 0i) * b, likewise: re = 0*b.r - 0*b.i, im = 0*b.i + 0*b.r.
template <int B>
inline VC<B> vmul_zero_by(const VC<B> &b) {
    const V<B> br0 = 0.0 * b.r, bi0 = 0.0 * b.i;
    return {br0 - bi0, bi0 + br0};
}

template <int B>
inline VC<B> vadd(const VC<B> &a, const VC<B> &b) {
    return {a.r + b.r, a.i + b.i};
}

// Lane l of a lane vector.
template <int B>
inline double lane(const V<B> &v, int l) {
    double d[B];
    std::memcpy(d, &v, sizeof d);
    return d[l];
}
template <int B>
inline V<B> load_lanes(const double *p) {
    V<B> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <int B>
inline void store_lanes(double *p, const V<B> &v) {
    std::memcpy(p, &v, sizeof v);
}

// The vector (f(0), ..., f(B-1)), built in registers: writing the lanes to
// memory one by one and loading them as a vector stalls on store forwarding.
template <int B, class F, std::size_t... L>
inline V<B> make_lanes_impl(F &&f, std::index_sequence<L...>) {
    if constexpr (B == 1) {
        return f(0);
    } else {
        return V<B>{f(int(L))...};
    }
}
template <int B, class F>
inline V<B> make_lanes(F &&f) {
    return make_lanes_impl<B>(f, std::make_index_sequence<B>());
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
            o.m[2 * r + c] = vadd<B>(vmul<B>(x.m[2 * r], y.m[c]), vmul<B>(x.m[2 * r + 1], y.m[2 + c]));
    return o;
}

// X * Y^T (plain transpose): (X Y^T)(r,c) = X(r,0) Y(c,0) + X(r,1) Y(c,1).
template <int B>
inline VM<B> mmul_t(const VM<B> &x, const VM<B> &y) {
    VM<B> o;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            o.m[2 * r + c] =
                vadd<B>(vmul<B>(x.m[2 * r], y.m[2 * c]), vmul<B>(x.m[2 * r + 1], y.m[2 * c + 1]));
    return o;
}

}  // namespace
}  // namespace trelvane
