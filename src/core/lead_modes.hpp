#pragma once
/** Propagating Bloch modes of a semi-infinite lead at one energy.
 *
 * A lead is a chain of principal layers counted outward from the device, with on-site
 * blocks H00, S00 and couplings H01, S01 (rows of one layer, columns of the next one
 * outward). With hes00 = H00 - E S00 and hes01 = H01 - E S01 a Bloch mode u with factor
 * lambda per layer outward solves
 *
 *     (hes01^H + lambda hes00 + lambda^2 hes01) u = 0,
 *
 * which is the generalised eigenproblem A v = lambda B v of order 2 nb with v = (u; lambda u),
 *
 *     A = [ 0         I     ]      B = [ I   0      ]
 *         [ hes01^H   hes00 ]          [ 0  -hes01  ].
 *
 * It is solved by LAPACK's QZ driver (zggev, or dggev when blocks and energy are real).
 * The wave vector is k = log(lambda) / (2 pi i): Re k in [-1/2, 1/2], Im k > 0 for modes
 * that shrink outward. A singular coupling gives infinite eigenvalues (beta = 0); they
 * are removed together with as many of the smallest moduli (the symmetric cut at
 * |lambda| > 100), and undetermined ones (alpha = beta = 0) are dropped first.
 */
#include "core/types.hpp"

#include <string>

namespace kovra::leads {

/// Modulus above which an eigenvalue counts as strongly growing.
inline constexpr double max_lambda = 100.0;
/// Tolerance on |Im k| of a propagating mode, and on Re k within a group of equal k.
inline constexpr double min_err = 1e-8;

/// x00 + p x01 + (p x01)^H with p = exp(2 pi i k): the Bloch sum of a lead's blocks
/// (Hermitian for real k and Hermitian x00; conj(p), not 1/p, for complex k).
MatrixXc bloch_sum(const MatrixXc& x00, const MatrixXc& x01, cdouble k);

/// The propagating modes of one lead at one energy.
struct Modes {
    /// Wave vectors (real; the imaginary parts are exactly zero), ascending.
    Eigen::VectorXd k;
    /// nb x m: column a is mode a on one principal layer; columns of one group of equal
    /// k are orthonormal in the metric S(k).
    MatrixXc vectors;
};

enum class ModeStatus {
    ok,
    no_convergence,    ///< the QZ iteration failed
    dependent_states,  ///< a group of equal k is linearly dependent in S(k)
};

/// The propagating modes at `energy` of the lead with blocks h00, s00, h01, s01 (square,
/// one size, finite: the caller checks). `real`: the blocks hold real numbers and the
/// energy is real (the real QZ driver is then used). Groups of equal k are taken among
/// the propagating modes only, as consecutive runs of the ascending list within
/// `min_err` of the run's first wave vector, and orthonormalised in S(k) of that first
/// wave vector by the Cholesky factor of their overlap (states already orthonormal come
/// back unchanged).
ModeStatus propagating_modes(const MatrixXc& h00, const MatrixXc& s00, const MatrixXc& h01, const MatrixXc& s01,
                             cdouble energy, bool real, Modes& out);

/// The wave vectors of the same modes (ascending), without their vectors: the
/// eigenvalues alone, at a fraction of the cost.
ModeStatus propagating_wave_vectors(const MatrixXc& h00, const MatrixXc& s00, const MatrixXc& h01,
                                    const MatrixXc& s01, cdouble energy, bool real, Eigen::VectorXd& k);

/// Text for a status other than ok.
const char* describe(ModeStatus status);

}  // namespace kovra::leads
