#pragma once
/** Propagating modes polished to rounding where the modes at E lose digits.
 *
 * The modes at a real energy E from the lead's Schur form keep each Bloch factor and vector to
 * some eps over how far that factor lies from the others. Next to a band edge the two modes of
 * the edge's band are slow and their factors some sqrt(|E - E0|) apart: k and the velocity come
 * out some eps scale^2 / v^2 relative off (3.6e-10 of both 1e-6 eV inside an edge of a
 * triangular strip, 4.7e-10 on a strip with diagonal couplings). Next to where bands cross two
 * factors lie |E - E0| / |v| apart, and the vectors keep some eps over that (6e-9 1e-6 eV from
 * where all bands of a triangular strip cross at 2 eV).
 *
 * Such a mode, alone in its group (its k apart from every other mode's by min_err or more:
 * closer ones are one group by the modes' convention, orthonormal together), is taken again by
 * Newton's method on (lambda, u) of Q(lambda) u = (A10 + lambda A00 + lambda^2 A01) u = 0,
 * A = H - E S with E in double-double, its residual summed in double-double: with residuals
 * exact to rounding the iteration settles on the root to rounding of lambda and u whatever
 * their condition (below 1 / eps), so k and the vector keep their digits, and the velocity,
 * -2 Im(p u^H A01 u) / u^H S(k) u (p = lambda / |lambda|) summed in double-double, keeps some
 * eps scale / |v| of its own. One LU factorisation of order n + 1 per mode polished, seldom two.
 */
#include "core/double_double.hpp"
#include "core/lead_modes.hpp"
#include "core/types.hpp"

#include <vector>

namespace kovra::leads {

/// Polish, in `modes` (the propagating modes at the real lead energy `energy`, double-double:
/// a bias subtracted exactly), those that the modes at E keep short of rounding: slower than
/// 2e-2 of the lead's scale, or with another mode's factor within 1e-4 of theirs, and every
/// one where one of the others, taken again, shows the pencil nearly singular at every factor
/// (a flat band close by: one mode's polish, some 3 % of the modes' cost); each alone,
/// its k apart from every other's by `alone` or more (min_err for modes whose groups are made
/// orthonormal together; a factor's own vector wherever the factors are apart). Factors of
/// `keep` (modes refined already, as an ordinary edge's pair) are left as they are, and so is
/// a mode whose iteration does not settle, or settles off the unit circle or further than a
/// quarter of the way to another factor. `velocities`: the caller's velocities come from
/// elsewhere (a series of the factors in E keeps some 1e-11 of them): every mode alone faster
/// than 1e-4 of the lead's scale gets its velocity from its vector, the form in double-double
/// (some eps scale / |v|), a slower one keeps the caller's. The modes stay by ascending k.
/// Returns how many were polished.
Eigen::Index polish_modes(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                          const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                          dd::DD energy, LeadModes& modes, double alone = min_err,
                          const std::vector<cdouble>& keep = {}, bool velocities = false);

}  // namespace kovra::leads
