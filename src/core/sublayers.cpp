#include "core/sublayers.hpp"

#include <algorithm>

namespace kovra {

using Index = Eigen::Index;

bool ChainSplit::splits() const {
    for (const auto& chain : parts)
        for (const auto& layer : chain)
            if (layer.size() > 1) return true;
    return false;
}

std::size_t ChainSplit::layers(std::size_t i) const {
    std::size_t n = 0;
    for (const auto& layer : parts[i]) n += layer.size();
    return n;
}

namespace {

/// Cost of a block of its own, in multiply-adds, beside its cube: the calls, the
/// allocations and the coupling analysis of one more layer in the sweeps (a part of 16
/// costs about what its cube does).
constexpr double part_overhead = 16.0 * 16.0 * 16.0;

double cube(std::size_t n) { return static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n); }

}  // namespace

bool LayerPattern::whole() const {
    bool any_in = false;
    for (std::size_t u = 0; u < in.size(); ++u) {
        if (in[u] && out[u]) return true;
        any_in = any_in || in[u];
    }
    return !any_in || n < 2;
}

LayerParts layer_parts(const LayerPattern& pattern) {
    const Index n = pattern.n;
    LayerParts whole(1);
    whole[0].resize(static_cast<std::size_t>(n));
    for (Index k = 0; k < n; ++k) whole[0][static_cast<std::size_t>(k)] = k;
    // (without its pairs read, nothing is known of how the layer couples inside)
    if (pattern.whole() || pattern.pairs.empty()) return whole;
    std::vector<Index> level(static_cast<std::size_t>(n), -1), front, next;
    for (Index k = 0; k < n; ++k)
        if (pattern.in[static_cast<std::size_t>(k)]) {
            level[static_cast<std::size_t>(k)] = 0;
            front.push_back(k);
        }
    Index depth = 0, first_out = -1;
    while (!front.empty()) {
        for (Index v : front)
            if (pattern.out[static_cast<std::size_t>(v)]) first_out = depth;
        if (first_out >= 0) break;  // the rest joins the last part
        next.clear();
        for (Index v : front) {
            const char* col = pattern.pairs.data() + v * n;  // (both ways: its column is its row)
            for (Index u = 0; u < n; ++u) {
                auto& l = level[static_cast<std::size_t>(u)];
                if (col[u] && l < 0) {
                    l = depth + 1;
                    next.push_back(u);
                }
            }
        }
        front.swap(next);
        ++depth;
    }
    // levels 0 .. last - 1 of their own; the last part from `last` on, and the unreached
    const Index last = first_out >= 0 ? first_out : depth;
    LayerParts parts(static_cast<std::size_t>(last) + 1);
    for (Index k = 0; k < n; ++k) {
        const Index l = level[static_cast<std::size_t>(k)];
        parts[static_cast<std::size_t>(l < 0 || l >= last ? last : l)].push_back(k);
    }
    if (parts.back().empty()) parts.pop_back();
    if (parts.size() < 2) return whole;
    LayerParts joined;
    joined.push_back(std::move(parts[0]));
    for (std::size_t k = 1; k < parts.size(); ++k) {
        auto& cur = joined.back();
        if (cube(cur.size() + parts[k].size()) <= cube(cur.size()) + cube(parts[k].size()) + part_overhead) {
            cur.insert(cur.end(), parts[k].begin(), parts[k].end());
            std::sort(cur.begin(), cur.end());
        } else {
            joined.push_back(std::move(parts[k]));
        }
    }
    return joined;
}

namespace {

/// m[rows, cols] (nullptr: every row or column).
template <class T>
MatrixX<T> pick(const MatrixX<T>& m, const std::vector<Index>* rows, const std::vector<Index>* cols) {
    if (!rows && !cols) return m;
    if (!rows) return m(Eigen::all, *cols);
    if (!cols) return m(*rows, Eigen::all);
    return m(*rows, *cols);
}

/** Lay the blocks of `a` out on the split. `keep(list, i, block)` receives a block of `a`
 *  that stays as it is, `put(list, i, matrix)` a gathered one. */
template <class T, class Keep, class Put>
void lay_out(const LayeredView<T>& a, const ChainSplit& split, Keep&& keep, Put&& put) {
    visit_split(split, [&](Place to, Place from, std::size_t i, std::size_t p, const std::vector<Index>* rows,
                           const std::vector<Index>* cols) {
        const MatrixX<T>& m = from == Place::diag ? a.diag[i][p] : from == Place::upc ? a.upc[i][p] : a.dwnc[i][p];
        if (!rows && !cols)
            keep(to, i, m);
        else
            put(to, i, pick(m, rows, cols));
    });
}

}  // namespace

template <class T>
ChainSplit split_chains(const LayeredView<T>& a, const LayeredView<T>* s, const std::vector<std::vector<Index>>* ends) {
    ChainSplit split;
    split.parts.resize(a.lead_num());
    for (std::size_t i = 0; i < a.lead_num(); ++i) {
        const std::size_t n = a.layers(i);
        const std::vector<Index>* end = ends && i < ends->size() ? &(*ends)[i] : nullptr;
        auto visit = [&](Place place, std::size_t q, auto&& f) {
            for (const LayeredView<T>* m : {&a, s})
                if (m) f(map_of((place == Place::diag ? m->diag : place == Place::upc ? m->upc : m->dwnc)[i][q]));
        };
        for (std::size_t p = 0; p < n; ++p)
            split.parts[i].push_back(split_layer(a.diag[i][p].rows(), p, n, end, visit));
    }
    return split;
}

template <class T>
void split_view(const LayeredView<T>& a, const ChainSplit& split, SplitChains<T>& out) {
    out.owned.clear();
    out.view = std::make_unique<LayeredView<T>>(a.mol);
    LayeredView<T>& v = *out.view;
    for (auto* list : {&v.diag, &v.upc, &v.dwnc}) list->resize(a.lead_num());
    auto list = [&](Place which) -> std::vector<BlockRefs<T>>& {
        return which == Place::diag ? v.diag : which == Place::upc ? v.upc : v.dwnc;
    };
    lay_out(
        a, split, [&](Place which, std::size_t i, const MatrixX<T>& m) { list(which)[i].blocks.push_back(&m); },
        [&](Place which, std::size_t i, MatrixX<T>&& m) {
            out.owned.push_back(std::move(m));
            list(which)[i].blocks.push_back(&out.owned.back());
        });
}

template <class T>
LayeredMatrix<T> split_matrix(LayeredMatrix<T>&& a, const ChainSplit& split) {
    LayeredMatrix<T> out;
    for (auto* l : {&out.diag, &out.upc, &out.dwnc}) l->resize(a.lead_num());
    auto list = [&](Place which) -> std::vector<BlockList<T>>& {
        return which == Place::diag ? out.diag : which == Place::upc ? out.upc : out.dwnc;
    };
    {
        const LayeredView<T> view(a);
        // a block kept whole is taken over (the view's pointer is to a's own block, which
        // nothing reads after it is handed on: each block of a is kept once or read by
        // the gathers of its own layer before)
        lay_out(
            view, split,
            [&](Place which, std::size_t i, const MatrixX<T>& m) {
                list(which)[i].push_back(std::move(const_cast<MatrixX<T>&>(m)));
            },
            [&](Place which, std::size_t i, MatrixX<T>&& m) { list(which)[i].push_back(std::move(m)); });
    }
    out.mol = std::move(a.mol);
    return out;
}

template <class T>
LayeredDiagonal<T> join_diagonal(LayeredDiagonal<T>&& d, const ChainSplit& split) {
    LayeredDiagonal<T> out;
    out.mol = std::move(d.mol);
    out.chain.resize(d.chain.size());
    for (std::size_t i = 0; i < d.chain.size(); ++i) {
        std::size_t r = 0;
        for (const LayerParts& parts : split.parts[i]) {
            if (parts.size() == 1) {
                out.chain[i].push_back(std::move(d.chain[i][r++]));
                continue;
            }
            Index n = 0;
            for (const auto& part : parts) n += static_cast<Index>(part.size());
            VectorX<T> v(n);
            for (const auto& part : parts) {
                const VectorX<T>& x = d.chain[i][r++];
                for (std::size_t k = 0; k < part.size(); ++k) v[part[k]] = x[static_cast<Index>(k)];
            }
            out.chain[i].push_back(std::move(v));
        }
    }
    return out;
}

#define KOVRA_SUBLAYERS(T)                                                                                          \
    template ChainSplit split_chains<T>(const LayeredView<T>&, const LayeredView<T>*,                              \
                                        const std::vector<std::vector<Index>>*);                                    \
    template void split_view<T>(const LayeredView<T>&, const ChainSplit&, SplitChains<T>&);                        \
    template LayeredMatrix<T> split_matrix<T>(LayeredMatrix<T>&&, const ChainSplit&);                              \
    template LayeredDiagonal<T> join_diagonal<T>(LayeredDiagonal<T>&&, const ChainSplit&);
KOVRA_SUBLAYERS(double)
KOVRA_SUBLAYERS(cdouble)

}  // namespace kovra
