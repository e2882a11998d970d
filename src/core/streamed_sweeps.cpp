#include "core/streamed_sweeps.hpp"

#include "core/block_factor.hpp"
#include "core/coupling.hpp"
#include "core/fold_steps.hpp"
#include "core/gemm.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>
#include <stdexcept>

namespace kovra {

using sweep::block_name;
using sweep::fold_inverse;
using sweep::invert;
using sweep::q_part;
using Eigen::Index;

template <class T>
LayeredStream<T> stream_of(const LayeredView<T>& a) {
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < a.lead_num(); ++i) lengths.push_back(a.layers(i));
    return LayeredStream<T>{a.mol, std::move(lengths), [&a](std::size_t i, std::size_t p) {
                                return LayerBlocks<T>{&a.diag[i][p], &a.upc[i][p], &a.dwnc[i][p]};
                            }};
}

namespace {

/// The layer folded last, beyond the one at hand: its fold's inverse q and its couplings
/// to the layer at hand (`up`: rows of the layer at hand, columns of its own; `down`: the
/// reverse).
template <class T>
struct Beyond {
    MatrixX<T> q;
    Coupling<T> up, down;
};

/// f = d - U q L: the layer's block with the layer beyond it folded in (d at a chain's end).
template <class T>
void folded(const MatrixX<T>& d, const Beyond<T>* beyond, MatrixX<T>& f, MatrixX<T>& w, MatrixX<T>& part) {
    f = d;
    if (beyond)
        add_sandwich(T(-1), beyond->up, q_part(beyond->q, beyond->up, beyond->down, part), beyond->down, f, w);
}

/// The same fold's name for each chain: the inverse of the centre without chain i.
std::string centre_without(std::size_t i) { return "central block without lead " + std::to_string(i); }

/// Columns nonzero on some rows of their block and some of the solve's columns alone: m
/// holds the rows listed (all of them with `all`) and the columns col0 .. col0 + m.cols()
/// of the solve's; no rows and not `all`: zero.
template <class T>
struct RowBlock {
    IndexList rows;
    bool all = false;
    Eigen::Index col0 = 0;
    MatrixX<T> m;
    bool zero() const { return !all && rows.empty(); }
};

/// b (columns col0 ..) on the rows that hold a nonzero entry.
template <class T>
RowBlock<T> rows_holding(const MatrixX<T>& b, Eigen::Index col0) {
    RowBlock<T> out;
    out.col0 = col0;
    std::vector<char> on(static_cast<std::size_t>(b.rows()), 0);
    for (Eigen::Index c = 0; c < b.cols(); ++c)
        for (Eigen::Index r = 0; r < b.rows(); ++r) on[static_cast<std::size_t>(r)] |= static_cast<char>(b(r, c) != T(0));
    for (Eigen::Index r = 0; r < b.rows(); ++r)
        if (on[static_cast<std::size_t>(r)]) out.rows.push_back(r);
    if (static_cast<Eigen::Index>(out.rows.size()) == b.rows() && b.rows() > 0) {
        out.rows.clear();
        out.all = true;
        out.m = b;
    } else if (!out.rows.empty()) {
        out.m = b(out.rows, Eigen::all);
    }
    return out;
}

/// The rows of an n-row block in either of two sets (all: every row).
IndexList row_union(const IndexList& a, bool all_a, const IndexList& b, bool all_b, Eigen::Index n, bool& all) {
    IndexList out;
    all = all_a || all_b;
    if (!all) std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    if (!all && static_cast<Eigen::Index>(out.size()) == n) all = true;
    if (all) out.clear();
    return out;
}

/// Where the rows `sub` (all with `all_sub`) of an n-row block lie among `rows` (all with
/// `all`), a superset.
IndexList places(const IndexList& sub, bool all_sub, const IndexList& rows, bool all, Eigen::Index n) {
    IndexList out;
    if (all_sub) {
        out.resize(static_cast<std::size_t>(n));
        std::iota(out.begin(), out.end(), Eigen::Index(0));
        return out;  // (then `rows` is every row too)
    }
    if (all) return sub;
    for (Eigen::Index r : sub)
        out.push_back(static_cast<Eigen::Index>(std::lower_bound(rows.begin(), rows.end(), r) - rows.begin()));
    return out;
}

/// d - v, v given on `rows` (all with `all`) of an n-row block and in the columns col0 ..
template <class T>
RowBlock<T> minus_on(RowBlock<T>&& d, MatrixX<T>&& v, const IndexList& rows, bool all, Eigen::Index col0,
                     Eigen::Index n) {
    if (d.zero()) return RowBlock<T>{all ? IndexList() : rows, all, col0, -std::move(v)};
    if (d.all == all && (all || d.rows == rows) && d.col0 == col0 && d.m.cols() == v.cols()) {
        d.m -= v;
        return std::move(d);
    }
    RowBlock<T> out;
    out.rows = row_union(d.rows, d.all, rows, all, n, out.all);
    out.col0 = std::min(d.col0, col0);
    const Eigen::Index end = std::max(d.col0 + d.m.cols(), col0 + v.cols());
    out.m = MatrixX<T>::Zero(out.all ? n : static_cast<Eigen::Index>(out.rows.size()), end - out.col0);
    out.m(places(d.rows, d.all, out.rows, out.all, n), Eigen::seqN(d.col0 - out.col0, d.m.cols())) += d.m;
    out.m(places(rows, all, out.rows, out.all, n), Eigen::seqN(col0 - out.col0, v.cols())) -= v;
    return out;
}

/// y(p) = to - U q y(p+1), the layer beyond carried into the one at hand (of rows n): of q
/// only the rows at U's active columns and the columns at y(p+1)'s rows enter. `q` holds
/// the fold's columns at the rows `at` of its layer (every one with `at_all`).
template <class T>
RowBlock<T> carried(const MatrixX<T>& q, const IndexList& at, bool at_all, const Coupling<T>& up,
                    const RowBlock<T>& yn, RowBlock<T>&& to, Eigen::Index n, MatrixX<T>& z, MatrixX<T>& w) {
    if (yn.zero() || up.is_zero()) return std::move(to);
    if (up.all_cols && yn.all)  // (then q holds every column)
        multiply(q, yn.m, z);
    else
        multiply(gather(q, up.active_cols, up.all_cols, at_all ? yn.rows : places(yn.rows, yn.all, at, false, q.rows()),
                        yn.all),
                 yn.m, z);
    compressed_times(up, z, w);
    return minus_on(std::move(to), std::move(w), up.active_rows, up.all_rows, yn.col0, n);
}

template <class T>
RowBlock<T> carried(const Beyond<T>& next, const RowBlock<T>& yn, RowBlock<T>&& to, Eigen::Index n, MatrixX<T>& z,
                    MatrixX<T>& w) {
    return carried(next.q, IndexList(), true, next.up, yn, std::move(to), n, z, w);
}

/// What the way out reads of a layer's fold q (of `size` rows): its columns at the rows
/// where the bracket y - A(p, in) x(in) can be nonzero (the coupling's active rows and those
/// of the columns y carried in), with y and the coupling's structure (where it holds its
/// own copy of the block: else the way out asks for the block again); nothing where
/// neither touches the layer (x is zero there).
template <class T>
struct KeptFold {
    IndexList at;
    bool all = false, none = true, held = false;
    Eigen::Index size = 0;
    MatrixX<T> q;
    RowBlock<T> y;
    /// y's columns let go on the way in (y's rows kept): formed again on the way out from
    /// the nearest layer beyond that kept them
    bool dropped = false;
    Coupling<T> coupling;
};

/// Keep of q (moved in) what the way out reads; `c` the coupling whose active rows it
/// reads (the way out: x = q (y - C x_next) on them).
template <class T>
void keep(KeptFold<T>& k, MatrixX<T>&& q, Coupling<T>&& c, RowBlock<T>&& y) {
    const bool coupled = !c.is_zero();
    k.size = q.rows();
    k.y = std::move(y);
    k.none = !coupled && k.y.zero();
    if (k.none) return;
    const Eigen::Index n = q.rows();
    if (coupled && !k.y.zero())
        k.at = row_union(c.active_rows, c.all_rows, k.y.rows, k.y.all, n, k.all);
    else if (coupled)
        k.at = row_union(c.active_rows, c.all_rows, {}, false, n, k.all);
    else
        k.at = row_union(k.y.rows, k.y.all, {}, false, n, k.all);
    if (k.all)
        k.q = std::move(q);
    else
        k.q = q(Eigen::all, k.at);
    // (a coupling that refers to the source's block is analysed again from a new one)
    k.held = c.view == nullptr;
    if (k.held) k.coupling = std::move(c);
}

/// The coupling kept with k, or `fresh` analysed from what `block` gives (the source's
/// block asked for again).
template <class T, class Block>
const Coupling<T>& kept_coupling(const KeptFold<T>& k, Coupling<T>& fresh, Block&& block) {
    if (k.held) return k.coupling;
    fresh = analyse_coupling(*block());
    return fresh;
}

/// x(p) = q (y - C x_in) from what was kept of layer p (m columns), C the coupling kept.
template <class T>
void step_out(const KeptFold<T>& k, const Coupling<T>& c, const MatrixX<T>& x_in, Eigen::Index m, MatrixX<T>& w,
              MatrixX<T>& r, MatrixX<T>& x) {
    if (k.none) {
        x.setZero(k.size, m);
        return;
    }
    if (k.y.zero() && !c.is_zero()) {
        // (no columns carried in: x = -q (C x_in)[active rows])
        active_rows_of_product(c, x_in, w);
        gemm<T>(T(-1), k.q, Op::N, w, Op::N, T(0), x);
        return;
    }
    r.setZero(k.all ? k.size : static_cast<Eigen::Index>(k.at.size()), m);
    if (!k.y.zero()) r(places(k.y.rows, k.y.all, k.at, k.all, k.size), Eigen::seqN(k.y.col0, k.y.m.cols())) += k.y.m;
    if (!c.is_zero()) {
        active_rows_of_product(c, x_in, w);
        r(places(c.active_rows, c.all_rows, k.at, k.all, k.size), Eigen::all) -= w;
    }
    multiply(k.q, r, x);
}

/// The orbitals of the folded centre g in groups that g couples to nothing outside
/// (exactly zero entries between them and the rest) and neither term reaches: true where
/// there are any, `kept` then the other orbitals in order. One walk over g's entries.
bool groups_apart(const MatrixXc& g, const MatrixXc& term0, const MatrixXc& term1, std::vector<Index>& kept,
                  std::vector<std::vector<Index>>& groups) {
    const Index n = g.rows();
    std::vector<char> reached(static_cast<std::size_t>(n), 0);
    std::vector<Index> todo;
    for (Index c = 0; c < n; ++c)
        for (Index r = 0; r < n; ++r)
            if (term0(r, c) != cdouble(0) || term1(r, c) != cdouble(0))
                for (Index k : {r, c})
                    if (!reached[static_cast<std::size_t>(k)]) {
                        reached[static_cast<std::size_t>(k)] = 1;
                        todo.push_back(k);
                    }
    // (a walk from each orbital the leads reach along g's couplings, both ways)
    auto walk = [&](std::vector<char>& seen, std::vector<Index>& stack, std::vector<Index>* into) {
        while (!stack.empty()) {
            const Index k = stack.back();
            stack.pop_back();
            if (into) into->push_back(k);
            for (Index j = 0; j < n; ++j)
                if (!seen[static_cast<std::size_t>(j)] && (g(k, j) != cdouble(0) || g(j, k) != cdouble(0))) {
                    seen[static_cast<std::size_t>(j)] = 1;
                    stack.push_back(j);
                }
        }
    };
    walk(reached, todo, nullptr);
    if (std::all_of(reached.begin(), reached.end(), [](char x) { return x != 0; })) return false;
    kept.clear();
    groups.clear();
    std::vector<char> seen = reached;
    for (Index k = 0; k < n; ++k) {
        if (reached[static_cast<std::size_t>(k)]) {
            kept.push_back(k);
        } else if (!seen[static_cast<std::size_t>(k)]) {
            seen[static_cast<std::size_t>(k)] = 1;
            std::vector<Index> stack{k}, group;
            walk(seen, stack, &group);
            std::sort(group.begin(), group.end());
            groups.push_back(std::move(group));
        }
    }
    return true;
}

/// Gamma_0 and Gamma_1 of the centre from the chains' terms Sigma_i: Tr[Gamma_0 G Gamma_1 G^H].
/// With `apart`, the groups that nothing couples to are left out of the inversion.
double transmission_of_terms(const MatrixXc& mol, const MatrixXc& term0_in, const MatrixXc& term1_in,
                             CentreApart* apart) {
    MatrixXc g = mol - term0_in - term1_in;
    std::vector<Index> kept;
    MatrixXc cut0, cut1;
    const bool cut = apart && groups_apart(g, term0_in, term1_in, kept, apart->groups);
    if (cut) {
        // (G is block diagonal over the groups and Gamma zero on them: T is the rest's)
        g = MatrixXc(g(kept, kept));
        cut0 = term0_in(kept, kept);
        cut1 = term1_in(kept, kept);
    }
    const MatrixXc& term0 = cut ? cut0 : term0_in;
    const MatrixXc& term1 = cut ? cut1 : term1_in;
    invert(g, "folded central block");
    // Gamma of each side: i (Sigma - Sigma^H), Sigma = term
    const MatrixXc g0 = cdouble(0, 1) * (term0 - term0.adjoint());
    const MatrixXc g1 = cdouble(0, 1) * (term1 - term1.adjoint());
    MatrixXc x, y;
    // Tr[A B] as the sum of A * B^T: A = Gamma_0 G, B = Gamma_1 G^H
    gemm<cdouble>(cdouble(1), g0, Op::N, g, Op::N, cdouble(0), x);
    gemm<cdouble>(cdouble(1), g1, Op::N, g, Op::C, cdouble(0), y);
    return (x.array() * y.transpose().array()).sum().real();
}

}  // namespace

double central_transmission(const LayeredStream<cdouble>& a, FoldRatios* ratios, CentreApart* apart) {
    if (a.lead_num() != 2) throw std::invalid_argument("central_transmission: a device of two leads is needed");
    if (ratios) ratios->reset(a);
    // (the largest coupling: on-site blocks off their diagonal, and the couplings)
    auto off_diagonal = [&](const MatrixXc& m) {
        for (Index c = 0; c < m.cols(); ++c)
            for (Index r = 0; r < m.rows(); ++r)
                if (r != c) apart->scale = std::max(apart->scale, std::abs(m(r, c)));
    };
    if (apart) {
        *apart = CentreApart{};
        off_diagonal(a.mol);
    }
    std::vector<MatrixXc> term(2);
    MatrixXc f, w, part;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t n = a.layers(i);
        if (n == 0) throw std::invalid_argument("central_transmission: every chain has a layer");
        Beyond<cdouble> next;
        for (std::size_t p = n; p-- > 0;) {
            const LayerBlocks<cdouble> b = a.source(i, p);
            if (apart) {
                off_diagonal(*b.diag);
                for (const MatrixXc* m : {b.up, b.down})
                    if (m->size()) apart->scale = std::max(apart->scale, m->cwiseAbs().maxCoeff());
            }
            folded(*b.diag, p + 1 < n ? &next : nullptr, f, w, part);
            next.q.swap(f);
            fold_inverse(next.q, p + 1 == n ? "end-layer block" : "folded block", i, p,
                         ratios ? &ratios->inward[i][p] : nullptr);
            next.up = analyse_coupling(*b.up);
            next.down = analyse_coupling(*b.down);
        }
        term[i].setZero(a.mol.rows(), a.mol.rows());
        add_sandwich(cdouble(1), next.up, q_part(next.q, next.up, next.down, part), next.down, term[i], w);
    }
    return transmission_of_terms(a.mol, term[0], term[1], apart);
}

double central_transmission(const LayeredView<cdouble>& a, FoldRatios* ratios) {
    return central_transmission(stream_of(a), ratios);
}

template <class T>
void layered_product(const LayeredStream<T>& a, const LayeredColumns<T>& x, LayeredColumns<T>& y) {
    auto given = [&](std::size_t i, std::size_t p) -> const MatrixX<T>* {
        return i < x.chain.size() && p < x.chain[i].size() && x.chain[i][p].rows() ? &x.chain[i][p] : nullptr;
    };
    Eigen::Index m = x.c.rows() ? x.c.cols() : -1;
    for (std::size_t i = 0; m < 0 && i < x.chain.size(); ++i)
        for (const auto& block : x.chain[i])
            if (block.rows()) m = block.cols();
    if (m < 0) m = 0;
    y.c = MatrixX<T>::Zero(a.mol.rows(), m);
    if (x.c.rows()) gemm<T>(T(1), a.mol, Op::N, x.c, Op::N, T(1), y.c);
    y.chain.assign(a.lead_num(), {});
    MatrixX<T> w;
    for (std::size_t k = 0; k < a.lead_num(); ++k) {
        const std::size_t n = a.layers(k);
        y.chain[k].resize(n);
        for (std::size_t p = 0; p < n; ++p) {
            const LayerBlocks<T> b = a.source(k, p);
            MatrixX<T>& v = y.chain[k][p];
            v.setZero(b.diag->rows(), m);
            const MatrixX<T>* here = given(k, p);
            const MatrixX<T>* in = p == 0 ? (x.c.rows() ? &x.c : nullptr) : given(k, p - 1);
            // (each block's product on its active rows and columns alone, in the form its
            // structure takes: a lattice's couplings are diagonal or sparse, its layers'
            // own blocks sparse)
            auto coupled = [&](const MatrixX<T>& block, const MatrixX<T>& x_from, MatrixX<T>& to) {
                const Coupling<T> c = analyse_coupling(block);
                if (c.is_zero()) return;
                if (c.is_full()) {
                    gemm<T>(T(1), block, Op::N, x_from, Op::N, T(1), to);
                    return;
                }
                active_rows_of_product(c, x_from, w);
                scatter_add(T(1), w, c.active_rows, c.all_rows, IndexList(), true, to);
            };
            if (here) {
                coupled(*b.diag, *here, v);
                coupled(*b.up, *here, p == 0 ? y.c : y.chain[k][p - 1]);
            }
            if (in) coupled(*b.down, *in, v);
        }
    }
}

template <class T>
void layered_product(const LayeredView<T>& a, const LayeredColumns<T>& x, LayeredColumns<T>& y) {
    layered_product(stream_of(a), x, y);
}

/// Chains of at least this many layers keep the columns carried in at checkpoints alone.
constexpr std::size_t long_chain = 16;

template <class T>
void layered_solve(const LayeredStream<T>& a, const LayeredColumns<T>& b, const ColumnSink<T>& sink,
                   const SolveOptions<T>& options) {
    const std::size_t nlead = a.lead_num();
    const bool segmented = !options.first.empty();
    if (segmented && options.first.size() != nlead)
        throw std::invalid_argument("layered_solve: a first column for each of the " + std::to_string(nlead) +
                                    " leads is needed");
    auto given = [&](std::size_t i, std::size_t p) {
        return i < b.chain.size() && p < b.chain[i].size() && b.chain[i][p].rows() > 0;
    };
    auto first = [&](std::size_t i) { return segmented ? options.first[i] : Eigen::Index(0); };
    Eigen::Index m = segmented ? options.columns : (b.c.rows() ? b.c.cols() : -1);
    if (b.c.rows() && (b.c.rows() != a.mol.rows() || b.c.cols() != m))
        throw std::invalid_argument("layered_solve: the right-hand side does not fit the central block");
    for (std::size_t i = 0; i < nlead; ++i)
        for (std::size_t p = 0; i < b.chain.size() && p < b.chain[i].size(); ++p)
            if (given(i, p)) {
                const Eigen::Index cols = b.chain[i][p].cols();
                if (segmented ? first(i) < 0 || first(i) + cols > m : m >= 0 && cols != m)
                    throw std::invalid_argument("layered_solve: " + block_name("the right-hand side", i, p) +
                                                " does not fit the other columns");
                if (!segmented) m = cols;
            }
    if (m < 0) m = 0;
    if (options.ratios) options.ratios->reset(a);
    const bool defer = options.deferred < nlead && options.mix;
    // On a long chain the columns carried in are kept at every `spacing`-th layer from its
    // end alone (the checkpoints) and formed again from the nearest one beyond on the way
    // out: one more product of a fold by them per layer, and of them about 2 sqrt(n) layers'
    // held rather than n (on a long device as much as the folds themselves). The deferred
    // chain keeps them all (its mix applies to what it kept).
    std::vector<std::size_t> spacing(nlead, 1);
    for (std::size_t i = 0; i < nlead; ++i)
        if (a.layers(i) >= long_chain && !(defer && i == options.deferred))
            spacing[i] = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(a.layers(i)))));
    auto checkpoint = [&](std::size_t i, std::size_t p) { return (a.layers(i) - 1 - p) % spacing[i] == 0; };
    std::vector<std::vector<KeptFold<T>>> kept(nlead);
    auto let_go = [&](std::size_t i, std::size_t p) {
        KeptFold<T>& k = kept[i][p];
        if (checkpoint(i, p) || k.y.zero()) return;
        k.y.m = MatrixX<T>();
        k.dropped = true;
    };
    // b(p) on the rows that hold it
    auto rhs_at = [&](std::size_t i, std::size_t p) {
        return given(i, p) ? rows_holding(b.chain[i][p], first(i)) : RowBlock<T>();
    };
    MatrixX<T> g = a.mol, f, w, z, part;
    RowBlock<T> yc;
    if (b.c.rows()) yc = rows_holding(b.c, 0);
    // Inward: y(p) = b(p) - A(p, p+1) q(p+1) y(p+1), nonzero only on the rows that the
    // coupling touches (and b's); of q(p+1) y(p+1) only the coupling's active columns enter.
    for (std::size_t i = 0; i < nlead; ++i) {
        const std::size_t n = a.layers(i);
        kept[i].resize(n);
        Beyond<T> next;
        RowBlock<T> yn;
        for (std::size_t p = n; p-- > 0;) {
            const LayerBlocks<T> blk = a.source(i, p);
            const Eigen::Index rows = blk.diag->rows();
            if (given(i, p) && b.chain[i][p].rows() != rows)
                throw std::invalid_argument("layered_solve: " + block_name("the right-hand side", i, p) +
                                            " does not fit its layer");
            RowBlock<T> y = rhs_at(i, p);
            if (p + 1 < n) {
                y = carried(next, yn, std::move(y), rows, z, w);
                folded(*blk.diag, &next, f, w, part);
                keep(kept[i][p + 1], std::move(next.q), std::move(next.down), std::move(yn));
                let_go(i, p + 1);
            } else {
                folded(*blk.diag, static_cast<const Beyond<T>*>(nullptr), f, w, part);
            }
            fold_inverse(f, p + 1 == n ? "end-layer block" : "folded block", i, p,
                         options.ratios ? &options.ratios->inward[i][p] : nullptr, options.report);
            next.q = std::move(f);
            next.up = analyse_coupling(*blk.up);
            next.down = analyse_coupling(*blk.down);
            yn = std::move(y);
        }
        if (n == 0) continue;
        yc = carried(next, yn, std::move(yc), a.mol.rows(), z, w);
        add_sandwich(T(-1), next.up, q_part(next.q, next.up, next.down, part), next.down, g, w);
        keep(kept[i][0], std::move(next.q), std::move(next.down), std::move(yn));
        let_go(i, 0);
    }
    // The centre: (M - sum_i A(C, 1) q(0) A(1, C)) x_C = y_C.
    {
        double scale = 0.0;
        if (options.ratios) {
            for (Index c = 0; c < a.mol.cols(); ++c)
                for (Index r = 0; r < a.mol.rows(); ++r)
                    if (r != c) scale = std::max(scale, std::abs(a.mol(r, c)));
            if (scale == 0.0 && a.mol.size()) scale = a.mol.cwiseAbs().maxCoeff();
        }
        PivotWatch watch;
        invert(g, "folded central block");
        if (options.ratios && scale > 0.0) options.ratios->centre = watch.smallest() / scale;
    }
    MatrixX<T> xc = MatrixX<T>::Zero(a.mol.rows(), m);
    if (!yc.zero()) {
        if (yc.all)
            multiply(g, yc.m, z);
        else
            multiply(MatrixX<T>(g(Eigen::all, yc.rows)), yc.m, z);
        xc.middleCols(yc.col0, z.cols()) = z;
    }
    g.resize(0, 0);
    {
        MatrixX<T> handed = xc;
        sink(nlead, 0, handed);
    }
    // Outward: x(p) = q(p) (y(p) - A(p, p-1) x(p-1)), of q(p) only the columns kept; the
    // deferred chain last
    MatrixX<T> r;
    auto outward = [&](std::size_t i, const MatrixX<T>& x0) {
        const std::size_t n = a.layers(i);
        const MatrixX<T>* prev = &x0;
        MatrixX<T> held, cur;
        Coupling<T> fresh;
        for (std::size_t p = 0; p < n; ++p) {
            KeptFold<T>& k = kept[i][p];
            if (k.dropped) {
                // y from the checkpoint c beyond down to this layer, as the way in formed it
                const std::size_t c = n - 1 - (n - 1 - p) / spacing[i] * spacing[i];
                for (std::size_t t = c; t-- > p;) {
                    const KeptFold<T>& beyond = kept[i][t + 1];
                    const Coupling<T> up = analyse_coupling(*a.source(i, t + 1).up);
                    kept[i][t].y = carried(beyond.q, beyond.at, beyond.all, up, beyond.y, rhs_at(i, t),
                                           kept[i][t].size, z, w);
                    kept[i][t].dropped = false;
                }
            }
            const Coupling<T>& inner = kept_coupling(k, fresh, [&] { return a.source(i, p).down; });
            step_out(k, inner, *prev, x0.cols(), w, r, cur);
            k = KeptFold<T>();  // let it go
            if (p > 0) sink(i, p - 1, held);
            held.swap(cur);
            prev = &held;
        }
        if (n > 0) sink(i, n - 1, held);
    };
    for (std::size_t i = 0; i < nlead; ++i)
        if (!defer || i != options.deferred) outward(i, xc);
    if (!defer) return;
    const MatrixX<T> c = options.mix();
    if (c.rows() != m) throw std::invalid_argument("layered_solve: the mix does not fit the columns");
    MatrixX<T> t;
    multiply(xc, c, t);
    xc.swap(t);
    for (auto& k : kept[options.deferred]) {
        if (k.y.zero()) continue;
        if (k.y.col0 == 0 && k.y.m.cols() == m)
            multiply(k.y.m, c, t);
        else
            multiply(k.y.m, MatrixX<T>(c.middleRows(k.y.col0, k.y.m.cols())), t);
        k.y.m.swap(t);
        k.y.col0 = 0;
    }
    outward(options.deferred, xc);
}

template <class T>
void layered_solve(const LayeredStream<T>& a, const LayeredColumns<T>& b, LayeredColumns<T>& x, FoldRatios* ratios,
                   std::size_t deferred, const ColumnMix<T>& mix) {
    const std::size_t nlead = a.lead_num();
    x.c.resize(0, 0);
    x.chain.assign(nlead, {});
    for (std::size_t i = 0; i < nlead; ++i) x.chain[i].resize(a.layers(i));
    SolveOptions<T> options;
    options.ratios = ratios;
    if (mix && deferred < nlead) {
        options.deferred = deferred;
        options.mix = [&] {
            MatrixX<T> c = mix(x), t;
            auto mixed = [&](MatrixX<T>& v) {
                multiply(v, c, t);
                v.swap(t);
            };
            mixed(x.c);
            for (std::size_t i = 0; i < nlead; ++i)
                if (i != deferred)
                    for (auto& v : x.chain[i]) mixed(v);
            return c;
        };
    }
    layered_solve(a, b, ColumnSink<T>([&](std::size_t i, std::size_t p, MatrixX<T>& v) {
                      (i == nlead ? x.c : x.chain[i][p]).swap(v);
                  }),
                  options);
}

template <class T>
void end_solve(const LayeredStream<T>& a, std::size_t lead, const MatrixX<T>& b, const EndMix<T>& mix,
               const ColumnSink<T>& sink, FoldRatios* ratios) {
    const std::size_t nlead = a.lead_num();
    if (lead >= nlead || a.layers(lead) == 0)
        throw std::invalid_argument("end_solve: lead " + std::to_string(lead) + " has no end layer");
    if (ratios) ratios->reset(a);
    // Every other chain folded in from its end: of each fold its columns at the inner
    // coupling's active rows, which the way back reads (x(p) = -q(p) A(p, in) x(in)).
    std::vector<std::vector<KeptFold<T>>> kept(nlead);
    MatrixX<T> qi = a.mol, f, w, part;
    for (std::size_t k = 0; k < nlead; ++k) {
        if (k == lead) continue;
        const std::size_t n = a.layers(k);
        kept[k].resize(n);
        Beyond<T> next;
        for (std::size_t p = n; p-- > 0;) {
            const LayerBlocks<T> blk = a.source(k, p);
            folded(*blk.diag, p + 1 < n ? &next : nullptr, f, w, part);
            if (p + 1 < n) keep(kept[k][p + 1], std::move(next.q), std::move(next.down), RowBlock<T>());
            fold_inverse(f, p + 1 == n ? "end-layer block" : "folded block", k, p,
                         ratios ? &ratios->inward[k][p] : nullptr);
            next.q = std::move(f);
            next.up = analyse_coupling(*blk.up);
            next.down = analyse_coupling(*blk.down);
        }
        if (n == 0) continue;
        add_sandwich(T(-1), next.up, q_part(next.q, next.up, next.down, part), next.down, qi, w);
        keep(kept[k][0], std::move(next.q), std::move(next.down), RowBlock<T>());
    }
    // Chain `lead` folded outward from the centre: q(p) = (A(p) - A(p, in) q(in) A(in, p))^-1;
    // of each fold inside a layer its columns at A(in, p)'s active rows (the way back:
    // x(in) = -q(in) A(in, p) x(p)). The last layer, E, with everything folded in is the pivot.
    const std::size_t n = a.layers(lead);
    {
        PivotWatch watch;
        if (!invert_in_place(qi)) throw SingularBlock("Singular matrix: " + centre_without(lead));
        if (watch.ratio() > sweep::fold_rounding) watch.discard();
    }
    std::vector<KeptFold<T>> inside(n);
    MatrixX<T> sigma;
    for (std::size_t p = 0; p < n; ++p) {
        const LayerBlocks<T> blk = a.source(lead, p);
        const Coupling<T> down = analyse_coupling(*blk.down);
        Coupling<T> up = analyse_coupling(*blk.up);
        if (p + 1 < n) {
            f = *blk.diag;
            add_sandwich(T(-1), down, q_part(qi, down, up, part), up, f, w);
        } else {
            sigma.setZero(blk.diag->rows(), blk.diag->cols());
            add_sandwich(T(1), down, q_part(qi, down, up, part), up, sigma, w);
            f = *blk.diag - sigma;
        }
        keep(inside[p], std::move(qi), std::move(up), RowBlock<T>());
        if (p + 1 < n) {
            fold_inverse(f, "inner-connected block", lead, p, ratios ? &ratios->outward[lead][p] : nullptr);
            qi = std::move(f);
        }
    }
    if (b.rows() != f.rows())
        throw std::invalid_argument("end_solve: the columns do not fit the end layer of lead " + std::to_string(lead));
    const Eigen::Index e = f.rows();
    const RowBlock<T> rb = rows_holding(b, 0);
    MatrixX<T> gb, x;
    {
        BlockFactor<T> factor;
        if (!factor.factor(std::move(f), false))
            throw SingularBlock("Singular matrix: " + block_name("end-layer block with the device folded in", lead, n - 1));
        if (rb.zero()) {
            gb.setZero(e, b.cols());
        } else {
            MatrixX<T> cols;
            if (rb.all)
                factor.inverse(cols);
            else
                factor.columns(rb.rows, cols);
            multiply(cols, rb.m, gb);
        }
    }
    const MatrixX<T> c = mix(gb, sigma);
    if (c.rows() != b.cols()) throw std::invalid_argument("end_solve: the mix does not fit the columns");
    multiply(gb, c, x);
    const Eigen::Index m = c.cols();
    // Back from E to the centre, then out along the other chains.
    MatrixX<T> x_in, r;
    Coupling<T> fresh;
    for (std::size_t p = n; p-- > 0;) {
        KeptFold<T>& k = inside[p];
        step_out(k, kept_coupling(k, fresh, [&] { return a.source(lead, p).up; }), x, m, w, r, x_in);
        k = KeptFold<T>();
        sink(lead, p, x);
        x.swap(x_in);
    }
    const MatrixX<T> xc = x;
    sink(nlead, 0, x);
    for (std::size_t k = 0; k < nlead; ++k) {
        if (k == lead) continue;
        const MatrixX<T>* prev = &xc;
        MatrixX<T> held, cur;
        for (std::size_t p = 0; p < a.layers(k); ++p) {
            KeptFold<T>& kf = kept[k][p];
            step_out(kf, kept_coupling(kf, fresh, [&] { return a.source(k, p).down; }), *prev, m, w, r, cur);
            kf = KeptFold<T>();
            if (p > 0) sink(k, p - 1, held);
            held.swap(cur);
            prev = &held;
        }
        if (a.layers(k) > 0) sink(k, a.layers(k) - 1, held);
    }
}

LayeredDiagonal<double> spectral_diagonal(const LayeredStream<cdouble>& a, const std::vector<MatrixXc>& channels,
                                          FoldRatios* ratios) {
    const std::size_t nlead = a.lead_num();
    if (channels.size() != nlead)
        throw std::invalid_argument("spectral_diagonal: the channels of each of the " + std::to_string(nlead) +
                                    " leads are needed");
    // lead i's channels: the columns first[i] .. of all of them, on its end layer alone
    SolveOptions<cdouble> options;
    options.first.assign(nlead, 0);
    options.report = true;
    options.ratios = ratios;
    LayeredColumns<cdouble> v;
    v.chain.resize(nlead);
    Eigen::Index nch = 0;
    for (std::size_t i = 0; i < nlead; ++i) {
        if (a.layers(i) == 0) throw std::invalid_argument("spectral_diagonal: every chain has a layer");
        v.chain[i].resize(a.layers(i));
        v.chain[i].back() = channels[i];
        options.first[i] = nch;
        nch += channels[i].cols();
    }
    options.columns = nch;
    constexpr double two_pi = 6.283185307179586476925286766559;
    LayeredDiagonal<double> d;
    d.chain.resize(nlead);
    for (std::size_t i = 0; i < nlead; ++i) d.chain[i].resize(a.layers(i));
    layered_solve<cdouble>(
        a, v,
        [&](std::size_t i, std::size_t p, MatrixXc& x) {
            (i == nlead ? d.mol : d.chain[i][p]) = x.rowwise().squaredNorm() / two_pi;
        },
        options);
    return d;
}

namespace {

/** retarded_diagonal's way out along chain i from the folds' inverses q (`q[i][p]`, taken
 *  over), from the centre's G: G(p, p) = q + (q A(p, in)) G(in, in) (A(in, p) q), with
 *  G(p, in) = -(q A(p, in)) G(in, in) and G(in, p) = -G(in, in) (A(in, p) q) where asked. */
template <class T>
void outward_by_products(const LayeredStream<T>& a, const GreenSink<T>& sink,
                         const std::vector<std::vector<char>>& couplings, const MatrixX<T>& centre,
                         std::vector<BlockList<T>>& q, std::size_t i) {
    static const IndexList every;
    MatrixX<T> g_in = centre, gp, g_down, g_up, xl, uy, t;
    {
        const std::size_t n = a.layers(i);
        for (std::size_t p = 0; p < n; ++p) {
            const LayerBlocks<T> blk = a.source(i, p);
            const Coupling<T> l = analyse_coupling(*blk.down);  // A(p, in): rows of this layer
            const Coupling<T> u = analyse_coupling(*blk.up);    // A(in, p)
            const Eigen::Index rows = blk.diag->rows();
            if (!l.is_zero()) active_cols_of_product(q[i][p], l, xl);  // q A(p, in) on in's active columns
            if (!u.is_zero()) active_rows_of_product(u, q[i][p], uy);  // A(in, p) q on in's active rows
            gp.swap(q[i][p]);
            q[i][p] = MatrixX<T>();
            if (!l.is_zero() && !u.is_zero()) {
                multiply(xl, gather(g_in, l.active_cols, l.all_cols, u.active_rows, u.all_rows), t);
                gemm<T>(T(1), t, Op::N, uy, Op::N, T(1), gp);
            }
            g_down.resize(0, 0);
            g_up.resize(0, 0);
            if (couplings[i][p]) {
                if (l.is_zero())
                    g_down.setZero(rows, g_in.rows());
                else
                    gemm<T>(T(-1), xl, Op::N, gather(g_in, l.active_cols, l.all_cols, every, true), Op::N, T(0),
                            g_down);
                if (u.is_zero())
                    g_up.setZero(g_in.rows(), rows);
                else
                    gemm<T>(T(-1), gather(g_in, every, true, u.active_rows, u.all_rows), Op::N, uy, Op::N, T(0),
                            g_up);
            }
            if (p + 1 < n) g_in = gp;
            sink.layer(i, p, gp, g_down, g_up);
        }
    }
}

/** outward_by_products for a sink that takes the diagonal of G(p, p) alone: G(p, p) held as
 *  q + t (A(in, p) q), t = q A(p, in) G(in, in) on in's active columns, and of it only what
 *  the next layer out reads formed, its rows and columns where that layer's couplings reach
 *  (the whole product where they reach every orbital, a quarter to a half of it on ribbons).
 *  The same products and sums as the whole block's, entry by entry. */
template <class T>
void outward_diagonal_by_products(const LayeredStream<T>& a, const GreenSink<T>& sink, const MatrixX<T>& centre,
                                  std::vector<BlockList<T>>& q, std::size_t i) {
    static const IndexList every;
    // G(in, in) as the layer before left it: the centre whole, or q + t uy
    MatrixX<T> q_in, t_in, uy_in, xl, uy, t;
    bool whole = true;
    auto g_in = [&](const IndexList& rows, bool all_rows, const IndexList& cols, bool all_cols) {
        if (whole) return gather(centre, rows, all_rows, cols, all_cols);
        MatrixX<T> g = gather(q_in, rows, all_rows, cols, all_cols);
        if (t_in.cols() == 0) return g;
        if (all_rows && all_cols) gemm<T>(T(1), t_in, Op::N, uy_in, Op::N, T(1), g);
        else gemm<T>(T(1), gather(t_in, rows, all_rows, every, true), Op::N, gather(uy_in, every, true, cols, all_cols),
                     Op::N, T(1), g);
        return g;
    };
    Eigen::Matrix<T, Eigen::Dynamic, 1> d;
    {
        for (std::size_t p = 0; p < a.layers(i); ++p) {
            const LayerBlocks<T> blk = a.source(i, p);
            const Coupling<T> l = analyse_coupling(*blk.down);  // A(p, in): rows of this layer
            const Coupling<T> u = analyse_coupling(*blk.up);    // A(in, p)
            MatrixX<T>& qp = q[i][p];
            t.resize(qp.rows(), 0);
            uy.resize(0, qp.cols());
            if (!l.is_zero() && !u.is_zero()) {
                active_cols_of_product(qp, l, xl);  // q A(p, in) on in's active columns
                active_rows_of_product(u, qp, uy);  // A(in, p) q on in's active rows
                multiply(xl, g_in(l.active_cols, l.all_cols, u.active_rows, u.all_rows), t);
            }
            d = qp.diagonal();
            if (t.cols() > 0) d += t.cwiseProduct(uy.transpose()).rowwise().sum();
            q_in.swap(qp);
            qp = MatrixX<T>();
            t_in.swap(t);
            uy_in.swap(uy);
            whole = false;
            sink.diagonal(i, p, d);
        }
    }
}

/** retarded_diagonal's way out along chain i from both sides: qi the fold of everything
 *  inside (the centre without this chain, then layer by layer), G(p, p) = (f(p) -
 *  Sigma_in(p))^-1, f(p) = `f[i][p]` (taken over). Where `inverted`, f[i][p] holds f(p)'s
 *  inverse instead (the products route's), and f(p) is formed again from the layer beyond
 *  as the inward sweep formed it, f(p) = A(p) - U f(p + 1)^-1 L. */
template <class T>
void outward_from_both_sides(const LayeredStream<T>& a, const GreenSink<T>& sink,
                             const std::vector<std::vector<char>>& couplings, const BlockList<T>& term,
                             std::vector<BlockList<T>>& f, std::size_t i, FoldRatios* ratios, bool inverted) {
    const std::size_t nlead = a.lead_num(), n = a.layers(i);
    MatrixX<T> qi, sigma, gp, g_down, g_up, t, w, part;
    qi = a.mol;
    for (std::size_t k = 0; k < nlead; ++k)
        if (k != i) qi -= term[k];
    {
        PivotWatch watch;
        if (!invert_in_place(qi)) throw SingularBlock("Singular matrix: " + centre_without(i));
        if (watch.ratio() > sweep::fold_rounding) watch.discard();
    }
    // (with `inverted`, the layer beyond is asked for before the layer at hand is let go:
    // the source keeps two layers' blocks)
    LayerBlocks<T> blk = n > 0 ? a.source(i, 0) : LayerBlocks<T>{};
    for (std::size_t p = 0; p < n; ++p) {
        const LayerBlocks<T> beyond = inverted && p + 1 < n ? a.source(i, p + 1) : LayerBlocks<T>{};
        if (inverted) {
            if (p + 1 < n) {
                Beyond<T> next;
                next.q = std::move(f[i][p + 1]);
                next.up = analyse_coupling(*beyond.up);
                next.down = analyse_coupling(*beyond.down);
                folded(*blk.diag, &next, f[i][p], w, part);
                f[i][p + 1] = std::move(next.q);
            } else {
                f[i][p] = *blk.diag;
            }
        }
        const Coupling<T> l = analyse_coupling(*blk.down);  // A(p, in): rows of this layer
        const Coupling<T> u = analyse_coupling(*blk.up);    // A(in, p)
        const Eigen::Index rows = blk.diag->rows();
        sigma.setZero(rows, rows);
        add_sandwich(T(1), l, q_part(qi, l, u, part), u, sigma, w);
        gp = f[i][p] - sigma;
        f[i][p] = MatrixX<T>();
        if (!invert_in_place(gp)) throw SingularBlock("Singular matrix: " + block_name("on-site block of G", i, p));
        g_down.resize(0, 0);
        g_up.resize(0, 0);
        if (couplings[i][p]) {
            // G(p, in) = -G(p, p) A(p, in) q_in, G(in, p) = -q_in A(in, p) G(p, p)
            if (l.is_zero()) {
                g_down.setZero(rows, qi.rows());
            } else {
                active_rows_of_product(l, qi, t);
                gemm<T>(T(-1), l.all_rows ? gp : MatrixX<T>(gp(Eigen::all, l.active_rows)), Op::N, t, Op::N, T(0),
                        g_down);
            }
            if (u.is_zero()) {
                g_up.setZero(qi.rows(), rows);
            } else {
                active_cols_of_product(qi, u, t);
                gemm<T>(T(-1), t, Op::N, u.all_cols ? gp : MatrixX<T>(gp(u.active_cols, Eigen::all)), Op::N, T(0),
                        g_up);
            }
        }
        if (p + 1 < n) {
            qi = *blk.diag - sigma;
            fold_inverse(qi, "inner-connected block", i, p, ratios ? &ratios->outward[i][p] : nullptr);
        }
        sink.layer(i, p, gp, g_down, g_up);
        if (p + 1 < n) blk = inverted ? beyond : a.source(i, p + 1);
    }
}

}  // namespace

template <class T>
void retarded_diagonal(const LayeredStream<T>& a, const GreenSink<T>& sink,
                       const std::vector<std::vector<char>>& couplings, FoldRatios* ratios, bool products) {
    const std::size_t nlead = a.lead_num();
    if (couplings.size() != nlead)
        throw std::invalid_argument("retarded_diagonal: a choice of coupling blocks for each lead is needed");
    for (std::size_t i = 0; i < nlead; ++i)
        if (couplings[i].size() != a.layers(i))
            throw std::invalid_argument("retarded_diagonal: a choice for each coupling block of chain " +
                                        std::to_string(i) + " is needed");
    FoldRatios own;
    if (products && !ratios) ratios = &own;
    if (ratios) ratios->reset(a);
    // Inward: every layer's block with the chain beyond it folded in, f(p) = A(p) -
    // Sigma_out(p), kept for the way out (with products its inverse); term[i] what chain i
    // adds to the centre.
    std::vector<BlockList<T>> f(nlead);
    BlockList<T> term(nlead);
    MatrixX<T> w, part;
    for (std::size_t i = 0; i < nlead; ++i) {
        const std::size_t n = a.layers(i);
        f[i].resize(n);
        Beyond<T> next;
        for (std::size_t p = n; p-- > 0;) {
            const LayerBlocks<T> blk = a.source(i, p);
            folded(*blk.diag, p + 1 < n ? &next : nullptr, f[i][p], w, part);
            next.q = f[i][p];
            fold_inverse(next.q, p + 1 == n ? "end-layer block" : "folded block", i, p,
                         ratios ? &ratios->inward[i][p] : nullptr);
            if (products) f[i][p] = next.q;
            next.up = analyse_coupling(*blk.up);
            next.down = analyse_coupling(*blk.down);
        }
        term[i].setZero(a.mol.rows(), a.mol.rows());
        if (n > 0)
            add_sandwich(T(1), next.up, q_part(next.q, next.up, next.down, part), next.down, term[i], w);
    }
    // Each chain's way out by products where its folds allow, else from both sides (the
    // chains apart: a chain whose folds' pivots spread does not take the others' products).
    std::vector<char> by_products(nlead, 0);
    bool any_products = false;
    for (std::size_t i = 0; products && i < nlead; ++i) {
        const auto& chain = ratios->inward[i];
        by_products[i] = std::all_of(chain.begin(), chain.end(), [](double r) { return r >= products_pivots; });
        any_products = any_products || by_products[i];
    }
    MatrixX<T> gc = a.mol;
    for (std::size_t i = 0; i < nlead; ++i) gc -= term[i];
    invert(gc, "folded central block");
    {
        MatrixX<T> handed;
        if (any_products) handed = gc;
        sink.centre(any_products ? handed : gc);
    }
    bool asked = false;  // coupling blocks of G
    for (const auto& chain : couplings)
        asked = asked || std::any_of(chain.begin(), chain.end(), [](char c) { return c != 0; });
    for (std::size_t i = 0; i < nlead; ++i) {
        if (!by_products[i]) outward_from_both_sides(a, sink, couplings, term, f, i, ratios, products);
        else if (sink.diagonal && !asked) outward_diagonal_by_products(a, sink, gc, f, i);
        else outward_by_products(a, sink, couplings, gc, f, i);
    }
}

template <class T>
void retarded_diagonal(const LayeredView<T>& a, LayeredMatrix<T>& g, const std::vector<std::vector<char>>& couplings,
                       FoldRatios* ratios, bool products) {
    const std::size_t nlead = a.lead_num();
    g.diag.assign(nlead, {});
    g.upc.assign(nlead, {});
    g.dwnc.assign(nlead, {});
    for (std::size_t i = 0; i < nlead; ++i)
        for (auto* list : {&g.diag, &g.upc, &g.dwnc}) (*list)[i].resize(a.layers(i));
    GreenSink<T> sink;
    sink.centre = [&](MatrixX<T>& m) { g.mol.swap(m); };
    sink.layer = [&](std::size_t i, std::size_t p, MatrixX<T>& d, MatrixX<T>& down, MatrixX<T>& up) {
        g.diag[i][p].swap(d);
        g.dwnc[i][p].swap(down);
        g.upc[i][p].swap(up);
    };
    retarded_diagonal(stream_of(a), sink, couplings, ratios, products);
}

#define KOVRA_STREAMED_SWEEPS(T)                                                                                    \
    template LayeredStream<T> stream_of<T>(const LayeredView<T>&);                                                  \
    template void layered_product<T>(const LayeredStream<T>&, const LayeredColumns<T>&, LayeredColumns<T>&);        \
    template void layered_product<T>(const LayeredView<T>&, const LayeredColumns<T>&, LayeredColumns<T>&);          \
    template void layered_solve<T>(const LayeredStream<T>&, const LayeredColumns<T>&, const ColumnSink<T>&,         \
                                   const SolveOptions<T>&);                                                         \
    template void layered_solve<T>(const LayeredStream<T>&, const LayeredColumns<T>&, LayeredColumns<T>&,           \
                                   FoldRatios*, std::size_t, const ColumnMix<T>&);                                  \
    template void end_solve<T>(const LayeredStream<T>&, std::size_t, const MatrixX<T>&, const EndMix<T>&,           \
                               const ColumnSink<T>&, FoldRatios*);                                                  \
    template void retarded_diagonal<T>(const LayeredStream<T>&, const GreenSink<T>&,                                \
                                       const std::vector<std::vector<char>>&, FoldRatios*, bool);                   \
    template void retarded_diagonal<T>(const LayeredView<T>&, LayeredMatrix<T>&,                                    \
                                       const std::vector<std::vector<char>>&, FoldRatios*, bool);
KOVRA_STREAMED_SWEEPS(double)
KOVRA_STREAMED_SWEEPS(cdouble)
#undef KOVRA_STREAMED_SWEEPS

}  // namespace kovra
