#pragma once
/** The stabilised layer block of a real lead whose layers do not overlap, off the real axis:
 *  A'(z) = K - z S00 with K = H00 + c (H01 + H01^T) (see ModeAnalysis in core/lead_modes.hpp).
 *  K and S00 are real symmetric and S00 positive definite, so the pencil K V = S00 V diag(e),
 *  V^T S00 V = I, gives A'(z)^-1 = V diag(1 / (e - z)) V^T at every z: the transfer matrix
 *  at a complex energy next to the axis (core/mode_continuation.cpp) takes real products in
 *  place of a complex factorisation and solve, and the pencil is the same at every energy
 *  of a path that keeps the stabiliser. */
#include "core/types.hpp"

#include <cstddef>
#include <memory>

namespace kovra::leads {

struct LayerPencil {
    MatrixXr k, s;      ///< the blocks it was taken of
    Eigen::VectorXd e;  ///< ascending
    MatrixXr v;         ///< V^T S V = I
};

/// Bytes the pencils kept may hold together (k, s, V and e).
constexpr std::size_t pencil_budget = std::size_t(128) << 20;

/// The pencil of (k, s), kept for the last four within pencil_budget: a lead's K comes back
/// at every energy whose stabiliser is the same (and a lead mirrored on the other side of a
/// device has the same K). A pencil is recognised by the entries of k and s, so blocks
/// changed between calls are solved again. Null where s is not positive definite, the
/// eigensolve fails or the block alone would exceed the budget.
std::shared_ptr<const LayerPencil> layer_pencil(const MatrixXr& k, const MatrixXr& s);

}  // namespace kovra::leads
