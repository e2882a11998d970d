#pragma once
/** The pivots that the dense factorisations of one thread meet, for a caller that wants
 *  to know whether a solve went through a (numerically) singular matrix.
 *
 * A layered solve of zS - H - Sigma factorises one block after another (a Schur complement
 * of the blocks before it each time). Where the whole matrix is singular to rounding, the
 * last of those factorisations meets a pivot at the level of rounding against the
 * matrix's entries: nothing raises (no pivot is exactly zero), and the solution carries
 * the rounding divided by that pivot. While a PivotWatch lives on a thread, BlockFactor
 * and invert_in_place/solve_in_place report to it the smallest and the largest modulus of
 * the pivots they meet (of a 2 x 2 pivot of the symmetric factorisation, |det| over its
 * Frobenius norm). Without a watch they report nothing (one test of a pointer).
 */
#include "core/types.hpp"

#include <limits>

namespace kovra {

class PivotWatch {
public:
    /// Become the thread's watch (the one before is restored on destruction).
    PivotWatch();
    ~PivotWatch();
    PivotWatch(const PivotWatch&) = delete;
    PivotWatch& operator=(const PivotWatch&) = delete;

    /// Smallest over largest modulus of the pivots met (1 when none was).
    double ratio() const { return largest_ > 0.0 ? smallest_ / largest_ : 1.0; }
    /// Smallest modulus of the pivots met (infinity when none was).
    double smallest() const { return smallest_; }
    /// Forget what was met (a solve that is done again another way): the outer watch
    /// will not see it.
    void discard();

    /// The diagonal of an LU factorisation (getrf's or Eigen's, stored in `lu`).
    template <class T>
    static void note_lu(const MatrixX<T>& lu);
    /// The block diagonal D of a Bunch-Kaufman factorisation (sytrf, upper storage: `ipiv`
    /// as LAPACK returns it, a 2 x 2 pivot where two consecutive entries are negative).
    template <class T>
    static void note_bunch_kaufman(const MatrixX<T>& factors, const int* ipiv);

private:
    void note(double modulus);

    PivotWatch* outer_;
    double smallest_ = std::numeric_limits<double>::infinity();
    double largest_ = 0.0;
};

extern template void PivotWatch::note_lu<double>(const MatrixX<double>&);
extern template void PivotWatch::note_lu<cdouble>(const MatrixX<cdouble>&);
extern template void PivotWatch::note_bunch_kaufman<double>(const MatrixX<double>&, const int*);
extern template void PivotWatch::note_bunch_kaufman<cdouble>(const MatrixX<cdouble>&, const int*);

}  // namespace kovra
