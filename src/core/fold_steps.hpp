#pragma once
/** Steps that the layered sweeps share (block_tridiagonal.cpp, streamed_sweeps.cpp): a
 *  block's name in a message, the inversion of a fold with what its pivots tell the
 *  thread's watch, and the part of a fold that a coupling reads. Not an interface of the
 *  core: its callers are the sweeps' own units. */
#include "core/block_tridiagonal.hpp"
#include "core/coupling.hpp"
#include "core/linalg.hpp"
#include "core/pivot_watch.hpp"

#include <algorithm>
#include <string>

namespace kovra::sweep {

inline std::string block_name(const char* what, std::size_t i, std::size_t p) {
    return std::string(what) + " of lead " + std::to_string(i) + ", layer " + std::to_string(p + 1);
}

template <class T>
void invert(MatrixX<T>& m, const std::string& what) {
    if (!invert_in_place(m)) throw SingularBlock("Singular matrix: " + what);
}

/// Pivot ratios of a fold from which what is formed from both sides loses more than 1e-8
/// of its digits: the watch of the thread sees them.
inline constexpr double fold_rounding = 1e-8;

/** Invert a fold, named `what` of lead i, layer p + 1 where it is singular (the name is
 *  formed only then: the sweeps of small blocks would feel it). A fold's pivots tell how
 *  close to singular the part of the device cut off is, which what is formed from both
 *  sides feels only by its rounding: the watch of the thread (a state of the device close
 *  by) sees them only where they are at the level of rounding, or always with `report`.
 *  `ratio`, where given, takes the smallest over the largest pivot. */
template <class T>
void fold_inverse(MatrixX<T>& m, const char* what, std::size_t i, std::size_t p, double* ratio,
                  bool report = false) {
    PivotWatch watch;
    if (!invert_in_place(m)) throw SingularBlock("Singular matrix: " + block_name(what, i, p));
    if (ratio) *ratio = std::min(*ratio, watch.ratio());
    if (!report && watch.ratio() > fold_rounding) watch.discard();
}

/// q[u.active_cols, l.active_rows] (q itself when all are active; `part` holds a copy).
template <class T>
const MatrixX<T>& q_part(const MatrixX<T>& q, const Coupling<T>& u, const Coupling<T>& l, MatrixX<T>& part) {
    if (u.all_cols && l.all_rows) return q;
    part = gather(q, u.active_cols, u.all_cols, l.active_rows, l.all_rows);
    return part;
}

}  // namespace kovra::sweep
