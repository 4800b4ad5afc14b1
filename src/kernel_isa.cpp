// Per-point arithmetic of the kernel, compiled once per instruction-set path
// (TRELVANE_ISA names it). Points are processed in blocks of B lanes; what
// does not fill a block goes through the same templates with B = 1.
#include <cstddef>

#include "arith.h"
#include "kernel.h"

#ifndef TRELVANE_ISA
#error "TRELVANE_ISA must name the instruction-set path"
#endif

#define TRELVANE_CAT2(a, b) a##b
#define TRELVANE_CAT(a, b) TRELVANE_CAT2(a, b)
#define TRELVANE_STR2(a) #a
#define TRELVANE_STR(a) TRELVANE_STR2(a)

namespace trelvane {
namespace TRELVANE_CAT(isa_, TRELVANE_ISA) {
namespace {

// Doubles per vector register of the target. The values sweep steps two
// registers' worth of points at once; the gradient's steps already hold
// enough independent products to fill the units with one.
#if defined(__AVX512F__)
constexpr int kVectorLanes = 8;
#elif defined(__AVX2__)
constexpr int kVectorLanes = 4;
#else
constexpr int kVectorLanes = 2;  // SSE2, NEON: 128-bit registers
#endif
constexpr int kValuesLanes = 2 * kVectorLanes;
constexpr int kGradLanes = kVectorLanes;

inline SM shared_matrix(const Mat2 &p) {
    return SM{{sc(p(0, 0)), sc(p(0, 1)), sc(p(1, 0)), sc(p(1, 1))}};
}

template <int B>
inline void load_signal(const SignalMatrices &W, std::ptrdiff_t i0, VM<B> &w) {
    for (int e = 0; e < 4; ++e) {
        w.m[e].r = make_lanes<B>([&](int l) { return W[i0 + l](e >> 1, e & 1).real(); });
        w.m[e].i = make_lanes<B>([&](int l) { return W[i0 + l](e >> 1, e & 1).imag(); });
    }
}

template <int B>
inline VC<B> broadcast(const cd &z) {
    return {make_lanes<B>([&](int) { return z.real(); }),
            make_lanes<B>([&](int) { return z.imag(); })};
}

// Entry c of the rows of points i0 .. i0+B-1.
template <int B>
inline VC<B> load_row_entry(const Row2 *rows, std::ptrdiff_t i0, int c) {
    return {make_lanes<B>([&](int l) { return rows[i0 + l](0, c).real(); }),
            make_lanes<B>([&](int l) { return rows[i0 + l](0, c).imag(); })};
}

// Values sweep for points i0 .. i0+G*B-1, in G groups of B lanes stepped
// together (independent chains keep the arithmetic units busy through each
// step's latency): row <- (row * W) * P_j, j = 1 .. n_phi-1.
template <int B, int G>
void sweep_block(const SignalMatrices &W, const Mat2 *P, int n_phi, Row2 *rows, std::ptrdiff_t i0) {
    VM<B> w[G];
    VC<B> r0[G], r1[G];
    for (int g = 0; g < G; ++g) {
        const std::ptrdiff_t ig = i0 + g * B;
        load_signal<B>(W, ig, w[g]);
        r0[g] = load_row_entry<B>(rows, ig, 0);
        r1[g] = load_row_entry<B>(rows, ig, 1);
    }
    for (int j = 1; j < n_phi; ++j) {
        const SM p = shared_matrix(P[j]);
        for (int g = 0; g < G; ++g) {
            const VC<B> t0 = vadd<B>(vmul<B>(r0[g], w[g].m[0]), vmul<B>(r1[g], w[g].m[2]));
            const VC<B> t1 = vadd<B>(vmul<B>(r0[g], w[g].m[1]), vmul<B>(r1[g], w[g].m[3]));
            // Dense product with P_j; its off-diagonal entries are +0.
            r0[g] = vadd<B>(vmul<B>(t0, p.m[0]), vmul_by_zero<B>(t1));
            r1[g] = vadd<B>(vmul_by_zero<B>(t0), vmul<B>(t1, p.m[3]));
        }
    }
    for (int g = 0; g < G; ++g) {
        const std::ptrdiff_t ig = i0 + g * B;
        for (int l = 0; l < B; ++l) {
            rows[ig + l](0, 0) = cd(lane<B>(r0[g].r, l), lane<B>(r0[g].i, l));
            rows[ig + l](0, 1) = cd(lane<B>(r1[g].r, l), lane<B>(r1[g].i, l));
        }
    }
}

void values_rows(const SignalMatrices &W, const Mat2 *P, int n_phi, Row2 *rows, std::ptrdiff_t i0,
                 std::ptrdiff_t i1) {
    constexpr int B = kVectorLanes, G = kValuesLanes / kVectorLanes;
    std::ptrdiff_t i = i0;
    for (; i + kValuesLanes <= i1; i += kValuesLanes) sweep_block<B, G>(W, P, n_phi, rows, i);
    for (; i < i1; ++i) sweep_block<1, 1>(W, P, n_phi, rows, i);
}

// Scratch layout per block: for each phase k, column 0 of L_k as
// (Re L(0,0), Im L(0,0), Re L(1,0), Im L(1,0)), each B lanes wide.
template <int B>
inline void store_column0(const VM<B> &L, double *slot) {
    store_lanes<B>(slot, L.m[0].r);
    store_lanes<B>(slot + B, L.m[0].i);
    store_lanes<B>(slot + 2 * B, L.m[2].r);
    store_lanes<B>(slot + 3 * B, L.m[2].i);
}

// Prefix chain shared by both parities: L_0 = I, L_{k+1} = L_k (P_k W).
// Stores column 0 of every L_k (all the entries need of it) and returns
// L_{n_phi-1}.
template <int B>
inline VM<B> prefix_chain(const VM<B> &w, const Mat2 *P, int n_phi, double *scratch) {
    VM<B> L;
    L.m[0] = broadcast<B>(cd(1.0, 0.0));
    L.m[1] = broadcast<B>(cd(0.0, 0.0));
    L.m[2] = broadcast<B>(cd(0.0, 0.0));
    L.m[3] = broadcast<B>(cd(1.0, 0.0));
    store_column0<B>(L, scratch);
    for (int k = 0; k + 1 < n_phi; ++k) {
        // F = P_k W, dense; P_k's off-diagonal entries are +0.
        const SM p = shared_matrix(P[k]);
        VM<B> F;
        for (int c = 0; c < 2; ++c) {
            F.m[c] = vadd<B>(vmul<B>(p.m[0], w.m[c]), vmul_zero_by<B>(w.m[2 + c]));
            F.m[2 + c] = vadd<B>(vmul_zero_by<B>(w.m[c]), vmul<B>(p.m[3], w.m[2 + c]));
        }
        L = mmul<B>(L, F);
        store_column0<B>(L, scratch + static_cast<std::ptrdiff_t>(k + 1) * 4 * B);
    }
    return L;
}

// Even degree: U = (L_m P_m) L_m^T.
template <int B>
inline VM<B> loop_gradA_prefix_even(const VM<B> &w, const Mat2 *P, int n_phi, double *scratch) {
    const VM<B> L = prefix_chain<B>(w, P, n_phi, scratch);
    const VM<B> S = mmul<B>(L, shared_matrix(P[n_phi - 1]));
    return mmul_t<B>(S, L);
}

// Odd degree: M = L_m P_m, U = (M W) M^T.
template <int B>
inline VM<B> loop_gradA_prefix_odd(const VM<B> &w, const Mat2 *P, int n_phi, double *scratch) {
    const VM<B> L = prefix_chain<B>(w, P, n_phi, scratch);
    const VM<B> M = mmul<B>(L, shared_matrix(P[n_phi - 1]));
    const VM<B> MW = mmul<B>(M, w);
    return mmul_t<B>(MW, M);
}

// Entry (i, j) = -2 Im((v^H U) v), v = column 0 of L_j; for even degree the
// centre column is then halved, as a separate multiplication by 0.5.
template <int B>
inline void loop_gradA_entries(const VM<B> &U, const double *scratch, int n_phi, bool even,
                               double *grad, std::ptrdiff_t i0) {
    const std::ptrdiff_t stride = n_phi;
    double *rowp[B];
    for (int l = 0; l < B; ++l) rowp[l] = grad + (i0 + l) * stride;
    for (int k = 0; k < n_phi; ++k) {
        const double *slot = scratch + static_cast<std::ptrdiff_t>(k) * 4 * B;
        const VC<B> a{load_lanes<B>(slot), load_lanes<B>(slot + B)};
        const VC<B> c{load_lanes<B>(slot + 2 * B), load_lanes<B>(slot + 3 * B)};
        const VC<B> y0 = vadd<B>(vmul_conj<B>(a, U.m[0]), vmul_conj<B>(c, U.m[2]));
        const VC<B> y1 = vadd<B>(vmul_conj<B>(a, U.m[1]), vmul_conj<B>(c, U.m[3]));
        const V<B> ims = (y0.r * a.i + y0.i * a.r) + (y1.r * c.i + y1.i * c.r);
        V<B> ev = -2.0 * ims;
        if (even && k == n_phi - 1) ev = ev * 0.5;
        double e[B];
        store_lanes<B>(e, ev);
        for (int l = 0; l < B; ++l) rowp[l][k] = e[l];
    }
}

template <int B>
void grad_block(const SignalMatrices &W, const Mat2 *P, int n_phi, bool even, double *grad,
                double *A, double *scratch, std::ptrdiff_t i0) {
    VM<B> w;
    load_signal<B>(W, i0, w);
    const VM<B> U = even ? loop_gradA_prefix_even<B>(w, P, n_phi, scratch)
                         : loop_gradA_prefix_odd<B>(w, P, n_phi, scratch);
    for (int l = 0; l < B; ++l) A[i0 + l] = lane<B>(U.m[0].r, l);
    loop_gradA_entries<B>(U, scratch, n_phi, even, grad, i0);
}

void grad_rows(const SignalMatrices &W, const Mat2 *P, int n_phi, bool even, double *grad,
               double *A, double *scratch, std::ptrdiff_t i0, std::ptrdiff_t i1) {
    std::ptrdiff_t i = i0;
    for (; i + kGradLanes <= i1; i += kGradLanes)
        grad_block<kGradLanes>(W, P, n_phi, even, grad, A, scratch, i);
    for (; i < i1; ++i) grad_block<1>(W, P, n_phi, even, grad, A, scratch, i);
}

#if defined(__FMA__)
#error "the kernels are built without fused multiply-add: it would change the rounding"
#endif

// Whether this CPU has every instruction-set extension this object was
// compiled for, read off the compiler's own feature macros. Itself compiled
// for the baseline, since it runs before anything is known about the CPU.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("arch=x86-64"))) bool supported() {
    __builtin_cpu_init();
    bool ok = true;
#if defined(__SSE3__)
    ok = ok && __builtin_cpu_supports("sse3");
#endif
#if defined(__SSSE3__)
    ok = ok && __builtin_cpu_supports("ssse3");
#endif
#if defined(__SSE4_1__)
    ok = ok && __builtin_cpu_supports("sse4.1");
#endif
#if defined(__SSE4_2__)
    ok = ok && __builtin_cpu_supports("sse4.2");
#endif
#if defined(__POPCNT__)
    ok = ok && __builtin_cpu_supports("popcnt");
#endif
#if defined(__AVX__)
    ok = ok && __builtin_cpu_supports("avx");
#endif
#if defined(__AVX2__)
    ok = ok && __builtin_cpu_supports("avx2");
#endif
#if defined(__AVX512F__)
    ok = ok && __builtin_cpu_supports("avx512f");
#endif
#if defined(__AVX512DQ__)
    ok = ok && __builtin_cpu_supports("avx512dq");
#endif
#if defined(__AVX512VL__)
    ok = ok && __builtin_cpu_supports("avx512vl");
#endif
#if defined(__AVX512BW__)
    ok = ok && __builtin_cpu_supports("avx512bw");
#endif
    return ok;
}
#else
// Elsewhere each path is built for the architecture's baseline only.
bool supported() { return true; }
#endif

}  // namespace

extern const IsaKernels kernels;
const IsaKernels kernels = {TRELVANE_STR(TRELVANE_ISA), kValuesLanes, kGradLanes, supported,
                            values_rows, grad_rows};

}  // namespace TRELVANE_CAT(isa_, TRELVANE_ISA)
}  // namespace trelvane
