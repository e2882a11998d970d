#pragma once
/** A square block factorised once, then asked for the parts of its inverse that are used.
 *
 * The layered sweeps need, per layer, a few columns (or rows) of the inverse of a folded
 * block: those that a coupling touches. Factorising once and solving for those columns
 * costs n^3/3 + n^2 k instead of the n^3 of an explicit inverse (LAPACK's getri at
 * n = 100 takes as long as two products). A complex symmetric block (zS - H - Sigma
 * of a lead without magnetic phases) may be factorised by Bunch-Kaufman pivoting
 * (sytrf, one triangle read), in 2/3 of getrf's time at n = 100 to 200; its inverse is
 * then formed by sytri, which is unblocked in LAPACK: callers that want the whole
 * inverse factorise with getrf.
 *
 * Blocks below `lapack_crossover` go through Eigen's LU, as in linalg.hpp. A block is
 * singular when a pivot is exactly zero.
 */
#include "core/types.hpp"

#include <vector>

namespace kovra {

template <class T>
class BlockFactor {
public:
    /// Factorise `a` (moved in). `symmetric`: a == a^T is promised (its upper triangle is
    /// read). Returns false when a pivot is exactly zero.
    bool factor(MatrixX<T>&& a, bool symmetric);

    Eigen::Index size() const { return lu_.rows(); }

    /// x = (a^-1)[:, cols]
    void columns(const std::vector<Eigen::Index>& cols, MatrixX<T>& x) const;
    /// x = (a^-1)[rows, :]
    void rows(const std::vector<Eigen::Index>& rows, MatrixX<T>& x) const;
    /// x = a^-1
    void inverse(MatrixX<T>& x) const;
    /// x = a^-1, formed in the factors' storage: the factorisation is used up.
    void take_inverse(MatrixX<T>& x);
    /// b <- a^-1 b
    void solve(MatrixX<T>& b) const;
    /// b <- a^-T b
    void solve_transposed(MatrixX<T>& b) const { solve_with(b, true); }
    /// Largest over smallest modulus of the pivots (inf for a zero one): a cheap lower
    /// bound of the condition number.
    double pivot_ratio() const;
    /// Smallest modulus of the pivots: against the size of the entries, how close to
    /// singular the block is (a block that is small throughout has a pivot ratio of one).
    double smallest_pivot() const;

private:
    /// b <- a^-1 b, or a^-T b with `transposed` (a symmetric factorisation is its own
    /// transpose).
    void solve_with(MatrixX<T>& b, bool transposed) const;

    MatrixX<T> lu_;
    std::vector<int> ipiv_;
    mutable std::vector<T> work_;  ///< getri's workspace, kept from block to block
    bool symmetric_ = false;
    bool small_ = false;
};

extern template class BlockFactor<double>;
extern template class BlockFactor<cdouble>;

}  // namespace kovra
