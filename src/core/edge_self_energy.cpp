#include "core/edge_self_energy.hpp"

#include "core/double_double.hpp"
#include "core/entries.hpp"
#include "core/per_mode_lead.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kovra {
namespace {

using Index = Eigen::Index;

/// A wave vector (in turns) in (-1/2, 1/2].
double wrapped(double k) {
    k -= std::round(k);
    return k <= -0.5 ? k + 1.0 : k;
}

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
                   double e_low, double reach, double at_most, bool with_modes, MatrixXc& sigma, PerModeEdge& out,
                   double modes_reach) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    constexpr double pi = 3.141592653589793238462643383279502884;
    const auto lead = per_mode_lead(h00, s00, h01, s01);
    if (!lead) return false;
    // (the phase of the couplings taken out: mu = lambda e^(i phi) of real tau and varsigma)
    const double tt = lead->tau, ss = lead->varsigma, sg = lead->sigma;
    const auto& modes = lead->modes;
    const Index n = h00.rows();
    const Eigen::VectorXd& level = modes->e;
    const double scale = std::max({max_abs(h00), std::abs(tt), 1e-3});
    const double plus = lead->plus(), minus = lead->minus();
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
    // (an ordinary energy: nothing refined, but the modes where they are asked for within
    // `modes_reach` of an edge, those within `refine` with their levels refined)
    if (modes_reach < 0.0) modes_reach = 1e-2 * scale;
    if (!(apart <= reach + 8.0 * eps * scale) && !(with_modes && apart <= modes_reach)) return true;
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
    const double a = energy * ss - tt, a2 = a * a;
    auto closed_form_modes = [&]() {
        const MatrixXc& vectors = u.size() ? u : modes->u;
        // outgoing lambda = (-M/2 + i sqrt(-disc)/2) / a and incoming the other root, each
        // normalised in S(k) = sigma + 2s cos k, velocity 2 a Im(lambda) / S(k)
        struct Mode {
            double k, v;
            cdouble lambda;
            Index m;
            double norm;
        };
        std::vector<Mode> list;
        for (Index m = 0; m < n; ++m) {
            const double onsite = energy * sg - level(m);
            const auto sm = static_cast<std::size_t>(m);
            const double x0 = d0[sm].hi + d0[sm].lo, xpi = dpi[sm].hi + dpi[sm].lo;
            const double disc = plus * minus * x0 * xpi;
            if (a == 0.0 || std::abs(x0) <= at_most || std::abs(xpi) <= at_most || !(disc < 0.0)) continue;
            for (const double sign : {1.0, -1.0}) {
                const cdouble mu = cdouble(-0.5 * onsite, sign * 0.5 * std::sqrt(-disc)) / a;
                const double sk = sg + 2.0 * ss * mu.real();
                const cdouble lambda = lead->phase == 0.0 ? mu : mu * std::polar(1.0, -lead->phase);
                list.push_back({wrapped(std::arg(lambda) / (2.0 * pi)), 2.0 * a * mu.imag() / sk, lambda, m,
                                std::sqrt(sk)});
            }
        }
        std::stable_sort(list.begin(), list.end(), [](const Mode& x, const Mode& y) { return x.k < y.k; });
        const auto count = static_cast<Index>(list.size());
        auto& lm = out.modes;
        out.modes_taken = true;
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
            lm.u0.col(j) = vectors.col(md.m) / md.norm;
            lm.u1.col(j) = md.lambda * lm.u0.col(j);
        }
    };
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
    if (nearest < 0 || !(apart <= reach)) {
        if (with_modes && apart <= modes_reach) closed_form_modes();
        return true;
    }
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
        out.k0 = wrapped((at_zero ? 0.0 : 0.5) - lead->phase / (2.0 * pi));
        // (the closed side of an edge is where the discriminant is positive: towards the
        // mode's other edge)
        const double other = at_zero ? dpi[sm].hi - d0[sm].hi : d0[sm].hi - dpi[sm].hi;  // E0 - E0(other)
        out.closed_side = other > 0.0 ? 1 : -1;
        out.at_edge = std::abs(dn.hi + dn.lo) <= at_most;
    }
    Eigen::VectorXcd g(n), slope = Eigen::VectorXcd::Zero(n);
    Eigen::VectorXd change = Eigen::VectorXd::Zero(n);
    bool any_edge = false;
    for (Index m = 0; m < n; ++m) {
        const auto sm = static_cast<std::size_t>(m);
        const double onsite = energy * sg - level(m);
        const double x0 = d0[sm].hi + d0[sm].lo, xpi = dpi[sm].hi + dpi[sm].lo;
        const double disc = plus * minus * x0 * xpi;
        const bool on_edge = std::abs(x0) <= at_most || std::abs(xpi) <= at_most;
        if (on_edge) {
            // on the edge: the double root, the limit from either side; D from the closed one
            const double width = std::abs(plus * minus * (std::abs(x0) <= at_most ? xpi : x0));
            slope(m) = -std::copysign(0.5 * std::sqrt(width), onsite);
            any_edge = true;
            ++out.channels;
        } else if (a2 != 0.0 && disc < 0.0) {
            ++out.channels;
        }
        const cdouble x = mode_block(onsite, a2, disc, on_edge);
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
    if (with_modes && !out.at_edge) closed_form_modes();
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
