#pragma once
/** A lead that falls apart into one chain per transverse mode.
 *
 * With H01 = t I, S01 = s I and S00 = sigma I, the lead's equations in the eigenbasis of
 * H00 = U diag(e) U^H are one chain per transverse mode m: on-site M_m = z sigma - e_m,
 * coupling a = z s - t outward and b = z s* - t* inward. Its surface block X_m = M_m +
 * a lambda_m, lambda_m the root of a lambda^2 + M_m lambda + b = 0 that decays outward (on
 * the real axis: the outgoing one), and Sigma = a b U diag(1 / X_m) U^H.
 *
 * The closed form needs (per_mode_lead tells, the one test of the form):
 * - H00 Hermitian (its modes orthonormal), S00 = sigma I with sigma real and sigma > 2|s|
 *   (S(k) = sigma + 2 Re(s e^ik) positive at every k), and some coupling (t, s not both 0);
 * - t and s of one phase, t = tau e^(i phi) and s = varsigma e^(i phi) with tau, varsigma
 *   real (s t* real): then lambda = mu e^(-i phi), mu a root of the chain of the real tau
 *   and varsigma, whose band E_m(k) = (e_m + 2 tau cos k) / (sigma + 2 varsigma cos k) has
 *   its edges at k = 0 and 1/2 alone (at -phi / 2pi and 1/2 - phi / 2pi for lambda). (A
 *   uniform Peierls phase gives the hopping and the overlap of a bond the same phase.)
 * - no mode's band flat (tau sigma = e_m varsigma: compact states at one energy, where no
 *   root is defined).
 *
 * On the real axis the discriminant of mode m is M_m^2 - 4|a|^2 = (sigma + 2 varsigma)
 * (sigma - 2 varsigma) (E - E_m(0)) (E - E_m(1/2)): from the distances to its edges it keeps
 * its digits however close E lies to one (mode_block).
 */
#include "core/types.hpp"

#include <memory>
#include <optional>

namespace kovra {

/// H00 = U diag(e) U^H of a lead's principal layer.
struct TransverseModes {
    MatrixXc h00;
    Eigen::VectorXd e;
    MatrixXc u;
};

/// The transverse modes of H00, kept for the last few leads: H00 stays the same from
/// energy to energy, and its eigensolve is most of the per-mode route's time (three
/// quarters at block 100). A lead is recognised by its H00's entries, so blocks changed
/// between calls are solved again. Null when the eigensolve fails.
std::shared_ptr<const TransverseModes> transverse_modes(const Eigen::Ref<const MatrixXc>& h00);

/// A lead of one chain per transverse mode (see the file's comment).
struct PerModeLead {
    double tau = 0.0;       ///< H01 = tau e^(i phase) I
    double varsigma = 0.0;  ///< S01 = varsigma e^(i phase) I
    double sigma = 1.0;     ///< S00 = sigma I
    double phase = 0.0;     ///< 0 for real couplings
    std::shared_ptr<const TransverseModes> modes;

    /// sigma + 2 varsigma and sigma - 2 varsigma: S(k) at the edges k = 0 and 1/2.
    double plus() const { return sigma + 2.0 * varsigma; }
    double minus() const { return sigma - 2.0 * varsigma; }
    /// Mode m's band edges (in double): E_m(0) and E_m(1/2).
    double edge_zero(Eigen::Index m) const { return (modes->e(m) + 2.0 * tau) / plus(); }
    double edge_half(Eigen::Index m) const { return (modes->e(m) - 2.0 * tau) / minus(); }
};

/// The lead of these blocks as chains per transverse mode, or nothing where it is not of
/// that form (or its H00's eigensolve fails).
std::optional<PerModeLead> per_mode_lead(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                         const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01);

/// The retarded surface block X = M + a mu of one mode at a real energy, from its on-site
/// M, |a|^2 and its discriminant M^2 - 4|a|^2 (mu of the real chain): the outgoing root
/// where the mode propagates (disc < 0), the decaying one where it does not, without
/// cancellation; `at_edge`: the double root, M / 2, the limit from either side.
cdouble mode_block(double onsite, double a2, double disc, bool at_edge);

/// out = U diag(w) U^H (U square: the transverse modes' vectors as columns).
void modal_sum(const MatrixXc& u, const Eigen::VectorXcd& w, MatrixXc& out);

}  // namespace kovra
