#include "core/lead_modes.hpp"

#include "core/block_factor.hpp"
#include "core/coupling.hpp"
#include "core/dense_lapack.hpp"
#include "core/gemm.hpp"
#include "core/mode_polish.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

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
/// Smallest over largest diagonal entry of the Cholesky factor of a group's Gram
/// matrix below which the group is linearly dependent (a band edge's Jordan pair).
constexpr double dependent_ratio = 1e-6;

/// x reduced into (-1/2, 1/2].
double wrap(double x) { return x - std::ceil(x - 0.5); }

/// The wave vector of a band edge as far as the edge determines it: its Jordan pair is
/// split by rounding by some 1e-8, so k is given to 1e-6 (a zone centre as 0, not 1e-9).
double edge_wave_vector(double k) { return std::round(k * 1e6) / 1e6 + 0.0; }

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

/// Bloch factors within this of one another belong to one band edge: rounding splits a
/// Jordan pair by some 1e-8.
constexpr double edge_cluster = 1e-5;

}  // namespace

bool closed_side_limit(const MatrixXc& states, const VectorXc& lambdas, double unit, Eigen::Index needed,
                       MatrixXc& chosen, VectorXc& chosen_lambda, VectorXc& edges) {
    const Index m = states.cols();
    std::vector<Index> cluster_of(static_cast<std::size_t>(m), -1);
    std::vector<std::vector<Index>> clusters;
    for (Index a = 0; a < m; ++a) {
        for (std::size_t c = 0; c < clusters.size() && cluster_of[static_cast<std::size_t>(a)] < 0; ++c)
            if (std::abs(lambdas(a) - lambdas(clusters[c].front())) < edge_cluster) {
                clusters[c].push_back(a);
                cluster_of[static_cast<std::size_t>(a)] = static_cast<Index>(c);
            }
        if (cluster_of[static_cast<std::size_t>(a)] < 0) {
            cluster_of[static_cast<std::size_t>(a)] = static_cast<Index>(clusters.size());
            clusters.push_back({a});
        }
    }
    std::vector<Index> take(clusters.size());
    Index total = 0;
    for (std::size_t c = 0; c < clusters.size(); ++c) total += take[c] = static_cast<Index>(clusters[c].size()) / 2;
    if (total != needed && clusters.size() == 1) take[0] = total = needed;
    if (total != needed) return false;
    chosen.resize(states.rows(), needed);
    chosen_lambda.resize(needed);
    edges.resize(static_cast<Index>(clusters.size()));
    Index col = 0;
    for (std::size_t c = 0; c < clusters.size(); ++c) {
        const std::vector<Index>& members = clusters[c];
        const auto size = static_cast<Index>(members.size());
        cdouble mean = 0.0;
        for (Index a : members) mean += lambdas(a);
        mean /= std::abs(mean);
        edges(static_cast<Index>(c)) = mean;
        if (take[c] == 0) continue;
        if (take[c] > size) return false;
        // A Jordan pair that rounding split along the radius: its member inside the circle
        // is the closed side's decaying mode itself.
        if (size == 2 && take[c] == 1) {
            const double r0 = std::abs(lambdas(members[0])), r1 = std::abs(lambdas(members[1]));
            const Index inner = r0 < r1 ? members[0] : members[1];
            if (std::min(r0, r1) < 1.0 - unit && std::max(r0, r1) > 1.0 + unit) {
                chosen.col(col) = states.col(inner).normalized();
                chosen_lambda(col++) = lambdas(inner);
                continue;
            }
        }
        // Otherwise the cluster's leading directions: of a Jordan pair split along the
        // circle (u0 +- d u1), their mean u0, to second order in the split.
        MatrixXc block(states.rows(), size);
        for (Index a = 0; a < size; ++a) block.col(a) = states.col(members[static_cast<std::size_t>(a)]).normalized();
        MatrixXc u, v;
        Eigen::VectorXd sv;
        if (singular_value_decomposition(block, u, sv, v) != 0) return false;
        for (Index a = 0; a < take[c]; ++a) {
            chosen.col(col) = u.col(a);
            chosen_lambda(col++) = mean;
        }
    }
    return true;
}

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
                      cdouble energy, [[maybe_unused]] bool real, bool decaying, LeadModes& out,
                      EdgeRefinement* refinement) {
    const Index nb = h00.rows();
    out = LeadModes();
    out.u0.resize(nb, 0);
    out.u1.resize(nb, 0);
    out.d0.resize(nb, 0);
    out.d1.resize(nb, 0);
    if (nb == 0) return ModeStatus::ok;
    const MatrixXc a01 = h01 - energy * s01;
    const bool real_axis = energy.imag() == 0.0;

    ModeAnalysis analysis;
    ModeTolerances tolerances;
    tolerances.unit = propagating_log;
    // (the stabilisers +-1 first: one inside the circle maps the modes by a Moebius map that
    // can crowd them off it without its pivots showing it, where nothing here would see
    // that modes went missing: a triangular strip of 100 whose coupling runs the other way
    // lost all 114 of its modes, 60 wide 20 of 68, at -1.0877 eV with c = 1/2)
    tolerances.circle_first = true;
    if (refinement && energy.imag() == 0.0) analysis.take_edges(refinement);
    switch (analysis.analyse(h00, s00, h01, s01, energy, real_axis, tolerances, ModeAnalysis::Propagating::list)) {
        case AnalysisStatus::ok:
            break;
        case AnalysisStatus::no_convergence:
            return ModeStatus::no_convergence;
        case AnalysisStatus::band_edge:
            return ModeStatus::band_edge;
        case AnalysisStatus::singular:
        case AnalysisStatus::inconsistent:
            return ModeStatus::singular_pencil;
    }

    // Band edges where modes coalesce: their closed-side limits are in the decaying span.
    for (Index e = 0; e < analysis.band_edges().size(); ++e)
        out.edge_k.push_back(edge_wave_vector(wrap(std::arg(analysis.band_edges()(e)) / (2.0 * pi))));
    // A real energy with a mode just off the unit circle lies within rounding of a band's
    // extremum: a Jordan pair split across the circle, already decaying and growing as on
    // the side of the edge where its modes are closed.
    if (real_axis) {
        for (Index j = 0; j < analysis.lambda().size(); ++j) {
            const auto& replaced = analysis.replaced();
            if (std::find(replaced.begin(), replaced.end(), j) != replaced.end()) continue;
            const cdouble l = analysis.lambda()(j);
            const double d = std::abs(std::log(std::abs(l)));
            if (std::isfinite(d) && d >= propagating_log && d < edge_log && std::abs(l) < 1.0)
                out.edge_k.push_back(edge_wave_vector(wrap(std::arg(l) / (2.0 * pi))));
        }
    }
    const MatrixXc layers = analysis.propagating_layers();
    const auto m = static_cast<Index>(analysis.propagating().size());
    Eigen::VectorXcd found(m);
    for (Index a = 0; a < m; ++a) found[a] = analysis.lambda()(analysis.propagating()[static_cast<std::size_t>(a)]);
    std::vector<double> k0(static_cast<std::size_t>(m));
    for (Index a = 0; a < m; ++a) k0[static_cast<std::size_t>(a)] = wrap(std::arg(found[a]) / (2.0 * pi));
    std::vector<Index> order(static_cast<std::size_t>(m));
    std::iota(order.begin(), order.end(), Index(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](Index x, Index y) { return k0[static_cast<std::size_t>(x)] < k0[static_cast<std::size_t>(y)]; });
    MatrixXc x0(nb, m), x1(nb, m);
    std::vector<double> ks(static_cast<std::size_t>(m));
    Eigen::VectorXcd lam(m);
    for (Index a = 0; a < m; ++a) {
        const Index p = order[static_cast<std::size_t>(a)];
        x0.col(a) = layers.col(p);
        x1.col(a) = found[p] * layers.col(p);
        ks[static_cast<std::size_t>(a)] = k0[static_cast<std::size_t>(p)];
        lam[a] = found[p];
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
    // Modes without group velocity (a band edge): closed, their positions here.
    std::vector<bool> at_edge(static_cast<std::size_t>(m), false);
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
        const MatrixXc l = llt.matrixL();
        const Eigen::VectorXd d = l.diagonal().real();
        if (llt.info() != Eigen::Success || !(d.minCoeff() > dependent_ratio * d.maxCoeff())) {
            // Modes that coalesce (a Jordan pair): the group is the edge.
            for (Index a : g) at_edge[static_cast<std::size_t>(a)] = true;
            continue;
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
            if (!(std::abs(v[i]) >= v_min)) at_edge[static_cast<std::size_t>(a)] = true;
        }
    }

    // The closed modes of the edges: their closed-side limit, for the decaying set.
    std::vector<Index> edge_modes, open_modes;
    for (Index a = 0; a < m; ++a) (at_edge[static_cast<std::size_t>(a)] ? edge_modes : open_modes).push_back(a);
    MatrixXc closed0(nb, 0);
    VectorXc closed_lambda;
    if (!edge_modes.empty()) {
        const auto ne = static_cast<Index>(edge_modes.size());
        MatrixXc found(nb, ne);
        VectorXc found_lambda(ne), edges;
        Index outgoing = 0;
        for (Index a : open_modes) outgoing += vel[a] > 0 ? 1 : 0;
        for (Index e = 0; e < ne; ++e) {
            found.col(e) = x0.col(edge_modes[static_cast<std::size_t>(e)]);
            found_lambda(e) = lam[edge_modes[static_cast<std::size_t>(e)]];
        }
        // Every layer-0 amplitude is matched by one outgoing or decaying solution.
        const Index needed = decaying ? nb - analysis.decaying_solutions() - outgoing : ne / 2;
        if (needed < 0 || !closed_side_limit(found, found_lambda, propagating_log, needed, closed0, closed_lambda,
                                             edges))
            return ModeStatus::singular_pencil;
        for (Index e = 0; e < edges.size(); ++e)
            out.edge_k.push_back(edge_wave_vector(wrap(std::arg(edges(e)) / (2.0 * pi))));
        x0 = x0(Eigen::all, open_modes).eval();
        x1 = x1(Eigen::all, open_modes).eval();
        Eigen::VectorXcd lam_open(static_cast<Index>(open_modes.size()));
        Eigen::VectorXd vel_open(lam_open.size());
        std::vector<double> ks_open;
        for (std::size_t a = 0; a < open_modes.size(); ++a) {
            lam_open[static_cast<Index>(a)] = lam[open_modes[a]];
            vel_open[static_cast<Index>(a)] = vel[open_modes[a]];
            ks_open.push_back(ks[static_cast<std::size_t>(open_modes[a])]);
        }
        lam = lam_open;
        vel = vel_open;
        ks.swap(ks_open);
    }
    // The refined modes of ordinary edges next to the energy (left out of the analysis's
    // propagating ones): orthonormal in S(k), the decaying one of a closed pair with the
    // edges' closed modes.
    if (refinement && !analysis.replaced().empty()) {
        for (const EdgeMode& mode : refinement->modes) {
            const cdouble p = mode.lambda / std::abs(mode.lambda);
            const MatrixXc sk = bloch_sum(s00, s01, cdouble(std::arg(p) / (2.0 * pi), 0.0));
            const double norm = std::sqrt(std::abs(mode.u.dot(sk * mode.u)));
            if (mode.propagating) {
                const Index at = x0.cols();
                x0.conservativeResize(nb, at + 1);
                x1.conservativeResize(nb, at + 1);
                x0.col(at) = mode.u / norm;
                x1.col(at) = mode.lambda * x0.col(at);
                lam.conservativeResize(at + 1);
                vel.conservativeResize(at + 1);
                lam[at] = mode.lambda;
                vel[at] = mode.velocity;
                ks.push_back(wrap(std::arg(mode.lambda) / (2.0 * pi)));
            } else if (mode.retarded) {
                const Index at = closed0.cols();
                closed0.conservativeResize(nb, at + 1);
                closed_lambda.conservativeResize(at + 1);
                closed0.col(at) = mode.u / norm;
                closed_lambda(at) = mode.lambda;
            }
        }
    }
    const auto m_open = static_cast<Index>(ks.size());

    // Ascending wave vector (a group's modes may have moved within it).
    order.resize(static_cast<std::size_t>(m_open));
    std::iota(order.begin(), order.end(), Index(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](Index x, Index y) { return ks[static_cast<std::size_t>(x)] < ks[static_cast<std::size_t>(y)]; });
    out.k.resize(m_open);
    out.lambda.resize(m_open);
    out.velocity.resize(m_open);
    out.u0.resize(nb, m_open);
    out.u1.resize(nb, m_open);
    for (Index a = 0; a < m_open; ++a) {
        const Index p = order[static_cast<std::size_t>(a)];
        out.k[a] = ks[static_cast<std::size_t>(p)];
        out.lambda[a] = lam[p];
        out.velocity[a] = vel[p];
        out.u0.col(a) = x0.col(p);
        out.u1.col(a) = x1.col(p);
    }
    // Slow modes and modes whose factors lie close to others', alone in their groups: to
    // rounding (the refined edges' pairs are already).
    if (energy.imag() == 0.0 && m_open > 0) {
        std::vector<cdouble> keep;
        if (refinement && !analysis.replaced().empty())
            for (const EdgeMode& mode : refinement->modes) keep.push_back(mode.lambda);
        polish_modes(h00, s00, h01, s01, dd::DD{energy.real(), 0.0}, out, min_err, keep);
    }
    if (decaying) {
        analysis.decaying_layers(out.d0, out.d1);
        if (closed0.cols() > 0) {
            // The edges' closed modes join the decaying basis: (d0; d1) orthonormal again.
            MatrixXc stacked(2 * nb, out.d0.cols() + closed0.cols());
            stacked.topLeftCorner(nb, out.d0.cols()) = out.d0;
            stacked.bottomLeftCorner(nb, out.d0.cols()) = out.d1;
            stacked.topRightCorner(nb, closed0.cols()) = closed0;
            stacked.bottomRightCorner(nb, closed0.cols()) = closed0 * closed_lambda.asDiagonal();
            Eigen::HouseholderQR<MatrixXc> qr(stacked);
            const MatrixXc q = qr.householderQ() * MatrixXc::Identity(2 * nb, stacked.cols());
            out.d0 = q.topRows(nb);
            out.d1 = q.bottomRows(nb);
        }
        // Every layer-0 amplitude is matched by exactly one outgoing solution.
        if (out.d0.cols() + static_cast<Index>(out.outgoing().size()) != nb) return ModeStatus::singular_pencil;
    }
    return ModeStatus::ok;
}

const char* describe(ModeStatus status) {
    switch (status) {
        case ModeStatus::ok:
            return "ok";
        case ModeStatus::no_convergence:
            return "the Schur decomposition of the lead's transfer problem did not converge";
        case ModeStatus::singular_pencil:
            return "the lead's equations do not determine its modes at this energy (a singular pencil)";
        case ModeStatus::band_edge:
            return "the energy lies on a band edge of the lead";
    }
    return "unknown";
}

}  // namespace kovra::leads
