// The isolated molecule: its levels and orbitals from a calculation of its own, with
// the DFT keywords of the transport calculation.
//
// Orbital layout: the DFT layer's C_nM has one row per state (n) and one column per
// basis function (M), psi_n = sum_M C_nM phi_M. Each stored row is normalised in the
// molecule's overlap: conj(C) S C^T = 1.
#include "inspector.hpp"

#include "core/gemm.hpp"
#include "pyutil/layered.hpp"

#include <string>
#include <vector>

namespace kovra::inspector {

namespace {

void calculate_isolate_molecular_levels(py::object self, py::object tp) {
    own_calculator(self, tp, "calculate_isolate_molecular_levels");
    py::object atoms = self.attr("isolate_atoms");
    // The molecule is computed periodic in its cell: this marks the caller's atoms.
    atoms.attr("pbc") = true;

    // A shallow copy: the transport calculation's keyword values are passed on as they
    // are, and its dictionary is left alone.
    py::object kw = tp.attr("nlv_kwargs").attr("copy")();
    kw[py::str("nbands")] = py::none();
    if (kw.contains(py::str("mixer"))) {
        // A new mixer, never the transport calculation's own.
        py::object mixer = name(py::bool_(tp.attr("spinpol")) ? "MixerDif" : "Mixer");
        kw[py::str("mixer")] = mixer(0.1, 5, py::arg("weight") = 100.0);
    }
    kw[py::str("poissonsolver")] = name("PoissonSolver")(py::arg("nn") = 2);

    // A basis given atom by atom names the transport system's atoms, not the molecule's.
    py::object basis = kw[py::str("basis")];
    if (PyDict_CheckExact(basis.ptr()) && py::len(basis) == py::len(tp.attr("atoms")))
        kovra::py::raise_python(PyExc_Warning, "the dict basis is not surpported in isolate atoms");

    if (kw.contains(py::str("txt"))) {
        py::object txt = kw[py::str("txt")];
        const int other = PyObject_RichCompareBool(txt.ptr(), py::str("-").ptr(), Py_NE);
        if (other < 0) throw py::error_already_set();
        if (other) kw[py::str("txt")] = binary(PyNumber_Add, py::str("isolate_"), txt);
    }

    py::object calc = name("NOLV")(**py::dict(kw));
    atoms.attr("set_calculator")(calc);
    atoms.attr("get_potential_energy")();

    py::object wfs = atoms.attr("calc").attr("wfs");
    self.attr("project_basis_in_molecule") =
        name("get_atom_indices")(self.attr("project_atoms_in_molecule"), wfs.attr("setups"));
    py::object kpt = wfs.attr("kpt_u")[py::int_(0)];
    py::object S = wfs.attr("S_qMM")[py::int_(0)];
    // The states are the rows of C_nM; the normaliser takes them as columns (a square
    // C_nM would otherwise be normalised column by column, over basis functions).
    py::object columns = name("np").attr("asarray")(kpt.attr("C_nM")).attr("T");
    py::object C = name("eig_states_norm")(columns, S).attr("T");
    self.attr("isolate_eigen_values") = kpt.attr("eps_n");
    self.attr("isolate_eigen_vectors") = C;
    self.attr("isolate_s_mm") = S;
}

/// A 1-D array of basis indices, each in [0, size) (numpy's negative indices counted
/// from the end); `what` names it in errors.
std::vector<Eigen::Index> basis_indices(py::handle obj, Eigen::Index size, const std::string& what) {
    py::array a = name("np").attr("asarray")(obj);
    if (a.ndim() != 1)
        throw py::value_error(what + ": expected a 1-D array of basis indices, got " + std::to_string(a.ndim()) +
                              " dimension(s)");
    if (a.size() > 0 && a.dtype().kind() != 'i' && a.dtype().kind() != 'u')
        kovra::py::raise_python(PyExc_IndexError, what + ": basis indices must be integers, got dtype " +
                                                       kovra::py::dtype_name(a));
    auto ind = kovra::py::as_array<std::int64_t>(a);
    std::vector<Eigen::Index> out(static_cast<std::size_t>(ind.size()));
    for (py::ssize_t n = 0; n < ind.size(); ++n) {
        std::int64_t v = ind.at(n);
        if (v < -size || v >= size)
            kovra::py::raise_python(PyExc_IndexError, what + ": index " + std::to_string(v) +
                                                          " is out of bounds for " + std::to_string(size) +
                                                          " basis functions");
        out[static_cast<std::size_t>(n)] = static_cast<Eigen::Index>(v < 0 ? v + size : v);
    }
    return out;
}

py::object calculate_project_transmission(py::object self, py::object tp, py::object s, py::object q,
                                          py::object energy) {
    own_calculator(self, tp, "calculate_project_transmission");
    const MatrixXc C = kovra::py::complex_matrix(self.attr("isolate_eigen_vectors"), "isolate_eigen_vectors");
    const MatrixXc S = kovra::py::complex_matrix(self.attr("isolate_s_mm"), "isolate_s_mm");
    const std::int64_t nl = lead_count(tp);
    const Eigen::Index K = C.rows(), R = C.cols();
    if (S.rows() != S.cols() || S.rows() != R)
        throw py::value_error("calculate_project_transmission: orbitals of shape (" + std::to_string(K) + ", " +
                              std::to_string(R) + ") (states as rows) do not fit an overlap of shape (" +
                              std::to_string(S.rows()) + ", " + std::to_string(S.cols()) + ")");
    py::object T0 = name("np").attr("zeros")(R);
    const auto ind1 = basis_indices(self.attr("project_basis_in_molecule"), R, "project_basis_in_molecule");
    py::object ind2_obj = self.attr("project_basis_in_device");

    py::tuple states = py::tuple(call(self, "central_scattering_states", tp, energy, s, q));
    if (states.size() != 4)
        throw py::value_error("calculate_project_transmission: central_scattering_states gave " +
                              std::to_string(states.size()) + " items, expected (t, vc, k, vl)");
    py::object t = states[0], vc = states[1];

    // <phi_x| on the equal atoms: A = conj(C) S_mol, rows the molecule's orbitals, its
    // columns ind1 only. The same for every lead pair.
    MatrixXc A1(K, static_cast<Eigen::Index>(ind1.size()));
    {
        MatrixXc A;
        kovra::gemm<cdouble>(1.0, C.conjugate(), Op::N, S, Op::N, 0.0, A);
        for (std::size_t a = 0; a < ind1.size(); ++a) A1.col(static_cast<Eigen::Index>(a)) = A.col(ind1[a]);
    }

    // W_j = A1 · vc[j][ind2, :] and its column norms depend on the incoming lead only.
    std::vector<MatrixXr> weight(static_cast<std::size_t>(nl));
    std::vector<py::array_t<double>> norm(static_cast<std::size_t>(nl));
    for (std::int64_t j = 0; j < nl; ++j) {
        const std::string what = "vc[" + std::to_string(j) + "]";
        const MatrixXc v = kovra::py::complex_matrix(vc[py::int_(j)], what);
        const auto ind2 = basis_indices(ind2_obj, v.rows(), "project_basis_in_device (rows of " + what + ")");
        if (ind2.size() != ind1.size())
            throw py::value_error("calculate_project_transmission: " + std::to_string(ind1.size()) +
                                  " basis functions of the equal atoms in the molecule but " +
                                  std::to_string(ind2.size()) + " in the device");
        MatrixXc V(static_cast<Eigen::Index>(ind2.size()), v.cols());
        for (std::size_t a = 0; a < ind2.size(); ++a) V.row(static_cast<Eigen::Index>(a)) = v.row(ind2[a]);
        MatrixXc W;
        kovra::gemm<cdouble>(1.0, A1, Op::N, V, Op::N, 0.0, W);
        MatrixXr& w2 = weight[static_cast<std::size_t>(j)];
        w2 = W.cwiseAbs2();
        norm[static_cast<std::size_t>(j)] = float_vector(w2.colwise().sum().transpose());
    }

    py::object divide = name("np").attr("true_divide");
    py::list P;
    bool regular = true;
    std::vector<py::ssize_t> shape0;
    for (std::int64_t i = 0; i < nl; ++i) {
        py::list row;
        for (std::int64_t j = 0; j < nl; ++j) {
            const std::string what = "t[" + std::to_string(i) + "][" + std::to_string(j) + "]";
            const MatrixXc t0 = kovra::py::complex_matrix(t[py::int_(i)][py::int_(j)], what);
            const MatrixXr& w2 = weight[static_cast<std::size_t>(j)];
            py::object entry;
            if (t0.rows() > 0) {
                if (t0.cols() != w2.cols())
                    throw py::value_error("calculate_project_transmission: " + what + " has " +
                                          std::to_string(t0.cols()) + " columns for " + std::to_string(w2.cols()) +
                                          " incoming modes of lead " + std::to_string(j));
                // T_m = sum_o |t0[o, m]|^2, the transmission of incoming mode m into lead i.
                const Eigen::RowVectorXd T = t0.cwiseAbs2().colwise().sum();
                const MatrixXc numerator = (w2.array().rowwise() * T.array()).matrix().cast<cdouble>();
                // numpy's division: a state without weight on the equal atoms (N_m = 0)
                // gives NaN with numpy's own warning.
                entry = divide(kovra::py::to_numpy(numerator), norm[static_cast<std::size_t>(j)]);
            } else {
                entry = T0;
            }
            py::array e = entry;
            std::vector<py::ssize_t> sh(e.shape(), e.shape() + e.ndim());
            if (shape0.empty() && i == 0 && j == 0)
                shape0 = sh;
            else if (sh != shape0)
                regular = false;
            row.append(entry);
        }
        P.append(row);
    }
    if (regular) return name("np").attr("array")(P);
    // Entries of different shapes: an object array of the lead pairs, P[i][j] the entry.
    py::object object_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object out = name("np").attr("empty")(py::make_tuple(nl, nl), py::arg("dtype") = object_type);
    for (std::int64_t i = 0; i < nl; ++i)
        for (std::int64_t j = 0; j < nl; ++j) out[py::make_tuple(i, j)] = P[py::int_(i)][py::int_(j)];
    return out;
}

}  // namespace

void bind_calculate_isolate_molecular_levels(py::object& cls) {
    kovra::py::add_method(cls, "calculate_isolate_molecular_levels", &calculate_isolate_molecular_levels,
                          py::arg("tp"), R"doc(
Levels and orbitals of the isolated molecule isolate_atoms (returns None).

Runs NOLV(**kw) on isolate_atoms, attached with set_calculator and run by
get_potential_energy(), kw being a shallow copy of tp.nlv_kwargs with
    nbands          None
    mixer           MixerDif(0.1, 5, weight=100.0) when tp.spinpol, else Mixer(...),
                    only when the copy has a "mixer" entry
    poissonsolver   PoissonSolver(nn=2)
    txt             "isolate_" + the file name, unless it is "-" (absent stays absent)
and every other entry as it is. NOLV, Mixer, MixerDif, PoissonSolver, get_atom_indices
and eig_states_norm are this module's names, looked up at the call.

Sets isolate_atoms.pbc = True (the molecule is periodic in its cell; the caller's
atoms object keeps that and the calculator), then from the calculator's wave
functions, in this order:
    project_basis_in_molecule  get_atom_indices(project_atoms_in_molecule, wfs.setups)
    isolate_eigen_values       kpt_u[0].eps_n (as the DFT layer holds them, Hartree)
    isolate_eigen_vectors      kpt_u[0].C_nM, states as rows, each row normalised in
                               S: conj(C) S C^T = 1 (shape of C_nM)
    isolate_s_mm               S = S_qMM[0], the molecule's overlap
eps_n and S are the calculator's own arrays. Each process keeps its own first k-point
object's levels.

A "basis" dictionary with one entry per atom of tp.atoms raises
Warning("the dict basis is not surpported in isolate atoms") before a calculator is
made (pbc is already set); a keyword set without "basis" raises KeyError; a "txt" that
is not a string raises TypeError. Errors of the DFT layer pass unchanged.)doc");
}

}  // namespace kovra::inspector

namespace kovra::inspector {

void bind_calculate_project_transmission(py::object& cls) {
    kovra::py::add_method(cls, "calculate_project_transmission", &calculate_project_transmission, py::arg("tp"),
                          py::arg("s"), py::arg("q"), py::arg("energy"), R"doc(
Transmission of every incoming scattering state split over the isolated molecule's
orbitals, at one energy (eV), spin s and k-point q.

One scattering solve (t, vc, k, vl) = central_scattering_states(tp, energy, s, q) serves
every lead pair. With C = isolate_eigen_vectors (K states as rows over the molecule's R
basis functions), S_mol = isolate_s_mm, ind1 = project_basis_in_molecule and
ind2 = project_basis_in_device (the same basis functions of the equal atoms, in the
molecule and in the central region):

    W = (conj(C) S_mol)[:, ind1] · vc[j][ind2, :]      K x M_j, <phi_x|psi_m> on the equal atoms
    P[i][j][x, m] = |W[x, m]|^2 T_m / N_m,   T_m = sum_o |t[i][j][o, m]|^2,  N_m = sum_x |W[x, m]|^2

i the lead the states leave into, j the lead they come from (i = j: reflection); each
column with N_m != 0 sums to T_m. Entries are complex K x M_j arrays (zero imaginary
parts); a lead i without outgoing modes gives the float zeros of length R in every
P[i][j]. A state without weight on the equal atoms (N_m = 0) gives NaN with numpy's
runtime warning. Returns one array of shape (nl, nl, ...) when every entry has the same
shape, else an object array of shape (nl, nl) holding the entries.

Needs calculate_isolate_molecular_levels to have run (AttributeError otherwise); index
sets of different lengths or orbitals that do not fit the overlap raise ValueError, an
index out of range IndexError.)doc");
}

}  // namespace kovra::inspector
