#pragma once
/** Next to an ordinary band edge of a lead: one band's quadratic extremum at k0, where two
 *  Bloch factors meet at lambda0 = exp(2 pi i k0) and no other.
 *
 * At E = E0 + d the two lie some sqrt(2 |d| / c) apart (c = d^2 E / dtheta^2, theta =
 * 2 pi k), and the lead's modes at E, solved in double precision, move them by rounding by
 * some eps over that distance: which way each goes, their vectors and the self-energy come
 * out with an error that grows like eps scale / |d| (1e-7 of Sigma 1e-14 eV from an edge of
 * a triangular strip). Every other factor lies well apart and keeps its digits.
 *
 * Each of the two is a simple root of the lead's pencil P(lambda, E) = A10 / lambda + A00
 * + lambda A01 (A = H - E S; (A10 + lambda A00 + lambda^2 A01) u = 0, core/lead_modes.hpp)
 * and is refined on its own: with u and y the right and left null vectors of P at the
 * current lambda (well determined: P's other singular values are of the size of the gaps
 * between the bands at k0), the scalar y^H P(lambda, E) u = alpha / lambda + beta + gamma
 * lambda, its coefficients summed in double-double with E in double-double (a bias
 * subtracted exactly), has a root next to lambda: the next lambda. Its error is of second
 * order in the vectors' (some eps^2 of the scale), so the two roots come out with their
 * distance, and which way each goes, known to rounding however close E lies to E0, and each
 * one's velocity with them, dE/dtheta = i gamma (lambda - lambda') / (y^H S(lambda) u),
 * lambda' the scalar's other root. The iteration starts from the band's quadratic model
 * about E0 (its curvature found once per edge) and needs the vectors of one n x n LU per
 * step and the coefficients' sums over the blocks' nonzeros: a fraction of the modes at E.
 */
#include "core/double_double.hpp"
#include "core/special_energy.hpp"
#include "core/types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kovra::leads {

/// An ordinary band edge of a lead: E0 in double-double, where its two factors meet (both
/// edges of a mirrored pair for a lead of real blocks, whose bands are even in k: E0 at k0
/// and -k0 alike) and the band's curvature d^2 E / dtheta^2 there (eV per radian^2; > 0 at
/// a minimum), one per factor.
struct OrdinaryEdge {
    double e0 = 0.0, e0_low = 0.0;
    double k0 = 0.0;
    std::vector<cdouble> at;
    std::vector<double> curvature;
};

/** Whether the band extremum `where` (a critical point of a band, core/special_energy.hpp)
 *  is an ordinary edge, and its description: one band at k0 within 1e-4 of the lead's
 *  scale of E0 (no band that touches or crosses it there), E - E0 ~ c dtheta^2 / 2 (its
 *  energies 1/1024 and 1/512 of a turn from k0 on either side grow by four, to 20 %, and
 *  stand out of rounding). For an extremum inside the zone, k0 is refined first (Newton's
 *  method on the band's velocity, from the bands there) and E0 taken there in
 *  double-double: E0 is stationary in k, so k0 to rounding gives E0 to some eps^2. */
std::optional<OrdinaryEdge> ordinary_edge(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                          const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                          const SpecialEnergy& where);

/// One of the two modes of an ordinary edge at E, refined.
struct EdgeMode {
    cdouble lambda = 0.0;       ///< its Bloch factor
    VectorXc u;                 ///< on one principal layer: the null vector of P(lambda, E), unit 2-norm
    double velocity = 0.0;      ///< dE/dtheta (energy per radian) where it propagates
    bool propagating = false;   ///< on the unit circle (the side of the edge where its band is open)
    bool retarded = false;      ///< outgoing, or decaying: the one the self-energy takes
};

/// What a mode analysis at a real energy E next to ordinary edges takes from them: the two
/// modes of each edge, refined (refine_edges), in place of the two factors that its own
/// Schur form has nearest them.
struct EdgeRefinement {
    std::vector<EdgeMode> modes;  ///< two per edge
    /// Set by the analysis: false where the two factors it has nearest an edge's are not
    /// well apart from every other one (the pair cannot be told from them).
    bool apart = true;
};

/** The two modes of each of `edge`'s factors at the lead energy E = e + e_low (double-double),
 *  E - E0 = d + d_low, into `out` (two per factor, in that order). d = 0: E0 itself, where
 *  the two coincide: each the factor lambda0 and the band's vector there, both counted
 *  closed (the limit from the side where they are closed). False, with `why`, where the
 *  iteration does not settle on two distinct roots, or they are neither a pair on the unit
 *  circle of opposite velocities nor one inside it and one outside. */
bool refine_edges(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                  const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double e, double e_low,
                  const OrdinaryEdge& edge, double d, double d_low, EdgeRefinement& out, std::string& why);

}  // namespace kovra::leads
