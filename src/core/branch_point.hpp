#pragma once
/** The lead's self-energy at and next to an energy where its Bloch factors meet.
 *
 * Where n Bloch factors of the lead meet on the unit circle at a real energy E0
 * (core/special_energy.hpp) the retarded self-energy has a branch point: it is analytic
 * in h, h^m = E - E0 for some m (the turns of core/continuation.hpp), not in E. Next to
 * E0 the modes at E itself cannot tell the factors that meet apart (they lie |E -
 * E0|^(1/n) from lambda0 and rounding moves them by some eps / |E - E0|^((n-1)/n)): the
 * wrong ones may be taken as outgoing, and the velocities, the DOS and T come out orders
 * of magnitude off.
 *
 * Sigma's samples on a circle round E0 where the modes lie well apart are a Laurent series
 * in h (CircleSeries), whose value at h_E = |E - E0|^(1/m) (on the ray arg h = 0 above E0,
 * pi/m below: the retarded sheet) is Sigma at E. Far from E0 compared with rounding of the
 * lead's blocks, the circle's samples do not feel where rounding puts E0; the series then
 * magnifies their errors no more than Sigma grows (its negative powers: Sigma has a pole at
 * h = 0 where the semi-infinite lead has a state of its own at E0, as where bands touch).
 */
#include "core/circle_series.hpp"
#include "core/continuation.hpp"
#include "core/lead_modes.hpp"
#include "core/special_energy.hpp"
#include "core/types.hpp"

#include <memory>
#include <string>

namespace kovra::leads {

/** The lead's self-energy round a special energy: its Laurent series in h on one circle
 *  (the first of the radii tried that will do), and its value at E0 + d with the
 *  estimated error. */
class SelfEnergySeries {
public:
    static constexpr int points_per_turn = 24;
    /// Samples per turn of the circle tried first, from coarse_from_turns turns on.
    static constexpr int coarse_points_per_turn = 12;
    static constexpr int coarse_from_turns = 10;
    /// Turns walked at most before a circle is given up (a zigzag ribbon of n chains takes n).
    static constexpr int max_turns = 48;
    /// Samples per turn at most, where a circle's series still falls off at its floor.
    static constexpr int max_points_per_turn = 96;
    /// A series whose floor is below this (relative to its largest coefficient) is taken at
    /// once; the best one is taken where none is, up to `usable`.
    static constexpr double converged = 1e-10, usable = 1e-6;

    /// Follow the self-energy round E0 (`where`) on a circle of radius `radius`, or where
    /// that circle will not do (it cannot be followed, or its series shows a pole of higher
    /// order than m turns allow: another point where Sigma is singular lies within it), on
    /// smaller ones, down to 1e-12 of the lead's scale; a series that does not converge to
    /// rounding on more samples per turn or a smaller circle (see the definition). From
    /// coarse_from_turns on, each radius with half the samples per turn first. Where none
    /// will do, refusal() says why.
    ContinuationStatus build(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                             const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                             const SpecialEnergy& where, double radius, bool with_mirror = false);

    /// After build(..., with_mirror): the series of the lead's mirror image (real blocks, H00
    /// and S00 symmetric, H01 and S01 transposed: a ribbon's other end) round the same E0,
    /// from the same circle's walk (its modes are this lead's left out), where that lead is
    /// not this one and its series converges on the circle taken; else null.
    std::unique_ptr<SelfEnergySeries> take_mirror() { return std::move(mirror_); }

    /// Sigma at E0 + d, d = d_high + d_low (E - E0 in double-double), and its estimated
    /// error relative to its largest entry. d = 0: the limit at E0 (infinite entries where
    /// Sigma has a pole there). `accuracy` gets the error's estimate.
    /// `regular`: its regular part alone (no negative powers: at d = 0, Sigma0 of
    /// pole_directions()).
    MatrixXc at(double d_high, double d_low, double& accuracy, bool regular = false) const;

    /// Sigma on the circle E0 + offset + rho exp(i phi) walked `turns()` times, at phi_j = 2
    /// pi (j + 1/2) / points, as continue_around() gives it there (from 6 turns on every
    /// third sample, j = 3i + 1, where points is a multiple of 3), from the series: the
    /// retarded Sigma at E0 + offset + i rho continued round E0 (offset: where that circle's
    /// centre lies from E0, well inside it). No walk of the lead's modes, no pencil solved.
    /// False where the circle is not inside the series' own (rho above radius()), is smaller
    /// than 1e-10 of the lead's scale, or does not hold E0 well inside (|offset| above rho / 4).
    bool on_circle(double offset, double rho, int points, std::vector<MatrixXc>& out) const;

    /// The Bloch factors of the followed modes at E0 + d (one per followed factor), and
    /// their derivatives dlambda/dE, where every factor comes back to itself after the turns
    /// (empty otherwise). `moved`, when given, gets lambda(E) - lambda(E0) from the series'
    /// powers above the zeroth, which keep their digits however close E lies to E0 (lambda
    /// itself rounds them away within some eps^m of the scale where m factors meet), and
    /// `moved_error` its estimated error per factor.
    bool factors_at(double d_high, double d_low, VectorXc& lambda, VectorXc& dlambda, VectorXc* moved = nullptr,
                    Eigen::VectorXd* moved_error = nullptr) const;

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

    /// The propagating modes at E0 + d counted as propagating_modes() finds them, without
    /// their vectors (each factor's velocity from its series): all of them, and the
    /// outgoing ones (the open channels). False as there.
    bool count_modes(double d_high, double d_low, Eigen::Index& propagating, Eigen::Index& outgoing) const;

    /// Whether Sigma has a pole at E0 (negative powers of h that stand out: the
    /// semi-infinite lead has a state of its own there, as where bands touch).
    bool pole() const { return pole_; }
    int turns() const { return turns_; }
    /// The floor of the circle's series relative to its largest coefficient (the samples'
    /// error, or what the series leaves beyond them).
    double floor() const { return floor_; }
    /// Why build() found no series (empty after one was found).
    const std::string& refusal() const { return refusal_; }
    int size() const { return n_; }
    const SpecialEnergy& where() const { return where_; }
    double radius() const { return radius_; }
    /// The circle's samples (turns x points per turn, by phi_j: points_per_turn, or
    /// coarse_points_per_turn where the coarse circle was taken), as the series gives them
    /// back (rows: samples; column-major n x n blocks).
    MatrixXc samples() const { return sigma_outer_ ? sigma_outer_->samples() : MatrixXc(); }
    /// How many samples the circle taken has.
    Eigen::Index sample_count() const { return sigma_outer_ ? sigma_outer_->size() : 0; }
    /// Bytes the series keeps (its coefficients and those of the factors: the walk's
    /// samples themselves are not kept).
    std::size_t bytes() const {
        return (sigma_outer_ ? sigma_outer_->bytes() : 0) + (factors_ ? factors_->bytes() : 0);
    }
    /// The lead's pencil solved (QZ) on every circle build() walked.
    long pencil_solves() const { return pencil_solves_; }

private:
    /// x = h / r on the circle of radius rho for E - E0 = d (double-double).
    cdouble ratio(double d_high, double d_low, double rho) const;
    /// take(), and the mirror image's series from `mirror` (that walk's samples of it, where
    /// asked for) where it holds on the circle as this one's does.
    ContinuationStatus take_both(Continuation&& walk, std::unique_ptr<CircleSeries> series, double radius,
                                 double floor, bool coarse, Continuation&& mirror,
                                 const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                 const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01);
    /// Keep the circle `walk` of radius `radius` and its series as the lead's.
    ContinuationStatus take(Continuation&& walk, std::unique_ptr<CircleSeries> series, double radius, double floor,
                            const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                            const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01);

    SpecialEnergy where_;
    int n_ = 0, turns_ = 0;
    double radius_ = 0.0, scale_ = 1.0, floor_ = 0.0;
    std::string refusal_;
    bool pole_ = false, closed_hermitian_ = false, symmetric_ = false;
    int closed_side_ = 0;
    /// The most negative power of h that stands out of the floor in some entry of Sigma's
    /// series (0 where none does): Sigma's order at E0.
    int order_ = 0;
    long pencil_solves_ = 0;
    Continuation outer_;
    std::unique_ptr<CircleSeries> sigma_outer_, factors_;
    std::unique_ptr<SelfEnergySeries> mirror_;
};

/** Each Bloch factor's move from E0 to the energy, lambda(E) - lambda(E0), and its
 *  estimated error (SelfEnergySeries::factors_at). */
struct FactorsMoved {
    const VectorXc* moved;
    const Eigen::VectorXd* error;
};

/** The propagating modes of the lead at the real energy e among its Bloch factors `lambda`
 *  there (those on the unit circle), as SelfEnergySeries::propagating_modes gives them:
 *  their vectors from the bands at their wave vectors (`scale`: the lead's energy scale),
 *  their velocities from `dlambda` (dlambda/dE per factor) for a group of one factor where
 *  given, from the flux form on the vectors otherwise. `moved`, where given, tells the
 *  factors on the circle next to E0 by their moves from it. */
bool modes_on_unit_circle(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                          const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                          const VectorXc& lambda, const VectorXc* dlambda, double e, double scale, LeadModes& out,
                          const FactorsMoved* moved = nullptr);

}  // namespace kovra::leads
