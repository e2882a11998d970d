#include "core/branch_point.hpp"
#include "core/lead_bands.hpp"
#include "core/mode_polish.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kovra::leads {

namespace {
using Index = Eigen::Index;
constexpr double pi = 3.141592653589793238462643383279502884;
/// Factors on the unit circle this close are one (bands that coincide at every k).
constexpr double equal_factors = 1e-12;
}  // namespace

bool SelfEnergySeries::propagating_modes(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                         const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                         double d_high, double d_low, double e, LeadModes& out) const {
    VectorXc lambda, dlambda, moved;
    Eigen::VectorXd moved_error;
    if (!factors_at(d_high, d_low, lambda, dlambda, &moved, &moved_error)) return false;
    const FactorsMoved from_e0{&moved, &moved_error};
    if (!modes_on_unit_circle(h00, s00, h01, s01, lambda, &dlambda, e, scale_, out, &from_e0)) return false;
    // (each mode's vector from a Ritz step on the bands at its k keeps some eps over the gap
    // to the bands beside it: where bands cross, |E - E0| / |v|; the modes here are each a
    // factor's own, however close together. Their velocities from the factors' series keep
    // some 1e-11: from the vectors instead.)
    const dd::DD energy = dd::two_sum(where_.e0, d_high) + dd::two_sum(where_.e0_low, d_low);
    polish_modes(h00, s00, h01, s01, energy, out, equal_factors, {}, true);
    return true;
}

namespace {

/** The factors of `lambda` on the unit circle, in groups of one factor (modes of equal
 *  lambda all along: bands that coincide). A factor off it pairs with 1 / conj(lambda), twice
 *  its distance from the circle away, while one on it lies no nearer others than the
 *  factors' spread (the n that meet at E0 lie |d|^(1/n) apart): on it where it is off by less
 *  than a quarter of the distance to the nearest other factor (not of its own group), or by
 *  rounding.
 *
 *  Within some eps^n of the scale from E0 the factors that meet there lie closer together,
 *  and closer to the circle, than rounding of lambda resolves (3 channels counted for 1
 *  within 1e-22 eV of where a 3-chain zigzag ribbon's bands touch). Where `moved` gives
 *  each factor's move from E0 (lambda(E) - lambda(E0), which keeps its digits), a factor
 *  that lies within 1e-8 of another (closer than the thresholds above tell apart) and on
 *  the circle at E0 is on it at E where that move runs along the circle: its radial part,
 *  Re(conj(u) m) + |m|^2 / 2 (u = lambda(E0) / |lambda(E0)|), is zero for a factor on the
 *  circle at any distance, and some sin(pi / n) |m| or more for one that leaves it. */
std::vector<std::vector<Index>> unit_circle_groups(const VectorXc& lambda, const VectorXc* dlambda,
                                                   const FactorsMoved* moved = nullptr) {
    std::vector<Index> on_circle;
    for (Index b = 0; b < lambda.size(); ++b) {
        if (dlambda && !std::isfinite(std::abs((*dlambda)(b)))) continue;
        double nearest = HUGE_VAL, closest = HUGE_VAL;
        for (Index a = 0; a < lambda.size(); ++a) {
            if (a == b) continue;
            const double apart = std::abs(lambda(a) - lambda(b));
            closest = std::min(closest, apart);
            if (apart >= 1e-8) nearest = std::min(nearest, apart);
        }
        if (moved && closest < 1e-8) {
            const cdouble m = (*moved->moved)(b), at_e0 = lambda(b) - m;
            if (std::abs(std::abs(at_e0) - 1.0) < 1e-9) {
                const double radial = std::abs((std::conj(at_e0 / std::abs(at_e0)) * m).real() + 0.5 * std::norm(m));
                if (radial <= std::max(4.0 * (*moved->error)(b), 1e-8 * std::abs(m))) on_circle.push_back(b);
                continue;
            }
        }
        const double off = std::abs(std::abs(lambda(b)) - 1.0);
        if (off < 1e-9 || off < 0.25 * nearest) on_circle.push_back(b);
    }
    // (one group: factors equal to rounding, of bands that coincide; factors apart, however
    // little, are modes of their own, each with its own vector and velocity)
    std::vector<std::vector<Index>> groups;
    for (Index b : on_circle) {
        bool placed = false;
        for (auto& g : groups)
            if (std::abs(lambda(g.front()) - lambda(b)) < equal_factors) {
                g.push_back(b);
                placed = true;
                break;
            }
        if (!placed) groups.push_back({b});
    }
    return groups;
}

/// The modes of one group of factors on the unit circle: their vectors (normalised in
/// S(k)) and velocities, appended to `ks`, `vs`, `lams` and `vectors`. False where an
/// eigensolver fails.
bool group_modes(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                 const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, const VectorXc& lambda,
                 const VectorXc* dlambda, const std::vector<Index>& g, double e, double scale, std::vector<double>& ks,
                 std::vector<double>& vs, std::vector<cdouble>& lams, std::vector<VectorXc>& vectors) {
    const Index nb = h00.rows();
    const cdouble p = lambda(g.front()) / std::abs(lambda(g.front()));
    Eigen::VectorXd bands;
    MatrixXc w;
    if (!bands_at(h00, s00, h01, s01, p, bands, &w)) return false;
    // The bands within reach of rounding of e there (two bands that touch are |d| apart),
    // at least as many as the group: a Rayleigh-Ritz step in double-double on them.
    std::vector<Index> near(static_cast<std::size_t>(bands.size()));
    std::iota(near.begin(), near.end(), Index(0));
    std::sort(near.begin(), near.end(),
              [&](Index a, Index b) { return std::abs(bands(a) - e) < std::abs(bands(b) - e); });
    std::vector<Index> take;
    for (Index a : near)
        if (static_cast<Index>(take.size()) < static_cast<Index>(g.size()) || std::abs(bands(a) - e) <= 1e-8 * scale)
            take.push_back(a);
    const MatrixXc v = w(Eigen::all, take);
    const Index r = v.cols();
    // (H(k) - e S(k)) and S(k) on those vectors, in double-double, rounded at the end:
    // their small entries keep their digits.
    const MatrixXc h00c = h00, h01c = h01, s00c = s00, s01c = s01;
    MatrixXc m(r, r), n(r, r);
    for (Index a = 0; a < r; ++a)
        for (Index b = 0; b < r; ++b) {
            const dd::DD hr = bloch_bilinear(h00c, h01c, p, v.col(a), v.col(b), true);
            const dd::DD hi = bloch_bilinear(h00c, h01c, p, v.col(a), v.col(b), false);
            const dd::DD sr = bloch_bilinear(s00c, s01c, p, v.col(a), v.col(b), true);
            const dd::DD si = bloch_bilinear(s00c, s01c, p, v.col(a), v.col(b), false);
            const dd::DD de{-e, 0.0};
            m(a, b) = cdouble((hr + de * sr).hi + (hr + de * sr).lo, (hi + de * si).hi + (hi + de * si).lo);
            n(a, b) = cdouble(sr.hi + sr.lo, si.hi + si.lo);
        }
    m = (0.5 * (m + m.adjoint())).eval();
    n = (0.5 * (n + n.adjoint())).eval();
    Eigen::GeneralizedSelfAdjointEigenSolver<MatrixXc> eig(m, n, Eigen::ComputeEigenvectors | Eigen::Ax_lBx);
    if (eig.info() != Eigen::Success) return false;
    // The group's modes: the Ritz vectors whose bands meet e nearest in k, |E_a(k) - e| over
    // their velocity. (Nearest in energy would take a slow band a step further off in k
    // for a fast one of the group: where several bands cross e close together, as all of a
    // triangular strip's at k = 1/2, E = 2|t|.)
    const cdouble ip = cdouble(0.0, 1.0) * p;
    const MatrixXc dh = bloch_matrix(MatrixXc::Zero(nb, nb), h01, ip);
    const MatrixXc ds = bloch_matrix(MatrixXc::Zero(nb, nb), s01, ip);
    const MatrixXc ritz = v * eig.eigenvectors();
    const MatrixXc dritz = (dh - e * ds) * ritz;
    std::vector<double> off_k(static_cast<std::size_t>(r));
    for (Index a = 0; a < r; ++a) {
        const double speed = std::abs(ritz.col(a).dot(dritz.col(a)).real());
        off_k[static_cast<std::size_t>(a)] = std::abs(eig.eigenvalues()(a)) / std::max(speed, 1e-300);
    }
    std::vector<Index> order(static_cast<std::size_t>(r));
    std::iota(order.begin(), order.end(), Index(0));
    std::sort(order.begin(), order.end(), [&](Index a, Index b) {
        return off_k[static_cast<std::size_t>(a)] < off_k[static_cast<std::size_t>(b)];
    });
    MatrixXc u(nb, static_cast<Index>(g.size()));
    for (std::size_t a = 0; a < g.size(); ++a) u.col(static_cast<Index>(a)) = ritz.col(order[a]);
    // velocities: from the series (one mode), or the flux form diagonalised in the group
    Eigen::VectorXd vel(static_cast<Index>(g.size()));
    if (g.size() == 1 && dlambda) {
        vel(0) = (cdouble(0.0, 1.0) * lambda(g.front()) / (*dlambda)(g.front())).real();
    } else {
        MatrixXc flux = u.adjoint() * (dh - e * ds) * u;
        flux = (0.5 * (flux + flux.adjoint())).eval();
        MatrixXc gram = u.adjoint() * bloch_matrix(s00, s01, p) * u;
        gram = (0.5 * (gram + gram.adjoint())).eval();
        Eigen::GeneralizedSelfAdjointEigenSolver<MatrixXc> fl(flux, gram, Eigen::ComputeEigenvectors | Eigen::Ax_lBx);
        if (fl.info() != Eigen::Success) return false;
        u = (u * fl.eigenvectors()).eval();
        vel = fl.eigenvalues();
    }
    const MatrixXc sk = bloch_matrix(s00, s01, p);
    double k = std::arg(p) / (2.0 * pi);
    if (k <= -0.5) k += 1.0;
    for (Index a = 0; a < u.cols(); ++a) {
        VectorXc col = u.col(a);
        col /= std::sqrt(std::abs(col.dot(sk * col)));
        vectors.push_back(col);
        ks.push_back(k);
        vs.push_back(vel(a));
        lams.push_back(p);
    }
    return true;
}

}  // namespace

bool SelfEnergySeries::count_modes(double d_high, double d_low, Index& propagating, Index& outgoing) const {
    VectorXc lambda, dlambda, moved;
    Eigen::VectorXd moved_error;
    if (!factors_at(d_high, d_low, lambda, dlambda, &moved, &moved_error)) return false;
    const FactorsMoved from_e0{&moved, &moved_error};
    propagating = outgoing = 0;
    // (each factor's velocity from its own series, bands that coincide included: the sign
    // that their flux form, diagonalised, gives them)
    for (const auto& g : unit_circle_groups(lambda, &dlambda, &from_e0))
        for (Index b : g) {
            ++propagating;
            outgoing += (cdouble(0.0, 1.0) * lambda(b) / dlambda(b)).real() > 0.0;
        }
    return true;
}

bool modes_on_unit_circle(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                          const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                          const VectorXc& lambda, const VectorXc* dlambda, double e, double scale, LeadModes& out,
                          const FactorsMoved* moved) {
    const Index nb = h00.rows();
    out = LeadModes();
    out.d0.resize(nb, 0);
    out.d1.resize(nb, 0);
    std::vector<double> ks, vs;
    std::vector<cdouble> lams;
    std::vector<VectorXc> vectors;
    for (const auto& g : unit_circle_groups(lambda, dlambda, moved))
        if (!group_modes(h00, s00, h01, s01, lambda, dlambda, g, e, scale, ks, vs, lams, vectors)) return false;
    const auto m = static_cast<Index>(vectors.size());
    std::vector<Index> order(static_cast<std::size_t>(m));
    std::iota(order.begin(), order.end(), Index(0));
    std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) { return ks[a] < ks[b]; });
    out.k.resize(m);
    out.lambda.resize(m);
    out.velocity.resize(m);
    out.u0.resize(nb, m);
    out.u1.resize(nb, m);
    for (Index a = 0; a < m; ++a) {
        const auto o = static_cast<std::size_t>(order[static_cast<std::size_t>(a)]);
        out.k(a) = ks[o];
        out.lambda(a) = lams[o];
        out.velocity(a) = vs[o];
        out.u0.col(a) = vectors[o];
        out.u1.col(a) = lams[o] * vectors[o];
    }
    return true;
}

}  // namespace kovra::leads
