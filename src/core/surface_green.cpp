#include "core/surface_green.hpp"

#include "core/block_factor.hpp"
#include "core/double_double.hpp"
#include "core/gemm.hpp"
#include "core/hermitian_eigen.hpp"
#include "core/lead_modes.hpp"
#include "core/linalg.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <cblas.h>
#include <lapacke.h>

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
    std::vector<lapack_int> ipiv(a.rows());
    const lapack_int info = LAPACKE_zgesv(LAPACK_COL_MAJOR, static_cast<lapack_int>(a.rows()),
                                          static_cast<lapack_int>(b.cols()),
                                          reinterpret_cast<lapack_complex_double*>(a.data()),
                                          static_cast<lapack_int>(a.outerStride()), ipiv.data(),
                                          reinterpret_cast<lapack_complex_double*>(b.data()),
                                          static_cast<lapack_int>(b.outerStride()));
    return info == 0;
}

/// Largest modulus of the entries; NaN as soon as one entry is NaN (std::max would
/// skip it, and an overflowed decimation would pass for converged).
template <class Derived>
double max_abs(const Eigen::MatrixBase<Derived>& m) {
    // Squared moduli first: no hypot per entry (the couplings' largest modulus is taken
    // at every decimation step).
    double r2 = 0.0;
    for (Index j = 0; j < m.cols(); ++j)
        for (Index i = 0; i < m.rows(); ++i) {
            const auto v = m(i, j);  // std::norm is abs()^2 in libstdc++: hypot again
            const double a2 = v.real() * v.real() + v.imag() * v.imag();
            if (!(a2 <= r2)) {
                if (std::isnan(a2)) return a2;
                r2 = a2;
            }
        }
    // Squares are exact enough between 1e-280 and the largest double; outside (a square
    // that overflowed, entries so small that their squares lose digits or vanish, an
    // all-zero block) the moduli themselves.
    if (r2 >= 1e-280 && r2 <= std::numeric_limits<double>::max()) return std::sqrt(r2);
    double r = 0.0;
    for (Index j = 0; j < m.cols(); ++j)
        for (Index i = 0; i < m.rows(); ++i) r = std::max(r, std::abs(m(i, j)));
    return r;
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

/// Whether every entry of m has a zero imaginary part.
bool is_real(const Eigen::Ref<const MatrixXc>& m) {
    for (Index j = 0; j < m.cols(); ++j)
        for (Index i = 0; i < m.rows(); ++i)
            if (m(i, j).imag() != 0.0) return false;
    return true;
}

/// c when m is exactly c times the identity, nothing otherwise.
std::optional<cdouble> scalar_of(const Eigen::Ref<const MatrixXc>& m) {
    const Index n = m.rows();
    if (n == 0) return std::nullopt;
    const cdouble c = m(0, 0);
    for (Index j = 0; j < n; ++j)
        for (Index i = 0; i < n; ++i)
            if (m(i, j) != (i == j ? c : cdouble(0.0))) return std::nullopt;
    return c;
}

/// |a - b^H| within 16 ulp of the largest entry: the Hermitian test of the mode route.
bool hermitian(const Eigen::Ref<const MatrixXc>& a) {
    const double bound = 16 * std::numeric_limits<double>::epsilon() * max_abs(a);
    for (Index j = 0; j < a.cols(); ++j)
        for (Index i = 0; i <= j; ++i)
            if (!(std::abs(a(i, j) - std::conj(a(j, i))) <= bound)) return false;
    return true;
}

/// Retarded surface block x = M + a lambda of one transverse mode on the real axis: the
/// roots of a lambda^2 + M lambda + b = 0 (b = conj(a), M real) are propagating when
/// M^2 < 4|a|^2, and the outgoing one has Im(a lambda) > 0 (group velocity
/// 2 Im(a lambda) per unit norm); otherwise the decaying one. At a band edge, where the
/// two roots meet (their velocity below 1e-7 of |a|), the double root lambda = -M / 2a:
/// the limit from the side where the mode is closed (and from the other), x = M / 2;
/// `edge` is then set.
void real_axis_mode(double onsite, cdouble a, cdouble& x, bool& edge) {
    edge = false;
    const double a2 = std::norm(a);
    if (a2 == 0.0) {
        x = onsite;
        return;
    }
    const double disc = onsite * onsite - 4.0 * a2;
    if (!(std::abs(disc) > 4.0 * a2 * 1e-14)) {
        x = 0.5 * onsite;
        edge = true;
        return;
    }
    if (disc < 0.0) {
        x = cdouble(0.5 * onsite, 0.5 * std::sqrt(-disc));
        return;
    }
    // a lambda = -(M -+ sqrt(disc)) / 2: the root of smaller modulus, without cancellation.
    const double big = -0.5 * (onsite + std::copysign(std::sqrt(disc), onsite));
    x = onsite + a2 / big;  // a lambda_small = a b / (a lambda_big) = |a|^2 / big
}

/// H00 = U diag(e) U^H of a lead's principal layer.
struct TransverseModes {
    MatrixXc h00;
    Eigen::VectorXd e;
    MatrixXc u;
};

/// The transverse modes of H00, kept for the last few leads: H00 stays the same from
/// energy to energy, and its eigensolve is most of the per-mode route's time (three
/// quarters at block 100). A lead is recognised by its H00's entries, so blocks changed
/// between calls are solved again. Null when the eigensolve fails.
std::shared_ptr<const TransverseModes> transverse_modes(const Eigen::Ref<const MatrixXc>& h00) {
    static std::mutex mutex;
    static std::deque<std::shared_ptr<const TransverseModes>> kept;
    constexpr std::size_t keep = 4;
    const Index n = h00.rows();
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if ((*it)->h00.rows() == n && (*it)->h00.cols() == n && (*it)->h00.cwiseEqual(h00).all()) {
                auto found = *it;
                kept.erase(it);
                kept.push_front(found);
                return found;
            }
    }
    auto modes = std::make_shared<TransverseModes>();
    modes->h00 = h00;
    if (is_real(h00)) {
        GeneralizedHermitianSolver<double> solver;
        const MatrixXr one = MatrixXr::Identity(n, n);
        const MatrixXr h = h00.real();
        if (solver.set_metric(one) != EigenStatus::ok) return nullptr;
        MatrixXr v;
        if (solver.solve(h, modes->e, v) != EigenStatus::ok) return nullptr;
        modes->u = v.cast<cdouble>();
    } else {
        GeneralizedHermitianSolver<cdouble> solver;
        const MatrixXc one = MatrixXc::Identity(n, n);
        if (solver.set_metric(one) != EigenStatus::ok) return nullptr;
        if (solver.solve(h00, modes->e, modes->u) != EigenStatus::ok) return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_front(modes);
    if (kept.size() > keep) kept.pop_back();
    return modes;
}

/// out = U diag(w) U^H (U square: the transverse modes' vectors as columns).
void modal_sum(const MatrixXc& u, const Eigen::VectorXcd& w, MatrixXc& out) {
    const Index n = u.rows();
    const MatrixXc uw = u * w.asDiagonal();
    out.resize(n, n);
    if (n >= blas_crossover) {
        const cdouble one(1.0), zero(0.0);
        cblas_zgemm(CblasColMajor, CblasNoTrans, CblasConjTrans, static_cast<int>(n), static_cast<int>(n),
                    static_cast<int>(n), &one, uw.data(), static_cast<int>(uw.outerStride()), u.data(),
                    static_cast<int>(u.outerStride()), &zero, out.data(), static_cast<int>(out.outerStride()));
    } else {
        out.noalias() = uw * u.adjoint();
    }
}

/** Self-energy of a lead whose couplings are multiples of the identity (H01 = t I,
 *  S01 = s I) and whose overlap is S00 = sigma I: a lattice strip or wire with
 *  nearest-neighbour hopping along the lead, such as the square strip.
 *
 *  In the eigenbasis H00 = U diag(e) U^H the lead falls apart into independent chains,
 *  one per transverse mode m, with on-site M_m = z sigma - e_m and couplings
 *  a = z s - t outward, b = z s* - t* inward. Each chain's surface block solves
 *  X = M_m - a b / X: X = M_m + a lambda with lambda the root of a lambda^2 + M_m lambda
 *  + b = 0 that decays outward at complex z, or on the real axis the outgoing one (see
 *  real_axis_mode). Then Sigma = (z s - t)(z s* - t*) U diag(1/X_m) U^H. One Hermitian
 *  eigensolve and one product instead of 20 to 30 decimation steps (about 40x at
 *  block 100).
 *
 *  Returns false, leaving `sigma` alone, when the lead is not of this form or, at a
 *  complex z, a mode sits so close to the real axis that its two roots cannot be told
 *  apart (the decimation then takes over). A real energy on a band edge of a mode takes
 *  the limit from the side where that mode is closed; `edges` receives the edges' Bloch
 *  factors. */
bool scalar_coupling_self_energy(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                 const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                 cdouble z, bool real_axis, MatrixXc& sigma, std::vector<cdouble>& edges) {
    const auto t = scalar_of(h01);
    const auto s = scalar_of(s01);
    const auto sig = scalar_of(s00);
    if (!t || !s || !sig || sig->imag() != 0.0 || !hermitian(h00)) return false;
    const Index n = h00.rows();
    const auto modes = transverse_modes(h00);
    if (!modes) return false;
    const Eigen::VectorXd& e = modes->e;
    const MatrixXc& u = modes->u;
    const cdouble zs = real_axis ? cdouble(z.real(), 0.0) : z;
    const cdouble a = zs * *s - *t, b = zs * std::conj(*s) - std::conj(*t);
    Eigen::VectorXcd g(n);
    for (Index m = 0; m < n; ++m) {
        const cdouble onsite = zs * sig->real() - e(m);
        cdouble x = onsite;
        if (real_axis) {
            bool edge = false;
            real_axis_mode(onsite.real(), a, x, edge);
            if (edge) edges.push_back(-onsite.real() / (2.0 * a));
        } else if (a != 0.0 && b != 0.0) {
            // Roots q / a and b / q with q = -(M + d)/2, d = +-sqrt(M^2 - 4ab) chosen
            // against cancellation.
            cdouble d = std::sqrt(onsite * onsite - 4.0 * a * b);
            if (std::real(std::conj(onsite) * d) < 0) d = -d;
            const cdouble q = -0.5 * (onsite + d);
            if (q == 0.0) return false;
            const cdouble l1 = q / a, l2 = b / q;
            const double m1 = std::abs(l1), m2 = std::abs(l2);
            if (!(std::abs(m1 - m2) > 1e-10 * std::max(m1, m2))) return false;
            x = onsite + a * (m1 < m2 ? l1 : l2);
        }
        if (x == 0.0 || !std::isfinite(x.real()) || !std::isfinite(x.imag())) return false;
        g(m) = 1.0 / x;
    }
    const cdouble outer = a * b;
    modal_sum(u, outer * g, sigma);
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

/// The self-energy from the lead's modes at z (real axis: at Re z), with its residual.
leads::AnalysisStatus mode_self_energy(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                       const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                       cdouble z, bool real_axis, MatrixXc& sigma, double& residual,
                                       std::vector<cdouble>* edges = nullptr, SelfEnergyPole* pole = nullptr,
                                       std::vector<cdouble>* factors = nullptr, std::vector<cdouble>* slow = nullptr,
                                       std::vector<DecimationReport::ClosePair>* close = nullptr) {
    VectorXc found_edges;
    SelfEnergyPole found;
    std::vector<cdouble> found_factors, found_slow;
    std::vector<DecimationReport::ClosePair> found_close;
    auto solve = [&](const leads::ModeTolerances& tolerances, MatrixXc& out, double& res, double& c) {
        leads::ModeAnalysis modes;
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
        res = sigma_residual(e * s00 - h00, e * s01 - h01, e * s01.adjoint() - h01.adjoint(), out);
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

}  // namespace

const char* route_name(SelfEnergyRoute route) {
    switch (route) {
        case SelfEnergyRoute::none:
            return "none";
        case SelfEnergyRoute::per_mode:
            return "per transverse mode";
        case SelfEnergyRoute::modes:
            return "lead modes";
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
    const LeadChain chain(h00, s00, h01, s01);
    if (!real_axis && n >= mode_route_min_size && eta <= mode_route_max_eta && !chain.folded()) {
        if (mode_self_energy(h00, s00, h01, s01, z, false, from_modes, modes_residual) ==
                leads::AnalysisStatus::ok &&
            modes_residual <= settings.tolerance) {
            sigma.swap(from_modes);
            return finish(SelfEnergyRoute::modes, modes_residual);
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
    if (!(decimated && residual <= settings.tolerance) && !std::isfinite(modes_residual))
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

namespace {

/// A transverse mode's eigenvalue in double-double, with a bound on its error.
struct RefinedLevel {
    dd::DD e;
    double error = 0.0;
};

/** The eigenvalues of H00 of the modes `group` (within rounding of one another) in
 *  double-double: Rayleigh-Ritz on their vectors with (H00 - c) U taken in double-double
 *  and rounded (its entries are small: they keep their digits), c the first level. The
 *  error bound is the quadratic residual bound |r|^2 / gap (gap: to the nearest level
 *  outside the group), |r| where that is not smaller, and the Ritz problem's rounding.
 *  `vectors` gets the Ritz vectors (orthonormal columns, ascending as the levels). */
std::vector<RefinedLevel> refined_levels(const Eigen::Ref<const MatrixXc>& h00, const Eigen::VectorXd& levels,
                                         const MatrixXc& u, const std::vector<Index>& group, MatrixXc& vectors) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const Index n = h00.rows(), g = static_cast<Index>(group.size());
    const double c = levels(group.front());
    const MatrixXc h = h00;
    MatrixXc ug(n, g), w(n, g);
    for (Index j = 0; j < g; ++j) {
        ug.col(j) = u.col(group[static_cast<std::size_t>(j)]);
        const std::vector<dd::CDD> hu = dd::times(h, ug.col(j));
        for (Index i = 0; i < n; ++i) {
            const dd::CDD& x = hu[static_cast<std::size_t>(i)];
            const dd::DD re = x.re + -dd::product(c, ug(i, j).real()), im = x.im + -dd::product(c, ug(i, j).imag());
            w(i, j) = cdouble(re.hi + re.lo, im.hi + im.lo);
        }
    }
    MatrixXc p = ug.adjoint() * w, gram = ug.adjoint() * ug;
    p = (0.5 * (p + p.adjoint())).eval();
    gram = (0.5 * (gram + gram.adjoint())).eval();
    Eigen::GeneralizedSelfAdjointEigenSolver<MatrixXc> ritz(p, gram, Eigen::ComputeEigenvectors | Eigen::Ax_lBx);
    std::vector<RefinedLevel> out(static_cast<std::size_t>(g));
    vectors = ug;
    double gap = HUGE_VAL;
    for (Index k = 0; k < levels.size(); ++k)
        if (std::find(group.begin(), group.end(), k) == group.end())
            gap = std::min(gap, std::abs(levels(k) - c));
    const double size = std::max(max_abs(h00), 1e-300);
    if (ritz.info() != Eigen::Success) {
        for (Index j = 0; j < g; ++j) out[static_cast<std::size_t>(j)] = {{levels(group[j]), 0.0}, 8 * eps * size};
        return out;
    }
    vectors = ug * ritz.eigenvectors();
    const MatrixXc residual = w * ritz.eigenvectors() - vectors * ritz.eigenvalues().asDiagonal();
    for (Index j = 0; j < g; ++j) {
        const double mu = ritz.eigenvalues()(j), r = residual.col(j).norm();
        const double bound = r < gap ? r * r / gap : r;
        out[static_cast<std::size_t>(j)] = {dd::two_sum(c, mu), bound + 8 * eps * std::abs(mu) + eps * eps * size};
        vectors.col(j) /= vectors.col(j).norm();
    }
    return out;
}

}  // namespace

bool per_mode_edge(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                   const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double e,
                   double e_low, double reach, double at_most, bool with_modes, MatrixXc& sigma, PerModeEdge& out) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    constexpr double pi = 3.141592653589793238462643383279502884;
    const auto t = scalar_of(h01), s = scalar_of(s01), sig = scalar_of(s00);
    if (!t || !s || !sig || t->imag() != 0.0 || s->imag() != 0.0 || sig->imag() != 0.0 || !hermitian(h00))
        return false;
    const double tt = t->real(), ss = s->real(), sg = sig->real();
    // (S(k) = sigma + 2s cos k positive at every k; a coupling at all)
    if (!(sg > 2.0 * std::abs(ss)) || (tt == 0.0 && ss == 0.0)) return false;
    const auto modes = transverse_modes(h00);
    if (!modes) return false;
    const Index n = h00.rows();
    const Eigen::VectorXd& level = modes->e;
    const double scale = std::max({max_abs(h00), std::abs(tt), 1e-3});
    const double plus = sg + 2.0 * ss, minus = sg - 2.0 * ss;
    // A mode whose band is flat to rounding (t sigma = e_m s) has compact states at one
    // energy: no edge of this form.
    for (Index m = 0; m < n; ++m)
        if (!(std::abs(tt * sg - level(m) * ss) > 1e3 * eps * scale * (std::abs(ss) + std::abs(tt)))) return false;
    const double energy = e + e_low;
    // Each mode's distances from its edges at k = 0 and 1/2: in double, and in double-double
    // for the modes whose edges lie within `refine` (their levels refined), where the
    // rounding of e_m (eps of the lead's scale) would be a visible part of the distance.
    const double refine = std::max(reach, 1e-4 * scale);
    std::vector<dd::DD> d0(static_cast<std::size_t>(n)), dpi(static_cast<std::size_t>(n));
    std::vector<double> err(static_cast<std::size_t>(n), 4.0 * eps * scale);
    MatrixXc u;  // (the modes' vectors, the refined ones' Ritz vectors: made once an edge is near)
    std::vector<bool> done(static_cast<std::size_t>(n), false);
    const dd::DD at{e, e_low};
    const dd::DD two_t = dd::product(2.0, tt), dplus = dd::two_sum(sg, 2.0 * ss), dminus = dd::two_sum(sg, -2.0 * ss);
    double apart = HUGE_VAL;
    for (Index m = 0; m < n; ++m) {
        const auto sm = static_cast<std::size_t>(m);
        d0[sm] = {energy - (level(m) + 2.0 * tt) / plus, 0.0};
        dpi[sm] = {energy - (level(m) - 2.0 * tt) / minus, 0.0};
        apart = std::min({apart, std::abs(d0[sm].hi), std::abs(dpi[sm].hi)});
    }
    out = PerModeEdge();
    if (!(apart <= reach + 8.0 * eps * scale)) return true;  // (an ordinary energy: nothing refined)
    for (Index m = 0; m < n; ++m) {
        const auto sm = static_cast<std::size_t>(m);
        if (done[sm] || std::min(std::abs(d0[sm].hi), std::abs(dpi[sm].hi)) > refine + 8.0 * eps * scale) continue;
        std::vector<Index> group;
        for (Index j = 0; j < n; ++j)
            if (std::abs(level(j) - level(m)) <= 1e-8 * scale) group.push_back(j);
        MatrixXc vectors;
        const std::vector<RefinedLevel> refined = refined_levels(h00, level, modes->u, group, vectors);
        if (u.size() == 0) u = modes->u;
        for (std::size_t j = 0; j < group.size(); ++j) {
            const Index k = group[j];
            const auto sk = static_cast<std::size_t>(k);
            done[sk] = true;
            u.col(k) = vectors.col(static_cast<Index>(j));
            const dd::DD lv = refined[j].e;
            d0[sk] = at + -((lv + two_t) / dplus);
            dpi[sk] = at + -((lv + -two_t) / dminus);
            err[sk] = refined[j].error / std::min(plus, minus);
        }
    }
    // the nearest edge
    Index nearest = -1;
    bool at_zero = true;
    apart = HUGE_VAL;
    for (Index m = 0; m < n; ++m) {
        const auto sm = static_cast<std::size_t>(m);
        for (const bool zero : {true, false}) {
            const double dm = std::abs((zero ? d0[sm] : dpi[sm]).hi);
            if (dm < apart) {
                apart = dm;
                nearest = m;
                at_zero = zero;
            }
        }
    }
    if (nearest < 0 || !(apart <= reach)) return true;
    out.near = true;
    if (u.size() == 0) u = modes->u;
    {
        const auto sm = static_cast<std::size_t>(nearest);
        const dd::DD dn = at_zero ? d0[sm] : dpi[sm];
        const dd::DD e0 = at + -dn;
        out.e0 = e0.hi;
        out.e0_low = e0.lo;
        out.d = dn.hi;
        out.d_low = dn.lo;
        out.e0_error = err[sm];
        out.k0 = at_zero ? 0.0 : 0.5;
        // (the closed side of an edge is where the discriminant is positive: towards the
        // mode's other edge)
        const double other = at_zero ? dpi[sm].hi - d0[sm].hi : d0[sm].hi - dpi[sm].hi;  // E0 - E0(other)
        out.closed_side = other > 0.0 ? 1 : -1;
        out.at_edge = std::abs(dn.hi + dn.lo) <= at_most;
    }
    Eigen::VectorXcd g(n), slope = Eigen::VectorXcd::Zero(n);
    Eigen::VectorXd change = Eigen::VectorXd::Zero(n);
    const double a = energy * ss - tt, a2 = a * a;
    std::vector<Index> open;
    bool any_edge = false;
    for (Index m = 0; m < n; ++m) {
        const auto sm = static_cast<std::size_t>(m);
        const double onsite = energy * sg - level(m);
        const double x0 = d0[sm].hi + d0[sm].lo, xpi = dpi[sm].hi + dpi[sm].lo;
        const double disc = plus * minus * x0 * xpi;
        cdouble x;
        if (std::abs(x0) <= at_most || std::abs(xpi) <= at_most) {
            // on the edge: the double root, the limit from either side; D from the closed one
            x = 0.5 * onsite;
            const double width = std::abs(plus * minus * (std::abs(x0) <= at_most ? xpi : x0));
            slope(m) = -std::copysign(0.5 * std::sqrt(width), onsite);
            any_edge = true;
            ++out.channels;
        } else if (a2 == 0.0) {
            x = onsite;
        } else if (disc < 0.0) {
            x = cdouble(0.5 * onsite, 0.5 * std::sqrt(-disc));
            open.push_back(m);
            ++out.channels;
        } else {
            const double big = -0.5 * (onsite + std::copysign(std::sqrt(disc), onsite));
            x = onsite + a2 / big;
        }
        if (x == 0.0 || !std::isfinite(x.real()) || !std::isfinite(x.imag())) return false;
        g(m) = a2 / x;
        // (what the error of the mode's levels makes of it: the discriminant moves by
        // err / |distance| relative, its root by half that)
        if (!(std::abs(x0) <= at_most || std::abs(xpi) <= at_most) && a2 != 0.0) {
            const double rel = err[sm] * (1.0 / std::abs(x0) + 1.0 / std::abs(xpi));
            change(m) = a2 / std::norm(x) * 0.25 * std::sqrt(std::abs(disc)) * std::min(rel, 1.0);
        }
    }
    auto assemble = [&](const Eigen::VectorXcd& diagonal, MatrixXc& into) {
        modal_sum(u, diagonal, into);
        if (is_real(h00)) into = (0.5 * (into + into.transpose())).eval();
    };
    assemble(g, sigma);
    if (any_edge && out.at_edge) assemble(slope, out.slope);
    const double largest = std::max(max_abs(sigma), 1e-300);
    out.accuracy = 8.0 * eps + change.maxCoeff() / largest;
    if (with_modes && !out.at_edge) {
        // outgoing lambda = (-M/2 + i sqrt(-disc)/2) / a and incoming the other root, each
        // normalised in S(k) = sigma + 2s cos k, velocity 2 a Im(lambda) / S(k)
        struct Mode {
            double k, v;
            cdouble lambda;
            Index m;
            double norm;
        };
        std::vector<Mode> list;
        for (Index m : open) {
            const double onsite = energy * sg - level(m);
            const auto sm = static_cast<std::size_t>(m);
            const double disc = plus * minus * (d0[sm].hi + d0[sm].lo) * (dpi[sm].hi + dpi[sm].lo);
            for (const double sign : {1.0, -1.0}) {
                const cdouble lambda = cdouble(-0.5 * onsite, sign * 0.5 * std::sqrt(-disc)) / a;
                const double sk = sg + 2.0 * ss * lambda.real();
                double k = std::arg(lambda) / (2.0 * pi);
                if (k <= -0.5) k += 1.0;
                list.push_back({k, 2.0 * a * lambda.imag() / sk, lambda, m, std::sqrt(sk)});
            }
        }
        std::stable_sort(list.begin(), list.end(), [](const Mode& x, const Mode& y) { return x.k < y.k; });
        const auto count = static_cast<Index>(list.size());
        auto& lm = out.modes;
        lm.k.resize(count);
        lm.lambda.resize(count);
        lm.velocity.resize(count);
        lm.u0.resize(n, count);
        lm.u1.resize(n, count);
        lm.d0.resize(n, 0);
        lm.d1.resize(n, 0);
        for (Index j = 0; j < count; ++j) {
            const Mode& md = list[static_cast<std::size_t>(j)];
            lm.k(j) = md.k;
            lm.lambda(j) = md.lambda;
            lm.velocity(j) = md.v;
            lm.u0.col(j) = u.col(md.m) / md.norm;
            lm.u1.col(j) = md.lambda * lm.u0.col(j);
        }
    }
    return true;
}

namespace {

/// How far the factors of the modes Sigma is made of lie from the others (but for an edge's
/// two, refined): the invariant subspace of the former keeps some eps over that.
double retarded_apart(const leads::ModeAnalysis& modes) {
    const VectorXc& lambda = modes.lambda();
    const auto& kind = modes.kinds();
    const auto& replaced = modes.replaced();
    auto retarded = [&](Index i) {
        return kind[static_cast<std::size_t>(i)] == leads::ModeKind::decaying ||
               kind[static_cast<std::size_t>(i)] == leads::ModeKind::outgoing;
    };
    auto refined = [&](Index i) { return std::find(replaced.begin(), replaced.end(), i) != replaced.end(); };
    double apart = HUGE_VAL;
    for (Index i = 0; i < lambda.size(); ++i) {
        if (!retarded(i) || !std::isfinite(std::abs(lambda(i)))) continue;
        for (Index j = 0; j < lambda.size(); ++j)
            if (!retarded(j) && std::isfinite(std::abs(lambda(j))) && !(refined(i) && refined(j)))
                apart = std::min(apart, std::abs(lambda(i) - lambda(j)));
    }
    return apart;
}

/// Sigma from the modes at E with the edge's pair refined (see edge_self_energy); as the
/// modes at an ordinary energy, a result short of rounding from a stabiliser inside the
/// circle is taken again with +-1 first, the better kept. False with `why`.
bool refined_sigma(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                   const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double e, double e_low,
                   const leads::OrdinaryEdge& edge, double d, double d_low, MatrixXc& sigma, SelfEnergyPole& pole,
                   double& residual, double& apart, double& ratio, Index& channels, bool& closed,
                   std::string& why) {
    leads::EdgeRefinement refinement;
    if (!leads::refine_edges(h00, s00, h01, s01, e, e_low, edge, d, d_low, refinement, why)) return false;
    closed = true;
    for (const leads::EdgeMode& m : refinement.modes) closed = closed && !m.propagating;
    bool have = false;
    leads::AnalysisStatus status = leads::AnalysisStatus::singular;
    for (const bool circle_first : {false, true}) {
        leads::ModeAnalysis modes;
        leads::ModeTolerances tolerances;
        tolerances.circle_first = circle_first;
        modes.take_edges(&refinement);
        status = modes.analyse(h00, s00, h01, s01, cdouble(e, 0.0), true, tolerances);
        if (!refinement.apart) {
            // (the pair not found apart from the others: with a stabiliser inside the circle
            // the Schur form may lose it, a triangular strip of 100 at its edges; on the
            // circle first it is found, or it lies too close to others at this energy)
            refinement.apart = true;
            if (!circle_first) continue;
            why = "the factors that meet there lie too close to others at this energy";
            return false;
        }
        MatrixXc got;
        SelfEnergyPole split;
        if (status == leads::AnalysisStatus::ok &&
            (!modes.self_energy(got, &split.x, &split.y, &split.s) || !std::isfinite(max_abs(got)) ||
             !split.x.allFinite() || !split.y.allFinite()))
            status = leads::AnalysisStatus::singular;
        if (status == leads::AnalysisStatus::ok) {
            // (near a pole of Sigma its own equation is no measure of its parts: the lead's
            // states at the edge meet its coupled orbitals in dependent amplitudes, and Sigma
            // grows like |d|^-1/2, its large directions in the pole's form)
            const double res = split.x.cols() > 0 ? 0.0
                                                  : sigma_residual(e * s00 - h00, e * s01 - h01,
                                                                   e * s01.adjoint() - h01.adjoint(), got);
            if (!have || res < residual) {
                apart = retarded_apart(modes);
                ratio = modes.amplitude_ratio();
                sigma.swap(got);
                pole = std::move(split);
                residual = res;
                channels = 0;
                for (const leads::ModeKind kind : modes.kinds()) channels += kind == leads::ModeKind::outgoing ? 1 : 0;
                if (d + d_low == 0.0) channels += static_cast<Index>(refinement.modes.size() / 2);
                have = true;
            }
        }
        if (have && (residual <= 1e-11 || std::abs(modes.stabiliser()) >= 1.0)) break;
    }
    if (!have) why = std::string("the modes at the energy failed: ") + leads::describe(status);
    return have;
}

}  // namespace

bool edge_self_energy(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                      const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double e,
                      double e_low, const leads::OrdinaryEdge& edge, double d, double d_low, bool with_modes,
                      MatrixXc& sigma, EdgeSelfEnergy& out, bool with_slope) {
    out = EdgeSelfEnergy();
    const Index n = h00.rows();
    sigma.resize(n, n);
    if (!refined_sigma(h00, s00, h01, s01, e, e_low, edge, d, d_low, sigma, out.pole, out.residual, out.apart,
                       out.amplitude_ratio, out.channels, out.closed, out.why))
        return false;
    const bool symmetric = real_symmetric_lead(h00, s00, h01, s01);
    if (symmetric) sigma = (0.5 * (sigma + sigma.transpose())).eval();
    if (d + d_low == 0.0 && out.pole.x.cols() == 0 && with_slope) {
        // The closed side's slope: Sigma(E0 + s delta) - Sigma(E0) = sqrt(delta) D + delta C
        // + O(delta^3/2) at delta and 4 delta, C eliminated.
        const double scale = std::max({max_abs(h00), max_abs(h01), 1e-3});
        const int side = edge.curvature.front() > 0.0 ? -1 : 1;
        const double delta = 1e-10 * scale;
        MatrixXc at[2];
        for (int j = 0; j < 2; ++j) {
            const double step = side * delta * (j == 0 ? 1.0 : 4.0);
            const dd::DD shifted = dd::two_sum(edge.e0, step) + dd::DD{edge.e0_low, 0.0};
            double residual = 0.0, apart = 0.0, ratio = 0.0;
            Index channels = 0;
            bool closed = false;
            std::string why;
            SelfEnergyPole none;
            if (!refined_sigma(h00, s00, h01, s01, shifted.hi, shifted.lo, edge, step, 0.0, at[j], none, residual, apart,
                               ratio, channels, closed, why) ||
                none.x.cols() > 0)
                return true;  // (no slope: the caller takes the limit without it)
            if (symmetric) at[j] = (0.5 * (at[j] + at[j].transpose())).eval();
            at[j] -= sigma;
        }
        out.slope = (4.0 * at[0] - at[1]) / (2.0 * std::sqrt(delta));
        return true;
    }
    if (d + d_low == 0.0) return true;
    if (with_modes) {
        leads::EdgeRefinement refinement;
        std::string why;
        if (!leads::refine_edges(h00, s00, h01, s01, e, e_low, edge, d, d_low, refinement, why) ||
            leads::lead_modes(h00, s00, h01, s01, cdouble(e, 0.0), true, false, out.modes, &refinement) !=
                leads::ModeStatus::ok) {
            out.why = "the propagating modes could not be had";
            return false;
        }
    }
    return true;
}

}  // namespace kovra
