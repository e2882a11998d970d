/*
 * Tracks the smallest and largest pivot modulus of the factorisations reported on a thread while a
 * PivotWatch lives. Construction makes the object the thread's active watch and destruction
 * restores the outer one, passing the range on to it. Watches must therefore be destroyed in
 * reverse order, on the thread that made them.
 */
#include "core/pivot_watch.hpp"

#include <algorithm>
#include <cmath>

namespace kovra {
namespace {
thread_local PivotWatch* active = nullptr;
}

PivotWatch::PivotWatch() : outer_(active) { active = this; }

PivotWatch::~PivotWatch() {
    active = outer_;
    // What an inner watch saw, the outer one saw too.
    if (outer_ && largest_ > 0.0) {
        outer_->note(smallest_);
        outer_->note(largest_);
    }
}

// Back to the empty state, for which the destructor passes nothing outward.
void PivotWatch::discard() {
    smallest_ = std::numeric_limits<double>::infinity();
    largest_ = 0.0;
}

void PivotWatch::note(double modulus) {
    smallest_ = std::min(smallest_, modulus);
    largest_ = std::max(largest_, modulus);
}

template <class T>
void PivotWatch::note_lu(const MatrixX<T>& lu) {
    if (!active) return;
    const Eigen::Index n = std::min(lu.rows(), lu.cols());
    for (Eigen::Index i = 0; i < n; ++i) active->note(std::abs(lu(i, i)));
}

template <class T>
void PivotWatch::note_bunch_kaufman(const MatrixX<T>& factors, const int* ipiv) {
    if (!active) return;
    // Upper storage: D is read from the bottom up, a 2 x 2 block in rows k - 1 and k
    // where ipiv(k) = ipiv(k - 1) < 0.
    for (Eigen::Index k = factors.rows() - 1; k >= 0;) {
        if (ipiv[k] > 0 || k == 0) {
            active->note(std::abs(factors(k, k)));
            --k;
            continue;
        }
        const T a = factors(k - 1, k - 1), b = factors(k - 1, k), c = factors(k, k);
        // The two singular values multiply to |a c - b b| and the Frobenius norm is at least the
        // larger, so the quotient never exceeds the smaller: a = c = 0, b = 2 gives 4 / 2.83 =
        // 1.41 against 2.
        const double frobenius = std::sqrt(std::norm(a) + 2.0 * std::norm(b) + std::norm(c));
        const double smallest = frobenius > 0.0 ? std::abs(a * c - b * b) / frobenius : 0.0;
        active->note(smallest);
        active->note(frobenius);
        k -= 2;
    }
}

template void PivotWatch::note_lu<double>(const MatrixX<double>&);
template void PivotWatch::note_lu<cdouble>(const MatrixX<cdouble>&);
template void PivotWatch::note_bunch_kaufman<double>(const MatrixX<double>&, const int*);
template void PivotWatch::note_bunch_kaufman<cdouble>(const MatrixX<cdouble>&, const int*);

}  // namespace kovra
