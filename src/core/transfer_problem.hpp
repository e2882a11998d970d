#pragma once
/** The transfer problem of a lead in the space of the orbitals its couplings reach (see
 *  ModeAnalysis in core/lead_modes.hpp): the couplings factored through those orbitals,
 *  the stabilised transfer matrix and the inverse one. The mode analysis takes its Schur
 *  form at the energy asked for; the modes continued off the real axis
 *  (core/mode_continuation.cpp) build the same matrix at a complex energy in the
 *  coordinates of the real one. Instantiated for double and complex<double>. */
#include "core/types.hpp"

#include <cmath>
#include <vector>

namespace kovra::leads {

using Index = Eigen::Index;

/// The largest modulus of the entries of m (0 for an empty matrix).
template <class Derived>
double max_modulus(const Eigen::MatrixBase<Derived>& m) {
    return m.size() == 0 ? 0.0 : m.cwiseAbs().maxCoeff();
}

/** A coupling X = L R^H through its nonzero columns: R selects them, scaled by
 *  sqrt(beta) (beta the largest modulus of X, so that both factors are of size
 *  sqrt(beta) and the currents of the reduced states compare with their norms), and L
 *  holds them. When the block of nonzero rows and columns is not square and regular,
 *  its SVD gives L = U s^1/2, R = V s^1/2 over the singular values that are not zero to
 *  rounding (1e-13 of the largest: a coupling that small moves the self-energy, which is
 *  of second order in it, by nothing measurable). */
template <class T>
struct Factored {
    MatrixX<T> l, r;
    std::vector<Index> selected;  ///< the columns that R selects; empty when R is dense
    double scale = 1.0;           ///< sqrt(beta) of a selecting R
};

/// Factor the coupling x (square) as above into f.
template <class T>
void factor_coupling(const MatrixX<T>& x, Factored<T>& f);

/// y = R^H m for the right factor of a coupling (a gather where R selects).
template <class T>
void right_adjoint_times(const Factored<T>& f, const MatrixX<T>& m, MatrixX<T>& y);

/** T = (M1 - c M2)^-1 M2 from G = [R^H; Q^H] A'^-1 [L P] (see the class comment):
 *  M2 = [-G_RL, c G_RP; -G_QL, c G_QP - I] and M1 - c M2 = [I, d G_RP; 0, S] with
 *  d = 1 - c^2, S = c I + d G_QP, so only S is solved with (nothing at c = +-1).
 *  False when S is singular, or its condition (the larger of its pivot ratio and of
 *  gecon's estimate, which `pivot_ratio` receives) is not below `bound` (then before any
 *  solve). */
template <class T>
bool transfer_matrix(const MatrixX<T>& g, Index ka, Index kb, double c, MatrixX<T>& t, double& pivot_ratio,
                     double bound = HUGE_VAL);

/// lambda from an eigenvalue of the matrix whose Schur form is taken: nu = 1 / (lambda - c)
/// of T for c = +-1 (or |c| > 1), f = (1 - c lambda) / (lambda - c) of (1 - c^2) T - c for
/// |c| < 1.
cdouble lambda_of(cdouble x, double c);

/// Pivot ratios (largest over smallest modulus) of A' and S: a stabiliser below the first
/// is taken at once, one above the second never.
constexpr double stabiliser_accept = 1e6;
constexpr double stabiliser_reject = 1e14;

/// The lead's transfer matrix from its best stabiliser: T (see transfer_matrix) with
/// A' = A + c (B + C) regular and, for c other than +-1, S too, the c whose pivots (against
/// the size of the lead's blocks) are the best tried, and A' itself; `ratio` is inf where
/// no stabiliser gives a regular A' and S.
template <class T>
struct Stabilised {
    MatrixX<T> t, a;
    double ratio = HUGE_VAL, c = 1.0;
};

/// The stabilisers in the order they are tried, on the real axis and elsewhere.
constexpr double inside_first[] = {0.5, -0.5, 1.0, -1.0, 2.0, -2.0};
constexpr double on_circle_first[] = {1.0, -1.0, 0.5, -0.5, 2.0, -2.0};

/// The transfer matrix T for the stabiliser c (see transfer_matrix), A' and the larger of
/// their pivot ratios (against `scale`, the size of the lead's blocks) into `out`; false
/// where A' or S is singular or its ratio is not below `bound` (then as soon as that shows).
/// `lp` = [L P].
template <class T>
bool stabilised_transfer(const MatrixX<T>& a, const MatrixX<T>& b_plus_c, const MatrixX<T>& lp,
                         const Factored<T>& out, const Factored<T>& in, bool real_axis, double c, double scale,
                         double bound, Stabilised<T>& result);

/// The inverse conditioning (1-norm) of the couplings' factors from which the inverse
/// transfer matrix is built: its entries are of the size of A over those of the factors,
/// and every Bloch factor inherits their conditioning.
constexpr double plain_rcond = 1e-3;

/** The inverse transfer matrix M, v_j = M v_j+1, of a lead whose couplings have full rank
 *  (R, Q and P square and regular, see ModeAnalysis): a_j = R^H psi_j, psi_j = Q^-H b_j
 *  and P b_j-1 = -(A psi_j + L a_j+1), so that
 *
 *      M = [ 0,        R^H Q^-H    ]
 *          [ -P^-1 L,  -P^-1 A Q^-H ],
 *
 *  whose eigenvalues are 1 / lambda (the decaying modes outside the unit circle, which the
 *  QR iteration leaves mostly on top). No stabiliser and one Schur form of the size of the
 *  others, but Q and P are inverted: false where their conditioning is below plain_rcond;
 *  `ratio` receives the larger of their condition estimates. Where R selects the columns
 *  (scaled by s) and P = R (the real axis), P^-1 = R^H / s^2 is a gather. */
template <class T>
bool inverse_transfer(const MatrixX<T>& a, const Factored<T>& out, const Factored<T>& in, bool p_is_r,
                      MatrixX<T>& m, double& ratio);

/// A stabiliser for the layer amplitudes alone (ModeAnalysis::layer_amplitudes): the
/// first c tried whose A' = A + c (B + C) has pivots below stabiliser_accept against the
/// size of the lead's blocks, or else the best below stabiliser_reject (ratio inf where
/// there is none).
template <class T>
Stabilised<T> layer_stabiliser(const MatrixX<T>& a, const MatrixX<T>& b_plus_c);

}  // namespace kovra::leads
