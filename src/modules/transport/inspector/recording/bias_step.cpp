// The bias-step recording: everything one bias point leaves in the step record, the
// photocurrent in photon mode, the user's extra entries, and the hand-over to the
// exchange files, which write every process's record and merge them into the step file.
//
// Collective points. The plot path's check of the whole current, the real-space collector, the calculator's forces,
// magnetic moments and total energy, the photon calculator, each extra entry (whose
// expression may be collective) and the hand-over are reached by every process together. Before
// each, every process passes a status agreement over world: a process whose step failed
// skips its remaining local steps up to the next agreement, and there every process
// raises. No process enters a collective that another will not reach, nothing is
// handed over and the counters keep their values.
#include "inspector.hpp"
#include "reading/plotter.hpp"

#include <unordered_set>

namespace kovra::inspector {

namespace {

/// Steps of one process between agreements: after a failure the remaining steps are
/// skipped; `agree` tells every process whether any failed (and all raise if so).
class Stages {
public:
    Stages(py::object world, std::string step) : world_(std::move(world)), step_(std::move(step)) {}

    template <class Step>
    void run(Step&& step) {
        if (!error_) error_ = kovra::py::attempt(std::forward<Step>(step));
    }

    void agree(const std::string& before) {
        std::exception_ptr error = error_;
        error_ = nullptr;
        kovra::py::agree_on_failure(world_, error, step_ + " (before " + before + ")");
    }

private:
    py::object world_;
    std::string step_;
    std::exception_ptr error_;
};

bool listed(py::handle tp, const char* what) {
    const int found = PySequence_Contains(tp.attr("analysis_data_list").ptr(), py::str(what).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}


py::object np_array(py::handle v) { return name("np").attr("array")(v); }

/// np.size(x) as a Python int.
py::object element_count(py::handle x) { return py::int_(name("np").attr("size")(x)); }

// ---- extra entries ------------------------------------------------------------------

/// The value of an extra entry goes into the temporary file that the merge reads back
/// with the safe loader: it must be plain data.
class PlainData {
public:
    explicit PlainData(std::string key) : key_(std::move(key)) {}

    void check(py::handle v) {
        PyObject* o = v.ptr();
        if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
            PyComplex_CheckExact(o) || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o))
            return;
        py::object numpy = name("np");
        if (Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr())) ||
            (py::isinstance(v, numpy.attr("generic")) &&
             std::string(py::str(py::type::handle_of(v).attr("__module__"))) == "numpy")) {
            const std::string kind = py::str(v.attr("dtype").attr("kind"));
            if (kind.size() == 1 && std::string("biufcSUmM").find(kind[0]) != std::string::npos) return;
            refuse(v, "an array of dtype " + std::string(py::str(v.attr("dtype"))));
        }
        const bool container = PyTuple_CheckExact(o) || PyList_CheckExact(o) || PyDict_CheckExact(o);
        if (!container) refuse(v, "a " + std::string(py::str(py::type::handle_of(v).attr("__qualname__"))));
        if (!seen_.insert(o).second) return;  // a container met before (or itself)
        if (PyDict_CheckExact(o)) {
            for (auto item : py::reinterpret_borrow<py::dict>(v)) {
                check(item.first);
                check(item.second);
            }
        } else {
            for (py::handle item : v) check(item);
        }
    }

private:
    [[noreturn]] void refuse(py::handle, const std::string& what) {
        throw py::type_error("special_datas entry '" + key_ + "': the value holds " + what +
                             ", not plain data (numbers, strings, None, NumPy arrays and scalars, and tuples, "
                             "lists and dicts of these)");
    }

    std::string key_;
    std::unordered_set<PyObject*> seen_;
};

/// eval(text) with a fresh shallow copy of the module's names as globals (an
/// expression cannot rebind the module's own) and a fresh table of the local names.
py::object evaluate(py::handle text, const py::dict& bound, py::handle condition, py::handle obj, py::handle key) {
    py::dict globals = name("__dict__").attr("copy")();
    py::dict locals = bound.attr("copy")();
    locals["condition"] = condition;
    locals["obj"] = obj;
    locals["name"] = key;
    return py::module_::import("builtins").attr("eval")(text, globals, locals);
}

// ---- the recording ----------------------------------------------------------------

void save_bias_step(py::object self, py::object tp) {
    own_calculator(self, tp, "save_bias_step");
    // Before anything of this step is computed or written, on every process together: the
    // run directory, a new run where the model or a setting changed (or a sweep asked for
    // one), an earlier run moved aside, and no step file that exists written over.
    begin_recording(self, tp, StepKind::bias);
    const std::int64_t n = integer(self.attr("n_bias_step"), "n_bias_step");
    py::object world = name("world");
    Stages stages(world, "bias step " + std::to_string(n));
    py::object data = self.attr("data");
    py::dict bound;  // the local names of the extra entries' expressions, as bound so far
    auto keep = [&](const char* key, py::handle value) {
        data[py::str(key)] = value;
        bound[py::str(key)] = value;
    };
    py::object ns, npk, nlp;
    py::list entries;

    stages.run([&] {
        tp.attr("text")("----- saving bias step " + std::to_string(n) + " ------");
        if (!kovra::py::truthy(self.attr("overhead_data_saved"))) {
            call(self, "save_overhead_data", tp);
            self.attr("overhead_data_saved") = true;
        }
        bound["self"] = self;
        bound["tp"] = tp;
        bound["ks_map"] = tp.attr("my_ks_map");
        if (listed(tp, "tc")) {
            auto two = plotter::unpack(call(self, "collect_transmission_and_dos", tp), 2);
            keep("tc", two[0]);
            keep("dos", two[1]);
        }
    });
    // What a phase of solves freed (kept for its next energy) given back before the next
    // phase and the files, which would add their arrays to it.
    py::object release = py::module_::import("kovra.transport.layer_blocks").attr("_release_freed_memory");
    release();
    bool current = false;
    stages.run([&] {
        current = listed(tp, "tc") && !kovra::py::truthy(tp.attr("non_sc"));
        if (listed(tp, "tc"))
            keep("current", current ? call(self, "calculate_current", tp, data["tc"]) : np_array(py::int_(0)));
    });
    // The plot path's check of the whole current, where the processes hold shares of it
    // (calculate_current checked a whole one by itself).
    stages.agree("the plot path's check");
    if (current) check_whole_current(self, tp, data["tc"]);
    // (the current's check solved at energies of its own: what that kept given back too,
    // before the densities, the charges and the file's own bytes)
    release();
    stages.run([&] {
        if (listed(tp, "all_dos")) {
            auto three = plotter::unpack(call(self, "collect_all_dos", tp), 3);
            keep("all_dos", three[0]);
            keep("occupied_dos", three[1]);
            keep("unoccupied_dos", three[2]);
        }
    });
    stages.agree("the real-space density of states");

    // Not among the expressions' names.
    stages.run([&] {
        if (!self.attr("dos_realspace_energies").is_none())
            data["realspace_dos"] = call(self, "collect_realspace_dos", tp);
    });
    bool self_consistent = false;
    stages.run([&] {
        auto six = plotter::unpack(call(self, "abstract_d_and_v", tp), 6);
        const char* names[] = {"nt", "vt", "ntx", "vtx", "nty", "vty"};
        for (int i = 0; i < 6; ++i) keep(names[i], six[static_cast<std::size_t>(i)]);
        // non_sc first; analysis_mode only when non_sc is false.
        self_consistent = !kovra::py::truthy(tp.attr("non_sc")) && !kovra::py::truthy(tp.attr("analysis_mode"));
    });
    stages.agree("the forces");

    py::object force = py::none(), contour = py::none(), charge, magmom;
    stages.run([&] {
        if (self_consistent) {
            if (listed(tp, "force"))
                force = binary(PyNumber_TrueDivide,
                               binary(PyNumber_Multiply, tp.attr("calculate_force")(), name("Hartree")), name("Bohr"));
            tp.attr("F_av") = py::none();  // also when no force was computed
            contour = call(self, "collect_contour", tp);
        }
        charge = call(self, "collect_charge", tp);
        magmom = tp.attr("occupations").attr("magmom");
    });
    stages.agree("the magnetic moments");

    stages.run([&] {
        py::object local_magmom = tp.attr("get_magnetic_moments")();
        keep("lead_fermi", np_array(tp.attr("lead_fermi")));
        keep("lead_pairs", np_array(self.attr("lead_pairs")));
        keep("bias", np_array(tp.attr("bias")));
        keep("gate", np_array(tp.attr("gate")));
        keep("charge", charge);
        keep("magmom", np_array(magmom));
        keep("local_magmom", np_array(local_magmom));
        keep("contour", contour);
        keep("force", force);

        py::object kpt_comm = tp.attr("wfs").attr("kd").attr("comm"), gd = tp.attr("gd");
        data["kpt_rank"] = kpt_comm.attr("rank");
        data["kpt_size"] = kpt_comm.attr("size");
        data["domain_rank"] = gd.attr("comm").attr("rank");
        data["domain_parpos"] = gd.attr("parpos_c");
        data["domain_parsize"] = gd.attr("parsize_c");
        py::object run = py::getattr(self, "run_id", py::none());
        if (!run.is_none()) data["run_id"] = run;
        // Written only where the orbitals carry the spin: a file without it counts a
        // run of one spin twice, as files did before.
        if (kovra::py::truthy(py::getattr(tp, "spin_in_orbitals", py::bool_(false)))) data["spin_in_orbitals"] = py::bool_(true);
        // The step's own orbital table: the overhead file holds the latest model's, and
        // set_model may give the calculator a model of another size between steps.
        data["orbital_indices"] = name("np").attr("array")(tp.attr("orbital_indices"));

        ns = tp.attr("nspins");
        npk = tp.attr("npk");
        nlp = py::int_(py::len(self.attr("lead_pairs")));
        py::object ne = py::int_(py::len(self.attr("energies")));
        py::object nb = tp.attr("nbmol_inner");
        data["transmission_dimension"] = py::make_tuple(ns, npk, nlp, ne);
        data["dos_dimension"] = py::make_tuple(ns, npk, nb, ne);
        bound["ns"] = ns;
        bound["npk"] = npk;
        bound["nlp"] = nlp;
        bound["ne"] = ne;
        bound["nb"] = nb;
        bound["nf"] = 0;

        py::object contour_object = tp.attr("contour");
        py::object plot_path = contour_object.attr("get_plot_path")();
        bound["plot_path"] = plot_path;
        data["plot_info"] =
            py::make_tuple(plot_path.attr("energies"), plot_path.attr("my_energies"), contour_object.attr("kt"));
        // Read here, so that every process knows the number of entries before the first.
        for (py::handle entry : tp.attr("special_datas")) entries.append(entry);
    });
    stages.agree("the total energy");

    stages.run([&] {
        if (kovra::py::truthy(tp.attr("non_sc"))) data["total_energy"] = tp.attr("guess_total_energy")();
    });
    stages.agree("the photocurrent");

    stages.run([&] {
        py::object pv = tp.attr("PV");
        if (pv.is_none()) return;
        const bool lowest = pv.equal(py::str("fc"));
        if (!lowest && !pv.equal(py::str("sc"))) kovra::py::raise_python(PyExc_RuntimeError, "Unknown PV type");
        // Loaded by name, only in photon mode.
        py::object module =
            py::module_::import(lowest ? "kovra.transport.photo_lowest" : "kovra.transport.photo_iterated");
        py::object vuzo = module.attr("Vuzo");
        bound["Vuzo"] = vuzo;
        py::object pvt = vuzo(tp);
        bound["pvt"] = pvt;
        if (lowest) {
            pvt.attr("calculate_current")();
            data["PIC"] = pvt.attr("get_info")("C");
            data["PIDC"] = pvt.attr("get_info")("DC");
            py::object nf = element_count(pvt.attr("frequencies"));
            bound["nf"] = nf;
            data["PIC_dimension"] = py::make_tuple(ns, npk, nf, nlp);
            data["EPIC_dimension"] = py::make_tuple(ns, npk, nf, nlp, pvt.attr("maxn_my_energies"));
            if (kovra::py::truthy(name("debug"))) {
                data["EPIC"] = pvt.attr("get_info")("EC");
                data["EEP"] = pvt.attr("get_info")("EE");
                data["EGAMMA"] = pvt.attr("get_info")("Gamma");
            }
        } else {
            pvt.attr("photonic_scf")();
            for (const char* part : {"C", "DOS", "ODOS", "UODOS"})
                data[py::str(std::string("PI") + part)] = pvt.attr("get_info")(part);
            data["PIC_dimension"] = py::make_tuple(ns, npk, nlp);
            data["PIDOS_dimension"] = py::make_tuple(ns, npk, element_count(pvt.attr("energies")));
        }
    });

    // The user's extra entries: conditions at every bias step, values only when they
    // hold, each entry agreed on before the next (a value may be collective).
    for (std::size_t i = 0; i < entries.size(); ++i) {
        stages.agree("extra entry " + std::to_string(i));
        stages.run([&] {
            auto three = plotter::unpack(entries[i], 3);
            if (!kovra::py::truthy(evaluate(three[0], bound, three[0], three[1], three[2]))) return;
            py::object value = evaluate(three[1], bound, three[0], three[1], three[2]);
            PlainData(std::string(py::str(three[2]))).check(value);
            data[three[2]] = value;
        });
    }
    // Again right before the step's files are written (every process its temporary file,
    // world rank 0 the step file, whose merge asks once more): the collectors take their
    // time, and a lock file removed meanwhile may have let another job in.
    stages.run([&] { check_recording(self); });
    stages.agree("the hand-over");

    py::object tio = tp.attr("tio");
    release();
    stages.run([&] { tio.attr("save_data")(self, py::arg("option") = "Analysis", py::arg("bias_step") = n); });
    stages.agree("the merge");
    tio.attr("arrange_analysis_data")(n, self.attr("n_ion_step"), tp.attr("analysis_mode"));

    self.attr("data") = py::dict();
    self.attr("n_ele_step") = 0;
    self.attr("n_bias_step") = n + 1;
    // The biases of the run, which a sweep that records one of them again does not join.
    py::object biases = py::getattr(self, "_run_biases", py::none());
    if (py::isinstance<py::list>(biases))
        biases.attr("append")(py::tuple(name("np").attr("asarray")(tp.attr("bias"), "float64").attr("tolist")()));
}

}  // namespace

void bind_save_bias_step(py::object& cls) {
    kovra::py::add_method(cls, "save_bias_step", &save_bias_step, py::arg("tp"), R"doc(
Record the finished bias point n_bias_step (every process, collective over world).

Logs "----- saving bias step <n> ------" (after, at the first step of a new run, world
rank 0 has moved an earlier run's files to analysis_data/earlier_run_<k>/ and said so in
the log), writes the overhead file at the first call,
fills `data` (the step record: transmission, densities of states and current when "tc"
is in tp.analysis_data_list, the plot path checked on the whole current, every process's
share of it summed, as calculate_current(..., check_whole=True) checks it, the three densities of states with "all_dos", the
real-space density of states when dos_realspace_energies is set, the profiles, forces
(eV/Å, with "force", unless tp.non_sc or tp.analysis_mode) and contour energies, charges,
magnetic moments, lead levels, bias, gate, the process's ranks, the run's identity
run_id (world rank 0), spin_in_orbitals True where tp.spin_in_orbitals says that the
model's orbitals carry the spin (the reader then counts its current once),
orbital_indices (the model's orbital table, which the overhead file holds only for the
latest model) and the dimension tuples,
plot_info, total_energy with tp.non_sc, the photocurrent with tp.PV "fc" or "sc"
(RuntimeError("Unknown PV type") for any other value), then the entries of
tp.special_datas), hands it to tp.tio (save_data, arrange_analysis_data) and resets:
data = {}, n_ele_step = 0, n_bias_step + 1.

The collectors, calculate_current, save_overhead_data and abstract_d_and_v are looked up
on the object. Each special_datas entry (condition, expression, key) is evaluated with
eval in the user's own trust: globals a fresh copy of this module's names (np, Hartree,
Bohr, world, debug, ...), locals self, tp, ks_map, the quantities stored so far, ns, npk,
nlp, ne, nb, nf, plot_path, Vuzo and pvt in photon mode, condition, obj and name; the
value is stored under key when the condition holds, and must be plain data (TypeError
naming the key otherwise).

A failure on any process raises on every process before the next collective step
(the plot path's check of the whole current, real-space collector, forces, magnetic moments, total energy, photocurrent, each extra
entry, hand-over); the step is then not handed over and the counters keep their values.)doc", kovra::py::collective_call());
}

}  // namespace kovra::inspector
