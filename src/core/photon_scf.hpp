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
#include "core/block_factor.hpp"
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

/// In-place inverse of square matrices of one size after another, with the LAPACK
/// workspace kept from call to call; false (the matrix unusable) when it is singular or
/// not finite.
class Inverse {
public:
    bool operator()(CMatrix& a);

private:
    BlockFactor<cdouble> factor_;  ///< (its pivots and LAPACK workspace kept)
    std::vector<Index> pivots_;
    std::vector<cdouble> column_;
};

/// Retarded Green's function [E S - H - sum_l Sigma_l - Sigma_ph]^-1 into `out`
/// (lead blocks on their index sets; the photon term, a row-major nb x nb matrix, when
/// `photon` is not null); false when the matrix is singular.
bool retarded_green(cdouble energy, const CMatrix& s, const CMatrix& h, const std::vector<std::vector<Index>>& lead_index,
                    const std::vector<const CMatrix*>& lead_sigma, const cdouble* photon, CMatrix& out);
bool retarded_green(cdouble energy, const CMatrix& s, const CMatrix& h, const std::vector<std::vector<Index>>& lead_index,
                    const std::vector<const CMatrix*>& lead_sigma, const cdouble* photon, CMatrix& out,
                    Inverse& inverse);

/// Sum over leads of i f_l Gamma_l (lesser) or -i (1 - f_l) Gamma_l (greater) on the
/// lead blocks, f_l = fermi((E - mu_l) / kt).
CMatrix lead_keldysh(cdouble energy, int nb, const std::vector<std::vector<Index>>& lead_index,
                     const std::vector<const CMatrix*>& lead_sigma, const std::vector<double>& mu, double kt,
                     bool lesser);

/// G Sigma G^H.
CMatrix sandwich(const CMatrix& g, const CMatrix& sigma);
/// out = G Sigma G^H, with `scratch` for the intermediate product (no allocation when
/// both already have the size).
void sandwich(const CMatrix& g, const CMatrix& sigma, CMatrix& scratch, CMatrix& out);

/// Photon lesser or greater self-energy of a group member from its neighbours' Keldysh
/// Green's functions (null when the neighbour is absent); `aba` drops the emission terms.
CMatrix photon_keldysh(const CMatrix& m, double n_photon, bool aba, bool lesser, const CMatrix* below,
                       const CMatrix* above, int nb);
/// The same into `out`, with `scratch` for the intermediate products.
void photon_keldysh(const CMatrix& m, double n_photon, bool aba, bool lesser, const CMatrix* below,
                    const CMatrix* above, CMatrix& scratch, CMatrix& out);

/** The retarded photon self-energy on the uniform grid of M energies: along the energy
 *  axis of every matrix element, the convolution
 *      Sigma_r(m) = sum_{m'} w(m - m') D(m'),  w(0) = 1/2,  w(j) = i / (2 pi j).
 *  Up to `direct_limit` energies as Sigma_r = D / 2 + i K D, K the real Toeplitz matrix
 *  1 / (2 pi (m - m')) (zero diagonal), by BLAS dgemm on the real and imaginary parts
 *  of a chunk of elements; beyond, by FFT (length L, the power of two from 2M - 1 on).
 *  From about 2 `leaf_order` energies on the direct product halves the order while
 *  the blocks keep at least `leaf_order` rows: with K = [[T0, T1], [T-1, T0]] (Toeplitz blocks),
 *      K X = [T0 (X1 + X2) + (T1 - T0) X2;  T0 (X1 + X2) + (T-1 - T0) X1],
 *  three products of half the order instead of four (the grid padded with zero rows to
 *  a multiple of the blocks).
 *  Elements are independent and are taken in chunks of `chunk()` consecutive element
 *  columns, each chunk by the same calls whatever else is transformed with it, so any
 *  split of the columns into whole chunks gives the same numbers bit for bit. */
class HilbertSweep {
public:
    static constexpr Index direct_limit = 640;
    static constexpr Index leaf_order = 24;

    /// `order[r]`: the grid energy (0 .. M-1) held in row r of the arrays to transform.
    explicit HilbertSweep(const std::vector<Index>& order);
    Index energies() const { return m_; }
    Index chunk() const { return m_ <= direct_limit ? 32 : 16; }
    /// In place on `ncols` element columns of M rows, row r at data + r * ld. Columns
    /// are taken in chunks from column 0, so a block of a larger array must start at a
    /// multiple of chunk().
    void apply(cdouble* data, Index ld, Index ncols) const;

private:
    Index m_, len_ = 1;
    std::vector<Index> order_;
    std::vector<double> toeplitz_;  // K in row order, row-major (direct route, one block)
    int levels_ = 0;                // halvings of the direct route
    Index padded_ = 0;              // rows after padding, a multiple of 2^levels_
    std::vector<std::vector<double>> leaves_;  // the blocks' dense matrices, in the order used
    void build_leaves(const std::vector<double>& generator, Index order, int level);
    void toeplitz_product(const double* x, double* y, Index order, Index width, int level, std::size_t& leaf,
                          double* work) const;
    std::vector<cdouble> twiddle_;  // exp(-2 pi i k / L), k < L / 2 (FFT route)
    std::vector<cdouble> kernel_;   // FFT of w / L, in the transform's bit-reversed order
};

/// First-order change of G< (or G>) = Gr Sigma Gr^H when Gr -> Gr + Gr Sigma_ph Gr:
/// Gr Sigma_ph Gr Sigma Gr^H + Gr Sigma (Gr Sigma_ph Gr)^H.
CMatrix second_order(const CMatrix& gr, const CMatrix& sigma0, const CMatrix& sigma_ph);

}  // namespace kovra::photon_scf

namespace kovra::photon_scf {

/// Per-orbital densities at one energy (per Hartree): DOS = -1/(2pi) Im diag(Gr S),
/// ODOS = 1/(4pi) Im diag(G< S), UODOS = -1/(4pi) Im diag(G> S) (both non-negative in
/// the convention above; ODOS + UODOS = DOS up to the broadening eta in an orthogonal
/// basis). `st` is the transpose of S (diag(G S) is then a sum of columns).
void densities(const CMatrix& gr, const CMatrix& gl, const CMatrix& gg, const CMatrix& st, double* dos, double* odos,
               double* uodos);

/// Tr(Gamma X) for Gamma living on the block idx.
cdouble block_trace(const std::vector<Index>& idx, const CMatrix& gamma, const CMatrix& x);
/// Tr(Gamma (G - G^H)) for Gamma living on the block idx (only that block of G is read).
cdouble block_trace_spectral(const std::vector<Index>& idx, const CMatrix& gamma, const CMatrix& g);

}  // namespace kovra::photon_scf
