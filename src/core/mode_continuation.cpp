// The decaying and outgoing modes of a real lead carried from a real energy to a complex
// one just above it (ModeAnalysis::continue_to, see core/lead_modes.hpp): the self-energy
// off the real axis at the cost of the real axis' real Schur form.
#include "core/lead_modes.hpp"

#include "core/block_factor.hpp"
#include "core/dense_lapack.hpp"
#include "core/entries.hpp"
#include "core/gemm.hpp"
#include "core/layer_pencil.hpp"
#include "core/transfer_problem.hpp"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace kovra::leads {

namespace {

/// The continuation's steps: at most this many, each cutting the residual (relative to the
/// size of T(z)) at least this much, down to `settled` (or, where the steps stall, below
/// `rounding`: rounding's floor, which T(z)'s conditioning sets).
constexpr int max_steps = 12;
constexpr double contraction = 0.25;
constexpr double settled = 1e-15;
constexpr double rounding = 1e-13;
/// An outgoing eigenvector of E's Schur form, scaled to one at its own position, larger than
/// this elsewhere: modes too close together for the basis to serve.
constexpr double largest_vector = 1e8;
/// The mirror's inward amplitudes Y_a with a pivot ratio beyond this: next to a pole of its
/// Sigma (an end state), which its own solve takes apart.
constexpr double mirror_pivot_ratio = 1e3;

bool all_real(const Eigen::Ref<const MatrixXc>& m) { return m.imag().cwiseAbs().maxCoeff() == 0.0; }

/// z^T m z for real z and complex m, in real products.
MatrixXc real_congruence(const MatrixXr& z, const MatrixXc& m) {
    const MatrixXr re = m.real(), im = m.imag();
    MatrixXr part, out_re, out_im;
    multiply<double>(re, z, part);
    gemm<double>(1.0, z, Op::C, part, Op::N, 0.0, out_re);
    multiply<double>(im, z, part);
    gemm<double>(1.0, z, Op::C, part, Op::N, 0.0, out_im);
    MatrixXc out(out_re.rows(), out_re.cols());
    out.real() = out_re;
    out.imag() = out_im;
    return out;
}

/** Solves f22 x - x f11 = r (upper triangular f11, f22) for the continuation's steps, each
 *  time with the same f's: through their eigenvectors (f = X diag(l) X^-1, X unit upper
 *  triangular), two triangular products, two triangular solves and a division a step, where
 *  those are well conditioned (half the recursive solver's time at 150); else by the
 *  recursive solver. A step's solve need not be exact: the residual it corrects is
 *  computed in full. */
class StepSolver {
public:
    StepSolver(const MatrixXc& f11, const MatrixXc& f22) : f11_(f11), f22_(f22) {
        eigen_ = unit_eigenvectors(f11, x1_, l1_) && unit_eigenvectors(f22, x2_, l2_);
        if (!eigen_) return;
        double least = HUGE_VAL;
        for (Index j = 0; j < l1_.size(); ++j)
            for (Index i = 0; i < l2_.size(); ++i) least = std::min(least, std::abs(l2_(i) - l1_(j)));
        const double size = std::max({max_abs(l1_), max_abs(l2_), 1e-300});
        eigen_ = least > 1e-12 * size;
    }

    /// The solve with d11 and d22 in place of the f's diagonals (in the eigenvectors' basis,
    /// a change of the diagonal alone moves the eigenvalues by as much, to first order).
    bool solve(MatrixXc& r, const VectorXc& d11, const VectorXc& d22) const {
        if (!eigen_) {
            MatrixXc g11 = f11_, g22 = f22_;
            g11.diagonal() = d11;
            g22.diagonal() = d22;
            return triangular_sylvester(g22, g11, r);
        }
        if (r.size() == 0) return true;
        // r <- X2^-1 r X1, divided, then X2 r X1^-1
        triangular(x2_, r, CblasLeft, true);
        triangular(x1_, r, CblasRight, false);
        for (Index j = 0; j < r.cols(); ++j)
            for (Index i = 0; i < r.rows(); ++i) r(i, j) /= d22(i) - d11(j);
        triangular(x2_, r, CblasLeft, false);
        triangular(x1_, r, CblasRight, true);
        return true;
    }

private:
    /// The eigenvectors of the upper triangular f (ztrevc), each scaled to one at its own
    /// position: x unit upper triangular. False where they are not well conditioned (an entry
    /// above 1e6: eigenvalues close together).
    static bool unit_eigenvectors(const MatrixXc& f, MatrixXc& x, VectorXc& l) {
        const Index n = f.rows();
        l = f.diagonal();
        x.resize(n, n);
        if (n == 0) return true;
        MatrixXc t = f;  // ztrevc scales t's diagonal in place and restores it
        std::vector<cdouble> work(2 * static_cast<std::size_t>(n));
        std::vector<double> rwork(static_cast<std::size_t>(n));
        lapack_int used = 0;
        cdouble unused = 0.0;
        const auto size = static_cast<lapack_int>(n);
        auto lp = [](cdouble* p) { return reinterpret_cast<lapack_complex_double*>(p); };
        if (LAPACKE_ztrevc_work(LAPACK_COL_MAJOR, 'R', 'A', nullptr, size, lp(t.data()), size, lp(&unused), 1,
                                lp(x.data()), size, size, &used, lp(work.data()), rwork.data()) != 0)
            return false;
        for (Index j = 0; j < n; ++j) {
            const cdouble own = x(j, j);
            if (!(std::abs(own) > 0.0)) return false;
            x.col(j).head(j + 1) /= own;
            x.col(j).tail(n - j - 1).setZero();
        }
        const double largest = max_abs(x);
        return std::isfinite(largest) && largest < 1e6;
    }

    /// r <- x r, x^-1 r (left) or r x, r x^-1 (right) for a unit upper triangular x.
    static void triangular(const MatrixXc& x, MatrixXc& r, CBLAS_SIDE side, bool inverse) {
        const cdouble one(1.0);
        const auto m = static_cast<int>(r.rows()), n = static_cast<int>(r.cols());
        if (inverse)
            cblas_ztrsm(CblasColMajor, side, CblasUpper, CblasNoTrans, CblasUnit, m, n, &one, x.data(),
                        static_cast<int>(x.rows()), r.data(), m);
        else
            cblas_ztrmm(CblasColMajor, side, CblasUpper, CblasNoTrans, CblasUnit, m, n, &one, x.data(),
                        static_cast<int>(x.rows()), r.data(), m);
    }

    const MatrixXc& f11_;
    const MatrixXc& f22_;
    MatrixXc x1_, x2_;
    VectorXc l1_, l2_;
    bool eigen_ = false;
};

/// The unitary g whose first column is an eigenvector of the 2 x 2 block k: g^H k g is
/// upper triangular.
Eigen::Matrix2cd triangularising(const Eigen::Matrix2cd& k) {
    const cdouble half_trace = 0.5 * (k(0, 0) + k(1, 1));
    const cdouble mu = half_trace + std::sqrt(half_trace * half_trace - (k(0, 0) * k(1, 1) - k(0, 1) * k(1, 0)));
    const Eigen::Vector2cd first(k(0, 1), mu - k(0, 0)), second(mu - k(1, 1), k(1, 0));
    Eigen::Vector2cd v = first.norm() >= second.norm() ? first : second;
    Eigen::Matrix2cd g = Eigen::Matrix2cd::Identity();
    const double norm = v.norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) return g;
    v /= norm;
    g.col(0) = v;
    g(0, 1) = -std::conj(v(1));
    g(1, 1) = std::conj(v(0));
    return g;
}

}  // namespace

/** T(z) (see transfer_matrix) of the stabiliser E's analysis took, from the pencil of the
 *  layer block (core/layer_pencil.hpp): with P = R and Q = L (real couplings),
 *  G = [R^T; L^T] A'(z)^-1 [L R] = W diag(1 / (e - z)) W'^T, W = [R^T V; L^T V] and W' its
 *  two row blocks swapped: real products of the coupled orbitals' rows of V (1.4 ms on a
 *  zigzag ribbon of 200 orbitals a layer, where A'(z)'s complex factorisation and solve took
 *  5 ms). False where S00 is not positive definite (the caller then factors A'(z)). */
bool ModeAnalysis::pencil_transfer(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                   const MatrixXr& h01r, const Factored<double>& coupling, cdouble z,
                                   MatrixXc& t) const {
    const MatrixXr k = h00.real() + c_ * (h01r + h01r.transpose());
    const auto pencil = layer_pencil(k, s00.real());
    if (!pencil || pencil->v.rows() != n_) return false;
    const Index nn = ka_ + kb_;
    // W = [R^T V; L^T V] and W' = [L^T V; R^T V]
    MatrixXr w(nn, n_), swapped(nn, n_), part;
    right_adjoint_times<double>(coupling, pencil->v, part);
    w.topRows(ka_) = part;
    swapped.bottomRows(ka_) = part;
    gemm<double>(1.0, coupling.l, Op::C, pencil->v, Op::N, 0.0, part);
    w.bottomRows(kb_) = part;
    swapped.topRows(kb_) = part;
    Eigen::VectorXd re(n_), im(n_);
    for (Index i = 0; i < n_; ++i) {
        const cdouble d = 1.0 / (pencil->e(i) - z);
        re(i) = d.real();
        im(i) = d.imag();
    }
    MatrixXr scaled = w * re.asDiagonal(), g_re, g_im;
    gemm<double>(1.0, scaled, Op::N, swapped, Op::C, 0.0, g_re);
    scaled = w * im.asDiagonal();
    gemm<double>(1.0, scaled, Op::N, swapped, Op::C, 0.0, g_im);
    MatrixXc g(nn, nn);
    g.real() = g_re;
    g.imag() = g_im;
    double ratio = 1.0;
    return transfer_matrix<cdouble>(g, ka_, kb_, c_, t, ratio);
}

AnalysisStatus ModeAnalysis::continue_to(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                         const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                         cdouble z, int& iterations, bool mirror) {
    iterations = 0;
    growing_basis_.resize(0, 0);
    const Index nn = ka_ + kb_, d = form_decaying_;
    if (d < 0 || !classified_ || !real_factors_ || edges_.size() > 0 || !replaced_.empty() || n_decaying_ != d ||
        !(z.imag() > 0.0) || max_abs(s01) != 0.0 || !all_real(h00) || !all_real(s00) || !all_real(h01) ||
        form_t_.rows() != nn)
        return AnalysisStatus::inconsistent;
    z_ = z;
    real_axis_ = false;
    if (nn == 0) return AnalysisStatus::ok;

    // The slots of E's Schur form: decaying and outgoing first (retarded), incoming and
    // growing (advanced). A conjugate pair of propagating modes (one outgoing, one incoming:
    // the lead is real) takes its outgoing eigenvector at its second position, which the
    // incoming one leaves free; its first stays a Schur vector.
    std::vector<Index> ret, adv, slots, asked, growing_pairs;
    std::vector<bool> conjugate;
    for (Index p = 0; p < d; ++p) ret.push_back(p);
    for (Index p = d; p < nn; ++p) {
        const auto kind = [this](Index q) { return kind_[static_cast<std::size_t>(q)]; };
        if (form_nu_(p).imag() > 0.0 && p + 1 < nn) {
            if (kind(p) == ModeKind::growing && kind(p + 1) == ModeKind::growing) {
                growing_pairs.push_back(p);
                adv.push_back(p);
                adv.push_back(p + 1);
            } else if ((kind(p) == ModeKind::outgoing && kind(p + 1) == ModeKind::incoming) ||
                       (kind(p) == ModeKind::incoming && kind(p + 1) == ModeKind::outgoing)) {
                adv.push_back(p);
                ret.push_back(p + 1);
                slots.push_back(p + 1);
                asked.push_back(p);
                conjugate.push_back(kind(p) == ModeKind::incoming);
            } else {
                return AnalysisStatus::inconsistent;
            }
            ++p;
        } else if (kind(p) == ModeKind::growing || kind(p) == ModeKind::incoming) {
            adv.push_back(p);
        } else if (kind(p) == ModeKind::outgoing) {
            ret.push_back(p);
            slots.push_back(p);
            asked.push_back(p);
            conjugate.push_back(false);
        } else {
            return AnalysisStatus::inconsistent;
        }
    }
    const Index nr = static_cast<Index>(ret.size()), na = static_cast<Index>(adv.size());
    const Index no = static_cast<Index>(slots.size());
    if (nr != kb_) return AnalysisStatus::inconsistent;

    // B = I + N: the outgoing eigenvectors of the block of E's form past the decaying modes,
    // each one at its slot and nonzero above it only, the identity elsewhere. In the basis
    // Z B, T(E) is upper triangular but for the outgoing columns, which are diagonal: the
    // retarded slots span an invariant subspace.
    MatrixXc vectors;
    if (triangular_eigenvectors(form_t_, form_nu_, asked, vectors) != 0) return AnalysisStatus::no_convergence;
    MatrixXc n_part = MatrixXc::Zero(nn, no);
    for (Index j = 0; j < no; ++j) {
        const Index slot = slots[static_cast<std::size_t>(j)];
        Eigen::VectorXcd v = vectors.col(j);
        if (conjugate[static_cast<std::size_t>(j)]) v = v.conjugate();
        const cdouble own = v(slot);
        if (!(std::abs(own) > 0.0)) return AnalysisStatus::singular;
        n_part.col(j).segment(d, slot - d) = v.segment(d, slot - d) / own;
    }
    if (!(max_abs(n_part) < largest_vector)) return AnalysisStatus::singular;

    // T(z) in the coordinates of E's: the same couplings' factors and stabiliser (the
    // layers do not overlap, the couplings do not depend on z), Moebius map included.
    MatrixXc m;
    {
        const MatrixXr h01r = h01.real();
        Factored<double> real_out;
        factor_coupling<double>(h01r, real_out);
        if (real_out.l.cols() != ka_) return AnalysisStatus::inconsistent;
        if (c_ == 0.0 || !pencil_transfer(h00, s00, h01r, real_out, z, m)) {
            Factored<cdouble> out, in;
            out.l = real_out.l.cast<cdouble>();
            out.r = real_out.r.cast<cdouble>();
            out.selected = real_out.selected;
            out.scale = real_out.scale;
            in.l = out.r;
            in.r = out.l;
            const MatrixXc a = h00 - z * s00;
            if (c_ == 0.0) {
                double ratio = 0.0;
                if (!inverse_transfer<cdouble>(a, out, in, true, m, ratio)) return AnalysisStatus::singular;
            } else {
                const MatrixXc b_plus_c = h01 + h01.transpose();
                MatrixXc lp(n_, nn);
                lp.leftCols(ka_) = out.l;
                lp.rightCols(kb_) = in.l;
                Stabilised<cdouble> stabilised;
                if (!stabilised_transfer<cdouble>(a, b_plus_c, lp, out, in, false, c_, 1.0, HUGE_VAL, stabilised))
                    return AnalysisStatus::singular;
                m.swap(stabilised.t);
            }
        }
        if (c_ != 0.0 && std::abs(c_) < 1.0) {
            m *= 1.0 - c_ * c_;
            m.diagonal().array() -= c_;
        }
    }

    // A = (Z B)^-1 T(z) (Z B), retarded slots first. B^-1 y solves (I + N_oo) x_o = y_o on
    // the outgoing slots (N_oo strictly upper triangular) and is y - N x_o.
    MatrixXc a_full;
    {
        MatrixXc y = real_congruence(form_z_, m), shift;
        multiply<cdouble>(y, n_part, shift);
        for (Index j = 0; j < no; ++j) y.col(slots[static_cast<std::size_t>(j)]) += shift.col(j);
        MatrixXc x_out = y(slots, Eigen::all);
        const MatrixXc n_oo = n_part(slots, Eigen::all);
        if (no > 0) {
            const cdouble one(1.0);
            cblas_ztrsm(CblasColMajor, CblasLeft, CblasUpper, CblasNoTrans, CblasUnit, static_cast<int>(no),
                        static_cast<int>(nn), &one, n_oo.data(), static_cast<int>(no), x_out.data(),
                        static_cast<int>(no));
        }
        gemm<cdouble>(-1.0, n_part, Op::N, x_out, Op::N, 1.0, y);
        std::vector<Index> order(ret);
        order.insert(order.end(), adv.begin(), adv.end());
        a_full = y(order, order);
    }

    // The 2 x 2 blocks of E's real form within each side (conjugate pairs of decaying or of
    // growing modes) made triangular by a unitary on the pair, so that the diagonal blocks'
    // triangles are triangular Sylvester operators.
    std::vector<std::pair<Index, Eigen::Matrix2cd>> turns;
    for (Index p = 0; p + 1 < d; ++p)
        if (form_nu_(p).imag() > 0.0) {
            turns.emplace_back(p, Eigen::Matrix2cd());
            ++p;
        }
    for (Index p : growing_pairs) {
        const auto at = std::lower_bound(adv.begin(), adv.end(), p) - adv.begin();
        turns.emplace_back(nr + at, Eigen::Matrix2cd());
    }
    for (auto& [i, g] : turns) {
        g = triangularising(a_full.block(i, i, 2, 2));
        a_full.middleRows(i, 2) = (g.adjoint() * a_full.middleRows(i, 2)).eval();
        a_full.middleCols(i, 2) = (a_full.middleCols(i, 2) * g).eval();
    }

    // The subspace at z: span [I; P] with A21 + A22 P - P A11 - P A12 P = 0.
    const MatrixXc a11 = a_full.topLeftCorner(nr, nr), a12 = a_full.topRightCorner(nr, na);
    const MatrixXc a21 = a_full.bottomLeftCorner(na, nr), a22 = a_full.bottomRightCorner(na, na);
    const MatrixXc f11 = a11.triangularView<Eigen::Upper>(), f22 = a22.triangularView<Eigen::Upper>();
    const double size = std::max(max_abs(a_full), 1e-300);
    const StepSolver solver(f11, f22);
    MatrixXc p = MatrixXc::Zero(na, nr), r, q;
    VectorXc d11 = a11.diagonal(), d22 = a22.diagonal();
    double last = HUGE_VAL;
    for (int step = 0;; ++step) {
        // r = a21 + (a22 - p a12) p - p a11
        r = a21;
        if (step > 0) {
            q = a22;
            gemm<cdouble>(-1.0, p, Op::N, a12, Op::N, 1.0, q);
            gemm<cdouble>(1.0, q, Op::N, p, Op::N, 1.0, r);
            gemm<cdouble>(-1.0, p, Op::N, a11, Op::N, 1.0, r);
        }
        const double residual = max_abs(r) / size;
        if (!std::isfinite(residual)) return AnalysisStatus::no_convergence;
        if (residual <= settled) break;
        if (!(residual < contraction * last)) {
            if (residual <= rounding) break;
            return AnalysisStatus::no_convergence;
        }
        // (the steps still needed at the rate seen: given up at once where they are too many)
        if (step == max_steps ||
            (step > 1 && step + std::log(residual / settled) / std::log(last / residual) > max_steps))
            return AnalysisStatus::no_convergence;
        last = residual;
        // The diagonals of the blocks that the step's equation linearises, A11 + A12 P and
        // A22 - P A12 (the modes' factors moved by the others'), in place of F's: about a third
        // fewer steps on ribbons.
        if (step > 0) {
            for (Index i = 0; i < nr; ++i) d11(i) = a11(i, i) + a12.row(i).transpose().cwiseProduct(p.col(i)).sum();
            for (Index i = 0; i < na; ++i) d22(i) = a22(i, i) - p.row(i).transpose().cwiseProduct(a12.col(i)).sum();
        }
        if (!solver.solve(r, d11, d22)) return AnalysisStatus::singular;
        p -= r;
        ++iterations;
    }

    // Back to reduced states: the turns undone, the slots' positions, B, then Z.
    auto reduced = [&](MatrixXc& coords, MatrixXc& out) {
        for (const auto& [i, g] : turns) coords.middleRows(i, 2) = (g * coords.middleRows(i, 2)).eval();
        MatrixXc positions(nn, coords.cols());
        for (Index i = 0; i < nr; ++i) positions.row(ret[static_cast<std::size_t>(i)]) = coords.row(i);
        for (Index i = 0; i < na; ++i) positions.row(adv[static_cast<std::size_t>(i)]) = coords.row(nr + i);
        const MatrixXc at_slots = positions(slots, Eigen::all);
        gemm<cdouble>(1.0, n_part, Op::N, at_slots, Op::N, 1.0, positions);
        const MatrixXr re = positions.real(), im = positions.imag();
        MatrixXr v_re, v_im;
        multiply<double>(form_z_, re, v_re);
        multiply<double>(form_z_, im, v_im);
        out.resize(nn, coords.cols());
        out.real() = v_re;
        out.imag() = v_im;
    };
    MatrixXc coords(nn, nr);
    coords.topRows(nr).setIdentity();
    coords.bottomRows(na) = p;
    reduced(coords, outgoing_basis_);
    if (!mirror) return AnalysisStatus::ok;

    // The growing and incoming modes: span [Q; I] with A12 + A11 Q - Q A22 - Q A21 Q = 0. At E
    // (A21 = 0) Q solves the Sylvester equation of E's triangular blocks, which the first step
    // does with those of z; the next ones, each linearised as P's (the diagonals of A11 - Q A21
    // and A22 + A21 Q), take up the rest.
    const StepSolver swapped(f22, f11);  // (f11 x - x f22 = r)
    MatrixXc qm = MatrixXc::Zero(nr, na);
    VectorXc e11 = a11.diagonal(), e22 = a22.diagonal();
    last = HUGE_VAL;
    double scale = size;
    for (int step = 0;; ++step) {
        // r = a12 + (a11 - q a21) q - q a22
        r = a12;
        if (step > 0) {
            q = a11;
            gemm<cdouble>(-1.0, qm, Op::N, a21, Op::N, 1.0, q);
            gemm<cdouble>(1.0, q, Op::N, qm, Op::N, 1.0, r);
            gemm<cdouble>(-1.0, qm, Op::N, a22, Op::N, 1.0, r);
            // (against Q's own size too: where the modes lie close, Q is large and so are
            // the residual's terms)
            scale = size * std::max(1.0, max_abs(qm));
        }
        const double residual = max_abs(r) / scale;
        if (!std::isfinite(residual)) return AnalysisStatus::ok;
        if (step > 0 && residual <= settled) break;
        if (step > 1 && !(residual < contraction * last)) {
            if (residual <= rounding) break;
            return AnalysisStatus::ok;
        }
        if (step > max_steps) return AnalysisStatus::ok;
        if (step > 0) last = residual;
        if (step > 0) {
            for (Index i = 0; i < nr; ++i) e11(i) = a11(i, i) - qm.row(i).transpose().cwiseProduct(a21.col(i)).sum();
            for (Index i = 0; i < na; ++i) e22(i) = a22(i, i) + a21.row(i).transpose().cwiseProduct(qm.col(i)).sum();
        }
        if (!swapped.solve(r, e22, e11)) return AnalysisStatus::ok;
        qm -= r;
    }
    MatrixXc graph(nn, na);
    graph.topRows(nr) = qm;
    graph.bottomRows(na).setIdentity();
    reduced(graph, growing_basis_);
    return AnalysisStatus::ok;
}

bool ModeAnalysis::mirror_self_energy(MatrixXc& sigma) const {
    if (growing_basis_.cols() != ka_ || ka_ != kb_ || !(real_factors_ || is_real(p_))) return false;
    sigma = MatrixXc::Zero(n_, n_);
    if (ka_ == 0) return true;
    // K = Y_b Y_a^-1, via Y_a^T K^T = Y_b^T
    BlockFactor<cdouble> lu;
    if (!lu.factor(MatrixXc(growing_basis_.topRows(ka_).transpose()), false) ||
        !(lu.pivot_ratio() < mirror_pivot_ratio))
        return false;
    MatrixXc kt = growing_basis_.bottomRows(kb_).transpose();
    lu.solve(kt);
    // R real: Sigma = R K R^T by real products of K's two parts.
    const MatrixXr r = p_.real();
    real_sided_product(r, kt.transpose(), r, sigma);
    return true;
}

}  // namespace kovra::leads
