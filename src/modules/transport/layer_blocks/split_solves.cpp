// The analysis's solves on the chains' parts: the work matrix formed on the parts' pattern
// straight from S and H (one pass over what the parts read, no block formed whole, no
// copy into the container's work matrix), then the sweeps of core/block_tridiagonal.hpp.
#include "split_solves.hpp"

#include "split_problem.hpp"

#include "held_plans.hpp"

#include "dense_route.hpp"
#include "inversions.hpp"

#include "core/end_block.hpp"
#include "core/layered_diagonal.hpp"
#include "core/sublayers.hpp"

#include "core/dense_lapack.hpp"
#include "pyutil/errors.hpp"
#include "core/gemm.hpp"
#include "core/pivot_watch.hpp"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <functional>
#include <numeric>
#include <limits>
#include <map>
#include <memory>

namespace kovra::lb {
namespace {

using Positions = const std::vector<Eigen::Index>*;

Index count(Positions at, Index all) { return at ? static_cast<Index>(at->size()) : all; }
Index position(Positions at, Index k) { return at ? (*at)[static_cast<std::size_t>(k)] : k; }

/// out = alpha m[rows, cols] + beta out (out already of that shape when beta is not 0),
/// m read in the order of its storage.
template <class T>
void combine(cdouble alpha, const BlockMap<T>& m, Positions rows, Positions cols, cdouble beta, MatrixXc& out) {
    const Index nr = count(rows, m.rows()), nc = count(cols, m.cols());
    if (beta == cdouble(0)) out.resize(nr, nc);
    const T* data = m.data();
    const Index inner = m.innerStride(), outer = m.outerStride();
    auto put = [&](Index r, Index c) {
        const cdouble v = alpha * cdouble(data[position(rows, r) * inner + position(cols, c) * outer]);
        cdouble& to = out(r, c);
        to = beta == cdouble(0) ? v : to + v;
    };
    if (inner <= outer) {
        for (Index c = 0; c < nc; ++c)
            for (Index r = 0; r < nr; ++r) put(r, c);
    } else {
        for (Index r = 0; r < nr; ++r)
            for (Index c = 0; c < nc; ++c) put(r, c);
    }
}

/// a x[rows, cols] + b y[rows, cols] (y may be null).
MatrixXc form_block(cdouble a, const Source& x, cdouble b, const Source* y, Positions rows, Positions cols) {
    MatrixXc out;
    x.put(a, rows, cols, cdouble(0), out);
    if (y) y->put(b, rows, cols, cdouble(1), out);
    return out;
}

}  // namespace

template <class T>
void Source::scatter(cdouble alpha, const py::array_t<T, py::array::c_style | py::array::forcecast>& v, Positions rows,
                     Positions cols, MatrixXc& out) const {
    if (!v) return;
    // where each row and column of the block lies among those taken (-1: not taken)
    auto map_of = [](Positions at, Index n) {
        std::vector<Index> out(static_cast<std::size_t>(n), -1);
        if (!at) std::iota(out.begin(), out.end(), Index(0));
        for (std::size_t k = 0; at && k < at->size(); ++k) out[static_cast<std::size_t>((*at)[k])] = static_cast<Index>(k);
        return out;
    };
    const std::vector<Index> rm = map_of(rows, rows_), cm = map_of(cols, cols_);
    const int64_t *r = r_.data(), *c = c_.data();
    const T* x = v.data();
    for (py::ssize_t k = 0; k < v.size(); ++k) {
        const Index i = rm[static_cast<std::size_t>(r[k])], j = cm[static_cast<std::size_t>(c[k])];
        if (i >= 0 && j >= 0) out(i, j) += alpha * cdouble(x[k]);
    }
}

void Source::put(cdouble alpha, Positions rows, Positions cols, cdouble beta, MatrixXc& out) const {
    if (re_ || cx_) {
        visit([&](const auto& m) { combine(alpha, m, rows, cols, beta, out); });
        return;
    }
    if (beta == cdouble(0)) out.setZero(count(rows, rows_), count(cols, cols_));
    if (complex_)
        scatter(alpha, cv_, rows, cols, out);
    else
        scatter(alpha, rv_, rows, cols, out);
}

namespace {

/// Whether every block of S is the identity (the central and on-site blocks) or zero
/// (the couplings).
bool identity_overlap(const Sources& s) {
    bool ok = true;
    auto unit = [&](const Source& b, bool diagonal) {
        b.visit([&](const auto& m) {
            using T = typename std::decay_t<decltype(m)>::Scalar;
            if (m.innerStride() == 1) {
                // (a column at a time, read no further than its first entry off the identity)
                auto nonzero = [](const T* x, Index from, Index to) {
                    int any = 0;
                    for (Index r = from; r < to; ++r) any |= x[r] != T(0);
                    return any != 0;
                };
                for (Index c = 0; ok && c < m.cols(); ++c) {
                    const T* col = m.data() + c * m.outerStride();
                    ok = diagonal && c < m.rows()
                             ? !nonzero(col, 0, c) && col[c] == T(1.0) && !nonzero(col, c + 1, m.rows())
                             : !diagonal && !nonzero(col, 0, m.rows());
                }
                return;
            }
            for_nonzeros(m, [&](Index r, Index c) { ok = ok && diagonal && r == c; });
            if (diagonal)
                for (Index k = 0; ok && k < m.rows(); ++k) ok = m(k, k) == 1.0;
        });
    };
    unit(*s.mol, true);
    for (std::size_t i = 0; ok && i < s.diag.size(); ++i)
        for (std::size_t p = 0; ok && p < s.diag[i].size(); ++p) {
            unit(s.diag[i][p], true);
            unit(s.upc[i][p], false);
            unit(s.dwnc[i][p], false);
        }
    return ok;
}

/// Whether H is Hermitian to within a few roundings of its largest entry: its central and
/// on-site blocks, and each coupling block against its partner's adjoint.
bool hermitian_layers(const Sources& h) {
    double largest = 0.0, apart = 0.0;
    auto against = [&](const Source& x, const Source& y) {
        x.visit([&](const auto& a) {
            y.visit([&](const auto& b) {
                if (a.rows() != b.cols() || a.cols() != b.rows()) {
                    apart = HUGE_VAL;
                    return;
                }
                using A = typename std::decay_t<decltype(a)>::Scalar;
                using B = typename std::decay_t<decltype(b)>::Scalar;
                // (in tiles: b is read across its storage order, a tile's worth of its
                // columns at a time; real blocks by real arithmetic, the same values)
                constexpr Index tile = 64;
                for (Index c0 = 0; c0 < a.cols(); c0 += tile)
                    for (Index r0 = 0; r0 < a.rows(); r0 += tile)
                        for (Index c = c0; c < std::min(c0 + tile, a.cols()); ++c)
                            for (Index r = r0; r < std::min(r0 + tile, a.rows()); ++r) {
                                if constexpr (std::is_same_v<A, double> && std::is_same_v<B, double>) {
                                    const double u = a(r, c), v = b(c, r);
                                    largest = std::max(largest, std::abs(u));
                                    apart = std::max(apart, std::abs(u - v));
                                } else {
                                    const cdouble u = a(r, c), v = b(c, r);
                                    largest = std::max(largest, std::abs(u));
                                    apart = std::max(apart, std::abs(u - std::conj(v)));
                                }
                            }
            });
        });
    };
    against(*h.mol, *h.mol);
    for (std::size_t i = 0; i < h.diag.size(); ++i)
        for (std::size_t p = 0; p < h.diag[i].size(); ++p) {
            against(h.diag[i][p], h.diag[i][p]);
            against(h.upc[i][p], h.dwnc[i][p]);
        }
    return apart <= 16.0 * std::numeric_limits<double>::epsilon() * largest;
}

/// The parts of layer p of lead i from the couplings of S and H (every entry zS - H can
/// hold at any energy); the end layer's last part holds `end` (its self-energy's rows and
/// columns). `s_identity`: S is the identity (no coupling, no pair of distinct orbitals):
/// H's alone.
LayerParts parts_of(const Sources& s, const Sources& h, std::size_t i, std::size_t p, const std::vector<Index>& end,
                    bool s_identity) {
    Index size = 0;
    h.diag[i][p].visit([&](const auto& m) { size = m.rows(); });
    std::vector<const Sources*> read{&h};
    if (!s_identity) read.insert(read.begin(), &s);
    return split_layer(size, p, h.diag[i].size(), &end, [&](Place place, std::size_t q, auto&& f) {
        for (const Sources* m : read) m->at(place, i, q).visit(f);
    });
}

/// Every array of a layered matrix's real layers (the entries of a block not formed yet),
/// in one order.
void add_arrays(const LayeredRefs& r, py::list& out) {
    auto add = [&](const py::array& a, const py::object& e) { out.append(e.is_none() ? py::object(a) : e); };
    add(r.mol_arr, r.mol_ent);
    for (std::size_t i = 0; i < r.layers.size(); ++i)
        for (std::size_t p = 0; p < r.layers[i]; ++p) {
            add(r.diag_arr[i][p], r.diag_ent[i][p]);
            add(r.upc_arr[i][p], r.upc_ent[i][p]);
            add(r.dwnc_arr[i][p], r.dwnc_ent[i][p]);
        }
}

/// Whether the arrays `now` (`add_arrays`) are those of `held` refilled on the same
/// places: each the same array (written in place), or entries of a block not formed yet
/// whose positions are the same index arrays (new values on the same places).
bool same_places(py::handle held, py::handle now) {
    if (py::len(held) != py::len(now)) return false;
    for (std::size_t k = 0; k < py::len(held); ++k) {
        py::object a = held[py::int_(k)], b = now[py::int_(k)];
        if (a.is(b)) continue;
        if (!py::isinstance<py::tuple>(a) || !py::isinstance<py::tuple>(b) || py::len(a) != 6 || py::len(b) != 6)
            return false;
        // (rows, cols, dtype, r, c, values): the same shape and element type, r and c the same arrays
        for (int at : {3, 4})
            if (!a[py::int_(at)].is(b[py::int_(at)])) return false;
        for (int at : {0, 1, 2})
            if (!a[py::int_(at)].equal(b[py::int_(at)])) return false;
    }
    return true;
}

/// The name of the plan of the parts for spin s and k-point k.
PlanKey split_plan(long s, long k) { return {"split parts", s, k}; }

/// The container's plan for its selected spin and k-point, made anew where S or H were
/// refilled or replaced since, or the self-energies' supports moved.
std::shared_ptr<const SplitPlan> plan_of(py::object hsd, const SplitProblem& pr,
                                         const std::vector<std::vector<Index>>& ends) {
    const PlanKey key = split_plan(py::cast<long>(hsd.attr("s")), py::cast<long>(hsd.attr("pk")));
    py::list arrays;
    add_arrays(pr.s_refs, arrays);
    add_arrays(pr.h_refs, arrays);
    std::shared_ptr<const SplitPlan> before;
    {
        const HeldPlan& held = held_plans(hsd)[key];
        if (held.plan && held.holds(arrays)) before = std::static_pointer_cast<const SplitPlan>(held.plan);
    }
    if (before && before->ends == ends) return before;
    auto plan = before ? std::make_shared<SplitPlan>(*before) : std::make_shared<SplitPlan>();
    {
        py::gil_scoped_release nogil;
        const std::size_t nlead = pr.h->diag.size();
        if (!before) {
            plan->s_identity = identity_overlap(*pr.s);
            plan->split.parts.resize(nlead);
            for (std::size_t i = 0; i < nlead; ++i)
                for (std::size_t p = 0; p < pr.h->diag[i].size(); ++p)
                    plan->split.parts[i].push_back(parts_of(*pr.s, *pr.h, i, p, ends[i], plan->s_identity));
        } else {
            // the supports moved: only the end layers' parts depend on them
            for (std::size_t i = 0; i < nlead; ++i)
                if (plan->ends[i] != ends[i])
                    plan->split.parts[i].back() =
                        parts_of(*pr.s, *pr.h, i, pr.h->diag[i].size() - 1, ends[i], plan->s_identity);
        }
        plan->ends = ends;
    }
    // (looked up again: the store may have been replaced while the lock was released)
    HeldPlan& held = held_plans(hsd)[key];
    held.plan = plan;
    held.made_from(arrays);
    return plan;
}

/// Whether the container holds a plan for its selected spin and k-point made from its S
/// and H as they are (kept across their refills since, `keep_split_plans`).
bool current_plan(py::object hsd) {
    auto& plans = held_plans(hsd);
    auto held = plans.find(split_plan(py::cast<long>(hsd.attr("s")), py::cast<long>(hsd.attr("pk"))));
    if (held == plans.end() || !held->second.plan) return false;
    auto [s_mat, h_mat] = selected_hs(hsd);
    py::list arrays;
    add_arrays(collect_layered(s_mat, true), arrays);
    add_arrays(collect_layered(h_mat, true), arrays);
    return held->second.holds(arrays);
}

}  // namespace

bool hermitian_h(const SplitProblem& pr) {
    if (!pr.plan->h_hermitian) pr.plan->h_hermitian = hermitian_layers(*pr.h);
    return *pr.plan->h_hermitian;
}

bool hermitian_s(const SplitProblem& pr) {
    if (!pr.plan->s_hermitian) pr.plan->s_hermitian = pr.plan->s_identity || hermitian_layers(*pr.s);
    return *pr.plan->s_hermitian;
}

LayerOrbitals layer_orbitals(py::object hsd, const SplitProblem& pr, const std::string& what) {
    LayerOrbitals out;
    out.nb = py::cast<Index>(hsd.attr("G").attr("nb"));
    py::object ll = hsd.attr("ll_index");
    out.central = index_vector(ll[py::int_(0)][py::int_(0)], "ll_index[0][0]");
    check_bounds(out.central, out.nb, "ll_index[0][0]");
    if (static_cast<Index>(out.central.size()) != pr.h_refs.mol_arr.shape(0))
        raise_value_error(what + ": the central block does not fit its layer");
    out.chain.resize(pr.h_refs.layers.size());
    for (std::size_t i = 0; i < out.chain.size(); ++i)
        for (std::size_t p = 0; p < pr.h_refs.layers[i]; ++p) {
            const std::string name = "ll_index[" + std::to_string(i) + "][" + std::to_string(p + 1) + "]";
            out.chain[i].push_back(index_vector(ll[py::int_(i)][py::int_(p + 1)], name));
            check_bounds(out.chain[i].back(), out.nb, name);
            if (static_cast<Index>(out.chain[i].back().size()) != pr.h_refs.diag_arr[i][p].shape(0))
                raise_value_error(what + ": a block does not fit its layer");
        }
    return out;
}

SplitProblem problem_of(py::object hsd, py::object sigma) {
    SplitProblem pr;
    auto [s_mat, h_mat] = selected_hs(hsd);
    // (blocks not formed yet are read from their entries: a solve on the parts forms
    // them one at a time and lets them go)
    pr.s_refs = collect_layered(s_mat, true);
    pr.h_refs = collect_layered(h_mat, true);
    const LayeredRefs& sr = pr.s_refs;
    const LayeredRefs& hr = pr.h_refs;
    const std::size_t nlead = hr.layers.size();
    bool fits = sr.layers == hr.layers && sr.mol_arr.shape(0) == hr.mol_arr.shape(0);
    for (std::size_t i = 0; fits && i < nlead; ++i)
        for (std::size_t p = 0; fits && p < hr.layers[i]; ++p)
            fits = sr.diag_arr[i][p].shape(0) == hr.diag_arr[i][p].shape(0);
    if (!fits) raise_value_error("the overlap and the Hamiltonian differ in their layers");
    std::vector<std::vector<Index>> ends(nlead);
    if (!sigma.is_none() && py::len(sigma) < nlead)
        raise_value_error("a self-energy for each of the " + std::to_string(nlead) + " leads is needed");
    for (std::size_t i = 0; i < nlead && !sigma.is_none(); ++i) {
        const std::string what = "sigma[" + std::to_string(i) + "].mat";
        py::array a = block_array(sigma[py::int_(i)], what);
        const Index e = end_size(hr, i);
        check_shape(a, e, e, what);
        ends[i] = support_of(a);
        pr.sigma.push_back(std::make_unique<Source>(a));
    }
    pr.s = std::make_unique<Sources>(sr);
    pr.h = std::make_unique<Sources>(hr);
    pr.plan = plan_of(hsd, pr, ends);
    return pr;
}

namespace {

/// The block of zS - H - Sigma (S alone with `s_alone`) that visit_split's emit names.
MatrixXc form_one(const SplitProblem& pr, cdouble z, bool s_alone, Place to, Place from, std::size_t i,
                  std::size_t p, Positions rows, Positions cols) {
    const Source& s = pr.s->at(from, i, p);
    const Source& h = pr.h->at(from, i, p);
    if (s_alone) return form_block(cdouble(1), s, cdouble(0), nullptr, rows, cols);
    const bool unit = pr.plan->s_identity;
    MatrixXc m = form_block(cdouble(-1), h, z, unit ? nullptr : &s, rows, cols);
    if (unit && to == Place::diag) m.diagonal().array() += z;
    if (from == Place::diag && p + 1 == pr.h_refs.layers[i]) pr.sigma[i]->put(cdouble(-1), rows, cols, cdouble(1), m);
    return m;
}

MatrixXc central_of(const SplitProblem& pr, cdouble z, bool s_alone) {
    const bool unit = pr.plan->s_identity;
    if (s_alone) return form_block(cdouble(1), *pr.s->mol, cdouble(0), nullptr, nullptr, nullptr);
    MatrixXc m = form_block(cdouble(-1), *pr.h->mol, z, unit ? nullptr : pr.s->mol.get(), nullptr, nullptr);
    if (unit) m.diagonal().array() += z;
    return m;
}

}  // namespace

LayeredMatrix<cdouble> formed(const SplitProblem& pr, const ChainSplit& split, cdouble z, bool s_alone) {
    LayeredMatrix<cdouble> a;
    const std::size_t nlead = pr.h_refs.layers.size();
    for (auto* l : {&a.diag, &a.upc, &a.dwnc}) l->resize(nlead);
    a.mol = central_of(pr, z, s_alone);
    visit_split(split, [&](Place to, Place from, std::size_t i, std::size_t p, Positions rows, Positions cols) {
        auto& list = to == Place::diag ? a.diag : to == Place::upc ? a.upc : a.dwnc;
        list[i].push_back(form_one(pr, z, s_alone, to, from, i, p, rows, cols));
    });
    return a;
}

StreamedBlocks::StreamedBlocks(const SplitProblem& pr, const ChainSplit& split, cdouble z, bool s_alone)
    : pr_(pr), z_(z), s_alone_(s_alone), mol_(central_of(pr, z, s_alone)) {
    at_.resize(pr.h_refs.layers.size());
    visit_split(split, [&](Place to, Place from, std::size_t i, std::size_t p, Positions rows, Positions cols) {
        at_[i].push_back(Emitted{to, from, p, rows, cols});
    });
}

LayeredStream<cdouble> StreamedBlocks::stream() {
    std::vector<std::size_t> lengths;
    for (const auto& chain : at_) lengths.push_back(chain.size() / 3);
    return LayeredStream<cdouble>{mol_, std::move(lengths),
                                  [this](std::size_t i, std::size_t p) { return (*this)(i, p); }};
}

LayerBlocks<cdouble> StreamedBlocks::operator()(std::size_t i, std::size_t p) {
    // split layer p + 1 of chain i: emitted as upc, dwnc, then diag
    Held& h = held_[next_];
    next_ = 1 - next_;
    MatrixXc* out[3] = {&h.up, &h.down, &h.diag};
    for (std::size_t k = 0; k < 3; ++k) {
        const Emitted& e = at_[i][3 * p + k];
        *out[k] = form_one(pr_, z_, s_alone_, e.to, e.from, i, e.p, e.rows, e.cols);
    }
    return LayerBlocks<cdouble>{&h.diag, &h.up, &h.down};
}

namespace {

py::array_t<int64_t> index_array(const std::vector<Index>& v) {
    py::array_t<int64_t> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

/// A fold whose pivots spread further than this (smallest over largest) cuts the device
/// at a part close to singular at that energy (a resonance of the part cut off, which the
/// layers' own cuts meet as well): a column of G carried across it takes on rounding by
/// about its inverse. Measured on disordered honeycomb ribbons next to their band centre,
/// the columns' T keeps within 1.2e-13 of a dense inverse's (relative) with such cuts
/// inside the layers joined, 2.9e-13 without (2.4e-14 with the layers kept whole).
constexpr double fold_alarm = 1e-1;

}  // namespace

// Each layer's parts joined into one, its orbitals in order: the layers as the layout gives them.
void join_layers(ChainSplit& split) {
    for (auto& chain : split.parts)
        for (auto& layer : chain)
            if (layer.size() > 1) {
                std::vector<Index> all;
                for (const auto& part : layer) all.insert(all.end(), part.begin(), part.end());
                std::sort(all.begin(), all.end());
                layer.assign(1, std::move(all));
            }
}

namespace {

/// Whether the sweep filled `ratios` for every part of `split` (one that does not read them
/// leaves them empty).
bool filled(const FoldRatios& ratios, const ChainSplit& split) {
    if (ratios.inward.size() != split.parts.size() || ratios.outward.size() != split.parts.size()) return false;
    for (std::size_t i = 0; i < split.parts.size(); ++i) {
        std::size_t parts = 0;
        for (const auto& layer : split.parts[i]) parts += layer.size();
        if (ratios.inward[i].size() < parts || ratios.outward[i].size() < parts) return false;
    }
    return true;
}

}  // namespace

namespace {

/// The cuts of `split` inside its layers where the sweep's folds met a ratio below
/// fold_alarm, joined; whether there was one.
bool join_alarming_cuts(ChainSplit& split, const FoldRatios& ratios) {
    bool any = false;
    for (std::size_t i = 0; i < split.parts.size(); ++i) {
        std::size_t r = 0;  // the layer's first part in the split chain
        for (auto& layer : split.parts[i]) {
            const std::size_t m = layer.size();
            // cut[k]: the cut between parts k and k + 1 goes
            std::vector<char> cut(m, 0);
            for (std::size_t k = 0; k < m; ++k) {
                if (k > 0 && ratios.inward[i][r + k] < fold_alarm) cut[k - 1] = 1;
                if (k + 1 < m && ratios.outward[i][r + k] < fold_alarm) cut[k] = 1;
            }
            r += m;
            LayerParts joined;
            for (std::size_t k = 0; k < m; ++k) {
                if (k > 0 && cut[k - 1]) {
                    auto& cur = joined.back();
                    cur.insert(cur.end(), layer[k].begin(), layer[k].end());
                    std::sort(cur.begin(), cur.end());
                    any = true;
                } else {
                    joined.push_back(std::move(layer[k]));
                }
            }
            layer = std::move(joined);
        }
    }
    return any;
}

thread_local WholeEndLayers* whole_end_layers = nullptr;

}  // namespace

WholeEndLayers::WholeEndLayers() : outer_(whole_end_layers) { whole_end_layers = this; }

WholeEndLayers::~WholeEndLayers() { whole_end_layers = outer_; }

bool WholeEndLayers::active() { return whole_end_layers != nullptr; }

ChainSplit solve_adapting(const SplitProblem& pr, const SplitSweep& solve, bool join, Adapting* state) {
    if (join && state && state->swept) {
        // (after a call without `join`: where it joined, it joined these cuts; else the
        // cuts its first sweep met are joined without sweeping there again)
        if (state->joined) return state->used;
        ChainSplit split = state->first;
        if (!join_alarming_cuts(split, state->ratios)) return state->used;
        FoldRatios ratios;
        solve(split, ratios);
        state->joined = true;
        state->used = split;
        return split;
    }
    ChainSplit split = pr.split();
    if (WholeEndLayers::active())
        for (auto& chain : split.parts)
            if (!chain.empty() && chain.back().size() > 1) {
                std::vector<Index> all;
                for (const auto& part : chain.back()) all.insert(all.end(), part.begin(), part.end());
                std::sort(all.begin(), all.end());
                chain.back().assign(1, std::move(all));
            }
    FoldRatios ratios;
    if (!split.splits()) {
        solve(split, ratios);
        if (state) *state = Adapting{true, false, split, split, std::move(ratios)};
        return split;
    }
    if (state) *state = Adapting{true, false, split, split, FoldRatios()};
    bool retry = false;
    {
        PivotWatch watch;
        try {
            solve(split, ratios);
            if (state) state->ratios = ratios;
            // Without `join` too where the sweep's pivots spread as far as a state of the
            // device would make them (pivot_alarm): a part close to singular next to its
            // neighbour's large fold spreads them so on its own (2.6e-6 and 3.8e5 on a
            // 40-chain zigzag ribbon 1e-6 eV from E = 0, the ribbon itself 6e-4 from
            // singular), and the caller would take the dense route for it.
            const bool joining = join || (watch.ratio() < pivot_alarm && filled(ratios, split));
            retry = joining && join_alarming_cuts(split, ratios);
        } catch (const SingularBlock&) {
            join_layers(split);
            retry = true;
        }
        if (retry) watch.discard();
    }
    if (retry) {
        solve(split, ratios);
        if (state) {
            state->joined = true;
            state->used = split;
        }
    }
    return split;
}

std::vector<Index> support_of(const py::array& m) {
    std::vector<char> on(static_cast<std::size_t>(std::max(m.shape(0), m.shape(1))), 0);
    Source(m).visit([&](const auto& b) {
        mark_rows(b, on);
        mark_cols(b, on);
    });
    std::vector<Index> out;
    for (std::size_t k = 0; k < on.size(); ++k)
        if (on[k]) out.push_back(static_cast<Index>(k));
    return out;
}

bool split_route(py::object hsd) { return central_layers_of_container(hsd).is_none(); }

void prepare_split(py::object hsd) {
    // a plan kept across a refill serves as it is (its end layers' parts follow the
    // self-energies of the next solve)
    if (current_plan(hsd)) return;
    problem_of(hsd, py::none());
}

void keep_split_plans(py::object hsd) {
    py::object S = hsd.attr("S"), H = hsd.attr("H");
    for (auto& [key, held] : held_plans(hsd)) {
        const auto& [kind, s, k] = key;
        if (kind != std::get<0>(split_plan(0, 0)) || !held.plan) continue;
        if (k < 0 || k >= static_cast<long>(py::len(S)) || s < 0 || s >= static_cast<long>(py::len(H))) continue;
        py::object hs = H[py::int_(s)];
        if (k >= static_cast<long>(py::len(hs))) continue;
        // (blocks not formed yet are read as their entries: reading them forms none)
        py::list arrays;
        add_arrays(collect_layered(S[py::int_(k)], true), arrays);
        add_arrays(collect_layered(hs[py::int_(k)], true), arrays);
        if (!same_places(held.arrays, arrays)) continue;
        auto plan = std::make_shared<SplitPlan>(*std::static_pointer_cast<const SplitPlan>(held.plan));
        plan->h_hermitian.reset();
        held.plan = plan;
        held.made_from(arrays);
    }
}

std::optional<py::array_t<cdouble>> split_overlap_diagonal(py::object hsd, py::object zp, py::object sigma,
                                                           double bound) {
    const cdouble z = py::cast<cdouble>(zp);
    SplitProblem pr = problem_of(hsd, sigma);
    // the orbitals of every layer, checked before the solve
    const LayerOrbitals orbitals = layer_orbitals(hsd, pr, "diagonal of G S");
    const bool off_axis = !(std::abs(z.imag()) < near_axis);
    LayeredDiagonal<cdouble> d;
    bool within = true;
    solve_released([&] {
        auto sweep = [&](const ChainSplit& split, FoldRatios& ratios) {
            // (the blocks formed a layer at a time, G's handed on as formed: of G only
            // its diagonal, or diag(G S), is kept)
            StreamedBlocks blocks(pr, split, z);
            const LayeredStream<cdouble> a = blocks.stream();
            const bool unit = pr.plan->s_identity;
            std::optional<StreamedBlocks> s_blocks;
            std::optional<LayeredStream<cdouble>> s;
            std::vector<std::vector<char>> couplings(a.lead_num());
            for (std::size_t i = 0; i < a.lead_num(); ++i) couplings[i].assign(a.layers(i), 0);
            if (!unit) {
                // G's coupling blocks where S couples the layers
                s_blocks.emplace(pr, split, z, true);
                s.emplace(s_blocks->stream());
                auto nonzero = [](const MatrixXc* m) { return m->size() > 0 && !(m->array() == cdouble(0)).all(); };
                for (std::size_t i = 0; i < a.lead_num(); ++i)
                    for (std::size_t p = 0; p < a.layers(i); ++p) {
                        const LayerBlocks<cdouble> sb = s->source(i, p);
                        couplings[i][p] = nonzero(sb.up) || nonzero(sb.down);
                    }
            }
            d = LayeredDiagonal<cdouble>();
            d.chain.resize(a.lead_num());
            for (std::size_t i = 0; i < a.lead_num(); ++i) d.chain[i].resize(a.layers(i));
            within = true;
            const double b2 = bound * bound;
            auto ok = [&](const MatrixXc& m) { return std::isinf(bound) || (m.cwiseAbs2().array() <= b2).all(); };
            GreenSink<cdouble> sink;
            sink.centre = [&](MatrixXc& g) {
                within = within && ok(g);
                if (unit) {
                    d.mol = g.diagonal();
                    return;
                }
                d.mol = Eigen::VectorXcd::Zero(g.rows());
                add_diagonal(g, s->mol, d.mol, "the central region");
            };
            sink.layer = [&](std::size_t i, std::size_t p, MatrixXc& g, MatrixXc& down, MatrixXc& up) {
                within = within && ok(g) && ok(down) && ok(up);
                Eigen::VectorXcd& v = d.chain[i][p];
                if (unit) {
                    v = g.diagonal();
                    return;
                }
                // diag(G S) on this layer, and its share of the layer inside
                const LayerBlocks<cdouble> sb = s->source(i, p);
                v = Eigen::VectorXcd::Zero(g.rows());
                add_diagonal(g, *sb.diag, v, "a layer");
                add_diagonal(down, *sb.up, v, "an inner coupling");
                add_diagonal(up, *sb.down, p == 0 ? d.mol : d.chain[i][p - 1], "an outer coupling");
            };
            if (unit)
                sink.diagonal = [&](std::size_t i, std::size_t p, const Eigen::VectorXcd& g) {
                    within = within && ok(g);
                    d.chain[i][p] = g;
                };
            retarded_diagonal(a, sink, couplings, &ratios, off_axis);
        };
        // (G(p, p) from both sides: its rounding grows with a fold's conditioning alone;
        // off the axis, where every fold is well conditioned, from the layer inside)
        const ChainSplit used = solve_adapting(pr, sweep, false);
        if (within) d = join_diagonal(std::move(d), used);
    });
    if (!within) return std::nullopt;
    return orbitals.scatter(d);
}

py::tuple split_end_column(py::object hsd, py::object zp, py::object sigma, std::size_t lead) {
    const cdouble z = py::cast<cdouble>(zp);
    SplitProblem pr = problem_of(hsd, sigma);
    const std::size_t nlead = pr.h_refs.layers.size();
    require(lead < nlead);  // the container checked it
    std::vector<MatrixXc> blocks(nlead);
    solve_released([&] {
        LeadColumns<cdouble> c;
        auto sweep = [&](const ChainSplit& split, FoldRatios& ratios) {
            LayeredMatrix<cdouble> e = formed(pr, split, z);
            ColumnOptions options;
            options.intermediates = false;
            options.only.assign(nlead, false);
            options.only[lead] = true;
            options.ratios = &ratios;
            c = LeadColumns<cdouble>();
            lead_columns(e, c, options);
        };
        // (the columns' rounding grows with every fold they cross: cuts inside the layers
        // at parts close to singular are joined)
        const ChainSplit used = solve_adapting(pr, sweep, true);
        // each support's rows within its end layer's last part (the split put them there)
        std::vector<std::vector<Index>> at(nlead);
        for (std::size_t k = 0; k < nlead; ++k) {
            const auto& last = used.parts[k].back().back();
            for (Index x : pr.plan->ends[k])
                at[k].push_back(static_cast<Index>(std::lower_bound(last.begin(), last.end(), x) - last.begin()));
        }
        for (std::size_t k = 0; k < nlead; ++k) blocks[k] = c.col[lead][k].back()(at[k], at[lead]);
    });
    py::list out, where;
    for (std::size_t k = 0; k < nlead; ++k) {
        out.append(adopt(std::move(blocks[k])));
        where.append(index_array(pr.plan->ends[k]));
    }
    return py::make_tuple(out, where);
}

bool cut_at_alarm(const ChainSplit& split, const FoldRatios& ratios, double alarm) {
    for (std::size_t i = 0; i < split.parts.size(); ++i) {
        std::size_t r = 0;  // the layer's first part in the split chain
        for (const LayerParts& layer : split.parts[i]) {
            for (std::size_t k = 1; k < layer.size(); ++k)
                if (ratios.inward[i][r + k] < alarm || ratios.outward[i][r + k - 1] < alarm) return true;
            r += layer.size();
        }
    }
    return false;
}

namespace {

/// A fold's pivot ratio at a cut inside a layer below which the broadening that
/// split_centre_transmission carries through it may have lost digits. Measured on a zigzag
/// ribbon whose cut part has a level at the energy, unjoined: ratio 6.5e-3, T 1.7e-13
/// relative off; 5.9e-4, 3.2e-11; 6.5e-5, 5.8e-9; 5.9e-6, 6.1e-7 (joined: 2e-15 at all).
/// The routine cuts of the bench ribbons (0.05 .. 0.1) stay as they are.
constexpr double centre_alarm = 1e-2;

/// The least pivot ratio of the folds at the cuts inside the layers: the inward folds',
/// and with `outward` the outward ones' too.
double least_cut_ratio(const ChainSplit& split, const FoldRatios& ratios, bool outward = true) {
    double least = 1.0;
    for (std::size_t i = 0; i < split.parts.size(); ++i) {
        std::size_t r = 0;  // the layer's first part in the split chain
        for (const LayerParts& layer : split.parts[i]) {
            const std::size_t m = layer.size();
            for (std::size_t k = 0; k < m; ++k) {
                if (k > 0) least = std::min(least, ratios.inward[i][r + k]);
                if (outward && k + 1 < m) least = std::min(least, ratios.outward[i][r + k]);
            }
            r += m;
        }
    }
    return least;
}

}  // namespace

double split_centre_transmission(py::object hsd, py::object zp, py::object sigma, CentreStates* states) {
    const cdouble z = py::cast<cdouble>(zp);
    SplitProblem pr = problem_of(hsd, sigma);
    if (pr.h_refs.layers.size() != 2) raise_value_error("the transmission through the centre needs two leads");
    double t = 0.0;
    CentreApart apart;
    solve_released([&] {
        // Each side's broadening is carried through its folds (the blocks formed a layer
        // at a time as the folds reach them and let go). Its rounding grows at a cut inside
        // a layer whose fold met a part close to singular, as a column of G does: where the
        // folds' pivots spread beyond `centre_alarm`, the cuts at such parts are joined and
        // the sweep done again.
        double least = 1.0;
        auto sweep = [&](const ChainSplit& split, FoldRatios& ratios) {
            StreamedBlocks blocks(pr, split, z);
            apart = CentreApart();
            t = central_transmission(blocks.stream(), &ratios, states ? &apart : nullptr);
            least = least_cut_ratio(split, ratios);
        };
        Adapting adapting;
        solve_adapting(pr, sweep, false, &adapting);
        if (least < centre_alarm) solve_adapting(pr, sweep, true, &adapting);
        if (!states) return;
        states->offsets.clear();
        states->scale = apart.scale;
        if (apart.groups.empty()) return;
        // Each group's levels E_s - z: (zS - H)(C, C) + (E_s - z) S(C, C) singular.
        const MatrixXc a = central_of(pr, z, false), s = central_of(pr, z, true);
        for (const auto& group : apart.groups) {
            const Eigen::PartialPivLU<MatrixXc> lu(s(group, group));
            if (!(lu.rcond() > 1e-12)) continue;  // (an overlap singular there: nothing to name)
            const Eigen::ComplexEigenSolver<MatrixXc> levels(lu.solve(MatrixXc(-a(group, group))), false);
            for (Index k = 0; k < levels.eigenvalues().size(); ++k) states->offsets.push_back(levels.eigenvalues()[k].real());
        }
    });
    return t;
}

namespace {

/// A fold's pivot ratio at a cut inside a layer below which the rows and columns that
/// split_end_transmission carries through it may have lost more than some 1e4 roundings
/// (measured: 4e-4 on armchair ribbons of 100 orbitals a layer, T within 5e-13 of the
/// columns' on joined parts).
constexpr double carried_alarm = 1e-4;

}  // namespace

double split_end_transmission(py::object hsd, py::object zp, py::object sigma, std::size_t from, std::size_t to) {
    const cdouble z = py::cast<cdouble>(zp);
    SplitProblem pr = problem_of(hsd, sigma);
    if (pr.h_refs.layers.size() != 2 || from > 1 || to > 1 || from == to)
        raise_value_error("the transmission between the end layers needs two leads");
    // Gamma of each lead on its self-energy's support, where g's rows and columns lie
    std::array<MatrixXc, 2> gamma;
    for (std::size_t k = 0; k < 2; ++k) {
        const std::vector<Index>& ends = pr.plan->ends[k];
        const MatrixXc sigma_k = form_block(cdouble(1), *pr.sigma[k], cdouble(0), nullptr, &ends, &ends);
        gamma[k] = cdouble(0, 1) * (sigma_k - sigma_k.adjoint());
    }
    MatrixXc g;
    solve_released([&] {
        // The carried rows and columns take on rounding at every fold they cross, as a
        // column of G does: where a cut inside a layer met a part close to singular (its
        // fold's pivots spread beyond `carried_alarm`), the cuts at such parts are joined
        // and the sweep done again.
        double least = 1.0;
        auto sweep = [&](const ChainSplit& split, FoldRatios& ratios) {
            // the supports' places in the end layers' last parts (the split put them there)
            std::array<IndexList, 2> at;
            for (std::size_t k = 0; k < 2; ++k) {
                const auto& last = split.parts[k].back().back();
                for (Index x : pr.plan->ends[k])
                    at[k].push_back(
                        static_cast<Index>(std::lower_bound(last.begin(), last.end(), x) - last.begin()));
            }
            StreamedBlocks blocks(pr, split, z);
            g = end_to_end_block(blocks.stream(), from, at, &ratios);
            least = least_cut_ratio(split, ratios, false);
        };
        Adapting adapting;
        solve_adapting(pr, sweep, false, &adapting);
        if (least < carried_alarm) solve_adapting(pr, sweep, true, &adapting);
    });
    MatrixXc a, b;
    kovra::gemm<cdouble>(cdouble(1), gamma[from], Op::N, g, Op::N, cdouble(0), a);
    kovra::gemm<cdouble>(cdouble(1), gamma[to], Op::N, g, Op::C, cdouble(0), b);
    return (a.array() * b.transpose().array()).sum().real();
}

}  // namespace kovra::lb
