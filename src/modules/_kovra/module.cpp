// _kovra: the package's compiled kernels that the transport and Bloch-sum modules load.
//
// mpom and indfill stand in for the product-orbital kernels of the surrounding package.
// Their physics lies outside this tree; they fill their work arrays in place with
// simple values, documented below, that callers and tests can predict.
#include "pyutil/checks.hpp"
#include "pyutil/data_file.hpp"
#include "pyutil/hidden_name.hpp"
#include "pyutil/pyutil.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;
using kovra::cdouble;

namespace {

// A writable, C-contiguous, 1-D complex128 work array, as the kernels fill in place.
py::array_t<cdouble> work_vector(py::handle obj, const char* what) {
    // The type test has to come first, because reinterpret_borrow below checks nothing itself.
    if (!py::isinstance<py::array>(obj))
        throw py::type_error(std::string(what) + ": expected a numpy array, got " +
                             std::string(py::str(py::type::of(obj).attr("__name__"))));
    auto a = py::reinterpret_borrow<py::array>(obj);
    // Another dtype is refused, not converted: a conversion would make a new array, and the
    // kernel's results would land there instead of in the caller's.
    if (!a.dtype().equal(py::dtype::of<cdouble>()))
        throw py::type_error(std::string(what) + ": expected dtype complex128, got " + kovra::py::dtype_name(a));
    if (a.ndim() != 1) throw py::value_error(std::string(what) + ": expected a 1-D array");
    if (!a.writeable()) throw py::value_error(std::string(what) + ": array is read-only");
    // The kernels write through a bare pointer, o[e], so neighbouring entries must also be
    // neighbours in memory. A stepped view such as a[::2] is refused here.
    if (!(a.flags() & py::array::c_style)) throw py::value_error(std::string(what) + ": array is not contiguous");
    // This is the caller's own array under a typed handle, so whatever a kernel writes through it
    // is visible to the caller.
    return py::reinterpret_borrow<py::array_t<cdouble>>(a);
}

// Prepares an input that the kernels only read. Unlike work_vector it may convert, so the result
// can be a copy and must not be used for output.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> c_array(py::handle obj, const char* what) {
    // Casting complex to double would drop the imaginary parts, so a complex array is refused
    // where T is double. The cdouble and int64 uses skip this test.
    if (py::isinstance<py::array>(obj) && std::is_same_v<T, double> &&
        kovra::py::is_complex(py::reinterpret_borrow<py::array>(obj)))
        throw py::type_error(std::string(what) + ": expected real values");
    return kovra::py::to_array<py::array_t<T, py::array::c_style | py::array::forcecast>>(obj);
}

// All checks come before the first write, so a call that is refused leaves tmp as it was.
void mpom(py::object pi, py::object rp, py::object alphas, py::object sigmas, py::object Up, py::object Cp,
          py::object shell_ms, py::object nshell, py::object nshellpair, py::object G, py::object tmp) {
    auto out = work_vector(tmp, "mpom: tmp");
    auto coeffs = c_array<cdouble>(Cp, "mpom: Cp");
    auto r = c_array<double>(rp, "mpom: rp");
    auto g = c_array<double>(G, "mpom: G");
    const auto n = out.shape(0);
    // The total size is compared, not the shape: Cp of shape (2, 3) fits a tmp of 6 entries and is
    // read in C order.
    if (coeffs.size() != n)
        throw py::value_error("mpom: Cp has " + std::to_string(coeffs.size()) + " values for a work vector of " +
                              std::to_string(n));
    if (r.size() != g.size())
        throw py::value_error("mpom: rp has " + std::to_string(r.size()) + " components and G " +
                              std::to_string(g.size()));
    // One phase serves the whole block. With rp = (0.5, 0, 0) and G = (pi, 0, 0) the angle is pi/2
    // and the phase is i up to rounding, so tmp becomes i * Cp. With empty rp and G the angle
    // stays 0 and tmp receives Cp unchanged.
    double angle = 0.0;
    for (py::ssize_t c = 0; c < r.size(); ++c) angle += r.data()[c] * g.data()[c];
    const cdouble phase(std::cos(angle), std::sin(angle));
    cdouble* o = out.mutable_data();
    for (py::ssize_t e = 0; e < n; ++e) o[e] = coeffs.data()[e] * phase;
}

// For FF = [a, b, c], pfsind = [2, 0] and n = 2, PFS starts with c, a.
void indfill(py::object FF, py::object pfsind, py::object n, py::object PFS) {
    auto out = work_vector(PFS, "indfill: PFS");
    auto phases = c_array<cdouble>(FF, "indfill: FF");
    // A plain number is neither an array nor a sequence and is turned away here, before any
    // conversion to an array.
    if (!py::isinstance<py::array>(pfsind) && !py::isinstance<py::sequence>(pfsind))
        throw py::type_error("indfill: pfsind must be an array of integers");
    auto index = kovra::py::to_array(pfsind);
    // The kind is tested before the conversion to int64, because that cast would quietly turn an
    // index of 1.7 into 1.
    if (index.dtype().kind() != 'i' && index.dtype().kind() != 'u')
        throw py::type_error("indfill: pfsind must hold integers, got dtype " + kovra::py::dtype_name(index));
    if (index.ndim() != 1) throw py::value_error("indfill: pfsind must be 1-D");
    auto idx = c_array<std::int64_t>(index, "indfill: pfsind");
    const std::int64_t count = kovra::py::as_index(n, "indfill: n");
    // The count is bounded by both arrays, as the loop reads idx and writes out up to it. With 5
    // indices and a PFS of 3 entries, n = 4 is refused and the message names 3 as the limit.
    if (count < 0 || count > idx.size() || count > out.shape(0))
        throw py::value_error("indfill: n = " + std::to_string(count) + " outside 0 ... " +
                              std::to_string(std::min(idx.size(), out.shape(0))));
    // This counts all entries of FF whatever its shape. For shape (2, 3), index 4 means FF[1, 1].
    const auto size = phases.size();
    cdouble* o = out.mutable_data();
    for (py::ssize_t i = 0; i < count; ++i) {
        const std::int64_t at = idx.data()[i];
        // Negative indices do not count from the end as in Python: -1 raises. Each index is tested
        // just before its use, so when this throws, the entries of PFS before i have already been
        // written.
        if (at < 0 || at >= size)
            throw py::index_error("indfill: pfsind[" + std::to_string(i) + "] = " + std::to_string(at) +
                                  " outside FF of " + std::to_string(size) + " entries");
        o[i] = phases.data()[at];
    }
}

}  // namespace

PYBIND11_MODULE(_kovra, m) {
    m.doc() = "Compiled kernels of the kovra package.";

    // The package's one count of the memory a process may still take, for the Python
    // readers (the NetCDF layer); the pickle loader calls it in C++.
    m.def("_memory_available", [] {
        // A value that is infinite or not a number becomes None. Both branches are wrapped in
        // py::object to give the conditional one common type.
        const double bytes = kovra::py::memory_available_bytes();
        return std::isfinite(bytes) ? py::object(py::float_(bytes)) : py::object(py::none());
    }, "The bytes of memory this process may still take (None when that cannot be told).");
    m.def("_open_data_file", &kovra::py::open_data_file, py::arg("path"),
          "``path`` open for reading as a binary file object: never waits, refuses (OSError naming it) what is "
          "not a regular file.");
    m.def("_hidden_name", &kovra::py::hidden_name, py::arg("base"), py::arg("suffix"),
          "The hidden name of a file being written for the file ``base`` in the same directory: \".\" + base + "
          "\".\" + tag + suffix, the tag naming its writer (host, process, randomness), as the package's other "
          "writers of hidden files name theirs.");
    m.def("mpom", &mpom, py::arg("pi"), py::arg("rp"), py::arg("alphas"), py::arg("sigmas"), py::arg("Up"),
          py::arg("Cp"), py::arg("shell_ms"), py::arg("nshell"), py::arg("nshellpair"), py::arg("G"), py::arg("tmp"),
          R"(Fill the nonzero values of one product-orbital block into ``tmp``, in place.

Stand-in kernel: ``tmp[e] = Cp[e] * exp(i * dot(rp, G))`` for every e, with ``Cp`` the
block's values (as many as ``tmp`` has entries), ``rp`` and ``G`` vectors with the same
number of components (``G`` read in C order whatever its shape). ``pi``, ``alphas``,
``sigmas``, ``Up``, ``shell_ms``, ``nshell`` and ``nshellpair`` are accepted and not used.
``tmp`` must be a writable, contiguous, 1-D complex128 array. Returns None.)");

    m.def("indfill", &indfill, py::arg("FF"), py::arg("pfsind"), py::arg("n"), py::arg("PFS"),
          R"(Fill ``PFS`` in place from the phase array ``FF`` and the index array ``pfsind``.

Stand-in kernel: ``PFS[i] = FF.flat[pfsind[i]]`` for i < n, the flat index taken in C
order; entries of ``PFS`` from n on are left alone. ``pfsind`` is a 1-D integer array
whose entries lie in 0 ... FF.size - 1, n is at most its length and the length of
``PFS``, which must be a writable, contiguous, 1-D complex128 array. Returns None.)");
}
