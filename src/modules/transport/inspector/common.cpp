// Helpers shared by the method groups of kovra.transport.inspector.
#include "inspector.hpp"

#include "core/dense_diagonal.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <vector>

namespace kovra::inspector {

namespace {
// The module object, owned here for the life of the interpreter (a module is never
// unloaded; a second import of a removed module replaces it).
PyObject* the_module = nullptr;
}  // namespace

// Takes its own reference to the new module and stores it before dropping the old one. Dropping a
// reference can run Python code, and a lookup through name() at that moment must already find the
// new module. On the first import the old pointer is null, which Py_XDECREF accepts.
void set_module(py::module_ m) {
    PyObject* old = the_module;
    the_module = m.inc_ref().ptr();
    Py_XDECREF(old);
}

// The attribute is looked up on the module at each call, not cached, so a name rebound on the
// module from Python takes effect at the next call. Until set_module has run this throws instead
// of dereferencing null.
py::object name(const char* n) {
    if (!the_module) throw std::runtime_error("kovra.transport.inspector: the module is not loaded");
    return py::reinterpret_borrow<py::object>(the_module).attr(n);
}

std::int64_t integer(py::handle value, const char* what) { return kovra::py::as_index(value, what); }

std::int64_t lead_count(py::handle tp) { return integer(tp.attr("lead_num"), "tp.lead_num"); }

// Hands the spin and k-point to the Python select function. With `container` false it gets None in
// place of the device's hsd, and with `leads` false an empty list, so a caller can switch either
// part alone.
void select_spin_k(py::handle self, py::handle tp, py::handle s, py::handle k, bool container, bool leads) {
    py::list ses;
    if (leads) {
        py::object all = self.attr("selfenergies");
        for (std::int64_t i = 0, n = lead_count(tp); i < n; ++i) ses.append(all[py::int_(i)]);
    }
    py::module_::import("kovra.transport.selfenergy")
        .attr("select")(container ? py::object(tp.attr("hsd")) : py::object(py::none()), ses, s, k);
}

std::pair<py::object, py::object> unpack_two(py::handle pair) {
    auto items = kovra::py::unpack(pair, 2);
    return {items[0], items[1]};
}

// Unlike Python indexing, a negative index is refused and does not count from the end: with count
// = 3, 0 to 2 pass, while -1 and 3 raise IndexError. With count = 0 every index fails and the
// message says there is none.
std::int64_t checked_index(py::handle value, std::int64_t count, const std::string& what) {
    const std::int64_t i = kovra::py::as_index(value, what.c_str());
    if (i < 0 || i >= count) {
        const std::string range = count > 0 ? "0 .. " + std::to_string(count - 1) : "there is none";
        kovra::py::raise_python(PyExc_IndexError, what + " = " + std::to_string(i) + " is out of range (" + range + ")");
    }
    return i;
}

// The number of spins is the length of hsd.H and the number of k-points the length of hsd.S; s is
// checked first, so it is the one reported when both are wrong.
void check_spin_k(py::handle tp, py::handle s, py::handle k, const std::string& method) {
    py::object hsd = tp.attr("hsd");
    checked_index(s, static_cast<std::int64_t>(py::len(hsd.attr("H"))), method + ": spin s");
    checked_index(k, static_cast<std::int64_t>(py::len(hsd.attr("S"))), method + ": k-point index");
}

// The lead index has to pass before the lead is fetched, since the spin and k-point ranges are
// read from that lead's own H and S. A spin of None skips the spin check; the k-point is checked
// regardless.
void check_lead_spin_k(py::handle tp, py::handle l, py::handle s, py::handle q, const std::string& method) {
    py::object leads = tp.attr("lead_hsd");
    const std::int64_t li = checked_index(l, static_cast<std::int64_t>(py::len(leads)), method + ": lead l");
    py::object lead = leads[py::int_(li)];
    if (!s.is_none()) checked_index(s, static_cast<std::int64_t>(py::len(lead.attr("H"))), method + ": spin s");
    checked_index(q, static_cast<std::int64_t>(py::len(lead.attr("S"))), method + ": k-point index");
}

std::pair<std::int64_t, std::int64_t> lead_pair(py::handle pair, std::size_t index, std::int64_t nlead) {
    const std::string what = "lead_pairs[" + std::to_string(index) + "]";
    // A string has a length too, so "01" would pass as a pair of two items; it is turned away here
    // by type.
    if (py::isinstance<py::str>(pair) || !py::hasattr(pair, "__len__"))
        kovra::py::raise_python(PyExc_TypeError, what + ": expected a pair [l1, l2] of lead indices, got " +
                                                     std::string(py::repr(pair)));
    if (py::len(pair) != 2)
        kovra::py::raise_python(PyExc_ValueError, what + ": expected a pair [l1, l2] of lead indices, got " +
                                                      std::string(py::repr(pair)));
    std::int64_t l[2];
    for (int j = 0; j < 2; ++j) {
        l[j] = kovra::py::as_index(pair[py::int_(j)], (what + "[" + std::to_string(j) + "] (a lead index)").c_str());
        if (l[j] < 0 || l[j] >= nlead)
            kovra::py::raise_python(PyExc_IndexError, what + ": lead " + std::to_string(l[j]) + " is out of range (" +
                                                          std::to_string(nlead) + " leads)");
    }
    // Tr[Gamma_l G Gamma_l G^H] of one lead is no transmission (it exceeds the lead's open
    // channels where it reflects): a pair is two leads.
    if (l[0] == l[1])
        kovra::py::raise_python(PyExc_ValueError, what + " = " + std::string(py::repr(pair)) + " names lead " +
                                                      std::to_string(l[0]) +
                                                      " twice: a transmission runs from one lead into another");
    return {l[0], l[1]};
}

std::vector<std::pair<std::int64_t, std::int64_t>> lead_pairs(py::handle self, py::handle tp,
                                                              const std::string& method) {
    py::object pairs = self.attr("lead_pairs");
    if (pairs.is_none()) throw py::type_error(method + ": lead_pairs is None; it lists the lead pairs");
    const std::int64_t nlead = lead_count(tp);
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // out.size() is the position of the pair being read, as earlier pairs are already stored, so
    // an error names the right lead_pairs entry. One bad pair throws and no partial list is
    // returned.
    for (py::handle pair : pairs) out.push_back(lead_pair(pair, out.size(), nlead));
    return out;
}

namespace {

bool is_number(py::handle x) {
    // Holds numbers.Number after the first lookup. A plain static py::object could deadlock
    // between its initialisation guard and the GIL, and would be destroyed after the interpreter
    // has shut down; this store avoids both.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> number;
    return py::isinstance(x, number
                                 .call_once_and_store_result([] {
                                     return py::module_::import("numbers").attr("Number");
                                 })
                                 .get_stored());
}

/// What `x` is, for a message: "a 2-D array of shape (2, 400)", "str", ...
std::string described(py::handle x) {
    if (py::isinstance<py::array>(x)) {
        const auto a = py::reinterpret_borrow<py::array>(x);
        return "a " + std::to_string(a.ndim()) + "-D array of shape " + std::string(py::str(x.attr("shape")));
    }
    // The repr is cut to 60 characters so that a long object does not flood the error message.
    return std::string(py::str(py::type::handle_of(x).attr("__name__"))) + " " + std::string(py::repr(x)).substr(0, 60);
}

}  // namespace

// Turns a single number, a 0-D array or a flat iterable into a list of scalars, keeping each as a
// Python object so that real and complex energies stay as given. Strings and bytes are iterable
// but are refused by name. An empty iterable gives an empty list.
std::vector<py::object> energy_list(py::handle energies, const std::string& method) {
    const std::string what = method + ": energies must be a number, a list of numbers or a 1-D array (eV)";
    std::vector<py::object> out;
    if (is_number(energies)) {
        energy_value(energies, (method + ": energies =").c_str());
        out.push_back(py::reinterpret_borrow<py::object>(energies));
        return out;
    }
    if (py::isinstance<py::array>(energies)) {
        const auto a = py::reinterpret_borrow<py::array>(energies);
        if (a.ndim() == 0) {
            energy_value(a, (method + ": energies =").c_str());
            // Indexing with an empty tuple turns a 0-D array into its scalar, so later code sees a
            // plain number.
            out.push_back(a[py::tuple()]);
            return out;
        }
        if (a.ndim() > 1)
            throw py::type_error(what + ", got " + described(energies) +
                                 ": pass one row of it, or all of its energies as energies.ravel()");
    } else if (py::isinstance<py::str>(energies) || py::isinstance<py::bytes>(energies) ||
               !py::hasattr(energies, "__iter__")) {
        throw py::type_error(what + ", got " + described(energies));
    }
    std::size_t n = 0;
    for (py::handle x : energies) {
        py::object e = py::reinterpret_borrow<py::object>(x);
        if (py::isinstance<py::array>(e) && py::reinterpret_borrow<py::array>(e).ndim() == 0) e = e[py::tuple()];
        if (!is_number(e))
            throw py::type_error(what + ", got an entry energies[" + std::to_string(n) + "] that is " + described(e) +
                                 ": pass a flat list of energies (numbers, real or complex)");
        // Every energy is checked before the walk computes the first one.
        energy_value(e, (method + ": energies[" + std::to_string(n) + "] =").c_str());
        out.push_back(std::move(e));
        ++n;
    }
    return out;
}

// A 0-D array counts as one number, but an array of shape (1,) is refused like any longer one. An
// empty `walker` leaves out the hint about a method that takes a list.
void check_one_energy(py::handle energy, const std::string& method, const std::string& walker) {
    const bool array = py::isinstance<py::array>(energy);
    if ((array && py::reinterpret_borrow<py::array>(energy).ndim() > 0) || py::isinstance<py::list>(energy) ||
        py::isinstance<py::tuple>(energy))
        throw py::type_error(method + ": energy must be one number (eV, real or complex), got " + described(energy) +
                             ": call it once per energy" +
                             (walker.empty() ? std::string() : ", or walk a list of energies with " + walker));
    energy_value(energy, (method + ": energy").c_str());
}

// `op` follows the C API convention: it returns a new reference, which is taken over here without
// another increment, or null with a Python exception set, which is rethrown.
py::object binary(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
    PyObject* out = op(a.ptr(), b.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// Whatever the input's dtype, the result holds either cdouble or double. diagonal_of_product
// relies on this: its four type combinations cover every case.
py::array numeric_matrix(py::handle obj, const std::string& what) {
    py::array a = kovra::py::to_array(obj);
    if (a.ndim() != 2)
        throw py::value_error(what + ": expected a 2-D array, got " + std::to_string(a.ndim()) + " dimension(s)");
    if (kovra::py::is_complex(a)) return kovra::py::as_array<cdouble>(a);
    return kovra::py::as_array<double>(a);
}

namespace {

template <class T>
py::ssize_t element_stride(const py::array& a, int axis, const std::string& what) {
    // NumPy gives strides in bytes, the kernel steps in elements. A C-ordered complex array of
    // shape (2, 400) has strides 6400 and 16, which become 400 and 1. A reversed view gives a
    // negative stride, which divides just as well. A remainder would make the pointer steps land
    // between elements, hence the error.
    const py::ssize_t s = a.strides(axis);
    if (s % static_cast<py::ssize_t>(sizeof(T)) != 0)
        throw py::value_error(what + ": array strides are not whole elements");
    return s / static_cast<py::ssize_t>(sizeof(T));
}

template <class TA, class TB>
void diagonal_typed(const py::array& a, const py::array& b, cdouble* out, const std::string& what) {
    const auto* pa = static_cast<const TA*>(a.data());
    const auto* pb = static_cast<const TB*>(b.data());
    const py::ssize_t ar = element_stride<TA>(a, 0, what), ac = element_stride<TA>(a, 1, what);
    const py::ssize_t br = element_stride<TB>(b, 0, what), bc = element_stride<TB>(b, 1, what);
    const py::ssize_t n = a.shape(0), m = a.shape(1);
    // Pointers, strides and shapes are read, and the stride errors raised, before the GIL is
    // dropped. From here to the end of the scope no Python object may be touched; the caller's
    // references keep both arrays alive.
    kovra::py::gil_release release;
    kovra::dense_diagonal_of_product(pa, ar, ac, pb, br, bc, n, m, out);
}

}  // namespace

Eigen::VectorXcd diagonal_of_product(py::handle a_obj, py::handle b_obj, const std::string& what) {
    const py::array a = numeric_matrix(a_obj, what), b = numeric_matrix(b_obj, what);
    // Both dimensions must match crosswise, n x m with m x n. The kernel is given a's shape alone,
    // so a smaller b would be read past its end.
    if (a.shape(1) != b.shape(0) || a.shape(0) != b.shape(1))
        throw py::value_error(what + ": shapes (" + std::to_string(a.shape(0)) + "," + std::to_string(a.shape(1)) +
                              ") and (" + std::to_string(b.shape(0)) + "," + std::to_string(b.shape(1)) +
                              ") do not form a square product");
    Eigen::VectorXcd out(a.shape(0));
    const bool ca = kovra::py::is_complex(a), cb = kovra::py::is_complex(b);
    if (ca && cb)
        diagonal_typed<cdouble, cdouble>(a, b, out.data(), what);
    else if (ca)
        diagonal_typed<cdouble, double>(a, b, out.data(), what);
    else if (cb)
        diagonal_typed<double, cdouble>(a, b, out.data(), what);
    else
        diagonal_typed<double, double>(a, b, out.data(), what);
    return out;
}

// Copies the values, so the returned array does not depend on the lifetime of `v`.
py::array_t<double> float_vector(const Eigen::VectorXd& v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.data(), v.data() + v.size(), out.mutable_data());
    return out;
}

HeldWarnings::HeldWarnings(bool hold) : open_(hold) {
    if (!hold) return;
    py::module_ warnings = py::module_::import("warnings");
    guard_ = warnings.attr("catch_warnings")(py::arg("record") = true);
    caught_ = guard_.attr("__enter__")();
    // Set after __enter__, so that __exit__ restores the caller's filters. "always" records
    // repeats as well, which the default filters would drop at the same location.
    warnings.attr("simplefilter")("always");
}

void HeldWarnings::stop() {
    if (!open_) return;
    // Cleared before __exit__ is called, so that if that call throws, the destructor does not
    // leave the guard a second time.
    open_ = false;
    guard_.attr("__exit__")(py::none(), py::none(), py::none());
}

// An exception escaping a destructor would end the process, so errors from stop() are swallowed.
// Warnings that release() has not passed on by now are discarded.
HeldWarnings::~HeldWarnings() {
    try {
        stop();
    } catch (...) {
    }
}

void HeldWarnings::release() {
    // Recording has to end first: the warnings issued below must reach the caller's own filters,
    // not be caught again.
    stop();
    if (!caught_) return;
    py::object warn = py::module_::import("warnings").attr("warn");
    py::list caught = caught_;
    // Emptied before the loop, so a second release() repeats nothing. If a caller's filter turns a
    // warning into an exception, the loop stops there and the remaining warnings are dropped.
    caught_ = py::list();
    for (py::handle w : caught) warn(w.attr("message"), w.attr("category"), py::arg("stacklevel") = 2);
}

}  // namespace kovra::inspector
