// Phase matrices, the parallel drivers of the loops, and the choice of the
// instruction-set path.
#include "kernel.h"

#include "arith.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <omp.h>
#if !defined(TRELVANE_OMP_FORK_SAFE)
#include <pthread.h>
#endif
#if defined(__x86_64__)
#include <xmmintrin.h>
#elif !defined(__aarch64__)
#include <cfenv>
#endif

namespace trelvane {

// The compiled paths come from the build as TRELVANE_ISA_LIST, X(name) for
// each, widest first; the last one runs on every CPU of the architecture.
#ifndef TRELVANE_ISA_LIST
#error "TRELVANE_ISA_LIST must list the compiled instruction-set paths"
#endif
#define X(isa) namespace isa_##isa { extern const IsaKernels kernels; }
TRELVANE_ISA_LIST
#undef X

namespace {
bool threads_usable();

// --- The OpenMP runtime's thread count --------------------------------------

// The largest count OMP_NUM_THREADS may ask for. LLVM's runtime sizes its
// thread tables for it when it starts (some 800 bytes per thread): tens of
// millions exhaust memory inside its first query. Counts from 2^31 on both
// runtimes misread (as 1, or wrapped around 2^32).
constexpr long kMaxThreadCount = 65536;

// Whether both runtimes read `value` as the same thread counts, without a
// warning: decimal counts from 1 to kMaxThreadCount (leading zeros allowed),
// separated by commas, each with spaces or tabs around it if any. Everything
// else, signs, empty entries and other white space included, one of the two
// runtimes warns about, and LLVM's then reads a garbage count.
bool valid_thread_counts(const char *value) {
    const char *p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p < '0' || *p > '9') return false;
        long count = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            count = count * 10 + (*p - '0');
            if (count > kMaxThreadCount) return false;
        }
        if (count < 1) return false;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') return true;
        if (*p++ != ',') return false;
    }
}

// The value in quotes as Python would show a string of its bytes, printable
// ASCII as it is and the rest escaped (so the message is valid UTF-8), cut
// short after 64 bytes.
std::string quoted(const char *value) {
    std::string q = "'";
    std::size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p, ++n) {
        if (n == 64) return q + "'...";
        const unsigned char c = *p;
        if (c == '\'' || c == '\\') {
            q += '\\';
            q += char(c);
        } else if (c == '\t') {
            q += "\\t";
        } else if (c == '\n') {
            q += "\\n";
        } else if (c == '\r') {
            q += "\\r";
        } else if (c >= 0x20 && c < 0x7f) {
            q += char(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(c));
            q += hex;
        }
    }
    return q + "'";
}

std::atomic<bool> g_thread_count_checked{false};

// Refuses a malformed OMP_NUM_THREADS before anything can make the runtime
// read it. While it is refused the runtime stays unread, so a corrected value
// is taken on the next call; once passed, the runtime has read it for good.
void check_thread_count_variable() {
    if (g_thread_count_checked.load(std::memory_order_acquire)) return;
    const char *value = std::getenv("OMP_NUM_THREADS");
    if (value && !valid_thread_counts(value))
        throw std::invalid_argument("OMP_NUM_THREADS=" + quoted(value) +
                                    " is not a thread count: expected a positive integer up to " +
                                    std::to_string(kMaxThreadCount) +
                                    " or a comma-separated list of them (unset it to use every core)");
    g_thread_count_checked.store(true, std::memory_order_release);
}

// --- The floating-point mode ------------------------------------------------

// The mode register of the thread: MXCSR on x86-64 (fesetenv(FE_DFL_ENV)
// leaves its flush-to-zero and denormals-are-zero bits alone in glibc), FPCR
// on aarch64, the C library's environment elsewhere.
#if defined(__x86_64__)
using FloatMode = unsigned int;
FloatMode read_mode() { return _mm_getcsr(); }
void write_mode(const FloatMode &m) { _mm_setcsr(m); }
// Every exception masked, round to nearest, no FTZ or DAZ, no flag raised.
void write_standard_mode() { _mm_setcsr(0x1f80); }
#elif defined(__aarch64__)
using FloatMode = std::uint64_t;
FloatMode read_mode() {
    std::uint64_t m;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(m));
    return m;
}
void write_mode(const FloatMode &m) { __asm__ __volatile__("msr fpcr, %0" : : "r"(m)); }
// Round to nearest, no flush to zero, no default NaN, no trap enabled.
void write_standard_mode() { write_mode(0); }
#else
using FloatMode = std::fenv_t;
FloatMode read_mode() {
    std::fenv_t m;
    std::fegetenv(&m);
    return m;
}
void write_mode(const FloatMode &m) { std::fesetenv(&m); }
void write_standard_mode() { std::fesetenv(FE_DFL_ENV); }
#endif

// The thread computes in the standard mode while this lives, and gets its own
// mode back after. A caller's mode reaches the threads in different ways
// (GNU libgomp's workers keep the mode they were created in, LLVM's take the
// caller's), so every thread that computes sets it itself.
class StandardFloatMode {
public:
    StandardFloatMode() : saved_(read_mode()) { write_standard_mode(); }
    ~StandardFloatMode() { write_mode(saved_); }
    StandardFloatMode(const StandardFloatMode &) = delete;
    StandardFloatMode &operator=(const StandardFloatMode &) = delete;

private:
    FloatMode saved_;
};

// Runs body(t) for t in [0, nt): on the calling thread alone for nt <= 1,
// else once on each thread of a parallel region. Every thread computes in the
// standard floating-point mode.
template <class Body>
void run_team(int nt, Body &&body) {
    if (nt <= 1) {
        const StandardFloatMode mode;
        body(0);
        return;
    }
    check_thread_count_variable();
#pragma omp parallel num_threads(nt)
    {
        const StandardFloatMode mode;
        body(omp_get_thread_num());
    }
}

// --- Phase matrices -----------------------------------------------------------

Mat2 phase_matrix(double phi) {
    const cd c = std::exp(cd(0.0 * phi, phi));
    Mat2 p;
    p(0, 0) = c;
    p(0, 1) = cd(0.0, 0.0);
    p(1, 0) = cd(0.0, 0.0);
    p(1, 1) = cd(c.real(), -c.imag());
    return p;
}

// From this many phases on, the exponentials (some 30 ns each) are shared out
// among the threads; each entry is computed alone, so the split changes no bit.
constexpr int kParallelPhases = 512;
}  // namespace

int max_threads() {
    check_thread_count_variable();
    return omp_get_max_threads();
}

std::vector<Mat2> get_phase_matrices(std::vector<double> vec_phi) {
    const int most = max_threads();
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(vec_phi.size());
    std::vector<Mat2> vec_phase_mat(vec_phi.size());
    Mat2 *out = vec_phase_mat.data();
    const double *phi = vec_phi.data();
    const int nt = (n >= kParallelPhases && threads_usable())
                       ? int(std::min<std::ptrdiff_t>(most, n / (kParallelPhases / 4)))
                       : 1;
    // Contiguous, equal shares (the first n mod nt one longer).
    run_team(nt, [&](int t) {
        const std::ptrdiff_t share = n / nt, extra = n % nt;
        const std::ptrdiff_t k0 = t * share + std::min<std::ptrdiff_t>(t, extra);
        const std::ptrdiff_t k1 = k0 + share + (t < extra);
        for (std::ptrdiff_t k = k0; k < k1; ++k) out[k] = phase_matrix(phi[k]);
    });
    return vec_phase_mat;
}

std::vector<const IsaKernels *> all_kernels() {
#define X(isa) &isa_##isa::kernels,
    return {TRELVANE_ISA_LIST};
#undef X
}

bool cpu_supports(const IsaKernels &k) { return k.supported(); }

namespace {

std::atomic<const IsaKernels *> g_forced{nullptr};

const IsaKernels &widest_supported() {
    const std::vector<const IsaKernels *> all = all_kernels();
    for (const IsaKernels *k : all)
        if (cpu_supports(*k)) return *k;
    return *all.back();
}

// Below this much work (point-steps of the values sweep; a gradient
// point-phase counts 3) a call runs on the calling thread: waking the pool
// costs more than it saves. Measured on 8 cores: the values sweep breaks even
// near 40,000 point-steps, the gradient near 12,000 point-phases.
constexpr double kSerialWork = 49152.0;

#if !defined(TRELVANE_OMP_FORK_SAFE)
// GNU libgomp cannot run a parallel region in a child forked after the parent
// ran one: the child waits forever on the parent's pool. There, run serially.
std::atomic<bool> g_forked_child{false};
void mark_forked_child() { g_forked_child.store(true); }
struct ForkGuard {
    ForkGuard() { pthread_atfork(nullptr, nullptr, mark_forked_child); }
} g_fork_guard;
bool threads_usable() { return !g_forked_child.load(); }
#else
bool threads_usable() { return true; }
#endif

// The threads a loop over n_blocks blocks runs on: the calling thread alone
// when there is too little work to pay for waking the others.
int team_size(std::ptrdiff_t n_blocks, double work, int max_threads) {
    if (max_threads <= 1 || n_blocks <= 1 || work < kSerialWork || !threads_usable()) return 1;
    return int(std::min<std::ptrdiff_t>(max_threads, n_blocks));
}

// Rounded up, without overflow for any n.
std::ptrdiff_t blocks_of(std::ptrdiff_t n, int lanes) { return n / lanes + (n % lanes != 0); }

// Runs body(begin, end, thread) over [0, n_blocks), in chunks that the threads
// claim in turn, so that a thread slowed by a busy or shared core takes fewer
// of them. No result depends on the split: every block is computed by the
// same operations whichever thread runs it.
template <class Body>
void parallel_blocks(std::ptrdiff_t n_blocks, double work, int max_threads, Body &&body) {
    if (n_blocks <= 0) return;
    const int nt = team_size(n_blocks, work, max_threads);
    // About 16 chunks per thread: fine enough to even out, coarse enough that
    // claiming one costs nothing next to its work.
    const std::ptrdiff_t chunk = std::max<std::ptrdiff_t>(1, n_blocks / (16 * std::ptrdiff_t(nt)));
    std::atomic<std::ptrdiff_t> next{0};
    run_team(nt, [&](int t) {
        if (nt == 1) return body(std::ptrdiff_t(0), n_blocks, 0);  // small calls: nothing to claim
        for (;;) {
            const std::ptrdiff_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
            if (begin >= n_blocks) break;
            body(begin, std::min(n_blocks, begin + chunk), t);
        }
    });
}

// The same over points: blocks of `lanes` points, the last one ragged.
template <class Body>
void parallel_points(std::ptrdiff_t n, int lanes, double work, int max_threads, Body &&body) {
    if (n <= 0) return;
    const std::ptrdiff_t width = lanes;
    parallel_blocks(blocks_of(n, lanes), work, max_threads,
                    [&](std::ptrdiff_t b0, std::ptrdiff_t b1, int t) {
                        body(b0 * width, std::min(n, b1 * width), t);
                    });
}

}  // namespace

void for_point_ranges(std::ptrdiff_t n, int lanes, double work, int max_threads,
                      PointRangeBody body, void *ctx) {
    parallel_points(n, lanes, work, max_threads,
                    [&](std::ptrdiff_t i0, std::ptrdiff_t i1, int t) { body(ctx, i0, i1, t); });
}

const IsaKernels &active_kernels() {
    if (const IsaKernels *k = g_forced.load()) return *k;
    static const IsaKernels &chosen = widest_supported();
    return chosen;
}

void force_kernels(const IsaKernels *k) { g_forced.store(k); }

namespace {

// The values sweep over the points in parallel. For each range of points,
// `around(i0, i1, sweep)` runs on the thread that owns the range and calls
// sweep() where the rows are to be swept.
template <class Around>
void sweep_points(const SignalMatrices &W, const std::vector<Mat2> &vec_phase_mat, Row2 *rows,
                  int n_x, int n_phi, Around &&around) {
    const int most = max_threads();
    const IsaKernels &k = active_kernels();
    const Mat2 *P = vec_phase_mat.data();
    parallel_points(n_x, k.values_lanes, double(n_x) * double(n_phi), most,
                    [&](std::ptrdiff_t i0, std::ptrdiff_t i1, int) {
                        around(i0, i1, [&] {
                            if (n_phi > 1) k.values_rows(W, P, n_phi, rows, i0, i1);
                        });
                    });
}

// The closed-form combination of a swept row with the centre factor.
double combine_A_value(const Row2 &row, const CMatrixView W, const Mat2 &P, bool even) {
    const cd r0 = row(0, 0), r1 = row(0, 1);
    if (even) return cmul(P(0, 0), cmul(r1, r1)).real() + cmul(P(1, 1), cmul(r0, r0)).real();
    const cd w00 = W(0, 0), w01 = W(0, 1);
    const cd squares = cmul(r0, r0) + cmul(r1, r1);
    const cd twice_r0(2.0 * r0.real(), 2.0 * r0.imag());
    return cmul(w00, squares).real() + cmul(w01, cmul(r1, twice_r0)).real();
}

}  // namespace

void loop_A_map_rows(const SignalMatrices &vec_Wx_map,
                     const std::vector<Mat2> &vec_phase_mat, std::vector<Row2> &vec_row,
                     int n_x, int n_phi) {
    sweep_points(vec_Wx_map, vec_phase_mat, vec_row.data(), n_x, n_phi,
                 [](std::ptrdiff_t, std::ptrdiff_t, auto &&sweep) { sweep(); });
}

void loop_A_map(const SignalMatrices &vec_Wx_map,
                const std::vector<Mat2> &vec_phase_mat, std::vector<Row2> &vec_row, bool even,
                double *values, int n_x, int n_phi) {
    check_thread_count_variable();
    if (n_x <= 0) return;
    const Row2 initial_row = vec_phase_mat[0].row(0);
    const Mat2 &centre = vec_phase_mat[static_cast<std::size_t>(n_phi) - 1];
    Row2 *rows = vec_row.data();
    sweep_points(vec_Wx_map, vec_phase_mat, rows, n_x, n_phi,
                 [&](std::ptrdiff_t i0, std::ptrdiff_t i1, auto &&sweep) {
                     for (std::ptrdiff_t i = i0; i < i1; ++i) rows[i] = initial_row;
                     sweep();
                     for (std::ptrdiff_t i = i0; i < i1; ++i)
                         values[i] = combine_A_value(rows[i], vec_Wx_map[i], centre, even);
                 });
}

namespace {

// Doubles of scratch one thread holds: column 0 of every prefix product, four
// doubles per phase for each lane of a block.
std::size_t scratch_doubles(int lanes, int n_phi) {
    return saturating_mul(std::size_t(lanes), saturating_mul(std::size_t(n_phi), 4));
}

std::size_t scratch_bytes(int lanes, int n_phi, int threads) {
    return saturating_mul(saturating_mul(scratch_doubles(lanes, n_phi), sizeof(double)),
                              std::size_t(threads));
}

int block_lanes(const IsaKernels &k, bool narrow) { return narrow ? 1 : k.grad_lanes; }

double gradient_work(std::ptrdiff_t n_x, int n_phi) { return 3.0 * double(n_x) * double(n_phi); }

}  // namespace

GradPlan plan_gradA(std::ptrdiff_t n_x, int n_phi, int max_threads, std::size_t budget) {
    GradPlan plan;
    if (n_x <= 0 || n_phi <= 0) return plan;  // nothing runs, nothing to hold
    const IsaKernels &k = active_kernels();
    // Fewer points than a block go through the one-lane arithmetic anyway.
    plan.narrow = n_x < k.grad_lanes;
    plan.threads = team_size(blocks_of(n_x, block_lanes(k, plan.narrow)), gradient_work(n_x, n_phi),
                             max_threads);
    const std::size_t per_thread = scratch_bytes(block_lanes(k, plan.narrow), n_phi, 1);
    if (saturating_mul(per_thread, std::size_t(plan.threads)) > budget) {
        // Fewer threads keep team_size's answer for the smaller limit: no
        // more than the blocks, and several only above the serial threshold.
        plan.threads = int(std::min<std::size_t>(std::size_t(plan.threads), budget / per_thread));
        if (plan.threads == 0 && !plan.narrow) {
            plan.narrow = true;
            plan.threads = scratch_bytes(1, n_phi, 1) <= budget ? 1 : 0;
        }
    }
    plan.scratch_bytes = scratch_bytes(block_lanes(k, plan.narrow), n_phi, std::max(plan.threads, 1));
    return plan;
}

void loop_gradA(const SignalMatrices &vec_Wx_map, const std::vector<Mat2> &vec_phase_mat, bool even,
                RMatrixView mat_gradA, double *vec_A, int n_x, int n_phi, const GradPlan &plan) {
    check_thread_count_variable();
    if (n_x <= 0 || n_phi <= 0) return;
    const IsaKernels &k = active_kernels();
    const int lanes = block_lanes(k, plan.narrow);
    if (plan.threads < 1 || plan.scratch_bytes != scratch_bytes(lanes, n_phi, plan.threads))
        throw std::logic_error("loop_gradA: the plan was not made for these counts and this path");
    // One scratch per thread of the plan, sized before the loop: nothing is
    // allocated inside it. The loop's team is team_size's for the plan's
    // count, so it never has more threads than scratches.
    const std::size_t per_thread = scratch_doubles(lanes, n_phi);
    reused_vector<double> scratch;
    scratch->resize(saturating_mul(per_thread, std::size_t(plan.threads)));
    const SignalMatrices &W = vec_Wx_map;
    const Mat2 *P = vec_phase_mat.data();
    double *grad = mat_gradA.data();
    double *base = scratch->data();
    const bool narrow = plan.narrow;
    parallel_points(n_x, lanes, gradient_work(n_x, n_phi), plan.threads,
                    [&](std::ptrdiff_t i0, std::ptrdiff_t i1, int t) {
                        double *mine = base + per_thread * std::size_t(t);
                        if (!narrow) {
                            k.grad_rows(W, P, n_phi, even, grad, vec_A, mine, i0, i1);
                            return;
                        }
                        // A range of one point is below a block: the one-lane arithmetic.
                        for (std::ptrdiff_t i = i0; i < i1; ++i)
                            k.grad_rows(W, P, n_phi, even, grad, vec_A, mine, i, i + 1);
                    });
}

void loop_gradA(const SignalMatrices &vec_Wx_map, const std::vector<Mat2> &vec_phase_mat, bool even,
                RMatrixView mat_gradA, double *vec_A, int n_x, int n_phi) {
    loop_gradA(vec_Wx_map, vec_phase_mat, even, mat_gradA, vec_A, n_x, n_phi,
               plan_gradA(n_x, n_phi, max_threads(), SIZE_MAX));
}

}  // namespace trelvane
