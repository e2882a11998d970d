// The isolated molecule: its levels and orbitals from a calculation of its own, with
// the DFT keywords of the transport calculation.
//
// Orbital layout: the DFT layer's C_nM has one row per state (n) and one column per
// basis function (M), psi_n = sum_M C_nM phi_M. Each stored row is normalised in the
// molecule's overlap: conj(C) S C^T = 1.
#include "inspector.hpp"

#include <string>

namespace kovra::inspector {

namespace {

void calculate_isolate_molecular_levels(py::object self, py::object tp) {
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
