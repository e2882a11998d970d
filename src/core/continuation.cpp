#include "core/continuation.hpp"

#include "core/dense_lapack.hpp"
#include "core/gemm.hpp"
#include "core/lead_modes.hpp"
#include "core/lu.hpp"
#include "core/pencil_split.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

namespace kovra::leads {

namespace {
using Index = Eigen::Index;
constexpr double pi = 3.141592653589793238462643383279502884;
}  // namespace

const char* describe(ContinuationStatus status) {
    switch (status) {
        case ContinuationStatus::ok:
            return "ok";
        case ContinuationStatus::no_modes:
            return "the lead's transfer problem failed on the circle";
        case ContinuationStatus::lost:
            return "a Bloch factor could not be followed round the circle";
        case ContinuationStatus::no_return:
            return "the chosen modes did not come back round the circle";
        case ContinuationStatus::no_sigma:
            return "the chosen modes gave no self-energy on the circle";
        case ContinuationStatus::few_turns:
            return "the chosen modes came back in fewer turns than asked for";
        case ContinuationStatus::not_converged:
            return "no circle round it gave a series of the self-energy that converges";
    }
    return "unknown";
}

namespace {

/// Orbitals of a lead from which its pencil's structurally known factors are split off
/// before the QZ iteration (Pencil::split).
constexpr Eigen::Index split_from = 32;

/// Factors followed round the circle: finite and nonzero ones (a factor 0 decays at
/// once and is always taken, an infinite one never).
constexpr double followed_below = 1e10, followed_above = 1e-10;

bool is_followed(cdouble l) {
    const double r = std::abs(l);
    return r > followed_above && r < followed_below;
}

/// Where each of the factors `old` went among `lam` (positions), or nothing when a step
/// this long leaves that unclear: each to its nearest new factor, none twice, and no
/// farther than a quarter of its distance from the other old ones (factors that coincide
/// move alike and are not told apart). `more`: `lam` may hold other factors besides (the
/// whole pencil's, whose factors of the uncoupled orbitals come out finite but far off).
std::optional<std::vector<Index>> follow(const VectorXc& old, const VectorXc& lam, bool more = false) {
    std::vector<Index> candidates;
    for (Index i = 0; i < lam.size(); ++i)
        if (is_followed(lam(i))) candidates.push_back(i);
    const auto found = static_cast<Index>(candidates.size());
    if (more ? found < old.size() : found != old.size()) return std::nullopt;
    const Index n = old.size();
    // Distances on a logarithmic scale (the factors of evanescent modes lie decades apart),
    // the phase taken modulo 2 pi, squared; the logarithms taken once (a circle's walk asks
    // at every step, for every pair).
    std::vector<cdouble> from(static_cast<std::size_t>(n)), to(candidates.size());
    for (Index a = 0; a < n; ++a) from[static_cast<std::size_t>(a)] = std::log(old(a));
    for (std::size_t c = 0; c < candidates.size(); ++c) to[c] = std::log(lam(candidates[c]));
    auto squared = [](cdouble x, cdouble y) {
        const cdouble d = x - y;
        const double phase = std::remainder(d.imag(), 2.0 * pi);
        return d.real() * d.real() + phase * phase;
    };
    std::vector<Index> where(static_cast<std::size_t>(n));
    std::vector<char> taken(candidates.size(), 0);
    for (Index a = 0; a < n; ++a) {
        const cdouble la = from[static_cast<std::size_t>(a)];
        double apart = HUGE_VAL;
        for (Index b = 0; b < n; ++b) {
            if (b == a) continue;
            const double d = squared(la, from[static_cast<std::size_t>(b)]);
            if (d >= 1e-16) apart = std::min(apart, d);
        }
        double best = HUGE_VAL;
        std::size_t at = 0;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            if (taken[c]) continue;
            const double d = squared(la, to[c]);
            if (d < best) {
                best = d;
                at = c;
            }
        }
        // (distances squared: within a quarter of the nearest other one)
        if (!(best <= 0.0625 * apart)) return std::nullopt;
        taken[at] = 1;
        where[static_cast<std::size_t>(a)] = candidates[at];
    }
    return where;
}

}  // namespace

namespace {

/** The lead's pencil at a complex energy z, on (psi_j-1, psi_j): A v = lambda B v with
 *  A = [[0, 1], [-M10, -M00]], B = [[1, 0], [0, M01]], M = zS - H, whose generalized Schur
 *  form gives any set of n modes an orthonormal basis (X; Y) of their span, and with it
 *  Sigma = -M01 Y X^-1. (The reduced transfer problem of ModeAnalysis, built for real
 *  energies, keeps two digits fewer at complex ones.)
 *
 *  A circle round E0 comes back to each of its sample points once a turn, where the chosen
 *  modes differ only among the factors that meet: the Schur form of a point is made once
 *  (`at_point`), arranged as [factors 0 | followed factors | the rest], and each visit
 *  reorders the followed block alone (its deflating subspace within that of the block's
 *  factors is the same as the whole form's), some eighth of a QZ iteration where half the
 *  factors are followed. */
class Pencil {
public:
    Pencil(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
           const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01)
        : h00_(h00), s00_(s00), h01_(h01), s01_(s01), n_(h00.rows()) {
        // Orbitals the coupling leaves out, in H01 and S01 alike (a zigzag ribbon's: half of
        // them on each side): Sigma = -M01 Y X^-1 has no rows there, and needs no rows of
        // Y X^-1 where M01 has no columns.
        for (Index i = 0; i < n_; ++i) {
            const bool row = h01.row(i).cwiseAbs().maxCoeff() == 0.0 && s01.row(i).cwiseAbs().maxCoeff() == 0.0;
            const bool col = h01.col(i).cwiseAbs().maxCoeff() == 0.0 && s01.col(i).cwiseAbs().maxCoeff() == 0.0;
            if (!row) coupled_rows_.push_back(i);
            if (!col) coupled_cols_.push_back(i);
        }
    }

    /// The Bloch factors at z (infinite ones as inf); false where the QZ iteration fails.
    bool factors(cdouble z, VectorXc& lambda, bool keep_form) {
        Form& f = scratch_;
        form(z, f);
        ++solves_;
        const int info = keep_form ? generalized_schur(f.s, f.t, f.z, f.alpha, f.beta)
                                   : generalized_eigenvalues(f.s, f.t, f.alpha, f.beta);
        current_ = nullptr;
        window_ = nullptr;
        if (info != 0) return false;
        f.arranged = false;
        lambda = ratios(f);
        if (keep_form) current_ = &f;
        return true;
    }

    /// The Bloch factors at the sample point `key` of a circle (z there), its Schur form made
    /// at the first visit and kept (arranged); false where the QZ iteration fails.
    bool at_point(long key, cdouble z, VectorXc& lambda) {
        current_ = nullptr;
        window_ = nullptr;
        auto it = points_.find(key);
        if (it == points_.end()) {
            Form f;
            form(z, f);
            ++solves_;
            if (!split(f, key)) {
                if (generalized_schur(f.s, f.t, f.z, f.alpha, f.beta) != 0) return false;
                arrange(f);
            }
            it = points_.emplace(key, std::move(f)).first;
        }
        current_ = &it->second;
        const auto w = windows_.find(key);
        window_ = w == windows_.end() ? nullptr : &w->second;
        lambda = ratios(it->second);
        return true;
    }

    /// Ready the point `key` (after at_point there) for its visits: the eigenvectors of its
    /// followed block, so that a visit takes the chosen ones as they are where it would
    /// reorder the block (a circle round E0 visits each point once a turn, its chosen modes
    /// differing among the factors that meet there: on a zigzag ribbon of n chains all 2n
    /// followed factors meet, and half the block was reordered at every visit). Left without
    /// (the visits reorder the block) where two followed factors lie closer than 1e-5 of
    /// their size: the triangular solves give each vector to some eps over its distance
    /// from the others, and a chosen one's error along one left out stays in the basis
    /// (a reordering keeps eps over the distance of the chosen from those left out alone).
    void ready_visits(long key) {
        if (current_ != nullptr && current_->split) return;  // (its window made with it)
        window_ = nullptr;
        if (current_ == nullptr || !current_->arranged || current_->followed < 2) return;
        const Form& f = *current_;
        const Index lo = f.zeros, m = f.followed;
        const auto s = f.s.block(lo, lo, m, m), t = f.t.block(lo, lo, m, m);
        for (Index i = 0; i < m; ++i)
            for (Index j = 0; j < i; ++j) {
                // (the chordal distance of the two factors)
                const double apart = std::abs(s(i, i) * t(j, j) - s(j, j) * t(i, i)) /
                                     (std::hypot(std::abs(s(i, i)), std::abs(t(i, i))) *
                                      std::hypot(std::abs(s(j, j)), std::abs(t(j, j))));
                if (!(apart > 1e-5)) return;
            }
        // (beta_i S - alpha_i T) y = 0, y_i = 1 and nothing below it: back-substitution
        MatrixXc y = MatrixXc::Zero(m, m);
        for (Index i = 0; i < m; ++i) {
            const cdouble a = s(i, i), b = t(i, i);
            y(i, i) = 1.0;
            for (Index r = i - 1; r >= 0; --r) {
                cdouble sum = 0.0;
                for (Index c = r + 1; c <= i; ++c) sum += (b * s(r, c) - a * t(r, c)) * y(c, i);
                y(r, i) = -sum / (b * s(r, r) - a * t(r, r));
            }
            const double norm = y.col(i).norm();
            if (!(norm > 0.0 && std::isfinite(norm))) return;
            y.col(i) /= norm;
        }
        Window w;
        gemm(cdouble(1.0), MatrixXc(f.z.middleCols(lo, m)), Op::N, y, Op::N, cdouble(0.0), w.vectors);
        for (Index i = 0; i < m; ++i) w.vectors.col(i).normalize();
        window_ = &(windows_[key] = std::move(w));
    }

    /// After factors(z, ..., true) or at_point(): Sigma of the n modes that `chosen` flags.
    bool self_energy(const std::vector<int>& chosen, MatrixXc& sigma) {
        if (current_ == nullptr) return false;
        const Form& f = *current_;
        MatrixXc basis;
        if (f.split && !(window_ != nullptr && windowed_basis(f, *window_, chosen, basis) && loose_first(basis)))
            return false;
        if (!f.split && !(f.arranged && ((window_ != nullptr && windowed_basis(f, *window_, chosen, basis)) ||
                                         arranged_basis(f, chosen, basis)))) {
            MatrixXc s = f.s, t = f.t, z = f.z;
            VectorXc alpha = f.alpha, beta = f.beta;
            if (reorder_generalized_schur(chosen, s, t, z, alpha, beta) != 0) return false;
            basis = z.leftCols(n_);
        }
        const auto rows = static_cast<Index>(coupled_rows_.size()), cols = static_cast<Index>(coupled_cols_.size());
        const MatrixXc m01 = coupled_part(f);
        if (f.split) {
            // X = [e_loose | Xc], Y = [0 | Yc]: Y X^-1 is Yc Xc_R^-1 on the coupled rows' columns
            // (Xc_R: Xc's rows there) and zero on the others, and Sigma's columns vanish with
            // them.
            const Index k = rows;
            MatrixXc xr(k, k), yt(k, cols), g;
            for (Index c = 0; c < k; ++c)
                for (Index i = 0; i < k; ++i) xr(i, c) = basis(coupled_rows_[static_cast<std::size_t>(i)], n_ - k + c);
            for (Index c = 0; c < cols; ++c)
                for (Index i = 0; i < k; ++i) yt(i, c) = basis(n_ + coupled_cols_[static_cast<std::size_t>(c)], n_ - k + i);
            std::vector<int> ipiv;
            if (lu_factor(xr, ipiv) != 0 || lu_solve(xr, ipiv, yt, LuOp::transpose) != 0) return false;
            gemm(cdouble(-1.0), m01, Op::N, MatrixXc(yt.transpose()), Op::N, cdouble(0.0), g);
            sigma = MatrixXc::Zero(n_, n_);
            for (Index c = 0; c < k; ++c)
                for (Index r = 0; r < rows; ++r)
                    sigma(coupled_rows_[static_cast<std::size_t>(r)], coupled_rows_[static_cast<std::size_t>(c)]) = g(r, c);
            return sigma.allFinite();
        }
        // Sigma = -M01 Y X^-1: the rows of Y X^-1 = (X^-T Y^T)^T that M01's columns meet,
        // and the rows of Sigma that its rows do (the others vanish with them)
        MatrixXc lu = basis.topRows(n_), yt(n_, cols), g;
        for (Index c = 0; c < cols; ++c) yt.col(c) = basis.row(n_ + coupled_cols_[static_cast<std::size_t>(c)]).transpose();
        std::vector<int> ipiv;
        if (lu_factor(lu, ipiv) != 0 || lu_solve(lu, ipiv, yt, LuOp::transpose) != 0) return false;
        gemm(cdouble(-1.0), m01, Op::N, MatrixXc(yt.transpose()), Op::N, cdouble(0.0), g);
        sigma = MatrixXc::Zero(n_, n_);
        for (Index r = 0; r < rows; ++r) sigma.row(coupled_rows_[static_cast<std::size_t>(r)]) = g.row(r);
        return sigma.allFinite();
    }

    /// After at_point() and ready_visits() there: the self-energy of the lead's mirror image
    /// (real blocks, H00 and S00 symmetric, H01 and S01 transposed: the same lead seen from
    /// its other end, as a ribbon's two ends are) whose modes are those `chosen` takes. Its
    /// equations are this pencil's transposed, M(lambda)^T, and its Sigma that of this lead
    /// extending the other way, transposed: Sigma' = (-M10 X Y^-1)^T for a basis (X; Y) of the
    /// modes left out (the infinite factors, [0; e_i] for the columns M01 leaves out, and the
    /// followed ones not chosen), M10^T = M01. False where the point has no eigenvectors, or
    /// its infinite factors are not those of the columns left out alone.
    bool mirror_self_energy(const std::vector<int>& chosen, MatrixXc& sigma) const {
        if (current_ == nullptr || window_ == nullptr) return false;
        const Form& f = *current_;
        const Index size = f.alpha.size(), lo = f.zeros, m = f.followed;
        const auto loose = static_cast<Index>(n_ - static_cast<Index>(coupled_cols_.size()));
        if (size - lo - m != loose) return false;
        std::vector<Index> others;
        for (Index i = 0; i < size; ++i) {
            const int c = chosen[static_cast<std::size_t>(i)];
            if ((i < lo && !c) || (i >= lo + m && c)) return false;
            if (i >= lo && i < lo + m && !c) others.push_back(i - lo);
        }
        if (loose + static_cast<Index>(others.size()) != n_) return false;
        // Y^T W = X^T, Sigma' = -W M10^T: the columns of W that M01's rows meet, and the rows
        // of Sigma' that its columns do (M01^T, the mirror's coupling, has no others)
        const auto rows = static_cast<Index>(coupled_rows_.size()), cols = static_cast<Index>(coupled_cols_.size());
        const MatrixXc m01 = coupled_part(f);
        MatrixXc w, g;
        std::vector<int> ipiv;
        if (f.split) {
            // Y = [e_i for the columns left out | Yo]: W vanishes on those rows, and Yo's rows
            // of the coupled columns, Yc, give the others: Yc^T W_C = X^T.
            MatrixXc yc(cols, cols);
            w.resize(cols, rows);
            for (Index c = 0; c < cols; ++c) {
                const Index o = others[static_cast<std::size_t>(c)];
                for (Index i = 0; i < cols; ++i) yc(i, c) = window_->vectors(n_ + coupled_cols_[static_cast<std::size_t>(i)], o);
                for (Index r = 0; r < rows; ++r) w(c, r) = window_->vectors(coupled_rows_[static_cast<std::size_t>(r)], o);
            }
            if (lu_factor(yc, ipiv) != 0 || lu_solve(yc, ipiv, w, LuOp::transpose) != 0) return false;
        } else {
            MatrixXc y = MatrixXc::Zero(n_, n_), xt = MatrixXc::Zero(n_, rows);
            Index c = 0;
            for (Index i = 0; i < n_; ++i) {
                if (std::binary_search(coupled_cols_.begin(), coupled_cols_.end(), i)) continue;
                y(i, c++) = 1.0;
            }
            for (const Index o : others) {
                y.col(c) = window_->vectors.col(o).tail(n_);
                for (Index r = 0; r < rows; ++r) xt(c, r) = window_->vectors(coupled_rows_[static_cast<std::size_t>(r)], o);
                ++c;
            }
            if (lu_factor(y, ipiv) != 0 || lu_solve(y, ipiv, xt, LuOp::transpose) != 0) return false;
            w.resize(cols, rows);
            for (Index k = 0; k < cols; ++k) w.row(k) = xt.row(coupled_cols_[static_cast<std::size_t>(k)]);
        }
        gemm(cdouble(-1.0), w, Op::N, m01, Op::N, cdouble(0.0), g);
        sigma = MatrixXc::Zero(n_, n_);
        for (Index k = 0; k < cols; ++k)
            for (Index r = 0; r < cols; ++r)
                sigma(coupled_cols_[static_cast<std::size_t>(k)], coupled_cols_[static_cast<std::size_t>(r)]) = g(k, r);
        return sigma.allFinite();
    }

    /// The pencil's QZ iterations so far.
    int solves() const { return solves_; }

private:
    struct Form {
        MatrixXc s, t, z, m01;
        VectorXc alpha, beta;
        /// [0, zeros): factors 0, [zeros, zeros + followed): the followed ones (arranged)
        Index zeros = 0, followed = 0;
        bool arranged = false;
        /// Split (split()): no Schur form (s, t empty), z the factors 0's vectors alone, the
        /// followed ones' vectors the point's window on the coupled coordinates.
        bool split = false;
    };

    /// M01 on the coupled rows and columns alone.
    MatrixXc coupled_part(const Form& f) const {
        const auto rows = static_cast<Index>(coupled_rows_.size()), cols = static_cast<Index>(coupled_cols_.size());
        MatrixXc m01(rows, cols);
        for (Index c = 0; c < cols; ++c)
            for (Index r = 0; r < rows; ++r)
                m01(r, c) = f.m01(coupled_rows_[static_cast<std::size_t>(r)], coupled_cols_[static_cast<std::size_t>(c)]);
        return m01;
    }

    /// Whether a basis of n modes starts with the factors 0 that a split form gives, exactly
    /// [e_i; 0] for the orbitals i the coupling leaves out, in order (and holds as many other
    /// modes as the coupling has rows).
    bool loose_first(const MatrixXc& basis) const {
        const auto k = static_cast<Index>(coupled_rows_.size()), u = n_ - k;
        if (u <= 0 || k == 0 || basis.rows() != 2 * n_ || basis.cols() != n_) return false;
        Index c = 0;
        for (Index i = 0; i < n_ && c < u; ++i) {
            if (std::binary_search(coupled_rows_.begin(), coupled_rows_.end(), i)) continue;
            for (Index r = 0; r < 2 * n_; ++r)
                if (basis(r, c) != (r == i ? 1.0 : 0.0)) return false;
            ++c;
        }
        return c == u;
    }

    /// A point's followed block made ready for its visits (ready_visits): its modes'
    /// vectors, one per followed factor (unit norm).
    struct Window {
        MatrixXc vectors;
    };

    /// The chosen modes' basis from a point's eigenvectors: the factors 0's Schur vectors and
    /// the chosen followed modes' own. False where `chosen` does not take every factor 0 and
    /// leave the rest.
    bool windowed_basis(const Form& f, const Window& w, const std::vector<int>& chosen, MatrixXc& basis) const {
        const Index size = f.alpha.size(), lo = f.zeros, m = f.followed;
        Index k = 0;
        for (Index i = 0; i < size; ++i) {
            const int c = chosen[static_cast<std::size_t>(i)];
            if ((i < lo && !c) || (i >= lo + m && c)) return false;
            if (i >= lo && i < lo + m) k += c;
        }
        if (lo + k != n_) return false;
        basis.resize(size, n_);
        basis.leftCols(lo) = f.z.leftCols(lo);
        Index at = lo;
        for (Index i = 0; i < m; ++i)
            if (chosen[static_cast<std::size_t>(lo + i)]) basis.col(at++) = w.vectors.col(i);
        return true;
    }

    /** The point `key`'s modes from its pencil `f` holds with the factors 0 and infinite
     *  ones split off (core/pencil_split.hpp): where every factor of the core is a followed
     *  one and none lies within 1e-5 of another (chordal: each eigenvector is had to some eps
     *  over that distance, as ready_visits() asks), its factors [0 | the core's | infinite],
     *  the factors 0's vectors, and the core's vectors as the point's window (on the coupled
     *  rows' x and columns' psi alone: all that the self-energies take of them). False (f
     *  left to be solved whole) otherwise. */
    bool split(Form& f, long key) {
        // (a lead of fewer orbitals solves its pencil whole: there the QR and products that
        // split it cost about what they save)
        if (n_ < split_from) return false;
        VectorXc alpha, beta;
        MatrixXc vectors;
        if (split_pencil_modes(f.s, f.t, coupled_rows_, coupled_cols_, alpha, beta, vectors) != 0) return false;
        const Index m = alpha.size(), zeros = n_ - static_cast<Index>(coupled_rows_.size());
        const Index infinite = 2 * n_ - zeros - m;
        for (Index i = 0; i < m; ++i) {
            if (beta(i) == 0.0 || !is_followed(alpha(i) / beta(i))) return false;
            for (Index j = 0; j < i; ++j) {
                const double apart = std::abs(alpha(i) * beta(j) - alpha(j) * beta(i)) /
                                     (std::hypot(std::abs(alpha(i)), std::abs(beta(i))) *
                                      std::hypot(std::abs(alpha(j)), std::abs(beta(j))));
                if (!(apart > 1e-5)) return false;
            }
        }
        f.alpha = VectorXc::Zero(2 * n_);
        f.beta = VectorXc::Zero(2 * n_);
        f.beta.head(zeros).setOnes();
        f.alpha.segment(zeros, m) = alpha;
        f.beta.segment(zeros, m) = beta;
        f.alpha.tail(infinite).setOnes();
        f.z = MatrixXc::Zero(2 * n_, zeros);
        Index c = 0;
        for (Index i = 0; i < n_; ++i)
            if (!std::binary_search(coupled_rows_.begin(), coupled_rows_.end(), i)) f.z(i, c++) = 1.0;
        f.s.resize(0, 0);
        f.t.resize(0, 0);
        f.zeros = zeros;
        f.followed = m;
        f.arranged = f.split = true;
        Window w;
        w.vectors = MatrixXc::Zero(2 * n_, m);
        const auto rows = static_cast<Index>(coupled_rows_.size());
        for (Index k = 0; k < rows; ++k) w.vectors.row(coupled_rows_[static_cast<std::size_t>(k)]) = vectors.row(k);
        for (Index k = 0; k < m - rows; ++k)
            w.vectors.row(n_ + coupled_cols_[static_cast<std::size_t>(k)]) = vectors.row(rows + k);
        windows_[key] = std::move(w);
        return true;
    }

    void form(cdouble z, Form& f) const {
        const MatrixXc m00 = z * s00_ - h00_;
        f.m01 = z * s01_ - h01_;
        const MatrixXc m10 = z * s01_.adjoint() - h01_.adjoint();
        f.s = MatrixXc::Zero(2 * n_, 2 * n_);
        f.t = MatrixXc::Zero(2 * n_, 2 * n_);
        f.s.topRightCorner(n_, n_).setIdentity();
        f.s.bottomLeftCorner(n_, n_) = -m10;
        f.s.bottomRightCorner(n_, n_) = -m00;
        f.t.topLeftCorner(n_, n_).setIdentity();
        f.t.bottomRightCorner(n_, n_) = f.m01;
    }

    static VectorXc ratios(const Form& f) {
        VectorXc lambda(f.alpha.size());
        for (Index i = 0; i < f.alpha.size(); ++i)
            lambda(i) = f.beta(i) == 0.0 ? cdouble(HUGE_VAL, 0.0) : f.alpha(i) / f.beta(i);
        return lambda;
    }

    /// Order the form [factors 0 | followed | the rest] (left as it is where a reordering
    /// fails or moves a factor across the classes' bounds).
    static void arrange(Form& f) {
        const Index size = f.alpha.size();
        Form g = f;
        auto flag = [&](bool with_followed) {
            const VectorXc lambda = ratios(g);
            std::vector<int> select(static_cast<std::size_t>(size), 0);
            for (Index i = 0; i < size; ++i)
                select[static_cast<std::size_t>(i)] =
                    std::abs(lambda(i)) <= followed_above || (with_followed && is_followed(lambda(i)));
            return select;
        };
        const auto zeros = flag(false), kept = flag(true);
        if (reorder_generalized_schur(zeros, g.s, g.t, g.z, g.alpha, g.beta) != 0) return;
        if (reorder_generalized_schur(kept, g.s, g.t, g.z, g.alpha, g.beta) != 0) return;
        const Index nz = std::count(zeros.begin(), zeros.end(), 1), nk = std::count(kept.begin(), kept.end(), 1);
        const VectorXc lambda = ratios(g);
        for (Index i = 0; i < size; ++i) {
            const bool zero = std::abs(lambda(i)) <= followed_above, followed = is_followed(lambda(i));
            if (zero != (i < nz) || followed != (i >= nz && i < nk)) return;
        }
        g.zeros = nz;
        g.followed = nk - nz;
        g.arranged = true;
        f = std::move(g);
    }

    /// The chosen modes' basis from an arranged form: the factors 0 and the chosen ones of
    /// the followed block, reordered within it (from the arranged form at every visit: the
    /// samples of a circle then carry the rounding of one sequence of swaps each, and their
    /// series keeps its floor). False where `chosen` does not take every factor 0 and leave
    /// the rest, or the reordering fails.
    bool arranged_basis(const Form& f, const std::vector<int>& chosen, MatrixXc& basis) const {
        const Index size = f.alpha.size(), lo = f.zeros, m = f.followed;
        for (Index i = 0; i < size; ++i)
            if ((i < lo && !chosen[static_cast<std::size_t>(i)]) || (i >= lo + m && chosen[static_cast<std::size_t>(i)]))
                return false;
        const std::vector<int> within(chosen.begin() + lo, chosen.begin() + lo + m);
        const Index k = std::count(within.begin(), within.end(), 1);
        if (lo + k != n_) return false;
        basis.resize(size, n_);
        basis.leftCols(lo) = f.z.leftCols(lo);
        Index leading = 0;
        while (leading < m && within[static_cast<std::size_t>(leading)]) ++leading;
        if (leading == k) {
            basis.rightCols(k) = f.z.middleCols(lo, k);
            return true;
        }
        MatrixXc s = f.s.block(lo, lo, m, m), t = f.t.block(lo, lo, m, m), q = MatrixXc::Identity(m, m);
        VectorXc alpha = f.alpha.segment(lo, m), beta = f.beta.segment(lo, m);
        if (reorder_generalized_schur(within, s, t, q, alpha, beta) != 0) return false;
        MatrixXc chosen_part;
        gemm(cdouble(1.0), MatrixXc(f.z.middleCols(lo, m)), Op::N, MatrixXc(q.leftCols(k)), Op::N, cdouble(0.0),
             chosen_part);
        basis.rightCols(k) = chosen_part;
        return true;
    }

    const Eigen::Ref<const MatrixXc> h00_, s00_, h01_, s01_;
    const Index n_;
    Form scratch_;
    std::map<long, Form> points_;
    std::map<long, Window> windows_;
    const Form* current_ = nullptr;
    const Window* window_ = nullptr;
    int solves_ = 0;
    std::vector<Index> coupled_rows_, coupled_cols_;
};

/// Sigma of the chosen ones among the followed factors, after pencil.factors(z, lambda,
/// true): `where` gives each followed factor's position among the pencil's `lambda`; the
/// pencil's factors 0 (modes that vanish beyond the first layer) are always taken.
/// The pencil's modes that Sigma takes (flags over `lambda`): its factors 0 and the chosen
/// ones of the followed factors at their positions `where`; empty where that is not half of
/// them.
std::vector<int> chosen_flags(const VectorXc& lambda, const std::vector<Index>& where, const std::vector<char>& chosen) {
    std::vector<int> flags(static_cast<std::size_t>(lambda.size()), 0);
    Index count = 0;
    for (Index a = 0; a < lambda.size(); ++a)
        if (std::abs(lambda(a)) <= followed_above) {
            flags[static_cast<std::size_t>(a)] = 1;
            ++count;
        }
    for (std::size_t b = 0; b < where.size(); ++b) {
        const auto a = static_cast<std::size_t>(where[b]);
        if (flags[a]) return {};
        flags[a] = chosen[b];
        count += chosen[b];
    }
    if (2 * count != lambda.size()) return {};
    return flags;
}

bool chosen_self_energy(Pencil& pencil, const VectorXc& lambda, const std::vector<Index>& where,
                        const std::vector<char>& chosen, MatrixXc& sigma) {
    const std::vector<int> flags = chosen_flags(lambda, where, chosen);
    return !flags.empty() && pencil.self_energy(flags, sigma);
}

}  // namespace

ContinuationStatus continue_around(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                   const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                   double e0, double radius, int points, int max_turns, Continuation& out,
                                   bool all_samples, int min_turns, Continuation* mirror) {
    out = Continuation();
    if (mirror) *mirror = Continuation();
    const double step = 2.0 * pi / points, start = pi / 2;
    auto z_at = [&](double phi) { return cdouble(e0 + radius * std::cos(phi), radius * std::sin(phi)); };
    // Sample j of every turn is one point of the circle, and one energy: its pencil is solved
    // there once.
    auto point = [&](long j) { return ((j % points) + points) % points; };
    auto z_point = [&](long j) { return z_at((static_cast<double>(point(j)) + 0.5) * step); };
    // The factors are followed with the reduced transfer problem (a standard eigenproblem of
    // twice the coupled orbitals: cheap, and accurate enough to follow them); the self-energy
    // at the samples comes from the lead's whole pencil (QZ), which keeps every digit. Where
    // every sample's self-energy is wanted, the pencil's own factors are followed there.
    ModeAnalysis modes;
    auto analyse_at = [&](double phi) { return modes.spectrum(h00, s00, h01, s01, z_at(phi)) == AnalysisStatus::ok; };
    if (!analyse_at(start)) return ContinuationStatus::no_modes;
    // At E0 + i rho the retarded self-energy: the modes that decay outward.
    std::vector<Index> position;
    for (Index i = 0; i < modes.lambda().size(); ++i)
        if (is_followed(modes.lambda()(i))) position.push_back(i);
    const Index nf = static_cast<Index>(position.size());
    VectorXc values0(nf);
    std::vector<char> chosen(static_cast<std::size_t>(nf));
    for (Index b = 0; b < nf; ++b) {
        values0(b) = modes.lambda()(position[static_cast<std::size_t>(b)]);
        chosen[static_cast<std::size_t>(b)] = std::abs(values0(b)) < 1.0;
    }
    VectorXc values = values0;
    // The chosen factors' places among values0 after each turn; done when they are the
    // start's.
    auto places = [&](const std::vector<Index>& permutation) {
        std::vector<char> at(static_cast<std::size_t>(nf), 0);
        for (Index b = 0; b < nf; ++b)
            if (chosen[static_cast<std::size_t>(b)]) at[static_cast<std::size_t>(permutation[static_cast<std::size_t>(b)])] = 1;
        return at;
    };
    std::map<long, VectorXc> at_samples;  // the followed factors at each sample, by its number j
    // where the walk reached sample j on the pencil: the followed factors' positions among its
    std::map<long, std::vector<Index>> on_pencil_at;
    Pencil pencil(h00, s00, h01, s01);
    struct Counted {
        const Pencil& pencil;
        int& solves;
        ~Counted() { solves = pencil.solves(); }
    } counted{pencil, out.pencil_solves};
    VectorXc lambda;
    auto self_energy_at = [&](const std::vector<Index>& where, MatrixXc& sigma) {
        return chosen_self_energy(pencil, lambda, where, chosen, sigma);
    };
    double phi = start;
    int turns = 0;
    bool returns_late = false;
    std::vector<Index> identity(static_cast<std::size_t>(nf));
    for (Index b = 0; b < nf; ++b) identity[static_cast<std::size_t>(b)] = b;
    const std::vector<char> start_places = places(identity);
    while (true) {
        const long j = static_cast<long>(std::floor((phi - step / 2) / step + 1e-9)) + 1;
        const double turn_end = start + 2.0 * pi * (turns + 1);
        const double target = std::min((static_cast<double>(j) + 0.5) * step, turn_end);
        double here = phi;
        int depth = 0;
        const bool sample = std::abs(target - (static_cast<double>(j) + 0.5) * step) < 1e-12;
        while (here < target - 1e-12) {
            double next = here + step / std::ldexp(1.0, depth);
            if (next > target - 1e-12) next = target;
            // At the samples (points the circle comes back to every turn) the factors are
            // followed on the pencil, whose Schur form each point solves once (the samples'
            // self-energies are taken from it once the walk is done, all visits of a point
            // together: they differ in the factors that meet alone). Elsewhere on the
            // reduced transfer problem: the turn's end is compared with the start, whose
            // factors it gave (next to E0 the two solvers' factors differ by more than the
            // return's tolerance, some eps^(1/m) where m of them meet). A walk that takes the
            // samples' self-energies from turn min_turns on follows them on the reduced problem
            // before it: where the modes come back earlier, its samples go unused, and their
            // pencils (a third of the series round a zigzag ribbon's extremum inside the zone,
            // whose modes come back after two turns) would be solved for nothing; once the
            // first turn shows them coming back no earlier than that (`returns_late`), on the
            // pencil: each point's Schur form serves every turn, where the reduced problem was
            // solved afresh at every visit (120 solves of it on a 40-chain zigzag ribbon, some
            // third of its series).
            const bool on_pencil = !(all_samples && turns < min_turns) || returns_late;
            if (next == target && sample && on_pencil && pencil.at_point(point(j), z_point(j), lambda)) {
                auto where = follow(values, lambda, true);
                if (where) {
                    for (Index b = 0; b < nf; ++b) values(b) = lambda((*where)[static_cast<std::size_t>(b)]);
                    on_pencil_at[j] = std::move(*where);
                    here = next;
                    depth = std::max(depth - 1, 0);
                    continue;
                }
            }
            if (!analyse_at(next)) {
                if (++depth > 12) return ContinuationStatus::no_modes;
                continue;
            }
            const auto where = follow(values, modes.lambda());
            if (!where) {
                if (++depth > 12) return ContinuationStatus::lost;
                continue;
            }
            for (Index b = 0; b < nf; ++b) values(b) = modes.lambda()((*where)[static_cast<std::size_t>(b)]);
            here = next;
            depth = std::max(depth - 1, 0);
        }
        phi = target;
        if (std::abs(phi - (static_cast<double>(j) + 0.5) * step) < 1e-12) at_samples[j] = values;
        if (std::abs(phi - turn_end) < 1e-12) {
            ++turns;
            // Back at the start: which of the start's factors each one is now.
            std::vector<Index> permutation(static_cast<std::size_t>(nf));
            std::vector<char> used(static_cast<std::size_t>(nf), 0);
            for (Index b = 0; b < nf; ++b) {
                Index best = -1;
                double d = HUGE_VAL;
                for (Index a = 0; a < nf; ++a) {
                    if (used[static_cast<std::size_t>(a)]) continue;
                    const double x = std::abs(values(b) - values0(a));
                    if (x < d) {
                        d = x;
                        best = a;
                    }
                }
                if (best < 0 || !(d <= 1e-6 * std::max(1.0, std::abs(values0(best))))) return ContinuationStatus::lost;
                used[static_cast<std::size_t>(best)] = 1;
                permutation[static_cast<std::size_t>(b)] = best;
            }
            if (turns == 1) {
                // Every turn permutes the factors alike: the turns the chosen ones take to come
                // back follow from the first's permutation.
                std::vector<Index> after = permutation;
                int expected = 1;
                while (places(after) != start_places && expected < max_turns) {
                    for (auto& a : after) a = permutation[static_cast<std::size_t>(a)];
                    ++expected;
                }
                returns_late = expected >= min_turns;
            }
            if (places(permutation) == start_places) {
                out.branches_closed = permutation == identity;
                break;
            }
            if (turns >= max_turns) return ContinuationStatus::no_return;
        }
    }
    if (turns < min_turns) return ContinuationStatus::few_turns;
    // Every third sample where there are many (from 6 turns on): the series then still
    // converges to rounding on circles well inside its radius of convergence in h, and the
    // set stays closed under conj(h) (sample 3i + 1 and its mirror 3(K/3 - 1 - i) + 1).
    const long total = static_cast<long>(turns) * points;
    const long every = !all_samples && turns >= 6 && points % 3 == 0 ? 3 : 1, kept = total / every;
    out.turns = turns;
    out.points = static_cast<int>(points / every);
    out.radius = radius;
    out.sigma.resize(static_cast<std::size_t>(kept));
    out.factors.resize(kept, nf);
    std::vector<char> have(static_cast<std::size_t>(kept), 0);
    // The samples kept, by point of the circle: (sample, the followed factors' positions
    // among the pencil's there)
    std::map<long, std::vector<std::pair<long, std::vector<Index>>>> visits;
    for (const auto& [j, followed] : at_samples) {
        const long i_all = ((j % total) + total) % total;
        if (i_all % every != (every - 1) / 2) continue;
        const long i = i_all / every;
        if (!pencil.at_point(point(j), z_point(j), lambda)) return ContinuationStatus::no_modes;
        // (the same rule as on the walk: each followed factor to its nearest of the pencil's;
        // where the walk reached the sample on the pencil, what it found there)
        const auto walked = on_pencil_at.find(j);
        auto where = walked != on_pencil_at.end() ? std::optional<std::vector<Index>>(std::move(walked->second))
                                                  : follow(followed, lambda, true);
        if (!where) return ContinuationStatus::lost;
        // (the pencil's factors: those the walk followed came from the reduced transfer
        // problem, some digits fewer)
        for (Index b = 0; b < nf; ++b) out.factors(i, b) = lambda((*where)[static_cast<std::size_t>(b)]);
        visits[point(j)].emplace_back(i, std::move(*where));
    }
    bool mirrored = mirror != nullptr && all_samples;
    if (mirrored) mirror->sigma.resize(static_cast<std::size_t>(kept));
    for (const auto& [p, at_point] : visits) {
        if (!pencil.at_point(p, z_point(p), lambda)) return ContinuationStatus::no_modes;
        pencil.ready_visits(p);
        for (const auto& [i, where] : at_point) {
            if (!self_energy_at(where, out.sigma[static_cast<std::size_t>(i)])) return ContinuationStatus::no_sigma;
            have[static_cast<std::size_t>(i)] = 1;
            if (mirrored) {
                const std::vector<int> flags = chosen_flags(lambda, where, chosen);
                mirrored = !flags.empty() && pencil.mirror_self_energy(flags, mirror->sigma[static_cast<std::size_t>(i)]);
            }
        }
    }
    if (mirrored) {
        mirror->turns = turns;
        mirror->points = out.points;
        mirror->radius = radius;
        mirror->factors = out.factors;
        mirror->branches_closed = out.branches_closed;
    } else if (mirror) {
        *mirror = Continuation();
    }
    for (char h : have)
        if (!h) return ContinuationStatus::lost;
    return ContinuationStatus::ok;
}

}  // namespace kovra::leads

namespace kovra::leads {

ContinuationStatus follow_down(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                               const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                               double e, double height, FollowedDown& out) {
    out = FollowedDown();
    ModeAnalysis modes;
    auto analyse_at = [&](double y) {
        return modes.spectrum(h00, s00, h01, s01, cdouble(e, y)) == AnalysisStatus::ok;
    };
    if (!(height > 0.0) || !analyse_at(height)) return ContinuationStatus::no_modes;
    // At e + i height the retarded self-energy takes the modes that decay outward.
    VectorXc values;
    {
        std::vector<cdouble> kept;
        for (Index i = 0; i < modes.lambda().size(); ++i)
            if (is_followed(modes.lambda()(i))) kept.push_back(modes.lambda()(i));
        values = Eigen::Map<const VectorXc>(kept.data(), static_cast<Index>(kept.size()));
    }
    const Index nf = values.size();
    out.chosen.resize(static_cast<std::size_t>(nf));
    for (Index b = 0; b < nf; ++b) out.chosen[static_cast<std::size_t>(b)] = std::abs(values(b)) < 1.0;
    // Down to e + i0, each factor to its nearest (the step halved where that is not clear);
    // the last step lands on the real axis with the pencil, which keeps every digit.
    Pencil pencil(h00, s00, h01, s01);
    VectorXc lambda;
    double y = height, step = height;
    while (step >= std::ldexp(height, -24)) {
        const double next = std::max(y - step, 0.0);
        if (next == 0.0) {
            if (!pencil.factors(cdouble(e, 0.0), lambda, true)) return ContinuationStatus::no_modes;
            if (const auto where = follow(values, lambda, true)) {
                if (!chosen_self_energy(pencil, lambda, *where, out.chosen, out.sigma)) return ContinuationStatus::no_sigma;
                out.factors.resize(nf);
                for (Index b = 0; b < nf; ++b) out.factors(b) = lambda((*where)[static_cast<std::size_t>(b)]);
                return ContinuationStatus::ok;
            }
        } else if (analyse_at(next)) {
            if (const auto where = follow(values, modes.lambda())) {
                for (Index b = 0; b < nf; ++b) values(b) = modes.lambda()((*where)[static_cast<std::size_t>(b)]);
                y = next;
                step *= 2.0;
                continue;
            }
        }
        step /= 2.0;
    }
    return ContinuationStatus::lost;
}

}  // namespace kovra::leads
