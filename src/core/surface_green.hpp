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
 * X comes from decimation (M. P. Lopez Sancho, J. M. Lopez Sancho and J. Rubio,
 * J. Phys. F 15, 851 (1985)): each step folds every second layer of the chain into its
 * neighbours, so after k steps the surface has absorbed 2^k layers and the remaining
 * couplings shrink like |lambda|^(2^k), lambda the slowest-decaying Bloch factor.
 *
 * Decimation loses accuracy close to the real axis at energies where the Bloch phase
 * of a propagating mode is a dyadic fraction of pi (the band centre of a chain is
 * one): a folded chain then sits at its own band edge and rounding errors grow like
 * (bandwidth / Im z)^2 (1e-4 relative at Im z = 1e-6 eV). Every result is therefore
 * checked by its residual in the equation for X and, when needed, polished by Newton
 * steps whose linear (Stein) equations E - P E Q = R are solved by Smith's doubling.
 * Where the decimation is too far off for Newton's method, X is carried from a larger
 * imaginary part, where decimation is accurate, down to the wanted one.
 */
#include "core/types.hpp"

#include <string>

namespace kovra {

/// Parameters of the surface Green's function.
struct DecimationSettings {
    /// g_s is evaluated at Re z + i max(Im z, eta): the retarded limit on the real axis.
    double eta = 1e-6;
    /// Relative accuracy: decimation stops when the remaining couplings are below
    /// tolerance x the blocks, and X must satisfy its equation to this relative residual.
    double tolerance = 1e-12;
    /// Bound on the number of decimation steps (each doubles the absorbed layers).
    int max_iterations = 100;
};

/// Outcome of one evaluation.
struct DecimationReport {
    bool ok = false;
    /// Decimation steps taken (over all imaginary parts tried).
    int iterations = 0;
    /// Newton steps taken to polish the result.
    int newton_steps = 0;
    /// Why it failed; empty when ok.
    std::string failure;
};

/** Retarded self-energy of a lead at energy z (blocks already shifted by any bias).
 *
 * The inputs are square blocks of one size n; `sigma` receives the n x n result.
 * The coupling factors M01, M10 are taken at z itself, g_s at Re z + i max(Im z, eta),
 * so that on the real axis Gamma = i(Sigma - Sigma^H) = M01 [i(g_s - g_s^H)] M01^H is
 * positive semidefinite. On failure `sigma` is unspecified and the report says why.
 */
DecimationReport lead_self_energy(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                  const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                  cdouble z, const DecimationSettings& settings, MatrixXc& sigma);

}  // namespace kovra
