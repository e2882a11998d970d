#include "core/surface_green.hpp"

#include "core/linalg.hpp"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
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
/// Newton's method that stalls (rounding) within this factor of the tolerance succeeds.
constexpr double stall_tolerance = 1e3;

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

template <class Derived>
double max_abs(const Eigen::MatrixBase<Derived>& m) {
    double r = 0.0;
    for (Index j = 0; j < m.cols(); ++j)
        for (Index i = 0; i < m.rows(); ++i) r = std::max(r, std::abs(m(i, j)));
    return r;
}

/// M00, M01, M10 of the lead at one energy.
struct ChainBlocks {
    MatrixXc m00, m01, m10;
};

class SurfaceSolver {
public:
    SurfaceSolver(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                  const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                  const DecimationSettings& settings, DecimationReport& report)
        : h00_(h00), s00_(s00), h01_(h01), s01_(s01), settings_(settings), report_(report), n_(h00.rows()) {}

    ChainBlocks blocks(cdouble z) const {
        ChainBlocks b;
        b.m00 = z * s00_ - h00_;
        b.m01 = z * s01_ - h01_;
        b.m10 = z * s01_.adjoint() - h01_.adjoint();
        return b;
    }

    /// X = g_s^-1 at energy + i eta; false (report filled) on failure.
    bool surface(double energy, double eta, double scale, MatrixXc& x, int depth = 0) {
        const cdouble zs(energy, eta);
        const ChainBlocks b = blocks(zs);
        if (!decimate(b, x)) return false;
        double r = 0.0;
        if (!residual(b, x, r)) return false;
        if (r <= settings_.tolerance) return true;
        // Newton's method is safe from decimation's result only while the error is
        // small against the distance of the propagating modes from the unit circle.
        if (r <= 1e-2 * eta / scale && refine(b, x, 6)) return true;
        const double wider = eta * continuation_factor;
        if (eta <= 0.0 || wider > scale || depth > 12) {
            return fail("the surface Green's function could not be converged (residual " + std::to_string(r) + ")");
        }
        if (!surface(energy, wider, scale, x, depth + 1)) return false;
        if (refine(b, x, 8)) return true;
        return fail("Newton's method did not converge from a larger imaginary part");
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
        const double threshold = settings_.tolerance * std::max(max_abs(x), max_abs(couplings));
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

    /// Newton steps on X while the residual falls. True when it ends within tolerance,
    /// or when it stalls (rounding) within `stall_tolerance`; X is the best iterate.
    bool refine(const ChainBlocks& b, MatrixXc& x, int steps) {
        double r = 0.0;
        if (!residual(b, x, r)) return false;
        MatrixXc candidate;
        bool stalled = false;
        for (int k = 0; k < steps && r > settings_.tolerance; ++k) {
            if (!newton_step(b, x, candidate)) return false;
            double r_new = 0.0;
            if (!residual(b, candidate, r_new)) return false;
            ++report_.newton_steps;
            if (!(r_new < r)) {
                stalled = true;
                break;
            }
            x.swap(candidate);
            stalled = r_new > 0.5 * r;
            r = r_new;
            if (stalled) break;
        }
        return r <= settings_.tolerance || (stalled && r <= stall_tolerance * settings_.tolerance);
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

    const Eigen::Ref<const MatrixXc>& h00_;
    const Eigen::Ref<const MatrixXc>& s00_;
    const Eigen::Ref<const MatrixXc>& h01_;
    const Eigen::Ref<const MatrixXc>& s01_;
    const DecimationSettings& settings_;
    DecimationReport& report_;
    const Index n_;
    MatrixXc lu_, q_, r_;
};

}  // namespace

DecimationReport lead_self_energy(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                  const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                  cdouble z, const DecimationSettings& settings, MatrixXc& sigma) {
    DecimationReport report;
    const Index n = h00.rows();
    sigma.resize(n, n);
    SurfaceSolver solver(h00, s00, h01, s01, settings, report);

    // Coupling factors at z itself.
    ChainBlocks at_z = solver.blocks(z);
    if (max_abs(at_z.m01) == 0.0 && max_abs(at_z.m10) == 0.0) {
        sigma.setZero();
        report.ok = true;
        return report;
    }

    const double eta = std::max(z.imag(), settings.eta);
    const double scale = std::max({max_abs(h00), max_abs(h01),
                                   std::abs(cdouble(z.real(), eta)) * std::max(max_abs(s00), max_abs(s01))});
    MatrixXc x;
    if (!solver.surface(z.real(), eta, scale, x)) return report;

    // sigma = M01 X^-1 M10 at z.
    MatrixXc lu = x;
    if (!solve(lu, at_z.m10)) {
        solver.fail("the surface Green's function is singular");
        return report;
    }
    product(at_z.m01, at_z.m10, sigma);
    if (!std::isfinite(max_abs(sigma))) {
        solver.fail("the self-energy is not finite");
        return report;
    }
    report.ok = true;
    return report;
}

}  // namespace kovra
