#pragma once
/** The self-energy of a lead next to its band edges without a series round them: a lead of
 *  one chain per transverse mode in its closed form, and an ordinary edge from the modes at
 *  E with the edge's two factors refined.
 */
#include "core/lead_modes.hpp"
#include "core/ordinary_edge.hpp"
#include "core/surface_green.hpp"
#include "core/types.hpp"

#include <string>

namespace kovra {

/** Next to the band edges of a lead that falls apart into one chain per transverse mode.
 *
 * Such a lead (core/per_mode_lead.hpp: H01 = t I, S01 = s I of one phase, S00 = sigma I)
 * falls apart, in the eigenbasis of H00 = U diag(e) U^H, into chains whose bands E_m(k) =
 * (e_m + 2 tau cos k) / (sigma + 2 varsigma cos k) (k counted from the couplings' phase)
 * have their edges at E_m(0) and E_m(1/2) alone (the bands of one mode are decoupled from
 * the others'). With M = E sigma - e_m and a = E varsigma - tau, a mode's surface block x
 * solves x = M - a^2 / x, whose discriminant M^2 - 4a^2 = (sigma^2 - 4 varsigma^2) (E -
 * E_m(0)) (E - E_m(1/2)) is known to rounding wherever both distances are: next to an edge
 * its eigenvalue e_m is taken in double-double (Rayleigh-Ritz on the modes within rounding
 * of it, with the quadratic residual bound as its error), so that E - E0 is the distance
 * that is there, however small, and Sigma at E is exact to rounding (and to what E0's error
 * makes of it, in `accuracy`). No series, no circles: one Hermitian eigensolve (kept per
 * lead) and the product U diag(a^2 / x) U^H, as at an ordinary energy.
 */
struct PerModeEdge {
    /// Whether some mode has an edge within `reach` of E (the rest is filled only then).
    bool near = false;
    double e0 = 0.0, e0_low = 0.0;  ///< the nearest edge, in double-double
    double d = 0.0, d_low = 0.0;    ///< E - E0 in double-double
    double e0_error = 0.0;          ///< bound on the error of E0 (eV)
    double k0 = 0.0;                ///< where that mode's band has its extremum (0 or 1/2 for real couplings)
    int closed_side = 0;            ///< +1 where that mode is closed above E0, -1 below
    /// E lies on an edge (within `at_most` of it): its modes count as closed channels and
    /// Sigma is the limit from the side where they are closed.
    bool at_edge = false;
    /// At the edge, D with Sigma(E0 + d) = Sigma(E0) + sqrt|d| D + O(d) for d on the
    /// closed side (no columns elsewhere).
    MatrixXc slope;
    /// Estimated error of Sigma relative to its largest entry.
    double accuracy = 0.0;
    /// Open channels (outgoing propagating modes) at E; at an edge, the more of its two
    /// sides' (the mode of the edge counted open).
    Eigen::Index channels = 0;
    /// The propagating modes at E (not on an edge), when asked for and an edge lies within
    /// 1e-2 of the lead's scale (where the modes at E, solved as any lead's, lose digits:
    /// 2e-5 of the velocity 1e-6 eV from an edge of a square strip 4 wide): the closed form,
    /// each mode's distances from its edges in double-double where they lie within 1e-4 of
    /// the lead's scale (within reach) of E, so that k and the velocity keep their digits
    /// however slow the mode. `modes_taken` says whether they were.
    leads::LeadModes modes;
    bool modes_taken = false;
};

/// Sigma at the real lead energy E = e + e_low (double-double, a bias subtracted
/// exactly) of a lead of that form next to an edge of its modes (`out.near`: within
/// `reach` eV), where `sigma` gets it; a mode within `at_most` eV of its edge is on it.
/// `with_modes`: the propagating modes too, where an edge lies within `modes_reach` eV of E
/// (negative: 1e-2 of the lead's scale, see PerModeEdge::modes; infinite: at every energy
/// off an edge, the closed form being exact there as well). False where the lead is not of
/// that form (`out` and `sigma` left alone); true with `out.near` false where no edge lies
/// within reach (`sigma` left alone: the energy is an ordinary one).
bool per_mode_edge(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                   const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double e,
                   double e_low, double reach, double at_most, bool with_modes, MatrixXc& sigma, PerModeEdge& out,
                   double modes_reach = -1.0);

/** Next to an ordinary band edge of a lead (one band's quadratic extremum, two Bloch factors
 *  meeting there alone: core/ordinary_edge.hpp), whatever the lead's form.
 *
 * The modes at E itself tell every other factor apart to rounding; the edge's two, some
 * sqrt(|d|) apart at E - E0 = d, are refined in double-double and take the place of those
 * the modes' Schur form has there (ModeAnalysis::take_edges). Sigma from the outgoing and
 * decaying span as at any real energy: exact to rounding however close to the edge, for the
 * cost of the modes at E and a few n x n LU factorisations. No series, no circles.
 */
struct EdgeSelfEnergy {
    /// Why no self-energy was had (empty where one was): the edge's pair could not be
    /// refined, or not told from the other factors, or the modes failed.
    std::string why;
    /// Relative residual of Sigma in its own equation (as DecimationReport::residual; 0 near
    /// a pole, where it measures nothing).
    double residual = 0.0;
    /// The least distance of a factor of the modes Sigma is made of (decaying, outgoing) from
    /// one of the others (but for the edge's two): their span, and Sigma, keep some eps
    /// over it (measured 6 to 8 eps / apart on triangular strips of 6 and 12).
    double apart = 0.0;
    /// ModeAnalysis::amplitude_ratio of those modes: Sigma keeps some eps times it, as large
    /// as one over the small singular values of a pole's near E0.
    double amplitude_ratio = 0.0;
    /// Near a pole of Sigma (the lead's states at the edge meet its coupled orbitals in
    /// dependent amplitudes: Sigma grows like |d|^-1/2 towards E0), its pole part, as
    /// DecimationReport::pole; no columns elsewhere. At the edge itself s = 0 there.
    SelfEnergyPole pole;
    /// Open channels at E (outgoing propagating modes); at the edge itself (d = 0), the more
    /// of its two sides' (each pair's mode counted open).
    Eigen::Index channels = 0;
    /// E lies on the side of the edge where its pair is closed (one decays, one grows), or
    /// on the edge.
    bool closed = false;
    /// At the edge (d = 0) where Sigma has no pole there: D with Sigma(E0 + d) = Sigma(E0) +
    /// sqrt|d| D + O(d) for d on the closed side (no columns elsewhere), from the route at
    /// 1e-10 and 4e-10 of the lead's scale off the edge.
    MatrixXc slope;
    /// The propagating modes at E (not at the edge), when asked for.
    leads::LeadModes modes;
};

/// Sigma at the real lead energy E = e + e_low (double-double), E - E0 = d + d_low, next to
/// the ordinary `edge` (see EdgeSelfEnergy), into `sigma`; `with_modes`: the propagating
/// modes too; `with_slope`: at the edge, its closed side's slope. False with `out.why` where it
/// could not be had (the caller takes another route).
bool edge_self_energy(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                      const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double e,
                      double e_low, const leads::OrdinaryEdge& edge, double d, double d_low, bool with_modes,
                      MatrixXc& sigma, EdgeSelfEnergy& out, bool with_slope = true);

}  // namespace kovra
