// What is built from the modes ModeAnalysis solved (core/lead_modes.hpp): the slowest
// factors, the modes on whole principal layers, the decaying span and the self-energy from
// it, with its pole part where the decaying and outgoing modes' inward amplitudes are
// nearly dependent.
#include "core/lead_modes.hpp"

#include "core/block_factor.hpp"
#include "core/dense_lapack.hpp"
#include "core/gemm.hpp"

#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kovra::leads {

namespace {

using Index = Eigen::Index;

/// Pivot ratio of the decaying and outgoing modes' inward amplitudes beyond which their
/// singular values are looked at: near a pole of Sigma (an end state of the semi-infinite
/// lead) its size ruins the layered solves (some 1e-16 times its size squared), which a
/// bordered system of the finite part and the pole's directions avoids.
/// Layer amplitudes -A'^-1 (L a + P b) of reduced states whose coupled parts, carried by
/// their factors, are a and b. A real lead at a real energy has A', L and P real: the products
/// and the factorisation then take a and b by their real and imaginary parts (real products
/// of half the complex work, a real LU of a quarter), the modes' amplitudes the same to
/// rounding.
MatrixXc stabilised_solve(const MatrixXc& a_stabilised, const MatrixXc& l, const MatrixXc& a, const MatrixXc& p,
                          const MatrixXc& b) {
    auto real = [](const MatrixXc& m) { return (m.imag().array() == 0.0).all(); };
    if (!real(l) || !real(p) || !real(a_stabilised)) {
        MatrixXc rhs;
        gemm<cdouble>(cdouble(-1), l, Op::N, a, Op::N, cdouble(0), rhs);
        gemm<cdouble>(cdouble(-1), p, Op::N, b, Op::N, cdouble(1), rhs);
        BlockFactor<cdouble> lu;
        lu.factor(MatrixXc(a_stabilised), false);
        lu.solve(rhs);
        return rhs;
    }
    const Index m = a.cols();
    auto parts = [m](const MatrixXc& x) {
        MatrixXr out(x.rows(), 2 * m);
        out.leftCols(m) = x.real();
        out.rightCols(m) = x.imag();
        return out;
    };
    MatrixXr rhs;
    gemm<double>(-1.0, MatrixXr(l.real()), Op::N, parts(a), Op::N, 0.0, rhs);
    gemm<double>(-1.0, MatrixXr(p.real()), Op::N, parts(b), Op::N, 1.0, rhs);
    BlockFactor<double> lu;
    lu.factor(MatrixXr(a_stabilised.real()), false);
    lu.solve(rhs);
    MatrixXc out(rhs.rows(), m);
    out.real() = rhs.leftCols(m);
    out.imag() = rhs.rightCols(m);
    return out;
}

constexpr double pole_pivot_ratio = 1e3;
/// ... or whose smallest pivot is below this (the states' columns have unit norm).
constexpr double pole_small_pivot = 1e-3;
/// Singular values of those amplitudes below this times the largest are the pole's.
constexpr double pole_singular = 1e-4;
/// ... and below this the energy is the pole's within rounding: s = 0.
constexpr double pole_exact = 1e-8;
constexpr double pole_exact_at_edge = 1e-6;

/// Position in `lambda` of the mode of finite nonzero lambda, not propagating, whose
/// |ln |lambda|| is least (-1 where there is none), and that value.
std::pair<Index, double> most_slowly_decaying(const VectorXc& lambda, const std::vector<ModeKind>& kinds) {
    std::pair<Index, double> out{-1, HUGE_VAL};
    for (Index i = 0; i < lambda.size(); ++i) {
        const auto kind = i < static_cast<Index>(kinds.size()) ? kinds[static_cast<std::size_t>(i)] : ModeKind::growing;
        if (kind == ModeKind::outgoing || kind == ModeKind::incoming || kind == ModeKind::propagating) continue;
        const double r = std::abs(lambda(i));
        if (r > 0.0 && std::isfinite(r) && std::abs(std::log(r)) < out.second) out = {i, std::abs(std::log(r))};
    }
    return out;
}
}  // namespace

double ModeAnalysis::slowest_decay() const { return most_slowly_decaying(lambda_, kind_).second; }

std::vector<cdouble> ModeAnalysis::slowest_factors() const {
    std::vector<cdouble> out;
    if (slowest_lambda_ != 0.0) out.push_back(slowest_lambda_);
    const Index i = most_slowly_decaying(lambda_, kind_).first;
    if (i >= 0) out.push_back(lambda_(i));
    return out;
}

MatrixXc ModeAnalysis::metric(cdouble lambda) const {
    const cdouble p = lambda / std::abs(lambda);
    const MatrixXc scaled = p * s01_;
    return s00_ + scaled + scaled.adjoint();
}

MatrixXc ModeAnalysis::layer_amplitudes(const MatrixXc& v, const MatrixXc& w) const {
    // a_1 - c a_0 = a (w - c), b_-1 - c b_0 = b (1 - c w) for v_0 = (a; b_-1), v_1 = v_0 w.
    MatrixXc shifted = w;
    shifted.diagonal().array() -= layer_c_;
    MatrixXc back = -layer_c_ * w;
    back.diagonal().array() += 1.0;
    return stabilised_solve(a_stabilised_, l_, MatrixXc(v.topRows(ka_) * shifted), p_,
                            MatrixXc(v.bottomRows(kb_) * back));
}

MatrixXc ModeAnalysis::propagating_layers() const {
    std::vector<Index> all(propagating_.size());
    std::iota(all.begin(), all.end(), Index(0));
    return propagating_layers(all);
}

MatrixXc ModeAnalysis::propagating_layers(const std::vector<Index>& which) const {
    const Index m = static_cast<Index>(which.size());
    if (m == 0) return MatrixXc(n_, 0);
    // One solve for all: psi_0 of each state with its own lambda.
    MatrixXc a_part = propagating_states_(Eigen::seqN(0, ka_), which),
             b_part = propagating_states_(Eigen::seqN(ka_, kb_), which);
    for (Index j = 0; j < m; ++j) {
        const cdouble lam = lambda_(propagating_[static_cast<std::size_t>(which[static_cast<std::size_t>(j)])]);
        a_part.col(j) *= lam - layer_c_;
        b_part.col(j) *= 1.0 - layer_c_ * lam;
    }
    return stabilised_solve(a_stabilised_, l_, a_part, p_, b_part);
}

void ModeAnalysis::decaying_layers(MatrixXc& d0, MatrixXc& d1) const {
    // The reduced decaying modes: the Schur vectors Y with T Y = Y U carry on by
    // v_1 = v_0 (c + U^-1) (T's eigenvalues are 1 / (lambda - c)).
    const Index nd = n_decaying_;
    MatrixXc w(nd, nd);
    if (nd > 0) {
        // (U is quasi-triangular in the real Schur form; T's eigenvalues, its diagonal, are
        // finite: a zero pivot leaves w not finite, as a division by it would)
        BlockFactor<cdouble> lu;
        if (lu.factor(MatrixXc(decaying_block_), false))
            lu.take_inverse(w);
        else
            w.setConstant(cdouble(std::numeric_limits<double>::quiet_NaN(), 0.0));
        w.diagonal().array() += c_;
    }
    const MatrixXc y = outgoing_basis_.leftCols(nd);
    const MatrixXc psi0 = nd > 0 ? layer_amplitudes(y, w) : MatrixXc(n_, 0);
    const MatrixXc psi1 = nd > 0 ? layer_amplitudes(y * w, w) : MatrixXc(n_, 0);
    // The solutions on layer 0 alone: psi_0 with C psi_0 = P Q^H psi_0 = 0, the complement
    // of Q's range.
    const Index nq = q_.cols();
    MatrixXc alone(n_, n_ - nq);
    if (n_ > nq) {
        Eigen::HouseholderQR<MatrixXc> qr(q_);
        alone = (qr.householderQ() * MatrixXc::Identity(n_, n_)).rightCols(n_ - nq);
    }
    MatrixXc stacked = MatrixXc::Zero(2 * n_, nd + (n_ - nq));
    stacked.topLeftCorner(n_, nd) = psi0;
    stacked.bottomLeftCorner(n_, nd) = psi1;
    stacked.topRightCorner(n_, n_ - nq) = alone;
    Eigen::HouseholderQR<MatrixXc> qr(stacked);
    const MatrixXc q = qr.householderQ() * MatrixXc::Identity(2 * n_, stacked.cols());
    d0 = q.topRows(n_);
    d1 = q.bottomRows(n_);
}

bool ModeAnalysis::self_energy(MatrixXc& sigma, MatrixXc* pole_x, MatrixXc* pole_y, Eigen::VectorXd* pole_s) const {
    sigma = MatrixXc::Zero(n_, n_);
    if (pole_x) pole_x->resize(n_, 0);
    if (pole_y) pole_y->resize(n_, 0);
    if (pole_s) pole_s->resize(0);
    if (!classified_) return false;
    if (ka_ == 0 || kb_ == 0) return true;
    // a_1 = K b_0 on the span of the outgoing states: K = Y_a Y_b^-1, via Y_b^T K^T = Y_a^T.
    BlockFactor<cdouble> lu;
    const bool factored = lu.factor(MatrixXc(outgoing_basis_.bottomRows(kb_).transpose()), false);
    amplitude_ratio_ = factored ? lu.pivot_ratio() : HUGE_VAL;
    MatrixXc k;
    // Dependent amplitudes within rounding: the semi-infinite lead has a state of its own
    // at this energy (an end state), where Sigma has a pole. The states are unit columns,
    // so amplitudes b small against 1 are as telling as dependent ones: an end state
    // inside a gap of a lead with one coupled orbital (an SSH chain) has b = 0 alone.
    // Y_b = U diag(sv) V^H, by LAPACK
    MatrixXc svd_u, svd_v;
    Eigen::VectorXd sv_all;
    Index regular = kb_;
    double unit = 1.0;
    const bool dependent = !factored || !(lu.pivot_ratio() < pole_pivot_ratio);
    const bool split = pole_x && pole_y && pole_s;
    if (dependent && !split) return false;
    if (dependent || (split && !(lu.smallest_pivot() >= pole_small_pivot))) {
        MatrixXc yb = outgoing_basis_.bottomRows(kb_);
        if (singular_value_decomposition(yb, svd_u, sv_all, svd_v, true) != 0) return false;
        const Eigen::VectorXd& sv = sv_all;
        // Against the largest singular value, but never against less than the columns'
        // norm: every direction may be the pole's (Sigma's finite part then zero).
        unit = std::max(sv(0), 1.0);
        regular = 0;
        while (regular < sv.size() && sv(regular) > pole_singular * unit) ++regular;
    }
    if (!factored && regular == kb_) return false;
    if (regular < kb_) {
        const Eigen::VectorXd& sv = sv_all;
        const MatrixXc ya = outgoing_basis_.topRows(ka_);
        const MatrixXc& u = svd_u;
        const MatrixXc& v = svd_v;
        // K's regular part Y_a V_r S_r^-1 U_r^H; the pole's directions X = L Y_a V0, Y = Q U0.
        const MatrixXc yav = ya * v;
        k = yav.leftCols(regular) * sv.head(regular).cwiseInverse().cast<cdouble>().asDiagonal() *
            u.leftCols(regular).adjoint();
        *pole_x = l_ * yav.rightCols(kb_ - regular);
        *pole_y = q_ * u.rightCols(kb_ - regular);
        // On a band edge the closed modes' limits are themselves known to some 1e-8 only
        // (a Jordan pair split by rounding): s below 1e-6 is the pole's there.
        const double exact = (edges_.size() > 0 ? pole_exact_at_edge : pole_exact) * unit;
        // K takes the pole's directions too where s > 0: sigma is Sigma itself there.
        for (Index i = regular; i < kb_; ++i)
            if (sv(i) >= exact) k += yav.col(i) * (u.col(i).adjoint() / sv(i));
        // Within rounding of the pole itself: s = 0, the limit.
        *pole_s = sv.tail(kb_ - regular);
        for (Index i = 0; i < pole_s->size(); ++i)
            if ((*pole_s)(i) < exact) (*pole_s)(i) = 0.0;
    } else {
        MatrixXc kt = outgoing_basis_.topRows(ka_).transpose();
        lu.solve(kt);
        k = kt.transpose();
    }
    if (real_factors_) {
        // L and Q real: Sigma = L K Q^T by real products of K's two parts, half the work.
        real_sided_product(l_.real(), k, q_.real(), sigma);
        return true;
    }
    MatrixXc lk;
    multiply<cdouble>(l_, k, lk);
    gemm<cdouble>(1.0, lk, Op::N, q_, Op::C, 0.0, sigma);
    return true;
}

}  // namespace kovra::leads
