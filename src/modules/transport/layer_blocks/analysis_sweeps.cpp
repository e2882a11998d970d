// The layered sweeps that the container's analysis entry points read: diag(G S) and
// (diag(G< S), diag(G> S)) per orbital, the columns of G at one lead's end layer over the
// whole basis or at every lead's end layer, and the waves that enter from the leads.
#include "inversions.hpp"

#include "core/gemm.hpp"
#include "core/layered_diagonal.hpp"
#include "core/streamed_sweeps.hpp"
#include "core/pivot_watch.hpp"
#include "core/sublayers.hpp"

#include <optional>

namespace kovra::lb {
namespace {

// ---- diagonals of G S ---------------------------------------------------------------------

/// The layered matrix `r` in the layout its sweep runs on: with levels, the central
/// block split into them (core/central_layers.hpp), read on their pattern only.
template <class U>
LayeredMatrix<U> split_layout(const LayeredRefs& r, const std::optional<Levels>& levels) {
    if (!levels) return load_layered<U>(r);
    LayeredMatrix<U> chains = load_chains<U>(r, true);
    CentralSource<U> mol(r.mol_arr);
    return split_central(std::move(chains), gather_central(mol.map(), *levels), *levels);
}

template <class T, class U>
LayeredMatrix<T> cast_layered(LayeredMatrix<U>&& a) {
    if constexpr (std::is_same_v<T, U>) {
        return std::move(a);
    } else {
        LayeredMatrix<T> out;
        out.mol = a.mol.template cast<T>();
        for (auto [from, to] : {std::pair(&a.diag, &out.diag), std::pair(&a.upc, &out.upc),
                                std::pair(&a.dwnc, &out.dwnc)}) {
            to->resize(from->size());
            for (std::size_t i = 0; i < from->size(); ++i)
                for (const auto& m : (*from)[i]) (*to)[i].push_back(m.template cast<T>());
        }
        return out;
    }
}

/// The overlap S (a layered matrix of the same layout as the work matrix, zero outside
/// the pattern) in the work matrix's sweep layout, as T.
template <class T>
LayeredMatrix<T> overlap_layout(py::handle S, const std::optional<Levels>& levels, std::size_t nlead) {
    LayeredRefs s = collect_layered(S);
    if (s.layers.size() != nlead) raise_value_error("the overlap and the work matrix differ in their leads");
    if constexpr (std::is_same_v<T, double>) {
        if (s.kind == Kind::Complex) raise_type_error("a complex overlap with a real work matrix");
        return split_layout<double>(s, levels);
    } else {
        if (s.kind == Kind::Complex) return split_layout<cdouble>(s, levels);
        return cast_layered<T>(split_layout<double>(s, levels));
    }
}

/// Entry per orbital of the work matrix's layout (nb, no buffers) from diag(X S) in the
/// sweep layout.
template <class T>
py::array_t<cdouble> orbital_vector(py::handle self, const LayeredDiagonal<T>& d, const std::optional<Levels>& levels) {
    const Index nb = py::cast<Index>(self.attr("nb"));
    py::object ll = self.attr("ll_index");
    py::array_t<cdouble> out(nb);
    cdouble* v = out.mutable_data();
    std::fill_n(v, nb, cdouble(0));
    auto put = [&](const IndexVec& idx, const VectorX<T>& x, const std::vector<Index>* positions) {
        const auto n = static_cast<Index>(positions ? positions->size() : idx.size());
        if (x.size() != n) raise_value_error("diagonal of G S: a block does not fit its layer");
        for (Index a = 0; a < n; ++a) {
            const Index o = idx[static_cast<std::size_t>(positions ? (*positions)[a] : a)];
            if (o < 0 || o >= nb) raise_index_error("diagonal of G S: orbital index out of range");
            v[o] = cdouble(x[a]);
        }
    };
    const std::size_t nlead = d.chain.size();
    const IndexVec central = index_vector(ll[py::int_(0)][py::int_(0)], "ll_index[0][0]");
    std::size_t skip = 0;  // lead 0's chain begins with the central levels
    if (levels) {
        const std::size_t L = levels->size();
        skip = L - 1;
        put(central, d.mol, &(*levels)[L - 1]);
        for (std::size_t p = 0; p + 1 < L; ++p) put(central, d.chain[0][p], &(*levels)[L - 2 - p]);
    } else {
        put(central, d.mol, nullptr);
    }
    for (std::size_t i = 0; i < nlead; ++i) {
        py::object lead = ll[py::int_(i)];
        const std::size_t first = i == 0 ? skip : 0;
        for (std::size_t p = first; p < d.chain[i].size(); ++p)
            put(index_vector(lead[py::int_(p - first + 1)], "ll_index"), d.chain[i][p], nullptr);
    }
    return out;
}

template <class T>
std::optional<py::array_t<cdouble>> retarded_diagonal_typed(py::handle self, const LayeredRefs& r, py::handle S,
                                                            const std::optional<Levels>& levels, double bound,
                                                            bool off_axis) {
    LayeredMatrix<T> e;
    if (levels) {
        std::optional<CentralBlocks<cdouble>> formed = formed_blocks<T>(r);
        const bool own_arrays = formed.has_value();
        LayeredMatrix<T> chains = load_chains<T>(r, !own_arrays);
        std::optional<CentralSource<T>> mol;
        if (!own_arrays) mol.emplace(r.mol_arr);
        e = split_central(std::move(chains), central_blocks<T>(formed, mol ? &*mol : nullptr, *levels), *levels);
    } else {
        e = load_layered<T>(r);
    }
    LayeredMatrix<T> s = overlap_layout<T>(S, levels, r.layers.size());
    LayeredDiagonal<T> d;
    bool within = true;
    solve_released([&] {
        // the chains' layers in the parts their couplings (of the matrix and of S) allow;
        // G(p, p) from both sides (off the axis, where every fold is well conditioned, from
        // the layer inside), G's coupling blocks only where S couples the layers
        const LayeredView<T> ev(e), sv(s);
        const ChainSplit split = split_chains(ev, &sv, nullptr);
        auto solve = [&](const LayeredView<T>& a, const LayeredMatrix<T>& overlap) {
            LayeredMatrix<T> g;
            retarded_diagonal(a, g, coupled_layers(overlap), nullptr, off_axis);
            within = entries_within(g, bound);
            if (within) d = diagonal_of_product(g, overlap);
        };
        bool done = false;
        if (split.splits()) {
            PivotWatch watch;
            try {
                SplitChains<T> parts;
                split_view(ev, split, parts);
                solve(*parts.view, split_matrix(LayeredMatrix<T>(s), split));
                if (within) d = join_diagonal(std::move(d), split);
                done = true;
            } catch (const SingularBlock&) {
                // a part exactly singular: the layers whole, as the layout gives them
                watch.discard();
            }
        }
        if (!done) solve(ev, s);
    });
    if (!within) return std::nullopt;
    return orbital_vector(self, d, levels);
}

template <class T>
py::tuple keldysh_diagonals_typed(py::handle self, const LayeredRefs& r, py::handle S, py::handle occ,
                                  py::handle vir, const std::optional<Levels>& levels) {
    LeadColumns<T> c = columns<T>(r, false, false, {}, levels, false);
    LayeredMatrix<T> s = overlap_layout<T>(S, levels, r.layers.size());
    py::list out;
    for (py::handle se : {occ, vir}) {
        BlockList<T> k = load_se<T>(r, se, "broadening");
        LayeredMatrix<T> g;
        LayeredDiagonal<T> d;
        {
            py::gil_scoped_release nogil;
            keldysh_blocks(c.col, c.col_c, k, g);
            d = diagonal_of_product(g, s);
        }
        out.append(orbital_vector(self, d, levels));
    }
    return py::tuple(out);
}

}  // namespace

std::optional<py::array_t<cdouble>> retarded_overlap_diagonal(py::object self, py::object S, double bound,
                                                              bool off_axis) {
    LayeredRefs r = collect_layered(self);
    const std::optional<Levels> levels = levels_for(self, r);
    if (r.kind == Kind::Complex) return retarded_diagonal_typed<cdouble>(self, r, S, levels, bound, off_axis);
    return retarded_diagonal_typed<double>(self, r, S, levels, bound, off_axis);
}

py::tuple keldysh_overlap_diagonals(py::object self, py::object S, py::object occ, py::object vir) {
    LayeredRefs r = collect_layered(self);
    const std::optional<Levels> levels = levels_for(self, r);
    if (r.kind == Kind::Complex || any_complex_se(r, occ, "occ") || any_complex_se(r, vir, "vir"))
        return keldysh_diagonals_typed<cdouble>(self, r, S, occ, vir, levels);
    return keldysh_diagonals_typed<double>(self, r, S, occ, vir, levels);
}

namespace {

template <class T>
py::array whole_column_typed(py::handle self, const LayeredRefs& r, std::size_t lead,
                             const std::optional<Levels>& levels) {
    std::vector<bool> only(r.layers.size(), false);
    only[lead] = true;
    LeadColumns<T> c = columns<T>(r, false, false, std::move(only), levels);
    const Index nb = py::cast<Index>(self.attr("nb"));
    const Index e = end_size(r, lead);
    py::object ll = self.attr("ll_index");
    MatrixX<T> out = MatrixX<T>::Zero(nb, e);
    auto put = [&](py::handle idx, const MatrixX<T>& block, const std::string& what) {
        const IndexVec rows = index_vector(idx, what);
        check_bounds(rows, nb, what);
        if (block.rows() != static_cast<Index>(rows.size()) || block.cols() != e)
            raise_value_error(what + ": the column block does not fit the layer");
        for (std::size_t a = 0; a < rows.size(); ++a) out.row(rows[a]) = block.row(static_cast<Index>(a));
    };
    put(ll[py::int_(0)][py::int_(0)], c.col_c[lead], "ll_index[0][0]");
    for (std::size_t l = 0; l < r.layers.size(); ++l)
        for (std::size_t j = 0; j < c.col[lead][l].size(); ++j)
            put(ll[py::int_(l)][py::int_(j + 1)], c.col[lead][l][j],
                "ll_index[" + std::to_string(l) + "][" + std::to_string(j + 1) + "]");
    return fresh(out);
}

}  // namespace

namespace {

/// Positions among the nb basis functions of the rows of every block of the sweep
/// layout (with levels: the central block is the last level, lead 0's chain the other
/// levels from the second last down to the first, then its own layers).
struct LayoutRows {
    IndexVec central;
    std::vector<std::vector<IndexVec>> chain;
};

LayoutRows layout_rows(py::handle self, const LayeredRefs& r, const std::optional<Levels>& levels) {
    py::object ll = self.attr("ll_index");
    const Index nb = py::cast<Index>(self.attr("nb"));
    auto rows_of = [&](py::handle idx, const std::string& what) {
        IndexVec v = index_vector(idx, what);
        check_bounds(v, nb, what);
        return v;
    };
    const IndexVec central = rows_of(ll[py::int_(0)][py::int_(0)], "ll_index[0][0]");
    LayoutRows out;
    out.chain.resize(r.layers.size());
    if (levels) {
        auto pick = [&](const std::vector<Index>& positions) {
            IndexVec v;
            for (Index p : positions) {
                if (p < 0 || p >= static_cast<Index>(central.size()))
                    raise_index_error("central layers: a position outside the central region");
                v.push_back(central[static_cast<std::size_t>(p)]);
            }
            return v;
        };
        const std::size_t L = levels->size();
        out.central = pick((*levels)[L - 1]);
        for (std::size_t p = 0; p + 1 < L; ++p) out.chain[0].push_back(pick((*levels)[L - 2 - p]));
    } else {
        out.central = central;
    }
    for (std::size_t i = 0; i < r.layers.size(); ++i)
        for (std::size_t p = 0; p < r.layers[i]; ++p) {
            const std::string what = "ll_index[" + std::to_string(i) + "][" + std::to_string(p + 1) + "]";
            out.chain[i].push_back(rows_of(ll[py::int_(i)][py::int_(p + 1)], what));
        }
    return out;
}

/// A block of columns on the sweep layout: the central rows and every chain's layers.
using LayoutColumns = LayeredColumns<cdouble>;

/// y += a b (BLAS from a few dozen elements on).
void add_product(const MatrixX<cdouble>& a, const MatrixX<cdouble>& b, MatrixX<cdouble>& y) {
    kovra::gemm<cdouble>(cdouble(1), a, Op::N, b, Op::N, cdouble(1), y);
}

Eigen::VectorXd column_norms2(const LayoutColumns& y) {
    Eigen::VectorXd out = y.c.colwise().squaredNorm().transpose();
    for (const auto& chain : y.chain)
        for (const auto& m : chain) out += m.colwise().squaredNorm().transpose();
    return out;
}

/// The incoming waves of one lead l: psi = G(., E_l) x, the relative residual of psi
/// in A psi = x (x on E_l) and |A u - x| per column with u the incoming part on E_l (the
/// right-hand side of the match written for the outgoing part alone).
struct LeadWave {
    std::size_t lead;
    MatrixX<cdouble> source, incoming;
};

}  // namespace

std::optional<py::list> lead_waves(py::object self, const std::vector<std::optional<py::array>>& sources,
                                   const std::vector<std::optional<py::array>>& incoming, double bound) {
    LayeredRefs r = collect_layered(self);
    const std::size_t nlead = r.layers.size();
    if (sources.size() != nlead || incoming.size() != nlead)
        raise_value_error("lead waves: one source (or None) per lead expected");
    const std::optional<Levels> levels = levels_for(self, r);
    std::vector<LeadWave> waves;
    for (std::size_t l = 0; l < nlead; ++l) {
        if (!sources[l]) continue;
        const std::string what = "sources[" + std::to_string(l) + "]";
        LeadWave w{l, load<cdouble>(*sources[l], what),
                   load<cdouble>(*incoming[l], "incoming[" + std::to_string(l) + "]")};
        const Index e = end_size(r, l);
        if (w.source.rows() != e || w.incoming.rows() != e || w.incoming.cols() != w.source.cols())
            raise_value_error(what + ": the source and the incoming part must have the rows of lead " +
                              std::to_string(l) + "'s end layer (" + std::to_string(e) + ") and one column each");
        waves.push_back(std::move(w));
    }
    const LayoutRows rows = layout_rows(self, r, levels);
    const Index nb = py::cast<Index>(self.attr("nb"));
    LayeredMatrix<cdouble> e;
    if (levels) {
        std::optional<CentralBlocks<cdouble>> formed = formed_blocks<cdouble>(r);
        const bool own_arrays = formed.has_value();
        LayeredMatrix<cdouble> chains = load_chains<cdouble>(r, !own_arrays);
        std::optional<CentralSource<cdouble>> mol;
        if (!own_arrays) mol.emplace(r.mol_arr);
        e = split_central(std::move(chains), central_blocks<cdouble>(formed, mol ? &*mol : nullptr, *levels),
                          *levels);
    } else {
        e = load_layered<cdouble>(r);
    }
    auto fits = [&](const MatrixX<cdouble>& m, const IndexVec& idx) {
        return m.rows() == static_cast<Index>(idx.size());
    };
    if (!fits(e.mol, rows.central)) raise_value_error("lead waves: the central block does not fit its rows");
    for (std::size_t k = 0; k < nlead; ++k) {
        if (rows.chain[k].size() != e.layers(k)) raise_value_error("lead waves: a chain does not fit its layers");
        for (std::size_t p = 0; p < e.layers(k); ++p)
            if (!fits(e.diag[k][p], rows.chain[k][p])) raise_value_error("lead waves: a layer does not fit its rows");
    }
    // Every lead's sources solved together, G(., E_l) sources[l] from one sweep that carries
    // their columns (lead l's in columns first[l] ..), not lead l's whole column of G.
    SolveOptions<cdouble> options;
    options.first.assign(nlead, 0);
    options.report = true;  // (a state of the device in a chain makes its fold singular)
    LayeredColumns<cdouble> b;
    b.chain.resize(nlead);
    std::vector<Index> first(waves.size(), 0);
    Index m = 0;
    double scale = 1.0;
    for (std::size_t n = 0; n < waves.size(); ++n) {
        const LeadWave& w = waves[n];
        if (e.layers(w.lead) == 0) raise_value_error("lead waves: lead " + std::to_string(w.lead) + " has no layer");
        b.chain[w.lead].resize(e.layers(w.lead));
        b.chain[w.lead].back() = w.source;
        options.first[w.lead] = first[n] = m;
        m += w.source.cols();
        if (w.source.size()) scale = std::max(scale, w.source.cwiseAbs().maxCoeff());
    }
    options.columns = m;
    std::vector<MatrixX<cdouble>> psi(waves.size());
    std::vector<Eigen::VectorXd> residual(waves.size()), rhs(waves.size());
    bool within = true;
    solve_released([&] {
        LayeredColumns<cdouble> all;
        all.chain.resize(nlead);
        for (std::size_t k = 0; k < nlead; ++k) all.chain[k].resize(e.layers(k));
        const LayeredView<cdouble> view(e);
        layered_solve<cdouble>(
            stream_of(view), b,
            [&](std::size_t k, std::size_t p, MatrixX<cdouble>& v) { (k == nlead ? all.c : all.chain[k][p]).swap(v); },
            options);
        if (!std::isinf(bound)) {
            // (against the sources' scale: the bound is G's)
            const double b2 = bound * bound * scale * scale;
            auto ok = [&](const MatrixX<cdouble>& v) { return (v.cwiseAbs2().array() <= b2).all(); };
            within = ok(all.c);
            for (const auto& chain : all.chain)
                for (const auto& v : chain) within = within && ok(v);
        }
        // A psi - x for every wave at once (each lead's sources in its own columns)
        LayoutColumns y;
        if (within) {
            layered_product(LayeredView<cdouble>(e), all, y);
            for (std::size_t n = 0; n < waves.size(); ++n)
                y.chain[waves[n].lead].back().middleCols(first[n], waves[n].source.cols()) -= waves[n].source;
        }
        const Eigen::VectorXd norms2 = within ? column_norms2(y) : Eigen::VectorXd();
        for (std::size_t n = 0; within && n < waves.size(); ++n) {
            const LeadWave& w = waves[n];
            const std::size_t l = w.lead;
            const Index cols = w.source.cols();
            residual[n] = norms2.segment(first[n], cols).cwiseSqrt();
            // A u - x: u lives on E_l alone, so only E_l and the layer inside it see it
            const std::size_t last = e.layers(l) - 1;
            MatrixX<cdouble> on_end = -w.source, inside = MatrixX<cdouble>::Zero(e.upc[l][last].rows(), w.source.cols());
            add_product(e.diag[l][last], w.incoming, on_end);
            add_product(e.upc[l][last], w.incoming, inside);
            rhs[n] = (on_end.colwise().squaredNorm() + inside.colwise().squaredNorm()).transpose().cwiseSqrt();
            // the wave's columns of every block written where its orbitals lie, a column at a time
            MatrixX<cdouble>& out = psi[n];
            out = MatrixX<cdouble>::Zero(nb, cols);
            auto put = [&](const MatrixX<cdouble>& v, const IndexVec& at) {
                const auto m = static_cast<Index>(at.size());
                for (Index c = 0; c < cols; ++c) {
                    const cdouble* from = v.data() + (first[n] + c) * v.rows();
                    cdouble* to = out.data() + c * nb;
                    for (Index a = 0; a < m; ++a) to[at[static_cast<std::size_t>(a)]] = from[a];
                }
            };
            put(all.c, rows.central);
            for (std::size_t k = 0; k < nlead; ++k)
                for (std::size_t p = 0; p < all.chain[k].size(); ++p) put(all.chain[k][p], rows.chain[k][p]);
        }
    });
    if (!within) return std::nullopt;
    py::list result;
    std::size_t n = 0;
    for (std::size_t l = 0; l < nlead; ++l) {
        if (!sources[l]) {
            result.append(py::none());
            continue;
        }
        auto vec = [](const Eigen::VectorXd& v) {
            py::array_t<double> a(v.size());
            std::copy(v.data(), v.data() + v.size(), a.mutable_data());
            return a;
        };
        result.append(py::make_tuple(fresh(psi[n]), vec(residual[n]), vec(rhs[n])));
        ++n;
    }
    return result;
}

py::array end_layer_whole_column(py::object self, std::size_t lead) {
    LayeredRefs r = collect_layered(self);
    require(lead < r.layers.size());  // the container checked it
    const std::optional<Levels> levels = levels_for(self, r);
    if (r.kind == Kind::Complex) return whole_column_typed<cdouble>(self, r, lead, levels);
    return whole_column_typed<double>(self, r, lead, levels);
}

py::list end_layer_column(py::object self, std::size_t lead) {
    LayeredRefs r = collect_layered(self);
    const std::size_t nlead = r.layers.size();
    require(lead < nlead);  // the container checked it
    std::vector<bool> only(nlead, false);
    only[lead] = true;
    py::list out;
    // the end layers alone: with central levels they are read off the split layout (the
    // end of lead 0's lengthened chain is its own end layer)
    auto pick = [&](auto&& c) {
        for (std::size_t k = 0; k < nlead; ++k) out.append(adopt(std::move(c.col[lead][k].back())));
    };
    const std::optional<Levels> levels = levels_for(self, r);
    if (r.kind == Kind::Complex)
        pick(columns<cdouble>(r, false, false, std::move(only), levels, false));
    else
        pick(columns<double>(r, false, false, std::move(only), levels, false));
    return out;
}

}  // namespace kovra::lb
