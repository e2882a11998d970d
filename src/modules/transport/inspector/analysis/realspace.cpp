// Grid analyses: the real-space density of states of one energy and wave functions of
// coefficient vectors, both expanded by the calculator's localised basis on its grid.
//
// The matrix algebra (one LU factorisation of the extended E·S − H − Σ per k-point
// object, solved against S) is done here; the expansion onto the grid and the grid's
// collection belong to the calculator's wave-function and grid objects.
#include "inspector.hpp"

#include "core/linalg.hpp"
#include "pyutil/agree.hpp"
#include "pyutil/layered.hpp"

#include <string>

namespace kovra::inspector {

namespace {

/// Spin slice of the grid array for a k-point object of local spin s and local k-point
/// q: the global spin of that pair in tp.my_ks_map (row s·my_npk + q, spin-major as the
/// calculator lays out its local pairs). The object's own `s` indexes the calculator's
/// matrices, which hold this process's spins only; when the spins are spread over the
/// k-point processes, local spin 0 of one process is global spin 1.
std::int64_t global_spin(const py::array_t<std::int64_t>& ks_map, std::int64_t my_npk, std::int64_t nspins,
                         std::int64_t s, std::int64_t q) {
    const std::int64_t rows = ks_map.shape(0);
    const std::int64_t n = s * my_npk + q;
    if (s < 0 || q < 0 || q >= my_npk || n >= rows)
        kovra::py::raise_python(PyExc_IndexError,
                                "calculate_realspace_dos: k-point object (s=" + std::to_string(s) + ", q=" +
                                    std::to_string(q) + ") is not among this process's " + std::to_string(rows) +
                                    " (spin, k-point) pairs of tp.my_ks_map");
    const std::int64_t spin = ks_map.at(n, 0);
    if (spin < 0 || spin >= nspins)
        kovra::py::raise_python(PyExc_IndexError, "calculate_realspace_dos: spin " + std::to_string(spin) +
                                                      " of tp.my_ks_map is out of range for tp.nspins = " +
                                                      std::to_string(nspins));
    return spin;
}

/// Im(G·S) of one k-point object: G = (energy·S − H − Σ)^-1 of the extended region, the
/// buffer layers included, Σ_i on the last layer of lead i's chain (its buffer layer).
/// One LU factorisation solved against S: G itself is never formed.
py::array_t<double> spectral_matrix(py::object self, py::object tp, py::object s, py::object q, py::object energy) {
    call(self, "reset_selfenergy", tp, s, q);
    py::object sigma = call(self, "calculate_sigma", tp, s, q, energy);
    call(self, "reset_green_function", tp, s, q);
    py::object hsd = tp.attr("hsd");
    py::object G = hsd.attr("G");
    py::object S_q = hsd.attr("S")[q];
    G.attr("reset_from_others")(S_q, hsd.attr("H")[s][q], energy, -1, py::arg("init") = true);
    const std::int64_t leads = integer(G.attr("lead_num"), "tp.hsd.G.lead_num");
    py::object diag_h = G.attr("diag_h");
    for (std::int64_t i = 0; i < leads; ++i)
        diag_h[py::int_(i)][py::int_(-1)].attr("reset_minus")(sigma[py::int_(i)]);

    MatrixXc a = kovra::py::complex_matrix(G.attr("recover")(true), "extended E·S - H - Sigma");
    MatrixXc gs = kovra::py::complex_matrix(S_q.attr("recover")(true), "extended overlap");
    if (a.rows() != a.cols() || gs.rows() != a.rows() || gs.cols() != a.cols())
        throw py::value_error("calculate_realspace_dos: extended matrix of shape (" + std::to_string(a.rows()) +
                              ", " + std::to_string(a.cols()) + ") and overlap of shape (" +
                              std::to_string(gs.rows()) + ", " + std::to_string(gs.cols()) + ") do not fit");
    bool regular;
    {
        kovra::py::gil_release release;
        regular = kovra::solve_in_place(a, gs);
    }
    if (!regular) kovra::py::raise_linalg_error("Singular matrix");
    return kovra::py::to_numpy(MatrixXr(gs.imag()));
}

py::object calculate_realspace_dos(py::object self, py::object tp, py::object energy) {
    own_calculator(self, tp, "calculate_realspace_dos");
    py::object wfs = tp.attr("extended_calc").attr("wfs");
    const std::int64_t nspins = integer(tp.attr("nspins"), "tp.nspins");
    py::object dosg = wfs.attr("gd").attr("zeros")(nspins);
    py::object kd_comm = wfs.attr("kd").attr("comm");

    // A failure on one process (a singular matrix at its k-point, say) is agreed over
    // the k-point communicator and the grid's domains before the sum and the collection,
    // so that no process waits in a collective that another one has left.
    std::exception_ptr error = kovra::py::attempt([&] {
        check_one_energy(energy, "calculate_realspace_dos", "collect_realspace_dos(tp, energies)");
        py::list kpts(wfs.attr("kpt_u"));
        if (kpts.empty()) return;
        const std::int64_t my_npk = integer(tp.attr("my_npk"), "tp.my_npk");
        py::array_t<std::int64_t> ks_map = kovra::py::as_array<std::int64_t>(tp.attr("my_ks_map"));
        if (ks_map.ndim() != 2 || ks_map.shape(1) < 1)
            throw py::value_error("calculate_realspace_dos: tp.my_ks_map must be a table of [spin, k-point] rows");
        py::object construct = wfs.attr("basis_functions").attr("construct_density");
        for (py::handle kpt : kpts) {
            py::object s = kpt.attr("s"), q = kpt.attr("q");
            const std::int64_t spin =
                global_spin(ks_map, my_npk, nspins, integer(s, "kpt.s"), integer(q, "kpt.q"));
            py::array_t<double> m = spectral_matrix(self, tp, s, q, energy);
            construct(m, dosg[py::int_(spin)], q);
        }
    });
    kovra::py::agree_on_failure({kd_comm, wfs.attr("gd").attr("comm")}, error, "calculate_realspace_dos");
    kd_comm.attr("sum")(dosg);
    return wfs.attr("gd").attr("collect")(dosg, py::arg("broadcast") = true);
}

py::object calculate_realspace_wave_functions(py::object self, py::object tp, py::object C_nm, py::object q) {
    own_calculator(self, tp, "calculate_realspace_wave_functions");
    py::object np = name("np");
    py::object wfs = tp.attr("wfs");
    py::array c = np.attr("asarray")(C_nm);
    if (c.ndim() != 2)
        throw py::value_error("calculate_realspace_wave_functions: C_nm must be a 2-D array (basis functions x "
                              "vectors), got " + std::to_string(c.ndim()) + " dimension(s)");
    const py::ssize_t nb = c.shape(0), nl = c.shape(1);
    py::object dtype = wfs.attr("dtype");
    const int real = PyObject_RichCompareBool(dtype.ptr(), reinterpret_cast<PyObject*>(&PyFloat_Type), Py_EQ);
    if (real < 0) throw py::error_already_set();
    // Real wave functions take the real part only, in a new array: the caller's
    // coefficients keep their imaginary parts.
    if (real) c = np.attr("real")(c).attr("copy")();
    if (nl == 0) return np.attr("zeros")(0, py::arg("dtype") = dtype);

    py::object gd = tp.attr("gd");
    py::object lcao_to_grid = wfs.attr("basis_functions").attr("lcao_to_grid");
    // bohr^-3/2 -> Angstrom^-3/2, on the local parts before they are collected.
    py::object scale = name("Bohr").attr("__pow__")(1.5);
    // Every column on this process's part of the grid first: the domains agree on the
    // outcome before any of them waits in a collection.
    py::list local_parts;
    const auto error = kovra::py::attempt([&] {
        for (py::ssize_t i = 0; i < nl; ++i) {
            py::object psi_g = gd.attr("zeros")(1, py::arg("dtype") = dtype);
            py::object row = psi_g.attr("reshape")(1, -1);
            py::object c_nm = c[py::make_tuple(py::slice(0, nb, 1), py::int_(i))].attr("reshape")(1, nb);
            lcao_to_grid(c_nm, row, q);
            py::object local = row.attr("reshape")(gd.attr("n_c"));
            local_parts.append(binary(PyNumber_InPlaceTrueDivide, local, scale));
        }
    });
    kovra::py::agree_on_failure(gd.attr("comm"), error, "calculate_realspace_wave_functions");
    py::list total_psi_g;
    bool collected_here = true;
    for (py::handle local : local_parts) {
        py::object global_psi_g = gd.attr("collect")(local);
        if (global_psi_g.is_none()) collected_here = false;
        total_psi_g.append(global_psi_g);
    }
    // collect gives the whole grid on the collecting process only; elsewhere it gives
    // None, and so does this method.
    if (!collected_here) return py::none();
    return np.attr("stack")(total_psi_g);
}

}  // namespace

void bind_calculate_realspace_dos(py::object& cls) {
    kovra::py::add_method(cls, "calculate_realspace_dos", &calculate_realspace_dos, py::arg("tp"), py::arg("energy"),
                          R"doc(
The retarded Green's function of one complex energy (eV) on the real-space grid of the
extended calculation (collective over tp.extended_calc.wfs.kd.comm and its grid).

For every k-point object kpt of wfs = tp.extended_calc.wfs (spin kpt.s, k-point kpt.q
of tp.hsd): the lead self-energies at `energy`, then G = (energy·S − H − Σ)^-1 of the
extended region (central region, lead layers and buffer layers; Σ_i on the last layer
of lead i's chain, its buffer layer) by one LU factorisation, and M = Im(G·S), a real
ex_nb x ex_nb matrix in the extended basis, handed to
wfs.basis_functions.construct_density(M, grid[spin], kpt.q), which adds its expansion
sum_{mu nu} M[mu, nu] phi_mu phi_nu into the grid of that pair's spin (its global
spin, from tp.my_ks_map). The grids are summed over wfs.kd.comm and collected with
broadcast: every process returns the whole array, shape (tp.nspins, N1, N2, N3),
float64, a process without k-point objects included.

The real-space density of states is -1/pi times the returned grid (states per eV per
bohr^3, per spin, summed over k-points without weights); no factor is applied here.
Im(G·S), not Re(G·S), goes to the grid for real and complex wave functions alike: the
grid is real, and the imaginary part is the one that carries the density of states
(with real basis functions it is exactly the imaginary part of the expansion of G·S).
With S ≠ 1 the grid integrates to Tr(M·S_grid), S_grid the overlap of the basis
functions on the grid, not to the number of states.

Leaves tp.hsd.G holding the last k-point object's E·S − H − Σ (not inverted), and the
last spin and k-point selected on tp.hsd and the lead self-energies. A singular matrix
raises numpy.linalg.LinAlgError (on every process of the k-point communicator and of
the grid's domain).)doc", kovra::py::collective_call());
}

void bind_calculate_realspace_wave_functions(py::object& cls) {
    kovra::py::add_method(cls, "calculate_realspace_wave_functions", &calculate_realspace_wave_functions,
                          py::arg("tp"), py::arg("C_nm"), py::arg("q"), R"doc(
Wave functions of coefficient vectors on the real-space grid of tp.gd, in Angstrom^-3/2.

C_nm: shape (nb, nl), one coefficient vector per column over the nb basis functions
of tp.wfs; q: the k-point index handed to the basis functions. Column i becomes
psi_i(r) = sum_M C_nm[M, i] phi_M(r) / Bohr^1.5 (tp.wfs.basis_functions.lcao_to_grid
on this process's part of the grid, then tp.gd.collect without broadcast).

Returns an array of shape (nl, N1, N2, N3) of element type tp.wfs.dtype on the process
where collect assembles the grid (rank 0 of the grid's domain), None on the others.
With real wave functions (tp.wfs.dtype float) the real part of a copy of C_nm is
expanded; the caller's array is not changed. No columns give an empty array, without
a grid made or collected. A C_nm that is not 2-D raises ValueError before any grid is
made. Collective over the grid's domain: every process passes the same coefficients,
and a failure of the expansion on one process raises on every process before any
collection.)doc", kovra::py::collective_call());
}

}  // namespace kovra::inspector
