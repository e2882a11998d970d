#pragma once
/** Surface Green's function and self-energy of a semi-infinite lead.
 *
 * A lead is a chain of identical principal layers counted outward from the device.
 * Its blocks are the on-site H00, S00 and the couplings H01, S01 with the rows of one
 * layer and the columns of the next one outward (H10 = H01^H, S10 = S01^H). With
 * M(z) = zS - H the retarded self-energy on the device layer that the lead touches is
 *
 *     Sigma(z) = M01(z) g_s(z) M10(z),   X = g_s^-1 solves  X = M00 - M01 X^-1 M10,
 *
 * g_s being the Green's function of the semi-infinite lead on its innermost layer.
 * At a complex z the left factor is not the adjoint of the right one.
 *
 * Real energies (Im z below the broadening eta, or not positive) take the retarded
 * limit z -> E + i0 itself, from the lead's modes at E (leads::ModeAnalysis):
 * propagating modes are outgoing by the sign of their group velocity, evanescent ones
 * by |lambda| < 1, and g_s is built on them. Everything is then evaluated at E = Re z.
 * At a band edge (a propagating mode of zero velocity) that mode is closed: Sigma is
 * the limit from the side where it is closed (finite, continuous there), and the report
 * names the edge. A lead whose couplings are multiples of the identity is solved per
 * transverse mode in closed form instead.
 *
 * Complex energies take decimation (M. P. Lopez Sancho, J. M. Lopez Sancho and
 * J. Rubio, J. Phys. F 15, 851 (1985)): each step folds every second layer of the
 * chain into its neighbours, so after k steps the surface has absorbed 2^k layers and
 * the remaining couplings shrink like |lambda|^(2^k), lambda the slowest-decaying Bloch
 * factor. Close to the real axis, at energies where the Bloch phase of a propagating
 * mode is a dyadic fraction of pi (the band centre of a chain is one), a folded chain
 * sits at its own band edge and rounding errors grow like (bandwidth / Im z)^2. Every
 * result is therefore checked by its residual in the equation for X and, when needed,
 * polished by Newton steps whose linear (Stein) equations E - P E Q = R are solved by
 * Smith's doubling, carried from a larger imaginary part where the decimation is too far
 * off, or replaced by the modes at z where those satisfy the equation better.
 */
#include "core/lead_modes.hpp"
#include "core/ordinary_edge.hpp"
#include "core/types.hpp"

#include <string>
#include <vector>

namespace kovra {

/// Parameters of the surface Green's function.
struct DecimationSettings {
    /// Energies with Im z below eta (or not positive) are real: the retarded limit at Re z.
    double eta = 1e-6;
    /// Relative accuracy: decimation stops when the remaining couplings are below
    /// tolerance x the blocks, and X must satisfy its equation to this relative residual.
    double tolerance = 1e-12;
    /// Bound on the number of decimation steps (each doubles the absorbed layers).
    int max_iterations = 100;
};

/** The part of a self-energy near or on a pole: Sigma = sigma0 + X diag(1/s) Y^H, X and
 *  Y n x r, s >= 0, sigma0 finite (s = 0: the energy is the pole's within rounding, and
 *  Sigma infinite). The self-energy returned with it is Sigma itself, but for the parts
 *  with s = 0. Where the semi-infinite lead has a state of its own at E0 (an end state),
 *  Sigma has a pole there but the device's Green's function does not: with G the one of
 *  zS - H - sigma0, it is the upper left block of the inverse of the bordered matrix
 *  [[zS - H - sigma0, X], [Y^H, diag(s)]] (G - G X (Y^H G X)^-1 Y^H G at s = 0), which
 *  stays well conditioned where Sigma grows without bound. Gamma = i(Sigma - Sigma^H) of
 *  the self-energy returned serves in G Gamma G^H: at s = 0 the residue is Hermitian and
 *  the limit of G annihilates X and Y. */
struct SelfEnergyPole {
    MatrixXc x, y;
    Eigen::VectorXd s;
};

/// How a self-energy was obtained.
enum class SelfEnergyRoute {
    none,         ///< no coupling: Sigma = 0
    per_mode,     ///< couplings that are multiples of the identity: a closed form per transverse mode
    modes,        ///< the lead's modes (leads::ModeAnalysis)
    decimation,   ///< decimation, with Newton steps where needed
};

/// Name of a route, as the reports show it.
const char* route_name(SelfEnergyRoute route);

/// Outcome of one evaluation.
struct DecimationReport {
    bool ok = false;
    /// Decimation steps taken (over all imaginary parts tried).
    int iterations = 0;
    /// Newton steps taken to polish the result.
    int newton_steps = 0;
    SelfEnergyRoute route = SelfEnergyRoute::none;
    /// Relative residual of the result in X = M00 - M01 X^-1 M10 (see surface_green.cpp),
    /// at the energy where g_s was evaluated.
    double residual = 0.0;
    /// The energy is a band edge of the lead (a real energy): its modes of zero velocity
    /// were counted as closed, Sigma is the limit from the side where they are closed.
    bool band_edge = false;
    /// The wave vectors of those edges, in (-1/2, 1/2].
    std::vector<double> edge_k;
    /// At a real energy near or on a pole of Sigma (an end state of the semi-infinite
    /// lead), its pole part (see SelfEnergyPole); no columns elsewhere.
    SelfEnergyPole pole;
    /// At a real energy that the lead's modes see close to a band edge or to bands that
    /// touch (a propagating mode of current below 1e-2, or another mode with |ln |lambda||
    /// below 2e-2, per its reduced state's squared norm; see leads::ModeAnalysis), or where
    /// the modes failed: every finite nonzero Bloch factor of the transfer problem, from
    /// which the caller may find that energy. Empty elsewhere.
    std::vector<cdouble> bloch_factors;
    /// With them, the factors of the slowest propagating mode and of the most slowly
    /// decaying other one (those that tell: the others may merely lie close together).
    std::vector<cdouble> slow_factors;
    /// With them, each pair of propagating modes whose factors lie close together (within
    /// 1e-3, apart) with velocities of opposite sign, and how far from E the two bands meet
    /// in their linear model, |dtheta| |v1 v2| / (|v1| + |v2|) (eV): bands that may cross
    /// close by. (A wide lead has dozens of such pairs at most energies, nearly all of
    /// bands that meet far off.)
    struct ClosePair {
        cdouble first, second;
        double apart;
    };
    std::vector<ClosePair> close_pairs;
    /// Why it failed; empty when ok.
    std::string failure;
};

/** Retarded self-energy of a lead at energy z (blocks already shifted by any bias).
 *
 * The inputs are square blocks of one size n; `sigma` receives the n x n result. A
 * complex energy (Im z >= eta > 0) is used as it is; a real one (Im z < eta or
 * Im z <= 0) is replaced by E = Re z, where Gamma = i(Sigma - Sigma^H) =
 * M01 [i(g_s - g_s^H)] M01^H is positive semidefinite. The result is returned whatever
 * its residual (the report holds it); it fails only where no finite result came out. On failure `sigma` is unspecified and the report
 * says why.
 */
DecimationReport lead_self_energy(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                  const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                  cdouble z, const DecimationSettings& settings, MatrixXc& sigma);

/** Next to the band edges of a lead that falls apart into one chain per transverse mode.
 *
 * A lead with H01 = t I, S01 = s I (t, s real) and S00 = sigma I falls apart, in the
 * eigenbasis of H00 = U diag(e) U^H, into chains whose bands E_m(k) = (e_m + 2t cos k) /
 * (sigma + 2s cos k) have their edges at E_m(0) and E_m(1/2) alone (the bands of one mode
 * are decoupled from the others'). With M = E sigma - e_m and a = E s - t, a mode's surface
 * block x solves x = M - a^2 / x, whose discriminant M^2 - 4a^2 = (sigma^2 - 4s^2) (E -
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
    double k0 = 0.0;                ///< 0 or 1/2: where that mode's band has its extremum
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
    /// The propagating modes at E (not at an edge), when asked for.
    leads::LeadModes modes;
};

/// Sigma at the real lead energy E = e + e_low (double-double, a bias subtracted
/// exactly) of a lead of that form next to an edge of its modes (`out.near`: within
/// `reach` eV), where `sigma` gets it; a mode within `at_most` eV of its edge is on it.
/// `with_modes`: the propagating modes too. False where the lead is not of that form
/// (`out` and `sigma` left alone); true with `out.near` false where no edge lies within
/// reach (`sigma` left alone: the energy is an ordinary one).
bool per_mode_edge(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                   const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double e,
                   double e_low, double reach, double at_most, bool with_modes, MatrixXc& sigma, PerModeEdge& out);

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
