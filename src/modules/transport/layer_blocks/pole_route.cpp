// A lead's pole taken through the layered solves (pole_route.hpp).
#include "pole_route.hpp"

#include "central.hpp"
#include "layered.hpp"
#include "split_problem.hpp"
#include "split_solves.hpp"

#include "core/state_projection.hpp"

#include <Eigen/LU>

#include <limits>

namespace kovra::lb {

namespace {

/// The self-energies without their poles' parts (sigma0: .mat less X diag(1/s) Y^H for the
/// parts it holds, those with s > 0), each lead's X and Y (its end layer's rows) and s.
struct Parted {
    py::list plain;
    std::vector<std::size_t> lead;  // of each column of the poles
    std::vector<MatrixX<cdouble>> x, y;  // per lead (n_i x r_i; empty without a pole)
    Eigen::VectorXd s;
};

std::optional<Parted> parted(py::handle sigma, const DenseRoute& route) {
    for (const auto& e : route.edges)
        if (e.size() > 0) return std::nullopt;
    py::object plain_block = py::module_::import("types").attr("SimpleNamespace");
    Parted p;
    std::vector<double> s;
    for (std::size_t i = 0; i < route.poles.size(); ++i) {
        py::object block = sigma[py::int_(i)];
        const Pole& pole = route.poles[i];
        p.x.push_back(pole.x);
        p.y.push_back(pole.y);
        if (pole.x.cols() == 0) {
            p.plain.append(block);
            continue;
        }
        const std::string what = "sigma[" + std::to_string(i) + "].mat";
        MatrixX<cdouble> mat = load<cdouble>(block_array(block, what), what);
        if (mat.rows() != pole.x.rows() || mat.cols() != mat.rows())
            raise_value_error(what + ": does not fit the pole's X of " + std::to_string(pole.x.rows()) + " rows");
        for (Index c = 0; c < pole.x.cols(); ++c) {
            if (pole.s(c) > 0.0) mat.noalias() -= pole.x.col(c) * pole.y.col(c).adjoint() / pole.s(c);
            s.push_back(pole.s(c));
            p.lead.push_back(i);
        }
        // (a self-energy continued round a special energy is no sign of a state of the
        // device where a solve's pivots are small: sigma0 says so as well)
        py::object continued = py::getattr(block, "continued", py::none());
        p.plain.append(continued.is_none() ? plain_block(py::arg("mat") = fresh<cdouble>(mat))
                                           : plain_block(py::arg("mat") = fresh<cdouble>(mat),
                                                         py::arg("continued") = continued));
    }
    if (s.empty()) return std::nullopt;
    p.s = Eigen::Map<const Eigen::VectorXd>(s.data(), static_cast<Index>(s.size()));
    return p;
}

/// K = (diag(s) - Y^H G0 X)^-1 from Y^H G0 X (`m`); nothing where diag(s) - Y^H G0 X is
/// close to singular (a state of the device that the pole's directions reach).
std::optional<MatrixX<cdouble>> kernel_of(const MatrixX<cdouble>& m, const Eigen::VectorXd& s) {
    MatrixX<cdouble> kernel = -m;
    kernel.diagonal() += s.cast<cdouble>();
    Eigen::PartialPivLU<MatrixX<cdouble>> lu(kernel);
    const double size = std::max(kernel.cwiseAbs().maxCoeff(), std::numeric_limits<double>::min());
    if (!(lu.matrixLU().diagonal().cwiseAbs().minCoeff() > 1e-8 * size)) return std::nullopt;
    return MatrixX<cdouble>(lu.inverse());
}

/// The rows of every lead's end layer among the nb basis functions.
std::vector<std::vector<Index>> end_rows(py::handle self) {
    py::object G = self.attr("G");
    const auto nl = lead_nlayer(G);
    py::object ll = G.attr("ll_index");
    std::vector<std::vector<Index>> out;
    for (std::size_t i = 0; i < nl.size(); ++i) out.push_back(indices(ll[py::int_(i)][py::int_(nl[i] - 1)], "ll_index"));
    return out;
}

MatrixX<cdouble> rows_of(const MatrixX<cdouble>& a, const std::vector<Index>& rows) {
    MatrixX<cdouble> out(static_cast<Index>(rows.size()), a.cols());
    for (std::size_t i = 0; i < rows.size(); ++i) out.row(static_cast<Index>(i)) = a.row(rows[i]);
    return out;
}

/// S (the selected k-point's overlap) times the columns of `a` (nb x m), block by block of
/// its layers (no dense S).
MatrixX<cdouble> overlap_times(py::handle self, const MatrixX<cdouble>& a) {
    py::object S = self.attr("S")[self.attr("pk")];
    py::object ll = S.attr("ll_index");
    const auto nl = lead_nlayer(S);
    MatrixX<cdouble> out = MatrixX<cdouble>::Zero(a.rows(), a.cols());
    auto add = [&](py::handle block, py::handle to, py::handle from, const char* what) {
        const MatrixX<cdouble> b = load<cdouble>(block_array(block, what), what);
        const auto r = indices(to, "ll_index"), c = indices(from, "ll_index");
        if (b.rows() != static_cast<Index>(r.size()) || b.cols() != static_cast<Index>(c.size()))
            raise_value_error(std::string(what) + ": does not fit its layers");
        // (an orthogonal basis: identities and zeros, read as such)
        if (b.isZero(0.0)) return;
        if (b.rows() == b.cols() && b.isIdentity(0.0)) {
            for (std::size_t i = 0; i < r.size(); ++i) out.row(r[i]) += a.row(c[i]);
            return;
        }
        const MatrixX<cdouble> part = b * rows_of(a, c);
        for (std::size_t i = 0; i < r.size(); ++i) out.row(r[i]) += part.row(static_cast<Index>(i));
    };
    py::handle centre = ll[py::int_(0)][py::int_(0)];
    add(S.attr("mol_h"), centre, centre, "S mol_h");
    for (std::size_t i = 0; i < nl.size(); ++i)
        for (std::size_t j = 0; j + 1 < nl[i]; ++j) {
            py::object in = ll[py::int_(i)][py::int_(j)], outer = ll[py::int_(i)][py::int_(j + 1)];
            add(S.attr("diag_h")[py::int_(i)][py::int_(j)], outer, outer, "S diag_h");
            add(S.attr("upc_h")[py::int_(i)][py::int_(j)], in, outer, "S upc_h");
            add(S.attr("dwnc_h")[py::int_(i)][py::int_(j)], outer, in, "S dwnc_h");
        }
    return out;
}

/// A0^-1 B (with `blocks` as the self-energies) for B's columns `b[i]` on every lead i's
/// end layer (none where b[i] has none), side by side in the leads' order, from one sweep
/// carrying all of them; nothing where the sweep gives none.
std::optional<MatrixX<cdouble>> ends_solved(py::object self, cdouble z, py::list blocks,
                                            const std::vector<MatrixX<cdouble>>& b) {
    py::list columns;
    for (const auto& m : b) columns.append(m.cols() ? py::object(fresh<cdouble>(m)) : py::object(py::none()));
    py::object got = self.attr("_ends_solve")(z, blocks, columns);
    if (got.is_none()) return std::nullopt;
    return load<cdouble>(as_matrix(got, "G0 B"), "G0 B");
}

/// G0 X of every lead with a pole (nb x r, the poles' columns in order), from one sweep
/// carrying every lead's X; with `adjoint`, G0^H Y (the sweep of A0^H = conj(z) S - H -
/// sigma0^H); nothing where a sweep gives none.
std::optional<MatrixX<cdouble>> carried(py::object self, py::object zp, const Parted& p, bool adjoint) {
    py::list blocks = p.plain;
    cdouble z = py::cast<cdouble>(zp);
    if (adjoint) {
        py::object plain_block = py::module_::import("types").attr("SimpleNamespace");
        blocks = py::list();
        for (py::handle b : p.plain) {
            const MatrixX<cdouble> mat = load<cdouble>(block_array(b, "sigma0"), "sigma0");
            blocks.append(plain_block(py::arg("mat") = fresh<cdouble>(MatrixX<cdouble>(mat.adjoint()))));
        }
        z = std::conj(z);
    }
    // (every lead's columns in one sweep, in the leads' order: the poles' columns' order)
    return ends_solved(self, z, blocks, adjoint ? p.y : p.x);
}

/// Y^H (G0 X) with Y on the leads' end layers (`ends`), the poles' columns in order.
MatrixX<cdouble> y_adjoint_times(const Parted& p, const std::vector<std::vector<Index>>& ends,
                                 const MatrixX<cdouble>& a) {
    MatrixX<cdouble> out(p.s.size(), a.cols());
    Index c = 0;
    for (std::size_t i = 0; i < p.y.size(); ++i) {
        if (!p.y[i].cols()) continue;
        out.middleRows(c, p.y[i].cols()) = p.y[i].adjoint() * rows_of(a, ends[i]);
        c += p.y[i].cols();
    }
    return out;
}

}  // namespace

namespace {

/// pole_end_layer_column on the chains' parts: G0's columns at lead `lead`'s end layer and
/// G0 X of every lead with a pole from one sweep (the work matrix's route formed the
/// matrix and swept it for each such lead).
std::optional<py::list> pole_end_column_on_parts(py::object self, py::object zp, const Parted& p, std::size_t lead) {
    const auto ends = end_rows(self);
    const std::size_t nlead = p.x.size();
    const Index n = static_cast<Index>(ends[lead].size());
    std::vector<MatrixX<cdouble>> b = p.x;
    b[lead].resize(n, n + p.x[lead].cols());
    b[lead] << MatrixX<cdouble>::Identity(n, n), p.x[lead];
    const WholeEndLayers whole;
    const auto got = ends_solved(self, py::cast<cdouble>(zp), p.plain, b);
    if (!got) return std::nullopt;
    // the columns: lead by lead, `lead`'s end layer's before its X
    MatrixX<cdouble> column, u(got->rows(), p.s.size());
    for (std::size_t i = 0, at = 0, c = 0; i < nlead; ++i) {
        if (i == lead) {
            column = got->middleCols(static_cast<Index>(at), n);
            at += static_cast<std::size_t>(n);
        }
        const Index ri = p.x[i].cols();
        u.middleCols(static_cast<Index>(c), ri) = got->middleCols(static_cast<Index>(at), ri);
        at += static_cast<std::size_t>(ri);
        c += static_cast<std::size_t>(ri);
    }
    // (close to singular: a state of the device that the pole's directions reach; the dense
    // analysis decides)
    const auto kernel = kernel_of(y_adjoint_times(p, ends, u), p.s);
    if (!kernel) return std::nullopt;
    // G(E_k, E_lead) = G0(E_k, E_lead) + (G0 X)(E_k) K Y^H G0(., E_lead)
    const MatrixX<cdouble> through = *kernel * y_adjoint_times(p, ends, column);
    py::list out;
    for (std::size_t k = 0; k < nlead; ++k)
        out.append(fresh<cdouble>(MatrixX<cdouble>(rows_of(column, ends[k]) + rows_of(u, ends[k]) * through)));
    return out;
}

}  // namespace

std::optional<py::list> pole_end_layer_column(py::object self, py::object zp, py::object sigma,
                                              const DenseRoute& route, std::size_t lead) {
    auto p = parted(sigma, route);
    if (!p) return std::nullopt;
    if (split_route(self)) return pole_end_column_on_parts(self, zp, *p, lead);
    py::object G = self.attr("G");
    const std::size_t nlead = route.poles.size();
    const bool near = close_to_axis(zp, sigma);
    // G0's end-layer columns: of `lead`, and of every lead with a pole
    std::vector<std::optional<std::vector<MatrixX<cdouble>>>> g0(nlead);
    for (std::size_t j = 0; j < nlead; ++j) {
        if (j != lead && route.poles[j].x.cols() == 0) continue;
        form_matrix(self, zp, p->plain, false);
        py::list column;
        if (!layered_or_singular(near, [&] {
                TrustedCentral formed;
                column = end_layer_column(G, j);
                return !near || !large_entries(column);
            }))
            return std::nullopt;
        std::vector<MatrixX<cdouble>> blocks;
        for (std::size_t k = 0; k < nlead; ++k)
            blocks.push_back(load<cdouble>(as_matrix(column[py::int_(k)], "end-layer block"), "end-layer block"));
        g0[j] = std::move(blocks);
    }
    // Y^H G0 X over the poles' columns, and the columns' offsets per lead
    const Index r = p->s.size();
    std::vector<Index> at(nlead + 1, 0);
    for (std::size_t i = 0; i < nlead; ++i) at[i + 1] = at[i] + p->x[i].cols();
    MatrixX<cdouble> m = MatrixX<cdouble>::Zero(r, r);
    for (std::size_t i = 0; i < nlead; ++i)
        for (std::size_t j = 0; j < nlead; ++j)
            if (p->x[i].cols() && p->x[j].cols())
                m.block(at[i], at[j], p->x[i].cols(), p->x[j].cols()) = p->y[i].adjoint() * (*g0[j])[i] * p->x[j];
    MatrixX<cdouble> kernel = -m;
    kernel.diagonal() += p->s.cast<cdouble>();
    // (close to singular: a state of the device that the pole's directions reach; the dense
    // analysis decides)
    Eigen::PartialPivLU<MatrixX<cdouble>> lu(kernel);
    const double size = std::max(kernel.cwiseAbs().maxCoeff(), std::numeric_limits<double>::min());
    const auto pivots = lu.matrixLU().diagonal().cwiseAbs();
    if (!(pivots.minCoeff() > 1e-8 * size)) return std::nullopt;
    // G(E_k, E_lead) = G0(E_k, E_lead) + sum_ij G0(E_k, E_i) X_i K_ij Y_j^H G0(E_j, E_lead)
    MatrixX<cdouble> right = MatrixX<cdouble>::Zero(r, (*g0[lead])[lead].cols());
    for (std::size_t j = 0; j < nlead; ++j)
        if (p->x[j].cols()) right.middleRows(at[j], p->x[j].cols()) = p->y[j].adjoint() * (*g0[lead])[j];
    const MatrixX<cdouble> carried = lu.solve(right);
    py::list out;
    for (std::size_t k = 0; k < nlead; ++k) {
        MatrixX<cdouble> block = (*g0[lead])[k];
        for (std::size_t i = 0; i < nlead; ++i)
            if (p->x[i].cols()) block.noalias() += (*g0[i])[k] * p->x[i] * carried.middleRows(at[i], p->x[i].cols());
        out.append(fresh<cdouble>(block));
    }
    return out;
}

}  // namespace kovra::lb

namespace kovra::lb {

py::object pole_overlap_diagonal(py::object self, py::object zp, py::object sigma, const DenseRoute& route,
                                 bool with_pivots) {
    auto p = parted(sigma, route);
    if (!p) return py::none();
    const WholeEndLayers whole;
    py::object got = self.attr("_green_overlap_diagonal")(zp, p->plain, py::arg("with_pivots") = true);
    if (got.is_none()) return py::none();
    py::tuple both = got.cast<py::tuple>();
    const auto u = carried(self, zp, *p, false);
    if (!u) return py::none();
    const auto v = carried(self, zp, *p, true);
    if (!v) return py::none();
    const auto ends = end_rows(self);
    const auto kernel = kernel_of(y_adjoint_times(*p, ends, *u), p->s);
    if (!kernel) return py::none();
    // diag(G0 X K Y^H G0 S): Y^H G0 S = (S G0^H Y)^H, S Hermitian
    const MatrixX<cdouble> left = *u * *kernel, right = overlap_times(self, *v);
    const py::array_t<cdouble, py::array::c_style | py::array::forcecast> d0(both[0]);
    py::array_t<cdouble> out(d0.size());
    for (Index i = 0; i < static_cast<Index>(d0.size()); ++i)
        out.mutable_at(i) = d0.at(i) + (left.row(i).array() * right.row(i).array().conjugate()).sum();
    return with_pivots ? py::object(py::make_tuple(out, both[1])) : py::object(out);
}

py::object pole_keldysh_diagonal(py::object self, py::object zp, py::object sigma, const DenseRoute& route,
                                 py::object ffocc, py::object ffvir) {
    auto p = parted(sigma, route);
    if (!p) return py::none();
    const std::size_t n = std::min({static_cast<std::size_t>(py::len(sigma)), static_cast<std::size_t>(py::len(ffocc)),
                                    static_cast<std::size_t>(py::len(ffvir))});
    if (n != p->x.size()) return py::none();
    // G0's columns at every lead's end layer (one sweep each), and G0 X from them
    std::vector<MatrixX<cdouble>> columns;
    Index r = 0;
    for (std::size_t l = 0; l < n; ++l) {
        py::object got = self.attr("_lead_green_column")(zp, p->plain, py::int_(l));
        columns.push_back(load<cdouble>(as_matrix(got, "G0(., E_l)"), "G0(., E_l)"));
        if (columns.back().cols() != p->x[l].rows() && p->x[l].cols())
            raise_value_error("the pole's X does not fit lead " + std::to_string(l) + "'s end layer");
    }
    MatrixX<cdouble> u(columns.front().rows(), p->s.size());
    for (std::size_t l = 0; l < n; ++l)
        if (p->x[l].cols()) {
            u.middleCols(r, p->x[l].cols()) = columns[l] * p->x[l];
            r += p->x[l].cols();
        }
    const auto ends = end_rows(self);
    const auto kernel = kernel_of(y_adjoint_times(*p, ends, u), p->s);
    if (!kernel) return py::none();
    const MatrixX<cdouble> through = u * *kernel;
    Eigen::VectorXcd less = Eigen::VectorXcd::Zero(u.rows()), greater = less;
    for (std::size_t l = 0; l < n; ++l) {
        // G(., E_l) = G0(., E_l) + G0 X K Y^H G0(., E_l)
        MatrixX<cdouble>& column = columns[l];
        column += through * y_adjoint_times(*p, ends, column);
        const std::string what = "sigma[" + std::to_string(l) + "].mat";
        const MatrixX<cdouble> sig = load<cdouble>(block_array(sigma[py::int_(l)], what), what);
        const MatrixX<cdouble> gamma = cdouble(0, 1) * (sig - sig.adjoint());
        const MatrixX<cdouble> spread = column * gamma, back = overlap_times(self, column);
        const cdouble fo = py::cast<cdouble>(ffocc[py::int_(l)]), fv = py::cast<cdouble>(ffvir[py::int_(l)]);
        for (Index i = 0; i < column.rows(); ++i) {
            // (G Gamma G^H S)_ii = (G Gamma)_i. (S G)_i.^*  (S Hermitian)
            const cdouble x = (spread.row(i).array() * back.row(i).array().conjugate()).sum();
            less(i) += fo * x;
            greater(i) += fv * x;
        }
    }
    py::array_t<cdouble> a(less.size()), b(greater.size());
    std::copy(less.data(), less.data() + less.size(), a.mutable_data());
    std::copy(greater.data(), greater.data() + greater.size(), b.mutable_data());
    return py::make_tuple(a, b);
}

}  // namespace kovra::lb

namespace kovra::lb {

namespace {

/// (offsets, scale) at a real energy where some lead's self-energy carries a pole and no
/// lead has an open channel (a lead's end state inside its gap): the states of the device
/// bordered by the poles (core's bordered_pole_states), offsets E_s - zp of each, scale
/// the device's largest coupling. None where that route does not apply (an edge, no
/// pole, a layout without the split solves, an overlap that is not the identity) or the
/// search did not settle the states.
py::object pole_states(py::object self, py::object zp, py::object sigma) {
    const cdouble z = py::cast<cdouble>(zp);
    if (z.imag() != 0.0 || !split_route(self)) return py::none();
    const DenseRoute route = dense_route(sigma);
    auto p = parted(sigma, route);
    if (!p) return py::none();
    SplitProblem pr = problem_of(self, p->plain);
    if (!pr.plan->s_identity) return py::none();
    const std::size_t nlead = p->x.size();
    if (pr.h_refs.layers.size() != nlead) return py::none();
    std::vector<Eigen::VectorXd> s(nlead);
    std::vector<MatrixXc> sigma0;
    for (std::size_t i = 0, c = 0; i < nlead; ++i) {
        s[i] = p->s.segment(static_cast<Index>(c), p->x[i].cols());
        c += static_cast<std::size_t>(p->x[i].cols());
        sigma0.push_back(load<cdouble>(block_array(p->plain[py::int_(i)], "sigma0"), "sigma0"));
    }
    std::optional<std::vector<double>> offsets;
    double scale = 0.0;
    solve_released([&] {
        // (the poles border each end layer whole: the layers as the layout gives them)
        ChainSplit whole = pr.split();
        join_layers(whole);
        const LayeredMatrix<cdouble> a = formed(pr, whole, z);
        offsets = bordered_pole_states(LayeredView<cdouble>(a), p->x, p->y, s, sigma0, scale);
    });
    if (!offsets) return py::none();
    py::list found;
    for (double x : *offsets) found.append(x);
    return py::make_tuple(found, scale);
}

}  // namespace

void define_pole_states(py::object& cls) {
    kovra::py::add_method(cls, "_pole_states", &pole_states, py::arg("zp"), py::arg("sigma"), R"doc(
(offsets, scale) at a real energy where some lead's self-energy carries a pole and no lead
has an open channel: the states of the device with the poles bordered, found by inverse
iteration with layered solves (no dense matrix of the device), offsets E_s - zp of each
within 1e-10 of scale (the device's largest coupling) of being singular. None where the
route does not apply or the search did not settle.)doc");
}

}  // namespace kovra::lb
