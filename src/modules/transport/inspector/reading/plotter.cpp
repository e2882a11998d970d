// Transport_Plotter: set-up, the overhead and positions files, step-file access, the
// dispatch of collect_info and the transmission and density-of-states arrays.
//
// Every file is read with the safe unpickler: a step, positions or overhead file can
// rebuild NumPy arrays and builtin data (and, in the overhead file, ASE's Atoms with
// its cell and constraints), never run code. Nothing is cached: each call reads the
// file it needs again, so a reader sees a run that is still adding bias steps.
#include "plotter.hpp"

#include "inspector.hpp"

#include "pyutil/classes.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/numpy.hpp"
#include "pyutil/safe_pickle.hpp"
#include "pyutil/stored_arrays.hpp"
#include "pyutil/system.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include <fcntl.h>

namespace kovra::inspector {

namespace plotter {

// The import runs at every call. After the first it is a lookup in Python's table of loaded
// modules, so no reference to the module has to be held in static storage.
py::module_ numpy() { return py::module_::import("numpy"); }

// Turns a step number into the digits of a file name, without padding: 3 gives "3". `what` is the
// argument's name, handed on for the error message.
std::string decimal(py::handle value, const char* what) { return std::to_string(kovra::py::as_index(value, what)); }

// A step without "plot_info" gives an array of length 0 instead of an error, so a caller has to
// look at the size before it uses a first or last energy.
py::array_t<double> plot_energies(const py::dict& data) {
    if (!data.contains("plot_info")) return py::array_t<double>(0);
    auto info = unpack(data["plot_info"], 3);
    auto np = numpy();
    py::array stored = kovra::py::stored_numbers(info[0], "plot_info[0] (the plot energies)");
    // The energies may be stored as complex numbers. The real part is taken first, because the
    // conversion to double has no place for an imaginary part. The shape is unchanged by both
    // steps, so the dimension check below still judges what the file holds.
    py::array_t<double> e =
        kovra::py::converted(np.attr("real")(stored), py::dtype::of<double>(), "plot_info[0] (the plot energies)");
    if (e.ndim() != 1)
        throw py::value_error("plot_info: the plot energies must be a 1-D array, got shape " +
                              std::string(py::str(e.attr("shape"))));
    return e;
}

// Looked up through this module's names at the call and not kept, so a value replaced there is
// seen by the next call.
double hartree() { return name("Hartree").cast<double>(); }

std::string step_path(py::handle self, py::handle bias_step, py::handle ion_step) {
    const bool bias_files = py::object(self.attr("mode")).equal(py::int_(0));
    return "analysis_data/ionic_step_" + decimal(ion_step, "ion_step") + (bias_files ? "/bias_step_" : "/abias_step_") +
           decimal(bias_step, "bias_step");
}

// Collects what a step says about its run. An absent entry leaves its field at the default of
// RunRecord. A run_id or spin_in_orbitals of the wrong type raises, while a transmission_dimension
// of an unexpected form is passed over and leaves the spin count unset.
RunRecord run_of(const py::dict& data) {
    RunRecord run;
    if (data.contains("run_id")) {
        // Compared between the steps of a sweep: text (or None) only; an array cannot be
        // compared as a whole, and a NaN is not equal to itself.
        py::object id = data["run_id"];
        if (!id.is_none() && !PyUnicode_Check(id.ptr()))
            throw py::type_error(std::string("run_id: a step file's run identity is text, got a ") +
                                 Py_TYPE(id.ptr())->tp_name);
        // Named in messages: text a message can hold (a lone surrogate is none).
        if (!id.is_none() && !PyUnicode_AsUTF8AndSize(id.ptr(), nullptr)) {
            // The failed encoding has left a Python exception pending. It is dropped here so that
            // the value_error thrown next is the one the caller sees.
            PyErr_Clear();
            throw py::value_error("run_id: a step file's run identity is text, got text holding a lone surrogate "
                                  "(U+D800 to U+DFFF)");
        }
        run.id = id;
    }
    if (data.contains("spin_in_orbitals")) {
        py::object flag = data["spin_in_orbitals"];
        // Both Python's bool and NumPy's bool_ are accepted, since a flag taken from an array is
        // the latter and fails PyBool_Check. An integer 1 is refused.
        if (!PyBool_Check(flag.ptr()) && !py::isinstance(flag, numpy().attr("bool_")))
            throw py::type_error(std::string("spin_in_orbitals: a step file's flag is True or False, got a ") +
                                 Py_TYPE(flag.ptr())->tp_name);
        // Compared by value, not by identity: NumPy's True equals Python's True but is a different
        // object.
        run.spin_in_orbitals = flag.equal(py::bool_(true));
    }
    // The spin count is the first entry of transmission_dimension, so (2, 4, 1, 201) gives nspins
    // 2. It is taken from merged files; for any other file the count stays unset, and doubled()
    // then goes by its caller's spinpol or default.
    if (data.contains("newform") && py::object(data["newform"]).equal(py::bool_(true)) &&
        data.contains("transmission_dimension")) {
        py::object dims = data["transmission_dimension"];
        if (py::isinstance<py::tuple>(dims) || py::isinstance<py::list>(dims)) {
            // The length and index checks come before as_index, so that an empty tuple or an entry
            // that is no integer leaves the count unset instead of making the whole step
            // unreadable.
            if (py::len(dims) > 0 && PyIndex_Check(py::object(dims[py::int_(0)]).ptr())) {
                const std::int64_t n = kovra::py::as_index(dims[py::int_(0)], "transmission_dimension[0]");
                // Any other count, such as 0 or 4, is dropped here, so doubled() can rely on
                // nspins being 1 or 2 once it is not 0.
                if (n == 1 || n == 2) run.nspins = n;
            }
        }
    }
    return run;
}

namespace {


}  // namespace

// Decides whether a current counts one spin channel and must be multiplied by two. With spinpol
// None, a recorded count of 1 gives true and 2 gives false. A spinpol that contradicts the record
// raises instead of overriding it, because the result would be wrong by a factor of two. `method`
// is the name that opens the message.
bool doubled(py::handle spinpol, const RunRecord& run, bool unknown_default, const char* method) {
    const std::int64_t nspins = run.nspins;
    // Tested before the spin count: a run of this kind that records one spin would otherwise reach
    // the nspins == 1 rule below and be doubled, although its transmission already holds both
    // spins.
    if (run.spin_in_orbitals) {
        if (!spinpol.is_none() && !kovra::py::truthy(spinpol))
            throw py::value_error(std::string(method) +
                                  ": spinpol=False, but the run's orbitals carry the spin (spin_in_orbitals): its "
                                  "transmission counts both spins once, never doubled; leave spinpol out to take "
                                  "the run's own count");
        return false;
    }
    // Zero means that the count is unknown. There is nothing to check spinpol against, so it
    // decides alone, and unknown_default is used when it is None as well.
    if (nspins == 0) return spinpol.is_none() ? unknown_default : !kovra::py::truthy(spinpol);
    if (spinpol.is_none()) return nspins == 1;
    const bool polarised = kovra::py::truthy(spinpol);
    // Past this check the caller and the record agree, so !polarised below is the same as nspins
    // == 1.
    if (polarised != (nspins == 2))
        throw py::value_error(std::string(method) + ": spinpol=" + (polarised ? "True" : "False") +
                              ", but the run recorded " + std::to_string(nspins) + " spin" +
                              (nspins == 1 ? "" : "s") + (nspins == 1 ? " (its current counts one spin channel, "
                                                                        "doubled for both)"
                                                                      : " (each its own current, summed as they are)") +
                              "; leave spinpol out to take the run's own count");
    return !polarised;
}

// Factor from the integral of transmission over energy, in eV, to a current in microampere, for
// one spin channel. It is about 38.74: a transmission of 1 over a window of 0.1 eV carries about
// 3.87 microampere, or 7.75 when doubled for both spins.
double microampere_per_ev() {
    // The conductance quantum from the package's units, not the rounded 6624 / (2 pi
    // Hartree) (5.8e-5 too large), so that the reader's I-V curve agrees with a current
    // integrated directly to the accuracy of the integral.
    py::module_ units = py::module_::import("ase.units");
    // Both constants are in SI units, coulomb and joule second. One factor e is the charge
    // carried, the other turns eV into joule, and 1e6 turns ampere into microampere.
    const double e = units.attr("_e").cast<double>(), h = units.attr("_hplanck").cast<double>();
    return 1e6 * e * e / h;
}

}  // namespace plotter

namespace {

using namespace plotter;

// ---- set-up ---------------------------------------------------------------------------

void init(py::object self, py::object mode) {
    // The attributes are set on the Python object itself; there is no C++ state behind it.
    // plot_setup and initialize are called through self, so a subclass's versions run. They run
    // before `mode` is set, so an override must not read self.mode.
    self.attr("my_options") = false;
    self.attr("ion_step") = 0;
    self.attr("bias_step") = 0;
    self.attr("ele_step") = 0;
    self.attr("plot_setup")();
    self.attr("initialize")();
    self.attr("mode") = mode;
}

void plot_setup(py::object /*self*/) {
    // Imported here, not at module load: reading step files needs no plotting library.
    py::object rc = py::module_::import("matplotlib").attr("rcParams");
    for (const char* key : {"xtick.labelsize", "ytick.labelsize", "legend.fontsize", "axes.titlesize",
                            "axes.labelsize", "font.size"})
        rc[key] = 18;
    // A fraction of the figure's width. Matplotlib's default of 0.125 would leave less room for
    // the y labels, which are now drawn at size 18.
    rc["figure.subplot.left"] = 0.15;
}

// The overhead file is read first, so where no run is found the error leaves before any label map
// is set.
void initialize(py::object self) {
    self.attr("read_overhead")();
    // The three arrays are parallel: entry i of each belongs to the same quantity. A new quantity
    // needs an entry in all three and a larger loop bound below.
    const char* names[] = {"tc", "dos", "nt", "vt"};
    const char* xlabels[] = {"Energy(eV)", "Energy(eV)", "Transport Axis", "Transport Axis"};
    const char* ylabels[] = {"Transmission Coefficient", "Density of States(Electron/eV)", "Electron Density",
                             "Effective Potential"};
    py::dict x, y;
    for (int i = 0; i < 4; ++i) {
        x[names[i]] = xlabels[i];
        y[names[i]] = ylabels[i];
    }
    self.attr("xlabels") = x;
    self.attr("ylabels") = y;
}

/// The FileNotFoundError of a plotter made where no run is: the files it looked for,
/// where, and where the runs moved aside are read (those that stand here named).
[[noreturn]] void no_run_here(const std::string& file) {
    namespace layer = kovra::system;
    const std::string here = layer::working_directory();
    std::vector<std::string> names, earlier;
    // Opening the directory also answers whether it exists, and this selects the wording below:
    // with analysis_data present just the overhead file is reported as lacking, otherwise both
    // are.
    const layer::Fd data(layer::open_file("analysis_data", O_RDONLY | O_DIRECTORY));
    // The list of earlier runs is a hint. If the listing fails, `earlier` stays empty and the
    // error is raised without it.
    if (data && layer::list_directory(data.get(), names) == 0)
        for (const auto& name : names)
            if (layer::numbered(name, "earlier_run_")) earlier.push_back("analysis_data/" + name);
    // Shorter names sort first, which puts the numbers in counting order: earlier_run_2 comes
    // before earlier_run_10, where a plain text comparison would reverse them.
    std::sort(earlier.begin(), earlier.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::string text = "No such file or directory: no run to read here. Transport_Plotter() reads the run recorded in "
                       "the directory it is made in: its \"" + file + "\" and its steps under \"analysis_data/\" "
                       "(analysis_data/ionic_step_<i>/bias_step_<j>), and " +
                       (data ? std::string("there is no \"" + file + "\" in ") : std::string("neither is in ")) + here +
                       ". A run moved aside by a later one is read in its own directory, "
                       "analysis_data/earlier_run_<k>/ (make the plotter there)";
    if (!earlier.empty()) {
        text += "; here: ";
        for (std::size_t i = 0; i < earlier.size(); ++i) text += (i ? ", " : "") + earlier[i];
    }
    // Called with an error number, a text and a path, the exception fills errno, strerror and
    // filename, so Python code can test those as for a failed open(). The type object is a global
    // of the interpreter that is not owned here, hence the borrowed reference.
    py::object error = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
        ENOENT, layer::path_str(text), layer::path_str(layer::join(here, file)));
    // error_already_set takes over the exception that is pending in the interpreter, so the
    // exception has to be set before the throw.
    PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
    throw py::error_already_set();
}

void read_overhead(py::object self) {
    // The overhead file holds a copy of the run's ASE Atoms beside arrays and dicts.
    const std::string file = "analysis_overhead";
    py::object stored;
    try {
        // The extra argument admits the ASE classes for this file. Positions and step files are
        // loaded without it, so a file holding an Atoms object can be read here but not through
        // get_data.
        stored = kovra::py::safe_pickle_load_path(py::str(file), kovra::py::ase_atoms_globals());
    } catch (py::error_already_set& e) {
        // The longer message replaces a missing file's error alone; any other failure, such as a
        // damaged file, goes on unchanged. no_run_here does not return, so `stored` is set once
        // the code below is reached.
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        no_run_here(file);
    }
    // All three items are unpacked before the first is assigned. If the count is wrong in a
    // repeated call, the object keeps its earlier atoms, basis and contour together instead of a
    // mixture of two files.
    auto items = kovra::py::naming_file(file, [&] { return unpack(stored, 3); });
    self.attr("atoms") = items[0];
    self.attr("basis") = items[1];
    self.attr("contour") = items[2];
}

// The path does not depend on the mode: bias steps and analysis steps of one ionic step share its
// positions file.
py::object get_positions(py::object /*self*/, py::object ion_step) {
    return kovra::py::safe_pickle_load_path(
        py::str("analysis_data/ionic_step_" + decimal(ion_step, "ion_step") + "/positions"));
}

// ---- step files -----------------------------------------------------------------------

py::object get_data(py::object self, py::object bias_step, py::object ion_step) {
    // Returns whatever the file holds. That it is a dict is checked by step_map, which get_info
    // applies to the result.
    return kovra::py::safe_pickle_load_path(py::str(step_path(self, bias_step, ion_step)));
}


/// The old form keeps "tc" and "dos" in energy pieces ER_0_<name>, ER_1_<name>, ...;
/// the walk stops at the first missing index.
py::object old_form(const py::dict& data, py::object name) {
    // The piece names are built from text, so a key of another type is looked up directly, and a
    // missing one raises KeyError.
    if (!py::isinstance<py::str>(name)) return data[name];
    const std::string n = name.cast<std::string>();
    if (n != "tc" && n != "dos") return data[name];
    py::list pieces;
    const std::string first = "ER_0_" + n;
    // Piece 0 is fetched without asking whether it is there, so its absence raises KeyError for
    // "ER_0_tc" or "ER_0_dos". The list therefore holds at least one piece from here on.
    pieces.append(kovra::py::stored_numbers(data[py::str(first)], first));
    for (long i = 1;; ++i) {
        const std::string key = "ER_" + std::to_string(i) + "_" + n;
        if (!data.contains(key)) break;
        pieces.append(kovra::py::stored_numbers(data[py::str(key)], key));
    }
    // A single piece needs no join, and concatenate would copy it.
    if (pieces.size() == 1) return pieces[0];
    double stored = 0, joined = 0;
    // The joined array takes the common type of the pieces, which can need more room than they do:
    // 100 values of float64 and 100 of complex128 are 2400 bytes stored and 3200 joined. Both sums
    // are passed to check_conversion before the join allocates anything. They are kept as doubles,
    // so large sizes cannot overflow an integer.
    const py::dtype type = numpy().attr("result_type")(*pieces);
    for (py::handle p : pieces) {
        stored += static_cast<double>(py::reinterpret_borrow<py::array>(p).nbytes());
        joined += static_cast<double>(py::reinterpret_borrow<py::array>(p).size()) * static_cast<double>(type.itemsize());
    }
    kovra::py::check_conversion(stored, joined, n + ": its energy pieces joined");
    // The axes other than energy must agree between the pieces: (2, 4, 1, 50) and (2, 4, 1, 30)
    // join to (2, 4, 1, 80), while pieces that differ in another axis make NumPy raise ValueError.
    return numpy().attr("concatenate")(pieces, py::arg("axis") = -1);
}

py::object get_info(py::object self, py::object name, py::object bias_step, py::object ion_step) {
    // Whatever a damaged file makes fail here names it.
    return kovra::py::naming_file(step_path(self, bias_step, ion_step), [&] {
        // The file is read through self, so a subclass's get_data is used. Reading, the dict check
        // and the rebuild all happen inside the wrapper and have their errors tied to the path;
        // the path itself is built before it, so a bad step number is reported as such.
        return info_of(self, step_map(self.attr("get_data")(bias_step, ion_step)), name);
    });
}

py::object collect_info(py::object /*self*/, py::object data_obj, py::object name) {
    py::dict data = step_map(data_obj);
    const Layout layout = read_layout(data);
    if (py::isinstance<py::str>(name)) {
        // rebuild says through `handled` whether the name is one that it assembles. If not, its
        // return value is ignored and the entry is looked up as stored, where a missing name
        // raises KeyError.
        bool handled = false;
        py::object out = rebuild(data, name.cast<std::string>(), layout, handled);
        if (handled) return out;
    }
    return data[name];
}

// ---- transmission and densities of states ---------------------------------------------

/// Entry `index` of axis 0 (an integer, counted from the end when negative, or what numpy
/// takes as an index), or the mean over axis 0 (sum / length, true division). An integer
/// outside the axis raises IndexError naming `what` and the axis's length.
py::object select_or_mean(py::object info, py::object index, const char* what) {
    // Either way axis 0 is gone after an integer or None: the entry is picked, or the axis is
    // averaged away. process relies on this to reach the next axis.
    if (!index.is_none()) {
        // NumPy's float64 derives from Python's float and is refused here too, with a message that
        // names the argument.
        if (PyFloat_Check(index.ptr()))
            kovra::py::raise_python(PyExc_TypeError, std::string(what) + " must be an integer, not float");
        if (PyIndex_Check(index.ptr()) && py::len(info.attr("shape")) > 0) {
            const std::int64_t i = kovra::py::as_index(index, what);
            const auto n = py::cast<std::int64_t>(info.attr("shape")[py::int_(0)]);
            // With two entries on the axis, -2 to 1 are accepted and 2 raises. The check stands
            // before the indexing so that the message can name the argument and the number of
            // entries.
            if (i < -n || i >= n)
                kovra::py::raise_python(PyExc_IndexError, std::string(what) + " = " + std::to_string(i) +
                                                              " is out of range (the step holds " + std::to_string(n) +
                                                              ")");
        }
        return info[index];
    }
    auto np = numpy();
    // An axis of length 0 does not raise: NumPy divides zero by zero, giving NaN and a warning.
    return np.attr("true_divide")(np.attr("sum")(info, py::arg("axis") = 0), info.attr("shape")[py::int_(0)]);
}

// Each step works on the leading axis and removes it, so the order spin, k-point, lead pair must
// match the array's axes. From shape (2, 4, 1, 201), s=0 leaves (4, 1, 201), k=None averages to
// (1, 201) and lp=0 leaves (201). For lp, None means that the axis is kept, not averaged as for s
// and k.
py::object process(py::object /*self*/, py::object info, py::object s, py::object k, py::object lp) {
    py::object a = numpy().attr("asarray")(info);
    a = select_or_mean(a, s, "s (spin)");
    a = select_or_mean(a, k, "k (k-point)");
    if (!lp.is_none()) a = select_or_mean(a, lp, "lp (lead pair)");
    return a;
}

// The argument order differs from that of process: lp comes first here and last there, so the
// values are passed on rearranged.
py::object tc(py::object self, py::object bias_step, py::object ion_step, py::object lp, py::object s, py::object k) {
    return self.attr("process")(self.attr("get_info")("tc", bias_step, ion_step), s, k, lp);
}

// lp is left out of the call, so the third axis, which holds orbitals here and not lead pairs, is
// kept.
py::object dos_array(py::object self, py::object bias_step, py::object ion_step, py::object s, py::object k) {
    return self.attr("process")(self.attr("get_info")("dos", bias_step, ion_step), s, k);
}

py::object dos(py::object self, py::object bias_step, py::object ion_step, py::object s, py::object k) {
    py::object a = self.attr("process")(self.attr("get_info")("dos", bias_step, ion_step), s, k);
    // After spin and k-point are reduced the array is [orbital, energy], so axis -2 is the
    // orbitals and the energies remain.
    return numpy().attr("sum")(a, py::arg("axis") = -2);
}

}  // namespace

namespace plotter {

// Checks the type and returns a new reference to the same dict, not a copy: a change made through
// the result would be a change to the caller's data.
py::dict step_map(py::handle data) {
    if (!py::isinstance<py::dict>(data))
        throw py::type_error("a step file holds a dict of the step's quantities, not a " +
                             std::string(py::str(py::type::handle_of(data).attr("__name__"))));
    return py::reinterpret_borrow<py::dict>(data);
}

// Chooses between the two file forms; a step without "newform", or with another value than True,
// is read as the old form. It takes a dict that is already loaded, so several quantities can be
// taken from one reading of the file.
py::object info_of(py::handle self, const py::dict& data, py::handle name) {
    if (data.contains("newform") && py::object(data["newform"]).equal(py::bool_(true)))
        return self.attr("collect_info")(data, name);
    return old_form(data, py::reinterpret_borrow<py::object>(name));
}

void bind_setup_and_access(py::object& cls) {
    using kovra::py::add_method;
    add_method(cls, "__init__", &init, py::arg("mode") = 0, R"doc(
Transport_Plotter(mode=0)

Sets my_options False and ion_step, bias_step, ele_step 0 (kept for callers; no method
reads them), calls plot_setup() and initialize() (which reads "analysis_overhead" in
the working directory: where none is, FileNotFoundError says what was looked for and
where, and where the runs moved aside are read), then keeps `mode`:
0 reads the step files bias_step_<b>, any other value the analysis-mode files
abias_step_<b>.)doc");
    add_method(cls, "plot_setup", &plot_setup, R"doc(
Import matplotlib and set seven entries of its process-wide rcParams: the tick, legend,
title and axis-label sizes and font.size to 18, figure.subplot.left to 0.15.)doc");
    add_method(cls, "initialize", &initialize, R"doc(
read_overhead(), then new axis-label maps xlabels and ylabels for "tc", "dos", "nt" and
"vt": Energy(eV) / Transmission Coefficient, Energy(eV) / Density of States(Electron/eV),
Transport Axis / Electron Density, Transport Axis / Effective Potential.)doc");
    add_method(cls, "read_overhead", &read_overhead, R"doc(
Load "analysis_overhead" from the working directory: exactly three items, kept as atoms
(a copy of the run's ASE Atoms), basis (orbital_indices, lead_orbital_indices, ll_index,
ex_ll_index) and contour (neintmethod, neintstep, lead_fermi, kt in eV, eqinttol).
Another number of items raises ValueError and sets none of the three. The file is read
safely: it may hold NumPy arrays, builtin data and ASE's Atoms, Cell and constraint
classes; anything else raises pickle.UnpicklingError and runs nothing.)doc");
    add_method(cls, "get_positions", &get_positions, py::arg("ion_step") = 0, R"doc(
The atom positions (Å, one row per atom) stored for ionic step `ion_step`, read from
analysis_data/ionic_step_<ion_step>/positions at every call.)doc");
    // Both numbers are required here, while get_info defaults ion_step to 0.
    add_method(cls, "get_data", &get_data, py::arg("bias_step"), py::arg("ion_step"), R"doc(
The dict of one step file: analysis_data/ionic_step_<ion_step>/bias_step_<bias_step>
(abias_step_<bias_step> when mode is not 0). A missing file raises FileNotFoundError
naming the path; a file that names anything but NumPy arrays and builtin data raises
pickle.UnpicklingError and runs nothing.)doc");
    // tc, dos_array and dos pass these arguments by position, so their order is part of how the
    // methods work together, also for a subclass that overrides get_info.
    add_method(cls, "get_info", &get_info, py::arg("name"), py::arg("bias_step"), py::arg("ion_step") = 0, R"doc(
Quantity `name` of one step, read from its file at every call.

A merged file (newform True) goes through collect_info. A file of the old form gives
"tc" and "dos" as the pieces ER_0_<name>, ER_1_<name>, ... joined along the last
(energy) axis up to the first missing index, and any other name as stored. A missing
entry raises KeyError naming it.)doc");
    add_method(cls, "collect_info", &collect_info, py::arg("data"), py::arg("name"), R"doc(
Quantity `name` of a merged step file `data`, rebuilt whole from the per-process pieces
K_<k>D_<d>_<name> (k the k-point rank, d the domain rank).

kpt_size and domain_parsize (P1, P2, P3) are read first, for every name. Then:

- "tc": the pieces of each k-point rank joined along the energy axis in domain-rank
  order (domain rank d holds the d-th contiguous share of the plot energies), the
  k-point ranks stacked in rank order and the whole read row-major as
  transmission_dimension (ns, npk, nlp, ne): [spin, k-point, lead pair, energy].
- "dos", "all_dos", "occupied_dos", "unoccupied_dos": the same, shaped by
  dos_dimension (ns, npk, nb, ne): [spin, k-point, orbital, energy].
- "PIDOS", "PIODOS", "PIUODOS": the same, shaped (ns, npk, nbscat, ne) with ns, npk, ne
  from PIDOS_dimension and nbscat from the pieces. The energy columns follow the photon
  calculation's own order of its grid energies (group after group), not ascending
  energy.
- "PIC", "PIDC": the photocurrents, which the photon calculators sum over their energy
  communicator, the domain communicator, so that every domain rank holds the whole
  value: each k-point rank's domain-rank-0 piece, stacked in rank order, k-point rank
  as leading axis (length 1 with one k-point rank), not reshaped;
  reshape(PIC_dimension) gives the [spin, k-point, ...] array.
- "EPIC", "EEP", "EGAMMA": likewise domain-rank-0 pieces, shaped by EPIC_dimension
  (ns, npk, nf, nlp, max_ne).
- "vt", "nt": profiles along the transport (third grid) axis, [ns, N3]: the pieces of
  k-point rank 0 averaged over the domains of one slab of the third axis, each weighted
  by the grid points of its domain's cross-section (N1 x N2 of the domain, read off its
  "vty"/"vtx" or "nty"/"ntx" pieces, which must then be present), the slabs joined in
  order: the means of the whole grid over its first two axes, also for uneven splits.
- "vty", "nty" ("vtx", "ntx"): maps [ns, N1, N3] ([ns, N2, N3]): pieces averaged over
  the domains along the second (first) grid axis, each weighted by its domain's points
  along that axis (from the "vtx"/"ntx" ("vty"/"nty") piece of the same domain), the
  averages placed along the second-last axis by their domain place along the first
  (second) grid axis and along the last axis by their place along the third: the means
  of the whole grid over the second (first) axis.
- "vHt", "rho": grid blocks averaged over their first two axes, then as "vt", each
  weighted by the product of those two extents.
- "charge": the orbital charges [ns, nbmol] as stored: the merge stores them complete,
  summed over every k-point of the run.
- "current": per spin, the integral over the plot energies of the transmission of lead
  pair 0 (mean over k-points) times f(E - mu_0) - f(E - mu_1), in eV (transmission x
  energy), with spacing (E_last - E_0) / (N - 1). With "plot_info" (every file the
  merge writes) the energies are the real parts of its (absolute) plot energies, kT is
  its own, and mu_i = lead_fermi[i] + bias[i]; without it the grid is 201 points on
  -5 ... 5 eV, kT 0.02 eV and mu_i = bias[i]. The step's own "current" pieces are not
  read.
- any other name: the entry as stored.

A missing piece raises KeyError naming it; a dimension tuple of the wrong length or
pieces that do not fit together ValueError. The pieces are copied once into the
result; `data` is not changed.)doc");
    // The spin defaults to 0 and the k-point to the mean, so a call with the array alone gives the
    // first spin and not a spin average. The callers in this class pass s, k and lp by position,
    // in this order.
    add_method(cls, "process", &process, py::arg("info"), py::arg("s") = 0, py::arg("k") = py::none(),
               py::arg("lp") = py::none(), R"doc(
Reduce an array [spin, k-point, ...]: spin `s` (None: the mean over spins), then
k-point `k` (None: the mean over k-points, every k-point of equal weight), then, when
`lp` is not None, entry `lp` of the next axis. Means are sums divided by the axis
length (floating point also for integer input). An index beyond its axis raises
IndexError.)doc");
    add_method(cls, "tc", &tc, py::arg("bias_step"), py::arg("ion_step") = 0, py::arg("lp") = 0, py::arg("s") = 0,
               py::arg("k") = py::none(), R"doc(
Transmission of one step: process(get_info("tc", bias_step, ion_step), s, k, lp).
By default lead pair 0, spin 0, the mean over k-points: one value per plot energy;
lp=None keeps the lead-pair axis.)doc");
    add_method(cls, "dos_array", &dos_array, py::arg("bias_step"), py::arg("ion_step") = 0, py::arg("s") = 0,
               py::arg("k") = py::none(), R"doc(
Density of states of every orbital, [orbital, energy]:
process(get_info("dos", bias_step, ion_step), s, k).)doc");
    add_method(cls, "dos", &dos, py::arg("bias_step"), py::arg("ion_step") = 0, py::arg("s") = 0,
               py::arg("k") = py::none(), R"doc(
Total density of states, one value per plot energy: dos_array summed over orbitals.)doc");
}

}  // namespace plotter

// Fills a Python class that already exists. The methods are free functions that receive the object
// as `self`, and they reach one another through its attributes, not by direct C++ calls, which is
// what lets a subclass replace a single step such as get_data or process.
void bind_transport_plotter(py::object& cls) {
    cls.attr("__doc__") = R"doc(
Reader of the analysis files of a finished transport run, in one process.

Transport_Plotter(mode=0) is created in the run's working directory (the directory of
"analysis_overhead" and "analysis_data/"). Its methods return plot arrays rebuilt from
the step files analysis_data/ionic_step_<i>/bias_step_<b> (abias_step_<b> for mode
!= 0), whatever process layout recorded them: transmission (tc), densities of states
(dos_array, dos, partial_dos), charges (charge), current-voltage and Fowler-Nordheim
curves (iv, tvs) and the current map over bias and gate (diamond); get_info returns
any stored quantity by name. A step file names its run (run_id) and says its number of
spins (transmission_dimension): iv and tvs refuse to join steps of two runs, and iv,
tvs and diamond double the current of a run of one spin only. Every call reads its files again; nothing is cached.
Files are read safely: they rebuild data, never run code; an error that a file's
content causes (a damaged or truncated file, a missing piece) names the file.)doc";
    plotter::bind_setup_and_access(cls);
    plotter::bind_curves(cls);
    plotter::bind_orbitals(cls);
}

}  // namespace kovra::inspector
