#include "core/lead_modes.hpp"

#include "core/block_factor.hpp"
#include "core/gemm.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <Eigen/SVD>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kovra::leads {

namespace {

using Index = Eigen::Index;

constexpr double pi = 3.141592653589793238462643383279502884;
/// |ln|lambda|| below which a mode propagates (|Im k| < min_err).
constexpr double propagating_log = 2.0 * pi * min_err;
/// At a real energy, a mode with propagating_log <= |ln|lambda|| below this decays so
/// slowly that the energy is within rounding of a band's extremum (|ln|lambda|| grows
/// like the square root of the distance): a band edge.
constexpr double edge_log = 1e-6;
/// A propagating mode slower than this times the coupling's 1-norm: a band edge.
constexpr double edge_velocity = 1e-6;
/// Reciprocal condition number of A10 from which the transfer matrix is formed; below
/// it the pencil goes to the QZ algorithm (rounding grows with the condition number).
constexpr double transfer_min_rcond = 1e-6;
/// Smallest over largest diagonal entry of the Cholesky factor of a group's Gram
/// matrix below which the group is linearly dependent (a band edge's Jordan pair).
constexpr double dependent_ratio = 1e-6;

lapack_complex_double* lp(cdouble* p) { return reinterpret_cast<lapack_complex_double*>(p); }
const cdouble& cx(const lapack_complex_double* p) { return *reinterpret_cast<const cdouble*>(p); }

// The eigenproblems are posed for mu = 1/lambda: a mode that decays outward has
// |mu| > 1. Undetermined eigenvalues (alpha = beta = 0) are not selected.
lapack_logical decaying_d(const double* re, const double* im) {
    return std::log(std::hypot(*re, *im)) > propagating_log;
}
lapack_logical decaying_z(const lapack_complex_double* w) { return std::log(std::abs(cx(w))) > propagating_log; }
lapack_logical decaying_gd(const double* ar, const double* ai, const double* b) {
    return std::log(std::hypot(*ar, *ai)) - std::log(std::abs(*b)) > propagating_log;
}
lapack_logical decaying_gz(const lapack_complex_double* a, const lapack_complex_double* b) {
    return std::log(std::abs(cx(a))) - std::log(std::abs(cx(b))) > propagating_log;
}

/// x reduced into (-1/2, 1/2].
double wrap(double x) { return x - std::ceil(x - 0.5); }

/// What the Schur step hands on.
struct Spectrum {
    std::vector<double> log_modulus;  ///< ln|lambda| of every eigenvalue (NaN: undetermined)
    std::vector<double> phase;        ///< arg lambda
    Index n_decaying = 0;
    MatrixXc basis;                   ///< 2nb x n_decaying: the decaying subspace (when asked for)
    MatrixXc vectors;                 ///< 2nb x m: the propagating eigenvectors (psi_0; psi_1)
    std::vector<cdouble> lambda;      ///< their Bloch factors
};

/// Record mu = alpha / beta (beta = 1 for a standard problem) as lambda = 1/mu.
void record(Spectrum& sp, cdouble alpha, double beta_abs, cdouble beta) {
    const double la = std::log(std::abs(alpha)), lb = std::log(beta_abs);
    sp.log_modulus.push_back(lb - la);
    sp.phase.push_back(std::arg(beta) - std::arg(alpha));
}

bool propagating(const Spectrum& sp, std::size_t j) { return std::abs(sp.log_modulus[j]) < propagating_log; }

/// ok, or the status of a Schur driver's info (n: the order).
ModeStatus schur_status(lapack_int info, lapack_int n) {
    if (info == 0) return ModeStatus::ok;
    if (info == n + 2) return ModeStatus::ambiguous;  // rounding moved a mode across the tolerance
    return ModeStatus::no_convergence;
}

/// The real eigenvectors of a real Schur step (pairs as real and imaginary parts, the
/// eigenvalue of positive imaginary part first) as complex columns, selected positions.
void unpack_real(const MatrixXr& x, const std::vector<double>& wi, const std::vector<char>& chosen, MatrixXc& out) {
    out.resize(x.rows(), x.cols());
    Index c = 0;
    for (std::size_t j = 0; j < wi.size(); ++j) {
        if (!chosen[j]) continue;
        if (wi[j] == 0.0) {
            out.col(c) = x.col(c).cast<cdouble>();
            ++c;
        } else {
            out.col(c) = x.col(c).cast<cdouble>() + cdouble(0, 1) * x.col(c + 1).cast<cdouble>();
            out.col(c + 1) = out.col(c).conjugate();
            c += 2;
            ++j;
        }
    }
}

/// LU of a with the reciprocal condition number in the 1-norm (0 when singular).
template <class T>
double factor_rcond(MatrixX<T>& a, std::vector<lapack_int>& ipiv) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    const double anorm = a.cwiseAbs().colwise().sum().maxCoeff();
    ipiv.assign(static_cast<std::size_t>(n), 0);
    double rcond = 0.0;
    if constexpr (std::is_same_v<T, double>) {
        if (LAPACKE_dgetrf(LAPACK_COL_MAJOR, n, n, a.data(), n, ipiv.data()) != 0) return 0.0;
        if (LAPACKE_dgecon(LAPACK_COL_MAJOR, '1', n, a.data(), n, anorm, &rcond) != 0) return 0.0;
    } else {
        if (LAPACKE_zgetrf(LAPACK_COL_MAJOR, n, n, lp(a.data()), n, ipiv.data()) != 0) return 0.0;
        if (LAPACKE_zgecon(LAPACK_COL_MAJOR, '1', n, lp(a.data()), n, anorm, &rcond) != 0) return 0.0;
    }
    return std::isfinite(rcond) ? rcond : 0.0;
}

/// The transfer matrix route (real or complex): false in `used` when A10 is too badly
/// conditioned to be inverted.
template <class T>
ModeStatus transfer_route(const MatrixX<T>& a00, const MatrixX<T>& a01, const MatrixX<T>& a10, bool want_basis,
                          Spectrum& sp, bool& used) {
    const Index n = a00.rows(), n2 = 2 * n;
    const lapack_int N2 = static_cast<lapack_int>(n2);
    MatrixX<T> lu = a10;
    std::vector<lapack_int> ipiv;
    used = factor_rcond(lu, ipiv) >= transfer_min_rcond;
    if (!used) return ModeStatus::ok;
    MatrixX<T> m(n2, n2);
    {
        MatrixX<T> rhs(n, n2);
        rhs.leftCols(n) = a00;
        rhs.rightCols(n) = a01;
        lapack_int info;
        if constexpr (std::is_same_v<T, double>)
            info = LAPACKE_dgetrs(LAPACK_COL_MAJOR, 'N', static_cast<lapack_int>(n), N2, lu.data(),
                                  static_cast<lapack_int>(n), ipiv.data(), rhs.data(), static_cast<lapack_int>(n));
        else
            info = LAPACKE_zgetrs(LAPACK_COL_MAJOR, 'N', static_cast<lapack_int>(n), N2, lp(lu.data()),
                                  static_cast<lapack_int>(n), ipiv.data(), lp(rhs.data()), static_cast<lapack_int>(n));
        if (info != 0) return ModeStatus::no_convergence;
        m.topRows(n) = -rhs;
        m.bottomLeftCorner(n, n).setIdentity();
        m.bottomRightCorner(n, n).setZero();
    }
    MatrixX<T> z(n2, n2);
    lapack_int sdim = 0;
    std::vector<char> chosen(static_cast<std::size_t>(n2), 0);
    std::vector<lapack_logical> select(static_cast<std::size_t>(n2), 0);
    lapack_int m_prop = 0;
    if constexpr (std::is_same_v<T, double>) {
        std::vector<double> wr(static_cast<std::size_t>(n2)), wi(static_cast<std::size_t>(n2));
        const lapack_int info = LAPACKE_dgees(LAPACK_COL_MAJOR, 'V', 'S', decaying_d, N2, m.data(), N2, &sdim,
                                              wr.data(), wi.data(), z.data(), N2);
        const ModeStatus st = schur_status(info, N2);
        if (st != ModeStatus::ok) return st;
        for (std::size_t j = 0; j < wr.size(); ++j) {
            record(sp, cdouble(wr[j], wi[j]), 1.0, cdouble(1.0));
            if (propagating(sp, j)) {
                chosen[j] = select[j] = 1;
                ++m_prop;
            }
        }
        if (m_prop > 0) {
            MatrixXr x = MatrixXr::Zero(n2, m_prop);  // LAPACKE checks it for NaN before it is filled
            lapack_int used_cols = 0;
            double unused = 0;
            if (LAPACKE_dtrevc(LAPACK_COL_MAJOR, 'R', 'S', select.data(), N2, m.data(), N2, &unused, 1, x.data(),
                               N2, m_prop, &used_cols) != 0)
                return ModeStatus::no_convergence;
            MatrixXr back;
            multiply<double>(z, x, back);
            unpack_real(back, wi, chosen, sp.vectors);
        }
        if (want_basis) sp.basis = z.leftCols(sdim).template cast<cdouble>();
    } else {
        std::vector<cdouble> w(static_cast<std::size_t>(n2));
        const lapack_int info = LAPACKE_zgees(LAPACK_COL_MAJOR, 'V', 'S', decaying_z, N2, lp(m.data()), N2, &sdim,
                                              lp(w.data()), lp(z.data()), N2);
        const ModeStatus st = schur_status(info, N2);
        if (st != ModeStatus::ok) return st;
        for (std::size_t j = 0; j < w.size(); ++j) {
            record(sp, w[j], 1.0, cdouble(1.0));
            if (propagating(sp, j)) {
                chosen[j] = select[j] = 1;
                ++m_prop;
            }
        }
        if (m_prop > 0) {
            MatrixXc x = MatrixXc::Zero(n2, m_prop);  // LAPACKE checks it for NaN before it is filled
            lapack_int used_cols = 0;
            cdouble unused = 0;
            if (LAPACKE_ztrevc(LAPACK_COL_MAJOR, 'R', 'S', select.data(), N2, lp(m.data()), N2, lp(&unused), 1,
                               lp(x.data()), N2, m_prop, &used_cols) != 0)
                return ModeStatus::no_convergence;
            multiply<cdouble>(z, x, sp.vectors);
        }
        if (want_basis) sp.basis = z.leftCols(sdim);
    }
    sp.n_decaying = sdim;
    for (std::size_t j = 0; j < chosen.size(); ++j)
        if (chosen[j]) sp.lambda.push_back(std::polar(std::exp(sp.log_modulus[j]), sp.phase[j]));
    return ModeStatus::ok;
}

/// The QZ route (real or complex) on the pencil B v = mu A v, A = [0 I; -A10 -A00],
/// B = [I 0; 0 A01].
template <class T>
ModeStatus pencil_route(const MatrixX<T>& a00, const MatrixX<T>& a01, const MatrixX<T>& a10, bool want_basis,
                        Spectrum& sp) {
    const Index n = a00.rows(), n2 = 2 * n;
    const lapack_int N2 = static_cast<lapack_int>(n2);
    MatrixX<T> a = MatrixX<T>::Zero(n2, n2), b = MatrixX<T>::Zero(n2, n2);
    a.topRightCorner(n, n).setIdentity();
    a.bottomLeftCorner(n, n) = -a10;
    a.bottomRightCorner(n, n) = -a00;
    b.topLeftCorner(n, n).setIdentity();
    b.bottomRightCorner(n, n) = a01;
    MatrixX<T> z(n2, n2);
    lapack_int sdim = 0;
    std::vector<char> chosen(static_cast<std::size_t>(n2), 0);
    std::vector<lapack_logical> select(static_cast<std::size_t>(n2), 0);
    lapack_int m_prop = 0;
    if constexpr (std::is_same_v<T, double>) {
        std::vector<double> ar(static_cast<std::size_t>(n2)), ai(static_cast<std::size_t>(n2)),
            be(static_cast<std::size_t>(n2));
        double unused = 0;
        const lapack_int info = LAPACKE_dgges(LAPACK_COL_MAJOR, 'N', 'V', 'S', decaying_gd, N2, b.data(), N2, a.data(),
                                              N2, &sdim, ar.data(), ai.data(), be.data(), &unused, 1, z.data(), N2);
        const ModeStatus st = schur_status(info, N2);
        if (st != ModeStatus::ok) return st;
        for (std::size_t j = 0; j < ar.size(); ++j) {
            record(sp, cdouble(ar[j], ai[j]), std::abs(be[j]), cdouble(be[j]));
            if (propagating(sp, j)) {
                chosen[j] = select[j] = 1;
                ++m_prop;
            }
        }
        if (m_prop > 0) {
            MatrixXr x = MatrixXr::Zero(n2, m_prop);  // LAPACKE checks it for NaN before it is filled
            lapack_int used_cols = 0;
            if (LAPACKE_dtgevc(LAPACK_COL_MAJOR, 'R', 'S', select.data(), N2, b.data(), N2, a.data(), N2, &unused, 1,
                               x.data(), N2, m_prop, &used_cols) != 0)
                return ModeStatus::no_convergence;
            MatrixXr back;
            multiply<double>(z, x, back);
            unpack_real(back, ai, chosen, sp.vectors);
        }
        if (want_basis) sp.basis = z.leftCols(sdim).template cast<cdouble>();
    } else {
        std::vector<cdouble> al(static_cast<std::size_t>(n2)), be(static_cast<std::size_t>(n2));
        cdouble unused = 0;
        const lapack_int info =
            LAPACKE_zgges(LAPACK_COL_MAJOR, 'N', 'V', 'S', decaying_gz, N2, lp(b.data()), N2, lp(a.data()), N2, &sdim,
                          lp(al.data()), lp(be.data()), lp(&unused), 1, lp(z.data()), N2);
        const ModeStatus st = schur_status(info, N2);
        if (st != ModeStatus::ok) return st;
        for (std::size_t j = 0; j < al.size(); ++j) {
            record(sp, al[j], std::abs(be[j]), be[j]);
            if (propagating(sp, j)) {
                chosen[j] = select[j] = 1;
                ++m_prop;
            }
        }
        if (m_prop > 0) {
            MatrixXc x = MatrixXc::Zero(n2, m_prop);  // LAPACKE checks it for NaN before it is filled
            lapack_int used_cols = 0;
            if (LAPACKE_ztgevc(LAPACK_COL_MAJOR, 'R', 'S', select.data(), N2, lp(b.data()), N2, lp(a.data()), N2,
                               lp(&unused), 1, lp(x.data()), N2, m_prop, &used_cols) != 0)
                return ModeStatus::no_convergence;
            multiply<cdouble>(z, x, sp.vectors);
        }
        if (want_basis) sp.basis = z.leftCols(sdim);
    }
    sp.n_decaying = sdim;
    for (std::size_t j = 0; j < chosen.size(); ++j) {
        if (std::isnan(sp.log_modulus[j])) return ModeStatus::singular_pencil;
        if (chosen[j]) sp.lambda.push_back(std::polar(std::exp(sp.log_modulus[j]), sp.phase[j]));
    }
    return ModeStatus::ok;
}

/// Groups of one Bloch factor among wave vectors sorted ascending: runs within min_err
/// of their first member, the last run joined to the first when they meet across
/// k = +-1/2. Each group as positions into the sorted list.
std::vector<std::vector<Index>> groups(const std::vector<double>& k) {
    std::vector<std::vector<Index>> out;
    const auto m = static_cast<Index>(k.size());
    for (Index j = 0; j < m;) {
        std::vector<Index> g{j};
        Index i = j + 1;
        while (i < m && k[static_cast<std::size_t>(i)] - k[static_cast<std::size_t>(j)] < min_err) g.push_back(i++);
        out.push_back(std::move(g));
        j = i;
    }
    if (out.size() > 1 && k.front() + 1.0 - k[static_cast<std::size_t>(out.back().front())] < min_err) {
        out.front().insert(out.front().end(), out.back().begin(), out.back().end());
        out.pop_back();
    }
    return out;
}

}  // namespace

MatrixXc bloch_sum(const MatrixXc& x00, const MatrixXc& x01, cdouble k) {
    const cdouble p = std::exp(cdouble(0.0, 2.0 * pi) * k);
    const MatrixXc scaled = p * x01;
    return x00 + scaled + scaled.adjoint();
}

std::vector<Eigen::Index> LeadModes::outgoing() const {
    std::vector<Index> out;
    for (Index a = 0; a < velocity.size(); ++a)
        if (velocity[a] > 0) out.push_back(a);
    return out;
}

std::vector<Eigen::Index> LeadModes::incoming() const {
    std::vector<Index> out;
    for (Index a = 0; a < velocity.size(); ++a)
        if (velocity[a] < 0) out.push_back(a);
    return out;
}

ModeStatus lead_modes(const MatrixXc& h00, const MatrixXc& s00, const MatrixXc& h01, const MatrixXc& s01,
                      cdouble energy, bool real, bool decaying, LeadModes& out) {
    const Index nb = h00.rows();
    out = LeadModes();
    out.u0.resize(nb, 0);
    out.u1.resize(nb, 0);
    out.d0.resize(nb, 0);
    out.d1.resize(nb, 0);
    if (nb == 0) return ModeStatus::ok;
    const MatrixXc a00 = h00 - energy * s00;
    const MatrixXc a01 = h01 - energy * s01;
    const MatrixXc a10 = h01.adjoint() - energy * s01.adjoint();

    Spectrum sp;
    ModeStatus status;
    bool used = false;
    if (real) {
        const MatrixXr r00 = a00.real(), r01 = a01.real(), r10 = a10.real();
        status = transfer_route<double>(r00, r01, r10, decaying, sp, used);
        if (status == ModeStatus::ok && !used) status = pencil_route<double>(r00, r01, r10, decaying, sp);
    } else {
        status = transfer_route<cdouble>(a00, a01, a10, decaying, sp, used);
        if (status == ModeStatus::ok && !used) status = pencil_route<cdouble>(a00, a01, a10, decaying, sp);
    }
    if (status != ModeStatus::ok) return status;

    // A real energy with a mode just off the unit circle lies within rounding of a band's
    // extremum.
    if (energy.imag() == 0.0) {
        for (std::size_t j = 0; j < sp.log_modulus.size(); ++j) {
            const double l = std::abs(sp.log_modulus[j]);
            if (l >= propagating_log && l < edge_log) {
                out.edge_k = wrap(sp.phase[j] / (2.0 * pi));
                return ModeStatus::band_edge;
            }
        }
    }

    const auto m = static_cast<Index>(sp.lambda.size());
    std::vector<double> k0(static_cast<std::size_t>(m));
    for (Index a = 0; a < m; ++a) k0[static_cast<std::size_t>(a)] = wrap(std::arg(sp.lambda[static_cast<std::size_t>(a)]) / (2.0 * pi));
    std::vector<Index> order(static_cast<std::size_t>(m));
    std::iota(order.begin(), order.end(), Index(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](Index x, Index y) { return k0[static_cast<std::size_t>(x)] < k0[static_cast<std::size_t>(y)]; });
    MatrixXc x0(nb, m), x1(nb, m);
    std::vector<double> ks(static_cast<std::size_t>(m));
    Eigen::VectorXcd lam(m);
    for (Index a = 0; a < m; ++a) {
        const Index p = order[static_cast<std::size_t>(a)];
        x0.col(a) = sp.vectors.col(p).head(nb);
        x1.col(a) = sp.vectors.col(p).tail(nb);
        ks[static_cast<std::size_t>(a)] = k0[static_cast<std::size_t>(p)];
        lam[a] = sp.lambda[static_cast<std::size_t>(p)];
    }

    // Flux and overlap forms of the modes: J = i (X0^H A01 X1 - X1^H A10 X0) and
    // G = X0^H S00 X0 + X0^H S01 X1 + X1^H S01^H X0 (G = u^H S(k) u on a mode), from the
    // products A01 X1, S01 X1 and S00 X0 (the last two only where S is not the unit).
    // X1^H A10 X0 = (A01 X1)^H X0 - 2i Im E (S01 X1)^H X0.
    MatrixXc p01, q01, q00;
    multiply<cdouble>(a01, x1, p01);
    const bool s01_zero = (s01.array() == cdouble(0)).all();
    const bool s00_unit = s00.isIdentity(0.0);
    if (!s01_zero) multiply<cdouble>(s01, x1, q01);
    if (!s00_unit) multiply<cdouble>(s00, x0, q00);
    const double hop_norm = a01.cwiseAbs().colwise().sum().maxCoeff();
    const double v_min = edge_velocity * hop_norm;
    Eigen::VectorXd vel(m);
    for (const std::vector<Index>& g : groups(ks)) {
        const auto n = static_cast<Index>(g.size());
        MatrixXc c0(nb, n), c1(nb, n), cp(nb, n), cq(nb, n), cs(nb, n);
        for (Index i = 0; i < n; ++i) {
            const Index a = g[static_cast<std::size_t>(i)];
            c0.col(i) = x0.col(a);
            c1.col(i) = x1.col(a);
            cp.col(i) = p01.col(a);
            cq.col(i) = s01_zero ? Eigen::VectorXcd::Zero(nb) : Eigen::VectorXcd(q01.col(a));
            cs.col(i) = s00_unit ? Eigen::VectorXcd(x0.col(a)) : Eigen::VectorXcd(q00.col(a));
        }
        MatrixXc back = cp.adjoint() * c0;
        if (energy.imag() != 0.0 && !s01_zero) back -= cdouble(0, 2.0 * energy.imag()) * (cq.adjoint() * c0);
        MatrixXc flux = cdouble(0, 1) * (c0.adjoint() * cp - back);
        flux = (0.5 * (flux + flux.adjoint())).eval();
        MatrixXc gram = c0.adjoint() * cs;
        if (!s01_zero) gram += c0.adjoint() * cq + cq.adjoint() * c0;
        gram = (0.5 * (gram + gram.adjoint())).eval();

        // Orthonormal in the overlap, the flux form diagonal: flux w = v gram w.
        Eigen::LLT<MatrixXc> llt(gram);
        const double edge_here = ks[static_cast<std::size_t>(g.front())];
        if (llt.info() != Eigen::Success) {
            out.edge_k = edge_here;
            return ModeStatus::band_edge;
        }
        const MatrixXc l = llt.matrixL();
        const Eigen::VectorXd d = l.diagonal().real();
        if (!(d.minCoeff() > dependent_ratio * d.maxCoeff())) {
            out.edge_k = edge_here;
            return ModeStatus::band_edge;
        }
        MatrixXc w;
        Eigen::VectorXd v;
        if (n == 1) {
            v = flux.real() / gram(0, 0).real();
            w = MatrixXc::Constant(1, 1, cdouble(1.0 / d[0]));
        } else {
            const auto lower = l.triangularView<Eigen::Lower>();
            MatrixXc c = lower.solve(lower.solve(flux).adjoint()).adjoint();  // L^-1 J L^-H
            Eigen::SelfAdjointEigenSolver<MatrixXc> eig(0.5 * (c + c.adjoint()));
            v = eig.eigenvalues();
            w = lower.adjoint().solve(eig.eigenvectors());  // L^-H Y
            // The Bloch factor of each new mode: diag(W^-1 Lambda W), W^-1 = Y^H L^H.
            const MatrixXc winv = eig.eigenvectors().adjoint() * l.adjoint();
            Eigen::VectorXcd lg(n);
            for (Index i = 0; i < n; ++i) lg[i] = lam[g[static_cast<std::size_t>(i)]];
            const MatrixXc rotated = winv * lg.asDiagonal() * w;
            for (Index i = 0; i < n; ++i) {
                const Index a = g[static_cast<std::size_t>(i)];
                lam[a] = rotated(i, i);
                ks[static_cast<std::size_t>(a)] = wrap(std::arg(lam[a]) / (2.0 * pi));
            }
        }
        const MatrixXc n0 = c0 * w, n1 = c1 * w;
        for (Index i = 0; i < n; ++i) {
            const Index a = g[static_cast<std::size_t>(i)];
            x0.col(a) = n0.col(i);
            x1.col(a) = n1.col(i);
            vel[a] = v[i];
            if (!(std::abs(v[i]) >= v_min)) {
                out.edge_k = ks[static_cast<std::size_t>(a)];
                return ModeStatus::band_edge;
            }
        }
    }

    // Ascending wave vector (a group's modes may have moved within it).
    std::iota(order.begin(), order.end(), Index(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](Index x, Index y) { return ks[static_cast<std::size_t>(x)] < ks[static_cast<std::size_t>(y)]; });
    out.k.resize(m);
    out.lambda.resize(m);
    out.velocity.resize(m);
    out.u0.resize(nb, m);
    out.u1.resize(nb, m);
    for (Index a = 0; a < m; ++a) {
        const Index p = order[static_cast<std::size_t>(a)];
        out.k[a] = ks[static_cast<std::size_t>(p)];
        out.lambda[a] = lam[p];
        out.velocity[a] = vel[p];
        out.u0.col(a) = x0.col(p);
        out.u1.col(a) = x1.col(p);
    }
    if (decaying) {
        out.d0 = sp.basis.topRows(nb);
        out.d1 = sp.basis.bottomRows(nb);
        // Every layer-0 amplitude is matched by exactly one outgoing solution.
        if (sp.n_decaying + static_cast<Index>(out.outgoing().size()) != nb) return ModeStatus::singular_pencil;
    }
    return ModeStatus::ok;
}

const char* describe(ModeStatus status) {
    switch (status) {
        case ModeStatus::ok:
            return "ok";
        case ModeStatus::no_convergence:
            return "the Schur decomposition of the lead's transfer problem did not converge";
        case ModeStatus::ambiguous:
            return "a mode lies on the tolerance between propagating and evanescent (|Im k| = 1e-8)";
        case ModeStatus::singular_pencil:
            return "the lead's equations do not determine its modes at this energy (a singular pencil)";
        case ModeStatus::band_edge:
            return "the energy lies on a band edge of the lead";
    }
    return "unknown";
}

// =======================================================================================
// Modes in the coupling's reduced space
// =======================================================================================

namespace {

using Index = Eigen::Index;

template <class Derived>
double max_modulus(const Eigen::MatrixBase<Derived>& m) {
    return m.size() == 0 ? 0.0 : m.cwiseAbs().maxCoeff();
}

bool all_real(const Eigen::Ref<const MatrixXc>& m) {
    for (Index j = 0; j < m.cols(); ++j)
        for (Index i = 0; i < m.rows(); ++i)
            if (m(i, j).imag() != 0.0) return false;
    return true;
}

template <class T>
MatrixX<T> narrow(const Eigen::Ref<const MatrixXc>& m);
template <>
MatrixXr narrow<double>(const Eigen::Ref<const MatrixXc>& m) {
    return m.real();
}
template <>
MatrixXc narrow<cdouble>(const Eigen::Ref<const MatrixXc>& m) {
    return m;
}
template <class T>
T narrow_scalar(cdouble x);
template <>
double narrow_scalar<double>(cdouble x) {
    return x.real();
}
template <>
cdouble narrow_scalar<cdouble>(cdouble x) {
    return x;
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

template <class T>
void factor_coupling(const MatrixX<T>& x, Factored<T>& f) {
    const Index n = x.rows();
    std::vector<Index> rows, cols;
    for (Index j = 0; j < n; ++j)
        if (max_modulus(x.col(j)) > 0.0) cols.push_back(j);
    for (Index i = 0; i < n; ++i)
        if (max_modulus(x.row(i)) > 0.0) rows.push_back(i);
    f.selected.clear();
    f.scale = 1.0;
    if (cols.empty()) {
        f.l.resize(n, 0);
        f.r.resize(n, 0);
        return;
    }
    const Index k = static_cast<Index>(cols.size());
    if (rows.size() == cols.size()) {
        BlockFactor<T> lu;
        if (lu.factor(MatrixX<T>(x(rows, cols)), false) && lu.pivot_ratio() < 1e10) {
            f.scale = std::sqrt(max_modulus(x));
            f.selected = cols;
            f.l = x(Eigen::all, cols) / f.scale;
            f.r = MatrixX<T>::Zero(n, k);
            for (Index c = 0; c < k; ++c) f.r(cols[static_cast<std::size_t>(c)], c) = T(f.scale);
            return;
        }
    }
    Eigen::BDCSVD<MatrixX<T>> svd(MatrixX<T>(x(rows, cols)), Eigen::ComputeThinU | Eigen::ComputeThinV);
    const auto& s = svd.singularValues();
    Index rank = 0;
    while (rank < s.size() && s(rank) > 1e-13 * s(0)) ++rank;
    f.l = MatrixX<T>::Zero(n, rank);
    f.r = MatrixX<T>::Zero(n, rank);
    for (Index c = 0; c < rank; ++c) {
        const double root = std::sqrt(s(c));
        for (std::size_t i = 0; i < rows.size(); ++i)
            f.l(rows[i], c) = svd.matrixU()(static_cast<Index>(i), c) * root;
        for (std::size_t i = 0; i < cols.size(); ++i)
            f.r(cols[i], c) = svd.matrixV()(static_cast<Index>(i), c) * root;
    }
}

/// y = R^H m for the right factor of a coupling (a gather where R selects).
template <class T>
void right_adjoint_times(const Factored<T>& f, const MatrixX<T>& m, MatrixX<T>& y) {
    if (!f.selected.empty())
        y = m(f.selected, Eigen::all) * T(f.scale);
    else
        gemm<T>(T(1), f.r, Op::C, m, Op::N, T(0), y);
}

lapack_complex_double* zp(cdouble* p) { return reinterpret_cast<lapack_complex_double*>(p); }

// ---- Schur forms, real and complex: decomposition, reordering, eigenvectors ----------

lapack_int schur(MatrixXr& t, MatrixXr& z, VectorXc& w) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    std::vector<double> wr(static_cast<std::size_t>(n)), wi(static_cast<std::size_t>(n));
    z.resize(n, n);
    lapack_int sdim = 0;
    const lapack_int info = LAPACKE_dgees(LAPACK_COL_MAJOR, 'V', 'N', nullptr, n, t.data(), t.outerStride(), &sdim,
                                          wr.data(), wi.data(), z.data(), z.outerStride());
    w.resize(n);
    for (lapack_int j = 0; j < n; ++j)
        w(j) = cdouble(wr[static_cast<std::size_t>(j)], wi[static_cast<std::size_t>(j)]);
    return info;
}

lapack_int schur(MatrixXc& t, MatrixXc& z, VectorXc& w) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    z.resize(n, n);
    w.resize(n);
    lapack_int sdim = 0;
    return LAPACKE_zgees(LAPACK_COL_MAJOR, 'V', 'N', nullptr, n, zp(t.data()), t.outerStride(), &sdim, zp(w.data()),
                         zp(z.data()), z.outerStride());
}

/// Move the selected eigenvalues to the leading block (m of them); w in the new order.
lapack_int reorder(const std::vector<lapack_logical>& select, MatrixXr& t, MatrixXr& z, VectorXc& w, lapack_int& m) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    std::vector<double> wr(static_cast<std::size_t>(n)), wi(static_cast<std::size_t>(n));
    double s = 0.0, sep = 0.0;
    // The workspace given outright: LAPACKE's own query path for job 'N' passes dtrsen an
    // integer workspace it never allocated.
    std::vector<double> work(static_cast<std::size_t>(std::max<lapack_int>(n, 1)));
    lapack_int iwork = 0;
    const lapack_int info = LAPACKE_dtrsen_work(LAPACK_COL_MAJOR, 'N', 'V', select.data(), n, t.data(),
                                                t.outerStride(), z.data(), z.outerStride(), wr.data(), wi.data(), &m,
                                                &s, &sep, work.data(), static_cast<lapack_int>(work.size()), &iwork, 1);
    for (lapack_int j = 0; j < n; ++j)
        w(j) = cdouble(wr[static_cast<std::size_t>(j)], wi[static_cast<std::size_t>(j)]);
    return info;
}

lapack_int reorder(const std::vector<lapack_logical>& select, MatrixXc& t, MatrixXc& z, VectorXc& w, lapack_int& m) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    double s = 0.0, sep = 0.0;
    std::vector<cdouble> work(static_cast<std::size_t>(std::max<lapack_int>(n, 1)));
    return LAPACKE_ztrsen_work(LAPACK_COL_MAJOR, 'N', 'V', select.data(), n, zp(t.data()), t.outerStride(),
                               zp(z.data()), z.outerStride(), zp(w.data()), &m, &s, &sep, zp(work.data()),
                               static_cast<lapack_int>(work.size()));
}

/// Eigenvectors, in the Schur form's own coordinates, of the eigenvalues at `positions`
/// of a quasi-triangular real Schur form: columns of x, complex.
lapack_int triangular_eigenvectors(const MatrixXr& t, const VectorXc& w, const std::vector<Index>& positions,
                                   MatrixXc& x) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    std::vector<lapack_logical> select(static_cast<std::size_t>(n), 0);
    for (Index p : positions) select[static_cast<std::size_t>(p)] = 1;
    // A conjugate pair comes as two real columns (real and imaginary part of the vector
    // of its first member, whose imaginary part is positive), computed once for both.
    std::vector<Index> first_column(static_cast<std::size_t>(n), -1);
    lapack_int columns = 0;
    for (lapack_int j = 0; j < n; ++j) {
        const auto J = static_cast<std::size_t>(j);
        if (w(j).imag() > 0.0 && j + 1 < n) {
            if (select[J] || select[J + 1]) {
                first_column[J] = first_column[J + 1] = columns;
                columns += 2;
            }
            ++j;
        } else if (select[J]) {
            first_column[J] = columns++;
        }
    }
    x.resize(n, static_cast<Index>(positions.size()));
    if (columns == 0) return 0;
    // The _work drivers: the plain ones check the output array for NaN before LAPACK
    // fills it, and fail on whatever the fresh memory holds.
    MatrixXr vr(n, columns);
    std::vector<double> work(3 * static_cast<std::size_t>(n));
    lapack_int used = 0;
    double unused = 0.0;
    const lapack_int info =
        LAPACKE_dtrevc_work(LAPACK_COL_MAJOR, 'R', 'S', select.data(), n, t.data(), t.outerStride(), &unused, 1,
                            vr.data(), vr.outerStride(), columns, &used, work.data());
    if (info != 0) return info;
    for (std::size_t a = 0; a < positions.size(); ++a) {
        const Index p = positions[a];
        const Index col = first_column[static_cast<std::size_t>(p)];
        if (w(p).imag() == 0.0) {
            x.col(static_cast<Index>(a)) = vr.col(col).cast<cdouble>();
        } else {
            const double sign = w(p).imag() > 0.0 ? 1.0 : -1.0;
            for (Index r = 0; r < n; ++r) x(r, static_cast<Index>(a)) = cdouble(vr(r, col), sign * vr(r, col + 1));
        }
    }
    return 0;
}

lapack_int triangular_eigenvectors(const MatrixXc& t, const VectorXc&, const std::vector<Index>& positions,
                                   MatrixXc& x) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    std::vector<lapack_logical> select(static_cast<std::size_t>(n), 0);
    for (Index p : positions) select[static_cast<std::size_t>(p)] = 1;
    const lapack_int columns = static_cast<lapack_int>(positions.size());
    x.resize(n, columns);
    if (columns == 0) return 0;
    MatrixXc copy = t;  // ztrevc scales the diagonal of t in place and restores it
    std::vector<cdouble> work(2 * static_cast<std::size_t>(n));
    std::vector<double> rwork(static_cast<std::size_t>(n));
    lapack_int used = 0;
    cdouble unused = 0.0;
    return LAPACKE_ztrevc_work(LAPACK_COL_MAJOR, 'R', 'S', select.data(), n, zp(copy.data()), copy.outerStride(),
                               zp(&unused), 1, zp(x.data()), x.outerStride(), columns, &used, zp(work.data()),
                               rwork.data());
}

/** T = (M1 - c M2)^-1 M2 from G = [R^H; Q^H] A'^-1 [L P] (see the class comment):
 *  M2 = [-G_RL, c G_RP; -G_QL, c G_QP - I] and M1 - c M2 = [I, d G_RP; 0, S] with
 *  d = 1 - c^2, S = c I + d G_QP, so only S is solved with (nothing at c = +-1).
 *  False when S is singular; `pivot_ratio` receives S's. */
template <class T>
bool transfer_matrix(const MatrixX<T>& g, Index ka, Index kb, double c, MatrixX<T>& t, double& pivot_ratio) {
    const Index nn = ka + kb;
    t.resize(nn, nn);
    MatrixX<T> bottom(kb, nn);
    bottom.leftCols(ka) = -g.bottomLeftCorner(kb, ka);
    bottom.rightCols(kb) = T(c) * g.bottomRightCorner(kb, kb);
    bottom.rightCols(kb).diagonal().array() -= T(1);
    MatrixX<T> top(ka, nn);
    top.leftCols(ka) = -g.topLeftCorner(ka, ka);
    top.rightCols(kb) = T(c) * g.topRightCorner(ka, kb);
    const double d = 1.0 - c * c;
    pivot_ratio = 1.0;
    if (d == 0.0) {
        bottom *= T(c);  // S = c I, and 1 / c = c
    } else {
        MatrixX<T> s = T(d) * g.bottomRightCorner(kb, kb);
        s.diagonal().array() += T(c);
        BlockFactor<T> lu;
        if (!lu.factor(std::move(s), false)) return false;
        pivot_ratio = lu.pivot_ratio();
        lu.solve(bottom);
        const MatrixX<T> g_rp = g.topRightCorner(ka, kb);
        gemm<T>(T(-d), g_rp, Op::N, bottom, Op::N, T(1), top);
    }
    t.topRows(ka) = top;
    t.bottomRows(kb) = bottom;
    return true;
}

/// lambda from an eigenvalue nu = 1 / (lambda - c) of the transfer matrix.
cdouble lambda_of(cdouble nu, double c) {
    if (nu == 0.0) return cdouble(HUGE_VAL, 0.0);
    return c + 1.0 / nu;
}

/// Pivot ratios (largest over smallest modulus) of A' and S: a stabiliser below the first
/// is taken at once, one above the second never.
constexpr double stabiliser_accept = 1e6;
constexpr double stabiliser_reject = 1e14;

}  // namespace

const char* describe(AnalysisStatus status) {
    switch (status) {
        case AnalysisStatus::ok:
            return "ok";
        case AnalysisStatus::band_edge:
            return "a band edge of the lead (a propagating mode of zero velocity)";
        case AnalysisStatus::no_convergence:
            return "the Schur decomposition of the lead's transfer matrix did not converge";
        case AnalysisStatus::singular:
            return "the lead's transfer problem has no well-conditioned form at this energy";
        case AnalysisStatus::inconsistent:
            return "the lead's decaying and outgoing modes do not span its coupled orbitals";
    }
    return "unknown";
}

AnalysisStatus ModeAnalysis::analyse(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                     const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                     cdouble z, bool real_axis, const ModeTolerances& tolerances) {
    n_ = h00.rows();
    real_axis_ = real_axis;
    z_ = real_axis ? cdouble(z.real(), 0.0) : z;
    s00_ = s00;
    s01_ = s01;
    lambda_.resize(0);
    kind_.clear();
    propagating_.clear();
    propagating_states_.resize(2 * n_, 0);
    current_.resize(0);
    outgoing_basis_.resize(0, 0);
    ka_ = kb_ = 0;
    pivot_ratio_ = 1.0;
    const bool real = z_.imag() == 0.0 && all_real(h00) && all_real(s00) && all_real(h01) && all_real(s01);
    return real ? run<double>(h00, s00, h01, s01, tolerances) : run<cdouble>(h00, s00, h01, s01, tolerances);
}

template <class T>
AnalysisStatus ModeAnalysis::run(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                 const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                 const ModeTolerances& tolerances) {
    const T e = narrow_scalar<T>(z_);
    const T e_conj = narrow_scalar<T>(std::conj(z_));
    const MatrixX<T> s01_t = narrow<T>(s01);
    const MatrixX<T> h01_t = narrow<T>(h01);
    const MatrixX<T> a = narrow<T>(h00) - e * narrow<T>(s00);
    const MatrixX<T> b = h01_t - e * s01_t;
    // The inward coupling C = H10 - z S10; on the real axis C = B^H, and P = R, Q = L.
    Factored<T> out, in;
    factor_coupling(b, out);
    MatrixX<T> cmat;
    if (real_axis_) {
        cmat = b.adjoint();
        in.l = out.r;
        in.r = out.l;
    } else {
        cmat = (h01_t - e_conj * s01_t).adjoint();
        factor_coupling(cmat, in);
    }
    ka_ = out.l.cols();
    kb_ = in.l.cols();
    l_ = out.l.template cast<cdouble>();
    p_ = in.l.template cast<cdouble>();
    q_ = in.r.template cast<cdouble>();
    if (ka_ == 0 || kb_ == 0) {
        // No coupling: no modes reach the device, no self-energy.
        outgoing_basis_.resize(ka_ + kb_, 0);
        return AnalysisStatus::ok;
    }

    // The stabiliser: A' = A + c (B + C) regular and, for c other than +-1, S too.
    const MatrixX<T> b_plus_c = b + cmat;
    MatrixX<T> lp(n_, ka_ + kb_);
    lp.leftCols(ka_) = out.l;
    lp.rightCols(kb_) = in.l;
    MatrixX<T> t, best_t, best_a;
    double best_ratio = HUGE_VAL, best_c = 1.0;
    for (const double c : {1.0, -1.0, 0.5, -0.5, 2.0, -2.0}) {
        MatrixX<T> ap = a + T(c) * b_plus_c;
        MatrixX<T> copy = ap;
        BlockFactor<T> lu;
        if (!lu.factor(std::move(copy), false)) continue;
        double ratio = lu.pivot_ratio();
        if (!(ratio < best_ratio) || !(ratio < stabiliser_reject)) continue;
        MatrixX<T> x = lp;
        lu.solve(x);
        MatrixX<T> g(ka_ + kb_, ka_ + kb_), part;
        right_adjoint_times(out, x, part);
        g.topRows(ka_) = part;
        right_adjoint_times(in, x, part);
        g.bottomRows(kb_) = part;
        double s_ratio = 1.0;
        if (!transfer_matrix(g, ka_, kb_, c, t, s_ratio)) continue;
        ratio = std::max(ratio, s_ratio);
        if (ratio < best_ratio) {
            best_ratio = ratio;
            best_c = c;
            best_t.swap(t);
            best_a.swap(ap);
        }
        if (best_ratio < stabiliser_accept) break;
    }
    if (!(best_ratio < stabiliser_reject)) return AnalysisStatus::singular;
    c_ = best_c;
    pivot_ratio_ = best_ratio;
    a_stabilised_ = best_a.template cast<cdouble>();

    // Schur form of T; the decaying modes first.
    const Index nn = ka_ + kb_;
    MatrixX<T> zs;
    VectorXc nu;
    if (schur(best_t, zs, nu) != 0) return AnalysisStatus::no_convergence;
    auto moduli = [&](VectorXc& lam) {
        lam.resize(nn);
        for (Index i = 0; i < nn; ++i) lam(i) = lambda_of(nu(i), c_);
    };
    moduli(lambda_);
    const double unit = real_axis_ ? tolerances.unit : 0.0;
    std::vector<lapack_logical> select(static_cast<std::size_t>(nn));
    for (Index i = 0; i < nn; ++i) select[static_cast<std::size_t>(i)] = std::abs(lambda_(i)) < 1.0 - unit;
    lapack_int decaying = 0;
    if (reorder(select, best_t, zs, nu, decaying) != 0) return AnalysisStatus::no_convergence;
    moduli(lambda_);
    kind_.assign(static_cast<std::size_t>(nn), ModeKind::growing);
    std::vector<Index> candidates;
    for (Index i = 0; i < nn; ++i) {
        if (i < decaying)
            kind_[static_cast<std::size_t>(i)] = ModeKind::decaying;
        else if (real_axis_ && std::abs(std::abs(lambda_(i)) - 1.0) <= unit)
            candidates.push_back(i);
    }
    MatrixXc zc = zs.template cast<cdouble>();
    outgoing_basis_ = zc.leftCols(decaying);
    if (!real_axis_) return decaying == kb_ ? AnalysisStatus::ok : AnalysisStatus::inconsistent;
    if (static_cast<Index>(decaying) + static_cast<Index>(candidates.size()) / 2 != kb_ || candidates.size() % 2 != 0)
        return AnalysisStatus::inconsistent;
    if (candidates.empty()) return AnalysisStatus::ok;

    // Propagating modes: eigenvectors, then groups of equal lambda in order of angle.
    MatrixXc y;
    if (triangular_eigenvectors(best_t, nu, candidates, y) != 0) return AnalysisStatus::no_convergence;
    MatrixXc states(nn, static_cast<Index>(candidates.size()));
    gemm<cdouble>(1.0, zc, Op::N, y, Op::N, 0.0, states);
    for (Index j = 0; j < states.cols(); ++j) states.col(j).normalize();
    std::vector<Index> order(candidates.size());
    std::iota(order.begin(), order.end(), Index(0));
    std::sort(order.begin(), order.end(), [&](Index x, Index w) {
        return std::arg(lambda_(candidates[static_cast<std::size_t>(x)])) <
               std::arg(lambda_(candidates[static_cast<std::size_t>(w)]));
    });
    auto lam_at = [&](std::size_t o) { return lambda_(candidates[static_cast<std::size_t>(order[o])]); };
    std::vector<std::size_t> starts;  // group starts in `order`
    for (std::size_t o = 0; o < order.size(); ++o)
        if (o == 0 || std::abs(lam_at(o) - lam_at(o - 1)) >= tolerances.cluster) starts.push_back(o);
    // A group that straddles lambda = -1 (angle +-pi) is cut in two by the sort: its tail
    // joins its head at the front.
    if (starts.size() > 1 && std::abs(lam_at(order.size() - 1) - lam_at(0)) < tolerances.cluster) {
        const std::size_t last = starts.back(), shift = order.size() - last;
        std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(last), order.end());
        std::vector<std::size_t> moved{0};
        for (std::size_t g = 1; g + 1 < starts.size(); ++g) moved.push_back(starts[g] + shift);
        starts.swap(moved);
    }
    const Index k = ka_;  // = kb_ on the real axis
    auto current = [k](const auto& v) {  // -2 Im(b^H a)
        return -2.0 * (v.tail(k).dot(v.head(k))).imag();
    };
    std::vector<MatrixXc> outgoing;
    propagating_states_.resize(nn, static_cast<Index>(candidates.size()));
    current_.resize(static_cast<Index>(candidates.size()));
    Index stored = 0;
    for (std::size_t g = 0; g < starts.size(); ++g) {
        const std::size_t begin = starts[g], end = g + 1 < starts.size() ? starts[g + 1] : order.size();
        const Index m = static_cast<Index>(end - begin);
        if (m == 1) {
            const Index col = order[begin];
            const auto v = states.col(col);
            const double j = current(v);
            if (!(std::abs(j) > tolerances.edge)) return AnalysisStatus::band_edge;
            const Index pos = candidates[static_cast<std::size_t>(col)];
            kind_[static_cast<std::size_t>(pos)] = j > 0.0 ? ModeKind::outgoing : ModeKind::incoming;
            propagating_.push_back(pos);
            propagating_states_.col(stored) = v;
            current_(stored++) = j;
            if (j > 0.0) outgoing.push_back(v);
            continue;
        }
        // A degenerate group: an orthonormal basis of its span (dependent vectors are modes
        // that coalesce, a Jordan block), then the velocity operator in the metric S(k).
        MatrixXc basis(nn, m);
        VectorXc lam(m);
        cdouble mean = 0.0;
        for (Index a = 0; a < m; ++a) {
            const Index col = order[begin + static_cast<std::size_t>(a)];
            basis.col(a) = states.col(col);
            mean += lambda_(candidates[static_cast<std::size_t>(col)]);
        }
        mean /= static_cast<double>(m);
        Eigen::HouseholderQR<MatrixXc> qr(basis);
        const Eigen::VectorXd diag = qr.matrixQR().diagonal().head(m).cwiseAbs();
        if (!(diag.minCoeff() > tolerances.edge * 10.0 * diag.maxCoeff())) return AnalysisStatus::band_edge;
        basis = qr.householderQ() * MatrixXc::Identity(nn, m);
        lam.setConstant(mean);
        const MatrixXc u = layer_vectors(basis, lam);
        const MatrixXc s_k = metric(mean);
        MatrixXc norm = u.adjoint() * s_k * u;
        norm = (0.5 * (norm + norm.adjoint())).eval();
        MatrixXc velocity(m, m);
        for (Index a = 0; a < m; ++a)
            for (Index b2 = 0; b2 < m; ++b2)  // i (b_a^H a_b - a_a^H b_b)
                velocity(a, b2) = cdouble(0.0, 1.0) * (basis.col(a).tail(k).dot(basis.col(b2).head(k)) -
                                                        basis.col(a).head(k).dot(basis.col(b2).tail(k)));
        velocity = (0.5 * (velocity + velocity.adjoint())).eval();
        Eigen::GeneralizedSelfAdjointEigenSolver<MatrixXc> eig(velocity, norm);
        if (eig.info() != Eigen::Success) return AnalysisStatus::inconsistent;
        const MatrixXc modes = basis * eig.eigenvectors();
        for (Index a = 0; a < m; ++a) {
            const double j = eig.eigenvalues()(a);
            // The current per squared norm of the coupled amplitudes, as for one mode.
            if (!(std::abs(j) > tolerances.edge * modes.col(a).squaredNorm())) return AnalysisStatus::band_edge;
            const Index pos = candidates[static_cast<std::size_t>(order[begin + static_cast<std::size_t>(a)])];
            kind_[static_cast<std::size_t>(pos)] = j > 0.0 ? ModeKind::outgoing : ModeKind::incoming;
            propagating_.push_back(pos);
            propagating_states_.col(stored) = modes.col(a);
            current_(stored++) = j;
            if (j > 0.0) outgoing.push_back(modes.col(a));
        }
    }
    if (static_cast<Index>(decaying + outgoing.size()) != kb_) return AnalysisStatus::inconsistent;
    outgoing_basis_.conservativeResize(nn, kb_);
    for (std::size_t o = 0; o < outgoing.size(); ++o)
        outgoing_basis_.col(decaying + static_cast<Index>(o)) = outgoing[o];
    return AnalysisStatus::ok;
}

MatrixXc ModeAnalysis::metric(cdouble lambda) const {
    const cdouble p = lambda / std::abs(lambda);
    const MatrixXc scaled = p * s01_;
    return s00_ + scaled + scaled.adjoint();
}

MatrixXc ModeAnalysis::layer_vectors(const MatrixXc& v, const VectorXc& lambda) const {
    // psi_0 = -A'^-1 [ L (lambda - c) a + P (1 - c lambda) b ] for the state v = (a; b_-1).
    MatrixXc a_part = v.topRows(ka_), b_part = v.bottomRows(kb_);
    for (Index j = 0; j < v.cols(); ++j) {
        a_part.col(j) *= lambda(j) - c_;
        b_part.col(j) *= 1.0 - c_ * lambda(j);
    }
    MatrixXc rhs = -(l_ * a_part + p_ * b_part);
    BlockFactor<cdouble> lu;
    lu.factor(MatrixXc(a_stabilised_), false);
    lu.solve(rhs);
    return rhs;
}

Eigen::VectorXd ModeAnalysis::velocities() const {
    const Index m = static_cast<Index>(propagating_.size());
    Eigen::VectorXd v(m);
    if (m == 0) return v;
    VectorXc lam(m);
    for (Index a = 0; a < m; ++a) lam(a) = lambda_(propagating_[static_cast<std::size_t>(a)]);
    const MatrixXc u = layer_vectors(propagating_states_, lam);
    for (Index a = 0; a < m; ++a) {
        const double norm = u.col(a).dot(metric(lam(a)) * u.col(a)).real();
        v(a) = current_(a) / norm;
    }
    return v;
}

MatrixXc ModeAnalysis::propagating_vectors() const {
    const Index m = static_cast<Index>(propagating_.size());
    VectorXc lam(m);
    for (Index a = 0; a < m; ++a) lam(a) = lambda_(propagating_[static_cast<std::size_t>(a)]);
    MatrixXc u = layer_vectors(propagating_states_, lam);
    for (Index a = 0; a < m; ++a) u.col(a) /= std::sqrt(u.col(a).dot(metric(lam(a)) * u.col(a)).real());
    return u;
}

bool ModeAnalysis::self_energy(MatrixXc& sigma) const {
    sigma = MatrixXc::Zero(n_, n_);
    if (ka_ == 0 || kb_ == 0) return true;
    // a_1 = K b_0 on the span of the outgoing states: K = Y_a Y_b^-1, via Y_b^T K^T = Y_a^T.
    BlockFactor<cdouble> lu;
    if (!lu.factor(MatrixXc(outgoing_basis_.bottomRows(kb_).transpose()), false)) return false;
    MatrixXc kt = outgoing_basis_.topRows(ka_).transpose();
    lu.solve(kt);
    const MatrixXc k = kt.transpose();
    MatrixXc lk;
    multiply<cdouble>(l_, k, lk);
    gemm<cdouble>(1.0, lk, Op::N, q_, Op::C, 0.0, sigma);
    return true;
}

}  // namespace kovra::leads
