#pragma once
/** Single-energy kernels of the self-consistent electron–photon calculation.
 *
 * Conventions (Hartree units; Green's functions in 1/Hartree):
 *  - Lead Keldysh self-energies: Sigma< = i f Gamma, Sigma> = -i (1 - f) Gamma, so that
 *    Sigma> - Sigma< = -i Gamma and G> - G< = Gr - Gr^H.
 *  - Photon Keldysh self-energies with the coupling M b + M^H b^dagger: the neighbour one
 *    photon energy below enters as M G M^H, the one above as M^H G M; absorption carries
 *    the photon number N, emission N + 1.
 *  - The retarded photon self-energy on the uniform grid is a discrete Hilbert transform
 *    of D = Sigma> - Sigma<: Sigma_r(m) = D(m)/2 + (i / 2 pi) sum_{m' != m} D(m') / (m - m')
 *    (the grid spacing cancels), so Sigma_r - Sigma_r^H = D exactly. */
#include "core/types.hpp"

#include <vector>

namespace kovra::photon_scf {

using Index = Eigen::Index;
using CMatrix = MatrixXc;

/// 1 / (1 + e^x), x = energy / kt, and exactly 0 when Re x > 100 (no cut-off below).
cdouble fermi(cdouble x);

/// a[idx, idx] -= scale * block.
void subtract_block(CMatrix& a, const std::vector<Index>& idx, const CMatrix& block, double scale);
/// a[idx, idx] += factor * block.
void add_block(CMatrix& a, const std::vector<Index>& idx, const CMatrix& block, cdouble factor);

/// i (sigma - sigma^H).
CMatrix gamma(const CMatrix& sigma);

/// Retarded Green's function [E S - H - sum_l Sigma_l - Sigma_ph]^-1 into `out`
/// (lead blocks on their index sets, photon term when `photon` is not null); false when
/// the matrix is singular.
bool retarded_green(cdouble energy, const CMatrix& s, const CMatrix& h, const std::vector<std::vector<Index>>& lead_index,
                    const std::vector<const CMatrix*>& lead_sigma, const CMatrix* photon, CMatrix& out);

/// Sum over leads of i f_l Gamma_l (lesser) or -i (1 - f_l) Gamma_l (greater) on the
/// lead blocks, f_l = fermi((E - mu_l) / kt).
CMatrix lead_keldysh(cdouble energy, int nb, const std::vector<std::vector<Index>>& lead_index,
                     const std::vector<const CMatrix*>& lead_sigma, const std::vector<double>& mu, double kt,
                     bool lesser);

/// G Sigma G^H.
CMatrix sandwich(const CMatrix& g, const CMatrix& sigma);

/// Photon lesser or greater self-energy of a group member from its neighbours' Keldysh
/// Green's functions (null when the neighbour is absent); `aba` drops the emission terms.
CMatrix photon_keldysh(const CMatrix& m, const CMatrix& mh, double n_photon, bool aba, bool lesser,
                       const CMatrix* below, const CMatrix* above, int nb);

/// The retarded photon self-energy at every grid energy: `d[m]` holds D of global grid
/// energy m (all M of them); `want` lists the grid energies asked for; the results go to
/// `out` in that order. One FFT convolution along the energy axis.
void retarded_photon_sweep(const std::vector<CMatrix>& d, const std::vector<Index>& want, std::vector<CMatrix>& out);
/// The same from `m_total` matrices rows x cols stored one after the other, each in
/// column-major order.
void retarded_photon_sweep(const cdouble* d, Index m_total, Index rows, Index cols, const std::vector<Index>& want,
                           std::vector<CMatrix>& out);

/// First-order change of G< (or G>) = Gr Sigma Gr^H when Gr -> Gr + Gr Sigma_ph Gr:
/// Gr Sigma_ph Gr Sigma Gr^H + Gr Sigma (Gr Sigma_ph Gr)^H.
CMatrix second_order(const CMatrix& gr, const CMatrix& sigma0, const CMatrix& sigma_ph);

}  // namespace kovra::photon_scf

namespace kovra::photon_scf {

/// Per-orbital densities at one energy (per Hartree): DOS = -1/(2pi) Im diag(Gr S),
/// ODOS = 1/(4pi) Im diag(G< S), UODOS = -1/(4pi) Im diag(G> S) (both non-negative in
/// the convention above; ODOS + UODOS = DOS up to the broadening eta in an orthogonal basis).
void densities(const CMatrix& gr, const CMatrix& gl, const CMatrix& gg, const CMatrix& s, double* dos, double* odos,
               double* uodos);

/// Tr(Gamma X) for Gamma living on the block idx.
cdouble block_trace(const std::vector<Index>& idx, const CMatrix& gamma, const CMatrix& x);

}  // namespace kovra::photon_scf
