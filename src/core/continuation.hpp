#pragma once
/** A lead's self-energy followed round a circle about an energy E0 where its Bloch
 *  factors meet (core/special_energy.hpp).
 *
 * Sigma is followed from the retarded one at E0 + i rho along the circle E0 + rho exp(i
 * phi), its modes chosen by continuity (each Bloch factor followed to its nearest one, the
 * step halved where that is not clear), turn after turn until the chosen modes are those
 * it started from: m turns. The samples at phi_j = 2 pi (j + 1/2) / points are the values
 * at h_j = rho^(1/m) exp(i phi_j / m), h^m = E - E0.
 */
#include "core/types.hpp"

#include <vector>

namespace kovra::leads {

/// How a continuation round E0 ended.
enum class ContinuationStatus {
    ok,
    no_modes,   ///< the lead's transfer problem failed at a point of the circle
    lost,       ///< a factor could not be followed (others come closer than a step can tell)
    no_return,  ///< the chosen modes did not come back within the turns allowed
    no_sigma,   ///< the chosen modes gave no finite self-energy at a sample
    few_turns,  ///< they came back within fewer turns than the caller's least (no samples taken)
    not_converged,  ///< no circle gave a series of the samples that converges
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
    int pencil_solves = 0;  ///< the lead's pencil solved (QZ) on the walk, failed walks too
};

/// `all_samples`: Sigma at every sample; otherwise, from 6 turns on, at every third (j = 3i +
/// 1: enough for a circle well inside the series' radius of convergence in h, as the
/// device's circles round a touching point are). `min_turns`: where the modes come back in
/// fewer turns, few_turns, before any sample's self-energy is solved. `mirror`, where given
/// with all_samples (a lead of real blocks, H00 and S00 symmetric): the same walk for the
/// lead's mirror image (H01 and S01 transposed, the other end of a ribbon), whose factors
/// are this one's and whose Sigma comes from the modes this one leaves out; its turns 0
/// where it could not be had so.
ContinuationStatus continue_around(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                   const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                   double e0, double radius, int points, int max_turns, Continuation& out,
                                   bool all_samples = false, int min_turns = 0, Continuation* mirror = nullptr);

/// The retarded self-energy at a real energy, its modes chosen by continuity from above.
struct FollowedDown {
    MatrixXc sigma;
    /// The followed Bloch factors at the energy (the pencil's: every finite nonzero one).
    VectorXc factors;
    /// Per factor: whether Sigma takes it (decaying outward, or outgoing on the unit circle).
    std::vector<char> chosen;
};

/** Sigma at the real energy e from the modes at e, chosen as the limit from above: at e + i
 *  `height` those that decay outward (|lambda| < 1, clear there), each followed down to its
 *  factor at e. Next to an energy where factors meet the modes at e lie close together and
 *  close to the unit circle, where their velocities tell outgoing from incoming no better
 *  than rounding does; followed from above they need only be told apart (a height of
 *  |E - E0| keeps the factors as far apart all the way down). */
ContinuationStatus follow_down(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                               const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                               double e, double height, FollowedDown& out);

}  // namespace kovra::leads
