#include "core/mode_polish.hpp"

#include "core/block_factor.hpp"
#include "core/pencil_forms.hpp"
#include "core/special_energy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kovra::leads {

namespace {

using Index = Eigen::Index;
using dd::CDD;
using dd::DD;
constexpr double pi = 3.141592653589793238462643383279502884;
constexpr double eps = std::numeric_limits<double>::epsilon();

/// A mode slower than this times the lead's scale, or with another factor this close to its
/// own, is polished: further out the modes at E keep k, the velocity and the vector to some
/// 1e-11 (measured 1e-4 eV from the edges and crossings of strips and ribbons of scale 1).
constexpr double slow_fraction = 2e-2;
constexpr double close_factor = 1e-4;
constexpr int max_steps = 8;
constexpr double refactor_below = 1e-2;
/// A vector that moves by more than this times the lead's orbitals where nothing near its
/// factor explains it, or a system for it this ill-conditioned: the pencil is nearly singular
/// everywhere (the modes at E keep some 1e-13 n of their vectors elsewhere, 1.7e-11 on a
/// triangular strip 100 wide).
constexpr double lost_per_orbital = 1e-12;
constexpr double singular_everywhere = 1e5;

/// k in (-1/2, 1/2].
double wrapped(double k) {
    k -= std::ceil(k - 0.5);
    return k;
}

/// One mode polished: its factor, vector (normalised in S(k)) and velocity, and the largest
/// over the smallest pivot of the last step's system (its condition, to a modest factor).
struct Polished {
    cdouble lambda;
    VectorXc u;
    double velocity = 0.0;
    double condition = 0.0;
};

/// The velocity of the mode (lambda, u), u normalised in S(k): -2 Im(p u^H A01 u), p =
/// lambda / |lambda|, the form in double-double.
double velocity_of(const Pencil& pencil, DD energy, cdouble lambda, const VectorXc& u) {
    const CDD f = pencil.n01.form(u, u) + -(pencil.m01.form(u, u) * energy);
    const CDD pf = dd::from(lambda / std::abs(lambda)) * f;
    return -2.0 * (pf.im.hi + pf.im.lo);
}

/** Newton's method on Q(lambda) u = 0 from (lambda, u), the residual in double-double (see
 *  the header). False where it does not settle within max_steps, or settles off the unit
 *  circle or further than `reach` from where it started. */
bool polish(const Pencil& pencil, DD energy, cdouble lambda, VectorXc u, double reach, Polished& out) {
    const Index n = u.size();
    const double e = energy.hi + energy.lo;
    const cdouble start = lambda;
    // (the normalisation c^H u = 1 on the first vector, kept through the steps)
    const VectorXc c = u / u.squaredNorm();
    const MatrixXc a00 = pencil.h00 - e * pencil.s00, a01 = pencil.h01 - e * pencil.s01;
    const MatrixXc a10 = a01.adjoint();
    double last = HUGE_VAL, previous = HUGE_VAL;
    bool settled = false;
    // (the Jacobian is factored at the start and again only where a step shrank by less than
    // refactor_below: from a start some eps over the factors' distance the steps with the
    // first factorisation shrink by about that distance's inverse times the start's error)
    BlockFactor<cdouble> lu;
    bool factored = false;
    for (int step = 0; step < max_steps && !settled; ++step) {
        std::vector<CDD> p10, p00, p01;
        pencil.products(u, energy, p10, p00, p01);
        const CDD l = dd::from(lambda), l2 = l * l;
        VectorXc rhs(n + 1);
        for (Index i = 0; i < n; ++i) {
            const auto s = static_cast<std::size_t>(i);
            rhs(i) = -dd::rounded(p10[s] + l * p00[s] + l2 * p01[s]);
        }
        rhs(n) = 1.0 - c.dot(u);
        if (!factored || !(last <= refactor_below * previous)) {
            MatrixXc jacobian(n + 1, n + 1);
            jacobian.topLeftCorner(n, n) = a10 + lambda * a00 + (lambda * lambda) * a01;
            jacobian.topRightCorner(n, 1) = (a00 + (2.0 * lambda) * a01) * u;
            jacobian.bottomLeftCorner(1, n) = c.adjoint();
            jacobian(n, n) = 0.0;
            if (!lu.factor(std::move(jacobian), false)) return false;
            out.condition = lu.pivot_ratio();
            factored = true;
        }
        MatrixXc x = rhs;
        lu.solve(x);
        if (!x.allFinite()) return false;
        u += x.topRows(n);
        lambda += x(n, 0);
        const double moved = std::abs(x(n, 0)) + x.topRows(n).norm() / u.norm();
        settled = moved <= 8.0 * eps;
        // (rounding of the step itself: a step that stops shrinking has done what it can)
        if (!settled && step >= 2 && moved >= 0.5 * last) settled = moved <= 1e3 * eps;
        previous = last;
        last = moved;
    }
    if (!settled || !(std::abs(std::abs(lambda) - 1.0) <= 1e-12) || !(std::abs(lambda - start) <= reach)) return false;
    const cdouble p = lambda / std::abs(lambda);
    const MatrixXc sk = pencil.s00 + p * pencil.s01 + std::conj(p) * pencil.s01.adjoint();
    const double norm2 = u.dot(sk * u).real();
    if (!(norm2 > 0.0)) return false;
    u /= std::sqrt(norm2);
    out.velocity = velocity_of(pencil, energy, lambda, u);
    out.lambda = lambda;
    out.u = std::move(u);
    return std::isfinite(out.velocity);
}

}  // namespace

Index polish_modes(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                   const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, DD energy,
                   LeadModes& modes, double alone, const std::vector<cdouble>& keep, bool velocities) {
    const Index m = modes.k.size();
    if (m == 0 || h00.rows() == 0) return 0;
    const double slow = slow_fraction * lead_scale(h00, h01);
    // (the vector's velocity keeps some eps scale / |v|: a caller's own, from a series of the
    // factors, some 1e-11 of it, is the better one below 1e-4 of the scale: 4e-5 off 1e-14 eV
    // above a K^12 band bottom, |v| 3e-13)
    const double trusted = velocities ? 1e-4 * lead_scale(h00, h01) : 0.0;
    // Each mode alone: kept (refined already: its vector alone is taken again), troubled
    // (slow, or with a factor close by) or not.
    enum class Kind { grouped, kept, troubled, plain };
    std::vector<Kind> kind(static_cast<std::size_t>(m), Kind::plain);
    std::vector<double> reach(static_cast<std::size_t>(m), HUGE_VAL);
    bool any = false;
    for (Index a = 0; a < m; ++a) {
        const auto sa = static_cast<std::size_t>(a);
        bool apart = true;
        for (Index b = 0; b < m; ++b) {
            if (b == a) continue;
            apart = apart && std::abs(wrapped(modes.k(a) - modes.k(b))) >= alone;
            reach[sa] = std::min(reach[sa], 0.25 * std::abs(modes.lambda(a) - modes.lambda(b)));
        }
        bool kept = false;
        for (const cdouble& l : keep) kept = kept || std::abs(l - modes.lambda(a)) <= 4.0 * eps;
        if (!apart)
            kind[sa] = Kind::grouped;
        else if (kept)
            kind[sa] = Kind::kept;
        else if (std::abs(modes.velocity(a)) < slow || 4.0 * reach[sa] < close_factor)
            kind[sa] = Kind::troubled;
        any = any || kind[sa] == Kind::kept || kind[sa] == Kind::troubled;
    }
    const Pencil pencil(h00, s00, h01, s01);
    std::vector<bool> taken(static_cast<std::size_t>(m), false);
    // (the largest move of a vector that nothing near its own factor explains, and the
    // condition of its system)
    double unexplained = 0.0, condition = 0.0;
    auto take = [&](Index a) {
        const auto sa = static_cast<std::size_t>(a);
        Polished got;
        if (!polish(pencil, energy, modes.lambda(a), modes.u0.col(a), reach[sa], got)) return;
        // (a mode keeps its direction: its velocity's sign is what it was)
        if (!(got.velocity * modes.velocity(a) > 0.0)) return;
        if (kind[sa] == Kind::plain) {
            unexplained = std::max(unexplained, (got.u - modes.u0.col(a)).norm() / modes.u0.col(a).norm());
            condition = std::max(condition, got.condition);
        }
        if (kind[sa] == Kind::kept) {
            // (a refined pair's factor and velocity, from its scalar equation in double-double,
            // are the better ones: its vector alone, where the two agree)
            if (!(std::abs(got.lambda - modes.lambda(a)) <= 1e3 * eps)) return;
        } else {
            modes.lambda(a) = got.lambda;
            modes.k(a) = wrapped(std::arg(got.lambda) / (2.0 * pi));
            if (std::abs(got.velocity) >= trusted) modes.velocity(a) = got.velocity;
        }
        modes.u0.col(a) = got.u;
        modes.u1.col(a) = modes.lambda(a) * got.u;
        taken[sa] = true;
    };
    std::vector<Index> plain;
    for (Index a = 0; a < m; ++a) {
        const Kind k = kind[static_cast<std::size_t>(a)];
        if (k == Kind::kept || k == Kind::troubled) take(a);
        if (k == Kind::plain) plain.push_back(a);
    }
    // Where the pencil is nearly singular at every factor (a flat band's compact states at
    // E0, E some |d| off) every vector keeps some eps / |d| alone (1.6e-8 1e-8 eV from the flat
    // band of an armchair ribbon of 3 lines), but one the symmetry keeps apart: a mode that
    // nothing near its own factor makes slow or close, taken again, tells by its move (the
    // others' vectors move by some 1e-13 n, n the lead's orbitals: their own rounding) or its
    // system's condition (some 1 / |d|), and then every mode is.
    if (!plain.empty()) {
        take(plain.front());
        if (unexplained > lost_per_orbital * static_cast<double>(std::max<Index>(h00.rows(), 10)) ||
            condition > singular_everywhere)
            for (std::size_t c = 1; c < plain.size(); ++c) take(plain[c]);
    }
    if (velocities)
        for (const Index a : plain)
            if (!taken[static_cast<std::size_t>(a)]) {
                const double v = velocity_of(pencil, energy, modes.lambda(a), modes.u0.col(a));
                if (v * modes.velocity(a) > 0.0 && std::abs(v) >= trusted) modes.velocity(a) = v;
            }
    const auto done = static_cast<Index>(std::count(taken.begin(), taken.end(), true));
    if (done == 0) return 0;
    std::vector<Index> order(static_cast<std::size_t>(m));
    std::iota(order.begin(), order.end(), Index(0));
    std::stable_sort(order.begin(), order.end(), [&](Index x, Index y) { return modes.k(x) < modes.k(y); });
    if (std::is_sorted(order.begin(), order.end())) return done;
    const LeadModes before = modes;
    for (Index a = 0; a < m; ++a) {
        const Index p = order[static_cast<std::size_t>(a)];
        modes.k(a) = before.k(p);
        modes.lambda(a) = before.lambda(p);
        modes.velocity(a) = before.velocity(p);
        modes.u0.col(a) = before.u0.col(p);
        modes.u1.col(a) = before.u1.col(p);
    }
    return done;
}

}  // namespace kovra::leads
