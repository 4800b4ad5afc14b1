// Phase-product kernel: phase matrices and the parallel loops over sample
// points. Plain C++ over Eigen types; nothing here knows about Python.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

// These types cross between objects built for different instruction sets, so
// every object must see Eigen configured alike: without its own vectorisation
// (which would align fixed-size matrices to each target's register width).
// The build defines this for every object; see the trelvane_eigen target.
#if !defined(EIGEN_DONT_VECTORIZE)
#error "build with EIGEN_DONT_VECTORIZE, as every object of this library is"
#endif
#include <Eigen/Core>

namespace trelvane {

using cd = std::complex<double>;
using RowMatrixXcd = Eigen::Matrix<cd, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Mat2 = Eigen::Matrix<cd, 2, 2, Eigen::RowMajor>;
using Row2 = Eigen::Matrix<cd, 1, 2, Eigen::RowMajor>;
// The kernels read these as plain arrays of complex numbers in every object.
static_assert(sizeof(Mat2) == 4 * sizeof(cd) && alignof(Mat2) == alignof(cd),
              "Mat2 must be four packed complex numbers in every object");
static_assert(sizeof(Row2) == 2 * sizeof(cd) && alignof(Row2) == alignof(cd),
              "Row2 must be two packed complex numbers in every object");
static_assert(std::is_same<Eigen::Index, std::ptrdiff_t>::value,
              "Eigen's index type must be std::ptrdiff_t in every object");

// Read-only view of a signal matrix where it lies in the caller's memory.
// Strides are in elements (outer = between rows, inner = between columns) and
// may be negative, so transposed, stepped and reversed arrays are read as they are.
using CMatrixView =
    Eigen::Map<const RowMatrixXcd, Eigen::Unaligned, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
static_assert(sizeof(CMatrixView) == sizeof(const cd *) + 4 * sizeof(Eigen::Index) &&
                  alignof(CMatrixView) == alignof(Eigen::Index),
              "a view must be a pointer, its extents and strides in every object");
// The signal matrices W_0 .. W_{n-1} of a call: one view per point, or one
// block of memory holding them all (matrix i at base + i*step elements, entry
// (r, c) at r*rs + c*cs further), whose views are formed where they are used
// so that no per-point array has to be written first.
class SignalMatrices {
public:
    SignalMatrices(const std::vector<CMatrixView> &views) : views_(views.data()) {}
    SignalMatrices(const CMatrixView *views) : views_(views) {}
    SignalMatrices(const cd *base, Eigen::Index step, Eigen::Index rs, Eigen::Index cs)
        : base_(base), step_(step), rs_(rs), cs_(cs) {}
    CMatrixView operator[](Eigen::Index i) const {
        if (views_) return views_[i];
        return CMatrixView(base_ + i * step_, 2, 2,
                           Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(rs_, cs_));
    }

private:
    const CMatrixView *views_ = nullptr;
    const cd *base_ = nullptr;
    Eigen::Index step_ = 0, rs_ = 0, cs_ = 0;
};

// Writable view of a C-contiguous float64 result.
using RMatrixView = Eigen::Map<RowMatrixXd>;

// P_k = diag(e^{i phi_k}, e^{-i phi_k}); the (1,1) entry is the exact conjugate
// of the (0,0) entry.
std::vector<Mat2> get_phase_matrices(std::vector<double> vec_phi);

// The loops take vec_phase_mat as get_phase_matrices makes it: their
// off-diagonal entries are +0, which the arithmetic relies on.
//
// Every thread that computes for these entries (the calling thread, and each
// thread of a parallel region) does so in the standard floating-point mode:
// round to nearest, subnormals kept (no flush-to-zero or denormals-are-zero),
// every exception masked. Each restores its own mode when it is done. So the
// results are the same bits whatever mode the caller or a library it loaded
// has set, on any thread count, and no trap the caller has unmasked fires on
// NaN or infinite inputs.

// For every point i: vec_row[i] <- (vec_row[i] * W_i) * P_j for j = 1 .. n_phi-1.
// vec_row[i] must come in as row 0 of P_0. Every W_i must be 2x2.
void loop_A_map_rows(const SignalMatrices &vec_Wx_map,
                     const std::vector<Mat2> &vec_phase_mat, std::vector<Row2> &vec_row,
                     int n_x, int n_phi);

// The values: for every point, vec_row[i] set to row 0 of P_0 and swept as by
// loop_A_map_rows, then combined in closed form with the centre factor into
// values[i]: Re(P(0,0) r1^2) + Re(P(1,1) r0^2) with P = P_{n_phi-1} for even
// degree, Re(W(0,0) (r0^2 + r1^2)) + Re(W(0,1) (r1 (2 r0))) for odd (only the
// first row of W is read there). All of a point's work runs on one thread, so
// no thread reads what another wrote. vec_row must hold n_x rows; n_phi >= 1.
void loop_A_map(const SignalMatrices &vec_Wx_map,
                const std::vector<Mat2> &vec_phase_mat, std::vector<Row2> &vec_row, bool even,
                double *values, int n_x, int n_phi);

// omp_get_max_threads(), after the one check of OMP_NUM_THREADS that must come
// before the runtime first reads it: LLVM's runtime aborts the process on a
// malformed value, and GNU libgomp ignores it with a warning. Throws
// std::invalid_argument, naming the variable and its value, while the value is
// malformed (so that a caller who corrects it can go on); once it has passed,
// the runtime has read the variable and the check is not made again. Every
// entry here that can reach the runtime goes through it first.
int max_threads();

// Sizes that saturate at SIZE_MAX instead of wrapping: memory is counted for
// counts up to 2^31 - 1 and their products.
inline std::size_t saturating_mul(std::size_t a, std::size_t b) {
    return a != 0 && b > SIZE_MAX / a ? SIZE_MAX : a * b;
}
inline std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// How one loop_gradA call runs: its team and the scratch every thread holds.
struct GradPlan {
    int threads = 1;               // team size; 0 when nothing fits the budget
    bool narrow = false;           // every point in blocks of one lane
    std::size_t scratch_bytes = 0; // scratch of the whole team (threads == 0: of one narrow thread)
};

// The team loop_gradA would use for n_x points and n_phi phases on at most
// max_threads threads (the serial threshold included), with scratch only for
// the points in flight: no wider blocks than there are points (fewer points
// than grad_lanes: narrow, a thread each), no more threads than blocks. If its
// scratch exceeds `budget` bytes, fewer threads; if even one thread's
// full-width scratch does not fit, one narrow thread; threads == 0 if not even
// that fits. Overflow-safe (saturating) arithmetic throughout.
GradPlan plan_gradA(std::ptrdiff_t n_x, int n_phi, int max_threads, std::size_t budget);

// Gradient entries and values for every point. mat_gradA (n_x x n_phi) and
// vec_A (n_x) are written in full, the centre column already halved for even
// degree. Runs as planned (plan.threads >= 1, planned for these counts and the
// active path, else std::logic_error); the scratch is sized once, before the
// parallel loop, so an allocation failure surfaces as std::bad_alloc. Narrow
// blocks give the same bits as full ones: every lane runs the one-point
// arithmetic.
void loop_gradA(const SignalMatrices &vec_Wx_map, const std::vector<Mat2> &vec_phase_mat, bool even,
                RMatrixView mat_gradA, double *vec_A, int n_x, int n_phi, const GradPlan &plan);

// The same, planned with max_threads() and no limit on the scratch.
void loop_gradA(const SignalMatrices &vec_Wx_map,
                const std::vector<Mat2> &vec_phase_mat, bool even, RMatrixView mat_gradA,
                double *vec_A, int n_x, int n_phi);

// Working memory of a call that stays with the calling thread afterwards, so
// that an optimiser's repeated calls reuse warm pages instead of faulting in
// fresh ones every time (page faults cost more than a short call's
// arithmetic). Storage above kKeepBytes is given back when the call ends. A
// call nested inside another on the same thread gets storage of its own.
template <class T>
class reused_vector {
public:
    static constexpr std::size_t kKeepBytes = std::size_t(8) << 20;

    reused_vector() : shared_(!slot().in_use), v_(shared_ ? slot().v : own_) {
        if (shared_) slot().in_use = true;
        v_.clear();
    }
    ~reused_vector() {
        v_.clear();
        if (v_.capacity() * sizeof(T) > kKeepBytes) std::vector<T>().swap(v_);
        if (shared_) slot().in_use = false;
    }
    reused_vector(const reused_vector &) = delete;
    reused_vector &operator=(const reused_vector &) = delete;
    std::vector<T> &operator*() { return v_; }
    std::vector<T> *operator->() { return &v_; }

private:
    struct Slot {
        std::vector<T> v;
        bool in_use = false;
    };
    static Slot &slot() {
        static thread_local Slot s;
        return s;
    }
    bool shared_;
    std::vector<T> own_;
    std::vector<T> &v_;
};

// One compiled instruction-set path of the per-point arithmetic.
struct IsaKernels {
    const char *name;
    int values_lanes;  // points per block in the values sweep
    int grad_lanes;    // points per block in the gradient
    // Whether this CPU has every extension the path was compiled for.
    bool (*supported)();
    // Sweep rows[i] for i in [i0, i1).
    void (*values_rows)(const SignalMatrices &W, const Mat2 *P, int n_phi, Row2 *rows,
                        std::ptrdiff_t i0, std::ptrdiff_t i1);
    // Chain, full product, value and entries for i in [i0, i1). `scratch`
    // holds n_phi * 4 doubles per lane of a block: grad_lanes lanes, or one
    // when the range is shorter than a block (it then goes point by point).
    void (*grad_rows)(const SignalMatrices &W, const Mat2 *P, int n_phi, bool even, double *grad,
                      double *A, double *scratch, std::ptrdiff_t i0, std::ptrdiff_t i1);
};

// The split of the points [0, n) among the threads: blocks of `lanes` points,
// claimed in chunks, so body(ctx, i0, i1, thread) runs on ranges that cover
// every point once, each starting on a block boundary. It runs on up to
// max_threads threads, and on the calling thread alone when `work` (a cost
// estimate) is too small to pay for waking the others. Counts reach 2^31 - 1
// and the block arithmetic beyond, so all of it is 64-bit.
using PointRangeBody = void (*)(void *ctx, std::ptrdiff_t i0, std::ptrdiff_t i1, int thread);
void for_point_ranges(std::ptrdiff_t n, int lanes, double work, int max_threads,
                      PointRangeBody body, void *ctx);

// Every path this build holds, widest first, and whether this CPU runs it.
std::vector<const IsaKernels *> all_kernels();
bool cpu_supports(const IsaKernels &k);
// The widest path the CPU supports; chosen once per process.
const IsaKernels &active_kernels();

// Run the loops of subsequent calls with this path (nullptr: back to the
// widest). For the kernel tests; the module never calls it.
void force_kernels(const IsaKernels *k);

}  // namespace trelvane
