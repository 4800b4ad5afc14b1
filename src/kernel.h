// Phase-product kernel: phase matrices and the parallel loops over sample
// points. Plain C++ over Eigen types; nothing here knows about Python.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace trelvane {

using cd = std::complex<double>;
using RowMatrixXcd = Eigen::Matrix<cd, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Mat2 = Eigen::Matrix<cd, 2, 2, Eigen::RowMajor>;
using Row2 = Eigen::Matrix<cd, 1, 2, Eigen::RowMajor>;

// Read-only view of a signal matrix where it lies in the caller's memory.
// Strides are in elements (outer = between rows, inner = between columns) and
// may be negative, so transposed, stepped and reversed arrays are read as they are.
using CMatrixView =
    Eigen::Map<const RowMatrixXcd, Eigen::Unaligned, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
// Writable view of a C-contiguous float64 result.
using RMatrixView = Eigen::Map<RowMatrixXd>;

// P_k = diag(e^{i phi_k}, e^{-i phi_k}); the (1,1) entry is the exact conjugate
// of the (0,0) entry.
std::vector<Mat2> get_phase_matrices(std::vector<double> vec_phi);

// The loops take vec_phase_mat as get_phase_matrices makes it: their
// off-diagonal entries are +0, which the arithmetic relies on.

// For every point i: vec_row[i] <- (vec_row[i] * W_i) * P_j for j = 1 .. n_phi-1.
// vec_row[i] must come in as row 0 of P_0. Every W_i must be 2x2.
void loop_A_map_rows(const std::vector<CMatrixView> &vec_Wx_map,
                     const std::vector<Mat2> &vec_phase_mat, std::vector<Row2> &vec_row,
                     int n_x, int n_phi);

// Gradient entries and values for every point. mat_gradA (n_x x n_phi) and
// vec_A (n_x) are written in full, the centre column already halved for even
// degree. Scratch for the prefix products is sized once here, before the
// parallel loop, so an allocation failure surfaces as std::bad_alloc.
void loop_gradA(const std::vector<CMatrixView> &vec_Wx_map,
                const std::vector<Mat2> &vec_phase_mat, bool even, RMatrixView mat_gradA,
                double *vec_A, int n_x, int n_phi);

// One compiled instruction-set path of the per-point arithmetic.
struct IsaKernels {
    const char *name;
    int values_lanes;  // points per block in the values sweep
    int grad_lanes;    // points per block in the gradient
    // Sweep rows[i] for i in [i0, i1).
    void (*values_rows)(const CMatrixView *W, const Mat2 *P, int n_phi, Row2 *rows, int i0,
                        int i1);
    // Chain, full product, value and entries for i in [i0, i1). `scratch`
    // holds grad_lanes * n_phi * 4 doubles.
    void (*grad_rows)(const CMatrixView *W, const Mat2 *P, int n_phi, bool even, double *grad,
                      double *A, double *scratch, int i0, int i1);
};

// Every path this build holds, widest first, and whether this CPU runs it.
std::vector<const IsaKernels *> all_kernels();
bool cpu_supports(const IsaKernels &k);
// The widest path the CPU supports; chosen once per process.
const IsaKernels &active_kernels();

// Run the loops of subsequent calls with this path (nullptr: back to the
// widest). For the kernel tests; the module never calls it.
void force_kernels(const IsaKernels *k);

}  // namespace trelvane
