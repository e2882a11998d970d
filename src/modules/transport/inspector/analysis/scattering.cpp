// Central scattering states: the Bloch modes of every lead matched to the central region
// for all incoming modes at once: from the columns of the device's Green's function at
// the leads' outermost layers (one layered sweep) where it exists, else in one
// least-squares solve of the dense matching system.
//
// Unknowns: the coefficients on the inner central orbitals bc (tp.inner_mol_index) and,
// lead after lead, the amplitudes of the lead's outgoing solutions: its outgoing
// propagating modes and a basis of its modes that decay outward. Equations: the rows of
// H - E S at bc and at every lead's outermost device layer, where the wave function is
// the lead's mode expansion, its next layer outward given by the same solutions. The
// outermost device layer of lead i is a principal layer of that lead shifted by its
// bias (the model calculator's convention), so its own rows take the lead's blocks at
// E' = E - bias[i], the energy the modes are solved at. Outgoing and decaying
// solutions together are as many as the layer's orbitals: the system is square and,
// away from a singular matching matrix, solved exactly.
//
// Group velocities v = dE/d(2 pi k) come from the modes at E (kovra::leads): outgoing
// modes (v > 0) move outward, incoming ones (v < 0) inward. With the modes normalised
// in S(k), |v| is the flux a mode carries, and the amplitudes are scaled by
// sqrt(|v_out / v_in|) into flux-normalised ones.
#include "inspector.hpp"

#include "core/block_factor.hpp"
#include "core/coupling.hpp"
#include "core/dense_lapack.hpp"
#include "core/gemm.hpp"
#include "pyutil/layered.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <sstream>
#include <vector>

namespace kovra::inspector {

namespace {

constexpr double residual_warning = 1e-6;  // relative residual of a match worth a warning

using Index = std::vector<std::int64_t>;

/// A 1-D integer index array as positions in 0 ... n-1 (negative ones counted from the
/// end, as numpy does); IndexError naming `what` for one outside.
Index positions(py::handle obj, py::ssize_t n, const std::string& what) {
    py::array a = kovra::py::to_array(obj);
    if (a.ndim() != 1) throw py::value_error(what + ": expected a 1-D index array");
    if (a.size() > 0 && py::str(a.dtype().attr("kind")).cast<std::string>().find_first_of("iu") == std::string::npos)
        throw py::type_error(what + ": expected integer indices, got dtype " + kovra::py::dtype_name(a));
    auto ints = kovra::py::to_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(a);
    Index out(static_cast<std::size_t>(ints.size()));
    for (py::ssize_t i = 0; i < ints.size(); ++i) {
        std::int64_t v = ints.data()[i];
        if (v < -n || v >= n)
            kovra::py::raise_python(PyExc_IndexError, what + ": index " + std::to_string(v) +
                                                          " is out of bounds for a matrix of order " +
                                                          std::to_string(n));
        out[static_cast<std::size_t>(i)] = v < 0 ? v + n : v;
    }
    return out;
}

/// Elements of a dense real or complex matrix (a view, no copy).
class DenseRead {
public:
    DenseRead(py::handle obj, const std::string& what) : array_(numeric_matrix(obj, what)) {
        complex_ = kovra::py::is_complex(array_);
        if (complex_)
            c_.emplace_back(kovra::py::matrix_view<cdouble>(array_, what));
        else
            r_.emplace_back(kovra::py::matrix_view<double>(array_, what));
    }
    py::ssize_t rows() const { return array_.shape(0); }
    py::ssize_t cols() const { return array_.shape(1); }
    cdouble operator()(std::int64_t i, std::int64_t j) const {
        return complex_ ? c_[0](i, j) : cdouble(r_[0](i, j), 0.0);
    }

private:
    py::array array_;
    bool complex_;
    std::vector<kovra::py::ConstMatrixView<cdouble>> c_;
    std::vector<kovra::py::ConstMatrixView<double>> r_;
};

/// (H - e S)[rows, cols].
MatrixXc hes_block(const DenseRead& h, const DenseRead& s, cdouble e, const Index& rows, const Index& cols) {
    MatrixXc out(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(cols.size()));
    for (std::size_t c = 0; c < cols.size(); ++c)
        for (std::size_t r = 0; r < rows.size(); ++r)
            out(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) =
                h(rows[r], cols[c]) - e * s(rows[r], cols[c]);
    return out;
}

/// op(a) b, op(a) = a or a^H.
MatrixXc product(const MatrixXc& a, const MatrixXc& b, Op opa = Op::N) {
    MatrixXc c;
    if (opa == Op::N)
        kovra::multiply<cdouble>(a, b, c);
    else
        kovra::gemm<cdouble>(cdouble(1), a, opa, b, Op::N, cdouble(0), c);
    return c;
}

/// a b paying for a's nonzero rows and columns alone (a lead's coupling, a self-energy:
/// they reach the orbitals the couplings do).
MatrixXc coupled_product(const MatrixXc& a, const MatrixXc& b) {
    const kovra::Coupling<cdouble> c = kovra::analyse_coupling(a);
    if (c.is_full()) return product(a, b);
    MatrixXc out = MatrixXc::Zero(a.rows(), b.cols()), w;
    if (c.is_zero()) return out;
    kovra::active_rows_of_product(c, b, w);
    kovra::scatter_add(cdouble(1), w, c.active_rows, c.all_rows, kovra::IndexList(), true, out);
    return out;
}

/** The propagating modes of lead `b` from those of lead `a` at the same energy (`m`,
 *  without a decaying basis, none on a band edge) where the two are one electrode: equal
 *  blocks, or real blocks with b's couplings a's transposed (a lead and its mirror image,
 *  as a ribbon's two ends are given). The mirror's solutions are a's with the layers
 *  counted the other way, psi'_j = psi_-j: each mode u with the factor 1 / lambda, the
 *  wave vector -k and the velocity -v, orthonormal in the same S(k) (S01' = S01^T). Its
 *  layer 1 is u / lambda where a's is lambda u to rounding (not so within a group of
 *  factors that nearly meet: those are solved afresh). None where they are not one. */
std::optional<kovra::leads::LeadModes> modes_of_equal_lead(const LeadBlocks& a, const kovra::leads::LeadModes& m,
                                                           const LeadBlocks& b) {
    if (!m.edge_k.empty() || m.d0.cols() > 0 || a.h00.rows() != b.h00.rows() || a.h00 != b.h00 || a.s00 != b.s00)
        return std::nullopt;
    if (a.h01 == b.h01 && a.s01 == b.s01) return m;
    if (!a.real || !b.real || a.h01.transpose() != b.h01 || a.s01.transpose() != b.s01) return std::nullopt;
    const Eigen::Index n = m.k.size();
    for (Eigen::Index c = 0; c < n; ++c)
        if (!((m.u1.col(c) - m.lambda[c] * m.u0.col(c)).norm() <= 1e-14 * m.u0.col(c).norm())) return std::nullopt;
    std::vector<double> k(static_cast<std::size_t>(n));
    for (Eigen::Index c = 0; c < n; ++c) {
        k[static_cast<std::size_t>(c)] = -m.k[c];
        if (k[static_cast<std::size_t>(c)] <= -0.5) k[static_cast<std::size_t>(c)] += 1.0;  // (-1/2, 1/2]
    }
    std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), Eigen::Index(0));
    std::stable_sort(order.begin(), order.end(), [&](Eigen::Index x, Eigen::Index y) {
        return k[static_cast<std::size_t>(x)] < k[static_cast<std::size_t>(y)];
    });
    kovra::leads::LeadModes r;
    r.k.resize(n);
    r.lambda.resize(n);
    r.velocity.resize(n);
    r.u0.resize(m.u0.rows(), n);
    r.u1.resize(m.u0.rows(), n);
    r.d0.resize(m.u0.rows(), 0);
    r.d1.resize(m.u0.rows(), 0);
    for (Eigen::Index c = 0; c < n; ++c) {
        const Eigen::Index p = order[static_cast<std::size_t>(c)];
        r.k[c] = k[static_cast<std::size_t>(p)];
        r.lambda[c] = 1.0 / m.lambda[p];
        r.velocity[c] = -m.velocity[p];
        r.u0.col(c) = m.u0.col(p);
        r.u1.col(c) = r.lambda[c] * m.u0.col(p);
    }
    return r;
}

/// A list of arrays as numpy turns it into one: a regular array when every entry has
/// the same shape, else an object array of shape [n] holding each entry.
py::tuple shape_tuple(const std::vector<py::ssize_t>& shape) {
    py::tuple out(shape.size());
    for (std::size_t d = 0; d < shape.size(); ++d) out[d] = py::int_(shape[d]);
    return out;
}

py::object stack(const std::vector<py::array>& entries, std::vector<py::ssize_t> lead_shape) {
    py::module_ np = py::module_::import("numpy");
    bool regular = true;
    for (const py::array& e : entries) {
        if (e.ndim() != entries[0].ndim()) regular = false;
        for (py::ssize_t d = 0; regular && d < e.ndim(); ++d)
            if (e.shape(d) != entries[0].shape(d)) regular = false;
    }
    if (regular && !entries.empty()) {
        py::list items;
        for (const py::array& e : entries) items.append(e);
        py::array flat = np.attr("array")(items);
        std::vector<py::ssize_t> shape = lead_shape;
        for (py::ssize_t d = 0; d < entries[0].ndim(); ++d) shape.push_back(entries[0].shape(d));
        return flat.attr("reshape")(shape_tuple(shape));
    }
    py::array out = np.attr("empty")(shape_tuple(lead_shape), py::arg("dtype") = "object");
    py::object flat = out.attr("reshape")(-1);
    for (std::size_t i = 0; i < entries.size(); ++i) flat[py::int_(i)] = entries[i];
    return std::move(out);
}

py::array complex_row(const Eigen::VectorXd& k) {
    py::array_t<cdouble> out(static_cast<py::ssize_t>(k.size()));
    for (Eigen::Index a = 0; a < k.size(); ++a) out.mutable_data()[a] = cdouble(k[a], 0.0);
    return std::move(out);
}

py::tuple central_scattering_states(py::object self, py::object tp, py::object energy, py::object s, py::object q) {
    own_calculator(self, tp, "central_scattering_states");
    ScatteringStates st = solve_scattering_states(self, tp, energy, s, q);
    return scattering_tuple(st, false);
}

py::tuple scattering_states_with_incoming(py::object self, py::object tp, py::object energy, py::object s,
                                          py::object q) {
    ScatteringStates st = solve_scattering_states(self, tp, energy, s, q);
    return scattering_tuple(st, true);
}

}  // namespace

namespace {

/// One lead of the match: its outermost device layer and its modes there.
struct MatchLead {
    Index blead;
    MatrixXc lead_hes, lead_couple_hes;
    // Outgoing solutions on layers 0 and 1: the outgoing propagating modes (ascending
    // k) first, then the decaying basis. Incoming modes by descending k.
    MatrixXc out0, out1, in0, in1;
    Eigen::VectorXd vt, vr, kt, kr;
    Eigen::Index n_out = 0, nblead = 0;
    /// Where the lead's self-energy is given: its outgoing propagating modes without the
    /// decaying basis, an outgoing mode's amplitude its flux against the wave (see
    /// green_match). At a real energy away from the lead's special energies the
    /// self-energy of the analysis's store (T's); next to an energy where the lead's Bloch
    /// factors meet (`beside`), the one taken round that energy, with the modes from the
    /// same series.
    MatrixXc sigma;
    bool beside = false;
    /// (there: the block's branch_point, which tells the dense solve that the device's
    /// near-singular directions reaching this lead are its slow modes)
    py::object branch_point;
    bool by_flux() const { return sigma.size() > 0; }
};

/// The solution of the match: per incoming lead i the central coefficients vc[i]
/// (nc x n_in_i) and every lead j's outgoing amplitudes amp[j][i] (n_out_j x n_in_i,
/// not yet flux-normalised), with the relative residual of every incoming mode.
struct Match {
    std::vector<RowsXc> vc;
    std::vector<std::vector<MatrixXc>> amp;
    Eigen::VectorXd residual;
};

/// The container's spin and k-point selection (kovra.transport.selfenergy.select) set for
/// a call and put back after it.
class Selection {
public:
    Selection(py::object hsd, py::object s, py::object k)
        : hsd_(std::move(hsd)), select_(py::module_::import("kovra.transport.selfenergy").attr("select")) {
        s_ = py::getattr(hsd_, "s", py::none());
        k_ = py::getattr(hsd_, "pk", py::none());
        select_(hsd_, py::list(), s, k);
    }
    ~Selection() {
        try {
            select_(hsd_, py::list(), s_, k_);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring tp.hsd's selection");
        }
    }
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

private:
    py::object hsd_, select_, s_, k_;
};

/// Reciprocal condition number of `m` with its columns scaled to unit length (0 for a
/// zero column).
double scaled_rcond(const MatrixXc& m) {
    if (m.size() == 0) return 1.0;
    MatrixXc a = m;
    for (Eigen::Index c = 0; c < a.cols(); ++c) {
        const double n = a.col(c).norm();
        if (!(n > 0)) return 0.0;
        a.col(c) /= n;
    }
    Eigen::VectorXd sv;
    if (kovra::singular_values(a, sv) != 0) return 0.0;
    return sv(sv.size() - 1) / sv(0);
}

/// Whether `bc` and the leads' outermost layers partition the device's nb orbitals and
/// those layers are the ones the container attaches the self-energies to.
bool device_partition(py::handle hsd, const Index& bc, const std::vector<MatchLead>& leads, py::ssize_t nb) {
    std::vector<char> seen(static_cast<std::size_t>(nb), 0);
    auto mark = [&](const Index& idx) {
        for (std::int64_t v : idx) {
            if (v >= nb || seen[static_cast<std::size_t>(v)]) return false;
            seen[static_cast<std::size_t>(v)] = 1;
        }
        return true;
    };
    if (!mark(bc)) return false;
    if (!py::hasattr(hsd, "ll_index")) return false;
    py::object ll = hsd.attr("ll_index");
    if (py::len(ll) != leads.size()) return false;
    for (std::size_t i = 0; i < leads.size(); ++i) {
        if (!mark(leads[i].blead)) return false;
        const Index end = positions(ll[py::int_(i)][py::int_(-1)], nb, "tp.hsd.ll_index");
        if (end != leads[i].blead) return false;
    }
    return std::all_of(seen.begin(), seen.end(), [](char c) { return c != 0; });
}

/*  The match from the Green's function of the device (every orbital: bc and the leads'
 *  outermost layers). On lead j's outermost layer E_j the wave is out0_j a_j (plus the
 *  incoming mode u0 where it enters), on the layer beyond it out1_j a_j (plus u1): with
 *  the outgoing and decaying solutions spanning the layer, out1 = F out0 and the
 *  lead's coupling A01 = H01 - E' S01 carries A01 F = Sigma_j, the retarded
 *  self-energy. The rows of the match are then those of (H - E S + Sigma) psi = -x on
 *  the device, x = A01 u1 - Sigma u0 on E_i alone: psi = G(., E_i) x, one layered sweep
 *  for every incoming mode of lead i, and a_j = out0_j^-1 (psi(E_j) - u0 [j = i]). The
 *  same equations as the least-squares match, solved where G exists: not where a lead's
 *  outgoing solutions nearly coincide on its outermost layer (out0 singular: an end
 *  state of the semi-infinite lead, with a pole of Sigma) or where the layered solves do
 *  not give G (a state of the device at the energy): none is returned then.  */
std::optional<Match> green_match(py::object self, py::object tp, py::object hsd, py::object s, py::object q,
                                 cdouble e, const Index& bc, const std::vector<MatchLead>& leads, py::ssize_t nb) {
    if (!device_partition(hsd, bc, leads, nb)) return std::nullopt;
    constexpr double rcond_bound = 1e-6;  // rounding of out0^-1 stays below 1e-10
    const std::size_t L = leads.size();
    std::vector<BlockFactor<cdouble>> lu(L);
    py::object namespace_ = py::module_::import("types").attr("SimpleNamespace");
    py::list sigma, sources, incoming;
    std::vector<MatrixXc> sigmas;
    bool any_beside = false;
    for (std::size_t i = 0; i < L; ++i) {
        const MatchLead& M = leads[i];
        MatrixXc sig;
        if (M.by_flux()) {
            sig = M.sigma;
            any_beside = any_beside || M.beside;
        } else {
            if (scaled_rcond(M.out0) < rcond_bound) return std::nullopt;
            if (!lu[i].factor(MatrixXc(M.out0), false)) return std::nullopt;
            // Sigma = A01 out1 out0^-1
            MatrixXc inverse;
            lu[i].inverse(inverse);
            sig = product(product(M.lead_couple_hes, M.out1), inverse);
        }
        sigma.append(namespace_(py::arg("mat") = kovra::py::to_numpy(sig)));
        sigmas.push_back(sig);
        if (M.in0.cols() == 0) {
            sources.append(py::none());
            incoming.append(py::none());
            continue;
        }
        // x = A01 u1 - Sigma u0
        const MatrixXc x = coupled_product(M.lead_couple_hes, M.in1) - coupled_product(sig, M.in0);
        sources.append(kovra::py::to_numpy(x));
        incoming.append(kovra::py::to_numpy(M.in0));
    }
    py::object waves;
    {
        Selection selected(hsd, s, q);
        waves = hsd.attr("_lead_waves")(py::cast(e), sigma, sources, incoming);
    }
    // Next to an energy where a lead's factors meet there is no other match (no decaying
    // basis): where the layered solves do not give G, the dense one does (a state of the
    // device met at the energy is left out of it, as the DOS leaves it out).
    std::optional<MatrixXc> dense;
    if (waves.is_none()) {
        if (!any_beside) return std::nullopt;
        py::list blocks;
        for (std::size_t i = 0; i < L; ++i)
            blocks.append(namespace_(py::arg("mat") = kovra::py::to_numpy(sigmas[i]),
                                     py::arg("branch_point") = leads[i].branch_point ? leads[i].branch_point
                                                                                     : py::object(py::none())));
        py::object g = self.attr("calculate_green_function_of_k_point")(tp, s, q, py::cast(e), blocks,
                                                                        py::arg("full") = true);
        dense = kovra::py::complex_matrix(kovra::py::to_array(g), "central_scattering_states: G");
        if (dense->rows() != nb || dense->cols() != nb) return std::nullopt;
    }
    Match m;
    m.amp.assign(L, std::vector<MatrixXc>(L));
    std::vector<double> residual;
    // The wave in lead j, phi = sum_n a_n u_n + decaying solutions: its flux against an
    // outgoing mode, J(u_n, phi) = i (u0_n^H A01 phi_1 - u1_n^H A10 phi_0), is a_n v_n (a
    // propagating and a decaying solution carry no flux between them, and the modes of one
    // factor are flux-orthogonal), with A01 phi_1 = Sigma phi_0: J = i F^H phi_0 with
    // F = Sigma^H u0 - A01 u1, one for all the waves.
    std::vector<MatrixXc> against(L);
    for (std::size_t j = 0; j < L; ++j) {
        const MatchLead& J = leads[j];
        if (!J.by_flux()) continue;
        MatrixXc f = coupled_product(sigmas[j].adjoint(), J.out0.leftCols(J.n_out)) -
                     coupled_product(J.lead_couple_hes, J.out1.leftCols(J.n_out));
        against[j] = std::move(f);
    }
    // each wave's rows at the inner orbitals and at every lead's outermost layer
    auto match_waves = [&](std::size_t i, const auto& psi) {
        const Eigen::Index nin = leads[i].in0.cols();
        RowsXc vc(static_cast<Eigen::Index>(bc.size()), nin);
        for (std::size_t a = 0; a < bc.size(); ++a) vc.row(static_cast<Eigen::Index>(a)) = psi.row(bc[a]);
        m.vc.push_back(std::move(vc));
        for (std::size_t j = 0; j < L; ++j) {
            const MatchLead& J = leads[j];
            MatrixXc on_end(J.out0.rows(), nin);
            for (std::size_t a = 0; a < J.blead.size(); ++a)
                on_end.row(static_cast<Eigen::Index>(a)) = psi.row(J.blead[a]);
            if (j == i) on_end -= leads[i].in0;
            if (J.by_flux()) {
                MatrixXc flux = cdouble(0.0, 1.0) * product(against[j], on_end, Op::C);
                for (Eigen::Index n = 0; n < J.n_out; ++n) flux.row(n) /= J.vt[n];
                m.amp[j][i] = std::move(flux);
            } else {
                lu[j].solve(on_end);
                m.amp[j][i] = on_end.topRows(J.n_out);
            }
        }
    };
    for (std::size_t i = 0; i < L; ++i) {
        const Eigen::Index nin = leads[i].in0.cols();
        if (nin > 0 && dense) {
            MatrixXc psi = MatrixXc::Zero(nb, nin);
            const MatrixXc x = kovra::py::complex_matrix(kovra::py::to_array(sources[py::int_(i)]), "x");
            for (std::size_t a = 0; a < leads[i].blead.size(); ++a)
                psi += dense->col(leads[i].blead[a]) * x.row(static_cast<Eigen::Index>(a));
            for (Eigen::Index c = 0; c < nin; ++c) residual.push_back(0.0);
            match_waves(i, psi);
        } else if (nin > 0) {
            const std::vector<py::object> w = kovra::py::unpack(waves[py::int_(i)], 3);
            // (read where the sweep wrote it)
            const py::array columns = kovra::py::to_array(w[0]);
            if (!kovra::py::is_complex(columns) || columns.ndim() != 2 || columns.shape(0) != nb ||
                columns.shape(1) != nin || columns.itemsize() != static_cast<py::ssize_t>(sizeof(cdouble)))
                throw py::value_error("central_scattering_states: _lead_waves returned blocks of other shapes");
            auto norms = [&](const py::object& o) {
                auto a = kovra::py::to_array<py::array_t<double, py::array::c_style | py::array::forcecast>>(o);
                return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(a.data(), a.size()));
            };
            const Eigen::VectorXd r = norms(w[1]), b = norms(w[2]);
            if (r.size() != nin || b.size() != nin)
                throw py::value_error("central_scattering_states: _lead_waves returned blocks of other shapes");
            for (Eigen::Index c = 0; c < nin; ++c) residual.push_back(b[c] > 0 ? r[c] / b[c] : r[c]);
            match_waves(i, kovra::py::matrix_view<cdouble>(columns, "_lead_waves: psi"));
        } else {
            match_waves(i, MatrixXc(nb, 0));
        }
    }
    m.residual = Eigen::Map<const Eigen::VectorXd>(residual.data(), static_cast<Eigen::Index>(residual.size()));
    return m;
}

/// The match as one least-squares solve of the dense matching system (unknowns: the
/// coefficients on bc and every lead's outgoing amplitudes; equations: the rows of H - E S
/// at bc and at every lead's outermost layer), for every incoming mode at once.
Match least_squares_match(const DenseRead& h, const DenseRead& ovl, cdouble e, const std::string& at,
                          const Index& bc, const std::vector<MatchLead>& leads, Eigen::Index rows, Eigen::Index cols,
                          Eigen::Index rhs) {
    const auto nc = static_cast<Eigen::Index>(bc.size());
    // The matching system without the surplus (all-zero) rows: same solution.
    MatrixXc A = MatrixXc::Zero(rows, cols), B = MatrixXc::Zero(rows, rhs);
    A.topLeftCorner(nc, nc) = hes_block(h, ovl, e, bc, bc);
    std::vector<MatrixXc> alc, hcl;
    for (const MatchLead& L : leads) {
        alc.push_back(hes_block(h, ovl, e, L.blead, bc));
        hcl.push_back(hes_block(h, ovl, e, bc, L.blead));
    }
    MatrixXc solution;
    Eigen::VectorXd residual;
    int info = 0, rank = 0;
    {
        kovra::py::gil_release release;
        Eigen::Index r0 = nc, c0 = nc, b0 = 0;
        for (std::size_t i = 0; i < leads.size(); ++i) {
            const MatchLead& L = leads[i];
            const Eigen::Index nb = L.out0.rows(), n = L.out0.cols(), nin = L.in0.cols();
            // Rows of the outermost layer: its coupling inward, its own block and the
            // coupling to the next layer outward.
            A.block(r0, 0, nb, nc) = alc[i];
            A.block(r0, c0, nb, n) = product(L.lead_hes, L.out0) + product(L.lead_couple_hes, L.out1);
            A.block(0, c0, nc, n) = product(hcl[i], L.out0);
            B.block(0, b0, nc, nin) = -product(hcl[i], L.in0);
            B.block(r0, b0, nb, nin) = -product(L.lead_hes, L.in0) - product(L.lead_couple_hes, L.in1);
            r0 += nb;
            c0 += n;
            b0 += nin;
        }
        MatrixXc a = A;
        solution = B;
        // Singular values up to machine epsilon x the largest count as zero.
        info = kovra::least_squares(a, solution, std::numeric_limits<double>::epsilon(), rank);
        if (info == 0) {
            const MatrixXc r = A * solution - B;
            residual.resize(rhs);
            for (Eigen::Index c = 0; c < rhs; ++c) {
                const double nbc = B.col(c).norm();
                residual[c] = nbc > 0 ? r.col(c).norm() / nbc : r.col(c).norm();
            }
        }
    }
    if (info != 0)
        kovra::py::raise_linalg_error("central_scattering_states: the least-squares solve (SVD) did not converge at " +
                                      at);
    Match m;
    m.residual = residual;
    const std::size_t L = leads.size();
    m.amp.assign(L, std::vector<MatrixXc>(L));
    Eigen::Index b0 = 0;
    for (std::size_t i = 0; i < L; ++i) {
        const Eigen::Index nin = leads[i].in0.cols();
        m.vc.push_back(solution.block(0, b0, nc, nin));
        Eigen::Index c0 = nc;
        for (std::size_t j = 0; j < L; ++j) {
            m.amp[j][i] = solution.block(c0, b0, leads[j].n_out, nin);
            c0 += leads[j].out0.cols();
        }
        b0 += nin;
    }
    return m;
}

}  // namespace

ScatteringStates solve_scattering_states(py::object self, py::object tp, py::object energy, py::object s,
                                         py::object q) {
    check_spin_k(tp, s, q, "central_scattering_states");
    const cdouble e = energy_value(energy, "central_scattering_states: energy");
    const std::string at = "E = " + energy_text(e);
    // Only the blocks of H - E S at bc and the leads' outermost layers are used. The
    // layered route reads them from the containers' blocks; the dense matrices (buffers
    // included) only where the least-squares match is needed.
    py::object hsd = tp.attr("hsd");
    std::optional<DenseRead> h, ovl;
    auto recover_dense = [&] {
        if (h) return;
        h.emplace(hsd.attr("H")[s][q].attr("recover")(true), "central_scattering_states: H");
        ovl.emplace(hsd.attr("S")[q].attr("recover")(true), "central_scattering_states: S");
        if (h->rows() != h->cols() || ovl->rows() != h->rows() || ovl->cols() != h->cols())
            throw py::value_error("central_scattering_states: H and S of the extended layout differ in shape");
    };
    py::ssize_t ex_nb = -1, nb = -1;
    if (py::hasattr(hsd, "_lead_waves")) {
        py::object S = hsd.attr("S")[q];
        if (py::hasattr(S, "nb")) {
            nb = py::cast<py::ssize_t>(S.attr("nb"));
            const bool extended = py::hasattr(S, "extended") && kovra::py::truthy(S.attr("extended"));
            ex_nb = extended ? py::cast<py::ssize_t>(S.attr("ex_nb")) : nb;
        }
    }
    if (ex_nb < 0) {
        recover_dense();
        ex_nb = h->rows();
    }
    const Index bc = positions(tp.attr("inner_mol_index"), ex_nb, "tp.inner_mol_index");
    const auto nc = static_cast<Eigen::Index>(bc.size());
    const std::int64_t nlead = lead_count(tp);
    py::object ex_ll_index = hsd.attr("S")[py::int_(0)].attr("ex_ll_index");

    ScatteringStates st;
    st.nc = nc;
    std::vector<MatchLead> leads(static_cast<std::size_t>(nlead));
    std::vector<LeadBlocks> lead_blocks;
    std::vector<cdouble> lead_energy;
    std::vector<std::optional<kovra::leads::LeadModes>> open_modes;
    // At a real energy the leads' self-energies of the analysis's store (T's, kept there
    // for the energy) give the match where none lies next to a special energy of its lead:
    // the modes then need no decaying basis (see green_match), the costliest part of them.
    std::optional<py::object> store;
    if (e.imag() == 0.0 && nb >= 0 && py::hasattr(self, "selfenergies")) {
        call(self, "reset_selfenergy", tp, s, q);
        py::object sigma = call(self, "calculate_sigma", tp, s, q, energy);
        bool plain = py::len(sigma) == static_cast<std::size_t>(nlead);
        for (std::size_t i = 0; plain && i < py::len(sigma); ++i) {
            py::object block = sigma[py::int_(i)];
            for (const char* name : {"pole", "edge", "touching", "branch_point", "accuracy"})
                plain = plain && py::getattr(block, name, py::none()).is_none();
            plain = plain && !kovra::py::truthy(py::getattr(block, "continued", py::bool_(false)));
        }
        if (plain) store = sigma;
    }
    // lead i's modes into the match: its outgoing propagating modes (ascending k), then the
    // decaying basis where `modes` has one; its incoming ones by descending k
    auto take = [&](std::size_t i, const kovra::leads::LeadModes& modes) {
        MatchLead& L = leads[i];
        std::vector<Eigen::Index> right = modes.outgoing(), left = modes.incoming();
        std::reverse(left.begin(), left.end());
        if (left.size() != right.size()) {
            std::ostringstream msg;
            msg << "central_scattering_states: lead " << i << " at " << at << ": " << left.size()
                << " incoming and " << right.size() << " outgoing propagating modes";
            throw py::value_error(msg.str());
        }
        const Eigen::Index nbl = modes.u0.rows();
        if (static_cast<Eigen::Index>(L.blead.size()) != nbl || L.nblead != nbl) {
            std::ostringstream msg;
            msg << "central_scattering_states: lead " << i << ": its outermost device layer has " << L.blead.size()
                << " orbitals (" << L.nblead << " in ex_ll_index) but a principal layer of the lead has " << nbl;
            throw py::value_error(msg.str());
        }
        const auto n = static_cast<Eigen::Index>(left.size());
        const Eigen::Index nd = modes.d0.cols();
        L.n_out = n;
        L.out0.resize(nbl, n + nd);
        L.out1.resize(nbl, n + nd);
        L.in0.resize(nbl, n);
        L.in1.resize(nbl, n);
        L.vt.resize(n);
        L.vr.resize(n);
        L.kt.resize(n);
        L.kr.resize(n);
        for (Eigen::Index c = 0; c < n; ++c) {
            const Eigen::Index o = right[static_cast<std::size_t>(c)], in = left[static_cast<std::size_t>(c)];
            L.out0.col(c) = modes.u0.col(o);
            L.out1.col(c) = modes.u1.col(o);
            L.in0.col(c) = modes.u0.col(in);
            L.in1.col(c) = modes.u1.col(in);
            L.kt[c] = modes.k[o];
            L.kr[c] = modes.k[in];
            L.vt[c] = modes.velocity[o];
            L.vr[c] = modes.velocity[in];
        }
        L.out0.rightCols(nd) = modes.d0;
        L.out1.rightCols(nd) = modes.d1;
    };
    for (std::int64_t i = 0; i < nlead; ++i) {
        MatchLead& L = leads[static_cast<std::size_t>(i)];
        py::int_ li(i);
        py::object layers = tp.attr("lead_layer_index")[li];
        L.blead = positions(layers[py::int_(-1)], ex_nb, "tp.lead_layer_index[" + std::to_string(i) + "][-1]");
        L.nblead = static_cast<Eigen::Index>(py::len(ex_ll_index[li][py::int_(-1)]));
        lead_blocks.push_back(read_lead_blocks(tp, li, s, q, "central_scattering_states"));
        const LeadBlocks& blocks = lead_blocks.back();
        lead_energy.push_back(e - lead_bias(tp, li, "central_scattering_states"));
        const cdouble e_lead = lead_energy.back();
        L.lead_hes = blocks.h00 - e_lead * blocks.s00;
        L.lead_couple_hes = blocks.h01 - e_lead * blocks.s01;
        if (store) {
            L.sigma = kovra::py::complex_matrix(kovra::py::to_array((*store)[li].attr("mat")), "sigma.mat");
            if (L.sigma.rows() != L.lead_hes.rows() || L.sigma.cols() != L.lead_hes.rows())
                throw py::value_error("central_scattering_states: the self-energy of lead " + std::to_string(i) +
                                      " does not fit its principal layer");
            // (the same electrode on both sides, at the same energy: the modes of the lead
            // before it; one on a band edge warns of it in its own name)
            std::optional<kovra::leads::LeadModes> got;
            for (std::size_t j = 0; j + 1 < lead_blocks.size() && !got; ++j)
                if (lead_energy[j] == e_lead && open_modes[j])
                    got = modes_of_equal_lead(lead_blocks[j], *open_modes[j], blocks);
            if (!got) got = lead_modes(blocks, e_lead, false, "central_scattering_states", li, e);
            open_modes.push_back(std::move(got));
            take(static_cast<std::size_t>(i), *open_modes.back());
            continue;
        }
        open_modes.emplace_back();
        // Next to an energy where the lead's Bloch factors meet, its modes and self-energy
        // from the series round it; elsewhere the modes at the energy.
        std::optional<kovra::leads::LeadModes> near = modes_beside(self, tp, li, s, q, e, &L.sigma);
        if (near) {
            L.beside = true;
            L.branch_point = self.attr("selfenergies")[li](e.real()).attr("branch_point");
        }
        take(static_cast<std::size_t>(i), near ? *near : lead_modes(blocks, e_lead, true, "central_scattering_states", li, e));
    }
    // the match's equations and unknowns (inner orbitals and the leads' outermost layers;
    // the leads' outgoing solutions), and the incoming modes
    Eigen::Index rows = 0, cols = 0, rhs = 0;
    auto count = [&] {
        rows = cols = nc;
        rhs = 0;
        for (const MatchLead& L : leads) {
            rows += L.out0.rows();
            cols += L.out0.cols();
            rhs += L.in0.cols();
        }
    };
    count();
    if (rows > ex_nb)
        kovra::py::raise_python(PyExc_IndexError,
                                "central_scattering_states: " + std::to_string(rows) +
                                    " equations (inner orbitals and the leads' outermost layers) exceed the " +
                                    std::to_string(ex_nb) + " rows of H");

    std::optional<Match> match;
    if (rhs == 0) {
        // no incoming mode: nothing to match
        match.emplace();
        for (std::size_t i = 0; i < leads.size(); ++i) {
            match->vc.emplace_back(nc, 0);
            match->amp.emplace_back();
            for (const MatchLead& J : leads) match->amp.back().emplace_back(J.n_out, 0);
        }
    } else if (nb >= 0) {
        match = green_match(self, tp, hsd, s, q, e, bc, leads, nb);
    }
    if (!match) {
        // (the least-squares match takes every lead's decaying basis)
        if (store) {
            for (std::size_t i = 0; i < leads.size(); ++i) {
                leads[i].sigma.resize(0, 0);
                take(i, lead_modes(lead_blocks[i], lead_energy[i], true, "central_scattering_states",
                                   py::int_(i), e));
            }
            count();
        }
        recover_dense();
        match = least_squares_match(*h, *ovl, e, at, bc, leads, rows, cols, rhs);
    }
    st.residual = match->residual;

    // Blocks: t[j][i] = amplitudes of lead j's outgoing modes for lead i's incoming ones.
    const std::size_t L = leads.size();
    st.t.assign(L, std::vector<MatrixXc>(L));
    for (std::size_t i = 0; i < L; ++i) {
        const Eigen::Index nin = leads[i].in0.cols();
        st.vc.push_back(std::move(match->vc[i]));
        for (std::size_t j = 0; j < L; ++j) {
            const Eigen::Index nout = leads[j].n_out;
            MatrixXc block = std::move(match->amp[j][i]);
            for (Eigen::Index m = 0; m < nin; ++m)
                for (Eigen::Index n = 0; n < nout; ++n)
                    block(n, m) *= std::sqrt(std::abs(leads[j].vt[n] / leads[i].vr[m]));
            st.t[j][i] = std::move(block);
        }
    }
    for (MatchLead& lead : leads) {
        st.k_out.push_back(lead.kt);
        st.v_out.push_back(lead.out0.leftCols(lead.n_out));
        st.k_in.push_back(lead.kr);
        st.v_in.push_back(lead.in0);
    }

    // Next to an energy where a lead's Bloch factors meet the modes that meet are slow and
    // the device's Green's function large: the states keep what the leads' self-energies and
    // G leave of their digits. Checked against what must hold: every incoming mode's flux
    // goes somewhere (sum over j, n of |t[j][i][n, m]|^2 = 1), and the pairs' T (a route of
    // its own) is the sum of their |t|^2.
    bool beside = false;
    for (const MatchLead& lead : leads) beside = beside || lead.beside;
    if (beside) {
        double defect = 0.0;
        for (std::size_t i = 0; i < L; ++i)
            for (Eigen::Index m = 0; m < st.t[0][i].cols(); ++m) {
                double flux = 0.0;
                for (std::size_t j = 0; j < L; ++j) flux += st.t[j][i].col(m).squaredNorm();
                defect = std::max(defect, std::abs(flux - 1.0));
            }
        py::object sigma = call(self, "calculate_sigma", tp, s, q, energy);
        const auto near = sigma_error(sigma);
        if (near) {
            double accuracy = 10.0 * defect;
            py::object pairs = self.attr("lead_pairs");
            if (!pairs.is_none()) {
                std::vector<std::pair<std::int64_t, std::int64_t>> lp;
                for (py::handle pair : pairs) lp.push_back(lead_pair(pair, lp.size(), nlead));
                py::object t_pairs;
                {
                    // (T's own accuracy statement is the transmission's, not the states')
                    py::module_ warnings = py::module_::import("warnings");
                    py::object guard = warnings.attr("catch_warnings")();
                    guard.attr("__enter__")();
                    warnings.attr("simplefilter")("ignore");
                    try {
                        t_pairs = call(self, "calculate_transmission", tp, s, q, energy);
                    } catch (...) {
                        guard.attr("__exit__")(py::none(), py::none(), py::none());
                        throw;
                    }
                    guard.attr("__exit__")(py::none(), py::none(), py::none());
                }
                auto tv = t_pairs.cast<py::array_t<double>>();
                for (std::size_t p = 0; p < lp.size() && static_cast<py::ssize_t>(p) < tv.size(); ++p) {
                    const auto [i1, i2] = lp[p];
                    const double t = st.t[static_cast<std::size_t>(i2)][static_cast<std::size_t>(i1)].squaredNorm();
                    accuracy = std::max(accuracy, 10.0 * std::abs(t - tv.data()[p]) / std::max(1.0, tv.data()[p]));
                }
            }
            state_accuracy("central_scattering_states", energy, *near, accuracy);
        }
    }
    // The quality of the match, kept on the object and worth a warning when poor.
    self.attr("scattering_residual") = float_vector(st.residual);
    if (st.residual.size() > 0 && st.residual.maxCoeff() > residual_warning) {
        std::ostringstream msg;
        msg << "central_scattering_states: the lead modes do not match the central region at " << at
            << ": largest relative residual " << st.residual.maxCoeff()
            << " (the matching system is singular and an incoming mode lies outside its range)";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.str().c_str(), 1) < 0) throw py::error_already_set();
    }
    return st;
}

py::tuple scattering_tuple(const ScatteringStates& st, bool incoming) {
    const auto L = static_cast<py::ssize_t>(st.t.size());
    std::vector<py::array> t, vc, k, vl, kin, vin;
    for (py::ssize_t j = 0; j < L; ++j)
        for (py::ssize_t i = 0; i < L; ++i)
            t.push_back(kovra::py::to_numpy(st.t[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)]));
    for (py::ssize_t l = 0; l < L; ++l) {
        const auto u = static_cast<std::size_t>(l);
        k.push_back(complex_row(st.k_out[u]));
        vl.push_back(kovra::py::to_numpy(st.v_out[u]));
        kin.push_back(complex_row(st.k_in[u]));
        vin.push_back(kovra::py::to_numpy(st.v_in[u]));
    }
    // (vc, the largest: where every lead's block has one shape, written straight into the
    // stacked array, as numpy would give it)
    py::object vc_all;
    bool regular = L > 0;
    for (py::ssize_t l = 1; regular && l < L; ++l)
        regular = st.vc[static_cast<std::size_t>(l)].rows() == st.vc[0].rows() &&
                  st.vc[static_cast<std::size_t>(l)].cols() == st.vc[0].cols();
    if (regular) {
        const py::ssize_t rows = st.vc[0].rows(), cols = st.vc[0].cols();
        py::array_t<cdouble> all({L, rows, cols});
        for (py::ssize_t l = 0; l < L; ++l)
            std::copy_n(st.vc[static_cast<std::size_t>(l)].data(), rows * cols, all.mutable_data() + l * rows * cols);
        vc_all = std::move(all);
    } else {
        for (const RowsXc& block : st.vc) vc.push_back(kovra::py::to_numpy(block));
        vc_all = stack(vc, {L});
    }
    py::tuple out = py::make_tuple(stack(t, {L, L}), vc_all, stack(k, {L}), stack(vl, {L}));
    if (!incoming) return out;
    return py::make_tuple(out[0], out[1], out[2], out[3], stack(kin, {L}), stack(vin, {L}));
}

py::object stack_by_lead(const std::vector<py::array>& entries, const std::vector<py::ssize_t>& lead_shape) {
    return stack(entries, lead_shape);
}

void bind_central_scattering_states(py::object& cls) {
    kovra::py::add_method(cls, "central_scattering_states", &central_scattering_states, py::arg("tp"),
                          py::arg("energy"), py::arg("s"), py::arg("q"), R"doc(
Scattering states of the device at `energy` (eV), spin s, k-point q, by matching the
modes of every lead (solved at E - tp.bias[i]) to the central region for all incoming
modes at once.

The unknowns are the coefficients on the inner central orbitals tp.inner_mol_index and,
per lead, the amplitudes of its outgoing propagating modes and of its modes that decay
outward; the equations are the rows of H - E S (tp.hsd, buffers included) at those
orbitals and at each lead's outermost device layer tp.lead_layer_index[i][-1], which
must couple only to the inner orbitals and the lead. The system is square and the
match exact. Where those orbitals are the whole device of tp.hsd, each lead's outgoing
solutions are independent on its outermost layer and the layered solves give the
Green's function G, the states are G(., E_i) x_i, x_i the incoming modes' source on
lead i's outermost layer (one layered sweep for all leads, no dense matrix; at a real
energy the leads' self-energies are those of calculate_sigma, and each outgoing mode's
amplitude is its flux against the wave in the lead, the decaying modes never formed);
else (a state of the device or of a semi-infinite lead at the energy) the matching system is
solved densely, in one least-squares solve (the minimum-norm solution where it is
singular). Group velocities v = dE/d(2 pi k) come from the modes at E (their flux,
no second energy): outgoing modes have v > 0, incoming ones v < 0. Energy and biases
are taken in double precision whatever their type.

Returns (t, vc, k, vl):
    t[j][i]  (n_out_j x n_in_i) flux-normalised amplitudes of lead j's outgoing modes in
             the scattering states of lead i's incoming modes (times sqrt|v_out/v_in|);
             sum_j sum_n |t[j][i][n, m]|^2 = 1 for every incoming mode m
    vc[i]    (nc x n_in_i) central coefficients of those states
    k[l]     wave vectors of lead l's outgoing modes (rows of t[l][.])
    vl[l]    (nb_l x n_out_l) their coefficient vectors
Regular complex arrays when every lead agrees in its counts, else object arrays with
the same indexing. The relative residual |A x - b| / |b| of every incoming mode is kept
as self.scattering_residual (float64, in the column order of the blocks, lead after
lead); a residual above 1e-6 (a singular matching system whose range misses an incoming
mode: no scattering state exists) warns with a RuntimeWarning.

A NaN or infinite energy or bias, a lead of no orbitals, an energy on a band edge of a
lead, and a lead whose incoming and outgoing counts differ raise ValueError naming the
lead and the energy.)doc");
}

void bind_scattering_module_functions(py::module_& m) {
    m.def("_scattering_states", &scattering_states_with_incoming, py::arg("inspector"), py::arg("tp"),
          py::arg("energy"), py::arg("s"), py::arg("q"), R"doc(
central_scattering_states(tp, energy, s, q) of `inspector` with each lead's incoming modes
as well: (t, vc, k, vl, k_in, v_in), k_in[l] and v_in[l] in the column order of
t[.][l]. The mode-resolved transmission (cal_sstates) reads them through this name.)doc");
}

}  // namespace kovra::inspector
