// The self-consistent photon loop, the densities of states and currents of its final
// state, the result arrays, the result file, the plots and the spectral relation test.
#include "kernels.hpp"

#include "core/small_dense.hpp"
#include "pyutil/atomic_write.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/progress.hpp"
#include "pyutil/safe_pickle.hpp"
#include "pyutil/stored_arrays.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <numeric>
#include <sstream>
#include <utility>

namespace kovra::photoiter {

namespace ps = kovra::photon_scf;

namespace {

/// The base-10 logarithm as the log prints it: the shortest repr of the double, cut to
/// four characters (-inf, nan and 2.30 for 200 come out as such).
std::string log_text(double x) {
    const std::string r = py::repr(py::float_(std::log10(x)));
    return r.substr(0, 4);
}

/// Sum of |a - b| over the elements (sqrt(re^2 + im^2): hypot's overflow guard is not
/// needed for Green's functions and costs more than the rest of the sum).
double abs_sum(const CMatrix& a, const CMatrix& b) {
    if (kovra::small_dense::available()) return kovra::small_dense::moduli_sum(a.size(), a.data(), b.data());
    const cdouble* pa = a.data();
    const cdouble* pb = b.data();
    double s = 0;
    for (Eigen::Index i = 0; i < a.size(); ++i) {
        const double re = pa[i].real() - pb[i].real(), im = pa[i].imag() - pb[i].imag();
        s += std::sqrt(re * re + im * im);
    }
    return s;
}

/// A lead pair's two lead indices.
std::pair<std::size_t, std::size_t> pair_of(py::handle pair, std::size_t nl) {
    auto items = kovra::py::unpack(pair, 2);
    const long long a = kovra::py::as_index(items[0], "lead_pairs"), b = kovra::py::as_index(items[1], "lead_pairs");
    if (a < 0 || b < 0 || a >= static_cast<long long>(nl) || b >= static_cast<long long>(nl))
        raise_value_error("lead_pairs: lead index outside 0.." + std::to_string(nl - 1));
    return {static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
}

/// What the densities and currents need besides the per-energy matrices.
struct Results {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    cdouble de;
    /// Per-orbital densities [nb] of energy i and the energy's share of every pair current.
    void energy(const Context& ctx, cdouble e, const CMatrix& gr, const CMatrix& gl, const CMatrix& gg,
                const std::vector<CMatrix>& sigma, double* dos, double* odos, double* uodos, double* current) const {
        ps::densities(gr, gl, gg, ctx.st_mat, dos, odos, uodos);
        if (pairs.empty()) return;
        std::vector<cdouble> lead_term(sigma.size());
        std::vector<bool> done(sigma.size(), false);
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            for (std::size_t l : {pairs[p].first, pairs[p].second}) {
                if (done[l]) continue;
                const CMatrix gamma = ps::gamma(sigma[l]);
                const cdouble f = ps::fermi((e - ctx.mu[l]) / ctx.kt);
                lead_term[l] = ps::block_trace(ctx.lead_index[l], gamma, gl) +
                               f * ps::block_trace_spectral(ctx.lead_index[l], gamma, gr);
                done[l] = true;
            }
            const cdouble cur = lead_term[pairs[p].first] - lead_term[pairs[p].second];
            current[p] += (cdouble(0, 0.5) * de * cur).real();
        }
    }
};

Results results_setup(py::object self, const Context& ctx) {
    Results r;
    for (py::handle p : self.attr("lead_pairs")) r.pairs.push_back(pair_of(p, ctx.lead_index.size()));
    r.de = as_complex(self.attr("dE"), "dE");
    return r;
}

/// The pair currents from per-grid-energy contributions [energy][pair] summed over the
/// energy communicator: added in grid order, so every split gives the same numbers.
py::array_t<double> grid_ordered_sum(const double* contributions, long long energies, std::size_t pairs,
                                     double hartree) {
    py::array_t<double> out(static_cast<py::ssize_t>(pairs));
    for (std::size_t p = 0; p < pairs; ++p) {
        double sum = 0;
        for (long long m = 0; m < energies; ++m) sum += contributions[static_cast<std::size_t>(m) * pairs + p];
        out.mutable_at(p) = sum * hartree;
    }
    return out;
}

py::object records_array(const Module& mod, py::handle record) {
    // A list of equal rows becomes [rows, columns]; an empty list an empty 1-D array.
    return mod.np().attr("array")(record, "float64");
}

/// This process's energies (positions in my_energies) in ascending order. my_energies
/// runs group after group, a photon energy apart within a group; `global` is each one's
/// place in the ascending whole grid.
std::vector<std::size_t> ascending_order(const Grid& grid) {
    std::vector<std::size_t> order(grid.energies.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return grid.global[a] < grid.global[b]; });
    return order;
}

py::array_t<double> ascending_row(const std::vector<double>& row, const std::vector<std::size_t>& order) {
    py::array_t<double> out(static_cast<py::ssize_t>(row.size()));
    for (std::size_t j = 0; j < order.size(); ++j) out.mutable_at(static_cast<py::ssize_t>(j)) = row[order[j]];
    return out;
}

}  // namespace

// ---- loop --------------------------------------------------------------------------------

void reset_selfenergies(py::object self, py::object s, py::object k) {
    const long long nl = kovra::py::as_index(self.attr("lead_num"), "lead_num");
    py::object ses = self.attr("selfenergies");
    for (long long l = 0; l < nl; ++l) {
        py::object se = ses[py::int_(l)];
        se.attr("s") = s;
        se.attr("pk") = k;
    }
}

void photonic_scf(py::object self) {
    self.attr("initialize_result_data")();
    const long long ns = kovra::py::as_index(self.attr("my_nspins"), "my_nspins");
    const long long nk = kovra::py::as_index(self.attr("my_npk"), "my_npk");
    for (long long s = 0; s < ns; ++s)
        for (long long k = 0; k < nk; ++k) {
            self.attr("photonic_scf_over_sk")(s, k);
            self.attr("save_sk_result")(s, k);
        }
}

namespace {

/// Sum of |x| over `len` values.
double moduli(const cdouble* x, Eigen::Index len) {
    if (kovra::small_dense::available()) return kovra::small_dense::moduli_sum(len, x, nullptr);
    double sum = 0;
    for (Eigen::Index i = 0; i < len; ++i) sum += std::sqrt(x[i].real() * x[i].real() + x[i].imag() * x[i].imag());
    return sum;
}

/// The matrices as a list of new numpy arrays, each C++ matrix freed once copied (the
/// two copies of the per-energy matrices never coexist whole).
py::list hand_over(std::vector<CMatrix>& ms) {
    py::list out;
    for (auto& m : ms) {
        out.append(to_numpy_c(m));
        m.resize(0, 0);
    }
    return out;
}

}  // namespace

void photonic_scf_over_sk(const Module& mod, py::object self, py::object s, py::object k) {
    py::object comm = self.attr("energy_comm");
    const bool root = kovra::py::as_index(comm.attr("rank"), "energy_comm.rank") == 0;
    reset_energy_matrices(self);
    self.attr("reset_selfenergies")(s, k);
    Grid grid(self);
    const std::size_t n = grid.energies.size();
    Sweeps sw(mod, self);
    Results res;
    py::array_t<cdouble> sr;  // photon_retarded_selfenergies [local energy, nbscat, nbscat]
    // First pass: photon-free Gr, G<, G> and the photon self-energies built from them.
    std::exception_ptr error = kovra::py::attempt([&] {
        sw.ctx.load_lead_index();
        sw.ctx.load_sh(s, k);
        sw.ctx.load_fermi();
        sw.ctx.load_coupling(k);
        res = results_setup(self, sw.ctx);
        sw.load_leads(self, grid);
        sw.retarded(grid, nullptr);
        sw.keldysh_green(grid, false);
        sw.photon_keldysh(grid);
        const auto nb = static_cast<py::ssize_t>(sw.ctx.nb);
        sr = py::array_t<cdouble>({static_cast<py::ssize_t>(n), nb, nb});
    });
    kovra::py::agree_on_failure(comm, error, "photonic_scf_over_sk, first pass");
    const Layout layout(comm, grid, !sw.ctx.m_zero);
    sw.retarded_photon(comm, layout, grid, sr.mutable_data());
    // The matrices stay in C++ while the loop runs; the lists get them when it ends,
    // however it ends.
    auto hand_over_all = [&] {
        self.attr("retarded_greenfunctions") = hand_over(sw.gr);
        self.attr("photon_keldysh_greenfunctions") = py::list(py::make_tuple(hand_over(sw.gk[0]), hand_over(sw.gk[1])));
        self.attr("photon_keldysh_selfenergies") = py::list(py::make_tuple(hand_over(sw.sk[0]), hand_over(sw.sk[1])));
        if (!sw.old[0].empty())
            self.attr("old_photon_keldysh_greenfunctions") =
                py::list(py::make_tuple(hand_over(sw.old[0]), hand_over(sw.old[1])));
    };
    {
        py::list placeholders[2];
        for (std::size_t i = 0; i < n; ++i) placeholders[0].append(py::none()), placeholders[1].append(py::none());
        self.attr("old_photon_keldysh_greenfunctions") = py::list(py::make_tuple(placeholders[0], placeholders[1]));
    }
    self.attr("photon_retarded_selfenergies") = sr;
    self.attr("sc_matrices_initialized") = true;
    try {
        // The records hold each step's row over this process's energies in ascending order
        // (the loop's own order runs group after group): a row then plots against its
        // energies as they rise, and on one process its columns are those of `energies`.
        const std::vector<std::size_t> ascending = ascending_order(grid);
        // Each process mixes its own energies; the mixer's inner products run over the whole
        // grid in one order (the processes' energies in rank order), so the mixed values do
        // not depend on the number of processes.
        py::object mixer = mod.m.attr("BroydenMixer")(self.attr("mixer_beta"));
        mixer.attr("mixer").attr("comm") = comm;
        self.attr("mixer") = mixer;
        py::list dos, odos, uodos, currents;
        for (const char* name : {"dos", "occupied_dos", "unoccupied_dos", "transmission", "currents"})
            self.attr(name) = py::list();
        self.attr("dos") = dos;
        self.attr("occupied_dos") = odos;
        self.attr("unoccupied_dos") = uodos;
        self.attr("currents") = currents;
        self.attr("retarded_greenfunctions_trace") = py::list();
        self.attr("photon_retarded_selfenergies_trace") = py::list();
        self.attr("photon_keldysh_greenfunctions_trace") = py::list(py::make_tuple(py::list(), py::list()));
        self.attr("photon_keldysh_selfenergies_trace") = py::list(py::make_tuple(py::list(), py::list()));

        const double se_limit = as_double(self.attr("se_diff"), "se_diff");
        const double gf_limit = as_double(self.attr("gf_diff"), "gf_diff");
        py::object text = self.attr("text");
        // The log is written on the root alone: every process learns whether that failed (a
        // full disk, a closed file) before the next collective.
        auto log = [&](const std::function<void()>& write) {
            const std::exception_ptr failed = root ? kovra::py::attempt(write) : nullptr;
            kovra::py::agree_on_failure(comm, failed, "photonic_scf_over_sk, the log");
        };
        log([&] {
            text("**********Photonic SCF over spin: " + std::string(py::str(s)) + " kpoint:" + std::string(py::str(k)) +
                 "***************");
            text("----step----se_diff----gf_diff----(criteria:" + log_text(se_limit) + "&&&&" + log_text(gf_limit) +
                 ")");
        });
        const auto nb = sw.ctx.nb;
        const Eigen::Index ne = nb * nb;
        const std::size_t npairs = res.pairs.size();
        // Per grid energy, in the group-major order of the whole grid: the self-energy and
        // Green's-function changes and the pair currents. Each process fills its own rows,
        // one sum over the energy communicator joins them (exactly: every row comes from one
        // process) and the totals are added in row order, the same for any split.
        const std::size_t slot = 2 + npairs;
        const auto total_rows = static_cast<std::size_t>(grid.nge * grid.groups);
        const auto my_first = static_cast<std::size_t>(layout.first[static_cast<std::size_t>(layout.rank)]);
        double se_total = 0, gf_total = 0;
        for (long long step = 0;; ++step) {
            if (step == kMaxScfSteps)
                kovra::py::raise_python(PyExc_RuntimeError,
                                        "photonic_scf_over_sk: no convergence in " + std::to_string(kMaxScfSteps) +
                                            " steps (spin " + std::string(py::str(s)) + ", k-point " +
                                            std::string(py::str(k)) + "): self-energy change " +
                                            std::string(py::repr(py::float_(se_total))) + ", Green's-function change " +
                                            std::string(py::repr(py::float_(gf_total))));
            for (int x = 0; x < 2; ++x) std::swap(sw.old[x], sw.gk[x]);
            // Collective; a failure after its exchanges on one process is this step's.
            const std::exception_ptr unmixed = kovra::py::attempt([&] { mixer.attr("mix")(sr); });
            py::array_t<double> totals(static_cast<py::ssize_t>(total_rows * slot));
            double* t = totals.mutable_data();
            std::fill_n(t, totals.size(), 0.0);
            std::vector<double> row_dos(n), row_odos(n), row_uodos(n);
            error = kovra::py::attempt([&] {
                // The mixer failed on this process: so does this step.
                if (unmixed) std::rethrow_exception(unmixed);
                double* mine = t + my_first * slot;
                // The self-energy change: the mixer's newest residual, energy by energy (on
                // the first step its initial dN, 100 per process).
                py::list residuals = mixer.attr("mixer").attr("dprs");
                if (py::len(residuals) == 0) {
                    mine[0] = as_double(mixer.attr("mixer").attr("dN"), "mixer.dN");
                } else {
                    using Residual = py::array_t<cdouble, py::array::c_style>;
                    auto r = kovra::py::to_array<Residual>(residuals[py::len(residuals) - 1]);
                    if (r.size() != static_cast<py::ssize_t>(n) * ne)
                        raise_value_error("mixer: unexpected residual size");
                    for (std::size_t i = 0; i < n; ++i)
                        mine[i * slot] = moduli(r.data() + static_cast<std::ptrdiff_t>(i) * ne, ne);
                }
                // Group by group: Gr, G< and G>, the photon self-energies, then the step's
                // records of the group's energies.
                sw.size_for(grid);
                const auto nge = static_cast<std::size_t>(grid.nge);
                std::vector<double> d(nb), o(nb), u(nb);
                kovra::py::Progress progress(self, "photonic SCF spin " + std::string(py::str(s)) + " kpoint " +
                                                       std::string(py::str(k)) + " step " + std::to_string(step),
                                             static_cast<long long>(n), "energies of this process");
                for (std::size_t i0 = 0; i0 < n; i0 += nge) {
                    const std::size_t i1 = i0 + nge;
                    sw.retarded(grid, sr.data(), i0, i1);
                    sw.keldysh_green(grid, true, i0, i1);
                    sw.photon_keldysh(grid, i0, i1);
                    for (std::size_t i = i0; i < i1; ++i) {
                        mine[i * slot + 1] = abs_sum(sw.old[0][i], sw.gk[0][i]) + abs_sum(sw.old[1][i], sw.gk[1][i]);
                        res.energy(sw.ctx, grid.energies[i], sw.gr[i], sw.gk[0][i], sw.gk[1][i], sw.sigma[i], d.data(),
                                   o.data(), u.data(), mine + i * slot + 2);
                        for (Eigen::Index m = 0; m < nb; ++m)
                            row_dos[i] += d[m], row_odos[i] += o[m], row_uodos[i] += u[m];
                    }
                    if (root) progress.advance(static_cast<long long>(nge));
                }
            });
            kovra::py::agree_on_failure(comm, error, "photonic_scf_over_sk, step " + std::to_string(step));
            sw.retarded_photon(comm, layout, grid, sr.mutable_data());
            comm.attr("sum")(totals);
            se_total = gf_total = 0;
            py::array_t<double> cur(static_cast<py::ssize_t>(npairs));
            std::fill_n(cur.mutable_data(), npairs, 0.0);
            for (std::size_t r = 0; r < total_rows; ++r) {
                se_total += t[r * slot];
                gf_total += t[r * slot + 1];
                for (std::size_t p = 0; p < npairs; ++p) cur.mutable_at(p) += t[r * slot + 2 + p];
            }
            for (std::size_t p = 0; p < npairs; ++p) cur.mutable_at(p) *= sw.ctx.hartree;
            dos.append(ascending_row(row_dos, ascending));
            odos.append(ascending_row(row_odos, ascending));
            uodos.append(ascending_row(row_uodos, ascending));
            currents.append(cur);
            log([&] {
                text("    " + std::to_string(step) + "       " + log_text(se_total) + "       " + log_text(gf_total));
            });
            if (se_total < se_limit && gf_total < gf_limit) break;
        }
    } catch (...) {
        hand_over_all();
        throw;
    }
    hand_over_all();
}

// ---- results -------------------------------------------------------------------------------

void initialize_result_data(py::object self) {
    const auto n = static_cast<py::ssize_t>(py::len(self.attr("my_energies")));
    const auto ns = static_cast<py::ssize_t>(kovra::py::as_index(self.attr("my_nspins"), "my_nspins"));
    const auto nk = static_cast<py::ssize_t>(kovra::py::as_index(self.attr("my_npk"), "my_npk"));
    const auto nlp = static_cast<py::ssize_t>(py::len(self.attr("lead_pairs")));
    const auto nb = static_cast<py::ssize_t>(kovra::py::as_index(self.attr("nbscat"), "nbscat"));
    for (const char* name : {"DOS", "ODOS", "UODOS"}) {
        py::array_t<double> a({ns, nk, nb, n});
        std::fill_n(a.mutable_data(), a.size(), 0.0);
        self.attr(name) = a;
    }
    py::array_t<double> c({ns, nk, nlp});
    std::fill_n(c.mutable_data(), c.size(), 0.0);
    self.attr("C") = c;
}

void save_sk_result(py::object self, py::object s, py::object k) {
    auto values = kovra::py::unpack(self.attr("save_sc_step")(s, k), 4);
    py::tuple index = py::make_tuple(s, k);
    const char* names[] = {"DOS", "ODOS", "UODOS", "C"};
    for (int i = 0; i < 4; ++i) self.attr(names[i]).attr("__setitem__")(index, values[static_cast<std::size_t>(i)]);
}

py::tuple save_sc_step(const Module& mod, py::object self, py::object, py::object k) {
    py::object comm = self.attr("energy_comm");
    std::exception_ptr error;
    Context ctx(mod, self);
    Results res;
    py::array_t<double> dos, odos, uodos, current;
    std::vector<Eigen::Index> global;
    long long total = 0;
    try {
        ctx.load_lead_index();
        ctx.load_fermi();
        py::object hsd = self.attr("hsd");
        ctx.s_mat = to_cmatrix(hsd.attr("S")[k].attr("recover")(), "S");
        ctx.st_mat = ctx.s_mat.transpose();
        res = results_setup(self, ctx);
        py::array_t<cdouble> energies = kovra::py::as_array<cdouble>(self.attr("my_energies"));
        const auto n = static_cast<py::ssize_t>(energies.size());
        const auto nb = static_cast<py::ssize_t>(ctx.nb);
        dos = py::array_t<double>({nb, n});
        odos = py::array_t<double>({nb, n});
        uodos = py::array_t<double>({nb, n});
        Grid grid(self);
        global = grid.global;
        total = grid.nge * grid.groups;
        current = py::array_t<double>(static_cast<py::ssize_t>(res.pairs.size() * static_cast<std::size_t>(total)));
        std::fill_n(current.mutable_data(), current.size(), 0.0);
        py::object gr_list = self.attr("retarded_greenfunctions");
        py::object gk = self.attr("photon_keldysh_greenfunctions");
        py::object gl_list = gk[py::int_(0)], gg_list = gk[py::int_(1)];
        std::vector<double> d(ctx.nb), o(ctx.nb), u(ctx.nb);
        for (py::ssize_t i = 0; i < n; ++i) {
            py::int_ gi(i);
            CMatrix gr = to_cmatrix(gr_list[gi], "retarded_greenfunctions");
            CMatrix gl = to_cmatrix(gl_list[gi], "photon_keldysh_greenfunctions");
            CMatrix gg = to_cmatrix(gg_list[gi], "photon_keldysh_greenfunctions");
            for (const CMatrix* g : {&gr, &gl, &gg})
                if (g->rows() != ctx.nb || g->cols() != ctx.nb || ctx.s_mat.rows() != ctx.nb)
                    raise_value_error("save_sc_step: expected nbscat x nbscat matrices");
            res.energy(ctx, energies.at(i), gr, gl, gg, ctx.lead_sigmas(gi), d.data(), o.data(), u.data(),
                       current.mutable_data() + global.at(static_cast<std::size_t>(i)) * res.pairs.size());
            for (py::ssize_t m = 0; m < nb; ++m) {
                dos.mutable_at(m, i) = d[m];
                odos.mutable_at(m, i) = o[m];
                uodos.mutable_at(m, i) = u[m];
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    kovra::py::agree_on_failure(comm, error, "save_sc_step");
    comm.attr("sum")(current);
    return py::make_tuple(dos, odos, uodos, grid_ordered_sum(current.data(), total, res.pairs.size(), ctx.hartree));
}

// ---- result file --------------------------------------------------------------------------

void save_file(const Module& mod, py::object self, py::object filename) {
    py::object comm = self.attr("energy_comm");
    const long long rank = kovra::py::as_index(comm.attr("rank"), "energy_comm.rank");
    py::dict data;
    const std::string flag = "ER_" + std::to_string(rank);
    // The file keeps each process's columns in the order of its my_energies, group after
    // group, which read_file undoes; records over this process's energies (ascending)
    // are put back into that order.
    const std::vector<std::size_t> ascending = ascending_order(Grid(self));
    py::list columns;
    for (std::size_t i : ascending) columns.append(py::int_(i));
    auto piece = [&](const char* name) {
        py::object a = records_array(mod, self.attr(name));
        if (py::len(a.attr("shape")) != 2 || py::cast<std::size_t>(a.attr("shape")[py::int_(1)]) != ascending.size())
            return a;
        py::object out = mod.np().attr("empty_like")(a);
        out.attr("__setitem__")(py::make_tuple(py::ellipsis(), columns), a);
        return out;
    };
    data[py::str(flag + "_dos")] = piece("dos");
    data[py::str(flag + "_occupied_dos")] = piece("occupied_dos");
    data[py::str(flag + "_unoccupied_dos")] = piece("unoccupied_dos");
    py::object gathered;
    // Rank 0 alone holds the whole dictionary: it writes, under a hidden name renamed into
    // place; every process learns whether the gathering or the write failed anywhere.
    std::exception_ptr error = kovra::py::attempt([&] {
        gathered = mod.m.attr("gather_ndarray_dict")(data, comm, py::arg("broadcast") = false);
        gathered[py::str("ncpus")] = comm.attr("size");
        gathered[py::str("currents")] = self.attr("currents");
        // The columns of the records belong to this grid: a reader on another grid refuses
        // the file instead of taking them for its own energies.
        gathered[py::str("energies")] = self.attr("energies");
        self.attr("data") = gathered;
    });
    py::object name = filename.is_none() ? py::str(kDefaultResultFile) : filename;
    if (rank == 0 && !error) error = kovra::py::attempt([&] { kovra::py::atomic_pickle_dump(gathered, name, 2); });
    kovra::py::agree_on_failure(comm, error, "save_file");
    if (kovra::py::as_index(comm.attr("size"), "energy_comm.size") > 1) comm.attr("barrier")();
}

namespace {

/// "201 energies from -3.1 to 2.9 eV" (real parts, eV) of a grid held in Hartree.
std::string grid_text(const Module& mod, py::handle energies) {
    py::array_t<cdouble> e = kovra::py::as_array<cdouble>(mod.np().attr("ravel")(energies));
    const auto n = e.size();
    if (n == 0) return "no energies";
    char text[120];
    std::snprintf(text, sizeof text, "%zd energies from %.6g to %.6g eV", static_cast<py::ssize_t>(n),
                  e.at(0).real() * mod.hartree(), e.at(n - 1).real() * mod.hartree());
    return text;
}

/// The grid a result file was written on against the reader's own: a file of another
/// grid would have its columns read as the reader's energies. Files that carry their
/// grid are compared energy by energy; older ones by the number of columns `columns`
/// of their records (-1: none to compare).
void check_file_grid(const Module& mod, py::object self, py::handle data, py::ssize_t columns, py::handle name) {
    py::object own = self.attr("energies");
    const auto n = static_cast<py::ssize_t>(py::len(own));
    const std::string mine = "this calculator's grid has " + grid_text(mod, own);
    const std::string file = "read_file: " + std::string(py::str(name)) + " was written on another energy grid: ";
    if (py::cast<bool>(data.attr("__contains__")("energies"))) {
        py::array theirs = kovra::py::stored_numbers(data[py::str("energies")], "energies");
        py::array_t<cdouble> a =
            kovra::py::converted(mod.np().attr("ravel")(theirs), py::dtype::of<cdouble>(), "energies");
        py::array_t<cdouble> b = kovra::py::as_array<cdouble>(mod.np().attr("ravel")(own));
        bool same = a.size() == b.size();
        double scale = 1.0;
        for (py::ssize_t i = 0; same && i < b.size(); ++i) scale = std::max(scale, std::abs(b.at(i)));
        for (py::ssize_t i = 0; same && i < b.size(); ++i) same = std::abs(a.at(i) - b.at(i)) <= 1e-9 * scale;
        if (!same) raise_value_error(file + "its records have " + grid_text(mod, theirs) + ", " + mine);
    } else if (columns >= 0 && columns != n) {
        raise_value_error(file + "its records have " + std::to_string(columns) + " energies, " + mine);
    }
}

void read_result(const Module& mod, py::object self, py::object name) {
    py::object data = kovra::py::safe_pickle_load_path(name);
    if (!py::isinstance<py::dict>(data)) throw py::type_error("read_file: the file holds no dictionary");
    check_file_grid(mod, self, data, -1, name);
    self.attr("data") = data;
    const bool sort = py::cast<bool>(py::bool_(self.attr("sort")));
    const long long ncpus = sort ? kovra::py::as_index(data[py::str("ncpus")], "ncpus") : 8;
    if (ncpus < 1) raise_value_error("read_file: ncpus must be positive");
    // One record of each kind per process of the run that wrote the file: the count the
    // file states must be the records it holds before it drives a loop.
    const char* kinds[] = {"dos", "occupied_dos", "unoccupied_dos"};
    long long held = 0;
    while (py::cast<bool>(data.attr("__contains__")(py::str("ER_" + std::to_string(held) + "_dos")))) ++held;
    if (held == 0) raise_value_error("read_file: the file holds no density-of-states record (ER_0_dos)");
    if (sort && ncpus != held)
        raise_value_error("read_file: the file says ncpus = " + std::to_string(ncpus) + " but holds the records of " +
                          std::to_string(held) + " processes");
    for (long long r = 0; r < held; ++r)
        for (const char* kind : kinds) {
            const std::string key = "ER_" + std::to_string(r) + "_" + kind;
            if (!py::cast<bool>(data.attr("__contains__")(py::str(key))))
                raise_value_error("read_file: the record " + key + " is missing");
            py::object record = data[py::str(key)];
            if (!py::isinstance<py::array>(record))
                kovra::py::raise_python(PyExc_TypeError, "read_file: the record " + key + " is a " +
                                                             std::string(py::str(py::type::handle_of(record).attr("__name__"))) +
                                                             ", not an array of numbers");
            py::array a = py::reinterpret_borrow<py::array>(record);
            const char k = a.dtype().kind();
            if (k != 'f' && k != 'i' && k != 'u' && k != 'b')
                kovra::py::raise_python(PyExc_TypeError, "read_file: the record " + key + " holds elements of type " +
                                                             std::string(py::str(a.dtype())) + ", not real numbers");
            if (a.ndim() != 2 || a.shape(0) < 1)
                raise_value_error("read_file: the record " + key + " has shape " + std::string(py::str(a.attr("shape"))) +
                                  ": expected rows of densities of states over the energies");
        }
    for (const char* kind : kinds) {
        py::ssize_t columns = 0;
        for (long long r = 0; r < held; ++r)
            columns += py::cast<py::ssize_t>(data[py::str("ER_" + std::to_string(r) + "_" + kind)].attr("shape")[py::int_(1)]);
        check_file_grid(mod, self, py::dict(), columns, name);
    }
    py::object currents;
    try {
        currents = data[py::str("currents")];
    } catch (py::error_already_set& e) {
        if (!kovra::py::photon::is_exception(e)) throw;
        currents = py::list();
    }
    self.attr("currents") = currents;
    // The grid group after group, in the processes' blocks (the order of the joined columns).
    py::object np = mod.np();
    py::object ge = self.attr("group_energies");
    const long long groups = kovra::py::as_index(self.attr("n_energy_group"), "n_energy_group");
    py::list rows;
    const long long base = groups / ncpus, extra = groups % ncpus;
    long long g = 0;
    for (long long r = 0; r < ncpus; ++r) {
        py::ssize_t columns = 0;
        for (long long c = 0; c < base + (r < extra ? 1 : 0); ++c, ++g) {
            rows.append(ge[py::int_(g)]);
            columns += static_cast<py::ssize_t>(py::len(ge[py::int_(g)]));
        }
        // Each process's records cover the energies of its own groups.
        if (sort)
            for (const char* kind : kinds) {
                const std::string key = "ER_" + std::to_string(r) + "_" + kind;
                const py::ssize_t have = py::cast<py::ssize_t>(data[py::str(key)].attr("shape")[py::int_(1)]);
                if (have != columns)
                    raise_value_error("read_file: the record " + key + " has " + std::to_string(have) +
                                      " energies, where process " + std::to_string(r) + " of " +
                                      std::to_string(ncpus) + " computes " + std::to_string(columns) +
                                      " of this calculator's grid");
            }
    }
    py::object listed = np.attr("concatenate")(rows);
    py::object index = np.attr("argsort")(listed.attr("real"), py::arg("kind") = "stable");
    self.attr("index") = index;
    py::object joined[3];
    for (int x = 0; x < 3; ++x) joined[x] = data[py::str(std::string("ER_0_") + kinds[x])];
    for (long long r = 1;; ++r) {
        const std::string prefix = "ER_" + std::to_string(r) + "_";
        if (!py::cast<bool>(data.attr("__contains__")(py::str(prefix + "dos")))) break;
        for (int x = 0; x < 3; ++x)
            joined[x] = np.attr("concatenate")(py::make_tuple(joined[x], data[py::str(prefix + kinds[x])]),
                                               py::arg("axis") = -1);
    }
    for (int x = 0; x < 3; ++x) {
        py::array record = kovra::py::to_array(joined[x]);
        if (record.ndim() >= 1 && record.size() > 0)
            check_file_grid(mod, self, py::dict(), record.shape(record.ndim() - 1), name);
    }
    // Only the records the file holds are reordered (it carries no transmission).
    for (int x = 0; x < 3; ++x)
        self.attr(kinds[x]) = np.attr("asarray")(joined[x])[py::make_tuple(py::ellipsis(), index)];
}
}  // namespace

void read_file(const Module& mod, py::object self, py::object filename) {
    py::object name = filename.is_none() ? py::str(kDefaultResultFile) : filename;
    // What the file's values make fail names it.
    const std::string file = py::str(py::module_::import("os").attr("fspath")(name));
    kovra::py::naming_file(file, [&] { read_result(mod, self, name); });
}

// ---- plots and the relation test --------------------------------------------------------

namespace {
/// The energies (minus fermi_level, real parts) that the columns of `record` belong to:
/// `energies` for rows over the whole grid (as read_file leaves them); for rows over this
/// process's energies (as the loop leaves them on several processes) those, ascending.
/// Rows of any other length are drawn against `energies`, where the plot fails.
py::object abscissa(const Module& mod, py::object self, py::object record) {
    py::object energies = self.attr("energies");
    py::object shape = record.attr("shape");
    if (py::len(shape) == 2) {
        const auto columns = py::cast<std::size_t>(shape[py::int_(1)]);
        if (columns != py::len(energies)) {
            const Grid grid(self);
            if (columns == grid.energies.size()) {
                py::list local;
                for (std::size_t i : ascending_order(grid)) local.append(py::cast(grid.energies[i]));
                energies = mod.np().attr("array")(local);
            }
        }
    }
    return (energies - self.attr("fermi_level")).attr("real");
}
py::object as_2d(const Module& mod, py::object record) { return mod.np().attr("array")(record, "float64"); }
}  // namespace

namespace {
/// The total, occupied and unoccupied densities of states of one step (minus those of
/// step `ref`, unless it is null) against the energies.
void plot_occupation(const Module& mod, py::object self, py::object step, py::object ref, const char* ylabel) {
    py::object d[3] = {as_2d(mod, self.attr("dos")), as_2d(mod, self.attr("occupied_dos")),
                       as_2d(mod, self.attr("unoccupied_dos"))};
    py::object y[3];
    for (int i = 0; i < 3; ++i) y[i] = ref ? py::object(d[i][step] - d[i][ref]) : py::object(d[i][step]);
    py::object x = abscissa(mod, self, d[0]);
    const char* colours[3] = {"b", "r", "g"};
    for (int i = 0; i < 3; ++i) mod.m.attr("plot")(x, y[i], colours[i]);
    mod.m.attr("xlabel")("Energy(Hartree)");
    mod.m.attr("ylabel")(ylabel);
    mod.m.attr("legend")(py::list(py::make_tuple("total", "occupied", "unoccupied")));
    mod.m.attr("show")();
}
}  // namespace

void check_occupation(const Module& mod, py::object self, py::object step) {
    plot_occupation(mod, self, step, py::object(), "DOS(Electron/eV)");
}

void check_occupation_diff(const Module& mod, py::object self, py::object step, py::object ref) {
    plot_occupation(mod, self, step, ref, "DOS_Diff(Electron/eV)");
}

void check_dos_convergence(const Module& mod, py::object self, py::object flag) {
    py::object first = flag[py::int_(0)];
    const bool u = py::isinstance<py::str>(first) && std::string(py::str(first)) == "u";
    const bool o = !u && py::isinstance<py::str>(first) && std::string(py::str(first)) == "o";
    const char* prefix = u ? "Unoccupied" : o ? "Occupied" : "Total";
    py::object a = as_2d(mod, self.attr(u ? "unoccupied_dos" : o ? "occupied_dos" : "dos"));
    mod.m.attr("plot")(abscissa(mod, self, a), a.attr("T"));
    mod.m.attr("xlabel")("Energy(Hartree)");
    mod.m.attr("ylabel")(std::string(prefix) + "DOS(Electron/eV)");
    py::list labels;
    const auto rows = py::len(a);
    for (std::size_t i = 0; i < rows; ++i) labels.append("scf_step_" + std::to_string(i));
    mod.m.attr("legend")(labels);
    mod.m.attr("show")();
}

void spectrum_relation_test(py::object self, py::object gei) {
    CMatrix gr = to_cmatrix(self.attr("retarded_greenfunctions")[gei], "retarded_greenfunctions");
    py::object gk = self.attr("photon_keldysh_greenfunctions");
    CMatrix gl = to_cmatrix(gk[py::int_(0)][gei], "photon_keldysh_greenfunctions");
    CMatrix gg = to_cmatrix(gk[py::int_(1)][gei], "photon_keldysh_greenfunctions");
    if (gl.rows() != gr.rows() || gg.rows() != gr.rows() || gl.cols() != gr.cols() || gg.cols() != gr.cols())
        raise_value_error("spectrum_relation_test: the Green's functions differ in shape");
    // G> - G< = Gr - Gr^H in this module's convention (Sigma> = -i (1 - f) Gamma).
    const CMatrix spectral = gr - gr.adjoint();
    const double relation = ((gg - gl) - spectral).cwiseAbs().maxCoeff();
    const double hermiticity = spectral.cwiseAbs().maxCoeff();
    py::print(py::float_(relation), py::float_(hermiticity));
}

}  // namespace kovra::photoiter
