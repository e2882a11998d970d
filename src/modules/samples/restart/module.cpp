// kovra.samples.restart: importing the module runs a transport calculation of a
// twelve-atom sodium chain with analysis, through the transport calculator.
#include <pybind11/pybind11.h>

#include "pyutil/imports.hpp"
#include "pyutil/module_body.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The slice start:stop of the Python expression, None standing for an open end.
py::object slice(const py::object& start, const py::object& stop) {
    PyObject* s = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

}  // namespace

KOVRA_MODULE(restart, m) {
    m.doc() = R"(Sample run of the transport calculator on a sodium chain, run on import.

Twelve sodium atoms 3.6 Angstrom apart fill a periodic 7 x 7 x 43.2 Angstrom cell along
z. Atoms 0-3 and 8-11 are the principal layers of the two leads (cells 7 x 7 x 14.4),
atoms 4-7 the central region. The calculator ``t`` is made with seventeen keywords,
attached to ``atoms``, asked for the real-space density of states at the Fermi level and
run for one bias step of analysis: it writes its log "Na_lcao.txt" and the analysis
files under "analysis_data/".

The module defines no function: the calculation runs once, the first time the module is
imported in a process, and any error ends the import. Afterwards the module holds
``a``, ``L``, ``basis``, ``atoms``, ``pl_atoms1``, ``pl_atoms2``, ``pl_cell1``,
``pl_cell2`` (the same tuple), ``gpts`` and ``t``.)";

    // 1. The components.
    m.attr("np") = py::module_::import("numpy");
    kovra::py::import_from(m, "ase", {"Atoms"});
    kovra::py::import_from(m, "kovra.dft.occupations", {"FermiDirac"});
    kovra::py::import_from(m, "kovra.dft.mixer", {"Mixer"});
    kovra::py::import_from(m, "kovra.transport.calculator", {"Transport"});
    kovra::py::import_from(m, "kovra.dft.atom.basis", {"BasisMaker"});
    kovra::py::import_from(m, "kovra.dft.poisson", {"PoissonSolver"});
    py::object np = m.attr("np"), Atoms = m.attr("Atoms"), FermiDirac = m.attr("FermiDirac"), Mixer = m.attr("Mixer"),
               Transport = m.attr("Transport"), BasisMaker = m.attr("BasisMaker"),
               PoissonSolver = m.attr("PoissonSolver");

    // 2. Spacing of the chain and width of the cell across it (Angstrom).
    const double a = 3.6;
    const double L = 7.00;
    m.attr("a") = a;
    m.attr("L") = L;

    // 3. The basis set asked of the calculator.
    py::object basis = BasisMaker("Na").attr("generate")(1, 1, "energysplit"_a = 0.3);
    m.attr("basis") = basis;

    // 4-7. Twelve spacings fill the cell, so with its periodic images the chain has no
    // seam; centring moves it by a/2 along z.
    py::list cell;
    cell.append(L);
    cell.append(L);
    cell.append(12 * a);
    py::object atoms = Atoms("Na12", "pbc"_a = py::make_tuple(1, 1, 1), "cell"_a = cell);
    m.attr("atoms") = atoms;
    py::list z;
    for (int i = 0; i < 12; ++i) z.append(i * a);
    atoms.attr("positions")[py::make_tuple(slice(py::int_(0), py::int_(12)), 2)] = z;
    atoms.attr("positions")[py::make_tuple(slice(py::none(), py::none()), slice(py::none(), py::int_(2)))] = L / 2.;
    atoms.attr("center")();

    // 8-10. The leads' principal layers: four atoms each, the cell of four spacings.
    py::object pl_atoms1 = np.attr("arange")(4);
    m.attr("pl_atoms1") = pl_atoms1;
    py::object pl_atoms2 = np.attr("arange")(8, 12);
    m.attr("pl_atoms2") = pl_atoms2;
    py::tuple pl_cell1 = py::make_tuple(L, L, 4 * a);
    m.attr("pl_cell1") = pl_cell1;
    py::object pl_cell2 = pl_cell1;
    m.attr("pl_cell2") = pl_cell2;

    // 11-12. The grid: spacing 0.2 Angstrom, point counts multiples of 16.
    py::object h2gpts = py::module_::import("kovra.dft.utilities").attr("h2gpts");
    m.attr("h2gpts") = h2gpts;
    py::object gpts = h2gpts(0.2, atoms.attr("get_cell")(), "idiv"_a = 16);
    m.attr("gpts") = gpts;

    // 13. The calculator; the keyword values are made in the order they are passed.
    py::dict basis_set;
    basis_set["Na"] = basis;
    py::list pl_atoms;
    pl_atoms.append(pl_atoms1);
    pl_atoms.append(pl_atoms2);
    py::list pl_cells;
    pl_cells.append(pl_cell1);
    pl_cells.append(pl_cell2);
    py::list data_list;
    for (const char* name : {"tc", "all_dos", "force"}) data_list.append(name);
    py::list edge_atoms;
    for (int last : {3, 11}) {
        py::list pair;
        pair.append(0);
        pair.append(last);
        edge_atoms.append(pair);
    }
    py::dict kw;
    kw["gpts"] = gpts;
    kw["xc"] = "LDA";
    kw["basis"] = basis_set;
    kw["kpts"] = py::make_tuple(1, 1, 1);
    kw["occupations"] = FermiDirac(0.1);
    kw["poissonsolver"] = PoissonSolver("nn"_a = 2, "relax"_a = "GS");
    kw["txt"] = "Na_lcao.txt";
    kw["mixer"] = Mixer(0.01, 5, "weight"_a = 100.0);
    kw["guess_steps"] = 30;
    kw["pl_atoms"] = pl_atoms;
    kw["pl_cells"] = pl_cells;
    kw["pl_kpts"] = py::make_tuple(1, 1, 15);
    kw["alpha"] = 0.3;
    kw["analysis_mode"] = true;
    kw["analysis_data_list"] = data_list;
    kw["edge_atoms"] = edge_atoms;
    kw["mol_atoms"] = np.attr("arange")(4, 8);
    py::object t = Transport(**kw);
    m.attr("t") = t;

    // 14. Attach the calculator. ASE deprecates set_calculator (with a FutureWarning)
    // in favour of the assignment, which it calls; both hand the atoms to set_atoms.
    if (py::hasattr(atoms, "set_calculator"))
        atoms.attr("set_calculator")(t);
    else
        atoms.attr("calc") = t;

    // 15-16. The real-space density of states at the Fermi level, one bias step.
    py::list energies;
    energies.append(0);
    t.attr("set_analysis_parameters")("dos_realspace_energies"_a = energies);
    t.attr("analysis")(1);
}
