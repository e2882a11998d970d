#include "core/lead_modes.hpp"

#include "core/gemm.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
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

}  // namespace kovra::leads
