// The Green's-function entry points of Tp_Sparse_HSD: each forms the container's work
// matrix (form_matrix, containers.cpp) or takes the chains' parts (split_solves.hpp), solves
// it by layers, and turns to the dense route (dense_route.hpp, pole_route.hpp) where the
// layered solves do not give the result: the retarded and Keldysh Green's functions, the
// blocks and columns at the leads' end layers, the transmission through the central block,
// the analysis's solves for channels and waves, and the diagonals of G S.
#include "dense_route.hpp"
#include "layered.hpp"
#include "pole_route.hpp"
#include "spectral_dos.hpp"
#include "split_solves.hpp"

#include "core/gemm.hpp"

#include <limits>

namespace kovra::lb {
namespace {

const Levels* ptr(const std::optional<Levels>& levels) { return levels ? &*levels : nullptr; }

py::object eq_green(py::object self, py::object zp, py::object sigma, py::object ex, py::object full) {
    const std::optional<Levels> levels = form_matrix(self, zp, sigma, true);
    py::object G = self.attr("G");
    const DenseRoute route = dense_route(sigma);
    const bool near = close_to_axis(zp, sigma);
    py::object out;
    if (!route.needed() && layered_or_singular(near, [&] {
            if (truthy(full)) {
                out = globals().np.attr("linalg").attr("inv")(G.attr("recover")());
                return !near || !large_entries(out);
            }
            TrustedCentral formed;
            G.attr("inv_eq")();
            out = dense_green(G, truthy(ex), ptr(levels));
            return !near || !large_entries(out);
        }))
        return out;
    if (!route.needed()) form_matrix(self, zp, sigma, true);
    const MatrixX<cdouble> g = dense_limit(self, zp, sigma, route);
    if (truthy(full)) return fresh<cdouble>(g);
    return pattern_of_limit(G, g, truthy(ex));
}

void eq_green1(py::object self, py::object zp, py::object sigma, py::object ex) {
    const std::optional<Levels> levels = form_matrix(self, zp, sigma, true);
    py::object G = self.attr("G");
    py::object ws = self.attr("ws");
    const bool e = truthy(ex);
    const DenseRoute route = dense_route(sigma);
    const bool near = close_to_axis(zp, sigma);
    if (!route.needed() && layered_or_singular(near, [&] {
            TrustedCentral formed;
            G.attr("inv_eq1")(ws);
            fit_workspace(ws, dense_size(G, e));
            py::array gr = as_matrix(ws.attr("gr"), "ws.gr");
            write_pattern(G, gr, e, true, ptr(levels));
            return !near || !large_entries(gr);
        }))
        return;
    if (!route.needed()) form_matrix(self, zp, sigma, true);
    py::array limit = pattern_of_limit(G, dense_limit(self, zp, sigma, route), e);
    fit_workspace(ws, dense_size(G, e));
    py::array gr = as_matrix(ws.attr("gr"), "ws.gr");
    globals().np.attr("copyto")(gr, limit);
}

/// G on a pattern without a dense matrix: the layered solve of eq_green1 gathered into
/// `out` by `maps`; false (out undefined) where eq_green1 would take its dense route. With
/// `coef`, coef G added into `out` where the layers' parts give it away from the real axis,
/// false (out untouched) everywhere else.
bool eq_green_on_pattern(py::object self, py::object zp, py::object sigma, py::object maps, py::object out,
                         py::object coef) {
    if (!py::isinstance<py::array>(out)) raise_value_error("_eq_green_on_pattern: out must be a numpy array");
    py::array o = py::reinterpret_borrow<py::array>(out);
    if (dense_route(sigma).needed()) return false;
    if (!coef.is_none()) {
        if (!split_route(self) || close_to_axis(zp, sigma)) return false;
        const cdouble c = py::cast<cdouble>(coef);
        // a singular block raises before anything is added
        return layered_or_singular(false, [&] {
            split_green_on_pattern(self, zp, maps, sigma, o, &c);
            return true;
        });
    }
    if (split_route(self)) {
        // formed from S and H without the work matrix: a density matrix's energies
        // allocate the sweep's blocks alone
        const bool near = close_to_axis(zp, sigma);
        return layered_or_singular(near, [&] {
            split_green_on_pattern(self, zp, maps, sigma, o);
            return !near || !large_entries(o);
        });
    }
    const std::optional<Levels> levels = form_matrix(self, zp, sigma, true);
    py::object G = self.attr("G");
    const bool near = close_to_axis(zp, sigma);
    return layered_or_singular(near, [&] {
        TrustedCentral formed;
        G.attr("inv_eq")();
        globals().np.attr("copyto")(o, 0);
        gather_pattern(G, maps, o, ptr(levels));
        return !near || !large_entries(o);
    });
}

/// (gammaocc, gammavir): f_n i (Sigma_n - Sigma_n^H), over as many leads as all three hold.
std::pair<py::list, py::list> broadenings(py::object sigma, py::object ffocc, py::object ffvir) {
    const std::size_t n = std::min({py::len(sigma), py::len(ffocc), py::len(ffvir)});
    py::list occ, vir;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string what = "sigma[" + std::to_string(i) + "].mat";
        py::array a = block_array(sigma[py::int_(i)], what);
        if (a.shape(0) != a.shape(1)) raise_value_error(what + ": not square");
        MatrixX<cdouble> sig = load<cdouble>(a, what);
        MatrixX<cdouble> gamma = cdouble(0, 1) * (sig - sig.adjoint());
        const cdouble fo = py::cast<cdouble>(ffocc[py::int_(i)]), fv = py::cast<cdouble>(ffvir[py::int_(i)]);
        occ.append(fresh<cdouble>(fo * gamma));
        vir.append(fresh<cdouble>(fv * gamma));
    }
    return {occ, vir};
}

py::object ne_green(py::object self, py::object zp, py::object sigma, py::object ffocc, py::object ffvir,
                    py::object ex) {
    form_matrix(self, zp, sigma, true);
    py::object G = self.attr("G");
    auto [occ, vir] = broadenings(sigma, ffocc, ffvir);
    const DenseRoute route = dense_route(sigma);
    const bool near = close_to_axis(zp, sigma);
    py::object out;
    if (!route.needed() && layered_or_singular(near, [&] {
            TrustedCentral formed;
            out = G.attr("calculate_non_equilibrium_green")(occ, vir, ex);
            return true;
        }))
        return out;
    if (!route.needed()) form_matrix(self, zp, sigma, true);
    return keldysh_of_limit(G, dense_limit(self, zp, sigma, route), occ, vir, truthy(ex));
}

void ne_green1(py::object self, py::object zp, py::object sigma, py::object ffocc, py::object ffvir, py::object ex) {
    form_matrix(self, zp, sigma, true);
    py::object G = self.attr("G");
    auto [occ, vir] = broadenings(sigma, ffocc, ffvir);
    const DenseRoute route = dense_route(sigma);
    const bool near = close_to_axis(zp, sigma);
    if (!route.needed() && layered_or_singular(near, [&] {
            G.attr("calculate_non_equilibrium_green1")(occ, vir, self.attr("ws"), ex);
            return true;
        }))
        return;
    if (!route.needed()) form_matrix(self, zp, sigma, true);
    const bool e = truthy(ex);
    py::tuple both = keldysh_of_limit(G, dense_limit(self, zp, sigma, route), occ, vir, e);
    py::object ws = self.attr("ws");
    fit_workspace(ws, dense_size(G, e));
    globals().np.attr("copyto")(as_matrix(ws.attr("glesser"), "ws.glesser"), both[0]);
    globals().np.attr("copyto")(as_matrix(ws.attr("ggreater"), "ws.ggreater"), both[1]);
}

/// The lead index `l` of the work matrix G, checked before any work is done.
long lead_of(py::handle G, py::handle l) {
    const long nlead = py::cast<long>(G.attr("lead_num"));
    const long v = py::cast<long>(l);
    if (v < 0 || v >= nlead)
        raise_index_error("lead " + std::to_string(v) + " is out of range (" + std::to_string(nlead) + " leads)");
    return v;
}

py::object abstract_sub_green_matrix(py::object self, py::object zp, py::object sigma, py::object l1, py::object l2,
                                     py::object inv_mat) {
    if (!inv_mat.is_none()) return inv_mat[l2][l1][py::int_(-1)];
    py::object G = self.attr("G");
    for (py::handle l : {l1, l2}) lead_of(G, l);
    form_matrix(self, zp, sigma, false);
    const DenseRoute route = dense_route(sigma);
    const bool near = close_to_axis(zp, sigma);
    py::object cols;
    if (route.needed() || !layered_or_singular(near, [&] {
            TrustedCentral formed;
            cols = G.attr("inv_ne")();
            return true;
        })) {
        if (!route.needed()) form_matrix(self, zp, sigma, true);
        cols = columns_of_limit(G, dense_limit(self, zp, sigma, route));
    }
    return py::make_tuple(cols[l2][l1][py::int_(-1)], cols);
}

/// The transmission's blocks G(E_k, E_l2) for every lead k from one lead's column alone
/// (abstract_sub_green_matrix forms every lead's columns, which further pairs of other
/// columns reuse).
py::object end_layer_green_column(py::object self, py::object zp, py::object sigma, py::object l2,
                                  bool on_support) {
    py::object G = self.attr("G");
    const long lead = lead_of(G, l2);
    const DenseRoute route = dense_route(sigma);
    const bool near = close_to_axis(zp, sigma);
    if (on_support) {
        // Gamma_k vanishes outside the rows and columns of Sigma_k: G there is all that
        // the transmission reads, from the chains' parts where the central block is one
        if (!route.needed() && split_route(self)) {
            py::tuple out;
            if (layered_or_singular(near, [&] {
                    out = split_end_column(self, zp, sigma, static_cast<std::size_t>(lead));
                    return true;
                }))
                return out;
        }
        py::list whole = end_layer_green_column(self, zp, sigma, l2, false);
        py::list blocks, where;
        std::vector<IndexVec> at;
        for (std::size_t k = 0; k < py::len(whole); ++k) {
            const std::vector<Index> sup = support_of(block_array(sigma[py::int_(k)], "sigma.mat"));
            at.emplace_back(sup.begin(), sup.end());
            py::array_t<int64_t> idx(static_cast<py::ssize_t>(sup.size()));
            std::copy(sup.begin(), sup.end(), idx.mutable_data());
            where.append(idx);
        }
        for (std::size_t k = 0; k < py::len(whole); ++k) {
            py::array b = as_matrix(whole[k], "end-layer block");
            py::array part(b.dtype(), {static_cast<Index>(at[k].size()), static_cast<Index>(at[lead].size())});
            if (part.size()) gather(b, at[k], at[static_cast<std::size_t>(lead)], part);
            blocks.append(part);
        }
        return py::make_tuple(blocks, where);
    }
    if (route.needed())
        if (auto column = pole_end_layer_column(self, zp, sigma, route, static_cast<std::size_t>(lead)))
            return *column;
    form_matrix(self, zp, sigma, false);
    py::object column;
    if (route.needed() || !layered_or_singular(near, [&] {
            TrustedCentral formed;
            column = end_layer_column(G, static_cast<std::size_t>(lead));
            return true;
        })) {
        if (!route.needed()) form_matrix(self, zp, sigma, true);
        const MatrixX<cdouble> g = dense_limit(self, zp, sigma, route);
        const auto nl = lead_nlayer(G);
        py::object ll = G.attr("ll_index");
        py::object end = ll[py::int_(lead)][py::int_(nl[static_cast<std::size_t>(lead)] - 1)];
        py::list out;
        for (std::size_t k = 0; k < nl.size(); ++k) out.append(sub_block(g, ll[py::int_(k)][py::int_(nl[k] - 1)], end));
        return out;
    }
    return column;
}

/// T from lead `from` into lead `to` of a two-lead device through its central block, or
/// None where the route does not apply (another lead count, a central block held in layers,
/// a lead's pole or band edge, a state of the device met by the sweep: close to the real
/// axis a pivot below state_alarm). At a real energy
/// each chain's broadening folded into the centre is its lead's; at a complex one the
/// chains absorb, and the same folds carry the end layers' rows and columns of G instead.
py::object centre_transmission(py::object self, py::object zp, py::object sigma, py::object pair, bool states) {
    if (py::cast<long>(self.attr("G").attr("lead_num")) != 2) return py::none();
    if (dense_route(sigma).needed() || !split_route(self)) return py::none();
    const auto [from, to] = py::cast<std::pair<long, long>>(pair);
    if (!((from == 0 && to == 1) || (from == 1 && to == 0)))
        throw py::index_error("_centre_transmission: the pair of leads must be (0, 1) or (1, 0)");
    const bool real = py::cast<cdouble>(zp).imag() == 0.0;
    const bool near = close_to_axis(zp, sigma);
    double t = 0.0, ratio = 1.0;
    CentreStates apart;
    if (!layered_or_singular(near, [&] {
            t = real ? split_centre_transmission(self, zp, sigma, states ? &apart : nullptr)
                     : split_end_transmission(self, zp, sigma, static_cast<std::size_t>(from),
                                              static_cast<std::size_t>(to));
            return true;
        }, &ratio))
        return py::none();
    // (next to a state no channel reaches, the sweeps against the channels take it out)
    if (real && near && ratio < state_alarm) return py::none();
    if (!states) return py::float_(t);
    py::list offsets;
    for (double x : apart.offsets) offsets.append(x);
    return py::make_tuple(t, offsets, apart.scale);
}

/// G(., E_l): the columns of the retarded Green's function at lead l's end layer over the
/// nb basis functions (nb x e), from one sweep of the layered solves; the dense analysis's
/// where only it gives G.
py::array lead_green_column(py::object self, py::object zp, py::object sigma, py::object l) {
    py::object G = self.attr("G");
    const long lead = lead_of(G, l);
    form_matrix(self, zp, sigma, false);
    const DenseRoute route = dense_route(sigma);
    const bool near = close_to_axis(zp, sigma);
    py::array column;
    if (!route.needed() && layered_or_singular(near, [&] {
            TrustedCentral formed;
            column = end_layer_whole_column(G, static_cast<std::size_t>(lead));
            return !near || !large_entries(column);
        }))
        return column;
    if (!route.needed()) form_matrix(self, zp, sigma, true);
    const MatrixX<cdouble> g = dense_limit(self, zp, sigma, route);
    const auto nl = lead_nlayer(G);
    const auto end = indices(G.attr("ll_index")[py::int_(lead)][py::int_(nl[static_cast<std::size_t>(lead)] - 1)],
                             "ll_index");
    MatrixX<cdouble> out(g.rows(), static_cast<Index>(end.size()));
    for (std::size_t c = 0; c < end.size(); ++c) out.col(static_cast<Index>(c)) = g.col(end[c]);
    return fresh<cdouble>(out);
}

/// G(., E_l) b for a few columns b on lead l's end layer (nb x m, complex): on the chains'
/// parts one sweep that carries b's columns (the cost of a transmission), elsewhere lead
/// l's column of G times b; None where only the dense analysis gives G.
py::object lead_solve(py::object self, py::object zp, py::object sigma, py::object l, py::object b) {
    py::object G = self.attr("G");
    const long lead = lead_of(G, l);
    const MatrixX<cdouble> rhs = load<cdouble>(as_matrix(b, "b"), "b");
    if (dense_route(sigma).needed()) return py::none();
    const bool near = close_to_axis(zp, sigma);
    py::object out = py::none();
    if (split_route(self)) {
        // the bound of large_entries on G, for columns of G b
        const double scale = rhs.size() ? std::max(1.0, rhs.cwiseAbs().maxCoeff()) : 1.0;
        const double bound = near ? 1e10 * scale : std::numeric_limits<double>::infinity();
        const bool ok = layered_or_singular(near, [&] {
            TrustedCentral formed;
            auto x = split_lead_solve(self, zp, sigma, static_cast<std::size_t>(lead), rhs, bound);
            if (!x) return false;
            out = std::move(*x);
            return true;
        });
        return ok ? out : py::none();
    }
    py::array column = lead_green_column(self, zp, sigma, l);
    const MatrixX<cdouble> g = load<cdouble>(column, "G(., E_l)");
    if (g.cols() != rhs.rows())
        raise_value_error("_lead_solve: b has " + std::to_string(rhs.rows()) + " rows for an end layer of " +
                          std::to_string(g.cols()));
    MatrixX<cdouble> x;
    kovra::gemm<cdouble>(cdouble(1), g, Op::N, rhs, Op::N, cdouble(0), x);
    return adopt(std::move(x));
}

/// G(., E_i) b[i] for the few columns b[i] on every lead i's end layer (None where a lead
/// has none), side by side in the leads' order: on the chains' parts one sweep that
/// carries all of them, elsewhere each lead's column of G times its b; None as lead_solve.
py::object ends_solve(py::object self, py::object zp, py::object sigma, py::object b) {
    py::object G = self.attr("G");
    const std::size_t nlead = lead_nlayer(G).size();
    if (!py::isinstance<py::sequence>(b) || py::len(b) != nlead)
        raise_value_error("_ends_solve: b must hold one entry (columns or None) per lead, " + std::to_string(nlead));
    std::vector<MatrixX<cdouble>> rhs(nlead);
    double scale = 1.0;
    bool any = false;
    for (std::size_t i = 0; i < nlead; ++i) {
        py::object item = b[py::int_(i)];
        if (item.is_none()) continue;
        const std::string what = "b[" + std::to_string(i) + "]";
        rhs[i] = load<cdouble>(as_matrix(item, what), what);
        if (rhs[i].size()) scale = std::max(scale, rhs[i].cwiseAbs().maxCoeff());
        any = any || rhs[i].cols() > 0;
    }
    if (!any) raise_value_error("_ends_solve: no columns on any lead's end layer");
    if (dense_route(sigma).needed()) return py::none();
    const bool near = close_to_axis(zp, sigma);
    if (split_route(self)) {
        // the bound of large_entries on G, for columns of G b
        const double bound = near ? 1e10 * scale : std::numeric_limits<double>::infinity();
        py::object out = py::none();
        const bool ok = layered_or_singular(near, [&] {
            TrustedCentral formed;
            auto x = split_ends_solve(self, zp, sigma, rhs, bound);
            if (!x) return false;
            out = std::move(*x);
            return true;
        });
        return ok ? out : py::none();
    }
    std::vector<MatrixX<cdouble>> parts;
    Index total = 0;
    for (std::size_t i = 0; i < nlead; ++i) {
        if (!rhs[i].cols()) continue;
        py::object got = lead_solve(self, zp, sigma, py::int_(i), fresh<cdouble>(rhs[i]));
        if (got.is_none()) return py::none();
        parts.push_back(load<cdouble>(as_matrix(got, "G(., E_l) b"), "G(., E_l) b"));
        total += parts.back().cols();
    }
    MatrixX<cdouble> out(parts.front().rows(), total);
    Index c = 0;
    for (const auto& part : parts) {
        out.middleCols(c, part.cols()) = part;
        c += part.cols();
    }
    return fresh<cdouble>(out);
}

/// (tau, G(., E_l) w C): the eigen-channels from lead l into lead `to` for the columns w of
/// lead l's broadening (Gamma_l = w w^H), from one sweep on the chains' parts; None where
/// that route does not apply (another layout, a lead's pole or band edge, a state of the
/// device met by the sweep). With `out` (complex, nb rows, column-ordered, writeable, at
/// least w's columns), G w C times `factor` is written into its first columns, whose other
/// rows are left as they are, and those columns are returned: a caller's result formed
/// without a copy.
py::object lead_channels(py::object self, py::object zp, py::object sigma, py::object l, py::object w,
                         py::object to, py::object gamma_to, py::object out_arg, double factor) {
    py::object G = self.attr("G");
    const long lead = lead_of(G, l), into = lead_of(G, to);
    const MatrixX<cdouble> rhs = load<cdouble>(as_matrix(w, "w"), "w");
    const MatrixX<cdouble> gamma = load<cdouble>(as_matrix(gamma_to, "gamma_to"), "gamma_to");
    std::optional<ColumnsInto> dest;
    if (!out_arg.is_none()) {
        if (!py::isinstance<py::array>(out_arg))
            raise_value_error("_lead_channels: out must be a complex numpy array");
        py::array a = py::reinterpret_borrow<py::array>(out_arg);
        check_writeable(a, "out");
        const Index nb = py::cast<Index>(G.attr("nb"));
        const auto item = static_cast<py::ssize_t>(sizeof(cdouble));
        const bool fits = a.dtype().equal(py::dtype::of<cdouble>()) && a.ndim() == 2 && a.shape(0) == nb &&
                          a.shape(1) >= rhs.cols();
        if (!fits || !(a.shape(0) < 2 || a.strides(0) == item) ||
            !(a.shape(1) < 2 || (a.strides(1) % item == 0 && a.strides(1) >= item * nb)))
            raise_value_error("_lead_channels: out must be a column-ordered complex matrix of " + std::to_string(nb) +
                              " rows and at least " + std::to_string(rhs.cols()) + " columns");
        const Index ld = a.shape(1) < 2 ? nb : static_cast<Index>(a.strides(1) / item);
        dest = ColumnsInto{static_cast<cdouble*>(a.mutable_data()), nb, static_cast<Index>(a.shape(1)), ld, factor};
    } else if (factor != 1.0) {
        raise_value_error("_lead_channels: a factor is applied only where out is given");
    }
    if (dense_route(sigma).needed() || !split_route(self)) return py::none();
    const bool near = close_to_axis(zp, sigma);
    const double scale = rhs.size() ? std::max(1.0, rhs.cwiseAbs().maxCoeff()) : 1.0;
    const double bound = near ? 1e10 * scale : std::numeric_limits<double>::infinity();
    py::object out = py::none();
    const bool ok = layered_or_singular(near, [&] {
        TrustedCentral formed;
        auto x = split_lead_channels(self, zp, sigma, static_cast<std::size_t>(lead), rhs,
                                     static_cast<std::size_t>(into), gamma, bound, dest ? &*dest : nullptr);
        if (!x) return false;
        py::array_t<double> tau(x->first.size());
        std::copy(x->first.data(), x->first.data() + x->first.size(), tau.mutable_data());
        py::object columns = x->second;
        if (dest)
            columns = out_arg[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                             py::slice(py::int_(0), py::int_(rhs.cols()), py::none()))];
        out = py::make_tuple(tau, columns);
        return true;
    });
    return ok ? out : py::none();
}

/// The waves entering the device from its leads (the analysis's scattering states):
/// per lead l, sources[l] (the rows of its end layer, one column per wave, or None) and
/// incoming[l] (the incoming part of the same waves there); (G(., E_l) sources[l], the
/// residual of those columns of G and the size of the match's right-hand side, both per
/// column), None per lead without source; None in all where the layered solves do not
/// give G (a lead's pole or band edge, a state of the device met by the sweep).
py::object lead_waves_of(py::object self, py::object zp, py::object sigma, py::object sources,
                         py::object incoming) {
    if (dense_route(sigma).needed()) return py::none();
    std::vector<std::optional<py::array>> src, inc;
    for (auto [from, to, what] : {std::tuple(&sources, &src, "sources"), std::tuple(&incoming, &inc, "incoming")}) {
        for (py::handle item : *from) {
            if (item.is_none()) {
                to->emplace_back();
                continue;
            }
            to->emplace_back(as_matrix(item, std::string(what) + "[" + std::to_string(to->size()) + "]"));
        }
    }
    if (src.size() != inc.size()) raise_value_error("_lead_waves: sources and incoming differ in length");
    for (std::size_t l = 0; l < src.size(); ++l)
        if (src[l].has_value() != inc[l].has_value())
            raise_value_error("_lead_waves: lead " + std::to_string(l) + " has a source without incoming part");
    const bool near = close_to_axis(zp, sigma);
    const double bound = near ? 1e10 : std::numeric_limits<double>::infinity();
    py::object out = py::none();
    if (split_route(self)) {
        // on the chains' parts, formed from S and H (no work matrix)
        const bool ok = layered_or_singular(near, [&] {
            auto w = split_lead_waves(self, zp, sigma, src, inc, bound);
            if (!w) return false;
            out = std::move(*w);
            return true;
        });
        return ok ? out : py::none();
    }
    form_matrix(self, zp, sigma, false);
    py::object G = self.attr("G");
    const bool ok = layered_or_singular(near, [&] {
        TrustedCentral formed;
        auto w = lead_waves(G, src, inc, bound);
        if (!w) return false;
        out = std::move(*w);
        return true;
    });
    return ok ? out : py::none();
}

/// diag(G S) per orbital from the layered sweeps (the blocks of G on the pattern, never
/// a dense matrix), or None where the dense analysis decides: at a lead's pole or band
/// edge, or where the layered solve close to the real axis raised or met a pivot or an
/// entry that suggests a state of the device (the callers then take the dense route).
py::object green_overlap_diagonal(py::object self, py::object zp, py::object sigma, bool with_pivots) {
    if (const DenseRoute route = dense_route(sigma); route.needed())
        return pole_overlap_diagonal(self, zp, sigma, route, with_pivots);
    // on the chains' parts, formed from S and H, where the central block is one block
    const bool split = split_route(self);
    if (!split) form_matrix(self, zp, sigma, false);
    py::object G = self.attr("G"), S = selected_overlap(self);
    const bool near = close_to_axis(zp, sigma);
    const bool off_axis = !(std::abs(py::cast<cdouble>(zp).imag()) < near_axis);
    py::object out = py::none();
    double ratio = 1.0;
    const bool ok = layered_or_singular(
        near,
        [&] {
            TrustedCentral formed;
            // the bound of large_entries: beyond it the dense analysis decides
            const double bound = near ? 1e10 : std::numeric_limits<double>::infinity();
            auto d = split ? split_overlap_diagonal(self, zp, sigma, bound)
                           : retarded_overlap_diagonal(G, S, bound, off_axis);
            if (!d) return false;
            out = std::move(*d);
            return true;
        },
        with_pivots ? &ratio : nullptr);
    if (!ok) return py::none();
    return with_pivots ? py::object(py::make_tuple(out, ratio)) : out;
}

/// (diag(G< S), diag(G> S)) per orbital from the lead columns, G< = sum_i G_i (ffocc[i]
/// Gamma_i) G_i^H and G> with ffvir; None as green_overlap_diagonal.
py::object keldysh_overlap_diagonal(py::object self, py::object zp, py::object sigma, py::object ffocc,
                                    py::object ffvir) {
    if (const DenseRoute route = dense_route(sigma); route.needed())
        return pole_keldysh_diagonal(self, zp, sigma, route, ffocc, ffvir);
    form_matrix(self, zp, sigma, false);
    py::object G = self.attr("G"), S = selected_overlap(self);
    auto [occ, vir] = broadenings(sigma, ffocc, ffvir);
    py::object out = py::none();
    const bool ok = layered_or_singular(close_to_axis(zp, sigma), [&] {
        TrustedCentral formed;
        out = keldysh_overlap_diagonals(G, S, occ, vir);
        return true;
    });
    return ok ? out : py::none();
}

}  // namespace

void define_green_entry_points(py::object& cls) {
    using kovra::py::add_method;
    add_method(cls, "calculate_eq_green_function", &eq_green, py::arg("zp"), py::arg("sigma"), py::arg("ex") = true,
               py::arg("full") = false,
               "Retarded Green's function as a new dense matrix: on the block pattern, or the dense inverse (full).");
    add_method(cls, "_eq_green_on_pattern", &eq_green_on_pattern, py::arg("zp"), py::arg("sigma"), py::arg("maps"),
               py::arg("out"), py::arg("coef") = py::none(), R"doc(
The retarded Green's function of calculate_eq_green_function1 (ex=False) on a pattern,
without the dense matrix: the work matrix's blocks after the layered solve written into
the one-dimensional complex array `out` at the positions `maps` gives
(Tp_Layer_Blocks._gather_pattern). Returns True; False, with `out` undefined, where the
layered solve does not give it (next to special energies of the leads, or a state of the
device met through rounding): calculate_eq_green_function1 then gives it densely. With
`coef` (a number), out += coef G instead (to rounding what NumPy's sum gives), where a central
region of one block is solved by its layers' parts away from the real axis; elsewhere
False with `out` untouched.)doc");
    add_method(cls, "calculate_eq_green_function1", &eq_green1, py::arg("zp"), py::arg("sigma"), py::arg("ex") = true,
               "Retarded Green's function into ws.gr.");
    add_method(cls, "calculate_ne_green_function", &ne_green, py::arg("zp"), py::arg("sigma"), py::arg("ffocc"),
               py::arg("ffvir"), py::arg("ex") = true,
               "(glesser, ggreater) = G (f Gamma) G^H on the block pattern with f = ffocc and ffvir per lead.");
    add_method(cls, "calculate_ne_green_function1", &ne_green1, py::arg("zp"), py::arg("sigma"), py::arg("ffocc"),
               py::arg("ffvir"), py::arg("ex") = true, "The same into ws.glesser and ws.ggreater.");
    add_method(cls, "abstract_sub_green_matrix", &abstract_sub_green_matrix, py::arg("zp"), py::arg("sigma"),
               py::arg("l1"), py::arg("l2"), py::arg("inv_mat") = py::none(),
               "G(E_l1, E_l2) between the last real layers of two leads, with the column blocks of every lead "
               "(returned with it, or passed back in to pick another pair without inverting again).");
    define_central_layer_methods(cls);
    define_spectral_dos(cls);
    define_pole_states(cls);
    add_method(cls, "_keep_split_plans", &keep_split_plans, R"doc(
The plans of the chains' parts (per spin and k-point) kept across the refills since they
were made, where S and H are still the arrays they were read from, or entries of blocks
not formed yet on the same positions: for a caller that refilled S and H on the same
pattern of nonzeros, S with the same values (the layout's next model of the same
pattern). No block is formed. Whether H is Hermitian is read again.)doc");
    add_method(cls, "_prepare_work_matrix", &prepare_work_matrix, R"doc(
What the first Green's function of the selected spin and k-point would make, made now, so
that it costs what every later one does: with a central region of one block, the parts the
chains' layers split into (read from S and H, kept for the DOS and T routes, which read no
work matrix); with central layers, the work matrix G (zp S - H, zp = 0): its blocks and the
arrays of its central block on their pattern, made and their pages touched. Otherwise G is
formed when an entry point first needs it; its values are those of no energy until one
forms it.)doc");
    add_method(cls, "_end_layer_green_column", &end_layer_green_column, py::arg("zp"), py::arg("sigma"),
               py::arg("l2"), py::arg("on_support") = false, R"doc(
[G(E_k, E_l2) for every lead k]: abstract_sub_green_matrix's blocks of one column lead, for
half the work on two leads (the analysis's transmission when its pairs share that lead).
With on_support, (blocks, supports): supports[k] the positions in E_k where sigma[k].mat
has a nonzero row or column (int64), blocks[k] = G(E_k[supports[k]], E_l2[supports[l2]]),
all that Tr[Gamma_k G Gamma_l2 G^H] reads (Gamma_k vanishes elsewhere); where the central
region is one block they come from the chains' layers split by their couplings, at the cost
of what the layers couple through.)doc");
    add_method(cls, "_centre_transmission", &centre_transmission, py::arg("zp"), py::arg("sigma"),
               py::arg("pair") = py::make_tuple(0, 1), py::arg("states") = false, R"doc(
Tr[Gamma_a G(E_a, E_b) Gamma_b G(E_a, E_b)^H] between the two leads' end layers, (a, b) =
pair, taken through the central block, one fold per layer: at a real energy zp Gamma of
each side is its chain folded into the centre (its lead's broadening carried through the
layers; the same for either pair), at a complex one the folds carry E_a's rows and E_b's
columns of G on the self-energies' supports. No column of G is formed. None where it does
not apply (not two leads, the central region held in layers, a lead's pole or band edge, a
state of the device met by the sweep: at a real energy a pivot below 1e-6 of the largest,
which _state_transmission looks into). With states=True, (T, offsets, scale): at a real
energy, groups of the central block that nothing of the device couples to (a lone atom:
their rows and columns zero outside the group in zS - H and every coupling) are left out
of the inversion, T being the same without them, and offsets holds E_s - zp of their
levels (empty where there are none), scale the device's largest coupling.)doc");
    add_method(cls, "_lead_green_column", &lead_green_column, py::arg("zp"), py::arg("sigma"), py::arg("l"),
               "G(., E_l): the retarded Green's function's columns at lead l's end layer over every basis "
               "function (nb x n_l, complex), from one layered sweep (the analysis's eigen-channels).");
    add_method(cls, "_lead_solve", &lead_solve, py::arg("zp"), py::arg("sigma"), py::arg("l"), py::arg("b"),
               "G(., E_l) b (nb x m, complex) for m columns b on lead l's end layer, from one layered sweep that "
               "carries them (at the cost of a transmission where the central region is one block); None where only "
               "the dense analysis gives G (the analysis's eigen-channels).");
    add_method(cls, "_ends_solve", &ends_solve, py::arg("zp"), py::arg("sigma"), py::arg("b"),
               "G(., E_i) b[i] for columns b[i] on every lead i's end layer (None where a lead has none), side by "
               "side in the leads' order (nb x their sum, complex), from one layered sweep that carries them all; "
               "None where only the dense analysis gives G (the DOS next to a lead's pole: its columns X of every "
               "lead at once).");
    add_method(cls, "_lead_channels", &lead_channels, py::arg("zp"), py::arg("sigma"), py::arg("l"), py::arg("w"),
               py::arg("to"), py::arg("gamma_to"), py::arg("out") = py::none(), py::arg("factor") = 1.0,
               "(tau, G(., E_l) w C): the eigenvalues tau (descending) of M = (G(E_to, E_l) w)^H gamma_to "
               "(G(E_to, E_l) w) and C its orthonormal eigenvectors in that order, for the columns w of lead l's "
               "broadening (Gamma_l = w w^H), from one sweep at the cost of a transmission; None where only another "
               "route gives G (the analysis's eigen-channels). With `out` (complex, nb rows, column-ordered, at "
               "least w's columns), G w C times `factor` is written into its first columns (its other rows left "
               "as they are, out partly written where None is returned) and those columns are returned.");
    add_method(cls, "_lead_waves", &lead_waves_of, py::arg("zp"), py::arg("sigma"), py::arg("sources"),
               py::arg("incoming"),
               "Per lead l, (G(., E_l) sources[l], |A psi - x| and |A u - x| per column) from one layered sweep "
               "(None for a lead whose source is None; None in all where only the dense route gives G): the "
               "analysis's scattering states.");
    add_method(cls, "_green_overlap_diagonal", &green_overlap_diagonal, py::arg("zp"), py::arg("sigma"),
               py::arg("with_pivots") = false,
               "diag(G S) per basis function (nb, complex) from the layered sweeps, S the selected overlap; None "
               "where only the dense route gives G (a lead's pole or band edge, a state of the device met by the "
               "sweep): the analysis's densities of states then take calculate_eq_green_function. `with_pivots`: "
               "(diag, ratio), ratio the smallest over the largest pivot the sweeps met (small where a state of "
               "the device lies close to zp).");
    add_method(cls, "_keldysh_overlap_diagonal", &keldysh_overlap_diagonal, py::arg("zp"), py::arg("sigma"),
               py::arg("ffocc"), py::arg("ffvir"),
               "(diag(G< S), diag(G> S)) per basis function from the lead columns, or None as "
               "_green_overlap_diagonal.");
}

}  // namespace kovra::lb
