/*
 * Shrinks a generalized eigenproblem of size 2n before solving it, by removing the zero and
 * infinite eigenvalues that zero columns of A and B reveal. The index lists pick the candidate
 * columns, exact tests confirm them, and a QR factorisation projects their images out of the
 * equations. The dense solver then sees just the smaller core. A return of -1 means the split does
 * not apply or a vector could not be normalised; another nonzero value is the solver's own code.
 */
#include "core/pencil_split.hpp"

#include "core/dense_lapack.hpp"
#include "core/gemm.hpp"

#include <Eigen/QR>

namespace kovra::leads {

namespace {
using Index = Eigen::Index;

/// The orbitals of 0 .. n - 1 not in `in` (ascending, in range); false where `in` is not.
bool others_of(const std::vector<Index>& in, Index n, std::vector<Index>& out) {
    std::vector<char> taken(static_cast<std::size_t>(n), 0);
    for (const Index i : in) {
        // The range test comes first so that the lookup stays in bounds; a repeated index fails
        // too, which keeps the sizes of the two sets adding up to n.
        if (i < 0 || i >= n || taken[static_cast<std::size_t>(i)]) return false;
        taken[static_cast<std::size_t>(i)] = 1;
    }
    out.clear();
    for (Index i = 0; i < n; ++i)
        if (!taken[static_cast<std::size_t>(i)]) out.push_back(i);
    return true;
}
}  // namespace

int split_pencil_modes(const MatrixXc& a, const MatrixXc& b, const std::vector<Index>& coupled_rows,
                       const std::vector<Index>& coupled_cols, VectorXc& alpha, VectorXc& beta, MatrixXc& vectors) {
    const Index size = a.rows(), n = size / 2;
    if (size != 2 * n || a.cols() != size || b.rows() != size || b.cols() != size) return -1;
    std::vector<Index> loose_rows, loose_cols;
    if (!others_of(coupled_rows, n, loose_rows) || !others_of(coupled_cols, n, loose_cols)) return -1;
    const auto zeros = static_cast<Index>(loose_rows.size()), infinite = static_cast<Index>(loose_cols.size());
    // m equals the number of coupled rows plus coupled columns: with n = 4, one coupled row and
    // two coupled columns, zeros = 3, infinite = 2, split = 5 and m = 3.
    const Index split = zeros + infinite, m = size - split;
    if (zeros == 0 || infinite == 0 || m <= 0 || !a.allFinite() || !b.allFinite()) return -1;
    // The structure split off, exactly: A [e_i; 0] = 0 and B [0; e_j] = 0.
    for (const Index i : loose_rows)
        if (a.col(i).cwiseAbs().maxCoeff() != 0.0) return -1;
    for (const Index j : loose_cols)
        if (b.col(n + j).cwiseAbs().maxCoeff() != 0.0) return -1;
    // Q_top: the images A [0; e_j], B [e_i; 0]
    MatrixXc images(size, split);
    for (Index k = 0; k < infinite; ++k) images.col(k) = a.col(n + loose_cols[static_cast<std::size_t>(k)]);
    for (Index k = 0; k < zeros; ++k) images.col(infinite + k) = b.col(loose_rows[static_cast<std::size_t>(k)]);
    const Eigen::HouseholderQR<MatrixXc> qr(images);
    const auto diagonal = qr.matrixQR().diagonal().cwiseAbs();
    // Nearly dependent images would leave the leading columns of Q poorly determined, and the
    // projection with them.
    if (!(diagonal.minCoeff() > 1e-8 * diagonal.maxCoeff())) return -1;
    const MatrixXc q = qr.householderQ();
    // The core on the coupled rows' x and the coupled columns' psi
    std::vector<Index> on(coupled_rows);
    for (const Index j : coupled_cols) on.push_back(n + j);
    MatrixXc a_on(size, m), b_on(size, m);
    for (Index c = 0; c < m; ++c) {
        a_on.col(c) = a.col(on[static_cast<std::size_t>(c)]);
        b_on.col(c) = b.col(on[static_cast<std::size_t>(c)]);
    }
    // These columns are orthogonal to every image, so multiplying by their adjoint cancels the
    // split-off unknowns and leaves an m x m problem.
    const MatrixXc complement = q.rightCols(m);
    MatrixXc a_core, b_core;
    gemm(cdouble(1.0), complement, Op::C, a_on, Op::N, cdouble(0.0), a_core);
    gemm(cdouble(1.0), complement, Op::C, b_on, Op::N, cdouble(0.0), b_core);
    const int info = generalized_eigenvalues(a_core, b_core, alpha, beta, &vectors);
    if (info != 0) return info;
    // Vectors keep the core's m entries in the order of `on`: coupled rows first, then coupled
    // columns.
    for (Index c = 0; c < m; ++c) {
        const double norm = vectors.col(c).norm();
        if (!(norm > 0.0 && std::isfinite(norm))) return -1;
        vectors.col(c) /= norm;
    }
    return 0;
}

}  // namespace kovra::leads
