#pragma once
/** Energies where Bloch factors of a lead meet on the unit circle, and how they are found.
 *
 * Where n Bloch factors of the lead's quadratic pencil (A10 + lambda A00 + lambda^2 A01) u
 * = 0 meet at lambda0 = exp(2 pi i k0) on the unit circle at a real energy E0 (a band's
 * extremum of any order, E - E0 ~ (k - k0)^n, bands that touch, an inflection without
 * velocity, such points moved or split by potentials), E0 is a critical value of a band
 * E_j(k) (where its velocity vanishes). It is found from the factors at E, which cluster
 * round lambda0: their centroid gives k0, the bands at k0 give E0, the factors at that E0 a
 * better centroid, until E0 stays; a Rayleigh quotient of the band's vector in
 * double-double arithmetic then gives E0 to some eps^2 of the bands' scale (E0 is
 * stationary in k: k0's error enters squared or to a higher power), so that E - E0 is
 * known however small it is.
 */
#include "core/types.hpp"

#include <optional>
#include <utility>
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

}  // namespace kovra::leads
