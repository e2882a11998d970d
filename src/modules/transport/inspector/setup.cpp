// The analysis object and its set-up: constructor, initialize (self-energies, parameters,
// the analysis energy grid and this process's share of it, projection sets, the
// analysis directories) and the default analysis parameters.
#include "inspector.hpp"

#include "pyutil/checks.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

namespace kovra::inspector {

namespace {

/// The analysis parameters and their defaults, in the order of the defaults dictionary
/// (new objects every call). Only these keys of tp.analysis_parameters are taken.
py::dict default_parameters() {
    py::dict p;
    p["energies"] = name("np").attr("linspace")(-5.0, 5.0, 201);
    py::list pair;
    pair.append(0);
    pair.append(1);
    py::list pairs;
    pairs.append(pair);
    p["lead_pairs"] = pairs;
    p["dos_project_atoms"] = py::none();
    p["project_molecular_levels"] = py::none();
    py::list equal;
    equal.append(py::list());
    equal.append(py::list());
    p["project_equal_atoms"] = equal;
    p["isolate_atoms"] = py::none();
    p["dos_project_orbital"] = py::none();
    p["trans_project_orbital"] = py::none();
    p["eig_trans_channel_energies"] = py::none();
    p["eig_trans_channel_num"] = 0;
    p["dos_realspace_energies"] = py::none();
    return p;
}

/// tp.analysis_parameters checked before anything is set: a key that is no parameter
/// (KeyError naming the closest one: a misspelt parameter would otherwise keep its
/// default unnoticed) and the values that set-up and the analysis compute with.
void check_parameters(py::handle params, py::handle tp) {
    if (!py::hasattr(params, "keys"))
        throw py::type_error("analysis_parameters: expected a dictionary of analysis parameters, got " +
                             std::string(py::repr(params)));
    std::vector<std::string> names;
    for (auto item : default_parameters()) names.push_back(py::str(item.first));
    for (py::handle key : params) {
        const bool known = py::isinstance<py::str>(key) &&
                           std::find(names.begin(), names.end(), std::string(py::str(key))) != names.end();
        if (!known)
            kovra::py::raise_python(PyExc_KeyError,
                                    "analysis_parameters: unknown parameter " + std::string(py::repr(key)) +
                                        (py::isinstance<py::str>(key) ? kovra::py::did_you_mean(py::str(key), names) : "") +
                                        "; accepted: " + kovra::py::name_list(names));
    }
    auto given = [&](const char* key) { return params.attr("__contains__")(key).cast<bool>(); };
    if (given("lead_pairs")) {
        py::object pairs = params[py::str("lead_pairs")];
        if (!pairs.is_none()) {
            if (py::isinstance<py::str>(pairs) || !py::hasattr(pairs, "__len__"))
                throw py::type_error("lead_pairs: expected a list of pairs [l1, l2] of lead indices, got " +
                                     std::string(py::repr(pairs)));
            const std::int64_t nlead = lead_count(tp);
            std::size_t i = 0;
            for (py::handle pair : pairs) lead_pair(pair, i++, nlead);
        }
    }
    for (const char* key : {"energies", "eig_trans_channel_energies", "dos_realspace_energies"}) {
        if (!given(key)) continue;
        py::object values = params[py::str(key)];
        if (values.is_none()) continue;
        if (py::isinstance<py::str>(values) || !py::hasattr(values, "__len__") ||
            py::len(name("np").attr("shape")(values)) != 1)
            throw py::type_error(std::string(key) + ": expected a list of energies (eV, relative to lead 0's Fermi "
                                 "level), got " + std::string(py::repr(values)));
        std::size_t i = 0;
        for (py::handle e : values)
            kovra::py::real_setting(e, std::string(key) + "[" + std::to_string(i++) + "]");
    }
    if (given("project_equal_atoms")) {
        py::object equal = params[py::str("project_equal_atoms")];
        if (py::isinstance<py::str>(equal) || !py::hasattr(equal, "__len__") || py::len(equal) != 2)
            throw py::value_error("project_equal_atoms: expected two lists of atom indices (in the device, in the "
                                  "isolated molecule), got " + std::string(py::repr(equal)));
    }
}

void init(py::object self, py::object tp, py::object restart) {
    self.attr("restart") = restart;
    self.attr("data") = py::dict();
    self.attr("ele_steps") = py::list();
    self.attr("bias_steps") = py::list();
    self.attr("ion_steps") = py::list();
    self.attr("n_ele_step") = 0;
    // A calculator that resumes a run continues its step numbering.
    self.attr("n_bias_step") = tp.attr("n_bias_step");
    self.attr("n_ion_step") = tp.attr("n_ion_step");
    self.attr("matrix_foot_print") = false;
    self.attr("reset") = false;
    self.attr("scattering_states_initialized") = false;
    init_run(self);
    call(self, "initialize", tp);
}

/// np.array(values) + ef + plot_eta·1j: a parameter energy list (relative to lead 0's
/// Fermi level) on the line of the complex plane where the analysis grid lies.
py::object absolute_energies(py::handle values, py::handle ef, py::handle plot_eta) {
    py::object with_ef = binary(PyNumber_Add, name("np").attr("array")(values), ef);
    return binary(PyNumber_Add, with_ef, binary(PyNumber_Multiply, plot_eta, py::cast(cdouble(0.0, 1.0))));
}

/// Piece `comm.rank` of np.array_split(values, comm.size).
py::object share(py::handle values, py::handle comm) {
    py::list pieces = name("np").attr("array_split")(values, comm.attr("size"));
    return pieces[comm.attr("rank")];
}

/// The failure of one directory step as (errno or None, text, path), the same on every
/// process once broadcast.
py::tuple describe_failure(py::error_already_set& e, const std::string& path) {
    py::object value = e.value();
    if (e.matches(PyExc_OSError) && !value.attr("errno").is_none()) {
        py::object filename = value.attr("filename");
        return py::make_tuple(value.attr("errno"), value.attr("strerror"),
                              filename.is_none() ? py::str(path) : py::str(filename));
    }
    return py::make_tuple(py::none(), py::str(value), py::str(path));
}

/// World rank 0 creates analysis_data, analysis_data/ionic_step_0 and, for a run
/// resumed at ionic step n > 0, analysis_data/ionic_step_<n> where they are missing
/// (an existing directory is left alone), then tells every process whether that
/// worked; all raise the same OSError naming the path when it did not (a plain file
/// under one of these names is such a failure), before any process waits at the barrier.
/// Rank 0 raises what it met itself (an interrupt stays an interrupt).
void make_directories(py::object self, py::handle tp) {
    py::object world = name("world");
    py::object os = name("os");
    const std::int64_t step = integer(self.attr("n_ion_step"), "n_ion_step");
    std::vector<std::string> paths = {"analysis_data", "analysis_data/ionic_step_0"};
    if (step != 0) paths.push_back("analysis_data/ionic_step_" + std::to_string(step));
    py::object report = py::none();
    std::exception_ptr own;
    if (integer(world.attr("rank"), "world.rank") == 0) {
        for (const std::string& path : paths) {
            try {
                if (!py::bool_(os.attr("access")(path, os.attr("F_OK")))) os.attr("mkdir")(path);
            } catch (py::error_already_set& e) {
                // made meanwhile (by a thread of this process starting at the same time) is found
                if (!e.matches(PyExc_FileExistsError)) {
                    own = std::current_exception();
                    report = describe_failure(e, path);
                    break;
                }
            }
            if (!py::bool_(os.attr("path").attr("isdir")(path))) {
                report = py::make_tuple(ENOTDIR, std::strerror(ENOTDIR), path);
                break;
            }
        }
    }
    report = py::module_::import("kovra.mpi").attr("broadcast")(report, 0, world);
    if (own) std::rethrow_exception(own);
    if (!report.is_none()) {
        py::tuple r = report;
        if (r[0].is_none())
            kovra::py::raise_python(PyExc_OSError, "cannot create the directory '" + std::string(py::str(r[2])) +
                                                       "': " + std::string(py::str(r[1])));
        // OSError(errno, text, path) is the subclass of that errno (PermissionError, ...).
        py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(*r);
        kovra::py::raise_object(py::type::handle_of(error), error);
    }
    // Every process records into its working directory of now, which each step checks (a
    // process that changed directory alone stops the step). Nothing is taken here: an
    // object that only computes holds and blocks nothing; its first recorded step takes the
    // directory.
    auto error = kovra::py::attempt([&] { bind_run_directory(self); });
    kovra::py::agree_on_failure(world, error, "the analysis set-up (the run directory)");
    world.attr("barrier")();
}

/// The lead self-energies: this object's own for a restart, else the calculator's list.
void take_selfenergies(py::object self, py::object tp) {
    if (py::bool_(self.attr("restart")))
        call(self, "initialize_selfenergy_and_green_function", tp);
    else
        self.attr("selfenergies") = tp.attr("selfenergies");
}

/// The analysis grid: the arrays of the contour's plot path itself, not copies.
void take_plot_path(py::object self, py::object contour) {
    py::object path = contour.attr("get_plot_path")();
    for (const char* n : {"energies", "my_energies", "weights", "my_weights", "nids", "my_nids"})
        self.attr(n) = path.attr(n);
}

/// This process's share (my_*_energies) and position ids (my_*_nids) of the absolute
/// parameter energy lists that are set.
void share_parameter_energies(py::object self, py::object contour) {
    py::object ecomm = contour.attr("comm");
    for (const char* n : {"eig_trans_channel", "dos_realspace"}) {
        py::object v = self.attr((std::string(n) + "_energies").c_str());
        if (v.is_none()) continue;
        self.attr(("my_" + std::string(n) + "_energies").c_str()) = share(v, ecomm);
        self.attr(("my_" + std::string(n) + "_nids").c_str()) =
            share(name("np").attr("arange")(py::len(v)), ecomm);
    }
}

/// The device orbitals of the projected transmission, from the atoms named in the device.
void project_device_basis(py::object self, py::object tp) {
    self.attr("project_basis_in_device") =
        name("get_atom_indices")(self.attr("project_atoms_in_device"), tp.attr("inner_setups"));
}

/// The calculator's stamp (tp._analysis_stamp), None for a calculator without one. Its
/// read takes what was changed in place of the calculator's settings: a change that the
/// calculator refuses is raised, not taken for a missing stamp.
py::object stamp_of(py::handle tp) {
    PyObject* stamp = PyObject_GetAttrString(tp.ptr(), "_analysis_stamp");
    if (stamp != nullptr) return py::reinterpret_steal<py::object>(stamp);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

/// What the set-up was made from: the calculator's stamp (its identity, the number of
/// models set on it and, where it counts them, the changes of the settings the set-up
/// reads: tp._analysis_stamp) and lead 0's Fermi level, to which the parameter energies
/// are made absolute. None for a calculator without a stamp.
void remember_calculator(py::object self, py::object tp, py::object ef) {
    py::object stamp = stamp_of(tp);
    if (stamp.is_none()) {
        self.attr("_set_up_from") = py::none();
        return;
    }
    py::object settings = py::len(stamp) > 2 ? py::object(stamp[py::int_(2)]) : py::object(py::none());
    self.attr("_set_up_from") = py::make_tuple(stamp[py::int_(0)], stamp[py::int_(1)], ef, settings);
}

/// Everything of the set-up that each process does on its own.
void local_setup(py::object self, py::object tp) {
    py::object params = tp.attr("analysis_parameters");
    check_parameters(params, tp);
    // First: the methods called below find the set-up current.
    py::object ef = tp.attr("lead_fermi")[py::int_(0)];
    remember_calculator(self, tp, ef);
    take_selfenergies(self, tp);

    py::dict p = call(self, "set_default_analysis_parameters");
    for (py::handle key : params) p[key] = params[key];
    for (auto item : p) py::setattr(self, item.first, item.second);

    py::object contour = tp.attr("contour");
    take_plot_path(self, contour);

    py::object plot_eta = contour.attr("plot_eta");
    for (const char* n : {"eig_trans_channel_energies", "dos_realspace_energies"}) {
        py::object v = self.attr(n);
        if (!v.is_none()) self.attr(n) = absolute_energies(v, ef, plot_eta);
    }
    share_parameter_energies(self, contour);

    py::object equal = self.attr("project_equal_atoms");
    self.attr("project_atoms_in_device") = equal[py::int_(0)];
    self.attr("project_atoms_in_molecule") = equal[py::int_(1)];
    project_device_basis(self, tp);

    if (!self.attr("isolate_atoms").is_none()) call(self, "calculate_isolate_molecular_levels", tp);
}

/// Set up again what the calculator's model decides, after tp.set_model: the lead
/// self-energies, the plot path, the parameter energies (absolute to lead 0's Fermi level
/// of the new model) and the projection basis; the next bias step records the overhead
/// again. The analysis parameters and everything else stay as they are. No communication.
void follow_model(py::object self, py::object tp) {
    py::object ef = tp.attr("lead_fermi")[py::int_(0)];
    py::object shift = binary(PyNumber_Subtract, ef, self.attr("_set_up_from")[py::int_(2)]);
    remember_calculator(self, tp, ef);  // first, as in local_setup
    take_selfenergies(self, tp);
    py::object contour = tp.attr("contour");
    take_plot_path(self, contour);
    for (const char* n : {"eig_trans_channel_energies", "dos_realspace_energies"}) {
        py::object v = py::getattr(self, n, py::none());
        if (!v.is_none()) self.attr(n) = binary(PyNumber_Add, name("np").attr("asarray")(v), shift);
    }
    share_parameter_energies(self, contour);
    project_device_basis(self, tp);
    self.attr("overhead_data_saved") = false;
}

void initialize(py::object self, py::object tp) {
    own_calculator(self, tp, "initialize", false);
    // A set-up that fails on some processes only (a projection set, the isolated
    // molecule) must not leave the others at the directories' broadcast.
    kovra::py::agree_on_failure(name("world"), kovra::py::attempt([&] { local_setup(self, tp); }),
                                "the analysis set-up");
    self.attr("overhead_data_saved") = false;
    make_directories(self, tp);
    self.attr("data") = py::dict();
}

}  // namespace

void own_calculator(py::handle self, py::handle tp, const char* method, bool follow) {
    py::object mine = py::getattr(self, "_set_up_from", py::none());
    if (mine.is_none()) return;
    py::object stamp = stamp_of(tp);
    if (stamp.is_none()) return;
    if (!mine[py::int_(0)].equal(stamp[py::int_(0)]))
        throw py::value_error(std::string(method) +
                              ": tp is not the calculator this analysis object was made for; it computes with its "
                              "own calculator's lead self-energies and plot path and records in its run "
                              "directory. Use the analysis object of the calculator you mean, tp.inspector (made "
                              "by tp.initialize_analysis())");
    if (!follow) return;
    // A setting the set-up reads was written on the calculator (its lead levels, the
    // contour's plot path, the analysis parameters): the whole set-up is made again from
    // the calculator as it is now, which covers a new model as well.
    py::object settings = py::len(stamp) > 2 ? py::object(stamp[py::int_(2)]) : py::object(py::none());
    py::object self_object = py::reinterpret_borrow<py::object>(self);
    py::object tp_object = py::reinterpret_borrow<py::object>(tp);
    if (py::len(mine) > 3 && !py::object(mine[py::int_(3)]).equal(settings)) {
        local_setup(self_object, tp_object);
        self_object.attr("overhead_data_saved") = false;
    } else if (!mine[py::int_(1)].equal(stamp[py::int_(1)])) {
        follow_model(self_object, tp_object);
    }
}

void bind_setup_module_functions(py::module_& m) {
    m.def("_check_analysis_parameters", &check_parameters, py::arg("parameters"), py::arg("tp"), R"doc(
Check analysis parameters for the calculator `tp` as the set-up does, before anything is
set: a key that is no analysis parameter raises KeyError naming the closest one; lead
pairs that are not pairs of two different leads of tp, energy lists that are not lists of
finite numbers and a project_equal_atoms that is not two lists raise TypeError,
ValueError or IndexError naming the parameter. No communication.)doc");
}

void bind_init(py::object& cls) {
    kovra::py::add_method(cls, "__init__", &init, py::arg("tp"), py::arg("restart") = false, R"doc(
Make the analysis object of the calculator `tp` and set it up (collective over world).

Sets restart, data ({}), ele_steps, bias_steps, ion_steps ([]), n_ele_step (0),
n_bias_step and n_ion_step (tp's, so a resumed run continues its step numbering),
matrix_foot_print, reset, scattering_states_initialized (False), then calls
initialize(tp). With `restart` the object builds lead self-energies of its own;
otherwise it shares tp.selfenergies.)doc", kovra::py::collective_call());
}

void bind_initialize(py::object& cls) {
    kovra::py::add_method(cls, "initialize", &initialize, py::arg("tp"), R"doc(
Set up (again) from tp (collective over world; returns None). tp must be the
calculator the object was made for (ValueError otherwise, as for every method).

First tp.analysis_parameters is checked, on every process alike and before anything is
set: a key that is no analysis parameter raises KeyError naming the closest one; lead
pairs that are not pairs of two different leads of tp (TypeError, ValueError,
IndexError), energy lists (energies, eig_trans_channel_energies, dos_realspace_energies)
that are not lists of finite numbers and a project_equal_atoms that is not
two lists raise as well. Then, in this order: the self-energies (restart:
initialize_selfenergy_and_green_function; otherwise tp.selfenergies itself), the
analysis parameters (defaults overridden by tp.analysis_parameters, each an
attribute), the analysis grid (energies,
my_energies, weights, my_weights, nids, my_nids: the arrays of tp.contour's plot path,
this process's share being its piece of np.array_split over tp.contour.comm), the
parameter energy lists made absolute (+ tp.lead_fermi[0] + plot_eta·1j) with their shares
my_*_energies and position ids my_*_nids, the projection sets, the isolated-molecule run
when isolate_atoms is set, overhead_data_saved = False, the directories analysis_data,
analysis_data/ionic_step_0 and analysis_data/ionic_step_<n_ion_step> (made by world
rank 0 when missing; a failure, a plain file of such a name included, raises the same
OSError on every process), on every process the working directory the object records
into (checked at each step; the object becomes the newest of its process, and nothing is
taken: its first recorded step takes the directory, so an object that only computes
holds and blocks nothing), a barrier over world, and data = {}. A failure of the steps
before the directories on one process raises on every process before the directories
are made.)doc", kovra::py::collective_call());
}

void bind_set_default_analysis_parameters(py::object& cls) {
    kovra::py::add_method(
        cls, "set_default_analysis_parameters", [](py::object self) { return default_parameters(); }, R"doc(
A new dictionary of the analysis parameters and their defaults (new lists every call):

energies                    np.linspace(-5., 5., 201) (no effect: the grid is the plot path)
lead_pairs                  [[0, 1]]   lead pairs of the transmission and the current
dos_project_atoms           None
project_molecular_levels    None
project_equal_atoms         [[], []]   atoms of the projected transmission (device, molecule)
isolate_atoms               None       atoms of the isolated-molecule run
dos_project_orbital         None
trans_project_orbital       None
eig_trans_channel_energies  None       eV relative to lead 0's Fermi level
eig_trans_channel_num       0
dos_realspace_energies      None       eV relative to lead 0's Fermi level)doc");
}

}  // namespace kovra::inspector
