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
 * Complex energies close to the axis (Im z up to 1e-3 of the lead's energy scale) of a real
 * lead whose layers do not overlap take the modes at Re z carried up to z (leads::
 * ModeAnalysis::continue_to): the real Schur form of the real axis and a few triangular
 * Sylvester solves (from Im z = 1e-5 on, not where the coupling reaches every orbital of a
 * layer with full rank: its transfer problem is then twice the decimation's chain). Where
 * those do not serve (band edges), wide leads take their modes at z (the transfer problem's
 * complex Schur form).
 *
 * Other complex energies take decimation (M. P. Lopez Sancho, J. M. Lopez Sancho and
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
#include "core/types.hpp"

#include <string>
#include <vector>

namespace kovra {

/// How a complex energy is taken (see lead_self_energy).
enum class OffAxisRoute {
    automatic,   ///< the cheaper route that serves
    decimation,  ///< decimation alone (with its Newton steps): a check of the others
    modes,       ///< the lead's modes at z alone
    continued,   ///< the modes at Re z carried up to z alone (a real lead whose layers do not overlap)
};

/// Parameters of the surface Green's function.
struct DecimationSettings {
    /// Energies with Im z below eta (or not positive) are real: the retarded limit at Re z.
    double eta = 1e-6;
    /// Relative accuracy: decimation stops when the remaining couplings are below
    /// tolerance x the blocks, and X must satisfy its equation to this relative residual.
    double tolerance = 1e-12;
    /// Bound on the number of decimation steps (each doubles the absorbed layers).
    int max_iterations = 100;
    /// How complex energies are taken.
    OffAxisRoute off_axis = OffAxisRoute::automatic;
    /// At a complex energy, the self-energy of the lead's mirror image too (blocks H00, S00,
    /// H01^T, S01^T: the other end of a ribbon), where the modes carried up to it give it
    /// (DecimationReport::mirror).
    bool mirror = false;
    /// The route a lead of such a pair takes whether or not its mirror's self-energy is asked
    /// for (`mirror` implies it): each end's own self-energy is then the same bits with and
    /// without its mirror's.
    bool pair = false;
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
    continued,    ///< the lead's modes at Re z carried up to z (leads::ModeAnalysis::continue_to)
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
    /// Asked for (DecimationSettings::mirror) and found: Sigma(z) of the mirror image, with
    /// its relative residual (at most the tolerance); no columns otherwise.
    MatrixXc mirror;
    double mirror_residual = 0.0;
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

/** Relative residual of Sigma in its own equation Sigma = M01 (M00 - Sigma)^-1 M10 on two
 *  fixed probe vectors (see surface_green.cpp); infinite where M00 - Sigma is singular. */
double sigma_residual(const MatrixXc& m00, const MatrixXc& m01, const MatrixXc& m10, const MatrixXc& sigma);

/// Whether the lead is real and symmetric (no magnetic phases): its self-energy is then
/// complex symmetric, Sigma = Sigma^T, at any z.
bool real_symmetric_lead(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                         const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01);

}  // namespace kovra
