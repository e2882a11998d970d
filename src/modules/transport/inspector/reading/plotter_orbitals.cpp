// Transport_Plotter: densities of states and charges summed over orbitals chosen by
// atom, angular momentum and direction.
//
// The basis's orbital table (overhead file, basis["orbital_indices"]) has one row per
// orbital of the central region: column 0 the owning atom, column 1 the angular
// momentum l. The 2l + 1 components of a shell follow one another in a fixed order,
// p: y, z, x; d: xy, yz, z2r2, xz, x2y2. A direction picks the component at its place
// within each shell; a basis with several shells of one l on an atom (double zeta,
// polarisation functions) has the components counted shell by shell.
#include "plotter.hpp"

#include "pyutil/classes.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/gil.hpp"
#include "pyutil/numpy.hpp"
#include "pyutil/stored_arrays.hpp"

#include <algorithm>
#include <optional>

namespace kovra::inspector {

namespace {

using namespace plotter;

/// The number of atoms of the run (the overhead file's atoms), or -1 when it cannot be told.
std::int64_t atom_count(py::object self) {
    py::object atoms = self.attr("atoms");
    return py::hasattr(atoms, "__len__") ? static_cast<std::int64_t>(py::len(atoms)) : -1;
}

struct OrbitalTable {
    std::vector<std::int64_t> atom, l;
    std::size_t size() const { return atom.size(); }
};

OrbitalTable orbital_table_of(py::object stored, const std::string& what) {
    py::array a = kovra::py::stored_numbers(stored, what);
    const char kind = a.dtype().kind();
    if (a.ndim() != 2 || a.shape(1) < 2 || (kind != 'i' && kind != 'u'))
        throw py::value_error(what + " must be an integer table with one row per orbital (atom, l), got "
                              "an array of shape " + std::string(py::str(a.attr("shape"))) + " and dtype " +
                              kovra::py::dtype_name(a));
    auto t = kovra::py::as_array<std::int64_t>(a);
    auto view = t.unchecked<2>();
    OrbitalTable out;
    for (py::ssize_t r = 0; r < view.shape(0); ++r) {
        out.atom.push_back(view(r, 0));
        out.l.push_back(view(r, 1));
    }
    return out;
}

/// The run's orbital table: the overhead file's, the latest model's.
OrbitalTable orbital_table(py::object self) {
    return orbital_table_of(py::object(self.attr("basis"))[py::str("orbital_indices")], "basis['orbital_indices']");
}

/// What a step is read with: its own orbital table where it recorded one (steps before a
/// set_model that changed the model's size have another than the run's), else the run's;
/// and the number of atoms an atom index is checked against (the run's, or for a table of
/// another model the atoms that own its orbitals).
struct StepTable {
    OrbitalTable table;
    std::int64_t natoms;
    bool own;  ///< the step's own
};

StepTable step_table(py::object self, const py::dict& data) {
    StepTable out{orbital_table(self), atom_count(self), false};
    if (!data.contains("orbital_indices")) return out;
    OrbitalTable own = orbital_table_of(data["orbital_indices"], "the step's orbital_indices");
    if (own.atom == out.table.atom && own.l == out.table.l) return out;
    std::int64_t most = -1;
    for (std::int64_t a : own.atom) most = std::max(most, a);
    return StepTable{std::move(own), most + 1, true};
}

py::dict orbital_map() {
    py::dict m;
    m["S"] = 0;
    m["P"] = 1;
    m["D"] = 2;
    m["F"] = 3;
    return m;
}

py::dict direction_map() {
    py::dict m;
    m["x"] = 2;
    m["y"] = 0;
    m["z"] = 1;
    m["xy"] = 0;
    m["yz"] = 1;
    m["z2r2"] = 2;
    m["xz"] = 3;
    m["x2y2"] = 4;
    return m;
}

/// Value of `key` in `map`; KeyError(key) when it is absent.
std::int64_t lookup(const py::dict& map, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        kovra::py::raise_object(PyExc_KeyError, key);
    }
    return py::reinterpret_borrow<py::int_>(v).cast<std::int64_t>();
}

/// 1 for the component `direction` of every shell of letter `orbital_type`, 0 elsewhere.
std::vector<double> direction_weights(const OrbitalTable& table, py::object orbital_type, py::object direction) {
    std::vector<double> w(table.size(), 1.0);
    if (direction.is_none()) return w;
    const py::dict letters = orbital_map(), directions = direction_map();
    std::int64_t position = 0;
    for (std::size_t r = 0; r < table.size(); ++r) {
        const std::int64_t l = table.l[r];
        // A shell ends where l or the atom changes, or after its 2l + 1 components.
        if (r == 0 || l != table.l[r - 1] || table.atom[r] != table.atom[r - 1] || position + 1 >= 2 * l + 1)
            position = 0;
        else
            ++position;
        // The letter is looked up at every row, the direction at every row of that
        // letter: an unknown one raises KeyError where it is first needed.
        w[r] = l == lookup(letters, orbital_type) && position == lookup(directions, direction) ? 1.0 : 0.0;
    }
    return w;
}

std::vector<double> letter_weights(const OrbitalTable& table, py::object orbital_type) {
    std::vector<double> w(table.size(), 1.0);
    if (orbital_type.is_none()) return w;
    const std::int64_t l = lookup(orbital_map(), orbital_type);
    for (std::size_t r = 0; r < table.size(); ++r) w[r] = table.l[r] == l ? 1.0 : 0.0;
    return w;
}

/// How often each row's atom is listed (all ones without a list). An atom that the run
/// does not have (not one of its `natoms`, negative) raises IndexError: it would add
/// nothing, and the sum would come out zero without a word.
std::vector<double> atom_weights(const OrbitalTable& table, py::object atom_indices, std::int64_t natoms) {
    std::vector<double> w(table.size(), atom_indices.is_none() ? 1.0 : 0.0);
    if (atom_indices.is_none()) return w;
    for (auto item : atom_indices) {
        const auto a = kovra::py::as_index(item, "atom_indices entry");
        if (a < 0 || (natoms >= 0 && a >= natoms))
            kovra::py::raise_python(PyExc_IndexError, "atom_indices: atom " + std::to_string(a) +
                                                          " is out of range (the run has " + std::to_string(natoms) +
                                                          " atoms)");
        for (std::size_t r = 0; r < table.size(); ++r)
            if (table.atom[r] == a) w[r] += 1.0;
    }
    return w;
}

/// A ValueError where a step that records no orbital table of its own (a file of an
/// earlier version) has other orbitals than the run's table: the overhead file holds the
/// latest model's, and a step recorded before set_model gave the calculator a model of
/// another size has orbitals that table does not describe.
[[noreturn]] void table_of_another_model(const std::string& caller, py::handle bias_step, py::handle ion_step,
                                         std::int64_t rows, std::size_t table) {
    throw py::value_error(caller + ": bias step " + std::string(py::str(bias_step)) + " of ionic step " +
                          std::string(py::str(ion_step)) + " has " + std::to_string(rows) +
                          " orbitals, the run's orbital table (basis['orbital_indices'] of analysis_overhead) " +
                          std::to_string(table) +
                          ": the step was recorded on a model of another size (before set_model changed it), "
                          "and its file keeps no orbital table of its own (files of this version do), only the "
                          "latest model's. Read that step by orbital (dos_array, get_info('charge', ...)) with "
                          "the model it was recorded on");
}

std::vector<double> product(std::vector<double> a, const std::vector<double>& b, const std::vector<double>& c) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] *= b[i] * c[i];
    return a;
}

py::array_t<double> partial_dos(py::object self, py::object bias_step, py::object ion_step, py::object s, py::object k,
                                py::object atom_indices, py::object orbital_type, py::object direction) {
    auto np = numpy();
    // One read of the step: its densities of states (as dos_array gives them) and its table.
    py::array dos;
    std::optional<StepTable> read;
    kovra::py::naming_file(step_path(self, bias_step, ion_step), [&] {
        const py::dict data = step_map(self.attr("get_data")(bias_step, ion_step));
        dos = np.attr("asarray")(self.attr("process")(info_of(self, data, py::str("dos")), s, k));
        read = step_table(self, data);
        return py::none();
    });
    const OrbitalTable& table = read->table;
    const auto w = product(direction_weights(table, orbital_type, direction), letter_weights(table, orbital_type),
                           atom_weights(table, atom_indices, read->natoms));
    if (dos.ndim() == 2 && dos.shape(0) != static_cast<py::ssize_t>(table.size()) && !read->own)
        table_of_another_model("partial_dos", bias_step, ion_step, dos.shape(0), table.size());
    if (dos.ndim() != 2 || dos.shape(0) != static_cast<py::ssize_t>(table.size()))
        throw py::value_error("partial_dos: the density of states [orbital, energy] has shape " +
                              std::string(py::str(dos.attr("shape"))) + ", the orbital table " +
                              std::to_string(table.size()) + " rows");
    if (kovra::py::is_complex(dos)) throw py::type_error("partial_dos: the density of states is complex");
    py::array_t<double> d = np.attr("ascontiguousarray")(dos, "float64");
    const py::ssize_t nb = d.shape(0), ne = d.shape(1);
    py::array_t<double> out(ne);
    const double* src = d.data();
    double* dst = out.mutable_data();
    {
        kovra::py::gil_release nogil;
        std::fill(dst, dst + ne, 0.0);
        for (py::ssize_t o = 0; o < nb; ++o)
            if (w[o] != 0.0)
                for (py::ssize_t e = 0; e < ne; ++e) dst[e] += w[o] * src[o * ne + e];
    }
    return out;
}

py::float_ charge(py::object self, py::object bias_step, py::object ion_step, py::object s, py::object atom_indices,
                  py::object orbital_type, py::object direction) {
    auto np = numpy();
    // One read of the step: its charges, its own orbital table where it recorded one, and
    // else its count of orbitals (the charges run on into the leads' buffer orbitals,
    // which leaves their length no check of the table).
    py::object charges, rows;
    std::optional<StepTable> read;
    kovra::py::naming_file(step_path(self, bias_step, ion_step), [&] {
        const py::dict data = step_map(self.attr("get_data")(bias_step, ion_step));
        charges = kovra::py::stored_numbers(info_of(self, data, py::str("charge")), "charge");
        read = step_table(self, data);
        if (data.contains("dos_dimension")) {
            py::object dimension = data[py::str("dos_dimension")];
            if (py::isinstance<py::tuple>(dimension) && py::len(dimension) == 4) rows = dimension[py::int_(2)];
        }
        return py::none();
    });
    const OrbitalTable& table = read->table;
    if (!read->own && rows && PyLong_Check(rows.ptr()) &&
        rows.cast<std::int64_t>() != static_cast<std::int64_t>(table.size()))
        table_of_another_model("charge", bias_step, ion_step, rows.cast<std::int64_t>(), table.size());
    const auto wd = direction_weights(table, orbital_type, direction);
    const auto wl = letter_weights(table, orbital_type);
    // Row s; the leads' orbitals after the table's never count.
    py::array row = np.attr("asarray")(charges[s]);
    if (row.ndim() != 1 || row.shape(0) < static_cast<py::ssize_t>(table.size()))
        throw py::value_error("charge: spin " + std::string(py::str(s)) + " of the stored charges has shape " +
                              std::string(py::str(row.attr("shape"))) + ", fewer than the orbital table's " +
                              std::to_string(table.size()) + " orbitals");
    if (kovra::py::is_complex(row)) throw py::type_error("charge: the stored charges are complex");
    py::array_t<double> q = kovra::py::converted(row, py::dtype::of<double>(), "charge");
    const auto w = product(wd, wl, atom_weights(table, atom_indices, read->natoms));
    double sum = 0.0;
    for (std::size_t o = 0; o < table.size(); ++o) sum += q.data()[o] * w[o];
    return py::float_(sum);
}

}  // namespace

namespace plotter {

void bind_orbitals(py::object& cls) {
    using kovra::py::add_method;
    add_method(cls, "partial_dos", &partial_dos, py::arg("bias_step"), py::arg("ion_step") = 0, py::arg("s") = 0,
               py::arg("k") = py::none(), py::arg("atom_indices") = py::none(), py::arg("orbital_type") = py::none(),
               py::arg("direction") = py::none(), R"doc(
Density of states summed over chosen orbitals, one value per plot energy.

From dos_array(bias_step, ion_step, s, k) ([orbital, energy]; s or k None: the mean
over spins or k-points), each orbital weighted by the product of three selections over
the basis's orbital table (rows: atom, l):
- atom_indices: the number of times the orbital's atom is listed (None: all atoms; an
  empty list selects nothing, an atom listed twice counts twice);
- orbital_type: "S", "P", "D" or "F", orbitals of that l (None: all);
- direction: a component within each shell of that letter, by its place: "y", "z",
  "x" the p places 0, 1, 2; "xy", "yz", "z2r2", "xz", "x2y2" the d places 0 ... 4
  (a name gives its place whatever the letter; f shells have places 0 ... 4 only).
  Components are counted shell by shell (a shell: the rows of one atom and l, at most
  2l + 1). A direction needs an orbital_type.
An unknown letter or direction raises KeyError (a direction without orbital_type:
KeyError(None)). A step is read with its own orbital table (the model it was recorded
on, which set_model may have changed since); a file that keeps none (of an earlier
version) is read with the run's, the latest model's, and refused with a ValueError
saying so where the step has other orbitals, as charge refuses it.)doc");
    add_method(cls, "charge", &charge, py::arg("bias_step"), py::arg("ion_step") = 0, py::arg("s") = 0,
               py::arg("atom_indices") = py::none(), py::arg("orbital_type") = py::none(),
               py::arg("direction") = py::none(), R"doc(
Charge of spin `s` (an integer) summed over the chosen orbitals (selections as in
partial_dos), from get_info("charge", bias_step, ion_step) [spin, orbital]: the orbital
charges of the step summed over every k-point; entries after the orbital table's rows
(the leads' buffer orbitals) never count.)doc");
}

}  // namespace plotter
}  // namespace kovra::inspector
