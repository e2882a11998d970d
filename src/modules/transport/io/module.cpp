// kovra.transport.io: the exchange-file object of a transport run.
//
// Transport_IO keeps each process's record of a bias step in a temporary file, merges
// the records of all processes into one step file (merge.cpp) and writes and reads the
// lead data files. Every file is written atomically (never seen half-written under its
// name) and read with the safe unpickler (a file can rebuild data, never run code).
// Where one process may fail while the others go on into a collective call, all
// processes first agree on the outcome, so a failure ends the step everywhere.
#include "io.hpp"

#include "pyutil/agree.hpp"
#include "pyutil/atomic_write.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/classes.hpp"
#include "pyutil/module_body.hpp"
#include "pyutil/safe_pickle.hpp"

#include <functional>

namespace kovra::io {

// The number is printed afresh from the integer value, so writing, reading back and the pattern of
// is_temporary_name all meet the same text: step 7 gives "7". The names of temporary files and
// step files both depend on this.
std::string decimal(py::handle value, const char* what) {
    return std::to_string(kovra::py::as_index(value, what));
}

// Both helpers read the attribute from the Python communicator at each call and keep no copy. They
// raise if the attribute is missing or as_index refuses it, so the callers that must fail together
// call them inside attempt.
long long comm_rank(py::handle comm) { return kovra::py::as_index(comm.attr("rank"), "communicator rank"); }
long long comm_size(py::handle comm) { return kovra::py::as_index(comm.attr("size"), "communicator size"); }

// Python's own addition decides what is accepted: two str are joined, while a str and an int raise
// TypeError instead of being formatted silently.
py::object concat(py::handle a, py::handle b) {
    // PyNumber_Add returns a new reference, or null with the Python error already set. The null
    // must be turned into a C++ exception at once, or the pending error would surface in some
    // later, unrelated call.
    PyObject* out = PyNumber_Add(a.ptr(), b.ptr());
    if (!out) throw py::error_already_set();
    // The reference is already owned here, so it is stolen; borrowing it would add a second count
    // and leak the string.
    return py::reinterpret_steal<py::object>(out);
}

namespace {

/// dir_name + "/" + name.
py::object in_directory(py::handle self, py::handle name) {
    // Plain joining, without the special cases of os.path.join: a name that starts with "/" still
    // lands behind dir_name, and one with a slash inside points into a subdirectory.
    return concat(concat(self.attr("dir_name"), py::str("/")), name);
}

}  // namespace

// save_data writes to this path and read_data, which the merge calls, reads from it, so both must
// reach the same name from the same ranks and step. K-point rank 1, domain rank 0 and step 3 give
// temperary_data/KC_1_DC_0AD_bias_3 with the default table.
py::object temporary_path(py::handle self, py::handle bias_step) {
    const std::string base = "KC_" + std::to_string(comm_rank(self.attr("kpt_comm"))) + "_DC_" +
                             std::to_string(comm_rank(self.attr("domain_comm"))) + "AD";
    // The name comes from the table and not from the key itself, so a pair of ranks without an
    // entry raises KeyError. The entry has to keep the form KC_<i>_DC_<j>AD, because the merge
    // deletes only files whose names match it.
    py::object name = py::dict(self.attr("filenames"))[py::str(base)];
    return in_directory(self, concat(name, py::str("_bias_" + decimal(bias_step, "bias_step"))));
}

}  // namespace kovra::io

namespace {

using namespace kovra::io;

// These two words select the branch in read_data, collect_data and save_data. The merge passes
// "Analysis" as its own literal, so a change here has to be made there too.
const char* const lead_option = "Lead";
const char* const analysis_option = "Analysis";

// Compared with Python's ==, so None or a number is simply unequal to both words and falls through
// to the caller's NotImplementedError, with no conversion to a C++ string that could fail first.
bool is_option(py::handle option, const char* name) { return option.equal(py::str(name)); }

// None takes the table's "Lead" entry; any other value is used as the file name without a look at
// the table. Both arms are made py::object so that the conditional has one type, and the borrowed
// handle gains its own reference.
py::object lead_path(py::handle self, py::handle filename) {
    return in_directory(self, filename.is_none() ? py::object(py::dict(self.attr("filenames"))["Lead"])
                                                 : py::reinterpret_borrow<py::object>(filename));
}

// The communicators are stored, the layout is checked, world rank 0 makes the directory, all
// processes agree, and only then is the name table built. The checks and the mkdir run inside
// attempt, so a process that fails still reaches the agreement instead of leaving the others
// waiting in it.
void init(py::module_ module, py::object self, py::object kpt_comm, py::object domain_comm) {
    // Stored before anything else because default_temperary_filenames takes the table's size from
    // these attributes at the end of the construction.
    self.attr("kpt_comm") = kpt_comm;
    self.attr("domain_comm") = domain_comm;
    py::object world = module.attr("world");
    const auto error = attempt([&] {
        // Each pair of a k-point rank and a domain rank must stand for one process. Sizes 3 and 2
        // need a world of 6; with 8 processes the product does not match and the construction is
        // refused.
        if (comm_size(kpt_comm) * comm_size(domain_comm) != comm_size(world)) kovra::py::raise_bare(PyExc_AssertionError);
        // The merge collects every piece on world rank 0 through rank 0 of both
        // communicators; any other layout would silently drop pieces.
        if (comm_rank(world) == 0 && (comm_rank(kpt_comm) != 0 || comm_rank(domain_comm) != 0))
            throw py::value_error("Transport_IO: world rank 0 must be rank 0 of the k-point and of the domain "
                                  "communicator, not rank " + std::to_string(comm_rank(kpt_comm)) + " and " +
                                  std::to_string(comm_rank(domain_comm)));
        // Set on every process, not just on the one that makes the directory, since each one later
        // forms its own paths from it. The path is relative, so it follows the process's working
        // directory.
        self.attr("dir_name") = "temperary_data";
        if (comm_rank(world) == 0) {
            // Made or found in one step: of jobs started together in a new directory none
            // fails here (the one that does not hold the directory is refused by name
            // when its analysis object takes it).
            try {
                // mkdir makes a single level and reports an existing name as an error. Asking
                // first whether the directory exists would leave a gap in which another job could
                // make it.
                py::module_::import("os").attr("mkdir")(self.attr("dir_name"));
            } catch (py::error_already_set& e) {
                // Only "already exists" counts as success. Other errors, such as missing write
                // permission, go on to attempt and from there to every process.
                if (!e.matches(PyExc_FileExistsError)) throw;
            }
        }
    });
    // In place of a barrier: nobody goes on before the directory exists, and a failure
    // of world rank 0 (or a layout refused anywhere) ends the construction everywhere.
    kovra::py::agree_on_failure(world, error, "Transport_IO construction");
    // Called through the Python attribute, so a subclass that overrides the method supplies its
    // own table.
    self.attr("filenames") = self.attr("default_temperary_filenames")();
}

// The table covers all ranks, not only this process's own, so it is the same on every process.
// With 2 k-point ranks and 2 domain ranks it holds 5 entries in this order: Lead, KC_0_DC_0AD,
// KC_0_DC_1AD, KC_1_DC_0AD, KC_1_DC_1AD.
py::dict default_temperary_filenames(py::object self) {
    const long long nk = comm_size(self.attr("kpt_comm")), nd = comm_size(self.attr("domain_comm"));
    py::dict names;
    names["Lead"] = "Lead";
    for (long long i = 0; i < nk; ++i)
        for (long long j = 0; j < nd; ++j) {
            // The key must be spelled exactly as temporary_path builds it, and the value must fit
            // is_temporary_name; the three places change together.
            const std::string name = "KC_" + std::to_string(i) + "_DC_" + std::to_string(j) + "AD";
            names[py::str(name)] = name;
        }
    return names;
}

// The option alone decides which of the other arguments count: the lead branch ignores bias_step
// and the analysis branch ignores filename. Nothing here waits for another process.
py::object read_data(py::object self, py::object bias_step, py::object filename, py::object option) {
    if (is_option(option, lead_option)) return kovra::py::safe_pickle_load_path(lead_path(self, filename));
    // The path is built from this process's own ranks, so a process gets back its own record; the
    // records of the others reach it only through the gathers of the merge.
    if (is_option(option, analysis_option)) return kovra::py::safe_pickle_load_path(temporary_path(self, bias_step));
    kovra::py::raise_bare(PyExc_NotImplementedError);
}

// Dispatches through the Python attributes, so an overridden collector is honoured. For "Lead"
// this enters a collective operation, so every process has to make the call; for "Analysis" it
// only hands over the object's dict.
py::object collect_data(py::object self, py::object obj, py::object option) {
    if (is_option(option, lead_option)) return self.attr("collect_lead_data")(obj);
    if (is_option(option, analysis_option)) return self.attr("collect_analysis_data")(obj);
    kovra::py::raise_bare(PyExc_NotImplementedError);
}

// Collecting comes first and writing second, and the two options write differently: a lead record
// is one file from world rank 0, followed by an agreement, while an analysis record is one file
// per process, written locally.
void save_data(py::module_ module, py::object self, py::object obj, py::object bias_step, py::object filename,
               py::object option) {
    // Collected on every process first: the lead collection is collective.
    py::object data = self.attr("collect_data")(obj, option);
    if (is_option(option, lead_option)) {
        py::object world = module.attr("world");
        const auto error = attempt([&] {
            // The path is formed inside attempt as well, so a bad filename on world rank 0 is
            // reported to all just like a failed write. The other processes drop their data here
            // and go straight to the agreement.
            if (comm_rank(world) == 0) kovra::py::atomic_pickle_dump(data, lead_path(self, filename));
        });
        kovra::py::agree_on_failure(world, error, "writing the lead file");  // a failed write raises everywhere
        return;
    }
    // collect_data has already raised for an unknown option, so this is the analysis case. The
    // name carries both ranks, so processes with different ranks do not overwrite each other. The
    // file holds the dict as it is at this moment; later changes to it do not reach the file.
    kovra::py::atomic_pickle_dump(data, temporary_path(self, bias_step));
}

/// The lead record: k-points, cell and grid sizes, the Fermi level, the whole coarse and
/// fine grids and every atom's packed matrices (on world rank 0; the collections are
/// collective over the lead calculation's processes).
py::dict collect_lead_data(py::module_ module, py::object self, py::object obj) {
    py::object world = module.attr("world");
    py::dict record;
    // Declared outside the lambda because the collections further down still need these four
    // objects after the local part has ended.
    py::object gd, finegd, density, hamiltonian;
    // Everything local first, so that a missing attribute on one process fails on every
    // process before anyone enters a collection.
    auto error = attempt([&] {
        // These entries are read without any exchange of grids. The order of the assignments is
        // the order of the keys in the record, 11 here and 8 more from the collections.
        py::object wfs = obj.attr("wfs");
        py::object kd = wfs.attr("kd");
        gd = obj.attr("gd");
        finegd = obj.attr("finegd");
        record["bzk_kc"] = kd.attr("bzk_kc");
        record["ibzk_kc"] = kd.attr("ibzk_kc");
        record["ibzk_qc"] = kd.attr("ibzk_qc");
        record["cell_cv"] = gd.attr("cell_cv");
        record["parsize_c"] = gd.attr("parsize_c");
        record["pbc_c"] = gd.attr("pbc_c");
        record["N_c"] = gd.attr("N_c");
        record["nao"] = wfs.attr("setups").attr("nao");
        // Stored under its own key because "N_c" already holds the coarse grid's value from gd.
        record["fine_N_c"] = finegd.attr("N_c");
        record["nspins"] = wfs.attr("nspins");
        // Unlike its neighbours this runs a method of the calculator; an error in it is caught by
        // attempt and shared with the other processes.
        record["fermi"] = obj.attr("get_fermi_level")();
        density = obj.attr("density");
        hamiltonian = obj.attr("hamiltonian");
        for (const char* name : {"vt_sG", "vt_sg", "vHt_g", "dH_asp", "setups", "nspins", "atom_partition"})
            hamiltonian.attr(name);
        for (const char* name : {"nt_sG", "nt_sg", "rhot_g", "D_asp", "setups", "nspins", "atom_partition"})
            density.attr(name);
        density.attr("gd").attr("comm");
        hamiltonian.attr("gd").attr("comm");
        gd.attr("collect");
        finegd.attr("collect");
    });
    // An error caught in the local part stops every process here, before the first exchange
    // begins.
    kovra::py::agree_on_failure(world, error, "reading the lead calculation");
    // One collection at a time, each agreed on: a collection that fails on one process
    // after its exchange (on the process that assembles, say) must not send the others
    // into the next one alone.
    auto collected = [&](const char* key, const std::function<py::object()>& collect) {
        kovra::py::agree_on_failure(world, attempt([&] { record[key] = collect(); }),
                                    std::string("collecting the lead's ") + key);
    };
    // The calls from here on must come in the same order on every process, because each is an
    // exchange that all of them take part in. The two coarse-grid arrays go through gd, the four
    // fine-grid ones through finegd; an array given to the other descriptor would not match its
    // grid.
    collected("vt_sG", [&] { return gd.attr("collect")(hamiltonian.attr("vt_sG")); });
    collected("nt_sG", [&] { return gd.attr("collect")(density.attr("nt_sG")); });
    collected("vt_sg", [&] { return finegd.attr("collect")(hamiltonian.attr("vt_sg")); });
    collected("nt_sg", [&] { return finegd.attr("collect")(density.attr("nt_sg")); });
    collected("vHt_g", [&] { return finegd.attr("collect")(hamiltonian.attr("vHt_g")); });
    collected("rhot_g", [&] { return finegd.attr("collect")(density.attr("rhot_g")); });
    // Looked up on the module at call time, so the function bound to that attribute when the call
    // is made is the one used.
    py::object collect_atomic_matrices = module.attr("collect_atomic_matrices");
    // Setups, spin count, communicator and partition are all taken from the density, the owner of
    // D_asp, and not from the calculator, so they describe the same distribution of atoms as the
    // matrices.
    collected("D_asp", [&] {
        return collect_atomic_matrices(density.attr("D_asp"), density.attr("setups"), density.attr("nspins"),
                                       density.attr("gd").attr("comm"), density.attr("atom_partition"));
    });
    // The same collection with the Hamiltonian's own setups, communicator and partition, which
    // need not be the same objects as the density's.
    collected("dH_asp", [&] {
        return collect_atomic_matrices(hamiltonian.attr("dH_asp"), hamiltonian.attr("setups"),
                                       hamiltonian.attr("nspins"), hamiltonian.attr("gd").attr("comm"),
                                       hamiltonian.attr("atom_partition"));
    });
    return record;
}

}  // namespace

// Sets the module attributes that the functions look up by name, then builds the class and
// attaches its methods one by one.
KOVRA_MODULE(io, m) {
    m.doc() = R"doc(
Exchange files of a transport run: the per-process temporary files of a bias step,
their merge into one step file, and the lead data files.

Transport_IO
    The exchange-file object (one per calculator, one per electrode side of the
    surroundings).
)doc";
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("os") = py::module_::import("os");
    // The constructor, save_data, collect_lead_data and the merge fetch this attribute anew on
    // each call. Replacing it between two calls changes the communicator they agree over, so it
    // has to be replaced on all processes alike.
    m.attr("world") = py::module_::import("kovra.mpi").attr("world");
    // Imported while this module loads, so a failing import of the tools shows up here and not in
    // the middle of a run.
    py::object tools = py::module_::import("kovra.transport.tools");
    m.attr("collect_atomic_matrices") = tools.attr("collect_atomic_matrices");
    // Used by the merge for both of its gathers, over the k-point communicator and then over the
    // domain communicator.
    m.attr("gather_ndarray_dict") = tools.attr("gather_ndarray_dict");
    // The method lambdas capture this handle by value. Each copy holds its own reference, so the
    // lambdas stay valid after this function has returned.
    py::module_ module = m;

    // The methods take self as a plain Python object and keep all state in its attributes, so
    // kpt_comm, domain_comm, dir_name and filenames can be read and replaced from Python, and the
    // next call uses the new values.
    py::object cls = kovra::py::make_class(m, "Transport_IO", py::make_tuple(py::module_::import("builtins").attr("object")),
                                           py::dict(), R"doc(
Exchange-file object of a transport run.

Transport_IO(kpt_comm, domain_comm)

The k-point and domain communicators must tile the world communicator:
kpt_comm.size * domain_comm.size == world.size (AssertionError otherwise), every
k-point communicator joining the processes of one domain rank and every domain
communicator those of one k-point rank, world rank 0 being rank 0 of both. Collective
over the world: world rank 0 creates the directory "temperary_data" when nothing of that
name exists (atomically; an existing one keeps its files), and every process waits for it.

Attributes: kpt_comm, domain_comm, dir_name ("temperary_data") and filenames, the table
of base names: "Lead", then KC_<i>_DC_<j>AD for every k-point rank i and, within it,
every domain rank j.

Files (pickle protocol 2, readable by plain pickle; written under a hidden name and
renamed into place, so none is ever seen half-written; read back with an unpickler that
rebuilds only NumPy arrays of plain element types and builtin data types and raises
pickle.UnpicklingError for anything else, so a crafted file cannot run code; every
error of reading a file names it):

- temperary_data/KC_<k>_DC_<d>AD_bias_<b>: the step record of the process of k-point
  rank k and domain rank d for bias step b (option "Analysis"; each process its own).
- temperary_data/<name> (default "Lead"): a lead record, written by world rank 0
  (option "Lead"), read by any process.
- analysis_data/ionic_step_<i>/bias_step_<b> (abias_step_<b> in analysis mode): the
  step file that arrange_analysis_data merges from the temporary files.

A failure on one process of a collective operation (the constructor, save_data with
"Lead", collect_lead_data, arrange_analysis_data) raises on every process: the failing
ones their own error, the others one naming the failing process.
)doc");

    // The communicators arrive as untyped Python objects; their ranks and sizes are first read
    // inside init's attempt, so an unusable one is reported through the agreement.
    kovra::py::add_method(
        cls, "__init__",
        [module](py::object self, py::object kpt_comm, py::object domain_comm) { init(module, self, kpt_comm, domain_comm); },
        py::arg("kpt_comm"), py::arg("domain_comm"), kovra::py::collective_call());
    kovra::py::add_method(cls, "default_temperary_filenames", &default_temperary_filenames,
                          "A new table of file base names: \"Lead\", then KC_<i>_DC_<j>AD (k-point rank i outer).");
    // The names are matched to the parameters by position, so their order must follow the
    // signature of read_data: bias_step, filename, option.
    kovra::py::add_method(cls, "read_data", &read_data, py::arg("bias_step") = 0, py::arg("filename") = py::none(),
                          py::arg("option") = analysis_option, R"doc(
The stored object: option "Lead" reads temperary_data/<filename> (filename None:
"Lead"), option "Analysis" this process's temporary file of `bias_step` (filename
plays no part). Local, no synchronisation. Any other option: NotImplementedError before
any file is opened; a missing file: the system's error; a file that names anything but
NumPy arrays and builtin data types: pickle.UnpicklingError, nothing of it run.)doc");
    // A lambda is used where a function needs the module for its world attribute; read_data and
    // collect_data do without it and are bound directly.
    kovra::py::add_method(
        cls, "save_data",
        [module](py::object self, py::object obj, py::object bias_step, py::object filename, py::object option) {
            save_data(module, self, obj, bias_step, filename, option);
        },
        py::arg("obj"), py::arg("bias_step") = 0, py::arg("filename") = py::none(), py::arg("option") = analysis_option,
        R"doc(
Store what collect_data(obj, option) returns, collected on every calling process first.
Option "Analysis": every process writes its own temporary file of `bias_step` (local;
filename plays no part). Option "Lead": collective over the world; world rank 0 writes
temperary_data/<filename> (filename None: "Lead"), replacing a file of that name, and
a failed write raises on every process. Any other option: NotImplementedError before
any file is touched.)doc", kovra::py::collective_call());
    // Both arguments are required here, whereas save_data fills in "Analysis" by itself.
    kovra::py::add_method(cls, "collect_data", &collect_data, py::arg("obj"), py::arg("option"),
                          "collect_lead_data(obj) for \"Lead\", collect_analysis_data(obj) for \"Analysis\"; "
                          "NotImplementedError for any other option.");
    kovra::py::add_method(
        cls, "collect_lead_data", [module](py::object self, py::object obj) { return collect_lead_data(module, self, obj); },
        py::arg("obj"), R"doc(
The lead record of a lead calculation's DFT calculator `obj` (a new dict, 19 entries in
this order): bzk_kc, ibzk_kc, ibzk_qc (wfs.kd), cell_cv, parsize_c, pbc_c, N_c (gd),
nao (wfs.setups), fine_N_c (finegd), nspins (wfs), fermi (get_fermi_level()), the whole
grids vt_sG, nt_sG (gd.collect), vt_sg, nt_sg, vHt_g, rhot_g (finegd.collect), and the
packed atomic matrices D_asp and dH_asp of all atoms (collect_atomic_matrices). The
grids and matrices are whole on world rank 0. Collective over the lead calculation's
processes (the world); a missing attribute on any process raises on every process
before any collection starts.)doc", kovra::py::collective_call());
    kovra::py::add_method(
        cls, "collect_analysis_data", [](py::object self, py::object obj) { return obj.attr("data"); }, py::arg("obj"),
        "The analysis object's step record obj.data itself (the same dict, no copy).");
    kovra::py::add_method(
        cls, "arrange_analysis_data",
        [module](py::object self, py::object n_bias_step, py::object n_ion_step, py::object analysis_mode) {
            // The step numbers are passed on as Python objects and turned into integers inside the
            // merge's first agreed step. A wrong type on one process then stops all of them, while
            // a typed C++ parameter would refuse the call on that process alone and leave the
            // others waiting.
            arrange_analysis_data(module, self, n_bias_step, n_ion_step, analysis_mode);
        },
        py::arg("n_bias_step"), py::arg("n_ion_step"), py::arg("analysis_mode"), R"doc(
Merge the temporary files of bias step `n_bias_step` into the step file
analysis_data/ionic_step_<n_ion_step>/bias_step_<n_bias_step> (abias_step_<n> when
`analysis_mode` is true), then delete the temporary files. Collective over the world;
every process calls it right after its save_data of the same step.

Each process reads its own temporary file back; its pieces travel under the prefix
K_<k>D_<d>_ (its k-point and domain ranks) through a gather over the k-point
communicator and one over the domain communicator, and world rank 0 writes the file:

- per process: parpos, and when its record holds them tc, dos, current, the all_dos
  family (all_dos, occupied_dos, unoccupied_dos) and the photocurrent arrays (PIC, PIDC,
  EPIC, EEP, EGAMMA, PIDOS, PIODOS, PIUODOS); the profiles vt, vtx, vty, nt, ntx, nty
  of the processes of k-point rank 0;
- for the whole system, from world rank 0's record: lead_fermi, bias, gate, magmom,
  local_magmom, force, domain_parsize, kpt_size, transmission_dimension, dos_dimension,
  newform (True), and when present realspace_dos, PIC_dimension, EPIC_dimension,
  PIDOS_dimension, plot_info (all plot energies, this process's, kT), run_id (the
  recording run's identity, which the reader checks before it joins steps),
  spin_in_orbitals (the model's orbitals carry the spin: the reader counts it once) and
  orbital_indices (the step's model's orbital table);
- charge: the orbital charges [ns, nbmol] summed over every k-point of the run (the
  k-point ranks' sums added, in the row-major spin order of their records); contour:
  under "eq", "ne" and "loc", every pair's path energies joined from the domain ranks'
  contiguous shares in domain-rank order, the pairs of every k-point rank united.

Refused on every process, before any file is written (an error of a temporary file
names it and the k-point and domain rank whose piece it holds): a missing temporary file, a
record without one of the keys above (KeyError), a record whose kpt_rank or
domain_rank is not the process's rank (AssertionError), plot energies that are not
this domain rank's contiguous share of the plot path (ValueError; the reader joins
them in domain-rank order). A failure of world rank 0 (the directory of the ionic step
missing, a failed write or deletion) raises on every process too, and no process
returns before world rank 0 has deleted the temporary files, so the next bias step's
files are safe. Only names of the form KC_<i>_DC_<j>AD_bias_<n> are deleted, in
temperary_data and its subdirectories: lead and other files stay.)doc", kovra::py::collective_call());
}
