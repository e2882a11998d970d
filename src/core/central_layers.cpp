#include "core/central_layers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kovra {
namespace {

using Index = Eigen::Index;
constexpr Index unreached = unreached_distance;

/// Breadth-first distances from `start` over the adjacency.
std::vector<Index> distances(const std::vector<std::vector<Index>>& adjacency, const std::vector<Index>& start) {
    std::vector<Index> d(adjacency.size(), unreached);
    std::vector<Index> front;
    for (Index o : start)
        if (d[o] == unreached) {
            d[o] = 0;
            front.push_back(o);
        }
    for (std::size_t head = 0; head < front.size(); ++head) {
        const Index o = front[head];
        for (Index x : adjacency[o])
            if (d[x] == unreached) {
                d[x] = d[o] + 1;
                front.push_back(x);
            }
    }
    return d;
}

/// Levels grown from the orbitals at distance 0 of `d` (the distances from them) and
/// closed at the first level that holds an orbital of `to`: every orbital at that
/// distance or beyond (or not reached) joins it, so that `to` lies in the last level and
/// no coupling skips a level.
Levels grow(const std::vector<Index>& d, const std::vector<Index>& to) {
    Index last = 0;
    for (Index x : d)
        if (x != unreached) last = std::max(last, x);
    if (d.size() > 0 && std::any_of(d.begin(), d.end(), [](Index x) { return x == unreached; })) ++last;
    for (Index o : to) last = std::min(last, d[o] == unreached ? last : d[o]);
    Levels levels(static_cast<std::size_t>(last) + 1);
    for (Index o = 0; o < static_cast<Index>(d.size()); ++o)
        levels[static_cast<std::size_t>(std::min(d[o], last))].push_back(o);
    return levels;
}

double cost(const Levels& levels) {
    double c = 0;
    for (const auto& l : levels) c += std::pow(double(l.size()), 3);
    return c;
}

double cube(Index n) { return std::pow(double(n), 3); }

/// Levels of an assignment level[o] in [0, count).
Levels levels_of(const std::vector<Index>& level, Index count) {
    Levels levels(static_cast<std::size_t>(count));
    for (Index o = 0; o < static_cast<Index>(level.size()); ++o)
        levels[static_cast<std::size_t>(level[static_cast<std::size_t>(o)])].push_back(o);
    return levels;
}

/** Moves single orbitals to a neighbouring level while that lowers the sum of the cubes
 *  of the level sizes and keeps every coupling within neighbouring levels and each
 *  orbital within [low, high] (the bounds that keep the leads' orbitals at the ends).
 *  A few sweeps over the orbitals even out what the candidates left uneven (the two
 *  fronts of a T-junction). */
void balance(const std::vector<std::vector<Index>>& adjacency, const std::vector<Index>& low,
             const std::vector<Index>& high, std::vector<Index>& level, Index count) {
    std::vector<Index> size(static_cast<std::size_t>(count), 0);
    for (Index l : level) ++size[static_cast<std::size_t>(l)];
    const Index n = static_cast<Index>(level.size());
    constexpr int max_sweeps = 64;
    for (int sweep = 0; sweep < max_sweeps; ++sweep) {
        bool moved = false;
        for (Index o = 0; o < n; ++o) {
            const std::size_t so = static_cast<std::size_t>(o);
            const Index l = level[so];
            bool below = false, above = false;  // a neighbour at l - 1, at l + 1
            for (Index x : adjacency[so]) {
                const Index lx = level[static_cast<std::size_t>(x)];
                below |= lx == l - 1;
                above |= lx == l + 1;
            }
            const Index a = size[static_cast<std::size_t>(l)];
            for (Index to : {l - 1, l + 1}) {
                if (to < low[so] || to > high[so] || (to < l && above) || (to > l && below)) continue;
                const Index b = size[static_cast<std::size_t>(to)];
                if (b + 1 < a) {  // (a-1)^3 + (b+1)^3 < a^3 + b^3
                    level[so] = to;
                    --size[static_cast<std::size_t>(l)];
                    ++size[static_cast<std::size_t>(to)];
                    moved = true;
                    break;
                }
            }
        }
        if (!moved) break;
    }
}

/** Levels between the two extremes that the distances allow. With D the distance from
 *  lead 0's orbitals to the nearest orbital of another lead, every valid level of an
 *  orbital lies between low = max(0, D - d_others) (levels grown back from the other
 *  leads) and high = min(D, d_0) (grown from lead 0): both close one end with
 *  everything the front has not met, which past a constriction or a hole is a lump.
 *  Candidates in between: the two fronts meeting at one level c, median(low, c, high),
 *  the best c found from the sizes in O(n + D) (a point contact or a ring meet at their
 *  neck or hole, and every level is then a cross-section), half the difference of the
 *  distances (a cavity's columns) and the weighted means of the two extremes (a
 *  T-junction, whose two far leads share the last level), a mean evened out by
 *  `balance`. Each is a valid level structure: a clamp between the bounds of a function
 *  that changes by at most one between coupled orbitals. */
Levels between(const std::vector<std::vector<Index>>& adjacency, const std::vector<Index>& d0,
               const std::vector<Index>& d1, Index D) {
    const std::size_t n = adjacency.size();
    std::vector<Index> low(n), high(n);
    for (std::size_t o = 0; o < n; ++o) {
        high[o] = d0[o] == unreached ? D : std::min(D, d0[o]);
        low[o] = d1[o] == unreached ? 0 : std::max<Index>(0, D - d1[o]);
    }
    const Index count = D + 1;
    // median(low, c, high) has the sizes of high below c, of low above c, the rest at c
    std::vector<Index> by_high(static_cast<std::size_t>(count), 0), by_low(static_cast<std::size_t>(count), 0);
    for (std::size_t o = 0; o < n; ++o) {
        ++by_high[static_cast<std::size_t>(high[o])];
        ++by_low[static_cast<std::size_t>(low[o])];
    }
    std::vector<double> below(static_cast<std::size_t>(count) + 1, 0), above(static_cast<std::size_t>(count) + 1, 0);
    std::vector<Index> n_below(static_cast<std::size_t>(count) + 1, 0), n_above(static_cast<std::size_t>(count) + 1, 0);
    for (Index k = 0; k < count; ++k) {
        const std::size_t sk = static_cast<std::size_t>(k);
        below[sk + 1] = below[sk] + cube(by_high[sk]);
        n_below[sk + 1] = n_below[sk] + by_high[sk];
    }
    for (Index k = count - 1; k >= 0; --k) {
        const std::size_t sk = static_cast<std::size_t>(k);
        above[sk] = above[sk + 1] + cube(by_low[sk]);
        n_above[sk] = n_above[sk + 1] + by_low[sk];
    }
    Index meet = 0;
    double meet_cost = std::numeric_limits<double>::infinity();
    for (Index c = 0; c < count; ++c) {
        const std::size_t sc = static_cast<std::size_t>(c);
        const Index at = static_cast<Index>(n) - n_below[sc] - n_above[sc + 1];
        const double total = below[sc] + above[sc + 1] + cube(at);
        if (total < meet_cost) {
            meet_cost = total;
            meet = c;
        }
    }
    struct Candidate {
        std::vector<Index> level;
        double cost;
        Index largest;
        bool mean;
    };
    std::vector<Candidate> candidates;
    auto add = [&](std::vector<Index>&& level, bool mean) {
        std::vector<Index> size(static_cast<std::size_t>(count), 0);
        for (Index l : level) ++size[static_cast<std::size_t>(l)];
        double c = 0;
        for (Index x : size) c += cube(x);
        candidates.push_back({std::move(level), c, *std::max_element(size.begin(), size.end()), mean});
    };
    std::vector<Index> level(n);
    for (std::size_t o = 0; o < n; ++o) level[o] = std::clamp(meet, low[o], high[o]);
    add(std::move(level), false);
    // Half the difference of the distances, (d0 - d1 + D) / 2: the column of a cavity or
    // any device wider in the middle than at its leads, whose fronts from either narrow
    // end spread alike.
    level.assign(n, 0);
    for (std::size_t o = 0; o < n; ++o) {
        const Index twice = d0[o] == unreached || d1[o] == unreached ? low[o] + high[o] : d0[o] - d1[o] + D;
        level[o] = std::clamp((twice - (twice < 0)) / 2, low[o], high[o]);  // rounded down
    }
    add(std::move(level), false);
    for (int tenth = 1; tenth < 10; ++tenth) {
        level.assign(n, 0);
        for (std::size_t o = 0; o < n; ++o) level[o] = (tenth * high[o] + (10 - tenth) * low[o]) / 10;
        add(std::move(level), true);
    }
    // The sum of cubes counts the inversions; products with the couplings between levels
    // cost little where each orbital couples to about one of the next level (a
    // lattice's cross-sections) and more between ragged ones, which it does not count.
    // Of the candidates within a quarter of the cheapest, the one of the smallest largest
    // level (the first two, cross-sections, before the means on a tie).
    double cheapest = std::numeric_limits<double>::infinity();
    for (const auto& c : candidates) cheapest = std::min(cheapest, c.cost);
    const Candidate* chosen = nullptr;
    for (const auto& c : candidates)
        if (c.cost <= 1.25 * cheapest &&
            (!chosen || c.largest < chosen->largest || (c.largest == chosen->largest && c.cost < chosen->cost)))
            chosen = &c;
    level = chosen->level;
    if (chosen->mean) balance(adjacency, low, high, level, count);
    return levels_of(level, count);
}

}  // namespace

CentralWalk walk_central(const std::vector<std::vector<Index>>& adjacency,
                         const std::vector<std::vector<Index>>& contacts) {
    std::vector<Index> first = contacts.empty() ? std::vector<Index>() : contacts[0];
    std::vector<Index> others;
    for (std::size_t i = 1; i < contacts.size(); ++i) others.insert(others.end(), contacts[i].begin(), contacts[i].end());
    CentralWalk w;
    // The one walk of the block: its distances serve the levels here and the caller's
    // bias ramp.
    w.d0 = distances(adjacency, first);
    w.d1 = distances(adjacency, others);
    if (first.empty() || adjacency.empty()) return w;
    if (others.empty()) {
        w.levels = grow(w.d0, others);
        return w;
    }
    Index D = unreached;
    for (Index o : others) D = std::min(D, w.d0[static_cast<std::size_t>(o)]);
    if (D != unreached) {
        w.levels = between(adjacency, w.d0, w.d1, D);
        return w;
    }
    // No other lead is reached from lead 0 through the block: levels grown from either
    // end and closed with what that front did not reach.
    Levels forward = grow(w.d0, others);
    Levels backward = grow(w.d1, first);
    std::reverse(backward.begin(), backward.end());
    w.levels = cost(backward) < cost(forward) ? std::move(backward) : std::move(forward);
    return w;
}

Levels central_levels(const std::vector<std::vector<Index>>& adjacency, const std::vector<std::vector<Index>>& contacts) {
    return walk_central(adjacency, contacts).levels;
}

bool layering_pays(const Levels& levels, Index n) {
    // The sweep is about as efficient per flop as the dense inverse from blocks of ~30
    // on; below 64 orbitals in all the dense inverse is cheap whatever the structure.
    if (levels.size() < 3 || n < 64) return false;
    return 8 * cost(levels) <= std::pow(double(n), 3);
}

std::vector<Index> level_of(const Levels& levels, Index n) {
    std::vector<Index> out(static_cast<std::size_t>(n), -1);
    for (std::size_t k = 0; k < levels.size(); ++k)
        for (Index o : levels[k]) out[static_cast<std::size_t>(o)] = static_cast<Index>(k);
    return out;
}

template <class T>
bool fits_levels(const StridedMap<T>& mol, const Levels& levels) {
    const std::vector<Index> lv = level_of(levels, mol.rows());
    for (Index c = 0; c < mol.cols(); ++c) {
        const Index lc = lv[static_cast<std::size_t>(c)];
        for (Index r = 0; r < mol.rows(); ++r) {
            const Index d = lv[static_cast<std::size_t>(r)] - lc;
            if ((d > 1 || d < -1) && mol(r, c) != T(0)) return false;
        }
    }
    return true;
}

template <class T>
MatrixX<T> gather(const StridedMap<T>& m, const std::vector<Index>& rows, const std::vector<Index>& cols) {
    const Index nr = static_cast<Index>(rows.size()), nc = static_cast<Index>(cols.size());
    MatrixX<T> out(nr, nc);
    const T* base = m.data();
    const Index sr = m.innerStride(), sc = m.outerStride();
    const bool run = nr > 0 && rows.back() - rows.front() == nr - 1 &&
                     std::is_sorted(rows.begin(), rows.end()) && sr == 1;
    for (Index c = 0; c < nc; ++c) {
        const T* col = base + cols[static_cast<std::size_t>(c)] * sc;
        T* to = out.data() + c * nr;
        if (run) {
            std::copy(col + rows.front(), col + rows.front() + nr, to);
        } else {
            for (Index r = 0; r < nr; ++r) to[r] = col[rows[static_cast<std::size_t>(r)] * sr];
        }
    }
    return out;
}

template <class T>
CentralBlocks<T> gather_central(const StridedMap<T>& mol, const Levels& levels) {
    CentralBlocks<T> c;
    const std::size_t L = levels.size();
    for (std::size_t k = 0; k < L; ++k) {
        c.diag.push_back(gather(mol, levels[k], levels[k]));
        if (k + 1 == L) break;
        c.above.push_back(gather(mol, levels[k], levels[k + 1]));
        c.below.push_back(gather(mol, levels[k + 1], levels[k]));
    }
    return c;
}

namespace {

/// Lead i's first coupling at its level: the given one, or cut from the whole coupling.
template <class T>
MatrixX<T> first_coupling(BlockList<T>& given, std::size_t i, const MatrixX<T>& whole, const std::vector<Index>& lv,
                          bool rows) {
    if (i < given.size()) return std::move(given[i]);
    return rows ? MatrixX<T>(whole(lv, Eigen::all)) : MatrixX<T>(whole(Eigen::all, lv));
}

}  // namespace

template <class T>
LayeredMatrix<T> split_central(LayeredMatrix<T>&& a, CentralBlocks<T>&& c, const Levels& levels) {
    const std::size_t L = levels.size();
    LayeredMatrix<T> e;
    e.mol = std::move(c.diag[L - 1]);
    e.diag = std::move(a.diag);
    e.upc = std::move(a.upc);
    e.dwnc = std::move(a.dwnc);
    for (std::size_t i = 0; i < e.lead_num(); ++i) {
        const auto& lv = i == 0 ? levels[0] : levels[L - 1];
        e.upc[i][0] = first_coupling(c.up, i, e.upc[i][0], lv, true);
        e.dwnc[i][0] = first_coupling(c.down, i, e.dwnc[i][0], lv, false);
    }
    // position p of the lengthened chain is level k = L-2-p; its inner neighbour k+1
    BlockList<T> d, u, w;
    for (std::size_t p = 0; p + 1 < L; ++p) {
        const std::size_t k = L - 2 - p;
        d.push_back(std::move(c.diag[k]));
        u.push_back(std::move(c.below[k]));
        w.push_back(std::move(c.above[k]));
    }
    auto prepend = [](BlockList<T>& to, BlockList<T>& front) {
        front.insert(front.end(), std::make_move_iterator(to.begin()), std::make_move_iterator(to.end()));
        to.swap(front);
    };
    prepend(e.diag[0], d);
    prepend(e.upc[0], u);
    prepend(e.dwnc[0], w);
    return e;
}

template <class T>
void split_central(const LayeredView<T>& a, CentralBlocks<T>&& c, const Levels& levels, SplitView<T>& out) {
    const std::size_t L = levels.size();
    auto own = [&](MatrixX<T>&& m) -> const MatrixX<T>* {
        out.owned.push_back(std::move(m));
        return &out.owned.back();
    };
    const MatrixX<T>* centre = own(std::move(c.diag[L - 1]));
    out.view = std::make_unique<LayeredView<T>>(*centre);
    LayeredView<T>& e = *out.view;
    e.diag = a.diag;
    e.upc = a.upc;
    e.dwnc = a.dwnc;
    for (std::size_t i = 0; i < e.lead_num(); ++i) {
        const auto& lv = i == 0 ? levels[0] : levels[L - 1];
        e.upc[i].blocks[0] = own(first_coupling(c.up, i, a.upc[i][0], lv, true));
        e.dwnc[i].blocks[0] = own(first_coupling(c.down, i, a.dwnc[i][0], lv, false));
    }
    std::vector<const MatrixX<T>*> d, u, w;
    for (std::size_t p = 0; p + 1 < L; ++p) {
        const std::size_t k = L - 2 - p;
        d.push_back(own(std::move(c.diag[k])));
        u.push_back(own(std::move(c.below[k])));
        w.push_back(own(std::move(c.above[k])));
    }
    e.diag[0].blocks.insert(e.diag[0].blocks.begin(), d.begin(), d.end());
    e.upc[0].blocks.insert(e.upc[0].blocks.begin(), u.begin(), u.end());
    e.dwnc[0].blocks.insert(e.dwnc[0].blocks.begin(), w.begin(), w.end());
}

template <class T>
void join_central_columns(const std::vector<BlockList<T>>& col, const MatrixX<T>& col_c, const Levels& levels,
                          bool transposed, std::vector<BlockList<T>>& out_col, MatrixX<T>& out_c) {
    const std::size_t L = levels.size();
    Index n = 0;
    for (const auto& l : levels) n += static_cast<Index>(l.size());
    const Index e = transposed ? col_c.rows() : col_c.cols();
    out_c = transposed ? MatrixX<T>(e, n) : MatrixX<T>(n, e);
    auto put = [&](const std::vector<Index>& lv, const MatrixX<T>& block) {
        if (transposed)
            out_c(Eigen::all, lv) = block;
        else
            out_c(lv, Eigen::all) = block;
    };
    put(levels[L - 1], col_c);
    for (std::size_t p = 0; p + 1 < L; ++p) put(levels[L - 2 - p], col[0][p]);
    out_col.assign(col.size(), BlockList<T>());
    out_col[0].assign(col[0].begin() + static_cast<std::ptrdiff_t>(L - 1), col[0].end());
    for (std::size_t k = 1; k < col.size(); ++k) out_col[k] = col[k];
}

template <class T>
void split_central_columns(const std::vector<BlockList<T>>& col, const MatrixX<T>& col_c, const Levels& levels,
                           std::vector<BlockList<T>>& out_col, MatrixX<T>& out_c) {
    const std::size_t L = levels.size();
    out_c = col_c(levels[L - 1], Eigen::all);
    out_col = col;
    BlockList<T> front;
    for (std::size_t p = 0; p + 1 < L; ++p) front.push_back(col_c(levels[L - 2 - p], Eigen::all));
    out_col[0].insert(out_col[0].begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
}

#define KOVRA_CENTRAL_LAYERS(T)                                                                                     \
    template MatrixX<T> gather<T>(const StridedMap<T>&, const std::vector<Index>&, const std::vector<Index>&);        \
    template bool fits_levels<T>(const StridedMap<T>&, const Levels&);                                              \
    template CentralBlocks<T> gather_central<T>(const StridedMap<T>&, const Levels&);                                \
    template LayeredMatrix<T> split_central<T>(LayeredMatrix<T>&&, CentralBlocks<T>&&, const Levels&);               \
    template void split_central<T>(const LayeredView<T>&, CentralBlocks<T>&&, const Levels&, SplitView<T>&);         \
    template void join_central_columns<T>(const std::vector<BlockList<T>>&, const MatrixX<T>&, const Levels&, bool, \
                                          std::vector<BlockList<T>>&, MatrixX<T>&);                                 \
    template void split_central_columns<T>(const std::vector<BlockList<T>>&, const MatrixX<T>&, const Levels&,      \
                                           std::vector<BlockList<T>>&, MatrixX<T>&);
KOVRA_CENTRAL_LAYERS(double)
KOVRA_CENTRAL_LAYERS(cdouble)
#undef KOVRA_CENTRAL_LAYERS

}  // namespace kovra
