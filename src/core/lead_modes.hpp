#pragma once
/** Bloch modes of a semi-infinite lead at one energy.
 *
 * A lead is a chain of principal layers counted outward from the device, with on-site
 * blocks H00, S00 and couplings H01, S01 (rows of one layer, columns of the next one
 * outward). With A00 = H00 - E S00, A01 = H01 - E S01 and A10 = H01^H - E S01^H (E as
 * it is, not conjugated) a solution psi_j of the lead's equations
 *
 *     A10 psi_j-1 + A00 psi_j + A01 psi_j+1 = 0
 *
 * that is a Bloch mode, psi_j = lambda^j u, solves (A10 + lambda A00 + lambda^2 A01) u = 0.
 * Its wave vector is k = log(lambda) / (2 pi i): Re k in (-1/2, 1/2], Im k > 0 for modes
 * that decay outward (|lambda| < 1). A mode propagates when |Im k| < min_err.
 *
 * The 2nb modes are the eigenvectors (psi_0; psi_1) of the transfer matrix that carries
 * two neighbouring layers one layer inward,
 *
 *     M = [ -A10^-1 A00   -A10^-1 A01 ]     M (psi_j; psi_j+1) = (psi_j-1; psi_j),
 *         [  I             0          ]
 *
 * whose eigenvalues are 1/lambda. When A10 is near singular (a coupling of lower rank)
 * the same modes come from the pencil B v = (1/lambda) A v, A = [0 I; -A10 -A00],
 * B = [I 0; 0 A01], by the QZ algorithm (A01 singular: lambda = infinity; A10 singular:
 * lambda = 0, a mode that lives on one layer). Either problem is brought to its ordered
 * (generalised) Schur form with the decaying modes first: the first Schur vectors are an
 * orthonormal basis of the decaying modes' invariant subspace, well conditioned where
 * their eigenvectors are not (close eigenvalues, lambda = 0 of a singular coupling).
 * The Schur form of M comes out with its eigenvalues of large modulus (the decaying
 * modes) mostly at the top, so ordering it costs little. Eigenvectors are computed for
 * the propagating modes only.
 *
 * Velocities come from the modes at E themselves, with no second energy and no pairing:
 * the flux form J(phi, psi) = i (phi_0^H A01 psi_1 - phi_1^H A10 psi_0) of two solutions
 * does not depend on the layer, and for a mode normalised in S(k) it is the group
 * velocity v = dE/d(2 pi k) = u^H (dH/dtheta - E dS/dtheta) u / u^H S(k) u (energy per
 * radian). Modes of one Bloch factor (within min_err in k, k taken modulo 1) are made
 * orthonormal in S(k) and their flux form diagonal at once (a generalised Hermitian
 * eigenproblem of the group): the modes that a small step off the degeneracy separates,
 * each with its own velocity. Outgoing modes (v > 0) move outward, incoming ones inward.
 */
#include "core/types.hpp"

#include <vector>

namespace kovra::leads {

/// Tolerance on |Im k| of a propagating mode, and on the difference of wave vectors
/// (modulo 1) within a group of modes of one Bloch factor.
inline constexpr double min_err = 1e-8;

/// x00 + p x01 + (p x01)^H with p = exp(2 pi i k): the Bloch sum of a lead's blocks
/// (Hermitian for real k and Hermitian x00; conj(p), not 1/p, for complex k).
MatrixXc bloch_sum(const MatrixXc& x00, const MatrixXc& x01, cdouble k);

/// The modes of one lead at one energy.
struct LeadModes {
    /// Propagating modes (m of them) by ascending wave vector.
    Eigen::VectorXd k;          ///< Re k in (-1/2, 1/2]
    Eigen::VectorXcd lambda;    ///< Bloch factor per layer outward (|lambda| = 1 within the tolerance)
    Eigen::VectorXd velocity;   ///< dE/d(2 pi k), energy per radian: > 0 outgoing, < 0 incoming
    MatrixXc u0;                ///< nb x m: each mode on layer 0 (a principal layer); a group of one
                                ///< Bloch factor orthonormal in S(k), its flux form diagonal
    MatrixXc u1;                ///< nb x m: the same modes on layer 1, lambda u0
    /// The modes that decay outward (|lambda| < 1 beyond the tolerance), when asked for:
    /// (d0; d1) has orthonormal columns spanning their invariant subspace, d0 on layer 0
    /// and d1 on layer 1 of the same solutions. nb x n_decaying.
    MatrixXc d0, d1;
    /// For the status band_edge: the wave vector of the mode without group velocity.
    double edge_k = 0.0;

    /// Positions of the outgoing (v > 0) and of the incoming (v < 0) propagating modes,
    /// ascending.
    std::vector<Eigen::Index> outgoing() const;
    std::vector<Eigen::Index> incoming() const;
};

enum class ModeStatus {
    ok,
    no_convergence,   ///< the Schur (QR or QZ) iteration failed
    ambiguous,        ///< rounding moved a mode across the propagating tolerance while ordering
    singular_pencil,  ///< the lead's equations do not determine its modes at this energy
    band_edge,        ///< the energy lies on a band edge: a mode without group velocity
};

/// The modes at `energy` of the lead with blocks h00, s00, h01, s01 (square, one size,
/// finite: the caller checks). `real`: the blocks hold real numbers and the energy is
/// real (real Schur forms are then used). `decaying`: also the decaying subspace.
///
/// A real energy within reach of rounding of a band edge (a propagating mode with
/// |v| below 1e-6 times the coupling's 1-norm, a group of modes that is linearly
/// dependent, or a mode with 2 pi min_err <= |ln|lambda|| < 1e-6: some 1e-12 relative
/// from an extremum of a band) is reported as band_edge, with edge_k set. A zero-sized
/// lead gives empty results.
ModeStatus lead_modes(const MatrixXc& h00, const MatrixXc& s00, const MatrixXc& h01, const MatrixXc& s01,
                      cdouble energy, bool real, bool decaying, LeadModes& out);

/// Text for a status other than ok.
const char* describe(ModeStatus status);

}  // namespace kovra::leads
