// What a run records besides the bias steps: the density and potential profiles, the
// self-consistent-step entries with the matrix sample, the overhead file and the
// ionic steps.
//
// Files go through the atomic writer: a failure while building or writing leaves an
// earlier file as it was. Units: the self-consistent-step potentials are converted to
// eV (x Hartree) except the profile of vbar_g; the bias-step profiles are not; the
// overhead's kT is the occupation width (Hartree) in eV.
#include "inspector.hpp"

#include "pyutil/atomic_write.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

namespace kovra::inspector {

namespace {

py::object np() { return name("np"); }

/// np.array(items): the per-spin profiles stacked with spin as the first axis.
py::object stack(const py::list& items) { return np().attr("array")(items); }

/// The number of spins of tp (ValueError when negative).
std::int64_t spin_count(py::handle tp) {
    const std::int64_t n = integer(tp.attr("nspins"), "tp.nspins");
    if (n < 0) throw py::value_error("tp.nspins must not be negative, got " + std::to_string(n));
    return n;
}

py::tuple abstract_d_and_v(py::object self, py::object tp) {
    own_calculator(self, tp, "abstract_d_and_v");
    // The density of the calculator's own density object, the potential of the
    // extended calculator's Hamiltonian; both this process's domain of the grid.
    py::object nt_sG = tp.attr("density").attr("nt_sG");
    py::object vt_sG = tp.attr("extended_calc").attr("hamiltonian").attr("vt_sG");
    py::object aa1d = name("aa1d"), aa2d = name("aa2d");
    py::list nt, vt, ntx, vtx, nty, vty;
    const std::int64_t ns = spin_count(tp);
    for (std::int64_t s = 0; s < ns; ++s) {
        py::object n = nt_sG[py::int_(s)], v = vt_sG[py::int_(s)];
        nt.append(aa1d(n));
        vt.append(aa1d(v));
        ntx.append(aa2d(n, 0));
        vtx.append(aa2d(v, 0));
        nty.append(aa2d(n, 1));
        vty.append(aa2d(v, 1));
    }
    return py::make_tuple(stack(nt), stack(vt), stack(ntx), stack(vtx), stack(nty), stack(vty));
}

/// The diagonal of a layered matrix with its buffer layers, recover(True).diagonal(), read
/// from its diagonal blocks alone (a device of many orbitals has no dense form to spare).
py::object layered_diagonal(py::handle m) {
    py::array mol = m.attr("mol_h").attr("mat");
    const py::dtype dt = mol.dtype();
    const std::size_t item = static_cast<std::size_t>(dt.itemsize());
    const std::int64_t n = integer(m.attr("ex_nb"), "ex_nb");
    py::array out = np().attr("zeros")(n, dt);
    char* to = static_cast<char*>(out.mutable_data());
    auto put = [&](py::handle index, py::handle block) {
        py::array a = py::reinterpret_borrow<py::array>(block);
        if (!a.dtype().equal(dt)) a = np().attr("asarray")(a, dt);
        auto idx = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(index);
        if (!idx || a.ndim() != 2) throw py::value_error("layered matrix: a layer's indices or block are not arrays");
        const std::int64_t k = std::min<std::int64_t>(idx.size(), std::min(a.shape(0), a.shape(1)));
        const char* from = static_cast<const char*>(a.data());
        for (std::int64_t r = 0; r < k; ++r) {
            const std::int64_t at = idx.data()[r];
            if (at < 0 || at >= n) throw py::index_error("layered matrix: an index outside its " + std::to_string(n));
            std::memcpy(to + static_cast<std::size_t>(at) * item, from + r * (a.strides(0) + a.strides(1)), item);
        }
    };
    py::object L = m.attr("ex_ll_index"), counts = m.attr("ex_lead_nlayer");
    put(L[py::int_(0)][py::int_(0)], mol);
    py::object diag = m.attr("diag_h");
    for (std::size_t i = 0; i < py::len(L); ++i) {
        const std::int64_t layers = integer(counts[py::int_(i)], "ex_lead_nlayer");
        for (std::int64_t j = 0; j + 1 < layers; ++j)
            put(L[py::int_(i)][py::int_(j + 1)], diag[py::int_(i)][py::int_(j)].attr("mat"));
    }
    return out;
}

/// Build the sample S - iH of spin 0, k-point 0 and put it in place as "matrix_sample".
void write_matrix_sample(py::handle self, py::handle tp) {
    py::object hsd = tp.attr("hsd");
    py::object s00 = hsd.attr("S")[py::int_(0)];
    py::object h00 = hsd.attr("H")[py::int_(0)][py::int_(0)];
    py::object complex_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyComplex_Type));
    py::object sample = name("Tp_Layer_Blocks")(complex_type, hsd.attr("ll_index"));
    // S - iH splits back into S and H only when both are real; nothing reads them back
    // apart (the calculator of stored matrices takes the sample as one matrix), so a
    // complex model's sample is no fault and goes unmentioned.
    sample.attr("reset_from_others")(s00, h00, 1.0, cdouble(0.0, -1.0), py::arg("init") = true);
    // (written as it is pickled: no second copy of a long device's blocks)
    kovra::py::atomic_pickle_dump(sample, py::str("matrix_sample"), 2);
    self.attr("matrix_foot_print") = true;
}

void save_ele_step(py::object self, py::object tp) {
    own_calculator(self, tp, "save_ele_step");
    // First, on every process together: the run directory (taken at the run's first
    // step), a new run where the model or a setting changed, an earlier run moved aside.
    begin_recording(self, tp, StepKind::ele);
    // Every process records its own domain; the master alone writes the sample, first: a
    // long device's sample (and its pickle) then needs no room beside the grids, which the
    // profiles below fill at the first step. A failure on any process raises on every
    // process (the calculator's next steps are collective), with the counter unchanged
    // everywhere; the sample's before the grids' collective update.
    auto sample_error = kovra::py::attempt([&] {
        // The directory must still be this object's.
        check_recording(self);
        if (py::bool_(tp.attr("master")) && !py::bool_(self.attr("matrix_foot_print"))) write_matrix_sample(self, tp);
    });
    kovra::py::agree_on_failure(name("world"), sample_error, "save_ele_step");
    auto error = kovra::py::attempt([&] {
        const std::string p = "ele_" + std::to_string(integer(self.attr("n_ele_step"), "n_ele_step")) + "_";
        py::object density = tp.attr("density");
        py::object ham = tp.attr("extended_calc").attr("hamiltonian");
        py::object nt_sG = density.attr("nt_sG"), vt_sG = ham.attr("vt_sG");
        py::object nt_sg = density.attr("nt_sg"), vt_sg = ham.attr("vt_sg");
        py::object aa1d = name("aa1d"), hartree = name("Hartree");
        py::list nt, vt, ntg, vtg;
        const std::int64_t ns = spin_count(tp);
        for (std::int64_t s = 0; s < ns; ++s) {
            py::int_ i(s);
            nt.append(aa1d(nt_sG[i]));
            vt.append(binary(PyNumber_Multiply, aa1d(vt_sG[i]), hartree));
            ntg.append(aa1d(nt_sg[i]));
            vtg.append(binary(PyNumber_Multiply, aa1d(vt_sg[i]), hartree));
        }
        py::object hsd = tp.attr("hsd");
        auto diagonal = [&](py::handle m) { return layered_diagonal(m); };
        py::dict data;  // joins the record once the step has succeeded
        data[py::str(p + "nt")] = stack(nt);
        data[py::str(p + "vt")] = stack(vt);
        data[py::str(p + "ntg")] = stack(ntg);
        data[py::str(p + "vtg")] = stack(vtg);
        data[py::str(p + "vbarg")] = aa1d(ham.attr("vbar_g"));  // Hartree, not converted
        data[py::str(p + "df")] = diagonal(hsd.attr("H")[py::int_(0)][py::int_(0)]);
        data[py::str(p + "dd")] = diagonal(hsd.attr("D")[py::int_(0)][py::int_(0)]);
        data[py::str(p + "rho")] = np().attr("array")(aa1d(density.attr("rhot_g")));
        data[py::str(p + "vHt")] = binary(PyNumber_Multiply, aa1d(ham.attr("vHt_g")), hartree);
        self.attr("data").attr("update")(data);
    });
    kovra::py::agree_on_failure(name("world"), error, "save_ele_step");
    self.attr("n_ele_step") = integer(self.attr("n_ele_step"), "n_ele_step") + 1;
}

void save_overhead_data(py::object self, py::object tp) {
    own_calculator(self, tp, "save_overhead_data");
    // Every process reads the calculator; world rank 0 writes. No barrier.
    py::dict contour;
    contour["neintmethod"] = tp.attr("neintmethod");
    contour["neintstep"] = tp.attr("neintstep");
    contour["lead_fermi"] = tp.attr("lead_fermi");
    contour["kt"] = binary(PyNumber_Multiply, tp.attr("occupations").attr("width"), name("Hartree"));
    if (!py::bool_(tp.attr("non_sc"))) contour["eqinttol"] = tp.attr("contour").attr("eqinttol");
    py::object s00 = tp.attr("hsd").attr("S")[py::int_(0)];
    py::dict basis;
    basis["orbital_indices"] = tp.attr("orbital_indices");
    basis["lead_orbital_indices"] = tp.attr("lead_orbital_indices");
    basis["ll_index"] = s00.attr("ll_index");
    basis["ex_ll_index"] = s00.attr("ex_ll_index");
    py::object atoms = tp.attr("atoms").attr("copy")();
    if (integer(name("world").attr("rank"), "world.rank") == 0) {
        hold_on_root(self, tp);
        kovra::py::atomic_pickle_dump(py::make_tuple(atoms, basis, contour), py::str("analysis_overhead"), 2);
    }
}

void save_ion_step(py::object self, py::object tp) {
    own_calculator(self, tp, "save_ion_step");
    begin_recording(self, tp, StepKind::ion);
    const std::int64_t step = integer(self.attr("n_ion_step"), "n_ion_step");
    py::object world = name("world");
    const std::string directory = "analysis_data/ionic_step_" + std::to_string(step);
    auto error = kovra::py::attempt([&] {
        if (integer(world.attr("rank"), "world.rank") != 0) return;
        kovra::py::atomic_pickle_dump(tp.attr("atoms").attr("positions"), py::str(directory + "/positions"), 2);
        // The next step's directory: an existing one is kept with its contents; a plain
        // file of that name would only fail the next merge.
        const std::string next = "analysis_data/ionic_step_" + std::to_string(step + 1);
        py::object os = name("os");
        if (!py::bool_(os.attr("access")(next, os.attr("F_OK"))))
            os.attr("mkdir")(next);
        else if (!py::bool_(os.attr("path").attr("isdir")(next)))
        {
            py::object err = py::reinterpret_borrow<py::object>(PyExc_NotADirectoryError)(
                ENOTDIR, std::strerror(ENOTDIR), next);
            kovra::py::raise_object(py::type::handle_of(err), err);
        }
    });
    // In place of a barrier: nobody goes on before the next directory exists, and a
    // failure on world rank 0 reaches every process with the counters unchanged.
    kovra::py::agree_on_failure(world, error, "save_ion_step of ionic step " + std::to_string(step));
    self.attr("n_bias_step") = 0;
    self.attr("n_ion_step") = step + 1;
    // The next ionic step records with what it is given (atoms moved: another model).
    self.attr("_run_settings") = py::none();
}

}  // namespace

void bind_abstract_d_and_v(py::object& cls) {
    kovra::py::add_method(cls, "abstract_d_and_v", &abstract_d_and_v, py::arg("tp"), R"doc(
(nt, vt, ntx, vtx, nty, vty): per spin (first axis, spin 0 first) the profiles of this
process's domain of tp.density.nt_sG (nt...) and tp.extended_calc.hamiltonian.vt_sG
(vt...): aa1d (along the transport axis), aa2d(., 0) and aa2d(., 1). Not converted: the
grid's atomic units.)doc");
}

void bind_save_ele_step(py::object& cls) {
    kovra::py::add_method(cls, "save_ele_step", &save_ele_step, py::arg("tp"), R"doc(
Record one self-consistent iteration (every process; collective over world only to agree
on failure). Returns None.

Nine entries with the prefix "ele_<n_ele_step>_": "nt", "vt", "ntg", "vtg" (aa1d per spin
of nt_sG, vt_sG, nt_sg, vt_sg; potentials x Hartree), "vbarg" (aa1d of vbar_g, Hartree),
"df", "dd" (the diagonals of tp.hsd.H[0][0] and D[0][0] with the buffer layers), "rho"
(aa1d of rhot_g) and "vHt" (aa1d of vHt_g x Hartree). Then world rank 0 moves an earlier
run's files aside when this new run has written none yet (see the class), and on
tp.master, the first time:
"matrix_sample", a Tp_Layer_Blocks holding S - iH of spin 0, k-point 0 (built first, then
written atomically; matrix_foot_print set once it is in place; with complex S or H it
holds them mixed, which nothing reads apart). Then n_ele_step + 1. A failure on any process raises on
every process and leaves n_ele_step as it was.)doc", kovra::py::collective_call());
}

void bind_save_overhead_data(py::object& cls) {
    kovra::py::add_method(cls, "save_overhead_data", &save_overhead_data, py::arg("tp"), R"doc(
Write "analysis_overhead" on world rank 0 (atomically): the tuple (tp.atoms.copy(),
{"orbital_indices", "lead_orbital_indices", "ll_index", "ex_ll_index"} of the basis,
{"neintmethod", "neintstep", "lead_fermi", "kt" (occupation width x Hartree, eV), and
"eqinttol" unless tp.non_sc} of the contour), pickled at protocol 2. Collective (every
process calls it; world rank 0 takes the run directory first), with no barrier.)doc", kovra::py::collective_call());
}

void bind_save_ion_step(py::object& cls) {
    kovra::py::add_method(cls, "save_ion_step", &save_ion_step, py::arg("tp"), R"doc(
Close the ionic step (collective over world). World rank 0 moves an earlier run's
files aside when this new run has written none yet (see the class), writes the positions
tp.atoms.positions to analysis_data/ionic_step_<n_ion_step>/positions (atomically, a bare
array at protocol 2) and creates analysis_data/ionic_step_<n_ion_step + 1> unless it
exists (an existing directory is kept; a plain file of that name raises
NotADirectoryError). Every process then learns whether that worked: a failure raises on
every process and leaves the counters; otherwise n_bias_step = 0 and n_ion_step + 1.)doc", kovra::py::collective_call());
}

}  // namespace kovra::inspector
