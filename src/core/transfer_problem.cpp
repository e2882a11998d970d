// The lead's transfer problem in the space of its coupled orbitals (core/transfer_problem.hpp).
#include "core/transfer_problem.hpp"

#include "core/block_factor.hpp"
#include "core/coupling.hpp"
#include "core/dense_lapack.hpp"
#include "core/gemm.hpp"
#include "core/lu.hpp"

#include <algorithm>

namespace kovra::leads {

// The coupling takes one of three forms: n x 0 factors for a zero x, a selecting R where the block
// of nonzero rows and columns is square and regular, the SVD otherwise. `selected` is filled in
// the second form alone, and right_adjoint_times and inverse_transfer tell the forms apart by it,
// so it is cleared first in case f is reused.
template <class T>
void factor_coupling(const MatrixX<T>& x, Factored<T>& f) {
    const Index n = x.rows();
    const Coupling<T> active = analyse_coupling<T>(x);
    const std::vector<Index> rows = active.row_list(), cols = active.col_list();
    f.selected.clear();
    f.scale = 1.0;
    if (cols.empty()) {
        f.l.resize(n, 0);
        f.r.resize(n, 0);
        return;
    }
    const Index k = static_cast<Index>(cols.size());
    if (rows.size() == cols.size()) {
        BlockFactor<T> lu;
        // The LU only tests that the block is regular; its factors are dropped and L is taken from
        // x itself.
        if (lu.factor(MatrixX<T>(x(rows, cols)), false) && lu.pivot_ratio() < 1e10) {
            f.scale = std::sqrt(max_modulus(x));
            f.selected = cols;
            // With a largest modulus of 4 the scale is 2: L holds the columns halved, R a 2 at
            // (cols[c], c), and L R^H gives x back.
            f.l = x(Eigen::all, cols) / f.scale;
            f.r = MatrixX<T>::Zero(n, k);
            for (Index c = 0; c < k; ++c) f.r(cols[static_cast<std::size_t>(c)], c) = T(f.scale);
            return;
        }
    }
    MatrixX<T> sub = x(rows, cols), u, v;
    Eigen::VectorXd s;
    if (singular_value_decomposition(sub, u, s, v) != 0) s.setZero();
    // The singular values come in descending order, so the count stops at the first negligible
    // one: (4, 1, 1e-13) gives rank 2, as 1e-13 is below 4e-13. The strict comparison gives rank 0
    // when all are zero.
    Index rank = 0;
    while (rank < s.size() && s(rank) > 1e-13 * s(0)) ++rank;
    f.l = MatrixX<T>::Zero(n, rank);
    f.r = MatrixX<T>::Zero(n, rank);
    for (Index c = 0; c < rank; ++c) {
        const double root = std::sqrt(s(c));
        for (std::size_t i = 0; i < rows.size(); ++i) f.l(rows[i], c) = u(static_cast<Index>(i), c) * root;
        for (std::size_t i = 0; i < cols.size(); ++i) f.r(cols[i], c) = v(static_cast<Index>(i), c) * root;
    }
}

// Row c of the gather is row selected[c] of m times the scale, which is real and needs no
// conjugation. A zero coupling also has `selected` empty and goes through the product with its n x
// 0 factor, giving y no rows.
template <class T>
void right_adjoint_times(const Factored<T>& f, const MatrixX<T>& m, MatrixX<T>& y) {
    if (!f.selected.empty())
        y = m(f.selected, Eigen::all) * T(f.scale);
    else
        gemm<T>(T(1), f.r, Op::C, m, Op::N, T(0), y);
}

// Block elimination: the lower rows of T solve S T_low = M2_low, and the upper ones follow as
// M2_up - d G_RP T_low. The rows of g are ordered R^H (ka) then Q^H (kb), its columns L (ka) then
// P (kb).
template <class T>
bool transfer_matrix(const MatrixX<T>& g, Index ka, Index kb, double c, MatrixX<T>& t, double& pivot_ratio,
                     double bound) {
    const Index nn = ka + kb;
    t.resize(nn, nn);
    MatrixX<T> bottom(kb, nn);
    bottom.leftCols(ka) = -g.bottomLeftCorner(kb, ka);
    bottom.rightCols(kb) = T(c) * g.bottomRightCorner(kb, kb);
    bottom.rightCols(kb).diagonal().array() -= T(1);
    MatrixX<T> top(ka, nn);
    top.leftCols(ka) = -g.topLeftCorner(ka, ka);
    top.rightCols(kb) = T(c) * g.topRightCorner(ka, kb);
    const double d = 1.0 - c * c;
    pivot_ratio = 1.0;
    // The exact comparison is meant: c = +-1 gives d = 0 without rounding. The term d G_RP then
    // vanishes too, so `top` is already final.
    if (d == 0.0) {
        bottom *= T(c);  // S = c I, and 1 / c = c
    } else {
        MatrixX<T> s = T(d) * g.bottomRightCorner(kb, kb);
        s.diagonal().array() += T(c);
        const double size = std::max(1.0, max_modulus(s));
        // (the pivots alone can look well where S is singular to rounding: with c = 1/2 the
        // bidiagonal coupling of a triangular strip's far end gives pivots within a factor 5
        // and a condition of 1e18, whose modes then do not number the coupled orbitals and
        // cost a second analysis; gecon's estimate shows it for n^2 more)
        std::vector<int> pivots;
        double rcond = 0.0;
        if (lu_factor(s, pivots, rcond) != 0) return false;
        double largest = 0.0, smallest = HUGE_VAL;
        for (Index i = 0; i < kb; ++i) {
            largest = std::max(largest, std::abs(s(i, i)));
            smallest = std::min(smallest, std::abs(s(i, i)));
        }
        pivot_ratio = std::max({largest / smallest, size / smallest, 1.0 / rcond});
        // The ratio is stored before this test, so the caller can read it after a refusal. An
        // infinite one is refused even with the default bound, as inf < inf is false.
        if (!(pivot_ratio < bound)) return false;
        if (lu_solve(s, pivots, bottom) != 0) return false;
        const MatrixX<T> g_rp = g.topRightCorner(ka, kb);
        // `bottom` must hold the solution by now, not the right-hand side.
        gemm<T>(T(-d), g_rp, Op::N, bottom, Op::N, T(1), top);
    }
    t.topRows(ka) = top;
    t.bottomRows(kb) = bottom;
    return true;
}

// Inverts the two maps of the header. With c = 1/2, lambda = 2 has f = 0, and (1 + 0) / (0 + 1/2)
// = 2 again; with c = 1, lambda = 3 has nu = 1/2, and 1 + 2 = 3. The eigenvalue of an infinite
// lambda (f = -c or nu = 0) is caught before the division.
cdouble lambda_of(cdouble x, double c) {
    if (std::abs(c) < 1.0) {
        if (x == -c) return cdouble(HUGE_VAL, 0.0);
        return (1.0 + c * x) / (x + c);
    }
    if (x == 0.0) return cdouble(HUGE_VAL, 0.0);
    return c + 1.0 / x;
}

// Solves A' X = [L P] once and forms G from R^H X and Q^H X. On failure result.t may already be
// overwritten while ratio, c and a keep their former values, so they belong together only after
// true.
template <class T>
bool stabilised_transfer(const MatrixX<T>& a, const MatrixX<T>& b_plus_c, const MatrixX<T>& lp,
                         const Factored<T>& out, const Factored<T>& in, bool real_axis, double c, double scale,
                         double bound, Stabilised<T>& result) {
    const Index ka = out.l.cols(), kb = in.l.cols(), nn = ka + kb;
    MatrixX<T> ap = a + T(c) * b_plus_c;
    MatrixX<T> copy = ap;
    BlockFactor<T> lu;
    if (!lu.factor(std::move(copy), false)) return false;
    // Pivots that are alike but tiny against the lead's blocks also count as bad, through scale /
    // smallest pivot.
    double ratio = std::max(lu.pivot_ratio(), scale / lu.smallest_pivot());
    if (!(ratio < bound)) return false;
    MatrixX<T> x = lp;
    lu.solve(x);
    MatrixX<T> g(nn, nn), part;
    right_adjoint_times(out, x, part);
    g.topRows(ka) = part;
    if (real_axis) {
        // A' Hermitian and P = R, Q = L: Q^H A'^-1 P = (R^H A'^-1 L)^H, so only
        // Q^H A'^-1 L is a product.
        const MatrixX<T> xl = x.leftCols(ka);
        right_adjoint_times(in, xl, part);
        g.bottomLeftCorner(kb, ka) = part;
        // Reads the block R^H A'^-1 L, so the top rows must be in place first; it also needs ka =
        // kb.
        g.bottomRightCorner(kb, kb) = g.topLeftCorner(ka, ka).adjoint();
    } else {
        right_adjoint_times(in, x, part);
        g.bottomRows(kb) = part;
    }
    double s_ratio = 1.0;
    if (!transfer_matrix(g, ka, kb, c, result.t, s_ratio, bound)) return false;
    result.ratio = std::max(ratio, s_ratio);
    result.c = c;
    result.a.swap(ap);
    return true;
}

template <class T>
bool inverse_transfer(const MatrixX<T>& a, const Factored<T>& out, const Factored<T>& in, bool p_is_r,
                      MatrixX<T>& m, double& ratio) {
    const Index n = a.rows();
    MatrixX<T> q_lu = in.r;
    std::vector<int> q_pivots, p_pivots;
    double rcond = 0.0;
    if (lu_factor(q_lu, q_pivots, rcond) != 0 || !(rcond >= plain_rcond)) return false;
    ratio = 1.0 / rcond;
    // The adjoint solve on the identity gives Q^-H explicitly, as both block columns of M need it.
    MatrixX<T> x = MatrixX<T>::Identity(n, n);  // Q^-H
    if (lu_solve(q_lu, q_pivots, x, LuOp::adjoint) != 0) return false;
    m.resize(2 * n, 2 * n);
    m.topLeftCorner(n, n).setZero();
    MatrixX<T> part;
    right_adjoint_times(out, x, part);
    m.topRightCorner(n, n) = part;
    MatrixX<T> rhs(n, 2 * n), ax;
    rhs.leftCols(n) = out.l;
    multiply<T>(a, x, ax);
    rhs.rightCols(n) = ax;
    // R is then s times a permutation, and right_adjoint_times brings one factor s: with s = 2 the
    // gathered rows are doubled, and dividing by -4 leaves the -1/2 of -P^-1. P needs no LU, and
    // `ratio` stays that of Q.
    const bool gather = p_is_r && static_cast<Index>(out.selected.size()) == n;
    if (gather) {
        right_adjoint_times(out, rhs, part);
        m.bottomRows(n) = part / T(-out.scale * out.scale);
        return true;
    }
    MatrixX<T> p_lu = in.l;
    if (lu_factor(p_lu, p_pivots, rcond) != 0 || !(rcond >= plain_rcond)) return false;
    ratio = std::max(ratio, 1.0 / rcond);
    if (lu_solve(p_lu, p_pivots, rhs) != 0) return false;
    m.bottomRows(n) = -rhs;
    return true;
}

// Fills a, c and ratio only; t stays empty. Ratios of 1e9, 1e7 and 1e5 for the first three c would
// each replace the one before, and the third ends the search.
template <class T>
Stabilised<T> layer_stabiliser(const MatrixX<T>& a, const MatrixX<T>& b_plus_c) {
    Stabilised<T> best;
    const double scale = std::max(max_modulus(a), max_modulus(b_plus_c));
    for (const double c : {0.5, -0.5, 1.0, -1.0, 2.0, -2.0}) {
        MatrixX<T> ap = a + T(c) * b_plus_c;
        BlockFactor<T> lu;
        if (!lu.factor(MatrixX<T>(ap), false)) continue;
        const double ratio = std::max(lu.pivot_ratio(), scale / lu.smallest_pivot());
        if (!(ratio < best.ratio) || !(ratio < stabiliser_reject)) continue;
        best.ratio = ratio;
        best.c = c;
        best.a.swap(ap);
        if (best.ratio < stabiliser_accept) break;
    }
    return best;
}

// The templates are defined in this source file, so other files can link only to the instances
// listed here; a new template needs its line too.
#define KOVRA_TRANSFER_PROBLEM(T)                                                                              \
    template void factor_coupling<T>(const MatrixX<T>&, Factored<T>&);                                         \
    template void right_adjoint_times<T>(const Factored<T>&, const MatrixX<T>&, MatrixX<T>&);                  \
    template bool transfer_matrix<T>(const MatrixX<T>&, Index, Index, double, MatrixX<T>&, double&, double);   \
    template bool stabilised_transfer<T>(const MatrixX<T>&, const MatrixX<T>&, const MatrixX<T>&,              \
                                         const Factored<T>&, const Factored<T>&, bool, double, double, double, \
                                         Stabilised<T>&);                                                      \
    template bool inverse_transfer<T>(const MatrixX<T>&, const Factored<T>&, const Factored<T>&, bool,         \
                                      MatrixX<T>&, double&);                                                   \
    template Stabilised<T> layer_stabiliser<T>(const MatrixX<T>&, const MatrixX<T>&);

KOVRA_TRANSFER_PROBLEM(double)
KOVRA_TRANSFER_PROBLEM(cdouble)
#undef KOVRA_TRANSFER_PROBLEM

}  // namespace kovra::leads
