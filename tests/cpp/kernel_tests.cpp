// Kernel tests. Every compiled instruction-set path, every block remainder and
// every thread count must give the same bits, and those bits must be the ones
// of a plain scalar evaluation written out here. A few mathematical properties
// (derivative, unit norm, agreement of the two loops) guard against a fault
// that the scalar evaluation would share with the kernel.
//
// Exit status is non-zero on any failure; the last line is the summary.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <omp.h>
#if defined(__x86_64__)
#include <xmmintrin.h>
#elif defined(__aarch64__)
#include <cfenv>
#endif

#include "kernel.h"

namespace {

using trelvane::cd;
using trelvane::CMatrixView;
using trelvane::IsaKernels;
using trelvane::Mat2;
using trelvane::RMatrixView;
using trelvane::Row2;

// ---------------------------------------------------------------------------
// Checks

int g_passed = 0;
int g_failed = 0;
constexpr int kMaxReported = 40;

void check_impl(bool ok, const char *expr, int line, const std::string &ctx) {
    if (ok) {
        ++g_passed;
        return;
    }
    ++g_failed;
    if (g_failed <= kMaxReported)
        std::printf("FAIL (line %d): %s\n    %s\n", line, expr, ctx.c_str());
    else if (g_failed == kMaxReported + 1)
        std::printf("(further failures not shown)\n");
}

#define CHECK(cond, ctx) check_impl((cond), #cond, __LINE__, (ctx))

std::uint64_t bits_of(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

std::string hex(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g [0x%016llx]", v,
                  static_cast<unsigned long long>(bits_of(v)));
    return buf;
}

// Index of the first element where a and b differ, or -1. NaN against NaN is
// equal whatever the sign and payload (those follow operand order, which the
// compiler may swap between a vector and a scalar loop); anything else must
// match bit for bit, signed zeros included.
long first_mismatch(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (std::isnan(a[k]) && std::isnan(b[k])) continue;
        if (bits_of(a[k]) != bits_of(b[k])) return static_cast<long>(k);
    }
    return -1;
}

// Checks a == b as above; `width` doubles per point, to name the point.
void check_same(const std::vector<double> &a, const std::vector<double> &b, int width,
                const std::string &ctx, int line) {
    const long k = first_mismatch(a, b);
    std::string detail = ctx;
    if (a.size() != b.size()) {
        detail += ": sizes " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
    } else if (k >= 0) {
        detail += ": first difference at point " + std::to_string(k / width) + " element " +
                  std::to_string(k % width) + ": " + hex(a[std::size_t(k)]) + " vs " +
                  hex(b[std::size_t(k)]);
    }
    check_impl(k < 0, "outputs identical", line, detail);
}

#define CHECK_SAME(a, b, width, ctx) check_same((a), (b), (width), (ctx), __LINE__)

// ---------------------------------------------------------------------------
// Plain scalar arithmetic: the product (ac - bd) + (ad + bc)i written out, every
// operation rounded on its own (the tests build with -ffp-contract=off).

cd mul(cd a, cd b) {
    const double ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
    return cd(ar * br - ai * bi, ar * bi + ai * br);
}
cd add(cd a, cd b) { return cd(a.real() + b.real(), a.imag() + b.imag()); }
cd conj_of(cd a) { return cd(a.real(), -a.imag()); }

struct M2 {
    cd e[2][2];
};

M2 to_m2(const Mat2 &m) { return M2{{{m(0, 0), m(0, 1)}, {m(1, 0), m(1, 1)}}}; }

M2 to_m2(const CMatrixView &m) { return M2{{{m(0, 0), m(0, 1)}, {m(1, 0), m(1, 1)}}}; }

M2 mmul(const M2 &x, const M2 &y) {
    M2 o;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) o.e[r][c] = add(mul(x.e[r][0], y.e[0][c]), mul(x.e[r][1], y.e[1][c]));
    return o;
}

M2 transpose(const M2 &x) { return M2{{{x.e[0][0], x.e[1][0]}, {x.e[0][1], x.e[1][1]}}}; }

const M2 kIdentity{{{cd(1.0, 0.0), cd(0.0, 0.0)}, {cd(0.0, 0.0), cd(1.0, 0.0)}}};

// Values row of one point: row 0 of P_0, then row <- (row W) P_j for j >= 1.
void ref_values_row(const M2 &w, const std::vector<Mat2> &P, cd &r0, cd &r1) {
    r0 = P[0](0, 0);
    r1 = P[0](0, 1);
    for (std::size_t j = 1; j < P.size(); ++j) {
        const M2 p = to_m2(P[j]);
        const cd t0 = add(mul(r0, w.e[0][0]), mul(r1, w.e[1][0]));
        const cd t1 = add(mul(r0, w.e[0][1]), mul(r1, w.e[1][1]));
        r0 = add(mul(t0, p.e[0][0]), mul(t1, p.e[1][0]));
        r1 = add(mul(t0, p.e[0][1]), mul(t1, p.e[1][1]));
    }
}

// Full product U of one point and its value Re U(0,0):
//   L_0 = I, L_{k+1} = L_k (P_k W), m = n_phi - 1,
//   even: U = (L_m P_m) L_m^T,  odd: U = ((L_m P_m) W) (L_m P_m)^T.
// Entry k is -2 Im(v^H U v), v = column 0 of L_k, the last one halved for even.
M2 ref_product(const M2 &w, const std::vector<Mat2> &P, bool even, std::vector<M2> *prefixes) {
    const int n_phi = int(P.size());
    M2 L = kIdentity;
    if (prefixes) prefixes->assign(1, L);
    for (int k = 0; k + 1 < n_phi; ++k) {
        L = mmul(L, mmul(to_m2(P[std::size_t(k)]), w));
        if (prefixes) prefixes->push_back(L);
    }
    const M2 S = mmul(L, to_m2(P[std::size_t(n_phi - 1)]));
    return even ? mmul(S, transpose(L)) : mmul(mmul(S, w), transpose(S));
}

void ref_grad_point(const M2 &w, const std::vector<Mat2> &P, bool even, double *grad_row,
                    double &A) {
    const int n_phi = int(P.size());
    std::vector<M2> prefixes;
    const M2 U = ref_product(w, P, even, &prefixes);
    A = U.e[0][0].real();
    for (int k = 0; k < n_phi; ++k) {
        const cd a = prefixes[std::size_t(k)].e[0][0], c = prefixes[std::size_t(k)].e[1][0];
        const cd y0 = add(mul(conj_of(a), U.e[0][0]), mul(conj_of(c), U.e[1][0]));
        const cd y1 = add(mul(conj_of(a), U.e[0][1]), mul(conj_of(c), U.e[1][1]));
        const double im_s = mul(y0, a).imag() + mul(y1, c).imag();
        double e = -2.0 * im_s;
        if (even && k == n_phi - 1) e = e * 0.5;
        grad_row[k] = e;
    }
}

// ---------------------------------------------------------------------------
// Inputs

enum class Kind { general, sym_unitary };
enum class Layout { row_major, transposed, reversed };

const char *name_of(Kind k) { return k == Kind::general ? "general" : "sym-unitary"; }
const char *name_of(Layout l) {
    switch (l) {
        case Layout::row_major: return "row-major";
        case Layout::transposed: return "transposed";
        default: return "reversed";
    }
}

// Signal matrices of n_x points viewed in the caller's memory, 4 entries per
// point, read through the strides of the layout. Views point into `buf`, so
// the object is not copyable.
struct Signals {
    std::vector<cd> buf;
    std::vector<CMatrixView> views;

    Signals(int n_x, Layout layout) : buf(std::size_t(n_x) * 4) {
        views.reserve(std::size_t(n_x));
        for (int i = 0; i < n_x; ++i) {
            const cd *base = buf.data() + std::size_t(i) * 4;
            using St = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
            switch (layout) {
                case Layout::row_major: views.emplace_back(base, 2, 2, St(2, 1)); break;
                case Layout::transposed: views.emplace_back(base, 2, 2, St(1, 2)); break;
                case Layout::reversed: views.emplace_back(base + 3, 2, 2, St(-2, -1)); break;
            }
        }
    }
    Signals(const Signals &) = delete;
    Signals &operator=(const Signals &) = delete;

    // Entry (r, c) of point i as the view reads it.
    cd &at(int i, int r, int c) {
        const CMatrixView &v = views[std::size_t(i)];
        const cd *p = v.data() + r * v.outerStride() + c * v.innerStride();
        return buf[std::size_t(p - buf.data())];
    }
    M2 matrix(int i) const { return to_m2(views[std::size_t(i)]); }
    operator trelvane::SignalMatrices() const { return trelvane::SignalMatrices(views); }
};

const double kPi = 3.141592653589793;

std::uint64_t seed_for(int group, int a, int b, int c) {
    return 0x7e1f4a9e00000000ULL ^ (std::uint64_t(group) << 48) ^ (std::uint64_t(a) << 32) ^
           (std::uint64_t(b) << 16) ^ std::uint64_t(c);
}

void fill_signals(Signals &s, int n_x, Kind kind, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < n_x; ++i) {
        if (kind == Kind::general) {
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c) s.at(i, r, c) = cd(u(rng), u(rng));
        } else {
            // W(x) = [[x, i sqrt(1-x^2)], [i sqrt(1-x^2), x]]
            const double x = u(rng), y = std::sqrt(1.0 - x * x);
            s.at(i, 0, 0) = cd(x, 0.0);
            s.at(i, 0, 1) = cd(0.0, y);
            s.at(i, 1, 0) = cd(0.0, y);
            s.at(i, 1, 1) = cd(x, 0.0);
        }
    }
}

std::vector<double> random_phases(int n_phi, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> u(-kPi, kPi);
    std::vector<double> phi(static_cast<std::size_t>(n_phi));
    for (double &p : phi) p = u(rng);
    return phi;
}

// ---------------------------------------------------------------------------
// Running the kernel. Outputs carry guard elements past the end that must stay
// untouched; unwritten outputs keep a NaN sentinel, which the finite checks
// and the comparisons with the scalar evaluation catch.

constexpr int kGuard = 17;
const double kSentinel = [] {
    const std::uint64_t u = 0x7ff4deadbeef1234ULL;  // a NaN no arithmetic produces
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}();

bool guards_intact(const double *p, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (bits_of(p[k]) != bits_of(kSentinel)) return false;
    return true;
}

std::vector<double> flatten_rows(const std::vector<Row2> &rows, int n_x) {
    std::vector<double> out;
    out.reserve(std::size_t(n_x) * 4);
    for (int i = 0; i < n_x; ++i)
        for (int c = 0; c < 2; ++c) {
            out.push_back(rows[std::size_t(i)](0, c).real());
            out.push_back(rows[std::size_t(i)](0, c).imag());
        }
    return out;
}

struct GradOut {
    std::vector<double> grad;  // n_x * n_phi, row-major
    std::vector<double> A;     // n_x
};

// Which way to call a path: through the parallel loop (forced to the path),
// or its direct entry over consecutive ranges of `chunk` points.
struct Caller {
    const IsaKernels *k;
    int chunk;  // 0: the loop
};

std::vector<double> run_values(const Caller &call, const trelvane::SignalMatrices &W,
                               const std::vector<Mat2> &P, int n_x, const std::string &ctx) {
    const int n_phi = int(P.size());
    const Row2 guard_row(cd(kSentinel, kSentinel), cd(kSentinel, kSentinel));
    std::vector<Row2> rows(std::size_t(n_x + kGuard), guard_row);
    for (int i = 0; i < n_x; ++i) rows[std::size_t(i)] = P[0].row(0);
    if (call.chunk == 0) {
        trelvane::force_kernels(call.k);
        trelvane::loop_A_map_rows(W, P, rows, n_x, n_phi);
        trelvane::force_kernels(nullptr);
    } else {
        for (int i0 = 0; i0 < n_x; i0 += call.chunk)
            call.k->values_rows(W, P.data(), n_phi, rows.data(), i0,
                                std::min(n_x, i0 + call.chunk));
    }
    const std::vector<double> tail = flatten_rows(
        std::vector<Row2>(rows.begin() + n_x, rows.end()), kGuard);
    CHECK(guards_intact(tail.data(), tail.size()), ctx + ": values rows written past n_x");
    return flatten_rows(rows, n_x);
}

GradOut run_grad(const Caller &call, const trelvane::SignalMatrices &W, const std::vector<Mat2> &P, bool even,
                 int n_x, const std::string &ctx) {
    const int n_phi = int(P.size());
    const std::size_t n_grad = std::size_t(n_x) * std::size_t(n_phi);
    GradOut out;
    out.grad.assign(n_grad + kGuard, kSentinel);
    out.A.assign(std::size_t(n_x) + kGuard, kSentinel);
    if (call.chunk == 0) {
        trelvane::force_kernels(call.k);
        trelvane::loop_gradA(W, P, even, RMatrixView(out.grad.data(), n_x, n_phi),
                             out.A.data(), n_x, n_phi);
        trelvane::force_kernels(nullptr);
    } else {
        const std::size_t n_scratch = std::size_t(call.k->grad_lanes) * std::size_t(n_phi) * 4;
        std::vector<double> scratch(n_scratch + kGuard, kSentinel);
        for (int i0 = 0; i0 < n_x; i0 += call.chunk)
            call.k->grad_rows(W, P.data(), n_phi, even, out.grad.data(),
                              out.A.data(), scratch.data(), i0, std::min(n_x, i0 + call.chunk));
        CHECK(guards_intact(scratch.data() + n_scratch, kGuard),
              ctx + ": scratch written past grad_lanes * n_phi * 4");
    }
    CHECK(guards_intact(out.grad.data() + n_grad, kGuard), ctx + ": gradient written past n_x rows");
    CHECK(guards_intact(out.A.data() + n_x, kGuard), ctx + ": values written past n_x");
    out.grad.resize(n_grad);
    out.A.resize(std::size_t(n_x));
    return out;
}

std::vector<double> ref_values(const Signals &s, const std::vector<Mat2> &P, int n_x) {
    std::vector<double> out;
    for (int i = 0; i < n_x; ++i) {
        cd r0, r1;
        ref_values_row(s.matrix(i), P, r0, r1);
        out.insert(out.end(), {r0.real(), r0.imag(), r1.real(), r1.imag()});
    }
    return out;
}

GradOut ref_grad(const Signals &s, const std::vector<Mat2> &P, bool even, int n_x) {
    const std::size_t n_phi = P.size();
    GradOut out;
    out.grad.resize(std::size_t(n_x) * n_phi);
    out.A.resize(std::size_t(n_x));
    for (int i = 0; i < n_x; ++i)
        ref_grad_point(s.matrix(i), P, even, out.grad.data() + std::size_t(i) * n_phi,
                       out.A[std::size_t(i)]);
    return out;
}

bool all_finite(const std::vector<double> &v) {
    return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

std::vector<const IsaKernels *> supported_paths() {
    std::vector<const IsaKernels *> out;
    for (const IsaKernels *k : trelvane::all_kernels())
        if (trelvane::cpu_supports(*k)) out.push_back(k);
    return out;
}

// The three results of one case: values rows, gradient for both parities.
struct Results {
    std::vector<double> rows;
    GradOut even, odd;
};

Results run_all(const Caller &call, const trelvane::SignalMatrices &s, const std::vector<Mat2> &P, int n_x,
                const std::string &ctx) {
    return Results{run_values(call, s, P, n_x, ctx), run_grad(call, s, P, true, n_x, ctx),
                   run_grad(call, s, P, false, n_x, ctx)};
}

void check_same_results(const Results &a, const Results &b, int n_phi, const std::string &ctx) {
    CHECK_SAME(a.rows, b.rows, 4, ctx + ": values rows");
    CHECK_SAME(a.even.grad, b.even.grad, n_phi, ctx + ": gradient, even");
    CHECK_SAME(a.even.A, b.even.A, 1, ctx + ": values, even");
    CHECK_SAME(a.odd.grad, b.odd.grad, n_phi, ctx + ": gradient, odd");
    CHECK_SAME(a.odd.A, b.odd.A, 1, ctx + ": values, odd");
}

Results reference(const Signals &s, const std::vector<Mat2> &P, int n_x) {
    return Results{ref_values(s, P, n_x), ref_grad(s, P, true, n_x), ref_grad(s, P, false, n_x)};
}

// ---------------------------------------------------------------------------
// Tests

void test_path_selection() {
    const std::vector<const IsaKernels *> all = trelvane::all_kernels();
    const IsaKernels *widest = nullptr;
    for (const IsaKernels *k : all) {
        const bool ok = trelvane::cpu_supports(*k);
        std::printf("path %-7s values_lanes=%2d grad_lanes=%2d %s\n", k->name, k->values_lanes,
                    k->grad_lanes, ok ? "supported" : "not supported by this CPU: skipped");
        if (ok && !widest) widest = k;
    }
    // The last path is built for the architecture's baseline: every CPU runs it.
    CHECK(!all.empty() && trelvane::cpu_supports(*all.back()),
          "the baseline path is not reported as supported");
    CHECK(&trelvane::active_kernels() == widest, "active path is not the widest supported one");
    for (const IsaKernels *k : supported_paths()) {
        trelvane::force_kernels(k);
        CHECK(&trelvane::active_kernels() == k, std::string("forcing ") + k->name);
    }
    trelvane::force_kernels(nullptr);
    CHECK(&trelvane::active_kernels() == widest, "reset after forcing a path");
}

// The split of [0, n) into ranges covers every point exactly once, in block
// steps, for counts up to the largest the module accepts (2^31 - 1), every
// lane width of every compiled path, on one and several threads. Only the
// ranges are recorded: nothing is computed for the points.
void test_point_split() {
    struct Range {
        std::ptrdiff_t i0, i1;
        int thread;
    };
    std::vector<int> widths;
    for (const IsaKernels *k : trelvane::all_kernels())
        for (const int lanes : {k->values_lanes, k->grad_lanes}) widths.push_back(lanes);
    widths.push_back(1);
    std::sort(widths.begin(), widths.end());
    widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
    const std::ptrdiff_t big = 2147483647;  // 2^31 - 1
    const std::ptrdiff_t counts[] = {0, 1, 2, 15, 16, 17, 1000, big - 16, big - 7, big - 1, big};
    struct Run {
        int threads;
        double work;  // below the serial threshold: the calling thread alone
    };
    const Run runs[] = {{1, 1e30}, {3, 1e30}, {8, 1e30}, {8, 1.0}};
    for (const int lanes : widths)
        for (const std::ptrdiff_t n : counts)
            for (const Run &run : runs) {
                const std::string ctx = "n=" + std::to_string(n) + " lanes=" + std::to_string(lanes) +
                                        " threads=" + std::to_string(run.threads) +
                                        (run.work < 2 ? " (small work)" : "");
                std::vector<std::vector<Range>> seen(std::size_t(run.threads));
                struct Ctx {
                    std::vector<std::vector<Range>> *seen;
                    bool bad_thread;
                } c{&seen, false};
                trelvane::for_point_ranges(
                    n, lanes, run.work, run.threads,
                    [](void *p, std::ptrdiff_t i0, std::ptrdiff_t i1, int t) {
                        Ctx &cx = *static_cast<Ctx *>(p);
                        if (t < 0 || std::size_t(t) >= cx.seen->size()) {
                            cx.bad_thread = true;  // only read after the call: no race on a bad index
                            return;
                        }
                        (*cx.seen)[std::size_t(t)].push_back(Range{i0, i1, t});
                    },
                    &c);
                std::vector<Range> all;
                for (const auto &v : seen) all.insert(all.end(), v.begin(), v.end());
                std::sort(all.begin(), all.end(),
                          [](const Range &a, const Range &b) { return a.i0 < b.i0; });
                std::ptrdiff_t covered = 0;
                bool tiles = !c.bad_thread;
                for (const Range &r : all) {
                    tiles = tiles && r.i0 == covered && r.i1 > r.i0 && r.i0 % lanes == 0;
                    covered = r.i1;
                }
                CHECK(tiles && covered == n,
                      ctx + ": " + std::to_string(all.size()) + " ranges reaching " +
                          std::to_string(covered) + (c.bad_thread ? ", thread index out of range" : ""));
                if (run.threads == 1 || run.work < 2)
                    CHECK(all.size() == (n > 0 ? 1u : 0u) && (all.empty() || all[0].thread == 0),
                          ctx + ": one range on the calling thread");
            }
}

// The per-point arithmetic at the largest point indices: the last points
// below 2^31 - 1 (one signal matrix broadcast with step 0) give the bits of
// the same points at index 0. Outputs are laid so that only the points
// computed have memory behind them.
void test_large_indices(const std::vector<const IsaKernels *> &paths) {
    const std::ptrdiff_t end = 2147483647;
    std::mt19937_64 rng(seed_for(6, 0, 0, 0));
    Signals one(1, Layout::row_major);
    fill_signals(one, 1, Kind::general, rng);
    const trelvane::SignalMatrices W(one.buf.data(), 0, 2, 1);
    for (const int n_phi : {1, 4}) {
        const std::vector<Mat2> P = trelvane::get_phase_matrices(random_phases(n_phi, rng));
        for (const IsaKernels *k : paths) {
            // A full values block, a full gradient block and a ragged tail.
            const std::ptrdiff_t m = 2 * k->values_lanes + 3;
            const std::ptrdiff_t i0 = end - m;
            const std::string ctx = std::string("path=") + k->name + " n_phi=" + std::to_string(n_phi);
            auto shifted = [&](auto *p) {  // p[i0] is p's first element
                using T = std::remove_pointer_t<decltype(p)>;
                return reinterpret_cast<T *>(reinterpret_cast<std::uintptr_t>(p) - std::uintptr_t(i0) * sizeof(T));
            };
            std::vector<Row2> near(std::size_t(m), P[0].row(0)), low(std::size_t(m), P[0].row(0));
            k->values_rows(W, P.data(), n_phi, shifted(near.data()), i0, end);
            k->values_rows(W, P.data(), n_phi, low.data(), 0, m);
            CHECK_SAME(flatten_rows(near, int(m)), flatten_rows(low, int(m)), 4,
                       ctx + ": values rows at 2^31 - 1 - " + std::to_string(m) + " vs at 0");
            for (const bool even : {true, false}) {
                std::vector<double> scratch(std::size_t(k->grad_lanes) * std::size_t(n_phi) * 4);
                std::vector<double> g_near(std::size_t(m * n_phi), kSentinel), a_near(std::size_t(m), kSentinel);
                std::vector<double> g_low(g_near), a_low(a_near);
                double *g_base = reinterpret_cast<double *>(reinterpret_cast<std::uintptr_t>(g_near.data()) -
                                                            std::uintptr_t(i0) * std::uintptr_t(n_phi) * sizeof(double));
                k->grad_rows(W, P.data(), n_phi, even, g_base, shifted(a_near.data()), scratch.data(), i0, end);
                k->grad_rows(W, P.data(), n_phi, even, g_low.data(), a_low.data(), scratch.data(), 0, m);
                const std::string pctx = ctx + (even ? " even" : " odd");
                CHECK(all_finite(g_low) && all_finite(a_low), pctx + ": every point at 0 written");
                CHECK_SAME(g_near, g_low, n_phi, pctx + ": gradient at 2^31 - 1 - m vs at 0");
                CHECK_SAME(a_near, a_low, 1, pctx + ": values at 2^31 - 1 - m vs at 0");
            }
        }
    }
}

void test_phase_matrices() {
    const std::vector<double> phi = {0.0, -0.0, 1.0, -2.5, kPi, 1e-300, 123.456, -7e5};
    const std::vector<Mat2> P = trelvane::get_phase_matrices(phi);
    CHECK(P.size() == phi.size(), "one phase matrix per phase");
    for (std::size_t k = 0; k < P.size() && k < phi.size(); ++k) {
        const std::string ctx = "phi=" + hex(phi[k]);
        const cd c = P[k](0, 0);
        CHECK(bits_of(P[k](1, 1).real()) == bits_of(c.real()) &&
                  bits_of(P[k](1, 1).imag()) == bits_of(-c.imag()),
              ctx + ": (1,1) is the exact conjugate of (0,0)");
        CHECK(P[k](0, 1) == cd(0.0, 0.0) && P[k](1, 0) == cd(0.0, 0.0), ctx + ": diagonal");
        // e^{i phi} to within rounding of the C library.
        const double tol = 4 * std::numeric_limits<double>::epsilon();
        CHECK(std::abs(c.real() - std::cos(phi[k])) <= tol &&
                  std::abs(c.imag() - std::sin(phi[k])) <= tol,
              ctx + ": (0,0) = e^{i phi}: got " + hex(c.real()) + ", " + hex(c.imag()));
    }
    // Long phase lists are shared among the threads: same bits as one
    // exponential at a time, for any number of threads.
    std::mt19937_64 rng(7);
    for (const int n : {511, 512, 513, 3001}) {
        const std::vector<double> phis = random_phases(n, rng);
        const int saved = omp_get_max_threads();
        for (const int t : {1, 3, 8}) {
            omp_set_num_threads(t);
            const std::vector<Mat2> R = trelvane::get_phase_matrices(phis);
            bool same = R.size() == phis.size();
            for (std::size_t k = 0; same && k < R.size(); ++k) {
                const cd c = std::exp(cd(0.0 * phis[k], phis[k]));
                same = bits_of(R[k](0, 0).real()) == bits_of(c.real()) &&
                       bits_of(R[k](0, 0).imag()) == bits_of(c.imag()) &&
                       bits_of(R[k](1, 1).imag()) == bits_of(-c.imag());
            }
            CHECK(same, std::to_string(n) + " phases on " + std::to_string(t) +
                            " threads: each entry is its own exponential");
        }
        omp_set_num_threads(saved);
    }
    const std::vector<Mat2> Q = trelvane::get_phase_matrices(
        {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()});
    for (const Mat2 &q : Q)
        CHECK(std::isnan(q(0, 0).real()) && std::isnan(q(1, 1).imag()),
              "non-finite phase gives a NaN phase matrix");
}

// Every path, every block remainder: loop == direct entry per point == scalar
// evaluation, and all paths the same.
void test_paths_and_remainders(const std::vector<const IsaKernels *> &paths) {
    std::vector<int> sizes = {0, 1, 2, 3, 37, 1007};
    for (const IsaKernels *k : trelvane::all_kernels())
        for (const int lanes : {k->values_lanes, k->grad_lanes})
            for (const int n : {lanes - 1, lanes, lanes + 1, 2 * lanes + 3}) sizes.push_back(n);
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    const int phis[] = {1, 2, 3, 5, 17, 64};
    const Kind kinds[] = {Kind::general, Kind::sym_unitary};
    const Layout layouts[] = {Layout::row_major, Layout::transposed, Layout::reversed};

    for (const Kind kind : kinds)
        for (const Layout layout : layouts)
            for (const int n_x : sizes)
                for (const int n_phi : phis) {
                    std::mt19937_64 rng(seed_for(1, int(kind), n_x, n_phi));
                    Signals s(n_x, layout);
                    fill_signals(s, n_x, kind, rng);
                    const std::vector<Mat2> P = trelvane::get_phase_matrices(random_phases(n_phi, rng));
                    const std::string base = std::string(name_of(kind)) + " " + name_of(layout) +
                                             " n_x=" + std::to_string(n_x) +
                                             " n_phi=" + std::to_string(n_phi);
                    const Results want = reference(s, P, n_x);
                    // Finite inputs stay finite here: an unwritten output would show.
                    CHECK(all_finite(want.rows) && all_finite(want.even.grad) &&
                              all_finite(want.odd.grad),
                          base + ": inputs chosen finite throughout");
                    const Results *first = nullptr;
                    std::vector<Results> got;
                    got.reserve(paths.size());
                    for (const IsaKernels *k : paths) {
                        const std::string ctx = base + " path=" + k->name;
                        got.push_back(run_all(Caller{k, 0}, s, P, n_x, ctx + " loop"));
                        const Results &r = got.back();
                        check_same_results(r, want, n_phi, ctx + " loop vs scalar evaluation");
                        if (first) check_same_results(r, *first, n_phi, ctx + " vs " + paths[0]->name);
                        else first = &r;
                        // Direct entry one point at a time (only the 1-lane tail)
                        // and over ranges that start inside a block.
                        for (const int chunk : {1, 2 * k->grad_lanes - 1, 2 * k->values_lanes + 1}) {
                            const std::string cctx = ctx + " direct chunk=" + std::to_string(chunk);
                            check_same_results(run_all(Caller{k, chunk}, s, P, n_x, cctx), r, n_phi,
                                               cctx + " vs loop");
                        }
                    }
                }
}

// One block of memory holding every signal matrix, read through the stacked
// form (matrix i at base + i*step, entry (r, c) r*rs + c*cs further on):
// steps of 0 (a broadcast), negative steps (a reversed array) and transposed
// or reversed entries give, on every path, the bits of the same matrices
// given as per-point views, through the loop and through the one-point entry.
void test_stacked_layout(const std::vector<const IsaKernels *> &paths) {
    struct Stacked {
        const char *what;
        int first_at_end;  // matrix 0 is the last one in memory
        std::ptrdiff_t offset, step, rs, cs;  // offset: of entry (0, 0) in its matrix
    };
    const Stacked cases[] = {
        {"row-major", 0, 0, 4, 2, 1},
        {"transposed entries", 0, 0, 4, 1, 2},
        {"reversed (negative step)", 1, 0, -4, 2, 1},
        {"reversed, transposed", 1, 0, -4, 1, 2},
        {"entries reversed (negative rs, cs)", 0, 3, 4, -2, -1},
        {"entries transposed and reversed", 0, 3, 4, -1, -2},
        {"padded step", 0, 0, 6, 2, 1},
        {"step 0 (broadcast)", 0, 0, 0, 2, 1},
        {"step 0, transposed", 0, 0, 0, 1, 2},
    };
    struct Size {
        int n_x, n_phi;
    };
    // Ragged blocks on one thread; the last one is large enough for several.
    const Size sizes[] = {{35, 1}, {35, 5}, {35, 17}, {3001, 17}};
    for (const Size &sz : sizes)
        for (const Stacked &c : cases) {
            const std::size_t n = std::size_t(sz.n_x);
            std::mt19937_64 rng(seed_for(7, sz.n_x, sz.n_phi, int(c.step)));
            std::vector<cd> buf(6 * n);
            std::uniform_real_distribution<double> u(-1.0, 1.0);
            for (cd &z : buf) {
                const double re = u(rng);
                z = cd(re, u(rng));
            }
            const std::vector<Mat2> P = trelvane::get_phase_matrices(random_phases(sz.n_phi, rng));
            const std::ptrdiff_t span = std::abs(c.step) * std::ptrdiff_t(n - 1);
            const cd *base = buf.data() + (c.first_at_end ? span : 0) + c.offset;
            const trelvane::SignalMatrices stacked(base, c.step, c.rs, c.cs);
            std::vector<CMatrixView> views;
            for (std::size_t i = 0; i < n; ++i)
                views.emplace_back(base + std::ptrdiff_t(i) * c.step, 2, 2,
                                   Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(c.rs, c.cs));
            const std::string base_ctx = std::string(c.what) + " n_x=" + std::to_string(sz.n_x) +
                                         " n_phi=" + std::to_string(sz.n_phi);
            for (const IsaKernels *k : paths) {
                const std::string ctx = base_ctx + " path=" + k->name;
                const Results want = run_all(Caller{k, 0}, views, P, sz.n_x, ctx + " views");
                CHECK(all_finite(want.rows) && all_finite(want.even.A) && all_finite(want.odd.A),
                      ctx + ": every point written");
                check_same_results(run_all(Caller{k, 0}, stacked, P, sz.n_x, ctx), want, sz.n_phi,
                                   ctx + " stacked loop vs views");
                check_same_results(run_all(Caller{k, 1}, stacked, P, sz.n_x, ctx), want, sz.n_phi,
                                   ctx + " stacked one point at a time vs views");
            }
        }
}

// Bits do not depend on how many threads share the points.
void test_thread_counts(const std::vector<const IsaKernels *> &paths) {
    struct Size {
        int n_x, n_phi;
    };
    const Size sizes[] = {{3001, 40}, {517, 300}};
    const int threads[] = {1, 2, 3, 8};
    const int saved = omp_get_max_threads();
    for (const Size &sz : sizes)
        for (const Kind kind : {Kind::general, Kind::sym_unitary}) {
            std::mt19937_64 rng(seed_for(2, int(kind), sz.n_x, sz.n_phi));
            Signals s(sz.n_x, Layout::row_major);
            fill_signals(s, sz.n_x, kind, rng);
            const std::vector<Mat2> P = trelvane::get_phase_matrices(random_phases(sz.n_phi, rng));
            const std::string base = std::string(name_of(kind)) + " n_x=" + std::to_string(sz.n_x) +
                                     " n_phi=" + std::to_string(sz.n_phi);
            const Results want = reference(s, P, sz.n_x);
            for (const IsaKernels *k : paths)
                for (const int t : threads) {
                    omp_set_num_threads(t);
                    const std::string ctx = base + " path=" + k->name + " threads=" + std::to_string(t);
                    check_same_results(run_all(Caller{k, 0}, s, P, sz.n_x, ctx), want, sz.n_phi,
                                       ctx + " vs scalar evaluation");
                }
        }
    omp_set_num_threads(saved);
}

// NaN and inf inputs: the same NaN positions and other bits on every path, and
// a bad point does not disturb its neighbours in the same block.
void test_non_finite(const std::vector<const IsaKernels *> &paths) {
    struct BadInput {
        const char *what;
        int point, r, c;  // signal entry to spoil (point < 0: none)
        cd value;
        int phase;  // phase to spoil (< 0: none)
        double phase_value;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const BadInput cases[] = {
        {"NaN real part in W, first block", 3, 0, 0, cd(nan, 0.0), -1, 0.0},
        {"NaN imaginary part in W, tail", 36, 0, 1, cd(0.25, nan), -1, 0.0},
        {"+inf in W, tail", 36, 1, 1, cd(inf, 0.0), -1, 0.0},
        {"-inf imaginary part in W, mid block", 17, 1, 0, cd(0.5, -inf), -1, 0.0},
        {"NaN first phase", -1, 0, 0, cd(), 0, nan},
        {"NaN last phase", -1, 0, 0, cd(), 1000, nan},
        {"inf middle phase", -1, 0, 0, cd(), 2, inf},
    };
    const int n_x = 37;
    for (const int n_phi : {1, 5, 17})
        for (const BadInput &bad : cases) {
            Signals clean(n_x, Layout::row_major), dirty(n_x, Layout::row_major);
            for (Signals *s : {&clean, &dirty}) {
                std::mt19937_64 rng(seed_for(3, n_phi, 0, 0));
                fill_signals(*s, n_x, Kind::sym_unitary, rng);
            }
            std::mt19937_64 rng(seed_for(3, n_phi, 1, 0));
            std::vector<double> phi = random_phases(n_phi, rng);
            const std::vector<Mat2> P_clean = trelvane::get_phase_matrices(phi);
            if (bad.point >= 0) dirty.at(bad.point, bad.r, bad.c) = bad.value;
            if (bad.phase >= 0) phi[std::size_t(std::min(bad.phase, n_phi - 1))] = bad.phase_value;
            const std::vector<Mat2> P = trelvane::get_phase_matrices(phi);
            const std::string base = std::string(bad.what) + " n_phi=" + std::to_string(n_phi);
            const Results want = reference(dirty, P, n_x);
            const Results *first = nullptr;
            std::vector<Results> got;
            got.reserve(paths.size());
            for (const IsaKernels *k : paths) {
                const std::string ctx = base + " path=" + k->name;
                got.push_back(run_all(Caller{k, 0}, dirty, P, n_x, ctx));
                const Results &r = got.back();
                check_same_results(r, want, n_phi, ctx + " vs scalar evaluation");
                if (first) check_same_results(r, *first, n_phi, ctx + " vs " + paths[0]->name);
                else first = &r;
                check_same_results(run_all(Caller{k, 1}, dirty, P, n_x, ctx), r, n_phi,
                                   ctx + " direct per point vs loop");
                if (bad.point < 0) continue;
                // The spoilt point shows it (once W enters the product); the
                // others keep the bits of the clean run.
                const std::size_t i = std::size_t(bad.point);
                if (n_phi >= 2)
                    CHECK(!std::isfinite(r.even.A[i]), ctx + ": bad W reaches the even value");
                CHECK(!std::isfinite(r.odd.A[i]), ctx + ": bad W reaches the odd value");
                Results c = run_all(Caller{k, 0}, clean, P_clean, n_x, ctx + " clean");
                Results d = r;
                auto blank = [&](Results &x) {
                    for (int e = 0; e < 4; ++e) x.rows[4 * i + std::size_t(e)] = 0.0;
                    for (GradOut *g : {&x.even, &x.odd}) {
                        g->A[i] = 0.0;
                        for (int j = 0; j < n_phi; ++j) g->grad[i * std::size_t(n_phi) + std::size_t(j)] = 0.0;
                    }
                };
                blank(c);
                blank(d);
                check_same_results(d, c, n_phi, ctx + ": other points vs clean run");
            }
        }
}

// The gradient's plan: its team and scratch for the points in flight, cut
// down to a memory budget, and overflow-safe at the extremes.
void test_grad_plans(const std::vector<const IsaKernels *> &paths) {
    const std::size_t size_max = std::numeric_limits<std::size_t>::max();
    const std::ptrdiff_t ptrdiff_max = std::numeric_limits<std::ptrdiff_t>::max();
    const int int_max = std::numeric_limits<int>::max();
    for (const IsaKernels *k : paths) {
        trelvane::force_kernels(k);
        const int G = k->grad_lanes;
        // Bytes of one thread's scratch: 4 doubles per phase per lane.
        auto lane_bytes = [](long long n_phi) { return std::size_t(n_phi) * 32; };
        const std::size_t full = lane_bytes(10'000'000) * std::size_t(G);  // one full-width thread at 1e7 phases
        const int wide_team = std::min(8, 64 / G);  // 64 points in blocks of G
        struct Case {
            const char *what;
            std::ptrdiff_t n_x;
            int n_phi, max_threads;
            std::size_t budget;
            int threads;
            bool narrow;
            std::size_t bytes;
        };
        const Case cases[] = {
            {"no points", 0, 5, 8, size_max, 1, false, 0},
            {"no phases", 5, 0, 8, size_max, 1, false, 0},
            {"one point, many phases: one lane", 1, 4'000'000, 8, size_max, 1, true, lane_bytes(4'000'000)},
            {"fewer points than a block: a lane and a thread each", G - 1, 1'000'000, 8, size_max,
             std::max(1, std::min(8, G - 1)), G > 1, lane_bytes(1'000'000) * std::size_t(std::max(1, std::min(8, G - 1)))},
            {"64 points x 1e7 phases", 64, 10'000'000, 8, size_max, wide_team, false, full * std::size_t(wide_team)},
            {"budget of two threads", 64, 10'000'000, 8, 2 * full, std::min(2, wide_team), false,
             full * std::size_t(std::min(2, wide_team))},
            {"a byte short of two threads", 64, 10'000'000, 8, 2 * full - 1, 1, false, full},
            {"a byte short of one full thread: narrow", 64, 10'000'000, 8, full - 1, 1, true, lane_bytes(10'000'000)},
            {"exactly one narrow thread", 64, 10'000'000, 8, lane_bytes(10'000'000), 1, true, lane_bytes(10'000'000)},
            {"not even one narrow thread", 64, 10'000'000, 8, lane_bytes(10'000'000) - 1, 0, true, lane_bytes(10'000'000)},
            {"no budget", 64, 10'000'000, 8, 0, 0, true, lane_bytes(10'000'000)},
            {"below the serial threshold", 1000, 10, 8, size_max, 1, false, lane_bytes(10) * std::size_t(G)},
            {"one thread allowed", 64, 10'000'000, 1, size_max, 1, false, full},
            {"no thread allowed counts as one", 64, 10'000'000, 0, size_max, 1, false, full},
            {"largest counts: the sum saturates", ptrdiff_max, int_max, int_max, size_max, int_max, false, size_max},
        };
        for (const Case &c : cases) {
            const trelvane::GradPlan p = trelvane::plan_gradA(c.n_x, c.n_phi, c.max_threads, c.budget);
            CHECK(p.threads == c.threads && p.narrow == c.narrow && p.scratch_bytes == c.bytes,
                  std::string("path=") + k->name + " " + c.what + ": threads " + std::to_string(p.threads) +
                      " narrow " + std::to_string(p.narrow) + " bytes " + std::to_string(p.scratch_bytes) +
                      ", want " + std::to_string(c.threads) + " " + std::to_string(c.narrow) + " " +
                      std::to_string(c.bytes));
        }
        // Whatever the counts and budget: the team fits the budget, never
        // exceeds the threads allowed, and the bytes are its scratch.
        const std::ptrdiff_t xs[] = {1, G - 1, G, G + 1, 1000, ptrdiff_max};
        const int phis[] = {1, 1000, 10'000'000, int_max};
        const std::size_t budgets[] = {0, 31, 32, 1 << 20, std::size_t(1) << 40, size_max - 1, size_max};
        for (const std::ptrdiff_t n_x : xs)
            for (const int n_phi : phis)
                for (const int most : {1, 3, 8, int_max})
                    for (const std::size_t budget : budgets) {
                        if (n_x < 1) continue;
                        const trelvane::GradPlan p = trelvane::plan_gradA(n_x, n_phi, most, budget);
                        const std::size_t one = lane_bytes(n_phi) * std::size_t(p.narrow ? 1 : G);
                        const bool team_ok = p.threads >= 0 && p.threads <= most && p.threads <= n_x;
                        const bool bytes_ok =
                            p.threads == 0 ? p.scratch_bytes == one && one > budget
                                           : p.scratch_bytes <= budget &&
                                                 (p.scratch_bytes == size_max ||
                                                  p.scratch_bytes == one * std::size_t(p.threads));
                        CHECK(team_ok && bytes_ok && (!p.narrow || n_x < G || p.threads <= 1),
                              std::string("path=") + k->name + " n_x=" + std::to_string(n_x) +
                                  " n_phi=" + std::to_string(n_phi) + " max=" + std::to_string(most) +
                                  " budget=" + std::to_string(budget) + ": threads " +
                                  std::to_string(p.threads) + " narrow " + std::to_string(p.narrow) +
                                  " bytes " + std::to_string(p.scratch_bytes));
                    }
        // A plan made for other counts or another path is refused, not run
        // over scratch of the wrong size.
        {
            std::vector<double> grad(40), A(4);
            const std::vector<Mat2> P = trelvane::get_phase_matrices(std::vector<double>(10, 0.5));
            Signals s(4, Layout::row_major);
            std::mt19937_64 rng(seed_for(8, 0, 0, 0));
            fill_signals(s, 4, Kind::general, rng);
            const trelvane::GradPlan shorter = trelvane::plan_gradA(4, 5, 8, size_max);
            trelvane::GradPlan none = trelvane::plan_gradA(4, 10, 8, size_max);
            none.threads = 0;
            for (const trelvane::GradPlan &bad : {shorter, none}) {
                bool refused = false;
                try {
                    trelvane::loop_gradA(s, P, true, RMatrixView(grad.data(), 4, 10), A.data(), 4, 10, bad);
                } catch (const std::logic_error &) {
                    refused = true;
                }
                CHECK(refused, std::string("path=") + k->name + ": a plan for other counts or of no thread is refused");
            }
        }
    }
    trelvane::force_kernels(nullptr);

    // Every plan gives the bits of the scalar evaluation: full blocks on the
    // widest team, fewer threads, one narrow thread, and narrow teams where
    // there are fewer points than a block.
    struct Size {
        int n_x, n_phi;
    };
    for (const IsaKernels *k : paths) {
        const int G = k->grad_lanes;
        const Size sizes[] = {{1, 7}, {G - 1, 5000}, {G, 33}, {G + 1, 3000}, {2 * G + 3, 40}, {517, 300}, {3001, 40}};
        trelvane::force_kernels(k);
        for (const Size &sz : sizes) {
            if (sz.n_x < 1) continue;
            std::mt19937_64 rng(seed_for(9, G, sz.n_x, sz.n_phi));
            Signals s(sz.n_x, Layout::row_major);
            fill_signals(s, sz.n_x, Kind::general, rng);
            const std::vector<Mat2> P = trelvane::get_phase_matrices(random_phases(sz.n_phi, rng));
            const std::size_t wide = std::size_t(sz.n_phi) * 32 * std::size_t(G);
            const std::size_t budgets[] = {std::numeric_limits<std::size_t>::max(), 2 * wide, wide,
                                           wide - 1, std::size_t(sz.n_phi) * 32};
            for (const bool even : {true, false}) {
                const GradOut want = ref_grad(s, P, even, sz.n_x);
                for (const std::size_t budget : budgets) {
                    const trelvane::GradPlan plan = trelvane::plan_gradA(sz.n_x, sz.n_phi, 8, budget);
                    const std::string ctx = std::string("path=") + k->name + " n_x=" + std::to_string(sz.n_x) +
                                            " n_phi=" + std::to_string(sz.n_phi) + (even ? " even" : " odd") +
                                            " plan: " + std::to_string(plan.threads) + " thread(s)" +
                                            (plan.narrow ? ", narrow" : "");
                    CHECK(plan.threads >= 1, ctx + ": a budget of one narrow thread is enough");
                    GradOut got;
                    got.grad.assign(std::size_t(sz.n_x) * std::size_t(sz.n_phi), kSentinel);
                    got.A.assign(std::size_t(sz.n_x), kSentinel);
                    auto run = [&] {
                        trelvane::loop_gradA(s, P, even, RMatrixView(got.grad.data(), sz.n_x, sz.n_phi),
                                             got.A.data(), sz.n_x, sz.n_phi, plan);
                    };
                    // One thread's plan on a thread of its own, whose reused
                    // scratch starts empty: it is then allocated at the plan's
                    // size, and a loop that wrote beyond it would leave its
                    // allocation (which AddressSanitizer reports). Teams stay
                    // on this thread, so no runtime pool is left behind.
                    if (plan.threads == 1) std::thread(run).join();
                    else run();
                    CHECK_SAME(got.grad, want.grad, sz.n_phi, ctx + ": gradient vs scalar evaluation");
                    CHECK_SAME(got.A, want.A, 1, ctx + ": values vs scalar evaluation");
                }
            }
        }
    }
    trelvane::force_kernels(nullptr);
}

// A malformed OMP_NUM_THREADS is refused by every entry that reaches the
// runtime, before the runtime reads it; once corrected, the next call runs.
// Runs first, before anything has started the runtime.
void test_thread_count_variable() {
    const char *original = std::getenv("OMP_NUM_THREADS");
    const std::string saved = original ? original : "";
    std::vector<double> grad(6), A(2), values(2);
    std::vector<Row2> rows(2);
    Signals s(2, Layout::row_major);
    std::mt19937_64 rng(seed_for(10, 0, 0, 0));
    fill_signals(s, 2, Kind::sym_unitary, rng);
    const std::vector<Mat2> P(3, Mat2::Identity());
    struct Entry {
        const char *name;
        void (*call)(const Signals &, const std::vector<Mat2> &, std::vector<double> &, std::vector<double> &,
                     std::vector<double> &, std::vector<Row2> &);
    };
    const Entry entries[] = {
        {"max_threads", [](const Signals &, const std::vector<Mat2> &, std::vector<double> &,
                           std::vector<double> &, std::vector<double> &, std::vector<Row2> &) { trelvane::max_threads(); }},
        {"get_phase_matrices", [](const Signals &, const std::vector<Mat2> &, std::vector<double> &,
                                  std::vector<double> &, std::vector<double> &,
                                  std::vector<Row2> &) { trelvane::get_phase_matrices({0.5}); }},
        {"loop_A_map", [](const Signals &w, const std::vector<Mat2> &p, std::vector<double> &,
                          std::vector<double> &, std::vector<double> &v, std::vector<Row2> &r) {
             trelvane::loop_A_map(w, p, r, true, v.data(), 2, 3);
         }},
        {"loop_A_map_rows", [](const Signals &w, const std::vector<Mat2> &p, std::vector<double> &,
                               std::vector<double> &, std::vector<double> &, std::vector<Row2> &r) {
             trelvane::loop_A_map_rows(w, p, r, 2, 3);
         }},
        {"loop_gradA", [](const Signals &w, const std::vector<Mat2> &p, std::vector<double> &g,
                          std::vector<double> &a, std::vector<double> &, std::vector<Row2> &) {
             trelvane::loop_gradA(w, p, true, RMatrixView(g.data(), 2, 3), a.data(), 2, 3);
         }},
        {"loop_gradA with a plan", [](const Signals &w, const std::vector<Mat2> &p, std::vector<double> &g,
                                      std::vector<double> &a, std::vector<double> &, std::vector<Row2> &) {
             trelvane::loop_gradA(w, p, false, RMatrixView(g.data(), 2, 3), a.data(), 2, 3,
                                  trelvane::plan_gradA(2, 3, 1, 1 << 20));
         }},
    };
    for (const char *bad : {"8x", "abc", "-1", "2,x", "", "0", "+4", "4,", "65537"}) {
        setenv("OMP_NUM_THREADS", bad, 1);
        for (const Entry &e : entries) {
            std::string message;
            try {
                e.call(s, P, grad, A, values, rows);
            } catch (const std::invalid_argument &x) {
                message = x.what();
            }
            const std::string named = std::string("OMP_NUM_THREADS='") + bad + "'";
            CHECK(message.compare(0, named.size(), named) == 0,
                  std::string(e.name) + " with OMP_NUM_THREADS='" + bad + "': got \"" + message + "\"");
        }
    }
    if (original) setenv("OMP_NUM_THREADS", saved.c_str(), 1);
    else unsetenv("OMP_NUM_THREADS");
    for (const Entry &e : entries) {
        bool ran = true;
        try {
            e.call(s, P, grad, A, values, rows);
        } catch (const std::exception &) {
            ran = false;
        }
        CHECK(ran, std::string(e.name) + " runs once OMP_NUM_THREADS is restored");
    }
}

// ---------------------------------------------------------------------------
// Floating-point modes. The calling thread's mode register, set and read
// directly: flush-to-zero, rounding and traps must change no result bit, on
// one thread or several, and every thread keeps its own mode.

#if defined(__x86_64__)
using FpMode = unsigned int;
FpMode get_fp_mode() { return _mm_getcsr() & ~0x3fu; }  // the exception flags aside
void set_fp_mode(FpMode m) { _mm_setcsr(m); }
const FpMode kDefaultFpMode = 0x1f80;
const FpMode kFlushToZero = 0x1f80 | 0x8040;  // FTZ | DAZ
struct FpModeCase {
    const char *name;
    FpMode mode;
};
const FpModeCase kFpModes[] = {
    {"flush-to-zero and denormals-are-zero", kFlushToZero},
    {"round upward", 0x1f80 | 0x4000},
    {"round downward", 0x1f80 | 0x2000},
    {"round toward zero", 0x1f80 | 0x6000},
    {"invalid, division by zero, overflow, underflow, denormal traps unmasked", 0x1000},
    {"all of it", 0x1000 | 0x8040 | 0x6000},
};
#elif defined(__aarch64__)
// FPCR, which glibc's fenv_t holds here beside FPSR.
using FpMode = unsigned int;
FpMode get_fp_mode() {
    std::fenv_t env;
    std::fegetenv(&env);
    return env.__fpcr;
}
void set_fp_mode(FpMode m) {
    std::fenv_t env;
    std::fegetenv(&env);
    env.__fpcr = m;
    std::fesetenv(&env);
}
const FpMode kDefaultFpMode = 0;
const FpMode kFlushToZero = FpMode(1) << 24;  // FZ
struct FpModeCase {
    const char *name;
    FpMode mode;
};
const FpModeCase kFpModes[] = {
    {"flush-to-zero", kFlushToZero},
    {"round upward", FpMode(1) << 22},
    {"round downward", FpMode(2) << 22},
    {"round toward zero", FpMode(3) << 22},
    {"default NaN", FpMode(1) << 25},
    {"invalid, division by zero, overflow traps enabled", 0x700},
};
#endif

#if defined(__x86_64__) || defined(__aarch64__)
// Phase matrices and both loops' results, flattened.
struct AllResults {
    std::vector<double> phases, values_even, values_odd;
    GradOut even, odd;
};

AllResults compute_all(const Signals &s, const std::vector<double> &phi, const std::vector<double> &many_phi,
                       int n_x) {
    const int n_phi = int(phi.size());
    AllResults r;
    for (const Mat2 &m : trelvane::get_phase_matrices(many_phi))
        r.phases.insert(r.phases.end(), {m(0, 0).real(), m(0, 0).imag(), m(1, 1).real(), m(1, 1).imag()});
    const std::vector<Mat2> P = trelvane::get_phase_matrices(phi);
    std::vector<Row2> rows(static_cast<std::size_t>(n_x));
    for (const bool even : {true, false}) {
        std::vector<double> &values = even ? r.values_even : r.values_odd;
        GradOut &g = even ? r.even : r.odd;
        values.assign(std::size_t(n_x), kSentinel);
        g.grad.assign(std::size_t(n_x) * std::size_t(n_phi), kSentinel);
        g.A.assign(std::size_t(n_x), kSentinel);
        trelvane::loop_A_map(s, P, rows, even, values.data(), n_x, n_phi);
        trelvane::loop_gradA(s, P, even, RMatrixView(g.grad.data(), n_x, n_phi), g.A.data(), n_x, n_phi);
    }
    return r;
}

void check_same_all(const AllResults &a, const AllResults &b, int n_phi, const std::string &ctx) {
    CHECK_SAME(a.phases, b.phases, 4, ctx + ": phase matrices");
    CHECK_SAME(a.values_even, b.values_even, 1, ctx + ": values, even");
    CHECK_SAME(a.values_odd, b.values_odd, 1, ctx + ": values, odd");
    CHECK_SAME(a.even.grad, b.even.grad, n_phi, ctx + ": gradient, even");
    CHECK_SAME(a.even.A, b.even.A, 1, ctx + ": gradient's values, even");
    CHECK_SAME(a.odd.grad, b.odd.grad, n_phi, ctx + ": gradient, odd");
    CHECK_SAME(a.odd.A, b.odd.A, 1, ctx + ": gradient's values, odd");
}
#endif

void test_float_modes() {
#if defined(__x86_64__) || defined(__aarch64__)
    // Subnormals all along: signal matrices scaled so that the products of
    // 2 n_phi of them end near the bottom of the normal range, some above and
    // some below; tiny phases (subnormal sines); a few NaN and infinite
    // inputs for the traps.
    const int n_x = 3001, n_phi = 40;
    std::mt19937_64 rng(seed_for(11, 0, 0, 0));
    Signals s(n_x, Layout::row_major);
    fill_signals(s, n_x, Kind::general, rng);
    for (int i = 0; i < n_x; ++i) {
        const double scale = std::pow(10.0, -(290.0 + (i % 41)) / (2.0 * n_phi));
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) s.at(i, r, c) *= scale;
    }
    s.at(5, 0, 1) = cd(std::numeric_limits<double>::quiet_NaN(), 0.0);
    s.at(n_x - 2, 1, 1) = cd(std::numeric_limits<double>::infinity(), 0.0);
    std::vector<double> phi = random_phases(n_phi, rng);
    for (int j = 0; j < n_phi; j += 3) phi[std::size_t(j)] = (j % 2 ? -1.0 : 1.0) * 1e-310 * (j + 1);
    std::vector<double> many_phi = random_phases(3001, rng);  // parallel exponentials
    for (std::size_t j = 0; j < many_phi.size(); j += 2) many_phi[j] = 1e-310 * double(j + 1);
    many_phi[7] = std::numeric_limits<double>::quiet_NaN();
    many_phi[8] = std::numeric_limits<double>::infinity();

    const int saved_threads = omp_get_max_threads();
    set_fp_mode(kDefaultFpMode);
    omp_set_num_threads(1);
    const AllResults want = compute_all(s, phi, many_phi, n_x);
    for (const int threads : {1, 8}) {
        omp_set_num_threads(threads);
        compute_all(s, phi, many_phi, n_x);  // the workers exist before the mode changes
        for (const FpModeCase &m : kFpModes) {
            const std::string ctx = std::string(m.name) + " threads=" + std::to_string(threads);
            set_fp_mode(m.mode);
            const FpMode in = get_fp_mode();
            if (in != m.mode) {  // read back otherwise: not on this CPU (or emulator)
                set_fp_mode(kDefaultFpMode);
                std::printf("floating-point mode %s: not supported here, skipped\n", m.name);
                continue;
            }
            const AllResults got = compute_all(s, phi, many_phi, n_x);
            const FpMode out = get_fp_mode();
            set_fp_mode(kDefaultFpMode);
            CHECK(out == in, ctx + ": the caller's mode is as it was");
            check_same_all(got, want, n_phi, ctx + " vs default mode");
        }
    }
    // Each worker's own mode, too: give every thread flush-to-zero, compute,
    // and read every thread's mode back.
    const int team = 8;
    omp_set_num_threads(team);
    std::vector<FpMode> after(std::size_t(team), kDefaultFpMode);
#pragma omp parallel num_threads(team)
    set_fp_mode(kFlushToZero);
    set_fp_mode(kFlushToZero);
    const AllResults got = compute_all(s, phi, many_phi, n_x);
#pragma omp parallel num_threads(team)
    after[std::size_t(omp_get_thread_num())] = get_fp_mode();
#pragma omp parallel num_threads(team)
    set_fp_mode(kDefaultFpMode);
    set_fp_mode(kDefaultFpMode);
    check_same_all(got, want, n_phi, "flush-to-zero on every thread vs default mode");
    CHECK(std::all_of(after.begin(), after.end(), [](FpMode m) { return m == kFlushToZero; }),
          "every thread's own mode is as it was");
    omp_set_num_threads(saved_threads);
#else
    std::printf("floating-point modes: no mode register known on this architecture, skipped\n");
#endif
}

// Properties independent of how the arithmetic is arranged.
void test_properties(const std::vector<const IsaKernels *> &paths) {
    const double eps = std::numeric_limits<double>::epsilon();
    for (const IsaKernels *k : paths) {
        const std::string path = std::string("path=") + k->name;
        trelvane::force_kernels(k);

        // One phase: U = P_0 (even) or P_0 W P_0^T (odd); the value is
        // Re U(0,0) and the single entry -2 Im U(0,0), halved for even.
        {
            const int n_x = 11;
            std::mt19937_64 rng(seed_for(4, 0, 0, 0));
            Signals s(n_x, Layout::row_major);
            fill_signals(s, n_x, Kind::general, rng);
            for (const double phi0 : {0.0, 0.7, -2.9, 3.0, 1e-9}) {
                const std::vector<Mat2> P = trelvane::get_phase_matrices({phi0});
                const cd c = P[0](0, 0);
                const std::string ctx = path + " n_phi=1 phi_0=" + hex(phi0);
                for (const bool even : {true, false}) {
                    std::vector<double> grad(n_x), A(n_x);
                    trelvane::loop_gradA(s.views, P, even, RMatrixView(grad.data(), n_x, 1), A.data(),
                                         n_x, 1);
                    for (int i = 0; i < n_x; ++i) {
                        if (even) {
                            CHECK(A[std::size_t(i)] == c.real() &&
                                      std::abs(A[std::size_t(i)] - std::cos(phi0)) <= 4 * eps,
                                  ctx + " even: value is cos(phi_0): " + hex(A[std::size_t(i)]));
                            CHECK(grad[std::size_t(i)] == (-2.0 * c.imag()) * 0.5,
                                  ctx + " even: entry is (-2 sin(phi_0)) * 0.5: " + hex(grad[std::size_t(i)]));
                        } else {
                            const M2 p = to_m2(P[0]);
                            const M2 U = mmul(mmul(p, s.matrix(i)), transpose(p));
                            CHECK(A[std::size_t(i)] == U.e[0][0].real(), ctx + " odd: value is Re U(0,0)");
                            CHECK(grad[std::size_t(i)] == -2.0 * U.e[0][0].imag(),
                                  ctx + " odd: entry is -2 Im U(0,0): " + hex(grad[std::size_t(i)]));
                        }
                    }
                }
            }
        }

        // Unitary symmetric W: the values row has unit norm, the two loops
        // agree on the value, and the gradient is the derivative of the value.
        for (const int n_phi : {2, 5, 16, 41}) {
            const int n_x = 9;
            std::mt19937_64 rng(seed_for(5, n_phi, 0, 0));
            Signals s(n_x, Layout::row_major);
            fill_signals(s, n_x, Kind::sym_unitary, rng);
            const std::vector<double> phi = random_phases(n_phi, rng);
            const std::vector<Mat2> P = trelvane::get_phase_matrices(phi);
            const std::string ctx = path + " n_phi=" + std::to_string(n_phi);
            const double tol = 16 * eps * (n_phi + 4);

            std::vector<Row2> rows(std::size_t(n_x), P[0].row(0));
            trelvane::loop_A_map_rows(s.views, P, rows, n_x, n_phi);
            GradOut g[2];
            for (const int even : {0, 1}) {
                g[even].grad.resize(std::size_t(n_x * n_phi));
                g[even].A.resize(std::size_t(n_x));
                trelvane::loop_gradA(s.views, P, even != 0,
                                     RMatrixView(g[even].grad.data(), n_x, n_phi), g[even].A.data(),
                                     n_x, n_phi);
            }
            const cd cm = P[std::size_t(n_phi - 1)](0, 0);
            for (int i = 0; i < n_x; ++i) {
                const std::size_t ii = std::size_t(i);
                const cd r0 = rows[ii](0, 0), r1 = rows[ii](0, 1);
                const std::string pctx = ctx + " point " + std::to_string(i);
                CHECK(std::abs(std::norm(r0) + std::norm(r1) - 1.0) <= tol, pctx + ": |row| = 1");
                // row = row 0 of L_m P_m, so even U(0,0) = c r1^2 + conj(c) r0^2 and
                // odd U(0,0) = row W row^T.
                const M2 w = s.matrix(i);
                const double want_even = (cm * r1 * r1 + std::conj(cm) * r0 * r0).real();
                const double want_odd = (w.e[0][0] * r0 * r0 + (w.e[0][1] + w.e[1][0]) * r0 * r1 +
                                         w.e[1][1] * r1 * r1).real();
                CHECK(std::abs(g[1].A[ii] - want_even) <= tol,
                      pctx + ": even value from the values row: " + hex(g[1].A[ii]) + " vs " + hex(want_even));
                CHECK(std::abs(g[0].A[ii] - want_odd) <= tol,
                      pctx + ": odd value from the values row: " + hex(g[0].A[ii]) + " vs " + hex(want_odd));
            }
            // Central differences of the value in each phase, a few points.
            const double h = 1e-5;
            for (const int even : {0, 1})
                for (int j = 0; j < n_phi; j += std::max(1, n_phi / 6)) {
                    GradOut up, down;
                    for (GradOut *o : {&up, &down}) {
                        std::vector<double> phi_j = phi;
                        phi_j[std::size_t(j)] += (o == &up ? h : -h);
                        o->grad.resize(std::size_t(n_x * n_phi));
                        o->A.resize(std::size_t(n_x));
                        trelvane::loop_gradA(s.views, trelvane::get_phase_matrices(phi_j), even != 0,
                                             RMatrixView(o->grad.data(), n_x, n_phi), o->A.data(), n_x,
                                             n_phi);
                    }
                    for (int i = 0; i < n_x; i += 4) {
                        const std::size_t ii = std::size_t(i);
                        const double fd = (up.A[ii] - down.A[ii]) / (2 * h);
                        const double an = g[even].grad[ii * std::size_t(n_phi) + std::size_t(j)];
                        CHECK(std::abs(fd - an) <= 1e-7 * (1 + n_phi),
                              ctx + (even ? " even" : " odd") + " point " + std::to_string(i) +
                                  " phase " + std::to_string(j) + ": derivative " + hex(an) +
                                  " vs difference quotient " + hex(fd));
                    }
                }
        }
        trelvane::force_kernels(nullptr);
    }
}

// ---------------------------------------------------------------------------
// Result bits for comparing machines: `kernel_tests --bits` prints the bits of
// both loops' results, and of the phase matrices, for fixed inputs. The loops'
// inputs are made with exact operations only (integers scaled by powers of two,
// products and square roots, each correctly rounded), so that every machine
// starts from the same bits; the phase matrices go through the C library's
// exponential, which may round differently elsewhere, so they print apart.

struct ExactRandom {
    std::uint64_t s;
    std::uint64_t next() {  // splitmix64
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform() { return double(next() >> 11) * 0x1p-52 - 1.0; }  // [-1, 1)
    // diag(c, conj(c)) with |c| = 1 up to rounding, made without the C library.
    Mat2 phase_matrix() {
        const double a = uniform();
        const double b = std::sqrt(1.0 - a * a);
        const cd c(a, (next() & 1) ? b : -b);
        Mat2 p;
        p << c, cd(0.0, 0.0), cd(0.0, 0.0), cd(c.real(), -c.imag());
        return p;
    }
};

// One line per point when short, else one hash of all the bits (FNV-1a).
void print_bits(const std::string &label, const double *v, std::size_t n_points, std::size_t width) {
    if (n_points * width <= 4096) {
        for (std::size_t i = 0; i < n_points; ++i) {
            std::printf("%s %zu:", label.c_str(), i);
            for (std::size_t k = 0; k < width; ++k)
                std::printf(" %016llx", static_cast<unsigned long long>(bits_of(v[i * width + k])));
            std::printf("\n");
        }
        return;
    }
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t k = 0; k < n_points * width; ++k) h = (h ^ bits_of(v[k])) * 0x100000001b3ULL;
    std::printf("%s: %zu values, hash %016llx\n", label.c_str(), n_points * width,
                static_cast<unsigned long long>(h));
}

void print_result_bits() {
    const std::vector<double> phis = {0.0, -0.0, 1.0, -2.5, kPi, 1e-300, 123.456, -7e5, 0.1, 3e10};
    const std::vector<Mat2> PM = trelvane::get_phase_matrices(phis);
    for (std::size_t k = 0; k < PM.size(); ++k) {
        const double e[4] = {PM[k](0, 0).real(), PM[k](0, 0).imag(), PM[k](1, 1).real(),
                             PM[k](1, 1).imag()};
        print_bits("phase-matrix " + hex(phis[k]), e, 1, 4);
    }
    struct Size {
        int n_x, n_phi;
    };
    // Ragged blocks on every path, and one size that runs on several threads.
    const Size sizes[] = {{1, 1}, {37, 2}, {37, 5}, {37, 17}, {1000, 50}};
    for (const Size &sz : sizes) {
        ExactRandom rng{std::uint64_t(sz.n_x) * 1000003u + std::uint64_t(sz.n_phi)};
        std::vector<Mat2> P;
        for (int k = 0; k < sz.n_phi; ++k) P.push_back(rng.phase_matrix());
        Signals s(sz.n_x, Layout::row_major);
        for (cd &z : s.buf) {  // in this order: argument order is unspecified
            const double re = rng.uniform();
            z = cd(re, rng.uniform());
        }
        const std::size_t n = std::size_t(sz.n_x);
        struct Form {
            const char *name;
            trelvane::SignalMatrices W;
        };
        const Form forms[] = {
            {"views", trelvane::SignalMatrices(s.views)},
            {"stacked", trelvane::SignalMatrices(s.buf.data(), 4, 2, 1)},
            {"stacked-reversed-transposed",
             trelvane::SignalMatrices(s.buf.data() + 4 * (n - 1), -4, 1, 2)},
        };
        for (const Form &f : forms)
            for (const bool even : {true, false}) {
                const std::string label = std::string(f.name) + " n_x=" + std::to_string(sz.n_x) +
                                          " n_phi=" + std::to_string(sz.n_phi) +
                                          (even ? " even" : " odd");
                std::vector<Row2> rows(n);
                std::vector<double> values(n), grad(n * std::size_t(sz.n_phi)), A(n);
                trelvane::loop_A_map(f.W, P, rows, even, values.data(), sz.n_x, sz.n_phi);
                trelvane::loop_gradA(f.W, P, even, RMatrixView(grad.data(), sz.n_x, sz.n_phi),
                                     A.data(), sz.n_x, sz.n_phi);
                if (even) {  // the rows do not depend on the parity
                    const std::vector<double> r = flatten_rows(rows, sz.n_x);
                    print_bits(label + " rows", r.data(), n, 4);
                }
                print_bits(label + " values", values.data(), n, 1);
                print_bits(label + " gradient", grad.data(), n, std::size_t(sz.n_phi));
                print_bits(label + " gradient-values", A.data(), n, 1);
            }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "--bits") {
        print_result_bits();
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "usage: kernel_tests [--bits]\n");
        return 2;
    }
    test_path_selection();
    test_thread_count_variable();  // before anything starts the OpenMP runtime
    const std::vector<const IsaKernels *> paths = supported_paths();
    std::printf("comparing %zu supported path(s), max threads %d\n", paths.size(),
                omp_get_max_threads());
    test_point_split();
    test_large_indices(paths);
    test_phase_matrices();
    test_paths_and_remainders(paths);
    test_stacked_layout(paths);
    test_thread_counts(paths);
    test_non_finite(paths);
    test_properties(paths);
    test_grad_plans(paths);
    test_float_modes();
    std::printf("kernel_tests: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
