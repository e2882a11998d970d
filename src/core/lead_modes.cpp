#include "core/lead_modes.hpp"

#include <Eigen/Cholesky>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace kovra::leads {

namespace {

constexpr double pi = 3.141592653589793238462643383279502884;

lapack_complex_double* lp(cdouble* p) { return reinterpret_cast<lapack_complex_double*>(p); }

/// The pencil (A, B) of order 2 nb from hes00, hes01 (see the header).
template <class T>
void build_pencil(const MatrixX<T>& hes00, const MatrixX<T>& hes01, MatrixX<T>& a, MatrixX<T>& b) {
    const Eigen::Index nb = hes00.rows();
    a.setZero(2 * nb, 2 * nb);
    b.setZero(2 * nb, 2 * nb);
    a.block(0, nb, nb, nb).setIdentity();
    a.block(nb, 0, nb, nb) = hes01.adjoint();
    a.block(nb, nb, nb, nb) = hes00;
    b.block(0, 0, nb, nb).setIdentity();
    b.block(nb, nb, nb, nb) = -hes01;
}

/// Complex QZ: alpha, beta and, when asked for, the right eigenvectors (columns) of (a, b).
lapack_int qz(MatrixXc& a, MatrixXc& b, std::vector<cdouble>& alpha, std::vector<cdouble>& beta, MatrixXc& vr,
              bool vectors) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    alpha.assign(static_cast<std::size_t>(n), cdouble(0));
    beta.assign(static_cast<std::size_t>(n), cdouble(0));
    vr.resize(vectors ? n : 1, vectors ? n : 1);
    cdouble unused;
    return LAPACKE_zggev(LAPACK_COL_MAJOR, 'N', vectors ? 'V' : 'N', n, lp(a.data()), a.outerStride(),
                         lp(b.data()), b.outerStride(), lp(alpha.data()), lp(beta.data()), lp(&unused), 1,
                         lp(vr.data()), vectors ? vr.outerStride() : 1);
}

/// Real QZ: the same with complex-conjugate pairs unpacked (column j + i column j+1 for
/// the eigenvalue of positive imaginary part, its conjugate for the partner).
lapack_int qz(MatrixXr& a, MatrixXr& b, std::vector<cdouble>& alpha, std::vector<cdouble>& beta, MatrixXc& vr,
              bool vectors) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    const auto N = static_cast<std::size_t>(n);
    std::vector<double> ar(N), ai(N), be(N);
    MatrixXr v(vectors ? n : 1, vectors ? n : 1);
    double unused;
    const lapack_int info = LAPACKE_dggev(LAPACK_COL_MAJOR, 'N', vectors ? 'V' : 'N', n, a.data(), a.outerStride(),
                                          b.data(), b.outerStride(), ar.data(), ai.data(), be.data(), &unused, 1,
                                          v.data(), vectors ? v.outerStride() : 1);
    if (info != 0) return info;
    alpha.resize(N);
    beta.resize(N);
    for (std::size_t j = 0; j < N; ++j) {
        alpha[j] = cdouble(ar[j], ai[j]);
        beta[j] = cdouble(be[j], 0.0);
    }
    if (!vectors) return 0;
    vr.resize(n, n);
    for (lapack_int j = 0; j < n; ++j) {
        if (ai[static_cast<std::size_t>(j)] != 0.0 && j + 1 < n) {
            for (lapack_int r = 0; r < n; ++r) {
                vr(r, j) = cdouble(v(r, j), v(r, j + 1));
                vr(r, j + 1) = cdouble(v(r, j), -v(r, j + 1));
            }
            ++j;
        } else {
            vr.col(j) = v.col(j).cast<cdouble>();
        }
    }
    return 0;
}

/// Columns of c made orthonormal in s: c L^-H, L the Cholesky factor of c^H s c.
bool orthonormalise(const MatrixXc& s, MatrixXc& c) {
    MatrixXc overlap = c.adjoint() * s * c;
    overlap = (0.5 * (overlap + overlap.adjoint())).eval();
    Eigen::LLT<MatrixXc> llt(overlap);
    if (llt.info() != Eigen::Success) return false;
    const MatrixXc l = llt.matrixL();
    const Eigen::VectorXd d = l.diagonal().cwiseAbs();
    if (!(d.minCoeff() > 1e-7 * d.maxCoeff())) return false;
    c = l.triangularView<Eigen::Lower>().solve(c.adjoint()).adjoint();
    return true;
}

/// Solve the pencil and pick the propagating modes: their positions among the
/// eigenpairs (`prop`) and wave vectors (`kre`), both in ascending Re k; the
/// eigenvectors in `vr` when asked for.
ModeStatus spectrum(const MatrixXc& h00, const MatrixXc& s00, const MatrixXc& h01, const MatrixXc& s01,
                    cdouble energy, bool real, bool vectors, std::vector<std::size_t>& prop_sorted,
                    std::vector<double>& k_sorted, MatrixXc& vr) {
    std::vector<cdouble> alpha, beta;
    lapack_int info;
    if (real) {
        const double e = energy.real();
        MatrixXr a, b;
        build_pencil<double>(h00.real() - e * s00.real(), h01.real() - e * s01.real(), a, b);
        info = qz(a, b, alpha, beta, vr, vectors);
    } else {
        MatrixXc a, b;
        build_pencil<cdouble>(h00 - energy * s00, h01 - energy * s01, a, b);
        info = qz(a, b, alpha, beta, vr, vectors);
    }
    if (info != 0) return ModeStatus::no_convergence;

    // lambda = alpha / beta: beta = 0 is infinite, alpha = beta = 0 undetermined.
    enum Kind { finite = 0, infinite = 1, undetermined = 2 };
    const std::size_t n = alpha.size();
    std::vector<int> kind(n);
    std::vector<double> modulus(n);
    std::vector<cdouble> lambda(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (beta[j] == cdouble(0)) {
            kind[j] = alpha[j] == cdouble(0) ? undetermined : infinite;
            modulus[j] = kind[j] == infinite ? HUGE_VAL : NAN;
        } else {
            kind[j] = finite;
            lambda[j] = alpha[j] / beta[j];
            modulus[j] = std::abs(lambda[j]);
        }
    }
    // Ascending modulus, infinite after every finite one, undetermined last.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        if (kind[x] != kind[y]) return kind[x] < kind[y];
        return kind[x] == finite && modulus[x] < modulus[y];
    });
    while (!order.empty() && kind[order.back()] == undetermined) order.pop_back();
    // The symmetric cut: as many of the smallest moduli go as there are above max_lambda.
    const std::size_t len = order.size();
    std::size_t cutlen = 0;
    for (std::size_t p : order)
        if (kind[p] == infinite || modulus[p] > max_lambda) ++cutlen;

    // Propagating modes among the retained ones: |Im k| = |ln|lambda|| / 2 pi < min_err.
    std::vector<std::size_t> prop;
    std::vector<double> kre;
    for (std::size_t r = cutlen; r + cutlen < len; ++r) {
        const std::size_t p = order[r];
        const double im = -std::log(modulus[p]) / 2.0 / pi;
        if (std::abs(im) < min_err) {
            prop.push_back(p);
            kre.push_back(std::arg(lambda[p]) / 2.0 / pi);
        }
    }
    std::vector<std::size_t> by_k(prop.size());
    std::iota(by_k.begin(), by_k.end(), std::size_t(0));
    std::stable_sort(by_k.begin(), by_k.end(), [&](std::size_t x, std::size_t y) { return kre[x] < kre[y]; });
    prop_sorted.resize(prop.size());
    k_sorted.resize(prop.size());
    for (std::size_t a = 0; a < prop.size(); ++a) {
        prop_sorted[a] = prop[by_k[a]];
        k_sorted[a] = kre[by_k[a]];
    }
    return ModeStatus::ok;
}

}  // namespace

MatrixXc bloch_sum(const MatrixXc& x00, const MatrixXc& x01, cdouble k) {
    const cdouble p = std::exp(cdouble(0.0, 2.0 * pi) * k);
    const MatrixXc scaled = p * x01;
    return x00 + scaled + scaled.adjoint();
}

ModeStatus propagating_wave_vectors(const MatrixXc& h00, const MatrixXc& s00, const MatrixXc& h01,
                                    const MatrixXc& s01, cdouble energy, bool real, Eigen::VectorXd& k) {
    std::vector<std::size_t> prop;
    std::vector<double> kre;
    MatrixXc unused;
    const ModeStatus status = spectrum(h00, s00, h01, s01, energy, real, false, prop, kre, unused);
    k = Eigen::Map<const Eigen::VectorXd>(kre.data(), static_cast<Eigen::Index>(kre.size()));
    return status;
}

ModeStatus propagating_modes(const MatrixXc& h00, const MatrixXc& s00, const MatrixXc& h01, const MatrixXc& s01,
                             cdouble energy, bool real, Modes& out) {
    const Eigen::Index nb = h00.rows();
    std::vector<std::size_t> prop;
    std::vector<double> kre;
    MatrixXc vr;
    const ModeStatus status = spectrum(h00, s00, h01, s01, energy, real, true, prop, kre, vr);
    if (status != ModeStatus::ok) return status;
    const Eigen::Index m = static_cast<Eigen::Index>(prop.size());
    out.k = Eigen::Map<const Eigen::VectorXd>(kre.data(), m);
    out.vectors.resize(nb, m);
    for (Eigen::Index a = 0; a < m; ++a) {
        // Unit Euclidean norm of the whole eigenvector first, as SciPy's eig gives it.
        const auto col = vr.col(static_cast<Eigen::Index>(prop[static_cast<std::size_t>(a)]));
        out.vectors.col(a) = col.head(nb) / col.norm();
    }
    // Groups of equal k: orthonormal in S(k).
    for (Eigen::Index j = 0; j < m;) {
        Eigen::Index g = 1;
        while (j + g < m && std::abs(out.k[j + g] - out.k[j]) < min_err) ++g;
        const MatrixXc sk = bloch_sum(s00, s01, cdouble(out.k[j], 0.0));
        MatrixXc c = out.vectors.middleCols(j, g);
        if (!orthonormalise(sk, c)) return ModeStatus::dependent_states;
        out.vectors.middleCols(j, g) = c;
        j += g;
    }
    return ModeStatus::ok;
}

const char* describe(ModeStatus status) {
    switch (status) {
        case ModeStatus::ok:
            return "ok";
        case ModeStatus::no_convergence:
            return "the generalised eigensolver (QZ) did not converge";
        case ModeStatus::dependent_states:
            return "the modes of one wave vector are linearly dependent (or S(k) is not positive definite)";
    }
    return "unknown";
}

}  // namespace kovra::leads
