// The lead's modes in the space of the orbitals its couplings reach (ModeAnalysis, see
// core/lead_modes.hpp): the stabilised transfer problem, its Schur form, band-edge
// clusters and the propagating modes' classification. mode_results.cpp builds the modes
// on principal layers and the self-energy from them; lead_modes.cpp the modes a caller
// sees.
#include "core/lead_modes.hpp"

#include "core/block_factor.hpp"
#include "core/coupling.hpp"
#include "core/dense_lapack.hpp"
#include "core/entries.hpp"
#include "core/gemm.hpp"
#include "core/transfer_problem.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>

namespace kovra::leads {

namespace {

using Index = Eigen::Index;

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

/// Bloch factors on the unit circle within this of one another, and of the circle, may be
/// one defective eigenvalue that rounding split (a Jordan block of size n spreads by
/// about (1e-16 times its conditioning)^(1/n): 1e-4 for the four-fold blocks of a zigzag
/// ribbon at E = 0; three times this for those of four or more off the circle, 1.5e-3 for
/// the four-fold one of a chain's band bottom E - E0 ~ k^4).
constexpr double cluster_reach = 1e-3;
/// The flux of a cluster's kernel vector (orthonormal reduced states) above which it is a
/// mode with a velocity (a band that crosses the edge), not a Jordan block's eigenvector
/// (zero flux, to rounding: the only kernel vector of a band's extremum of order four).
constexpr double open_flux = 1e-8;

/** A band edge where modes coalesce: a defective eigenvalue lambda0 of the transfer
 *  problem on the unit circle (a Jordan block for each band with an extremum there,
 *  besides modes that merely cross it with a velocity).
 *
 *  Its modes at E + i eta converge, as eta -> 0, to those of the retarded limit; the
 *  eigenvectors of a Jordan block do not converge, but the span of those inside the
 *  circle does: to the block's first m chain vectors (m of the n inside, n/2 for an even
 *  block: a band extremum of order n), an invariant subspace of the cluster. With N the
 *  cluster's nilpotent part, the sum over p of range(N^p) ∩ ker(N^p) holds exactly the
 *  first floor(n/2) chain vectors of every block (and nothing of a block of one: a mode
 *  with a velocity); those are the closed-side limits, the same from both sides of the
 *  edge. The eigenvectors of N's kernel that carry current (the flux form is zero on a
 *  block's eigenvector against the whole kernel) are propagating modes, classified by
 *  their velocity as any other. A cluster with a block of odd size above one (an
 *  inflection point without velocity) is left to the general rule. */
struct EdgeCluster {
    cdouble center;    ///< lambda0 (on the unit circle)
    double radius;     ///< members: |lambda - center| <= radius
    MatrixXc closed;   ///< reduced states spanning the closed-side limit (Z_g L)
    MatrixXc z1;       ///< the decaying Schur vectors of the complex form it was found with
    MatrixXc above;    ///< T12 L: the coupling of the closed states to the decaying ones
    MatrixXc block;    ///< L^H T22 L: the Schur matrix on the closed states
    MatrixXc open;     ///< reduced eigenvectors that carry current (a velocity)
    bool member(cdouble lambda) const { return std::abs(lambda - center) <= radius; }
};

/// An orthonormal basis of the span of the columns of m (rank to 1e-6 of the largest).
MatrixXc column_basis(const MatrixXc& m) {
    if (m.cols() == 0) return m;
    MatrixXc a = m, u, v;
    Eigen::VectorXd sv;
    if (singular_value_decomposition(a, u, sv, v) != 0) return MatrixXc(m.rows(), 0);
    Index rank = 0;
    while (rank < sv.size() && sv(rank) > 1e-6 * sv(0)) ++rank;
    return u.leftCols(rank);
}

/// The defective clusters among the eigenvalues nu of the Schur form (t, z) of the transfer
/// problem at a real energy (Bloch factors lambda_of(nu, c)); `decays` tells the modes that
/// decay outside every cluster. ka: the number of coupled amplitudes a (= b). Factors that
/// `replaced` admits (an ordinary edge's pair, refined apart) belong to no cluster and do
/// not count as decaying.
template <class T>
std::vector<EdgeCluster> edge_clusters(const MatrixX<T>& t, const MatrixX<T>& z, const VectorXc& nu, double c,
                                       double circle, Index ka, const std::function<bool(cdouble)>& replaced) {
    const Index nn = t.rows();
    VectorXc lambda(nn);
    for (Index i = 0; i < nn; ++i) lambda(i) = lambda_of(nu(i), c);
    // Groups of Bloch factors near the circle, near one another (single linkage within
    // `reach` among the factors `admit` lets in).
    std::vector<std::vector<Index>> groups;
    std::vector<bool> grouped(static_cast<std::size_t>(nn), false);
    auto group = [&](double reach, auto&& admit, auto&& accept) {
        std::vector<Index> near;
        for (Index i = 0; i < nn; ++i)
            if (!grouped[static_cast<std::size_t>(i)] && std::isfinite(std::abs(lambda(i))) && admit(lambda(i)) &&
                !replaced(lambda(i)))
                near.push_back(i);
        std::vector<bool> taken(near.size(), false);
        for (std::size_t a = 0; a < near.size(); ++a) {
            if (taken[a]) continue;
            std::vector<Index> g{near[a]};
            taken[a] = true;
            for (std::size_t done = 0; done < g.size(); ++done)
                for (std::size_t b = 0; b < near.size(); ++b)
                    if (!taken[b] && std::abs(lambda(near[b]) - lambda(g[done])) < reach) {
                        taken[b] = true;
                        g.push_back(near[b]);
                    }
            if (g.size() < 2) continue;
            double spread = 0.0;
            for (Index x : g)
                for (Index y : g) spread = std::max(spread, std::abs(lambda(x) - lambda(y)));
            if (!accept(g, spread)) continue;
            for (Index x : g) grouped[static_cast<std::size_t>(x)] = true;
            groups.push_back(std::move(g));
        }
    };
    // Rounding splits a Jordan block of size n by about (1e-16 times its conditioning) to the
    // power 1/n: a pair by 1e-8, four-fold blocks by 1e-4 to 1e-3. Modes of a wide lead that
    // merely lie close together (a strip of 200: spacings down to 1e-5) are left alone here,
    // before any work on them.
    group(cluster_reach, [](cdouble l) { return std::abs(std::abs(l) - 1.0) < cluster_reach; },
          [](const std::vector<Index>& g, double spread) {
              return spread <= std::min(cluster_reach, std::pow(1e-12, 1.0 / static_cast<double>(g.size())));
          });
    // Blocks of four and more that rounding split further (a chain's band bottom E - E0 ~ k^4:
    // 1.5e-3) lie off the circle in a star round their factor, at one distance from it (the
    // n-th roots of rounding), which propagating modes that merely lie close together (on the
    // circle to rounding) do not, nor the cloud of slowly decaying modes a wide lead has
    // there (ten of a triangular strip of 200 within 0.01 of one another and 3e-3 of the
    // circle, some 0.0005 to 0.006 from their centre: its complex Schur form cost more than
    // the modes themselves).
    group(3.0 * cluster_reach,
          [](cdouble l) { return std::abs(std::abs(l) - 1.0) < 3.0 * cluster_reach && std::abs(std::abs(l) - 1.0) > 1e-6; },
          [&lambda](const std::vector<Index>& g, double spread) {
              const auto size = static_cast<double>(g.size());
              if (!(g.size() >= 4 && spread <= std::min(30.0 * cluster_reach, std::pow(1e-10, 1.0 / size))))
                  return false;
              cdouble centre = 0.0;
              for (Index x : g) centre += lambda(x);
              centre /= size;
              double lo = HUGE_VAL, hi = 0.0;
              for (Index x : g) {
                  lo = std::min(lo, std::abs(lambda(x) - centre));
                  hi = std::max(hi, std::abs(lambda(x) - centre));
              }
              return hi - lo <= 0.5 * hi;
          });
    std::vector<EdgeCluster> out;
    if (groups.empty()) return out;
    // The complex Schur form (a cluster off the real axis is no block of the real one).
    MatrixXc tc = t.template cast<cdouble>(), zc = z.template cast<cdouble>(), u;
    VectorXc w(nn);
    if constexpr (std::is_same_v<T, double>) {
        if (schur(tc, u, w) != 0) return out;
        zc = (zc * u).eval();
    } else {
        w = tc.diagonal();
    }
    std::vector<EdgeCluster> candidates;
    std::vector<Index> sizes;
    for (const auto& g : groups) {
        sizes.push_back(static_cast<Index>(g.size()));
        EdgeCluster cl;
        cdouble mean = 0.0;
        for (Index i : g) mean += lambda(i);
        cl.center = mean / std::abs(mean);
        cl.radius = 0.0;
        for (Index i : g) cl.radius = std::max(cl.radius, std::abs(lambda(i) - cl.center));
        cl.radius = 2.0 * cl.radius + 1e-14;
        candidates.push_back(std::move(cl));
    }
    auto in_any = [&](cdouble l) {
        for (const auto& cl : candidates)
            if (cl.member(l)) return true;
        return false;
    };
    auto decays = [&](cdouble l) { return std::abs(l) < 1.0 - circle && !in_any(l) && !replaced(l); };
    for (std::size_t which = 0; which < candidates.size(); ++which) {
        EdgeCluster& cl = candidates[which];
        // Decaying modes first, the cluster next.
        MatrixXc t2 = tc, z2 = zc;
        VectorXc w2 = w;
        std::vector<int> select(static_cast<std::size_t>(nn));
        for (Index i = 0; i < nn; ++i) select[static_cast<std::size_t>(i)] = decays(lambda_of(w2(i), c));
        int dec = 0, both = 0;
        if (reorder_schur(select, t2, z2, w2, dec) != 0) continue;
        for (Index i = 0; i < nn; ++i) {
            const cdouble l = lambda_of(w2(i), c);
            select[static_cast<std::size_t>(i)] = i < dec || cl.member(l);
        }
        if (reorder_schur(select, t2, z2, w2, both) != 0) continue;
        const Index nc = both - dec;
        if (nc != sizes[which] || nc % 2 != 0) continue;
        const MatrixXc t22 = t2.block(dec, dec, nc, nc);
        MatrixXc n = t22;
        n.diagonal().array() -= t22.diagonal().mean();
        // Ranks of N^p; the cluster is one eigenvalue when N is nilpotent.
        Eigen::VectorXd first;
        {
            MatrixXc a = n;
            if (singular_values(a, first) != 0) continue;
        }
        const double size = std::max(1.0, first(0));
        std::vector<MatrixXc> ranges, kernels;
        MatrixXc power = n;
        bool nilpotent = false;
        for (Index p = 1; p <= nc; ++p) {
            MatrixXc a = power, u, v;
            Eigen::VectorXd sv;
            if (singular_value_decomposition(a, u, sv, v, true) != 0) break;
            Index rank = 0;
            // A Jordan block of size n leaves N^n at rounding, 1e-16 of its entries; an energy
            // 1e-12 from a band edge leaves N^2 at 1e-12 (a pair of modes split by 1e-6).
            while (rank < nc && sv(rank) > 1e-13 * std::pow(size, static_cast<double>(p))) ++rank;
            if (rank == 0) {
                nilpotent = true;
                break;
            }
            ranges.push_back(u.leftCols(rank));
            kernels.push_back(v.rightCols(nc - rank));
            power = (power * n).eval();
        }
        if (!nilpotent || ranges.empty()) continue;  // distinct modes, or no block above one
        // The closed-side limit: the sum of range(N^p) ∩ ker(N^p).
        MatrixXc pieces(nc, 0);
        for (std::size_t p = 0; p < ranges.size(); ++p) {
            const MatrixXc& r = ranges[p];
            const MatrixXc& k = kernels[p];
            if (k.cols() == 0) continue;
            const MatrixXc off = r - k * (k.adjoint() * r);
            MatrixXc a = off, u, v;
            Eigen::VectorXd sv;
            if (singular_value_decomposition(a, u, sv, v, true) != 0) continue;
            Index inside = 0;
            for (Index j = 0; j < sv.size(); ++j)
                if (sv(j) < 1e-6) ++inside;
            if (inside == 0) continue;
            const MatrixXc add = r * v.rightCols(inside);
            pieces.conservativeResize(nc, pieces.cols() + add.cols());
            pieces.rightCols(add.cols()) = add;
        }
        const MatrixXc l = column_basis(pieces);
        // The kernel's eigenvectors that carry current: the flux form i (b^H a' - a^H b')
        // of their reduced states, a Hermitian form that vanishes on the blocks'
        // eigenvectors.
        const MatrixXc kernel = kernels.front();
        if (kernel.cols() == 0) continue;
        const MatrixXc x = z2.middleCols(dec, nc) * kernel;
        MatrixXc flux = cdouble(0.0, 1.0) * (x.bottomRows(ka).adjoint() * x.topRows(ka) -
                                             x.topRows(ka).adjoint() * x.bottomRows(ka));
        flux = (0.5 * (flux + flux.adjoint())).eval();
        Eigen::SelfAdjointEigenSolver<MatrixXc> eig(flux);
        const double largest = eig.eigenvalues().cwiseAbs().maxCoeff();
        MatrixXc open(nc, 0);
        for (Index j = 0; j < eig.eigenvalues().size(); ++j)
            if (std::abs(eig.eigenvalues()(j)) > std::max(1e-6 * largest, open_flux)) {
                open.conservativeResize(nc, open.cols() + 1);
                open.rightCols(1) = kernel * eig.eigenvectors().col(j);
            }
        // Half the cluster's modes are matched: the closed-side limits and the outgoing
        // ones among those with a velocity (half of them, in pairs of opposite velocity).
        if (l.cols() == 0 || open.cols() % 2 != 0 || l.cols() + open.cols() / 2 != nc / 2) continue;
        cl.closed = z2.middleCols(dec, nc) * l;
        cl.open = z2.middleCols(dec, nc) * open;
        cl.z1 = z2.leftCols(dec);
        cl.above = t2.block(0, dec, dec, nc) * l;
        cl.block = l.adjoint() * t22 * l;
        out.push_back(std::move(cl));
    }
    return out;
}

/// Current (per squared norm of the reduced state) that rounding leaves on a mode whose
/// Bloch factor lies a distance of one from the others' (see the classification).
constexpr double resolved_current = 1e-14;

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

AnalysisStatus ModeAnalysis::spectrum(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                      const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                      cdouble z) {
    spectrum_only_ = true;
    const AnalysisStatus status = analyse(h00, s00, h01, s01, z, false, {}, Propagating::list);
    spectrum_only_ = false;
    return status;
}

AnalysisStatus ModeAnalysis::analyse(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                     const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                     cdouble z, bool real_axis, const ModeTolerances& tolerances,
                                     Propagating propagating) {
    n_ = h00.rows();
    real_axis_ = real_axis;
    classified_ = false;
    z_ = real_axis ? cdouble(z.real(), 0.0) : z;
    s00_ = s00;
    s01_ = s01;
    lambda_.resize(0);
    kind_.clear();
    propagating_.clear();
    propagating_states_.resize(0, 0);
    edges_.resize(0);
    form_decaying_ = -1;
    outgoing_basis_.resize(0, 0);
    growing_basis_.resize(0, 0);
    decaying_block_.resize(0, 0);
    ka_ = kb_ = n_decaying_ = 0;
    pivot_ratio_ = 1.0;
    slowest_current_ = HUGE_VAL;
    slowest_lambda_ = 0.0;
    const bool classify = propagating == Propagating::classify;
    const bool real = z_.imag() == 0.0 && all_real(h00) && all_real(s00) && all_real(h01) && all_real(s01);
    return real ? run<double>(h00, s00, h01, s01, tolerances, classify)
                : run<cdouble>(h00, s00, h01, s01, tolerances, classify);
}


template <class T>
AnalysisStatus ModeAnalysis::run(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                 const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                 const ModeTolerances& tolerances, bool classify) {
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
    // (a real lead whose layers do not overlap has C = B^H at any z: its growing modes, kept
    // for the mirror image, take the real axis' factors)
    const bool pair = pair_factors_ && !real_axis_ && max_modulus(s01_t) == 0.0 && is_real(h01);
    if (real_axis_ || pair) {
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
    real_factors_ = std::is_same_v<T, double>;
    const Index nn = ka_ + kb_;
    if (ka_ == 0 || kb_ == 0) {
        // No coupling: no mode reaches the device, no self-energy.
        outgoing_basis_.resize(nn, 0);
        decaying_block_.resize(0, 0);
        classified_ = classify;
        return AnalysisStatus::ok;
    }

    // The stabiliser: A' = A + c (B + C) regular and, for c other than +-1, S too, with
    // pivots (against the size of the lead's blocks: A' may be small throughout, E near a
    // band energy at k = 0 or pi making H(k) - E S(k) of two decoupled channels a small
    // multiple of the identity, whose pivots are all alike) below stabiliser_accept, or
    // else the best tried. Measured (one BLAS thread): on the real axis c = +-1/2 first is
    // 10-15 % faster than +-1 (dense random leads of 50 to 300); at a complex energy near
    // the axis +-1 first is 15 % faster (triangular strips of 100 and 200 at Im z = 1e-6).
    // A stabiliser inside the circle maps the modes by a Moebius map that can lose digits
    // without its pivots showing it (a triangular strip of 60: Sigma 1e-7 off with pivot
    // ratios of 4, 3e-15 with +-1): the self-energy checks its residual and asks for +-1
    // first then.
    const MatrixX<T> b_plus_c = b + cmat;
    MatrixX<T> lp(n_, nn);
    lp.leftCols(ka_) = out.l;
    lp.rightCols(kb_) = in.l;
    const double scale = std::max(max_modulus(a), max_modulus(b_plus_c));
    Stabilised<T> stabilised;
    auto attempt = [&](double c) {
        Stabilised<T> tried;
        if (stabilised_transfer(a, b_plus_c, lp, out, in, real_axis_, c, scale,
                                std::min(stabilised.ratio, stabiliser_reject), tried))
            stabilised = std::move(tried);
    };
    auto accepted = [](const Stabilised<T>& s) { return s.ratio < stabiliser_accept; };
    std::size_t next = 0;
    if (real_axis_ && !tolerances.circle_first) {
        next = 1;
        attempt(0.5);
        if (!accepted(stabilised) && ka_ == n_ && kb_ == n_) {
            // Couplings of full rank and well conditioned give the inverse transfer matrix
            // (as c = 0: eigenvalues 1 / lambda), a stabiliser then serving the layer
            // amplitudes alone: one factorisation of the coupling where -1/2 costs those of
            // A' and S again. Measured (one BLAS thread): S of 1/2 is singular to rounding
            // on a triangular strip from a width of 100 on, at energies below about 2 |t|;
            // there the inverse transfer matrix's Schur form takes 25-40 % less time than
            // that of -1/2 (widths 150 to 300: no Bloch factor lies near -1/2, and its
            // Moebius map crowds them all into an annulus round the unit circle, which the
            // QR iteration takes longer to split), and its self-energy keeps a residual
            // below 1e-14 where -1/2 leaves up to 3e-13. (Where 1/2 is accepted its Schur
            // form is as cheap or cheaper: 20-40 % on square and spin-orbit strips.)
            Stabilised<T> plain;
            double ratio = HUGE_VAL;
            if (inverse_transfer(a, out, in, true, plain.t, ratio)) {
                const Stabilised<T> layers = layer_stabiliser<T>(a, b_plus_c);
                plain.ratio = std::max(layers.ratio, ratio);
                plain.a = layers.a;
                plain.c = 0.0;
                layer_c_ = layers.c;
                if (plain.ratio < stabilised.ratio) stabilised = std::move(plain);
            }
        }
    }
    const auto& stabilisers = real_axis_ && !tolerances.circle_first ? inside_first : on_circle_first;
    for (; next < std::size(stabilisers) && !accepted(stabilised); ++next) attempt(stabilisers[next]);
    if (stabilised.c != 0.0) layer_c_ = stabilised.c;
    if (!(stabilised.ratio < stabiliser_reject)) return AnalysisStatus::singular;
    MatrixX<T>& best_t = stabilised.t;
    c_ = stabilised.c;
    pivot_ratio_ = stabilised.ratio;
    a_stabilised_ = stabilised.a.template cast<cdouble>();

    // Schur form of T; the decaying modes first. For |c| < 1 the Moebius map
    // f = (1 - c lambda) / (lambda - c) = (1 - c^2) nu - c takes the decaying modes out of
    // the unit circle and the growing ones into it: the Schur form of (1 - c^2) T - c
    // comes out with most decaying modes already on top, so ordering it costs less.
    const bool inside = std::abs(c_) < 1.0;
    if (inside) {
        best_t *= T(1.0 - c_ * c_);
        best_t.diagonal().array() -= T(c_);
    }
    MatrixX<T> zs;
    VectorXc nu;
    auto bloch_factors = [&]() {
        lambda_.resize(nn);
        for (Index i = 0; i < nn; ++i) lambda_(i) = lambda_of(nu(i), c_);
    };
    if (spectrum_only_) {
        if (eigenvalues(best_t, nu) != 0) return AnalysisStatus::no_convergence;
        bloch_factors();
        return AnalysisStatus::ok;
    }
    if (schur(best_t, zs, nu) != 0) return AnalysisStatus::no_convergence;
    bloch_factors();
    // Next to ordinary edges: the two factors nearest each edge's refined pair are its, to be
    // replaced (a disc round the pair's midpoint, halfway out to the next factor).
    replaced_.clear();
    std::vector<std::pair<cdouble, double>> discs;
    const Index pairs = refinement_ && real_axis_ ? static_cast<Index>(refinement_->modes.size() / 2) : 0;
    for (Index p = 0; p < pairs; ++p) {
        const EdgeMode& first = refinement_->modes[static_cast<std::size_t>(2 * p)];
        const EdgeMode& second = refinement_->modes[static_cast<std::size_t>(2 * p + 1)];
        const cdouble mid = 0.5 * (first.lambda + second.lambda);
        std::vector<double> dist;
        for (Index i = 0; i < nn; ++i)
            if (std::isfinite(std::abs(lambda_(i)))) dist.push_back(std::abs(lambda_(i) - mid));
        std::sort(dist.begin(), dist.end());
        const double spread = std::max(std::abs(first.lambda - second.lambda), dist.size() > 1 ? dist[1] : HUGE_VAL);
        if (dist.size() < 2 || !(dist.size() == 2 || dist[2] > 4.0 * spread)) {
            refinement_->apart = false;
            return AnalysisStatus::inconsistent;
        }
        discs.emplace_back(mid, dist.size() == 2 ? 2.0 * spread : 0.5 * (dist[1] + dist[2]));
    }
    auto replaced = [&discs](cdouble l) {
        for (const auto& [mid, radius] : discs)
            if (std::abs(l - mid) < radius) return true;
        return false;
    };
    // On the unit circle: within `unit` on the real axis, and at a complex energy when
    // the modes are only listed; the self-energy at a complex energy sorts by |lambda|.
    const double unit = real_axis_ || !classify ? tolerances.unit : 0.0;
    // Classified on the real axis, every mode within `edge_modulus` of the circle is a
    // candidate; its current tells a propagating mode that rounding moved off the circle
    // from an evanescent one at a band edge.
    const bool by_current = real_axis_ && classify;
    const double circle = by_current ? tolerances.edge_modulus : unit;
    // Band edges where modes coalesce (a defective Bloch factor, see EdgeCluster): their
    // closed-side limits join the decaying Schur vectors, their modes with a velocity the
    // propagating ones.
    std::vector<EdgeCluster> clusters;
    if (real_axis_) clusters = edge_clusters(best_t, zs, nu, c_, circle, ka_, replaced);
    auto cluster_of = [&](cdouble l) -> Index {
        for (std::size_t g = 0; g < clusters.size(); ++g)
            if (clusters[g].member(l)) return static_cast<Index>(g);
        return -1;
    };
    std::vector<int> select(static_cast<std::size_t>(nn));
    for (Index i = 0; i < nn; ++i)
        select[static_cast<std::size_t>(i)] =
            std::abs(lambda_(i)) < 1.0 - circle && cluster_of(lambda_(i)) < 0 && !replaced(lambda_(i));
    int decaying = 0;
    if (reorder_schur(select, best_t, zs, nu, decaying) != 0) return AnalysisStatus::no_convergence;
    bloch_factors();
    if constexpr (std::is_same_v<T, double>) {
        if (keep_form_ && real_axis_) {
            form_t_ = best_t;
            form_z_ = zs;
            form_nu_ = nu;
            form_decaying_ = decaying;
        }
    }
    for (Index i = 0; i < nn; ++i)
        if (replaced(lambda_(i))) replaced_.push_back(i);
    if (static_cast<Index>(replaced_.size()) != 2 * pairs) {
        refinement_->apart = false;
        return AnalysisStatus::inconsistent;
    }
    Index closed_in_clusters = 0;
    for (const auto& cl : clusters) closed_in_clusters += cl.closed.cols();
    n_decaying_ = decaying + closed_in_clusters;
    kind_.assign(static_cast<std::size_t>(nn), ModeKind::growing);
    std::vector<Index> candidates;
    std::vector<std::vector<Index>> members(clusters.size());
    for (Index i = 0; i < nn; ++i) {
        if (i < decaying) {
            kind_[static_cast<std::size_t>(i)] = ModeKind::decaying;
        } else if (replaced(lambda_(i))) {
            continue;
        } else if (const Index g = cluster_of(lambda_(i)); g >= 0) {
            members[static_cast<std::size_t>(g)].push_back(i);
        } else if (std::abs(std::abs(lambda_(i)) - 1.0) <= circle) {
            candidates.push_back(i);
        }
    }
    const Index normal_candidates = static_cast<Index>(candidates.size());
    outgoing_basis_.resize(nn, n_decaying_);
    outgoing_basis_.leftCols(decaying) = MatrixX<T>(zs.leftCols(decaying)).template cast<cdouble>();
    decaying_block_ = MatrixXc::Zero(n_decaying_, n_decaying_);
    decaying_block_.topLeftCorner(decaying, decaying) =
        MatrixX<T>(best_t.topLeftCorner(decaying, decaying)).template cast<cdouble>();
    MatrixXc open_states(nn, 0);
    for (std::size_t g = 0, at = static_cast<std::size_t>(decaying); g < clusters.size(); ++g) {
        const EdgeCluster& cl = clusters[g];
        const auto& pos = members[g];
        const Index nl = cl.closed.cols(), no = cl.open.cols();
        if (static_cast<Index>(pos.size()) != nl + nl + no) return AnalysisStatus::inconsistent;
        const auto o = static_cast<Index>(at);
        outgoing_basis_.middleCols(o, nl) = cl.closed;
        // T on the closed states: T Z_g L = Z1' T12 L + Z_g L (L^H T22 L), Z1' spanning the
        // decaying Schur vectors of this form.
        decaying_block_.block(0, o, decaying, nl) = (outgoing_basis_.leftCols(decaying).adjoint() * cl.z1) * cl.above;
        decaying_block_.block(o, o, nl, nl) = cl.block;
        at += static_cast<std::size_t>(nl);
        // The cluster's positions: its modes with a velocity, its closed ones, the rest.
        for (Index j = 0; j < static_cast<Index>(pos.size()); ++j) {
            const auto p = static_cast<std::size_t>(pos[static_cast<std::size_t>(j)]);
            lambda_(pos[static_cast<std::size_t>(j)]) = cl.center;
            if (j < no)
                candidates.push_back(pos[static_cast<std::size_t>(j)]);
            else if (j < no + nl)
                kind_[p] = ModeKind::edge;
        }
        open_states.conservativeResize(nn, open_states.cols() + no);
        open_states.rightCols(no) = cl.open;
        edges_.conservativeResize(edges_.size() + 1);
        edges_(edges_.size() - 1) = cl.center;
    }
    if (inside) {  // back to T's own block
        decaying_block_.diagonal().array() += c_;
        decaying_block_ /= 1.0 - c_ * c_;
    }
    if (classify && !real_axis_) {
        classified_ = decaying == kb_;
        if (classified_ && pair && keep_growing_ && ka_ == kb_) {
            // The growing span Z [X; I]: T11 X - X T22 = -T12 on the triangular blocks.
            const Index na = nn - decaying;
            MatrixXc x = -MatrixX<T>(best_t.topRightCorner(decaying, na)).template cast<cdouble>();
            const MatrixXc t11 = MatrixX<T>(best_t.topLeftCorner(decaying, decaying)).template cast<cdouble>();
            const MatrixXc t22 = MatrixX<T>(best_t.bottomRightCorner(na, na)).template cast<cdouble>();
            if (triangular_sylvester(t11, t22, x) && x.allFinite()) {
                const MatrixXc zc = zs.template cast<cdouble>();
                growing_basis_ = zc.rightCols(na);
                gemm<cdouble>(1.0, zc.leftCols(decaying), Op::N, x, Op::N, 1.0, growing_basis_);
            }
        }
        return classified_ ? AnalysisStatus::ok : AnalysisStatus::inconsistent;
    }
    // The replaced factors take the refined ones, and their kinds: each pair's two positions
    // (those in its disc), the first mode the nearer.
    for (Index p = 0; p < pairs; ++p) {
        std::vector<Index> own;
        for (Index i : replaced_)
            if (std::abs(lambda_(i) - discs[static_cast<std::size_t>(p)].first) < discs[static_cast<std::size_t>(p)].second)
                own.push_back(i);
        if (own.size() != 2) return AnalysisStatus::inconsistent;
        const cdouble first = refinement_->modes[static_cast<std::size_t>(2 * p)].lambda;
        if (std::abs(lambda_(own[1]) - first) < std::abs(lambda_(own[0]) - first)) std::swap(own[0], own[1]);
        for (int s = 0; s < 2; ++s) {
            const EdgeMode& m = refinement_->modes[static_cast<std::size_t>(2 * p + s)];
            const Index at = own[static_cast<std::size_t>(s)];
            lambda_(at) = m.lambda;
            kind_[static_cast<std::size_t>(at)] = m.propagating ? (m.velocity > 0.0 ? ModeKind::outgoing : ModeKind::incoming)
                                                                : (std::abs(m.lambda) < 1.0 || m.retarded ? ModeKind::decaying
                                                                                                          : ModeKind::growing);
        }
    }
    if (classify) {
        if (n_decaying_ + static_cast<Index>(candidates.size()) / 2 + pairs != kb_ || candidates.size() % 2 != 0)
            return AnalysisStatus::inconsistent;
    }

    // Propagating modes: their eigenvectors.
    MatrixXc states;
    const std::vector<Index> plain(candidates.begin(), candidates.begin() + normal_candidates);
    if (schur_eigenvectors(best_t, zs, nu, plain, states) != 0) return AnalysisStatus::no_convergence;
    states.conservativeResize(nn, states.cols() + open_states.cols());
    states.rightCols(open_states.cols()) = open_states;
    for (Index j = 0; j < states.cols(); ++j) states.col(j).normalize();
    if (!classify) {
        propagating_ = candidates;
        propagating_states_ = states;
        for (Index p : candidates) kind_[static_cast<std::size_t>(p)] = ModeKind::propagating;
        return AnalysisStatus::ok;
    }
    const AnalysisStatus status = classify_propagating(candidates, states, tolerances, pairs);
    if (status != AnalysisStatus::ok || pairs == 0) return status;
    // Each pair's retarded mode on the outgoing span: its reduced state (a_0; b_-1) = (R^H u;
    // Q^H u / lambda), R = P and Q = L on the real axis, a unit column as the others.
    for (Index p = 0; p < pairs; ++p) {
        for (int s = 0; s < 2; ++s) {
            const EdgeMode& m = refinement_->modes[static_cast<std::size_t>(2 * p + s)];
            if (!m.retarded) continue;
            Eigen::VectorXcd v(nn);
            v.head(ka_) = p_.adjoint() * m.u;
            v.tail(kb_) = q_.adjoint() * m.u / m.lambda;
            const double norm = v.norm();
            if (!(norm > 0.0) || !std::isfinite(norm)) return AnalysisStatus::inconsistent;
            outgoing_basis_.col(kb_ - pairs + p) = v / norm;
        }
    }
    return AnalysisStatus::ok;
}

AnalysisStatus ModeAnalysis::classify_propagating(const std::vector<Index>& candidates, const MatrixXc& states,
                                                  const ModeTolerances& tolerances, Index pairs) {
    const Index nn = ka_ + kb_;
    if (candidates.empty()) {
        outgoing_basis_.conservativeResize(nn, kb_);
        classified_ = true;
        return AnalysisStatus::ok;
    }

    // Groups of equal lambda in order of angle; each outgoing or incoming by its current.
    for (Index p : candidates) kind_[static_cast<std::size_t>(p)] = ModeKind::edge;  // until kept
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
    Index stored = 0;
    // Modes without current: a band edge, closed (their closed-side limit is chosen below).
    std::vector<Eigen::VectorXcd> edge_states;
    std::vector<cdouble> edge_lambda;
    auto at_edge = [&](const auto& v, cdouble lam) {
        edge_states.emplace_back(v);
        edge_lambda.push_back(lam);
    };
    auto keep = [&](Index pos, const auto& v, double j) {
        const double slowness = std::abs(j) / std::max(v.squaredNorm(), 1e-300);
        if (slowness < slowest_current_) {
            slowest_current_ = slowness;
            slowest_lambda_ = lambda_(pos);
        }
        kind_[static_cast<std::size_t>(pos)] = j > 0.0 ? ModeKind::outgoing : ModeKind::incoming;
        propagating_.push_back(pos);
        propagating_states_.col(stored++) = v;
        if (j > 0.0) outgoing.push_back(v);
    };
    for (std::size_t g = 0; g < starts.size(); ++g) {
        const std::size_t begin = starts[g], end = g + 1 < starts.size() ? starts[g + 1] : order.size();
        const Index m = static_cast<Index>(end - begin);
        // The least current of a propagating mode. Rounding moves a mode's current by about
        // 1e-16 over the distance of its Bloch factor from the others': the modes of an
        // edge met through rounding (split by some 1e-8) carry no more, nor does an
        // evanescent mode that rounding left next to the circle, but a mode well apart from
        // the others carries its own current however small (next to bands that touch, E ~
        // q^n, v ~ |E|^(1 - 1/n): 1e-12 at 1e-14 eV from a touching of 12 chains). Where
        // rounding left the group off the circle, more (up to edge_current) is asked.
        double apart = HUGE_VAL;
        bool off_circle = false;
        {
            const cdouble l0 = lam_at(begin);
            for (std::size_t o = begin; o < end; ++o)
                if (std::abs(std::abs(lam_at(o)) - 1.0) > tolerances.unit) off_circle = true;
            for (Index i = 0; i < lambda_.size(); ++i) {
                const double d = std::abs(lambda_(i) - l0);
                if (d >= tolerances.cluster && std::isfinite(d)) apart = std::min(apart, d);
            }
        }
        const double resolved = std::max(resolved_current, 10.0 * resolved_current / apart);
        const double least = std::min(off_circle ? tolerances.edge_current : tolerances.edge, resolved);
        if (m == 1) {
            const Index col = order[begin];
            const double j = current(states.col(col));
            if (!(std::abs(j) > least))
                at_edge(states.col(col), lambda_(candidates[static_cast<std::size_t>(col)]));
            else
                keep(candidates[static_cast<std::size_t>(col)], states.col(col), j);
            continue;
        }
        // A degenerate group: an orthonormal basis of its span (dependent vectors are modes
        // that coalesce, a Jordan block), then the velocity operator in the metric S(k).
        MatrixXc basis(nn, m);
        cdouble mean = 0.0;
        for (Index a = 0; a < m; ++a) {
            const Index col = order[begin + static_cast<std::size_t>(a)];
            basis.col(a) = states.col(col);
            mean += lambda_(candidates[static_cast<std::size_t>(col)]);
        }
        mean /= static_cast<double>(m);
        Eigen::HouseholderQR<MatrixXc> qr(basis);
        const Eigen::VectorXd diag = qr.matrixQR().diagonal().head(m).cwiseAbs();
        if (!(diag.minCoeff() > tolerances.edge * 10.0 * diag.maxCoeff())) {
            // Modes that coalesce: the whole group is the edge.
            for (Index a = 0; a < m; ++a) {
                const Index col = order[begin + static_cast<std::size_t>(a)];
                at_edge(states.col(col), lambda_(candidates[static_cast<std::size_t>(col)]));
            }
            continue;
        }
        basis = qr.householderQ() * MatrixXc::Identity(nn, m);
        const MatrixXc u = layer_amplitudes(basis, MatrixXc::Identity(m, m) * mean);
        MatrixXc norm = u.adjoint() * metric(mean) * u;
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
            if (!(std::abs(j) > least * modes.col(a).squaredNorm()))
                at_edge(modes.col(a), mean);
            else
                keep(candidates[static_cast<std::size_t>(order[begin + static_cast<std::size_t>(a)])], modes.col(a),
                     j);
        }
    }
    propagating_states_.conservativeResize(nn, stored);
    MatrixXc closed;
    if (!edge_states.empty()) {
        MatrixXc found(nn, static_cast<Index>(edge_states.size()));
        VectorXc found_lambda(found.cols()), closed_lambda;
        for (std::size_t a = 0; a < edge_states.size(); ++a) {
            found.col(static_cast<Index>(a)) = edge_states[a];
            found_lambda(static_cast<Index>(a)) = edge_lambda[a];
        }
        const Index needed = kb_ - pairs - n_decaying_ - static_cast<Index>(outgoing.size());
        VectorXc more;
        if (needed < 0 || !closed_side_limit(found, found_lambda, tolerances.unit, needed, closed, closed_lambda, more))
            return AnalysisStatus::inconsistent;
        edges_.conservativeResize(edges_.size() + more.size());
        edges_.tail(more.size()) = more;
    }
    if (n_decaying_ + static_cast<Index>(outgoing.size()) + closed.cols() + pairs != kb_)
        return AnalysisStatus::inconsistent;
    outgoing_basis_.conservativeResize(nn, kb_);
    for (std::size_t o = 0; o < outgoing.size(); ++o)
        outgoing_basis_.col(n_decaying_ + static_cast<Index>(o)) = outgoing[o];
    if (closed.cols() > 0) outgoing_basis_.middleCols(kb_ - pairs - closed.cols(), closed.cols()) = closed;
    classified_ = true;
    return AnalysisStatus::ok;
}

}  // namespace kovra::leads
