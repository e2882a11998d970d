// States of the device that no open channel reaches, and the spectral diagonal without the
// rounding of their poles (state_projection.hpp).
#include "core/state_projection.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

namespace kovra {
namespace {

using Index = Eigen::Index;

/// Where each block of a layered layout lies in one column of all its orbitals: the
/// central block first, then every chain's layers in order.
struct FlatLayout {
    Index central = 0, n = 0;
    std::vector<std::vector<Index>> start, size;

    explicit FlatLayout(const LayeredView<cdouble>& a) : central(a.mol.rows()), n(a.mol.rows()) {
        start.resize(a.lead_num());
        size.resize(a.lead_num());
        for (std::size_t i = 0; i < a.lead_num(); ++i)
            for (std::size_t p = 0; p < a.layers(i); ++p) {
                start[i].push_back(n);
                size[i].push_back(a.diag[i][p].rows());
                n += a.diag[i][p].rows();
            }
    }

    MatrixXc flat(const LayeredColumns<cdouble>& x, Index m) const {
        MatrixXc out = MatrixXc::Zero(n, m);
        if (x.c.rows()) out.topRows(central) = x.c;
        for (std::size_t i = 0; i < start.size() && i < x.chain.size(); ++i)
            for (std::size_t p = 0; p < start[i].size() && p < x.chain[i].size(); ++p)
                if (x.chain[i][p].rows()) out.middleRows(start[i][p], size[i][p]) = x.chain[i][p];
        return out;
    }

    LayeredColumns<cdouble> layered(const MatrixXc& x) const {
        LayeredColumns<cdouble> out;
        out.c = x.topRows(central);
        out.chain.resize(start.size());
        for (std::size_t i = 0; i < start.size(); ++i)
            for (std::size_t p = 0; p < start[i].size(); ++p) out.chain[i].push_back(x.middleRows(start[i][p], size[i][p]));
        return out;
    }
};

/// The device's largest coupling: the largest entry of `a` off its diagonal (an orbital
/// removed by a large on-site energy does not set it); its largest entry where nothing
/// couples.
double coupling_scale(const LayeredView<cdouble>& a, const std::vector<MatrixXc>* added = nullptr) {
    double off = 0.0, any = 0.0;
    auto on_site = [&](const MatrixXc& m) {
        for (Index c = 0; c < m.cols(); ++c)
            for (Index r = 0; r < m.rows(); ++r) {
                const double x = std::abs(m(r, c));
                any = std::max(any, x);
                if (r != c) off = std::max(off, x);
            }
    };
    auto coupling = [&](const MatrixXc& m) {
        if (m.size()) off = std::max(off, m.cwiseAbs().maxCoeff());
    };
    on_site(a.mol);
    for (std::size_t i = 0; i < a.lead_num(); ++i)
        for (std::size_t p = 0; p < a.layers(i); ++p) {
            if (added && p + 1 == a.layers(i))
                on_site(a.diag[i][p] + (*added)[i]);
            else
                on_site(a.diag[i][p]);
            coupling(a.upc[i][p]);
            coupling(a.dwnc[i][p]);
        }
    return off > 0.0 ? off : any;
}

/// Orthonormal columns spanning x's.
MatrixXc orthonormal(const MatrixXc& x) {
    Eigen::HouseholderQR<MatrixXc> qr(x);
    return qr.householderQ() * MatrixXc::Identity(x.rows(), x.cols());
}

/// 128 bits of every block of `a` and of the channels, their shapes and their values bit
/// for bit: what X = G0 V is a function of (the random columns are the same in every call).
class Fingerprint {
public:
    void add(const MatrixXc& m) {
        word(static_cast<std::uint64_t>(m.rows()));
        word(static_cast<std::uint64_t>(m.cols()));
        const auto* p = reinterpret_cast<const unsigned char*>(m.data());
        const std::size_t n = static_cast<std::size_t>(m.size()) * 2;
        for (std::size_t k = 0; k < n; ++k) {
            std::uint64_t w;
            std::memcpy(&w, p + 8 * k, 8);
            word(w);
        }
    }
    void word(std::uint64_t w) {
        a_ = (a_ ^ w) * 0x9e3779b97f4a7c15ULL;
        a_ ^= a_ >> 29;
        b_ = (b_ + w) * 0xff51afd7ed558ccdULL;
        b_ ^= b_ >> 32;
    }
    bool operator==(const Fingerprint& o) const { return a_ == o.a_ && b_ == o.b_; }

private:
    std::uint64_t a_ = 0x6b6f767261ULL, b_ = 0xc4ceb9fe1a85ec53ULL;
};

Fingerprint fingerprint(const LayeredView<cdouble>& a, const std::vector<MatrixXc>& channels, bool sized) {
    Fingerprint f;
    f.word(sized);
    f.add(a.mol);
    f.word(a.lead_num());
    for (std::size_t i = 0; i < a.lead_num(); ++i) {
        f.word(a.layers(i));
        for (const auto* blocks : {&a.diag[i], &a.upc[i], &a.dwnc[i]})
            for (std::size_t p = 0; p < blocks->size(); ++p) f.add((*blocks)[p]);
    }
    f.word(channels.size());
    for (const auto& v : channels) f.add(v);
    return f;
}

/// The last G0 V found, by the fingerprint of what it was found from: T and the DOS at one
/// energy of one device ask for the same (the search for the states and the refinement
/// are some three ordinary solves' worth each time).
struct Kept {
    Fingerprint of;
    LayeredColumns<cdouble> x;
    std::vector<double> offsets;
    double scale = 0.0, end_size = 0.0;
};
constexpr double kept_bytes = 64.0 * 1024 * 1024;
std::mutex kept_mutex;
std::optional<Kept> kept_last;
std::atomic<std::size_t> solves_made{0};

std::optional<LayeredColumns<cdouble>> kept_for(const Fingerprint& f, std::vector<double>& offsets, double& scale,
                                                double* end_size) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    if (!kept_last || !(kept_last->of == f)) return std::nullopt;
    offsets = kept_last->offsets;
    scale = kept_last->scale;
    if (end_size) *end_size = kept_last->end_size;
    return kept_last->x;
}

}  // namespace

std::size_t state_projection_solves() { return solves_made.load(); }

std::optional<LayeredColumns<cdouble>> kept_green_channels(const LayeredView<cdouble>& a,
                                                          const std::vector<MatrixXc>& channels,
                                                          std::vector<double>& offsets, double& scale,
                                                          double* end_size) {
    return kept_for(fingerprint(a, channels, end_size != nullptr), offsets, scale, end_size);
}

LayeredDiagonal<double> spectral_rows(const LayeredColumns<cdouble>& x) {
    constexpr double two_pi = 6.283185307179586476925286766559;
    LayeredDiagonal<double> d;
    d.mol = x.c.rowwise().squaredNorm() / two_pi;
    d.chain.resize(x.chain.size());
    for (std::size_t i = 0; i < x.chain.size(); ++i)
        for (const auto& block : x.chain[i]) d.chain[i].push_back(block.rowwise().squaredNorm() / two_pi);
    return d;
}

std::optional<LayeredColumns<cdouble>> projected_green_channels(const LayeredView<cdouble>& a,
                                                               const std::vector<MatrixXc>& channels,
                                                               std::vector<double>& offsets, double& scale,
                                                               double* end_size, bool at_state, bool states_only) {
    offsets.clear();
    const FlatLayout at(a);
    const std::size_t nlead = a.lead_num();
    if (at.n == 0 || channels.size() != nlead) return std::nullopt;
    const Fingerprint from = fingerprint(a, channels, end_size != nullptr);
    if (auto x = kept_for(from, offsets, scale, end_size)) return x;
    scale = coupling_scale(a);
    if (!(scale > 0.0)) return std::nullopt;
    // (a state 1e-6 of the scale from z lies at 1e-6 of it, to rounding of its distance: the
    // directions up to 1e-5 of it are looked at, whatever side of 1e-6 rounding puts them)
    const double near = 1e-5 * scale, reaching = 1e-8 * scale, settled = 1e-12 * scale;
    // Where a state lies at z to rounding, A's folds may meet a block exactly singular (a
    // flat band's state of clean layers at E = |t|): the solves are then of A - d I, d 1e-9 of
    // the scale, which the iteration below takes to the same states and the refinement to
    // G0 V of A itself (each step by some d over the next singular value of A and eps / d).
    std::optional<LayeredMatrix<cdouble>> moved_off;
    if (at_state) {
        const double d = 1e-9 * scale;
        LayeredMatrix<cdouble> m;
        m.mol = a.mol;
        m.mol.diagonal().array() -= d;
        for (auto* to : {&m.diag, &m.upc, &m.dwnc}) to->resize(a.lead_num());
        for (std::size_t i = 0; i < a.lead_num(); ++i)
            for (std::size_t p = 0; p < a.layers(i); ++p) {
                m.diag[i].push_back(a.diag[i][p]);
                m.diag[i].back().diagonal().array() -= d;
                m.upc[i].push_back(a.upc[i][p]);
                m.dwnc[i].push_back(a.dwnc[i][p]);
            }
        moved_off = std::move(m);
    }
    std::optional<LayeredView<cdouble>> solved;
    if (moved_off) solved.emplace(*moved_off);
    auto solve = [&](const MatrixXc& b) {
        ++solves_made;
        LayeredColumns<cdouble> x;
        layered_solve(stream_of(solved ? *solved : a), at.layered(b), x);
        return at.flat(x, b.cols());
    };
    auto product = [&](const MatrixXc& x) {
        LayeredColumns<cdouble> y;
        layered_product(a, at.layered(x), y);
        return at.flat(y, x.cols());
    };
    // Gamma x on the end layers, stacked lead by lead: V_i (V_i^H x) there.
    Index end_rows = 0;
    for (std::size_t i = 0; i < nlead; ++i) end_rows += at.size[i].back();
    auto gamma = [&](const MatrixXc& x) {
        MatrixXc out(end_rows, x.cols());
        Index row = 0;
        for (std::size_t i = 0; i < nlead; ++i) {
            const Index e = at.size[i].back();
            const auto end = x.middleRows(at.start[i].back(), e);
            out.middleRows(row, e) = channels[i] * (channels[i].adjoint() * end);
            row += e;
        }
        return out;
    };
    // (the same columns in every process and run: results bitwise the same)
    std::mt19937_64 random(0x6b6f767261ULL);
    std::normal_distribution<double> normal;
    MatrixXc states;
    bool settled_states = false;
    for (Index width = std::min<Index>(8, at.n); !settled_states; width = std::min<Index>(2 * width, at.n)) {
        MatrixXc q(at.n, width);
        for (Index c = 0; c < width; ++c)
            for (Index r = 0; r < at.n; ++r) q(r, c) = cdouble(normal(random), normal(random));
        bool saturated = false;
        for (int sweep = 0; sweep < 4 && !settled_states; ++sweep) {
            q = orthonormal(solve(q));
            if (sweep == 0) continue;
            // Rayleigh-Ritz on the span: the directions of A q's smallest singular values
            // below `near`, and of those the ones whose Gamma stays below `reaching`.
            const MatrixXc aq = product(q);
            Eigen::JacobiSVD<MatrixXc> svd(aq, Eigen::ComputeThinV);
            const Eigen::VectorXd& sv = svd.singularValues();  // (descending)
            Index small = 0;
            while (small < sv.size() && sv(sv.size() - 1 - small) <= near) ++small;
            if (small >= width - 1 && width < at.n) {
                saturated = true;  // (there may be more of them than columns)
                break;
            }
            if (small == 0) {
                // nothing that close (the small pivots were an orbital's large on-site term
                // against the others, or a fold's own): G V as it is, refined
                states.resize(at.n, 0);
                settled_states = true;
                break;
            }
            const MatrixXc span = q * svd.matrixV().rightCols(small);
            Eigen::JacobiSVD<MatrixXc> reach(gamma(span), Eigen::ComputeFullV);
            const Eigen::VectorXd& rv = reach.singularValues();
            Index quiet = 0;
            for (Index j = 0; j < small; ++j)
                if (!(j < rv.size()) || rv(j) <= reaching) ++quiet;
            if (quiet == 0) {
                // a resonance, however sharp: its pole is G's own, taken as it is
                states.resize(at.n, 0);
                settled_states = true;
                break;
            }
            states = span * reach.matrixV().rightCols(quiet);
            // settled: the states' span invariant under A to some 1e-12 of the scale (the
            // directions left in it, |A e| over the gap to the next singular value, take
            // no more of G V than that)
            const MatrixXc as = product(states);
            const MatrixXc rq = states.adjoint() * as;
            if ((as - states * rq).cwiseAbs().maxCoeff() > settled) continue;
            settled_states = true;
            Eigen::SelfAdjointEigenSolver<MatrixXc> eig(0.5 * (rq + rq.adjoint()), Eigen::EigenvaluesOnly);
            for (Index j = 0; j < eig.eigenvalues().size(); ++j) offsets.push_back(-eig.eigenvalues()(j));
        }
        if (!settled_states && (!saturated || width == at.n)) return std::nullopt;
    }
    if (states_only && states.cols() == 0) return std::nullopt;
    // Settled, the states' directions still hold some 1e-12 / gap of the others, and taking
    // them out takes as much of G0 V with them (6.5e-13 of the largest DOS 1e-7 eV from a
    // ladder's bound state, 7e-15 at 1e-8 eV); one more solve with their few columns takes
    // that by |E - E_s| over the gap again. (Within 1e-14 of the scale from z, each solve
    // of the iteration took the others out by that already.)
    double closest = HUGE_VAL;
    for (double x : offsets) closest = std::min(closest, std::abs(x));
    if (states.cols() && closest > 1e-14 * scale) states = orthonormal(solve(states));
    // X = G V on every layer, the states' directions taken out, and the squared norms of
    // its rows.
    Index nch = 0;
    for (const auto& v : channels) nch += v.cols();
    // (with two random combinations of the end layers' columns, off the states, where G0's
    // size there is asked for: each row of G0 c is some |G0(i, ends)|, no less than its
    // largest entry but for cancellation, and no more than a few times it; the end layers'
    // every column doubled the cost of T on 474 orbitals)
    const Index probes = end_size ? 2 : 0;
    MatrixXc b = MatrixXc::Zero(at.n, nch + probes);
    Index col = 0;
    for (std::size_t i = 0; i < nlead; ++i) {
        b.block(at.start[i].back(), col, at.size[i].back(), channels[i].cols()) = channels[i];
        col += channels[i].cols();
    }
    for (Index c = 0; c < probes; ++c, ++col)
        for (std::size_t i = 0; i < nlead; ++i)
            for (Index r = 0; r < at.size[i].back(); ++r)
                b(at.start[i].back() + r, col) = cdouble(normal(random), normal(random)) / std::sqrt(2.0);
    if (probes) b.rightCols(probes) -= states * (states.adjoint() * b.rightCols(probes));
    // The solve's own rounding is not along the states alone: the folds invert blocks that
    // hold them, column by column, and leave some eps / |E - E_s| in every direction of
    // G0 V (6.8e-6 of the largest DOS 1e-12 eV from a hanging pair's state on a ribbon of
    // 880 orbitals). Each step of refinement, y + P G (V - A y) with the states'
    // directions taken out (A G0 V = V: V reaches no state), takes that by its own factor
    // again; where it does not fall off (a state within rounding of the energy) the
    // caller takes another route.
    auto taken_out = [&](MatrixXc y) {
        y -= states * (states.adjoint() * y);
        return y;
    };
    MatrixXc x = taken_out(solve(b));
    const double size = x.cwiseAbs().maxCoeff();
    double before = HUGE_VAL;
    for (int step = 0;; ++step) {
        const MatrixXc change = taken_out(solve(b - product(x)));
        x += change;
        const double moved = change.cwiseAbs().maxCoeff();
        if (moved <= 1e-14 * size) break;
        // (stalled at rounding of the solves, which grows with the device: 2.4e-14 of G0 V's
        // size on an armchair ribbon of 474 orbitals, 1e-9 eV from two states)
        if (!(moved < 0.25 * before) && moved <= 1e-12 * size) break;
        if (step == 7 || !(moved < 0.25 * before)) {
            offsets.clear();
            return std::nullopt;
        }
        // (each step takes the error by about what the last one did, the first x by its move
        // over x's size, solve(b) being a step from zero: where the next step would move x
        // by no more than 1e-14 of its size, it is not made)
        const double rate = moved / (step == 0 ? size : before);
        if (rate < 1e-2 && rate * moved <= 1e-14 * size) break;
        before = moved;
    }
    Kept got{from, at.layered(x.leftCols(nch)), offsets, scale,
             end_size ? x.rightCols(probes).cwiseAbs().maxCoeff() : 0.0};
    if (end_size) *end_size = got.end_size;
    std::lock_guard<std::mutex> lock(kept_mutex);
    // (within a bound: a wide device's many channels on every orbital are not held for good)
    if (static_cast<double>(at.n) * static_cast<double>(nch) * sizeof(cdouble) <= kept_bytes)
        kept_last = got;
    else
        kept_last.reset();
    return std::move(got.x);
}

std::optional<LayeredDiagonal<double>> projected_spectral_diagonal(const LayeredView<cdouble>& a,
                                                                   const std::vector<MatrixXc>& channels,
                                                                   std::vector<double>& offsets, double& scale,
                                                                   double* end_size, bool at_state,
                                                                   bool states_only) {
    const auto x = projected_green_channels(a, channels, offsets, scale, end_size, at_state, states_only);
    if (!x) return std::nullopt;
    return spectral_rows(*x);
}

}  // namespace kovra

namespace kovra {

std::optional<std::vector<double>> bordered_pole_states(const LayeredView<cdouble>& a, const std::vector<MatrixXc>& x,
                                                        const std::vector<MatrixXc>& y,
                                                        const std::vector<Eigen::VectorXd>& s,
                                                        const std::vector<MatrixXc>& sigma0, double& scale) {
    const std::size_t nlead = a.lead_num();
    if (x.size() != nlead || y.size() != nlead || s.size() != nlead || sigma0.size() != nlead) return std::nullopt;
    const FlatLayout at(a);
    const Index n = at.n;
    // The device's scale without the self-energies (sigma0 may hold a large part beside the
    // pole's)
    for (std::size_t i = 0; i < nlead; ++i)
        if (a.layers(i) > 0 && (sigma0[i].rows() != a.diag[i][a.layers(i) - 1].rows() ||
                                sigma0[i].cols() != a.diag[i][a.layers(i) - 1].cols()))
            return std::nullopt;
    scale = coupling_scale(a, &sigma0);
    if (n == 0 || !(scale > 0.0)) return std::nullopt;
    // X and Y on every orbital (the poles' columns lead by lead), and diag(s)
    Index r = 0;
    for (std::size_t i = 0; i < nlead; ++i) {
        if (x[i].cols() == 0) continue;
        if (a.layers(i) == 0 || y[i].cols() != x[i].cols() || s[i].size() != x[i].cols() ||
            x[i].rows() != at.size[i].back() || y[i].rows() != x[i].rows())
            return std::nullopt;
        r += x[i].cols();
    }
    if (r == 0) return std::nullopt;
    MatrixXc xf = MatrixXc::Zero(n, r), yf = MatrixXc::Zero(n, r);
    Eigen::VectorXcd d(r);
    for (std::size_t i = 0, c = 0; i < nlead; ++i) {
        const Index k = x[i].cols();
        if (k == 0) continue;
        xf.block(at.start[i].back(), static_cast<Index>(c), x[i].rows(), k) = x[i];
        yf.block(at.start[i].back(), static_cast<Index>(c), y[i].rows(), k) = y[i];
        d.segment(static_cast<Index>(c), k) = s[i].cast<cdouble>();
        c += static_cast<std::size_t>(k);
    }
    // M [u; v] = [a u + X v; Y^H u + diag(s) v] is solved through a's layered solves and
    // the poles' Schur complement (r x r), both shifted off the axis by `shift`: the folds
    // of a from a lead's end inward meet the pieces of the device between that end and each
    // cut, whose own states at the cut (an armchair ribbon's end states at E = 0) make
    // pivots as small as the distance to them, and the solve's residual as large as its
    // result; i shift bounds them. A state r of M gains shift / |M's next singular value|
    // over the others at each solve (some 4e-4 on an armchair ribbon of 476 orbitals).
    const double shift = 1e-4 * scale, near = 1e-5 * scale, state = 1e-10 * scale;
    LayeredMatrix<cdouble> shifted;
    shifted.mol = a.mol;
    shifted.mol.diagonal().array() += cdouble(0, shift);
    for (auto* l : {&shifted.diag, &shifted.upc, &shifted.dwnc}) l->resize(nlead);
    for (std::size_t i = 0; i < nlead; ++i)
        for (std::size_t p = 0; p < a.layers(i); ++p) {
            shifted.diag[i].push_back(a.diag[i][p]);
            shifted.diag[i].back().diagonal().array() += cdouble(0, shift);
            shifted.upc[i].push_back(a.upc[i][p]);
            shifted.dwnc[i].push_back(a.dwnc[i][p]);
        }
    const LayeredView<cdouble> view(shifted);
    auto inverse = [&](const MatrixXc& b) {
        LayeredColumns<cdouble> xs;
        layered_solve(stream_of(view), at.layered(b), xs);
        return at.flat(xs, b.cols());
    };
    try {
        const MatrixXc gx = inverse(xf);
        MatrixXc schur = -yf.adjoint() * gx;
        schur.diagonal() += d + Eigen::VectorXcd::Constant(r, cdouble(0, shift));
        const Eigen::PartialPivLU<MatrixXc> lu(schur);
        auto once = [&](const MatrixXc& b) {
            const MatrixXc u0 = inverse(b.topRows(n));
            const MatrixXc v = lu.solve(b.bottomRows(r) - yf.adjoint() * u0);
            MatrixXc out(n + r, b.cols());
            out.topRows(n) = u0 - gx * v;
            out.bottomRows(r) = v;
            return out;
        };
        auto product = [&](const MatrixXc& q) {
            LayeredColumns<cdouble> au;
            layered_product(a, at.layered(q.topRows(n)), au);
            MatrixXc out(n + r, q.cols());
            out.topRows(n) = at.flat(au, q.cols()) + xf * q.bottomRows(r);
            out.bottomRows(r) = yf.adjoint() * q.topRows(n) + d.asDiagonal() * q.bottomRows(r);
            return out;
        };
        // (a step of refinement: the folds' small pivots leave some 1e-9 of the result's
        // size in the residual, a floor of 1e-10 of the scale under M's smallest singular
        // values)
        auto solve = [&](const MatrixXc& b) {
            MatrixXc x0 = once(b);
            x0 += once(b - product(x0) - cdouble(0, shift) * x0);
            return x0;
        };
        // (the same columns in every process and run: results bitwise the same)
        std::mt19937_64 random(0x706f6c6573ULL);
        std::normal_distribution<double> normal;
        const Index m = n + r;
        for (Index width = std::min<Index>(8, m);; width = std::min<Index>(2 * width, m)) {
            MatrixXc q(m, width);
            for (Index c = 0; c < width; ++c)
                for (Index k = 0; k < m; ++k) q(k, c) = cdouble(normal(random), normal(random));
            bool saturated = false;
            std::vector<double> before, before_sv;
            for (int sweep = 0; sweep < 8; ++sweep) {
                q = orthonormal(solve(q));
                if (sweep == 0) continue;
                // Rayleigh-Ritz on the span: the directions of M q's smallest singular values
                Eigen::JacobiSVD<MatrixXc> svd(product(q), Eigen::ComputeThinV);
                const Eigen::VectorXd& sv = svd.singularValues();  // (descending)
                Index small = 0, states = 0;
                while (small < sv.size() && sv(sv.size() - 1 - small) <= near) ++small;
                while (states < sv.size() && sv(sv.size() - 1 - states) <= state) ++states;
                if (small >= width - 1 && width < m) {
                    saturated = true;  // (there may be more of them than columns)
                    break;
                }
                // M R = P R D along the states (P the device's orbitals): E_s - z the
                // negatives of D's eigenvalues
                std::vector<double> offsets;
                if (states > 0) {
                    const MatrixXc along = q * svd.matrixV().rightCols(states);
                    MatrixXc pr = along;
                    pr.bottomRows(r).setZero();
                    const MatrixXc fit = pr.colPivHouseholderQr().solve(product(along));
                    const Eigen::VectorXcd apart = fit.eigenvalues();
                    for (Index j = 0; j < states; ++j) offsets.push_back(-apart(j).real());
                    std::sort(offsets.begin(), offsets.end());
                }
                // settled: twice the same directions below `near`, each singular value where
                // it was to 1e-2 of it, and the same states, each where it was to 1e-3 of its
                // distance (both to rounding of the scale)
                const double rounding = 64.0 * std::numeric_limits<double>::epsilon() * scale;
                std::vector<double> smallest(sv.data() + sv.size() - small, sv.data() + sv.size());
                bool same = sweep > 1 && offsets.size() == before.size() && smallest.size() == before_sv.size();
                for (std::size_t j = 0; same && j < smallest.size(); ++j)
                    same = std::abs(smallest[j] - before_sv[j]) <= std::max(1e-2 * smallest[j], rounding);
                for (std::size_t j = 0; same && j < offsets.size(); ++j)
                    same = std::abs(offsets[j] - before[j]) <= std::max(1e-3 * std::abs(offsets[j]), rounding);
                if (same) return offsets;
                before = std::move(offsets);
                before_sv = std::move(smallest);
            }
            if (!saturated || width == m) return std::nullopt;
        }
    } catch (const SingularBlock&) {
        return std::nullopt;
    }
}

}  // namespace kovra
