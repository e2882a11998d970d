// kovra.transport.virtual: the model transport calculator Transport, built from stored
// matrix files instead of a DFT calculation.
//
// Transport derives from the Python class PAWTextOutput, so it is made at module load
// with type() and given C++ methods; its state lives in the instance __dict__. The
// dependencies it calls (mpi, Timer, EmptyWaveFunctions, the containers) are looked up
// in the module's namespace when a method runs, as a Python function's globals are.
#include "pyutil/checks.hpp"
#include "pyutil/classes.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/imports.hpp"
#include "pyutil/module_body.hpp"
#include "pyutil/safe_pickle.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using kovra::py::raise_python;

// The path is relative, so it resolves against the process's working directory at the time of the
// read. The same text prefixes the error messages below.
constexpr const char* sample_file = "matrix_sample";

/// The four arrays of a lead file, in their stored order, with what they become.
constexpr const char* lead_arrays[4] = {"lead overlap matrix", "lead coupling overlap matrix",
                                        "lead Hamiltonian matrix", "lead coupling Hamiltonian matrix"};

// Reads the dict when called and returns a new reference, so a name replaced in the module takes
// effect at the next call. A missing name raises KeyError, not the NameError a Python function
// would give.
py::object global(const py::dict& globals, const char* name) { return globals[py::str(name)]; }

// Gives the bare class name for error messages, without its module: an empty list gives "list",
// None gives "NoneType".
std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// ---- the matrix sample's layout, checked before anything is built from it ----------------

[[noreturn]] void refuse(PyObject* kind, const std::string& what) {
    // Since this never returns, the checks below can use a value right after the test that would
    // have refused it. The kind of the Python exception is left to the caller, so type and value
    // errors stay distinct.
    raise_python(kind, std::string(sample_file) + ": " + what);
}

// Tests for the key first, so that the KeyError names both the file and the field instead of only
// the key. The result owns a reference and may outlive the dict.
py::object field(const py::dict& state, const char* key) {
    if (!state.contains(key)) refuse(PyExc_KeyError, std::string("the stored layered matrix has no '") + key + "'");
    return state[py::str(key)];
}

/// A count the sample states: a Python or NumPy integer, not a boolean.
long long stored_count(const py::dict& state, const char* key) {
    py::object v = field(state, key);
    // The boolean test has to be there because bool is a subclass of int in Python: True would
    // pass PyIndex_Check and count as 1. A float such as 2.0 has no index protocol and is refused
    // too.
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
        refuse(PyExc_TypeError, std::string(key) + " must be a whole number, not " + std::string(py::repr(v)));
    return kovra::py::as_index(v, key);
}

/// A list or tuple the sample holds (a layer list, a lead's blocks).
py::sequence sequence(py::handle v, const std::string& what) {
    // Tests for list and tuple by type because the general sequence protocol would also let
    // through strings, whose items are again strings.
    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()))
        refuse(PyExc_TypeError, what + " must be a list, not a " + type_name(v));
    // The borrow takes a reference of its own, so callers may pass a temporary, as in
    // sequence(field(state, key), key), and keep the result.
    return py::reinterpret_borrow<py::sequence>(v);
}

/// The orbitals of one layer: a 1-D integer array of at least one index.
std::vector<long long> layer_indices(py::handle v, const std::string& what) {
    if (!py::isinstance<py::array>(v)) refuse(PyExc_TypeError, what + " must be an array of orbital indices, not a " + type_name(v));
    py::array a = py::reinterpret_borrow<py::array>(v);
    // Kind 'i' is signed and 'u' unsigned integer; booleans ('b') and floats ('f') are refused. As
    // empty arrays are refused as well, every layer size derived from the result is at least 1,
    // which check_sample relies on for its marker of a lead without a buffer.
    const char k = a.dtype().kind();
    if ((k != 'i' && k != 'u') || a.ndim() != 1 || a.size() < 1)
        refuse(PyExc_ValueError, what + " must be a non-empty 1-D array of orbital indices, got " +
                                     std::string(py::str(a.dtype())) + " of shape " + std::string(py::str(a.attr("shape"))));
    // The pointer walk on the next line needs adjacent 64-bit elements in native order. A stored
    // int32 array or a strided view such as a[::2] is converted here; without that, idx.data() + k
    // would not be element k.
    py::array_t<long long> idx = py::module_::import("numpy").attr("ascontiguousarray")(a, "int64");
    return std::vector<long long>(idx.data(), idx.data() + idx.size());
}

/// A block of the sample: a Block_Matrix whose `mat` is a numeric rows x cols matrix.
void check_block(py::handle block, py::ssize_t rows, py::ssize_t cols, const std::string& what) {
    py::object cls = py::module_::import("kovra.transport.layer_blocks").attr("Block_Matrix");
    if (!py::isinstance(block, cls)) refuse(PyExc_TypeError, what + " must be a Block_Matrix, not a " + type_name(block));
    // With None as the default, a block lacking the attribute reaches the array test below and is
    // reported there as holding a NoneType, rather than failing with an AttributeError.
    py::object mat = py::getattr(block, "mat", py::none());
    if (!py::isinstance<py::array>(mat)) refuse(PyExc_TypeError, what + " holds no matrix (its mat is a " + type_name(mat) + ")");
    py::array a = py::reinterpret_borrow<py::array>(mat);
    // Complex and floating kinds pass at any precision. Integer, boolean and object arrays are
    // refused, the last of these being the one whose elements could be arbitrary Python objects.
    const char k = a.dtype().kind();
    if (k != 'c' && k != 'f')
        refuse(PyExc_TypeError, what + " holds elements of type " + std::string(py::str(a.dtype())) + ", not numbers");
    // The number of axes is tested first because shape(0) and shape(1) raise on an array with
    // fewer axes. Both sizes must match exactly, so a transposed coupling block is refused unless
    // it is square.
    if (a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != cols)
        refuse(PyExc_ValueError, what + " has shape " + std::string(py::str(a.attr("shape"))) + ", where the layer index asks for (" +
                                     std::to_string(rows) + ", " + std::to_string(cols) + ")");
}

// Compares a number stored beside the layer index with the value recomputed from that index. Both
// numbers go into the message, so it shows which way they differ.
void check_stored(const py::dict& state, const char* key, long long want) {
    const long long have = stored_count(state, key);
    if (have != want)
        refuse(PyExc_ValueError, std::string("the stored ") + key + " = " + std::to_string(have) +
                                     " does not match its layer index, which gives " + std::to_string(want));
}

/// Every count and block of the sample against its layer index (ll_index), before any
/// of them sizes an allocation or a loop.
void check_sample(py::handle sample) {
    // Works on the instance dict, not through getattr, so a default on the class cannot stand in
    // for a field absent from the pickle.
    py::dict state = sample.attr("__dict__");
    // The tag is compared by identity with the builtin type objects. A string such as "complex128"
    // or a NumPy scalar type is therefore refused, even where NumPy would treat it as the same
    // element type.
    py::object tag = field(state, "dtype");
    if (!tag.is(py::module_::import("builtins").attr("complex")) && !tag.is(py::module_::import("builtins").attr("float")))
        refuse(PyExc_TypeError, "the element type must be complex or float, not " + std::string(py::repr(tag)));
    py::object extended_obj = field(state, "extended");
    if (!PyBool_Check(extended_obj.ptr()))
        refuse(PyExc_TypeError, "extended must be True or False, not " + std::string(py::repr(extended_obj)));
    const bool extended = extended_obj.ptr() == Py_True;
    py::sequence ll = sequence(field(state, "ll_index"), "ll_index");
    const auto nlead = static_cast<long long>(py::len(ll));
    // Has to come before ll[0] is read below, since an empty layer index has no first lead to take
    // the central region from.
    if (nlead != 2) refuse(PyExc_ValueError, "the model calculator takes 2 leads, the layer index has " + std::to_string(nlead));
    check_stored(state, "lead_num", nlead);
    // Sizes of every lead's layers; layer 0 of each lead is the central region.
    std::vector<std::vector<py::ssize_t>> sizes(nlead);
    const std::vector<long long> mol = layer_indices(ll[0][py::int_(0)], "ll_index[0][0]");
    // The central region counts once in both totals; the loop then adds each lead's outer layers.
    // With a central region of 4 orbitals and two leads of layer sizes 4, 2, 2, nb is 4 + 2 + 2 +
    // 2 + 2 = 12 and nl is 1 + 2 + 2 = 5.
    long long nb = static_cast<long long>(mol.size()), nl = 1;
    // Counts stored matrix elements, starting with the central square block. In the example above
    // this is 16; the loop adds 20 and 12 for each lead, giving 80.
    long long length = nb * nb;
    std::vector<std::vector<long long>> all;
    for (long long i = 0; i < nlead; ++i) {
        const std::string lead = "ll_index[" + std::to_string(i) + "]";
        py::sequence layers = sequence(ll[py::int_(i)], lead);
        if (py::len(layers) < 1) refuse(PyExc_ValueError, lead + " has no layer");
        for (std::size_t j = 0; j < py::len(layers); ++j) {
            const auto v = layer_indices(layers[py::int_(j)], lead + "[" + std::to_string(j) + "]");
            // The comparison covers order as well as content, so the same orbitals listed in
            // another sequence are refused. Both leads must start from one identical central
            // region, which is why it can be counted a single time.
            if (j == 0 && v != mol) refuse(PyExc_ValueError, lead + "[0] is not the central region ll_index[0][0]");
            if (j > 0) {
                // A layer adds its square diagonal block and two couplings to the layer before it.
                // For size 2 after size 4 that is 2 * 2 * 4 + 2 * 2 = 20. sizes[i].back() is still
                // the previous layer here because the current size is pushed only at the end of
                // the pass.
                length += 2 * static_cast<long long>(v.size()) * sizes[i].back() + static_cast<long long>(v.size() * v.size());
                nb += static_cast<long long>(v.size());
                all.push_back(v);
            }
            sizes[i].push_back(static_cast<py::ssize_t>(v.size()));
        }
        // Layer 0 is left out, being the central region already counted in the initial 1.
        nl += static_cast<long long>(py::len(layers)) - 1;
    }
    all.push_back(mol);
    // The range test needs its own loop because nb is complete only after both leads have been
    // walked. Valid orbitals run from 0 to nb - 1: with the 12 orbitals of the example, 11 passes
    // and 12 is refused.
    for (const auto& v : all)
        for (long long x : v)
            if (x < 0 || x >= nb)
                refuse(PyExc_ValueError, "the layer index holds the orbital " + std::to_string(x) + ", outside the " +
                                             std::to_string(nb) + " orbitals of its layers");
    check_stored(state, "nb", nb);
    check_stored(state, "nl", nl);
    check_stored(state, "length", length);
    // The buffer layers of an extended matrix: the lead's layers and one more at most.
    py::sequence exl = sequence(field(state, "ex_ll_index"), "ex_ll_index");
    if (static_cast<long long>(py::len(exl)) != nlead)
        refuse(PyExc_ValueError, "ex_ll_index has " + std::to_string(py::len(exl)) + " leads, ll_index " + std::to_string(nlead));
    long long ex_nb = nb;
    // -1 marks a lead without a buffer layer. A real size cannot collide with it, since
    // layer_indices returns at least one index.
    std::vector<py::ssize_t> buffer(nlead, -1);
    for (long long i = 0; i < nlead; ++i) {
        const std::string lead = "ex_ll_index[" + std::to_string(i) + "]";
        py::sequence layers = sequence(exl[py::int_(i)], lead);
        const std::size_t n = sizes[i].size();
        // A matrix marked extended may have its buffer layer appended or not yet, so n and n + 1
        // layers are both accepted. Without the mark only n is.
        if (py::len(layers) != n && !(extended && py::len(layers) == n + 1))
            refuse(PyExc_ValueError, lead + " has " + std::to_string(py::len(layers)) + " layers, ll_index[" +
                                         std::to_string(i) + "] " + std::to_string(n));
        for (std::size_t j = 0; j < py::len(layers); ++j) {
            const auto v = layer_indices(layers[py::int_(j)], lead + "[" + std::to_string(j) + "]");
            // Index n exists only when the extra layer is present. Two buffers of 2 orbitals raise
            // the 12 of the example to ex_nb = 16; the buffer's size is kept for checking its
            // blocks further down.
            if (j == n) {
                buffer[i] = static_cast<py::ssize_t>(v.size());
                ex_nb += static_cast<long long>(v.size());
            }
        }
    }
    for (const char* key : {"lead_nlayer", "ex_lead_nlayer"}) {
        py::sequence counts = sequence(field(state, key), key);
        bool same = static_cast<long long>(py::len(counts)) == nlead;
        for (long long i = 0; same && i < nlead; ++i) {
            py::object c = counts[py::int_(i)];
            // An extended matrix counts the buffer in ex_lead_nlayer even while ex_ll_index does
            // not list it. For leads of 3 layers the pair of fields must then read 3, 3 and 4, 4;
            // not extended, both read 3, 3.
            const long long want = static_cast<long long>(sizes[i].size()) + (std::string(key) == "ex_lead_nlayer" && extended);
            // The type tests stand before as_index, and the loop ends at the first mismatch, so an
            // entry of the wrong type leads to the message below, which shows the whole stored
            // list.
            same = !PyBool_Check(c.ptr()) && PyIndex_Check(c.ptr()) && kovra::py::as_index(c, key) == want;
        }
        if (!same) refuse(PyExc_ValueError, std::string("the stored ") + key + " " + std::string(py::repr(field(state, key))) +
                                                " does not match its layer index");
    }
    // An extended matrix keeps the buffers' orbitals counted once appended.
    const long long stored_ex_nb = stored_count(state, "ex_nb");
    // Either total is accepted, 12 or 16 in the example, because the buffers may not have been
    // appended yet. A value between them, as if one of two buffers were counted, is refused.
    if (stored_ex_nb != nb && stored_ex_nb != ex_nb)
        refuse(PyExc_ValueError, "the stored ex_nb = " + std::to_string(stored_ex_nb) +
                                     " does not match its layer index, which gives " + std::to_string(ex_nb));
    py::object mol_index = field(state, "mol_index");
    if (layer_indices(mol_index, "mol_index") != mol) refuse(PyExc_ValueError, "mol_index is not ll_index[0][0]");
    // The dense matrix is what the calculator makes of the sample first.
    kovra::py::check_memory(16.0 * static_cast<double>(ex_nb) * static_cast<double>(ex_nb),
                            std::string(sample_file) + ": the dense matrix of its " + std::to_string(ex_nb) + " orbitals");
    check_block(field(state, "mol_h"), static_cast<py::ssize_t>(mol.size()), static_cast<py::ssize_t>(mol.size()), "mol_h");
    const char* lists[] = {"diag_h", "upc_h", "dwnc_h"};
    for (const char* key : lists) {
        py::sequence leads = sequence(field(state, key), key);
        if (static_cast<long long>(py::len(leads)) != nlead)
            refuse(PyExc_ValueError, std::string(key) + " has " + std::to_string(py::len(leads)) + " leads, ll_index " +
                                         std::to_string(nlead));
        for (long long i = 0; i < nlead; ++i) {
            const std::string lead = std::string(key) + "[" + std::to_string(i) + "]";
            py::sequence blocks = sequence(leads[py::int_(i)], lead);
            const std::size_t n = sizes[i].size();
            // The central block lives in mol_h, so a lead of n layers has n - 1 entries in each
            // list, plus one slot for the buffer when the matrix is extended. For 3 layers that is
            // 2 or 3.
            const std::size_t want = n - 1 + (extended ? 1 : 0);
            if (py::len(blocks) != want)
                refuse(PyExc_ValueError, lead + " has " + std::to_string(py::len(blocks)) + " blocks, where its " +
                                             std::to_string(n) + " layers ask for " + std::to_string(want));
            for (std::size_t j = 0; j < want; ++j) {
                py::object b = blocks[py::int_(j)];
                const std::string what = lead + "[" + std::to_string(j) + "]";
                py::ssize_t r = 0, c = 0;
                if (j + 1 < n) {
                    // Entry j belongs to the step from layer j to layer j + 1: r is the size of
                    // the outer layer, c that of the inner one.
                    r = sizes[i][j + 1];
                    c = sizes[i][j];
                } else {
                    // The buffer slot: empty until a buffer is appended, then of its size.
                    if (PyList_Check(b.ptr()) && py::len(b) == 0) continue;
                    // A filled slot can be checked only against a known buffer size. The test also
                    // keeps the -1 marker from being used as a shape.
                    if (buffer[i] < 0) refuse(PyExc_ValueError, what + " holds a buffer block, but ex_ll_index has no buffer layer");
                    r = buffer[i];
                    // The buffer couples to the outermost ordinary layer, so that layer takes the
                    // place of the inner one.
                    c = sizes[i][n - 1];
                }
                const std::string k = key;
                // The two couplings are stored in transposed shapes. Going from a layer of 4
                // orbitals to one of 2, diag_h holds 2 x 2, upc_h 4 x 2 and dwnc_h 2 x 4.
                if (k == "diag_h") check_block(b, r, r, what);
                else if (k == "upc_h") check_block(b, c, r, what);
                else check_block(b, r, c, what);
            }
        }
    }
}

/// The matrix sample: one Tp_Layer_Blocks, read with the restricted unpickler.
py::object read_matrix_sample() {
    py::object sample = kovra::py::safe_pickle_load_path(py::str(sample_file));
    py::object cls = py::module_::import("kovra.transport.layer_blocks").attr("Tp_Layer_Blocks");
    // The class is settled before check_sample opens the instance dict, so that a plain list or
    // array in the file gets this message and not an attribute error.
    if (!py::isinstance(sample, cls))
        raise_python(PyExc_TypeError, std::string(sample_file) + ": expected a pickled Tp_Layer_Blocks, got " +
                                          type_name(sample));
    // Runs before the object is handed out, so transport_initialize calls recover() and fills its
    // containers only with a sample whose counts and block shapes agree.
    kovra::py::naming_file(sample_file, [&] { check_sample(sample); });
    return sample;
}

/// One stored lead array as the 2-D float64 matrix the lead containers take. Leading
/// axes of length 1 (spin, k-point) are dropped, the last two always kept: the 1 x 1
/// matrices of a one-orbital lead stay matrices.
py::array lead_matrix(py::handle item, const std::string& file, int position) {
    const std::string what = file + ": entry " + std::to_string(position) + " (" + lead_arrays[position] + ")";
    if (!py::isinstance<py::array>(item))
        raise_python(PyExc_TypeError, what + " is a " + type_name(item) + ", not a numpy array");
    auto a = py::reinterpret_borrow<py::array>(item);
    // Counts the axes to drop and stops while two remain. Shape (1, 1, 5, 5) gives 2 and becomes 5
    // x 5, and (1, 1, 1, 1) also gives 2 and becomes 1 x 1. Shapes (2, 5, 5) and (5,) fail the
    // test that follows.
    py::ssize_t lead = 0;
    while (a.ndim() - lead > 2 && a.shape(lead) == 1) ++lead;
    if (a.ndim() - lead != 2)
        raise_python(PyExc_ValueError, what + " has shape " + std::string(py::str(a.attr("shape"))) +
                                           ": expected a matrix, with leading axes of length 1 at most");
    // The lead containers are real double; their reset asserts the element type.
    if (!a.dtype().equal(py::dtype::of<double>()))
        raise_python(PyExc_AssertionError, what + " has element type " + std::string(py::str(a.dtype())) +
                                               ": the lead containers take float64");
    // An array that is already a matrix is returned as the stored object itself, without a copy.
    if (lead == 0) return a;
    py::tuple shape(2);
    shape[0] = a.shape(lead);
    shape[1] = a.shape(lead + 1);
    return a.attr("reshape")(shape);
}

/// lead_hs_matrix<i>: a tuple or list of exactly four real matrices.
std::vector<py::array> read_lead_file(long lead) {
    const std::string file = "lead_hs_matrix" + std::to_string(lead);
    py::object stored = kovra::py::safe_pickle_load_path(py::str(file));
    if (!PyTuple_Check(stored.ptr()) && !PyList_Check(stored.ptr()))
        raise_python(PyExc_TypeError, file + ": expected a tuple or list of 4 arrays (lead overlap, coupling "
                                             "overlap, Hamiltonian, coupling Hamiltonian), got a " +
                                          type_name(stored));
    const auto n = py::len(stored);
    if (n != 4)
        raise_python(PyExc_ValueError, file + ": expected 4 arrays (lead overlap, coupling overlap, Hamiltonian, "
                                              "coupling Hamiltonian), got " +
                                           std::to_string(n));
    std::vector<py::array> out;
    // lead_matrix has settled that each entry has two axes, so the loop after this one can read
    // shape(0) and shape(1) of all four. It compares every size with entry 0, which is why all
    // entries are gathered first.
    for (int p = 0; p < 4; ++p) out.push_back(lead_matrix(stored[py::int_(p)], file, p));
    // The lead's principal layer: four square matrices of its orbitals.
    for (int p = 0; p < 4; ++p)
        if (out[p].shape(0) < 1 || out[p].shape(0) != out[p].shape(1) || out[p].shape(0) != out[0].shape(0))
            raise_python(PyExc_ValueError, file + ": entry " + std::to_string(p) + " (" + lead_arrays[p] + ") has shape " +
                                               std::string(py::str(out[p].attr("shape"))) +
                                               ": the four matrices are square, of the lead layer's orbitals (" +
                                               std::to_string(out[0].shape(0)) + " in entry 0)");
    // The order is part of the contract: the caller unpacks by position as S00, S01, H00, H01.
    return out;
}

void transport_init(const py::dict& globals, py::object self, py::kwargs kwargs) {
    // The copy is shallow. Adding or removing keys later in the caller's dict does not reach the
    // calculator, while the values themselves remain shared objects.
    self.attr("pvt_kwargs") = py::dict(kwargs.attr("copy")());
    self.attr("filename") = "vtp.txt";
    py::object wfs = global(globals, "EmptyWaveFunctions");
    self.attr("wfs") = wfs;
    // The imported name is stored without being called, so this writes world on the one object
    // that all Transport instances refer to, not on a copy for this instance.
    wfs.attr("world") = global(globals, "mpi").attr("world");
    // Goes through the attribute, so a subclass that overrides initialize gets its own version
    // called. pvt_kwargs and filename must be set by now, because the method reads both.
    self.attr("initialize")();
}

void transport_initialize(const py::dict& globals, py::object self) {
    // 1: the matrix sample before anything else.
    py::object sample = read_matrix_sample();
    // 2-3
    py::object kwargs = self.attr("pvt_kwargs");
    // Looked up after the sample has been read, so when the file and the keyword are both missing,
    // the file's error is the one raised.
    self.attr("lead_fermi") = kwargs[py::str("lead_fermi")];
    self.attr("bias") = kwargs[py::str("bias")];
    py::list pair;
    pair.append(0);
    pair.append(1);
    py::list pairs;
    pairs.append(pair);
    self.attr("lead_pairs") = pairs;
    self.attr("lead_num") = 2;
    const long lead_num = 2;
    // 4: both communicators hold world rank 0 alone. Elsewhere new_communicator gives
    // None, and the model cannot run there: say so now rather than fail obscurely later.
    py::object world = global(globals, "mpi").attr("world");
    py::list kpt_ranks, energy_ranks;
    kpt_ranks.append(0);
    energy_ranks.append(0);
    // Both communicators are requested before either is tested for None, so every rank makes the
    // same two calls in the same order, including the ranks that then raise.
    self.attr("kpt_comm") = world.attr("new_communicator")(kpt_ranks);
    self.attr("energy_comm") = world.attr("new_communicator")(energy_ranks);
    if (self.attr("kpt_comm").is_none() || self.attr("energy_comm").is_none())
        raise_python(PyExc_RuntimeError,
                     "the model transport calculator runs on one process: its k-point and energy communicators "
                     "hold world rank 0 alone, and this is world rank " +
                         std::string(py::str(world.attr("rank"))) + " of " + std::string(py::str(world.attr("size"))));
    // 5
    self.attr("set_txt")(self.attr("filename"));
    // 6-9 (the sample's own methods and fields: what fails names the file)
    py::object dense = kovra::py::naming_file(sample_file, [&] { return py::object(sample.attr("recover")()); });
    // An attribute accessor in pybind11 is lazy. Converting it to py::object inside the lambda
    // makes the lookup happen there, so a failure is raised within naming_file and not after it
    // has returned.
    self.attr("lead_layer_index") = kovra::py::naming_file(sample_file, [&] { return py::object(sample.attr("ll_index")); });
    py::list lead_hsd, lead_couple_hsd;
    // The lists are attached while still empty and filled through the same objects in the loop. If
    // reading the second lead fails, the instance is left holding the containers made so far.
    self.attr("lead_hsd") = lead_hsd;
    self.attr("lead_couple_hsd") = lead_couple_hsd;
    // Must precede the lead loop, which reads nspins and npk back from the instance to construct
    // its containers.
    for (const char* name : {"nspins", "npk", "my_npk", "my_nspins"}) self.attr(name) = 1;
    // The dense matrix is built for its size alone and is released when this function returns.
    self.attr("nbmol") = dense.attr("shape")[py::int_(0)];
    // 10-11: real double lead containers, one spin and one k-point.
    py::object banded = global(globals, "Banded_Sparse_HSD"), coupling = global(globals, "CP_Sparse_HSD");
    const long my_npk = 1, my_nspins = 1;
    for (long i = 0; i < lead_num; ++i) {
        py::object onsite = banded("float64", self.attr("nspins"), self.attr("npk"));
        py::object couple = coupling("float64", self.attr("nspins"), self.attr("npk"));
        lead_hsd.append(onsite);
        lead_couple_hsd.append(couple);
        const std::vector<py::array> m = read_lead_file(i);
        const py::array &s00 = m[0], &s01 = m[1], &h00 = m[2], &h01 = m[3];
        using namespace py::literals;
        // Matrices the containers refuse name the file they came from.
        kovra::py::naming_file("lead_hs_matrix" + std::to_string(i), [&] {
            for (long pk = 0; pk < my_npk; ++pk) {
                onsite.attr("reset")(0, pk, s00, "S", "init"_a = true);
                couple.attr("reset")(0, pk, s01, "S", "init"_a = true);
                // The lead's density slots hold its Hamiltonian: nothing reads them here.
                for (long s = 0; s < my_nspins; ++s) {
                    onsite.attr("reset")(s, pk, h00, "H", "init"_a = true);
                    couple.attr("reset")(s, pk, h01, "H", "init"_a = true);
                    onsite.attr("reset")(s, pk, h00, "D", "init"_a = true);
                    couple.attr("reset")(s, pk, h01, "D", "init"_a = true);
                }
            }
        });
    }
    // 12-13: every overlap, Hamiltonian, density and momentum slot is the sample itself.
    py::object layout = self.attr("lead_layer_index");
    py::object hsd = global(globals, "Tp_Sparse_HSD")("complex128", my_nspins, my_npk, layout, true);
    self.attr("hsd") = hsd;
    py::object pm =
        global(globals, "Tp_Sparse_PM")(py::module_::import("builtins").attr("complex"), my_npk, layout);
    self.attr("PM") = pm;
    for (long q = 0; q < my_npk; ++q) {
        // Assigning stores a reference, so these slots and the S, H and D slots below all lead to
        // one object. An in-place change made through any of them shows in the others.
        for (const char* name : {"Px", "Py", "Pz"}) pm.attr(name)[py::int_(q)] = sample;
        hsd.attr("S")[py::int_(q)] = sample;
        for (long s = 0; s < my_nspins; ++s) {
            hsd.attr("H")[py::int_(s)][py::int_(q)] = sample;
            hsd.attr("D")[py::int_(s)][py::int_(q)] = sample;
        }
    }
    // A band-index table travels with the sample only when it carries one.
    if (py::hasattr(sample, "band_indices")) hsd.attr("band_indices") = sample.attr("band_indices");
    // 14: G = 0 S - 1 H with blocks of its own; the photocurrent updates them in place.
    using namespace py::literals;
    // Needs the S and H slots filled first. As both hold the sample, the weights 0 and -1 turn a
    // stored element 2 - 3i into -2 + 3i in G.
    hsd.attr("G").attr("reset_from_others")(hsd.attr("S")[py::int_(0)], hsd.attr("H")[py::int_(0)][py::int_(0)], 0,
                                            -1, "init"_a = true);
    // 15
    self.attr("timer") = global(globals, "Timer")();
}

}  // namespace

KOVRA_MODULE(virtual, m) {
    m.doc() = R"doc(
A model transport calculator built from stored matrix files, without a DFT calculation.

Transport(**pvt_kwargs)
    Reads ``matrix_sample`` and ``lead_hs_matrix0``, ``lead_hs_matrix1`` from the
    working directory and offers what the lowest-order photocurrent calculator
    (kovra.transport.photo_lowest.Vuzo) reads of a transport calculator.

The model is a format sample, not a physical system: the one stored matrix (S - iH of
the run that wrote it, spin 0 and k-point 0) serves at once as overlap, Hamiltonian,
density and momentum matrix of the device. It checks that the stored files, the
containers and the photocurrent set-up fit together; the currents it gives are not
physical.
)doc";
    // Bound in this order; the containers come from one import.
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("np") = py::module_::import("numpy");
    // These module attributes are what global() finds later, so renaming one means changing the
    // matching lookup in transport_init or transport_initialize.
    m.attr("mpi") = py::module_::import("kovra.mpi");
    kovra::py::import_from(m, "ase.utils.timing", {"Timer"});
    kovra::py::import_from(m, "kovra.dft.output", {"PAWTextOutput"});
    kovra::py::import_from(m, "kovra.dft.wavefunctions.base", {"EmptyWaveFunctions"});
    kovra::py::import_from(m, "kovra.transport.layer_blocks",
                           {"Tp_Sparse_HSD", "Banded_Sparse_HSD", "Tp_Sparse_PM", "CP_Sparse_HSD"});

    // The base class is read back from the module, so PAWTextOutput must have been imported above.
    // The class starts with an empty namespace and gets its methods from the add_method calls that
    // follow.
    py::object cls = kovra::py::make_class(m, "Transport", py::make_tuple(m.attr("PAWTextOutput")), py::dict(), R"doc(
Model transport calculator from stored matrices: two leads, one spin, one k-point.

Transport(**pvt_kwargs) keeps every keyword as ``pvt_kwargs`` (``lead_fermi`` and
``bias``, per lead in eV, are required; the rest is for the photocurrent calculator),
holds the shared EmptyWaveFunctions as ``wfs`` with its ``world`` set, and calls
initialize().

initialize() reads, from the working directory, with an unpickler that rebuilds only
NumPy arrays, builtin data and kovra's block matrices:

matrix_sample
    One pickled Tp_Layer_Blocks (complex, with lead buffer slots), as a transport run's
    recording writes it: S - iH of spin 0 and k-point 0. Its layout becomes
    ``lead_layer_index``, its dense size without buffers ``nbmol``, and the object
    itself fills every slot ``hsd.S[0]``, ``hsd.H[0][0]``, ``hsd.D[0][0]``,
    ``PM.Px[0]``, ``PM.Py[0]``, ``PM.Pz[0]`` (one object, not copies); ``hsd.G`` gets
    blocks of its own holding -1 times the sample.
lead_hs_matrix0, lead_hs_matrix1
    A tuple or list of four float64 matrices per lead: on-site overlap S00, coupling
    overlap S01, on-site Hamiltonian H00, coupling Hamiltonian H01, the couplings with
    the rows of one principal layer and the columns of the next one outward. Leading
    axes of length 1 (spin, k-point) may be present. They fill ``lead_hsd[i]``
    (Banded_Sparse_HSD: S00, and H00 as H and as D) and ``lead_couple_hsd[i]``
    (CP_Sparse_HSD: S01, and H01 as H and as D).

It sets, in this order: lead_fermi, bias (the keyword objects themselves),
lead_pairs [[0, 1]], lead_num 2, kpt_comm and energy_comm (each a new communicator of
world rank 0 alone), the log ``txt`` of "vtp.txt" (set_txt), lead_layer_index,
lead_hsd, lead_couple_hsd, nspins = npk = my_npk = my_nspins = 1, nbmol, hsd
(Tp_Sparse_HSD, complex128, extended), PM (Tp_Sparse_PM) and timer (ASE Timer). A
second call reads every file again and replaces all of it.

It has no analysis object, occupations, grid descriptor, k-point descriptor of its
wave functions or lead self-energies: the photocurrent set-up then takes lead_pairs,
kT = 0.1, kpt_comm, energy_comm and builds its own lead self-energies.

A format sample, not a physical model: one complex matrix serves as overlap,
Hamiltonian, density and momentum matrix, so the currents computed on it are not
physical. It runs on one process; on any other world rank initialize raises
RuntimeError once the communicators are made.

Errors: a missing or unreadable file raises the file's error (a file naming any
other class or function raises pickle.UnpicklingError and runs nothing); a missing
``lead_fermi`` or ``bias`` raises KeyError; a lead file that is not a tuple or list
raises TypeError, one with other than four entries ValueError, entries that are not
matrices ValueError (TypeError for non-arrays), and non-float64 entries
AssertionError. What was set before the failing step stays set.
)doc");
    // The methods see the module's namespace as a Python function sees its globals.
    py::dict globals = m.attr("__dict__");
    // The lambda holds its own reference to the module's live dict, not a snapshot. Its signature
    // takes self and keywords only, so a positional argument raises TypeError.
    kovra::py::add_method(
        cls, "__init__", [globals](py::object self, py::kwargs kwargs) { transport_init(globals, self, kwargs); },
        "Keep the keywords as pvt_kwargs, hold the shared wave-function placeholder, initialize().");
    kovra::py::add_method(
        cls, "initialize", [globals](py::object self) { transport_initialize(globals, self); },
        "Read matrix_sample and lead_hs_matrix0/1 and build every matrix, container and communicator.");
}
