#pragma once
/** States of a device that no open channel of its leads reaches, close to a real energy,
 *  found by the layered solves themselves, and the spectral function's diagonal without
 *  the rounding of their poles.
 *
 * Such a state r (A r = (z - E_s) r with A = z - H - Sigma, Gamma r = 0) puts a pole
 * r r^H / (z - E_s) in G that G Gamma G^H does not hold: G V = G0 V exactly, V the open
 * channels (r^H V = 0). The layered solve of G V keeps rounding along r, some eps / |z -
 * E_s| of it, which the DOS of its rows carries (2e-5 of the largest 1e-10 eV from a
 * state). With r known, (I - R R^H) G V is G0 V to rounding of its own size: the state's
 * direction is taken out, nothing else. The states come from inverse iteration with the
 * same layered solves (A^-1 twice or three times on a few random columns: the directions
 * of A's smallest singular values) and a Rayleigh-Ritz step on them, each solve the cost
 * of a transmission: no dense matrix of the device.
 */
#include "core/streamed_sweeps.hpp"
#include "core/layered_diagonal.hpp"

#include <optional>
#include <vector>

namespace kovra {

/** X = G0 V on the layout of `a` (V: `channels` on each lead's end layer, as
 *  spectral_diagonal's), at a real energy z close to states of the device that no open
 *  channel reaches, the states' directions taken out; as projected_spectral_diagonal
 *  below, whose conditions and results it has. `end_size`, where given, gets an estimate
 *  of the largest |entry| of G0's columns on the leads' end layers (G0 = G without the
 *  states' poles, G0 R = 0: G0 c = G0 P c for random combinations c of those columns,
 *  solved with V; no less than it but for cancellation, at most a few times it), what an
 *  error of the self-energies there moves G0 V by. With `at_state` (A's folds met a block
 *  exactly singular: a state at z to rounding), the solves are those of A moved off z by
 *  1e-9 of the scale, refined to G0 V of A itself. */
std::optional<LayeredColumns<cdouble>> projected_green_channels(const LayeredView<cdouble>& a,
                                                               const std::vector<MatrixXc>& channels,
                                                               std::vector<double>& offsets, double& scale,
                                                               double* end_size = nullptr, bool at_state = false,
                                                               bool states_only = false);

/** What projected_green_channels gave last (its X, offsets, scale and end size, asked for
 *  alike), where `a` and `channels` are bitwise those it was given then; nothing
 *  elsewhere. T and the DOS at one energy of one device look for the same states and
 *  solve for the same X: the second asks here before its own sweeps. */
std::optional<LayeredColumns<cdouble>> kept_green_channels(const LayeredView<cdouble>& a,
                                                          const std::vector<MatrixXc>& channels,
                                                          std::vector<double>& offsets, double& scale,
                                                          double* end_size = nullptr);

/// The layered solves the searches for such states and their refinements made in this
/// process (the tests count them).
std::size_t state_projection_solves();

/** (1/2 pi) times the squared norms of X's rows: the spectral function's diagonal from
 *  X = G V. */
LayeredDiagonal<double> spectral_rows(const LayeredColumns<cdouble>& x);

/** (1/2 pi) diag(G Gamma G^H) as spectral_diagonal gives it, at a real energy z close to
 *  states of the device that no open channel reaches (`a` = zS - H - Sigma with S the
 *  identity and H Hermitian; `channels` as spectral_diagonal's), the states' directions
 *  taken out of G V. A state is a direction r with |A r| below 1e-6 of the device's scale
 *  (its largest coupling) and |Gamma r| below 1e-8 of it (what the dense analysis counts as
 *  a state reaching the leads). `offsets` gets E_s - z of each state taken out (none where
 *  no direction comes that close, or where the ones that do reach a lead: a resonance,
 *  however sharp, whose pole is G's own; G V is then refined as it is), `scale` that
 *  largest coupling. None (and no offsets) where the iteration does not settle the states'
 *  directions to rounding, or where the refinement of G0 V does not converge (a state
 *  within rounding of z: the dense analysis takes its limit). With `states_only`, None too
 *  where no state is found (the caller keeps G V as its sweep gave it: no refinement). */
std::optional<LayeredDiagonal<double>> projected_spectral_diagonal(const LayeredView<cdouble>& a,
                                                                   const std::vector<MatrixXc>& channels,
                                                                   std::vector<double>& offsets, double& scale,
                                                                   double* end_size = nullptr, bool at_state = false,
                                                                   bool states_only = false);

/** States of a device whose leads' self-energies carry a pole, at a real energy z where no
 *  lead has an open channel (every Gamma zero: any state of the device is one that no
 *  channel reaches). `a` = zS - H - sigma0 (S the identity; `sigma0`, each lead's
 *  self-energy on its end layer without its pole's part, sets no scale); each lead i
 *  borders its end layer by its pole's x[i], y[i], s[i] (Sigma_i = sigma0_i + x diag(1/s)
 *  y^H; none where x[i] has no columns): M = [[a, X], [Y^H, diag(s)]], whose first block
 *  of the inverse is G and which keeps no pole of Sigma. A state is a direction r with
 *  |M r| at most 1e-10 of the device's scale (its largest coupling: `scale` gets it);
 *  along the states M R = P R D (P the device's orbitals), E_s - z the negatives of D's
 *  eigenvalues. Inverse iteration on a few random columns with a's layered solves (M's
 *  through the poles' Schur complement; shifted 1e-13 of the scale off the axis, so that a
 *  state exactly at z takes them too), Rayleigh-Ritz on M's own singular values. Returns
 *  E_s - z of each state (empty where none lies that close); none where the iteration did
 *  not settle them or a's solve met an exactly singular block. */
std::optional<std::vector<double>> bordered_pole_states(const LayeredView<cdouble>& a, const std::vector<MatrixXc>& x,
                                                        const std::vector<MatrixXc>& y,
                                                        const std::vector<Eigen::VectorXd>& s,
                                                        const std::vector<MatrixXc>& sigma0, double& scale);

}  // namespace kovra
