#pragma once
/** The current terms of the lowest-order photocurrent at one chain energy.
 *
 * At an energy E of a chain (neighbours E - w and E + w, w the photon energy) with the
 * lead columns and rows of G^r at E and at its neighbours:
 *
 * - the lesser and greater functions on the layered pattern,
 *   G<(E) = sum_m G(., E_m) f_m Gamma_m G(., E_m)^H, G> with 1 - f_m;
 * - the dark term per lead pair (l1, l2): 1/2 (D(l2) - D(l1)),
 *   D(l) = Re[(1 - f_l) Tr(Gamma_l G<_l) - f_l Tr(Gamma_l G>_l)] at E;
 * - the partner terms, in which the photon self-energy built at E is sandwiched between
 *   the rows R_l of G^r at the partner energy, S_l = R_l Sigma R_l^H, with the coupling
 *   M b + M^H b^dagger: at the upper partner Sigma = M G(E) M^H Ha, at the lower one
 *   Sigma = M^H G(E) M Ha (G = G< or G>), so that every absorption from E to E + w is
 *   counted once on either side and the light terms conserve charge also for complex
 *   (circular) polarisation. With Hermitian M both equal M G M Ha.
 *
 * The sandwiches are associated as (R_l X) G (R_l X)^H with X = M or M^H, each factor on
 * its layered pattern: cost O(n_l nb b) per lead and partner (b a layer size), never a
 * dense nb x nb product.
 */
#include "core/block_tridiagonal.hpp"
#include "core/types.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace kovra {

/// A block row over the layered basis: the central block and, per lead, its layers.
struct RowBlocks {
    MatrixXc central;
    std::vector<BlockList<cdouble>> layers;
};

/// Everything of one chain position that its own evaluation and its neighbours' use.
struct ChainPosition {
    LeadColumns<cdouble> g;           ///< columns (and rows) of G^r at each lead's end layer
    std::vector<MatrixXc> sigma;      ///< lead self-energies at this energy (eV)
};

/// Read-only view of the parts of a chain position that an evaluation needs.
struct PositionView {
    const std::vector<std::vector<BlockList<cdouble>>>* col = nullptr;
    const BlockList<cdouble>* col_c = nullptr;
    const std::vector<std::vector<BlockList<cdouble>>>* row = nullptr;
    const BlockList<cdouble>* row_c = nullptr;
    const std::vector<MatrixXc>* sigma = nullptr;

    static PositionView of(const ChainPosition& p) {
        return PositionView{&p.g.col, &p.g.col_c, &p.g.row, &p.g.row_c, &p.sigma};
    }
};

struct PhotoSettings {
    cdouble energy;                  ///< E (Hartree)
    /// The chain's energies one photon energy below and above E (Hartree), where it has
    /// them: the partners' occupations are taken at these, as the partners' own
    /// evaluations take them, never at E -+ omega recomputed.
    cdouble lower_energy, upper_energy;
    double omega = 0;                ///< photon energy (Hartree)
    double weight0 = 0, weight1 = 0; ///< weights of the dark and of the light terms
    double photon_number = 0;        ///< N
    bool aba = true;                 ///< absorption only (no N + 1 terms)
    double hartree = 0;              ///< eV per Hartree
    std::vector<double> lead_fermi;  ///< Hartree
    std::vector<std::pair<long, long>> pairs;
};

struct PhotoTerms {
    std::vector<double> cur0;             ///< dark term x weight0
    std::vector<cdouble> cur1, cur2;      ///< lower- and upper-partner terms x weight1
    LayeredMatrix<cdouble> lesser, greater;
};

/// i (sigma - sigma^H)
MatrixXc broadening(const MatrixXc& sigma);

/** The step occupation of a lead with Fermi level mu at the real energy e: 1 at or
 *  below mu, else 0. A point within rounding of mu counts as on it. The chains put the
 *  edges of the bias window on the leads' Fermi levels, each reached by its own sums
 *  (mean level -+ half the window, photon energies added and taken away), which land a
 *  few ulps to either side depending on the bias's last bits: a bare sign test made the
 *  photocurrent jump under a bias change of 1e-9 V and split one point's occupation
 *  between its own terms and its partners'. */
inline double step_occupation(double e, double mu) {
    const double tolerance = 64 * std::numeric_limits<double>::epsilon() * (1 + std::abs(e) + std::abs(mu));
    return e - mu > tolerance ? 0.0 : 1.0;
}

/// The layered matrix with its adjoint's blocks (X^H has the on-site blocks adjoint,
/// the coupling blocks exchanged and adjoint).
LayeredMatrix<cdouble> adjoint(const LayeredMatrix<cdouble>& x);

/// The dense block row of G^r at lead l's end layer from a rows object.
RowBlocks lead_row(const std::vector<std::vector<BlockList<cdouble>>>& row, const BlockList<cdouble>& row_c,
                   std::size_t l);

/// r · x on the layered pattern of x.
RowBlocks row_times(const RowBlocks& r, const LayeredMatrix<cdouble>& x);

/// (a · g) · a^H, g on its layered pattern.
MatrixXc sandwich(const RowBlocks& a, const LayeredMatrix<cdouble>& g);

/** The three terms of one chain position. `lower` and `upper` are the neighbours one
 *  photon energy below and above (null at the ends of a chain); `m` and `mh` the
 *  coupling matrix (scaled by the field amplitude) and its adjoint, on the layered
 *  pattern. `terms.lesser` and `terms.greater` keep G< and G> at E. */
void photo_terms(const PositionView& here, const PositionView* lower, const PositionView* upper,
                 const LayeredMatrix<cdouble>& m, const LayeredMatrix<cdouble>& mh, const PhotoSettings& set,
                 PhotoTerms& terms);

}  // namespace kovra
