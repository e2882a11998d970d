// Transport channels: eigen-channels of the scattering amplitudes of every lead pair,
// eigen-channels from lead 0 into lead 1 from the Green's function, and the
// transmission resolved by lead modes and spread over the lead orbitals.
//
// Every Hermitian matrix here is diagonalised by a Hermitian solver (orthonormal
// eigenvectors also within degenerate eigenvalues, so the channels add up to the
// transmission), and no result depends on the phases the mode solver gives its vectors.
#include "inspector.hpp"

#include "core/dense_lapack.hpp"
#include "pyutil/layered.hpp"
#include "core/gemm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <sstream>
#include <vector>

namespace kovra::inspector {

namespace {

constexpr double pi = 3.141592653589793238462643383279502884;

using kovra::py::unpack;

MatrixXc matrix_of(py::handle obj, const std::string& what) {
    py::array a = kovra::py::to_array(obj);
    if (a.ndim() != 2) throw py::value_error(what + ": expected a 2-D array");
    return kovra::py::complex_matrix(a, what);
}

Eigen::VectorXcd vector_of(py::handle obj, const std::string& what) {
    auto a = kovra::py::to_array<py::array_t<cdouble, py::array::c_style | py::array::forcecast>>(obj);
    if (a.ndim() != 1) throw py::value_error(what + ": expected a 1-D array");
    return Eigen::Map<const Eigen::VectorXcd>(a.data(), a.shape(0));
}

/// Eigen-decomposition of the Hermitian part of `h`: ascending eigenvalues, orthonormal
/// eigenvectors replacing `h`.
Eigen::VectorXd hermitian_eigen(MatrixXc& h, const char* what) {
    h = (0.5 * (h + h.adjoint())).eval();
    Eigen::VectorXd w;
    int info;
    {
        kovra::py::gil_release release;
        info = kovra::hermitian_eigen(h, w);
    }
    if (info != 0) kovra::py::raise_linalg_error(std::string(what) + ": the Hermitian eigensolver did not converge");
    return w;
}

MatrixXc product(const MatrixXc& a, const MatrixXc& b, Op opa = Op::N) {
    MatrixXc c;
    kovra::gemm<cdouble>(cdouble(1), a, opa, b, Op::N, cdouble(0), c);
    return c;
}

// ---- eigen-channels of the scattering amplitudes ------------------------------------------

py::tuple calculate_eigen_transport_channel(py::object self, py::object tp, py::object s, py::object q,
                                            py::object energy) {
    own_calculator(self, tp, "calculate_eigen_transport_channel");
    const std::vector<py::object> states = unpack(call(self, "central_scattering_states", tp, energy, s, q), 4);
    const py::object& t = states[0];
    const py::object& vc = states[1];
    const std::int64_t nlead = lead_count(tp);
    std::vector<py::array> weights, velocities, vectors;
    for (std::int64_t i = 0; i < nlead; ++i) {
        for (std::int64_t j = 0; j < nlead; ++j) {
            const std::string pair = "t[" + std::to_string(i) + "][" + std::to_string(j) + "]";
            const MatrixXc zeta = matrix_of(t[py::int_(i)][py::int_(j)], pair);
            // The central amplitudes of the pair's incoming lead j: their columns are
            // the rows of the eigenvectors.
            const MatrixXc central = matrix_of(vc[py::int_(j)], "vc[" + std::to_string(j) + "]");
            if (central.cols() != zeta.cols())
                throw py::value_error(pair + " has " + std::to_string(zeta.cols()) + " incoming modes, vc[" +
                                      std::to_string(j) + "] " + std::to_string(central.cols()));
            MatrixXc v = product(zeta, zeta, Op::C);
            Eigen::VectorXd w = v.size() > 0 ? hermitian_eigen(v, "calculate_eigen_transport_channel")
                                             : Eigen::VectorXd();
            // An eigen-transmission lies in [0, 1]: what rounding leaves beyond is cut (next to
            // an energy where a lead's factors meet, the states' stated accuracy covers it).
            w = w.cwiseMax(0.0).cwiseMin(1.0);
            // An entry for every pair, empty where lead j has no incoming mode, so that
            // [i][j] always names the pair.
            weights.push_back(kovra::py::to_numpy(Eigen::MatrixXcd(w.cast<cdouble>())).attr("reshape")(-1));
            velocities.push_back(kovra::py::to_numpy(v));
            vectors.push_back(kovra::py::to_numpy(MatrixXc(product(central, v))));
        }
    }
    return py::make_tuple(stack_by_lead(weights, {nlead, nlead}), stack_by_lead(velocities, {nlead, nlead}),
                          stack_by_lead(vectors, {nlead, nlead}));
}

// ---- eigen-channels from lead 0 into lead 1 -------------------------------------------------

/// The outermost layers' indices within nb basis functions (negative ones from the end),
/// IndexError for one beyond.
void check_layers(std::vector<std::vector<std::int64_t>>& layer, py::ssize_t nb) {
    for (std::size_t l = 0; l < layer.size(); ++l)
        for (std::int64_t& v : layer[l]) {
            if (v < -nb || v >= nb)
                kovra::py::raise_python(PyExc_IndexError, "get_left_channels: index " + std::to_string(v) +
                                                              " of lead " + std::to_string(l) +
                                                              "'s outermost layer is out of bounds for size " +
                                                              std::to_string(nb));
            if (v < 0) v += nb;
        }
}

py::tuple get_left_channels(py::object self, py::object tp, py::object energy, py::object s, py::object k) {
    own_calculator(self, tp, "get_left_channels");
    check_spin_k(tp, s, k, "get_left_channels");
    check_one_energy(energy, "get_left_channels", "");
    call(self, "reset_selfenergy", tp, s, k);
    py::object sigma = call(self, "calculate_sigma", tp, s, k, energy);
    py::object hsd = tp.attr("hsd");
    py::object ll_index = hsd.attr("S")[py::int_(0)].attr("ll_index");
    if (py::len(ll_index) < 2)
        kovra::py::raise_python(PyExc_IndexError,
                                "get_left_channels: the channels run from lead 0 into lead 1, but the device has " +
                                    std::to_string(py::len(ll_index)) +
                                    " lead: a device of one lead transmits nothing (its density of states is "
                                    "calculate_dos); give the model a second lead for channels");
    std::vector<std::vector<std::int64_t>> layer(2);
    std::vector<MatrixXc> gamma(2);
    for (int l = 0; l < 2; ++l) {
        const MatrixXc sig = matrix_of(sigma[py::int_(l)].attr("recover")(), "get_left_channels: sigma");
        auto a = kovra::py::to_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(
            ll_index[py::int_(l)][py::int_(-1)]);
        layer[static_cast<std::size_t>(l)].assign(a.data(), a.data() + a.size());
        if (sig.rows() != static_cast<Eigen::Index>(a.size()) || sig.cols() != sig.rows())
            throw py::value_error("get_left_channels: the self-energy of lead " + std::to_string(l) +
                                  " does not fit its outermost layer");
        gamma[static_cast<std::size_t>(l)] = cdouble(0, 1) * (sig - sig.adjoint());
    }

    // In the orthogonalised basis the channels are the eigenvectors of
    // M = 2 pi Ut^H S^-1/2 Gamma_R S^-1/2 Ut, Ut Ut^H = S^1/2 G Gamma_L G^H S^1/2 / 2 pi.
    // With Gamma_L = W W^H every such Ut is S^1/2 G W Q / sqrt(2 pi), Q unitary: M is
    // unitarily similar to M0 = (G W)^H Gamma_R (G W) (rank <= the layer of lead 0), the
    // eigen-transmissions are M0's eigenvalues, and the channel vectors in the
    // non-orthogonal basis, S^-1/2 Ut C, are G W C0 / sqrt(2 pi) with C0 M0's eigenvectors.
    // The overlap cancels, and of G only G W enters: W's few columns (lead 0's open
    // channels) carried through the layers by one sweep.
    // Gamma_L vanishes outside the rows and columns its lead couples through: W from the
    // block on them, of Gamma_L's numerical rank (the pivoted Cholesky factor, stopped at
    // pivots of n eps of its largest diagonal entry: the rest is rounding, whose channels
    // transmit nothing beyond rounding; any W serves, the channels being those of M0).
    std::vector<Eigen::Index> support;
    {
        // (one pass in column order: a row of a column-ordered block is read a cache line
        // an entry)
        const MatrixXc& g0 = gamma[0];
        std::vector<char> on(static_cast<std::size_t>(g0.rows()), 0);
        for (Eigen::Index c = 0; c < g0.cols(); ++c)
            for (Eigen::Index r = 0; r < g0.rows(); ++r)
                if (g0(r, c) != cdouble(0)) on[static_cast<std::size_t>(r)] = on[static_cast<std::size_t>(c)] = 1;
        for (Eigen::Index c = 0; c < g0.rows(); ++c)
            if (on[static_cast<std::size_t>(c)]) support.push_back(c);
    }
    MatrixXc u = gamma[0](support, support), factor;
    const double largest = u.size() ? u.diagonal().real().maxCoeff() : 0.0;
    if (kovra::semidefinite_factor(u, largest * static_cast<double>(u.rows()) * std::numeric_limits<double>::epsilon(),
                                   factor) < 0)
        throw std::logic_error("get_left_channels: zpstrf refused its arguments");
    const Eigen::Index r = factor.cols();
    MatrixXc w = MatrixXc::Zero(gamma[0].rows(), r);
    for (Eigen::Index c = 0; c < r; ++c)
        for (std::size_t a = 0; a < support.size(); ++a) w(support[a], c) = factor(static_cast<Eigen::Index>(a), c);

    // G W C0 and M0's eigenvalues from one sweep that carries W (tp.hsd._lead_channels),
    // else G W from G's columns at lead 0's outermost layer (tp.hsd._lead_green_column) or
    // from the whole inverse. Next to an energy where a lead's Bloch factors meet, the
    // accuracy stated below reads the largest entry of G: its columns are formed there.
    const auto near = sigma_error(sigma);
    MatrixXc G;
    py::ssize_t nb = -1;
    py::array v_in;
    Eigen::VectorXd t_n;
    py::object orbitals = py::hasattr(hsd, "G") ? py::getattr(hsd.attr("G"), "nb", py::none()) : py::none();
    if (!near && py::hasattr(hsd, "_lead_channels") && !orbitals.is_none()) {
        call(self, "reset_green_function", tp, s, k);
        const auto all = py::cast<py::ssize_t>(orbitals);
        // nb x nb, of which the sweep writes the r columns of the channels (G W C / sqrt(2 pi))
        // straight in: untouched memory beyond them (a wide device's zeros cost nothing).
        py::array into = kovra::py::untouched_zeros(py::dtype::of<cdouble>(), all, all);
        py::object got = hsd.attr("_lead_channels")(energy, sigma, py::int_(0), kovra::py::to_numpy(w), py::int_(1),
                                                    kovra::py::to_numpy(gamma[1]), py::arg("out") = into,
                                                    py::arg("factor") = 1.0 / std::sqrt(2.0 * pi));
        if (!got.is_none()) {
            const std::vector<py::object> parts = unpack(got, 2);
            auto tau = kovra::py::to_array<py::array_t<double, py::array::c_style | py::array::forcecast>>(parts[0]);
            const auto written = kovra::py::to_array(parts[1]);
            if (written.ndim() != 2 || written.shape(1) != r || tau.size() != r)
                throw py::value_error("get_left_channels: _lead_channels gave " + std::to_string(tau.size()) +
                                      " channels for " + std::to_string(r) + " columns");
            nb = all;
            check_layers(layer, nb);
            t_n = Eigen::VectorXd::Zero(nb);
            // An eigen-transmission lies in [0, 1]: what rounding leaves beyond is cut.
            for (Eigen::Index n = 0; n < r; ++n) t_n[n] = std::min(1.0, std::max(0.0, tau.data()[n]));
            v_in = into;
        }
    }
    if (nb < 0) {
        bool whole = false;
        if (py::hasattr(hsd, "_lead_green_column")) {
            call(self, "reset_green_function", tp, s, k);
            G = matrix_of(hsd.attr("_lead_green_column")(energy, sigma, py::int_(0)), "get_left_channels: G(., E_0)");
            nb = G.rows();
        } else {
            py::object gr =
                self.attr("calculate_green_function_of_k_point")(tp, s, k, energy, sigma, py::arg("full") = true);
            G = matrix_of(gr, "get_left_channels: G");
            if (G.rows() != G.cols()) throw py::value_error("get_left_channels: G is not square");
            nb = G.cols();
        }
        whole = G.cols() == nb;  // the whole inverse, else lead 0's columns in order
        check_layers(layer, nb);
        const std::vector<std::int64_t>& left = layer[0];
        const std::vector<std::int64_t>& right = layer[1];
        if (!whole && G.cols() != static_cast<Eigen::Index>(left.size()))
            throw py::value_error("get_left_channels: G(., E_0) does not fit lead 0's outermost layer");
        MatrixXc g_left(nb, static_cast<Eigen::Index>(left.size()));
        for (std::size_t c = 0; c < left.size(); ++c)
            g_left.col(static_cast<Eigen::Index>(c)) = G.col(whole ? left[c] : static_cast<Eigen::Index>(c));
        const MatrixXc gw = product(g_left, w);
        t_n = Eigen::VectorXd::Zero(nb);
        v_in = kovra::py::untouched_zeros(py::dtype::of<cdouble>(), nb, nb);
        if (r > 0) {
            MatrixXc gw_right(static_cast<Eigen::Index>(right.size()), r);
            for (std::size_t p = 0; p < right.size(); ++p)
                gw_right.row(static_cast<Eigen::Index>(p)) = gw.row(right[p]);
            MatrixXc m0 = product(gw_right, product(gamma[1], gw_right), Op::C);
            // An eigen-transmission lies in [0, 1]: what rounding leaves beyond is cut.
            const Eigen::VectorXd tau = hermitian_eigen(m0, "get_left_channels").cwiseMax(0.0).cwiseMin(1.0);
            std::vector<Eigen::Index> order(static_cast<std::size_t>(r));
            std::iota(order.begin(), order.end(), Eigen::Index(0));
            std::stable_sort(order.begin(), order.end(),
                             [&](Eigen::Index a, Eigen::Index b) { return tau[a] > tau[b]; });
            MatrixXc c0(r, r);
            for (Eigen::Index n = 0; n < r; ++n) {
                t_n[n] = tau[order[static_cast<std::size_t>(n)]];
                c0.col(n) = m0.col(order[static_cast<std::size_t>(n)]);
            }
            Eigen::Map<MatrixXc>(static_cast<cdouble*>(v_in.mutable_data()), nb, nb).leftCols(r) =
                product(gw, c0) / std::sqrt(2.0 * pi);
        }
    }
    // Next to an energy where a lead's Bloch factors meet: what the self-energies' error and
    // G leave, checked against the pair's T (a route of its own), which the channels sum to.
    // There Gamma_L's rounding, as large as its smallest true eigenvalues, passes through G
    // (as large as one over the modes' velocity) as channels of its own: no more channels
    // than both leads have open are kept, the most transmitting.
    if (near) {
        const cdouble e = py::cast<cdouble>(energy);
        const auto open_left = open_channels(self, tp, 0, s, k, e, sigma[py::int_(0)]);
        const auto open_right = open_channels(self, tp, 1, s, k, e, sigma[py::int_(1)]);
        if (open_left && open_right)
            for (Eigen::Index n = std::min(*open_left, *open_right); n < t_n.size(); ++n) t_n[n] = 0.0;
        double accuracy = near->transmission_accuracy(G.size() ? G.cwiseAbs().maxCoeff() : 0.0, false);
        const std::vector<std::pair<std::int64_t, std::int64_t>> pair{{0, 1}};
        py::module_ warnings = py::module_::import("warnings");
        py::object guard = warnings.attr("catch_warnings")();
        guard.attr("__enter__")();
        warnings.attr("simplefilter")("ignore");
        double t = 0.0;
        try {
            t = transmission_at(self, tp, energy, sigma, pair).at(0);
        } catch (...) {
            guard.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        accuracy = std::max(accuracy, 10.0 * std::abs(t_n.sum() - t) / std::max(1.0, t));
        state_accuracy("get_left_channels", energy, *near, accuracy);
    }
    return py::make_tuple(float_vector(t_n), v_in);
}

// ---- mode-resolved transmission ----------------------------------------------------------

/// Weights of each mode (column of `vectors`, wave vector k[m]) on the orbitals of one
/// principal layer: Re(conj(v) o S(k) v) with the negative entries set to zero, divided
/// by their sum. Phase-free: a mode times e^{i phi} has the same weights.
MatrixXc mode_weights(const MatrixXc& s00, const MatrixXc& s01, const Eigen::VectorXcd& k, const MatrixXc& vectors,
                      const std::string& what) {
    MatrixXc out(vectors.rows(), vectors.cols());
    for (Eigen::Index m = 0; m < vectors.cols(); ++m) {
        const MatrixXc sk = kovra::leads::bloch_sum(s00, s01, k[m]);
        const Eigen::VectorXcd sv = sk * vectors.col(m);
        Eigen::VectorXd w = (vectors.col(m).conjugate().cwiseProduct(sv)).real();
        w = w.cwiseMax(0.0);
        const double sum = w.sum();
        if (!(sum > 0))
            throw py::value_error(what + ": mode " + std::to_string(m) + " has no weight on the lead's orbitals");
        out.col(m) = (w / sum).cast<cdouble>();
    }
    return out;
}

py::tuple cal_sstates(py::object self, py::object tp, py::object energies, py::object s, py::object q) {
    own_calculator(self, tp, "cal_sstates");
    py::module_ np = py::module_::import("numpy");
    {
        py::list walk;
        for (const py::object& e : energy_list(energies, "cal_sstates")) walk.append(e);
        energies = walk;
    }
    // The real parts of a complex array are a strided view: one contiguous copy.
    auto e_real = kovra::py::to_array<py::array_t<double, py::array::c_style | py::array::forcecast>>(
        np.attr("real")(energies));
    {
        // The modes are taken at the real parts (energy_list refused those below the axis).
        auto e_imag = kovra::py::to_array<py::array_t<double, py::array::c_style | py::array::forcecast>>(
            np.attr("imag")(energies));
        for (py::ssize_t n = 0; n < e_imag.size(); ++n)
            if (e_imag.data()[n] != 0.0) {
                const std::string msg =
                    "cal_sstates: energies[" + std::to_string(n) + "] = " +
                    energy_text(cdouble(e_real.data()[n], e_imag.data()[n])) +
                    " is not real: the scattering states are taken at the real part of every energy (here " +
                    energy_text(e_real.data()[n]) + "), where the transmission of that complex energy differs";
                if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) != 0) throw py::error_already_set();
                break;
            }
    }
    const py::ssize_t ne = e_real.shape(0);
    const std::int64_t nlead = lead_count(tp);
    const auto L = static_cast<std::size_t>(nlead);
    std::vector<Eigen::Index> nb(L);
    for (std::size_t l = 0; l < L; ++l)
        nb[l] = static_cast<Eigen::Index>(integer(tp.attr("nblead")[py::int_(l)], "tp.nblead[l]"));
    py::array_t<double> t_all({ne, static_cast<py::ssize_t>(nlead), static_cast<py::ssize_t>(nlead)});
    std::fill_n(t_all.mutable_data(), t_all.size(), 0.0);
    // Blocks [i][j] as nb_i x nb_j x ne, energy fastest.
    std::vector<std::vector<py::array_t<double>>> blocks(L);
    for (std::size_t i = 0; i < L; ++i)
        for (std::size_t j = 0; j < L; ++j) {
            py::array_t<double> b({static_cast<py::ssize_t>(nb[i]), static_cast<py::ssize_t>(nb[j]), ne});
            std::fill_n(b.mutable_data(), b.size(), 0.0);
            blocks[i].push_back(b);
        }
    py::object solve = name("_scattering_states");
    for (py::ssize_t n = 0; n < ne; ++n) {
        const double energy = e_real.data()[n];
        const std::vector<py::object> r = unpack(solve(self, tp, py::float_(energy), s, q), 6);
        const py::object &t = r[0], &k_out = r[2], &v_out = r[3], &k_in = r[4], &v_in = r[5];
        std::vector<MatrixXc> w_out(L), w_in(L);
        for (std::size_t l = 0; l < L; ++l) {
            py::int_ li(l);
            const std::string what = "cal_sstates: lead " + std::to_string(l) + " at E = " + std::to_string(energy);
            const MatrixXc s00 = matrix_of(tp.attr("lead_hsd")[li].attr("S")[q].attr("recover")(), what + ", S00");
            const MatrixXc s01 =
                matrix_of(tp.attr("lead_couple_hsd")[li].attr("S")[q].attr("recover")(), what + ", S01");
            for (auto [kk, vv, out, kind] :
                 {std::tuple(k_out, v_out, &w_out[l], "outgoing"), std::tuple(k_in, v_in, &w_in[l], "incoming")}) {
                const Eigen::VectorXcd kv = vector_of(kk[li], what);
                const MatrixXc vec = matrix_of(vv[li], what);
                if (vec.cols() != kv.size() || vec.rows() != nb[l] || s00.rows() != nb[l] || s01.rows() != nb[l])
                    throw py::value_error(what + ": " + kind + " modes, vectors and overlap blocks do not fit " +
                                          std::to_string(nb[l]) + " orbitals");
                *out = mode_weights(s00, s01, kv, vec, what + ", " + kind);
            }
        }
        for (std::size_t i = 0; i < L; ++i) {
            for (std::size_t j = 0; j < L; ++j) {
                const MatrixXc t0 = matrix_of(t[py::int_(i)][py::int_(j)], "cal_sstates: t");
                if (t0.rows() != w_out[i].cols() || t0.cols() != w_in[j].cols())
                    kovra::py::raise_python(PyExc_IndexError,
                                            "cal_sstates: t[" + std::to_string(i) + "][" + std::to_string(j) +
                                                "] does not fit the outgoing modes of lead " + std::to_string(i) +
                                                " and the incoming modes of lead " + std::to_string(j));
                // The transmission of the pair summed over its modes (the trace of
                // t0^H t0), spread over lead i's orbitals by the outgoing modes' weights
                // and over lead j's by the incoming modes'.
                const MatrixXc p = t0.cwiseAbs2().cast<cdouble>();
                t_all.mutable_at(n, static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(j)) = p.real().sum();
                if (p.size() == 0) continue;
                const Eigen::MatrixXd spread = (w_out[i] * p * w_in[j].transpose()).real();
                double* b = blocks[i][j].mutable_data();
                for (Eigen::Index a = 0; a < spread.rows(); ++a)
                    for (Eigen::Index c = 0; c < spread.cols(); ++c) b[(a * spread.cols() + c) * ne + n] += spread(a, c);
            }
        }
    }
    std::vector<py::array> flat;
    for (std::size_t i = 0; i < L; ++i)
        for (std::size_t j = 0; j < L; ++j) flat.push_back(blocks[i][j]);
    return py::make_tuple(stack_by_lead(flat, {nlead, nlead}), t_all);
}

}  // namespace

void bind_calculate_eigen_transport_channel(py::object& cls) {
    kovra::py::add_method(cls, "calculate_eigen_transport_channel", &calculate_eigen_transport_channel,
                          py::arg("tp"), py::arg("s"), py::arg("q"), py::arg("energy"), R"doc(
Eigen-channels of the scattering amplitudes of every lead pair at `energy` (eV), spin s,
k-point q, from (t, vc, k, vl) = central_scattering_states(tp, energy, s, q).

For the pair [i][j] (i the lead the wave goes into, j the one it comes from) with
zeta = t[i][j]: the eigenvalues of zeta^H zeta (the channels' transmissions, complex
dtype, ascending as the Hermitian eigensolver gives them), its orthonormal eigenvectors
(n_in_j x n_in_j) and the channels' central-region vectors vc[j] . eigenvectors
(nc x n_in_j). Returns (weights, velocities, vectors), each indexed [i][j] for every pair:
regular arrays [L, L, ...] when all pairs have one shape, else object arrays [L, L]; a
lead j without incoming modes gives entries of shapes (0,), (0, 0) and (nc, 0).)doc");
}

void bind_get_left_channels(py::object& cls) {
    kovra::py::add_method(cls, "get_left_channels", &get_left_channels, py::arg("tp"), py::arg("energy"),
                          py::arg("s"), py::arg("k"), R"doc(
Transmission eigen-channels from lead 0 into lead 1 at `energy` (eV), spin s, k-point k.

G is the retarded Green's function of the layered region (the self-energies of every
lead in it: further leads absorb); only its columns at lead 0's outermost layer enter,
from one layered sweep (tp.hsd._lead_green_column; the whole inverse,
calculate_green_function_of_k_point with full=True, only for a container without it,
and no square root of the whole overlap either way: see below), Gamma_L and
Gamma_R the broadenings of leads 0 and 1 on their outermost layers. The channels are
those of the transmission matrix in the Loewdin-orthogonalised basis, 2 pi Ut^H
S^-1/2 Gamma_R S^-1/2 Ut with Ut Ut^H = S^1/2 G Gamma_L G^H S^1/2 / 2 pi; Hermitian
solvers throughout, so degenerate channels stay orthogonal and sum(T_n) is the Caroli
transmission Tr[Gamma_L G^H Gamma_R G].

Returns (T_n, v_in): T_n the nb eigen-transmissions (float64, descending; beyond the
size of lead 0's layer they are 0), v_in (nb x nb, complex) column n the channel of
T_n[n] in the non-orthogonal basis, S^-1/2 Ut c_n, not normalised further (columns of
zero channels are zero). Fewer than two leads raise IndexError.)doc");
}

void bind_cal_sstates(py::object& cls) {
    kovra::py::add_method(cls, "cal_sstates", &cal_sstates, py::arg("tp"), py::arg("energies"), py::arg("s"),
                          py::arg("q"), R"doc(
Transmission resolved by lead modes for a list of energies (their real parts, eV, with a
RuntimeWarning where one is not real), spin s, k-point q: one scattering solve
(central_scattering_states) per energy. `energies` is
a number (one energy), a list or a 1-D array (TypeError saying what to pass otherwise).

Returns (t_lead_all, t_all):
    t_all[n, i, j]      sum over the pair's modes of |t0[m1, m2]|^2, t0 = t[i][j] at
                        energy n: the transmission from lead j into lead i (reflection
                        for i = j); float64, shape (ne, L, L)
    t_lead_all[i][j]    (nb_i x nb_j x ne, float64) every |t0[m1, m2]|^2 spread over the
                        orbitals of one principal layer of lead i (rows) and of lead j
                        (columns): the outer product of the weights of lead i's outgoing
                        mode m1 and of lead j's incoming mode m2, w = Re(conj(v) o S(k) v)
                        with negative entries set to 0, normalised to sum 1 (S(k) the
                        lead's overlap Bloch sum at the mode's wave vector). Each block of
                        energy n sums to t_all[n, i, j]. One array (L, L, nb, nb, ne) when
                        every lead has nb orbitals, else an object array [L, L] of blocks.
Neither depends on the phases of the mode vectors.)doc");
}

}  // namespace kovra::inspector
