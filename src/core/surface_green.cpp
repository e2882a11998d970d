#include "core/surface_green.hpp"

#include "core/entries.hpp"
#include "core/per_mode_lead.hpp"
#include "core/block_factor.hpp"
#include "core/double_double.hpp"
#include "core/gemm.hpp"
#include "core/hermitian_eigen.hpp"
#include "core/lead_modes.hpp"
#include "core/linalg.hpp"
#include "core/lu.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <cblas.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kovra {
namespace {

using Index = Eigen::Index;

/// From this size on, products and solves go to BLAS/LAPACK, whose kernels are
/// chosen for the machine at run time; below it Eigen's avoid the call overhead.
constexpr Index blas_crossover = 8;
/// Bound on Smith doubling steps in one Newton step.
constexpr int max_smith_steps = 200;
/// Factor between the imaginary parts of the continuation.
constexpr double continuation_factor = 30.0;

/// c = a * b (c distinct from a and b), all column-major and contiguous.
void product(const MatrixXc& a, const MatrixXc& b, MatrixXc& c) {
    if (a.rows() >= blas_crossover || b.cols() >= blas_crossover) {
        const cdouble one(1.0), zero(0.0);
        cblas_zgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(a.rows()),
                    static_cast<int>(b.cols()), static_cast<int>(a.cols()), &one, a.data(),
                    static_cast<int>(a.outerStride()), b.data(), static_cast<int>(b.outerStride()), &zero,
                    c.data(), static_cast<int>(c.outerStride()));
    } else {
        c.noalias() = a * b;
    }
}

/// Solve a x = b in place (a overwritten by its LU factors); false when singular.
bool solve(MatrixXc& a, MatrixXc& b) {
    if (a.rows() < blas_crossover) return solve_in_place(a, b);
    std::vector<int> ipiv;
    return lu_factor(a, ipiv) == 0 && lu_solve(a, ipiv, b) == 0;
}

/// M00, M01, M10 of the lead at one energy.
struct ChainBlocks {
    MatrixXc m00, m01, m10;
};

std::vector<Index> complement(const std::vector<Index>& set, Index n) {
    std::vector<Index> rest;
    for (Index i = 0, j = 0; i < n; ++i) {
        if (j < static_cast<Index>(set.size()) && set[j] == i) ++j;
        else rest.push_back(i);
    }
    return rest;
}

/** The lead's blocks as a chain, folded onto its coupled orbitals.
 *
 * Orbitals of a layer that neither couple outward (a zero row of H01 and S01) nor
 * inward (a zero column) talk only within their own layer. Folding them into their
 * layer (a Schur complement) leaves a chain over the coupled orbitals K alone with the
 * same Green's function on K; the self-energy needs nothing else, since M01 and M10
 * vanish outside K. The chain is then decimated on |K| orbitals instead of n, which
 * pays whenever a principal layer is thicker than the reach of its couplings.
 */
class LeadChain {
public:
    LeadChain(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
              const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01)
        : h00_(h00), s00_(s00), h01_(h01), s01_(s01), n_(h00.rows()) {
        for (Index i = 0; i < n_; ++i) {
            const bool couples_out = max_abs(h01.row(i)) > 0.0 || max_abs(s01.row(i)) > 0.0;
            const bool couples_in = max_abs(h01.col(i)) > 0.0 || max_abs(s01.col(i)) > 0.0;
            if (couples_out || couples_in) coupled_.push_back(i);
        }
        // A fold that removes few orbitals costs more than it saves.
        if (static_cast<double>(coupled_.size()) > 0.8 * static_cast<double>(n_)) coupled_.clear();
        interior_ = complement(coupled_, n_);
        if (folded()) {
            h00_kk_ = h00(coupled_, coupled_);
            s00_kk_ = s00(coupled_, coupled_);
            h00_ki_ = h00(coupled_, interior_);
            s00_ki_ = s00(coupled_, interior_);
            h00_ik_ = h00(interior_, coupled_);
            s00_ik_ = s00(interior_, coupled_);
            h00_ii_ = h00(interior_, interior_);
            s00_ii_ = s00(interior_, interior_);
            h01_kk_ = h01(coupled_, coupled_);
            s01_kk_ = s01(coupled_, coupled_);
        }
    }

    bool folded() const { return !coupled_.empty(); }
    Index size() const { return folded() ? static_cast<Index>(coupled_.size()) : n_; }

    /// The chain's blocks at z (size() orbitals); false when the folded orbitals'
    /// own block is singular at z.
    bool at(cdouble z, ChainBlocks& b) const {
        if (!folded()) {
            b.m00 = z * s00_ - h00_;
            b.m01 = z * s01_ - h01_;
            b.m10 = z * s01_.adjoint() - h01_.adjoint();
            return true;
        }
        b.m00 = z * s00_kk_ - h00_kk_;
        b.m01 = z * s01_kk_ - h01_kk_;
        b.m10 = z * s01_kk_.adjoint() - h01_kk_.adjoint();
        MatrixXc m_ii = z * s00_ii_ - h00_ii_;
        MatrixXc m_ik = z * s00_ik_ - h00_ik_;
        const MatrixXc m_ki = z * s00_ki_ - h00_ki_;
        if (!solve(m_ii, m_ik)) return false;
        MatrixXc fold(size(), size());
        product(m_ki, m_ik, fold);
        b.m00 -= fold;
        return true;
    }

    /// Sigma = M01(z)[:, K] X^-1 M10(z)[K, :] for the chain's surface block X.
    bool self_energy(cdouble z, const MatrixXc& x, MatrixXc& sigma) const {
        MatrixXc lu = x;
        MatrixXc right, left;
        if (folded()) {
            right = z * s01_.adjoint()(coupled_, Eigen::all) - h01_.adjoint()(coupled_, Eigen::all);
            left = z * s01_(Eigen::all, coupled_) - h01_(Eigen::all, coupled_);
        } else {
            right = z * s01_.adjoint() - h01_.adjoint();
            left = z * s01_ - h01_;
        }
        if (!solve(lu, right)) return false;
        product(left, right, sigma);
        return true;
    }

private:
    const Eigen::Ref<const MatrixXc>& h00_;
    const Eigen::Ref<const MatrixXc>& s00_;
    const Eigen::Ref<const MatrixXc>& h01_;
    const Eigen::Ref<const MatrixXc>& s01_;
    const Index n_;
    std::vector<Index> coupled_, interior_;
    MatrixXc h00_kk_, s00_kk_, h00_ki_, s00_ki_, h00_ik_, s00_ik_, h00_ii_, s00_ii_, h01_kk_, s01_kk_;
};

class SurfaceSolver {
public:
    SurfaceSolver(const LeadChain& chain, const DecimationSettings& settings, DecimationReport& report)
        : chain_(chain), settings_(settings), report_(report), n_(chain.size()) {}

    /// X = g_s^-1 of the chain at energy + i eta, the best found, and its relative
    /// residual r. False (report filled) when no finite X came out.
    bool surface(double energy, double eta, double scale, MatrixXc& x, double& r, int depth = 0) {
        const cdouble zs(energy, eta);
        ChainBlocks b;
        if (!chain_.at(zs, b)) return fail("the uncoupled orbitals of a layer have a singular block");
        if (!decimate(b, x)) return false;
        if (!residual(b, x, r)) return false;
        if (r <= settings_.tolerance) return true;
        // Newton's method is safe from decimation's result only while the error is
        // small against the distance of the propagating modes from the unit circle.
        MatrixXc best = x;
        double best_r = r;
        if (r <= 1e-2 * eta / scale) {
            double polished = r;
            if (refine(b, x, 6, polished) && polished < best_r) {
                best = x;
                best_r = polished;
            }
            if (best_r <= settings_.tolerance) {
                x.swap(best);
                r = best_r;
                return true;
            }
        }
        const double wider = eta * continuation_factor;
        if (eta > 0.0 && wider <= scale && depth <= 12) {
            MatrixXc xw;
            double rw = 0.0;
            const std::string before = report_.failure;
            if (surface(energy, wider, scale, xw, rw, depth + 1)) {
                double polished = HUGE_VAL;
                if (refine(b, xw, 8, polished) && polished < best_r) {
                    best.swap(xw);
                    best_r = polished;
                }
            }
            report_.failure = before;  // a failed continuation leaves the direct result
        }
        x.swap(best);
        r = best_r;
        return true;
    }

    bool fail(std::string why) {
        if (report_.failure.empty()) report_.failure = std::move(why);
        return false;
    }

private:
    /// Decimation from the blocks; x receives the surface block X.
    bool decimate(const ChainBlocks& b, MatrixXc& x) {
        x = b.m00;
        MatrixXc bulk = b.m00;
        MatrixXc couplings(2 * n_, n_);  // [a; b]: outward, back inward
        couplings.topRows(n_) = b.m01;
        couplings.bottomRows(n_) = b.m10;
        // The correction still missing from X is of second order in the remaining
        // couplings; the residual check that follows holds X to the tolerance.
        const double threshold = std::sqrt(settings_.tolerance) * std::max(max_abs(x), max_abs(couplings));
        MatrixXc lu(n_, n_), rhs(n_, 2 * n_), folded(2 * n_, 2 * n_);
        for (int step = 0;; ++step) {
            const double remaining = max_abs(couplings);
            if (!std::isfinite(remaining)) return fail("the decimation overflowed");
            if (remaining <= threshold) return true;
            if (step == settings_.max_iterations)
                return fail("the decimation did not converge within " + std::to_string(settings_.max_iterations) +
                            " steps");
            ++report_.iterations;
            // rhs = bulk^-1 [b a]; folded = [a; b] rhs = [a g b, a g a; b g b, b g a].
            rhs.leftCols(n_) = couplings.bottomRows(n_);
            rhs.rightCols(n_) = couplings.topRows(n_);
            lu = bulk;
            if (!solve(lu, rhs)) return fail("a layer block became singular in the decimation");
            product(couplings, rhs, folded);
            x -= folded.topLeftCorner(n_, n_);
            bulk -= folded.topLeftCorner(n_, n_);
            bulk -= folded.bottomRightCorner(n_, n_);
            couplings.topRows(n_) = -folded.topRightCorner(n_, n_);
            couplings.bottomRows(n_) = -folded.bottomLeftCorner(n_, n_);
        }
    }

    /// Relative residual of X = M00 - M01 X^-1 M10, against the size of its terms
    /// (n |M01| |Q| bounds the product's entries); keeps R and Q = X^-1 M10.
    bool residual(const ChainBlocks& b, const MatrixXc& x, double& r) {
        lu_ = x;
        q_ = b.m10;
        if (!solve(lu_, q_)) return fail("the surface Green's function is singular");
        r_.resize(n_, n_);
        product(b.m01, q_, r_);
        r_ += x;
        r_ -= b.m00;
        r = max_abs(r_) / (max_abs(x) + max_abs(b.m00) + static_cast<double>(n_) * max_abs(b.m01) * max_abs(q_));
        if (!std::isfinite(r)) return fail("the surface Green's function is not finite");
        return true;
    }

    /// Newton steps on X while the residual falls; X ends as the best iterate and r as
    /// its residual. False when a step could not be formed or its residual not taken.
    bool refine(const ChainBlocks& b, MatrixXc& x, int steps, double& r) {
        if (!residual(b, x, r)) return false;
        MatrixXc candidate;
        for (int k = 0; k < steps && r > settings_.tolerance; ++k) {
            if (!newton_step(b, x, candidate)) break;
            double r_new = 0.0;
            if (!residual(b, candidate, r_new)) break;
            ++report_.newton_steps;
            if (!(r_new < r)) break;
            x.swap(candidate);
            const bool stalled = r_new > 0.5 * r;
            r = r_new;
            if (stalled) break;
        }
        // The residual of x itself (residual() keeps Q and R of the last matrix it saw).
        return residual(b, x, r);
    }

    /// One Newton step: the correction E solves E - P E Q = R with P = M01 X^-1 and
    /// Q = X^-1 M10, whose eigenvalues lie inside the unit circle for a retarded X.
    /// Smith's doubling sums E = sum_j P^j R Q^j in blocks of 2^k terms:
    /// E <- E + P E Q, P <- P^2, Q <- Q^2. False when the powers do not contract.
    bool newton_step(const ChainBlocks& b, const MatrixXc& x, MatrixXc& next) {
        MatrixXc xinv = x;
        if (!invert_in_place(xinv)) return false;
        MatrixXc p(n_, n_), q = q_, e = r_, tmp(n_, n_), tmp2(n_, n_);
        product(b.m01, xinv, p);
        for (int step = 0; step < max_smith_steps; ++step) {
            product(p, e, tmp);
            product(tmp, q, tmp2);
            e += tmp2;
            product(p, p, tmp);
            p.swap(tmp);
            product(q, q, tmp);
            q.swap(tmp);
            const double pq = max_abs(p) * max_abs(q);
            if (!std::isfinite(pq) || pq > 1e8) return false;
            if (pq < 1e-17) {
                next = x - e;
                return true;
            }
        }
        return false;
    }

    const LeadChain& chain_;
    const DecimationSettings& settings_;
    DecimationReport& report_;
    const Index n_;
    MatrixXc lu_, q_, r_;
};

/** Self-energy of a lead of one chain per transverse mode (core/per_mode_lead.hpp): a
 *  lattice strip or wire with nearest-neighbour hopping along the lead, such as the square
 *  strip. One Hermitian eigensolve and one product instead of 20 to 30 decimation steps
 *  (about 40x at block 100).
 *
 *  With the couplings' phase taken out (alpha = z varsigma - tau, mu = lambda e^(i phi)),
 *  each mode's chain is alpha mu^2 + M_m mu + alpha = 0: at a complex z the root that decays
 *  outward, on the real axis the outgoing one (mode_block; at a band edge, where the two
 *  meet, their velocity below 1e-7 of |alpha|, the double root: the limit from either side).
 *  Sigma = alpha^2 U diag(1/X_m) U^H.
 *
 *  Returns false, leaving `sigma` alone, when the lead is not of this form or, at a
 *  complex z, a mode sits so close to the real axis that its two roots cannot be told
 *  apart (the decimation then takes over). `edges` receives the Bloch factors of the band
 *  edges met on the real axis. */
bool scalar_coupling_self_energy(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                 const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                 cdouble z, bool real_axis, MatrixXc& sigma, std::vector<cdouble>& edges) {
    const auto lead = per_mode_lead(h00, s00, h01, s01);
    if (!lead) return false;
    const Index n = h00.rows();
    const Eigen::VectorXd& e = lead->modes->e;
    Eigen::VectorXcd g(n);
    cdouble outer;
    if (real_axis) {
        const double energy = z.real(), alpha = energy * lead->varsigma - lead->tau, a2 = alpha * alpha;
        const double width = lead->plus() * lead->minus();
        for (Index m = 0; m < n; ++m) {
            const double onsite = energy * lead->sigma - e(m);
            const double disc = width * (energy - lead->edge_zero(m)) * (energy - lead->edge_half(m));
            const bool edge = a2 != 0.0 && !(std::abs(disc) > 4.0 * a2 * 1e-14);
            if (edge) edges.push_back(std::polar(1.0, -lead->phase) * (-onsite / (2.0 * alpha)));
            const cdouble x = mode_block(onsite, a2, disc, edge);
            if (x == 0.0 || !std::isfinite(x.real()) || !std::isfinite(x.imag())) return false;
            g(m) = 1.0 / x;
        }
        outer = a2;
    } else {
        const cdouble alpha = z * lead->varsigma - lead->tau;
        for (Index m = 0; m < n; ++m) {
            const cdouble onsite = z * lead->sigma - e(m);
            cdouble x = onsite;
            if (alpha != 0.0) {
                // Roots q / alpha and alpha / q with q = -(M + d)/2, d = +-sqrt(M^2 - 4 alpha^2)
                // chosen against cancellation.
                cdouble d = std::sqrt(onsite * onsite - 4.0 * alpha * alpha);
                if (std::real(std::conj(onsite) * d) < 0) d = -d;
                const cdouble q = -0.5 * (onsite + d);
                if (q == 0.0) return false;
                const cdouble l1 = q / alpha, l2 = alpha / q;
                const double m1 = std::abs(l1), m2 = std::abs(l2);
                if (!(std::abs(m1 - m2) > 1e-10 * std::max(m1, m2))) return false;
                x = onsite + alpha * (m1 < m2 ? l1 : l2);
            }
            if (x == 0.0 || !std::isfinite(x.real()) || !std::isfinite(x.imag())) return false;
            g(m) = 1.0 / x;
        }
        outer = alpha * alpha;
    }
    modal_sum(lead->modes->u, outer * g, sigma);
    return true;
}

/// The modes' signs of a band edge or of bands that touch nearby (DecimationReport::
/// bloch_factors): a propagating mode this slow, or another mode decaying this slowly.
constexpr double slow_current = 1e-2;
constexpr double slow_decay = 2e-2;
/// ... or two factors on the unit circle this close together (bands that cross: next to
/// where they meet the modes at E cannot tell an outgoing factor from an incoming one),
/// but apart: equal to rounding they are one degenerate group (bands equal at every k, a
/// lead of two equal parts), which the modes take apart by their velocities.
constexpr double close_factors = 1e-3;
constexpr double equal_factors = 1e-12;

/// The pairs of propagating modes of `modes` (analysed at a real energy) whose factors lie
/// close together but apart with velocities of opposite sign (DecimationReport::close_pairs).
std::vector<DecimationReport::ClosePair> close_propagating_pairs(const leads::ModeAnalysis& modes,
                                                                 const Eigen::Ref<const MatrixXc>& s00,
                                                                 const Eigen::Ref<const MatrixXc>& h01,
                                                                 const Eigen::Ref<const MatrixXc>& s01) {
    std::vector<DecimationReport::ClosePair> out;
    const auto& at = modes.propagating();
    const VectorXc& lambda = modes.lambda();
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < at.size(); ++i)
        for (std::size_t j = i + 1; j < at.size(); ++j)
            if (const double d = std::abs(lambda(at[i]) - lambda(at[j])); d < close_factors && d >= equal_factors)
                pairs.emplace_back(i, j);
    if (pairs.empty()) return out;
    // (the layer amplitudes of the modes in pairs alone: a wide lead has hundreds of others)
    std::vector<Index> which, column(at.size(), -1);
    for (const auto& [i, j] : pairs)
        for (const std::size_t x : {i, j})
            if (column[x] < 0) {
                column[x] = static_cast<Index>(which.size());
                which.push_back(static_cast<Index>(x));
            }
    const MatrixXc layers = modes.propagating_layers(which);
    const double e = modes.energy().real();
    const MatrixXc a01 = h01 - e * s01;
    std::vector<double> velocity(at.size(), 0.0);
    std::vector<bool> known(at.size(), false);
    auto velocity_of = [&](std::size_t i) {
        if (!known[i]) {
            // u^H (dH/dtheta - E dS/dtheta) u / u^H S(k) u, dH/dtheta - E dS/dtheta = i (p A01 - (p A01)^H)
            const cdouble p = lambda(at[i]) / std::abs(lambda(at[i]));
            const VectorXc u = layers.col(column[i]);
            const VectorXc pu = p * (a01 * u), qu = std::conj(p) * (a01.adjoint() * u);
            const VectorXc su = s00 * u + p * (s01 * u) + std::conj(p) * (s01.adjoint() * u);
            velocity[i] = (cdouble(0.0, 1.0) * u.dot(pu - qu)).real() / u.dot(su).real();
            known[i] = true;
        }
        return velocity[i];
    };
    for (const auto& [i, j] : pairs) {
        const double vi = velocity_of(i), vj = velocity_of(j);
        if (!(vi * vj < 0.0)) continue;
        const double dtheta = std::abs(std::arg(lambda(at[j]) / lambda(at[i])));
        out.push_back({lambda(at[i]), lambda(at[j]), dtheta * std::abs(vi * vj) / (std::abs(vi) + std::abs(vj))});
    }
    return out;
}

/// Whether two of the Bloch factors lie on the unit circle close together but apart.
bool close_unit_factors(const VectorXc& lambda) {
    std::vector<cdouble> unit;
    for (Index i = 0; i < lambda.size(); ++i)
        if (std::abs(std::abs(lambda(i)) - 1.0) < 1e-6) unit.push_back(lambda(i));
    for (std::size_t i = 0; i < unit.size(); ++i)
        for (std::size_t j = i + 1; j < unit.size(); ++j)
            if (const double d = std::abs(unit[i] - unit[j]); d < close_factors && d >= equal_factors) return true;
    return false;
}

/// From this block size and below this imaginary part the lead's modes at z are cheaper
/// than the decimation, whose steps grow like log(1/Im z).
constexpr Index mode_route_min_size = 100;
constexpr double mode_route_max_eta = 3e-6;
/// Below this imaginary part (times the lead's energy scale) the modes at Re z are carried
/// up to z, for a real lead whose layers do not overlap: a real Schur form and a few steps
/// of complex products (four at 1e-4, six at 1e-3 on ribbons and triangular strips; at 1e-2
/// a dozen and more, where the decimation's steps are few).
constexpr double continuation_max_eta = 1e-3;

/// ... but for leads whose couplings reach every orbital of a layer with full rank, from this
/// imaginary part on (times the energy scale), where the decimation is as cheap: the modes'
/// transfer problem is then twice the decimation's chain (triangular strips of 40 to 300
/// orbitals at 1e-4: the decimation 0.6 to 2.0 times the cost at E, the modes carried up 1.7
/// to 2.0, the modes at z 1.3 to 2.2).
constexpr double decimation_min_eta = 1e-5;

/// Whether the coupling h01 joins more columns and rows than 3/2 of the decimation's chain
/// (of `chain` orbitals): twice as many for a coupling of full rank on every orbital.
bool couplings_reach_all(const Eigen::Ref<const MatrixXc>& h01, Index chain) {
    Index columns = 0, rows = 0;
    for (Index j = 0; j < h01.cols(); ++j) columns += max_abs(h01.col(j)) > 0.0;
    for (Index i = 0; i < h01.rows(); ++i) rows += max_abs(h01.row(i)) > 0.0;
    return 2 * (columns + rows) > 3 * chain;
}

/** Whether Sigma at z = E + i y (y > 0) of a real lead whose layers do not overlap is the
 *  retarded one, as far as rounding tells: X = M00 - Sigma, M = zS - H, solves X + A^T X^-1
 *  A = M00 with A = M10 (complex symmetric M00 whose imaginary part y S00 is positive
 *  definite), and of its solutions only the one the decimation converges to has an
 *  imaginary part y S00 - Im Sigma that is positive definite (C.-H. Guo and W.-W. Lin, SIAM
 *  J. Matrix Anal. Appl. 31, 2784 (2010)); one that takes a growing mode for a decaying one
 *  has a negative direction of about the size of that mode's share. A Cholesky
 *  factorisation of a real symmetric block tells. */
bool retarded_off_axis(const Eigen::Ref<const MatrixXc>& s00, cdouble z, const MatrixXc& sigma) {
    const MatrixXr im = z.imag() * s00.real() - 0.5 * (sigma.imag() + sigma.imag().transpose());
    return Eigen::LLT<MatrixXr>(im).info() == Eigen::Success;
}

/// The mirror image's Sigma at z from the modes that gave this lead's (whose own residual is
/// `own`), into `mirror` with its residual where it is finite, retarded and within
/// `tolerance` too; else `mirror` is left empty. The mirror's couplings are this lead's
/// transposed: M01 and M10 change places.
void keep_mirror(const leads::ModeAnalysis& modes, const Eigen::Ref<const MatrixXc>& s00, cdouble z,
                 const MatrixXc& m00, const MatrixXc& m01, const MatrixXc& m10, double own, double tolerance,
                 MatrixXc& mirror, double& mirror_residual) {
    mirror.resize(0, 0);
    MatrixXc other;
    if (!(own <= tolerance) || !modes.mirror_self_energy(other) || !std::isfinite(max_abs(other)) ||
        !retarded_off_axis(s00, z, other))
        return;
    const double r = sigma_residual(m00, m10, m01, other);
    if (r <= tolerance) {
        mirror.swap(other);
        mirror_residual = r;
    }
}

/// Sigma at the complex z from the modes at Re z carried up to z (leads::ModeAnalysis::
/// continue_to), with its relative residual; false where that route does not serve (and
/// where the modes it found are not those that decay at z: the steps may settle on another
/// solution where the modes move by more than their distance, next to a band edge).
/// `mirror` (given): the mirror image's Sigma too (leads::ModeAnalysis::mirror_self_energy),
/// where it is the retarded one to `tolerance` (its residual in `mirror_residual`), else
/// left without columns.
bool continued_self_energy(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                           const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, cdouble z,
                           double tolerance, MatrixXc& sigma, double& residual, MatrixXc* mirror = nullptr,
                           double* mirror_residual = nullptr) {
    const MatrixXc m00 = z * s00 - h00, m01 = z * s01 - h01, m10 = z * s01.adjoint() - h01.adjoint();
    auto attempt = [&](const leads::ModeTolerances& tolerances, MatrixXc& out, double& res, double& c) {
        leads::ModeAnalysis modes;
        modes.keep_form(true);
        int steps = 0;
        // (the stabiliser tried, also where the modes failed with it: the modes are then taken
        // again on the circle)
        const auto analysed = modes.analyse(h00, s00, h01, s01, cdouble(z.real(), 0.0), true, tolerances);
        c = modes.stabiliser();
        if (analysed != leads::AnalysisStatus::ok ||
            modes.continue_to(h00, s00, h01, s01, z, steps, mirror != nullptr) != leads::AnalysisStatus::ok ||
            !modes.self_energy(out) || !std::isfinite(max_abs(out)) || !retarded_off_axis(s00, z, out))
            return false;
        res = sigma_residual(m00, m01, m10, out);
        if (mirror) keep_mirror(modes, s00, z, m00, m01, m10, res, tolerance, *mirror, *mirror_residual);
        return true;
    };
    double c = 1.0;
    residual = HUGE_VAL;
    const bool found = attempt({}, sigma, residual, c);
    if (found && residual <= tolerance) return true;
    if (mirror) mirror->resize(0, 0);
    // As on the real axis, a stabiliser inside the unit circle may lose digits that its
    // pivots do not show: the modes are taken again with c = +-1 first, the better kept.
    if (!(std::abs(c) < 1.0)) return found;
    leads::ModeTolerances circle;
    circle.circle_first = true;
    MatrixXc again;
    double again_residual = HUGE_VAL;
    if (attempt(circle, again, again_residual, c) && again_residual < residual) {
        sigma.swap(again);
        residual = again_residual;
        return true;
    }
    return found;
}

/// The self-energy from the lead's modes at z (real axis: at Re z), with its residual.
leads::AnalysisStatus mode_self_energy(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                       const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                       cdouble z, bool real_axis, MatrixXc& sigma, double& residual,
                                       std::vector<cdouble>* edges = nullptr, SelfEnergyPole* pole = nullptr,
                                       std::vector<cdouble>* factors = nullptr, std::vector<cdouble>* slow = nullptr,
                                       std::vector<DecimationReport::ClosePair>* close = nullptr,
                                       MatrixXc* mirror = nullptr, double* mirror_residual = nullptr,
                                       double tolerance = 0.0, bool pair = false) {
    VectorXc found_edges;
    SelfEnergyPole found;
    std::vector<cdouble> found_factors, found_slow;
    std::vector<DecimationReport::ClosePair> found_close;
    auto solve = [&](const leads::ModeTolerances& tolerances, MatrixXc& out, double& res, double& c) {
        leads::ModeAnalysis modes;
        modes.keep_growing(pair && !real_axis, mirror != nullptr);
        const leads::AnalysisStatus status = modes.analyse(h00, s00, h01, s01, z, real_axis, tolerances);
        c = modes.stabiliser();
        found_edges = modes.band_edges();
        found_factors.clear();
        found_slow.clear();
        found_close.clear();
        if (factors && real_axis &&
            (status != leads::AnalysisStatus::ok || found_edges.size() > 0 ||
             modes.slowest_current() < slow_current || modes.slowest_decay() < slow_decay ||
             close_unit_factors(modes.lambda()))) {
            for (Index i = 0; i < modes.lambda().size(); ++i) {
                const cdouble l = modes.lambda()(i);
                if (std::abs(l) > 0.0 && std::isfinite(std::abs(l))) found_factors.push_back(l);
            }
            found_slow = modes.slowest_factors();
            if (close && status == leads::AnalysisStatus::ok) found_close = close_propagating_pairs(modes, s00, h01, s01);
        }
        if (status != leads::AnalysisStatus::ok) return status;
        const bool split = pole != nullptr;
        if (!modes.self_energy(out, split ? &found.x : nullptr, split ? &found.y : nullptr,
                               split ? &found.s : nullptr) ||
            !std::isfinite(max_abs(out)) || !found.x.allFinite() || !found.y.allFinite())
            return leads::AnalysisStatus::singular;
        if (found.x.cols() > 0) {
            // Near a pole or on it: Sigma's own equation is not a measure of its parts.
            res = 0.0;
            return leads::AnalysisStatus::ok;
        }
        const cdouble e = modes.energy();
        const MatrixXc m00 = e * s00 - h00, m01 = e * s01 - h01, m10 = e * s01.adjoint() - h01.adjoint();
        res = sigma_residual(m00, m01, m10, out);
        if (mirror && pair && !real_axis)
            keep_mirror(modes, s00, e, m00, m01, m10, res, tolerance, *mirror, *mirror_residual);
        return leads::AnalysisStatus::ok;
    };
    double c = 1.0;
    leads::AnalysisStatus status = solve({}, sigma, residual, c);
    VectorXc kept_edges = found_edges;
    SelfEnergyPole kept = found;
    std::vector<cdouble> kept_factors = found_factors, kept_slow = found_slow;
    std::vector<DecimationReport::ClosePair> kept_close = found_close;
    // On the real axis the modes are first taken with a stabiliser inside the unit circle
    // (faster), which can lose digits, or misjudge a mode, where its pivots do not show
    // it: a result short of rounding is taken again with c = +-1 first, the better kept.
    constexpr double retry_above = 1e-11;
    if (real_axis && (status != leads::AnalysisStatus::ok || (residual > retry_above && std::abs(c) < 1.0))) {
        leads::ModeTolerances circle;
        circle.circle_first = true;
        MatrixXc again;
        double again_residual = 0.0, again_c = 1.0;
        const leads::AnalysisStatus again_status = solve(circle, again, again_residual, again_c);
        if (again_status == leads::AnalysisStatus::ok &&
            (status != leads::AnalysisStatus::ok || again_residual < residual)) {
            sigma.swap(again);
            residual = again_residual;
            status = again_status;
            kept_edges = found_edges;
            kept = found;
            kept_factors = found_factors;
            kept_slow = found_slow;
            kept_close = found_close;
        } else if (status != leads::AnalysisStatus::ok && kept_factors.empty()) {
            kept_factors = found_factors;
            kept_slow = found_slow;
        }
    }
    if (factors) *factors = std::move(kept_factors);
    if (slow) *slow = std::move(kept_slow);
    if (close) *close = std::move(kept_close);
    if (edges && status == leads::AnalysisStatus::ok)
        for (Index e = 0; e < kept_edges.size(); ++e) edges->push_back(kept_edges(e));
    if (pole && status == leads::AnalysisStatus::ok) *pole = std::move(kept);
    return status;
}

}  // namespace

/** Relative residual of Sigma in its own equation Sigma = M01 (M00 - Sigma)^-1 M10, i.e.
 *  of X = M00 - Sigma in X = M00 - M01 X^-1 M10, against the size of the terms, on two
 *  fixed probe vectors p: |R p| / (|X p| + |M00 p| + |M01 X^-1 M10 p|) at its largest
 *  (2-norms). One factorisation of X and two solves, where the whole residual would take
 *  n solves and a product. Infinite when X is singular. */
double sigma_residual(const MatrixXc& m00, const MatrixXc& m01, const MatrixXc& m10, const MatrixXc& sigma) {
    const Index n = m00.rows();
    const MatrixXc x = m00 - sigma;
    BlockFactor<cdouble> lu;
    if (!lu.factor(MatrixXc(x), false)) return HUGE_VAL;
    // Probes spread over every orbital with unrelated phases (a fixed sequence: the
    // estimate is the same at every call).
    MatrixXc probe(n, 2);
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (Index j = 0; j < 2; ++j)
        for (Index i = 0; i < n; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const double phase = 6.283185307179586 * static_cast<double>(state >> 11) * 0x1.0p-53;
            probe(i, j) = std::polar(1.0, phase);
        }
    MatrixXc q, mq, r, xp, mp;
    multiply<cdouble>(m10, probe, q);
    lu.solve(q);
    multiply<cdouble>(m01, q, mq);
    multiply<cdouble>(sigma, probe, r);
    r -= mq;
    multiply<cdouble>(x, probe, xp);
    multiply<cdouble>(m00, probe, mp);
    double res = 0.0;
    for (Index j = 0; j < 2; ++j)
        res = std::max(res, r.col(j).norm() / (xp.col(j).norm() + mp.col(j).norm() + mq.col(j).norm()));
    return std::isfinite(res) ? res : HUGE_VAL;
}

/// Whether the lead is real and symmetric (no magnetic phases): its self-energy is then
/// complex symmetric, Sigma = Sigma^T, at any z.
bool real_symmetric_lead(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                         const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01) {
    if (!is_real(h00) || !is_real(s00) || !is_real(h01) || !is_real(s01)) return false;
    for (const auto* m : {&h00, &s00}) {
        const double bound = 16 * std::numeric_limits<double>::epsilon() * max_abs(*m);
        for (Index j = 0; j < m->cols(); ++j)
            for (Index i = 0; i < j; ++i)
                if (!(std::abs((*m)(i, j).real() - (*m)(j, i).real()) <= bound)) return false;
    }
    return true;
}

const char* route_name(SelfEnergyRoute route) {
    switch (route) {
        case SelfEnergyRoute::none:
            return "none";
        case SelfEnergyRoute::per_mode:
            return "per transverse mode";
        case SelfEnergyRoute::modes:
            return "lead modes";
        case SelfEnergyRoute::continued:
            return "lead modes continued from the real axis";
        case SelfEnergyRoute::decimation:
            return "decimation";
    }
    return "unknown";
}

DecimationReport lead_self_energy(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                  const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                  cdouble z, const DecimationSettings& settings, MatrixXc& sigma) {
    DecimationReport report;
    const Index n = h00.rows();
    sigma.resize(n, n);
    if (max_abs(h01) == 0.0 && max_abs(s01) == 0.0) {
        sigma.setZero();
        report.ok = true;
        return report;
    }
    const bool real_axis = !(z.imag() > 0.0) || z.imag() < settings.eta;
    const bool symmetric = real_symmetric_lead(h00, s00, h01, s01);
    // The decimation's result is symmetric only to its own rounding (1e-11 relative at
    // block 100): making it exactly so lets the layered solves treat zS - H - Sigma as
    // complex symmetric, and moves Sigma towards the exact one.
    auto finish = [&](SelfEnergyRoute route, double residual) {
        if (symmetric) {
            const MatrixXc t = sigma.transpose();
            sigma = 0.5 * (sigma + t);
        }
        report.route = route;
        report.residual = residual;
        report.ok = true;
        report.failure.clear();
        return report;
    };
    // Band edges met on the real axis: their wave vectors, for the report.
    auto note_edges = [&](const std::vector<cdouble>& edges) {
        for (const cdouble& l : edges) {
            double k = std::arg(l) / (2.0 * 3.141592653589793238462643383279502884);
            k = std::round(k * 1e6) / 1e6 + 0.0;  // as far as a rounding-split edge determines it
            if (k <= -0.5) k += 1.0;
            report.edge_k.push_back(k);
        }
        report.band_edge = !report.edge_k.empty();
    };
    std::vector<cdouble> edges;
    if (scalar_coupling_self_energy(h00, s00, h01, s01, z, real_axis, sigma, edges) &&
        std::isfinite(max_abs(sigma))) {
        note_edges(edges);
        return finish(SelfEnergyRoute::per_mode, 0.0);
    }
    edges.clear();

    MatrixXc from_modes;
    double modes_residual = HUGE_VAL;
    // The g_s energy of the decimation: z itself, or on the real axis (when the modes
    // fail, which they should not) E + i eta, whose result is off the limit by ~eta.
    double eta = z.imag();
    if (real_axis) {
        const auto status = mode_self_energy(h00, s00, h01, s01, z, true, sigma, modes_residual, &edges, &report.pole,
                                             &report.bloch_factors, &report.slow_factors, &report.close_pairs);
        if (status == leads::AnalysisStatus::ok) {
            note_edges(edges);
            return finish(SelfEnergyRoute::modes, modes_residual);
        }
        eta = settings.eta > 0.0 ? settings.eta : DecimationSettings().eta;
        // The modes at E fail where the lead's equations do not determine them (a flat band:
        // compact states at every Bloch factor). Sigma(E + i y) is smooth in y there: three
        // complex energies and Richardson's extrapolation give the limit to O(y^2), with
        // the two estimates' difference as its error.
        std::array<MatrixXc, 3> at;
        double worst = 0.0;
        bool all = true;
        for (int j = 0; j < 3 && all; ++j) {
            const DecimationReport r =
                lead_self_energy(h00, s00, h01, s01, cdouble(z.real(), eta * (1 << j)), settings, at[j]);
            all = r.ok;
            worst = std::max(worst, r.residual);
            report.iterations += r.iterations;
            report.newton_steps += r.newton_steps;
        }
        if (all) {
            sigma = 2.0 * at[0] - at[1];
            const MatrixXc coarser = 2.0 * at[1] - at[2];
            const double scale_sigma = std::max(max_abs(sigma), 1e-300);
            if (std::isfinite(max_abs(sigma)))
                return finish(SelfEnergyRoute::decimation,
                              std::max(worst, max_abs(MatrixXc(sigma - coarser)) / (3.0 * scale_sigma)));
        }
    }
    const auto route = settings.off_axis;
    const bool automatic = route == OffAxisRoute::automatic;
    const LeadChain chain(h00, s00, h01, s01);
    const double energy_scale = std::max(max_abs(h00), max_abs(h01));
    // (where the modes at Re z do not carry up to z, next to a band edge, those at z take over
    // on wide leads: 2 to 2.5 times the real axis' cost where the decimation's is up to 7)
    // (a lead whose couplings reach all takes the decimation from decimation_min_eta on, but
    // for one end of a pair: the modes at z give both Sigmas, the growing
    // ones the mirror's, at any distance from the bands' edges; carried up from Re z they
    // cost as much or more and fail next to an edge)
    const bool reach_all = eta >= decimation_min_eta * energy_scale && couplings_reach_all(h01, chain.size());
    const bool decimation_first = reach_all && !(settings.mirror || settings.pair);
    const bool continuable = !real_axis && automatic && symmetric && max_abs(s01) == 0.0 &&
                             eta <= continuation_max_eta * energy_scale && !decimation_first;
    const bool both_at_z = continuable && reach_all;
    if (!real_axis && (route == OffAxisRoute::continued || (continuable && !both_at_z))) {
        double residual = HUGE_VAL;
        if (continued_self_energy(h00, s00, h01, s01, z, settings.tolerance, from_modes, residual,
                                  settings.mirror ? &report.mirror : nullptr, &report.mirror_residual) &&
            (residual <= settings.tolerance || !automatic)) {
            sigma.swap(from_modes);
            if (report.mirror.cols() > 0) report.mirror = 0.5 * (report.mirror + report.mirror.transpose()).eval();
            return finish(SelfEnergyRoute::continued, residual);
        }
        if (!automatic) {
            report.failure = "the modes at the real energy cannot be carried up to this one";
            return report;
        }
    }
    if (!real_axis && (route == OffAxisRoute::modes || both_at_z ||
                       (automatic && n >= mode_route_min_size &&
                        ((continuable && !reach_all) || (eta <= mode_route_max_eta && !chain.folded()))))) {
        const auto status = mode_self_energy(h00, s00, h01, s01, z, false, from_modes, modes_residual, nullptr,
                                             nullptr, nullptr, nullptr, nullptr,
                                             both_at_z && settings.mirror ? &report.mirror : nullptr,
                                             &report.mirror_residual, settings.tolerance, both_at_z);
        if (status == leads::AnalysisStatus::ok && (modes_residual <= settings.tolerance || !automatic)) {
            sigma.swap(from_modes);
            if (report.mirror.cols() > 0) report.mirror = 0.5 * (report.mirror + report.mirror.transpose()).eval();
            return finish(SelfEnergyRoute::modes, modes_residual);
        }
        report.mirror.resize(0, 0);
        if (!automatic) {
            report.failure = leads::describe(status);
            return report;
        }
    }
    SurfaceSolver solver(chain, settings, report);
    const double scale = std::max({max_abs(h00), max_abs(h01),
                                   std::abs(cdouble(z.real(), eta)) * std::max(max_abs(s00), max_abs(s01))});
    const cdouble outer = real_axis ? cdouble(z.real(), 0.0) : z;
    MatrixXc x;
    double residual = HUGE_VAL;
    const bool decimated = solver.surface(z.real(), eta, scale, x, residual) && chain.self_energy(outer, x, sigma) &&
                           std::isfinite(max_abs(sigma));
    if (real_axis) {
        if (!decimated) {
            if (report.failure.empty()) report.failure = "the surface Green's function is singular";
            return report;
        }
        // Not the limit itself: off it by about eta over the lead's energy scale.
        return finish(SelfEnergyRoute::decimation, std::max(residual, eta / scale));
    }
    if (automatic && !(decimated && residual <= settings.tolerance) && !std::isfinite(modes_residual))
        mode_self_energy(h00, s00, h01, s01, z, false, from_modes, modes_residual);
    if (std::isfinite(modes_residual) && !(decimated && residual <= modes_residual)) {
        sigma.swap(from_modes);
        return finish(SelfEnergyRoute::modes, modes_residual);
    }
    if (!decimated) {
        if (report.failure.empty()) report.failure = "the surface Green's function is singular";
        return report;
    }
    return finish(SelfEnergyRoute::decimation, residual);
}

}  // namespace kovra
