#pragma once
/** Energies where Bloch factors of a lead meet on the unit circle, and the lead's
 *  self-energy at and next to them.
 *
 * Where n Bloch factors of the lead's quadratic pencil (A10 + lambda A00 + lambda^2 A01) u
 * = 0 meet at lambda0 = exp(2 pi i k0) on the unit circle at a real energy E0 (a band's
 * extremum of any order, E - E0 ~ (k - k0)^n, bands that touch, an inflection without
 * velocity, such points moved or split by potentials), the retarded self-energy has a
 * branch point: it is analytic in h, h^m = E - E0 for some m (the turns below), not in E.
 * Next to E0 the modes at E itself cannot tell the factors that meet apart (they lie
 * |E - E0|^(1/n) from lambda0 and rounding moves them by some eps / |E - E0|^((n-1)/n)):
 * the wrong ones may be taken as outgoing, and the velocities, the DOS and T come out
 * orders of magnitude off.
 *
 * E0 is a critical value of a band E_j(k) (where its velocity vanishes). It is found
 * from the factors at E, which cluster round lambda0: their centroid gives k0, the
 * bands at k0 give E0, the factors at that E0 a better centroid, until E0 stays; a
 * Rayleigh quotient of the band's vector in double-double arithmetic then gives E0 to
 * some eps^2 of the bands' scale (E0 is stationary in k: k0's error enters squared or
 * to a higher power), so that E - E0 is known however small it is.
 *
 * Sigma is then followed from the retarded one at E0 + i rho along the circle
 * E0 + rho exp(i phi), its modes chosen by continuity (each Bloch factor followed to its
 * nearest one, the step halved where that is not clear), turn after turn until the
 * chosen modes are those it started from: m turns. The samples at
 * phi_j = 2 pi (j + 1/2) / points are the values at h_j = rho^(1/m) exp(i phi_j / m):
 * a Laurent series in h (CircleSeries) on a circle where the modes lie well apart, whose
 * value at h_E = |E - E0|^(1/m) (on the ray arg h = 0 above E0, pi/m below: the retarded
 * sheet) is Sigma at E. Far from E0 compared with rounding of the lead's blocks, the
 * circle's samples do not feel where rounding puts E0; the series then magnifies their
 * errors no more than Sigma grows (its negative powers: Sigma has a pole at h = 0 where
 * the semi-infinite lead has a state of its own at E0, as where bands touch).
 */
#include "core/circle_series.hpp"
#include "core/lead_modes.hpp"
#include "core/types.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace kovra::leads {

/// An energy where Bloch factors of a lead meet on the unit circle.
struct SpecialEnergy {
    double e0 = 0.0;      ///< E0 rounded to double precision
    double e0_low = 0.0;  ///< E0 - e0 (the Rayleigh quotient's extended precision)
    double k0 = 0.0;      ///< where the factors meet: lambda0 = exp(2 pi i k0), k0 in (-1/2, 1/2]
};

/// The lead's energy scale: max(|H01|, |H00|, 1e-3) (entries), the radius of the circles
/// and the reach of "next to" are measured in it.
double lead_scale(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& h01);

/// The bands of a lead whose blocks are real (time-reversal symmetric: E(k) = E(-k)) at
/// k = 0 and k = 1/2, where every band has zero velocity (its extremum, or a touching of
/// bands): (energy, k) pairs, ascending. Empty for a lead with complex blocks.
std::vector<std::pair<double, double>> zone_boundary_bands(const Eigen::Ref<const MatrixXc>& h00,
                                                           const Eigen::Ref<const MatrixXc>& s00,
                                                           const Eigen::Ref<const MatrixXc>& h01,
                                                           const Eigen::Ref<const MatrixXc>& s01);

/** A special energy within `reach` of the lead energy e, from the Bloch factors at e
 *  (`factors`: every finite nonzero one; `slow`: those of the slowest propagating and
 *  the most slowly decaying mode, which tell where to look). Candidates are the
 *  centroids of clusters of factors round the slow ones whose members lie at one
 *  distance from it (n factors meet like the n-th roots of E - E0); the bands at each
 *  candidate k give E0, refined until it stays and confirmed by the modes at E0 (a mode
 *  a band whose velocity vanishes there). `zone`: bands at k = 0 or 1/2 of a real lead
 *  (zone_boundary_bands) within reach, critical by symmetry: taken first, at their k
 *  exactly. None where no such energy lies within reach. */
std::optional<SpecialEnergy> special_energy_near(const Eigen::Ref<const MatrixXc>& h00,
                                                 const Eigen::Ref<const MatrixXc>& s00,
                                                 const Eigen::Ref<const MatrixXc>& h01,
                                                 const Eigen::Ref<const MatrixXc>& s01, double e,
                                                 const std::vector<cdouble>& factors, const std::vector<cdouble>& slow,
                                                 double reach,
                                                 const std::vector<std::pair<double, double>>& zone = {});

/// How a continuation round E0 ended.
enum class ContinuationStatus {
    ok,
    no_modes,   ///< the lead's transfer problem failed at a point of the circle
    lost,       ///< a factor could not be followed (others come closer than a step can tell)
    no_return,  ///< the chosen modes did not come back within the turns allowed
    no_sigma,   ///< the chosen modes gave no finite self-energy at a sample
    few_turns,  ///< they came back within fewer turns than the caller's least (no samples taken)
};

/// Text for a status other than ok.
const char* describe(ContinuationStatus status);

/// Sigma followed round the circle E0 + rho exp(i phi) (see the file's comment).
struct Continuation {
    int turns = 0;                 ///< m: the circle walked until the chosen modes return
    int points = 0;                ///< samples per turn
    double radius = 0.0;           ///< rho (energy)
    std::vector<MatrixXc> sigma;   ///< per sample j = 0 .. turns * points - 1, at phi_j
    /// The followed Bloch factors at every sample (rows), one column per factor followed
    /// continuously over all turns: analytic functions of h where every factor comes back
    /// to itself after the m turns (branches_closed).
    MatrixXc factors;
    bool branches_closed = false;
};

/// `all_samples`: Sigma at every sample; otherwise, from 6 turns on, at every third (j = 3i +
/// 1: enough for a circle well inside the series' radius of convergence in h, as the
/// device's circles round a touching point are). `min_turns`: where the modes come back in
/// fewer turns, few_turns, before any sample's self-energy is solved.
ContinuationStatus continue_around(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                   const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                   double e0, double radius, int points, int max_turns, Continuation& out,
                                   bool all_samples = false, int min_turns = 0);

/** The lead's self-energy round a special energy: its Laurent series in h on the circles
 *  of two radii, and its value at E0 + d with the estimated error. */
class SelfEnergySeries {
public:
    static constexpr int points_per_turn = 24;
    /// Samples per turn of the circle tried first, from coarse_from_turns turns on.
    static constexpr int coarse_points_per_turn = 12;
    static constexpr int coarse_from_turns = 10;
    static constexpr int max_turns = 24;

    /// Follow the self-energy round E0 (`where`) on a circle of radius `radius`, or where
    /// that circle will not do (it cannot be followed, its series does not converge to
    /// rounding, or shows a pole of higher order than m turns allow: another point where
    /// factors meet lies within it), on one of a sixteenth of that, and so on four times.
    /// From coarse_from_turns on, each radius with half the samples per turn first.
    ContinuationStatus build(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                             const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                             const SpecialEnergy& where, double radius);

    /// Sigma at E0 + d, d = d_high + d_low (E - E0 in double-double), and its estimated
    /// error relative to its largest entry. d = 0: the limit at E0 (infinite entries where
    /// Sigma has a pole there). `accuracy` gets the error's estimate.
    /// `regular`: its regular part alone (no negative powers: at d = 0, Sigma0 of
    /// pole_directions()).
    MatrixXc at(double d_high, double d_low, double& accuracy, bool regular = false) const;

    /// The Bloch factors of the followed modes at E0 + d (one per followed factor), and
    /// their derivatives dlambda/dE, where every factor comes back to itself after the turns
    /// (empty otherwise).
    bool factors_at(double d_high, double d_low, VectorXc& lambda, VectorXc& dlambda) const;

    /// The side of E0 (1 above, -1 below) where the modes that meet there are closed, 0
    /// where they are open on both (bands that touch). On the closed side their part of
    /// Gamma = i (Sigma - Sigma^H) vanishes: along that ray in h, Sigma's terms of powers
    /// that are no multiple of m (those not analytic in E, theirs alone) are Hermitian,
    /// which the series is made to be (the samples' rounding would otherwise give Gamma an
    /// error of the size of Sigma's rounding where Gamma vanishes like the modes' velocity,
    /// and a device's Green's function, as large as one over that velocity, takes it up).
    int closed_side() const { return closed_side_; }
    /// The first-order term on `side`: Sigma(E0 + d) = Sigma(E0) + |d|^(1/m) D + ... for d
    /// on that side.
    MatrixXc slope(int side) const;

    /// Where Sigma has a pole at E0: orthonormal bases X and Y (n x r) of the column and row
    /// spaces of its negative powers, so that Sigma(E0 + d) = Sigma0 + X D(d) Y^H + ... with D
    /// growing without bound towards E0 (the limit of the device's Green's function is that
    /// of the bordered matrix [[zS - H - Sigma0, X], [Y^H, 0]]). No columns without a pole.
    void pole_directions(MatrixXc& x, MatrixXc& y) const;

    /// The propagating modes at E0 + d (the energy e = E0 + d itself given too, in double),
    /// where the modes at E cannot tell the factors that meet apart: their Bloch factors and
    /// velocities v = i lambda / (dlambda/dE) from the followed factors' series, their vectors
    /// from the bands at their wave vectors (a Rayleigh-Ritz step in double-double over the
    /// bands within rounding of e there: two bands that touch lie |d| apart), orthonormal in
    /// S(k), a group of one factor with its flux form diagonal. `out` as lead_modes() gives
    /// them, without the decaying ones. False where the factors do not each come back after
    /// the turns.
    bool propagating_modes(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                           const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                           double d_high, double d_low, double e, LeadModes& out) const;

    /// Whether Sigma has a pole at E0 (negative powers of h that stand out: the
    /// semi-infinite lead has a state of its own there, as where bands touch).
    bool pole() const { return pole_; }
    int turns() const { return turns_; }
    int size() const { return n_; }
    const SpecialEnergy& where() const { return where_; }
    double radius() const { return radius_; }
    /// The circles' samples (turns x points_per_turn, by phi_j), of the larger circle.
    const Continuation& continuation() const { return outer_; }

private:
    /// x = h / r on the circle of radius rho for E - E0 = d (double-double).
    cdouble ratio(double d_high, double d_low, double rho) const;

    SpecialEnergy where_;
    int n_ = 0, turns_ = 0;
    double radius_ = 0.0, scale_ = 1.0;
    bool pole_ = false, closed_hermitian_ = false, symmetric_ = false;
    int closed_side_ = 0;
    Continuation outer_;
    std::unique_ptr<CircleSeries> sigma_outer_, factors_;
};

}  // namespace kovra::leads
