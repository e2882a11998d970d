// kovra._core_testing: binds shared binding helpers so the test suite can reach them.
// Not part of the package's interface.
#include "core/bloch.hpp"
#include "core/sublayers.hpp"
#include "core/surface_green.hpp"
#include "core/transfer_problem.hpp"
#include "pyutil/atomic_write.hpp"
#include "pyutil/pyutil.hpp"
#include "pyutil/safe_pickle.hpp"
#include "pyutil/system.hpp"

#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <exception>

namespace py = pybind11;

namespace {

// Turns the (module, name) pairs that pybind11 makes of Python tuples into the loader's own list,
// in the same order.
kovra::py::PickleGlobals as_globals(const std::vector<std::pair<std::string, std::string>>& pairs) {
    kovra::py::PickleGlobals out;
    for (const auto& [module, name] : pairs) out.push_back({module, name});
    return out;
}

}  // namespace

// Most bindings are thin lambdas: they check what the helper takes for granted, call it, and
// convert the result. C++ exceptions leave them as Python ones, std::runtime_error as RuntimeError
// and py::value_error as ValueError.
PYBIND11_MODULE(_core_testing, m) {
    m.doc() = "Test-only access to kovra's shared C++ helpers.";
    // Only the route and the tolerance are set; eta keeps its default, so a z with an imaginary
    // part below 1e-6 counts as a real energy whatever route is named.
    m.def(
        "off_axis_self_energy",
        [](const kovra::MatrixXc& h00, const kovra::MatrixXc& s00, const kovra::MatrixXc& h01,
           const kovra::MatrixXc& s01, kovra::cdouble z, const std::string& route, double tolerance) {
            kovra::DecimationSettings settings;
            settings.tolerance = tolerance;
            if (route == "decimation") settings.off_axis = kovra::OffAxisRoute::decimation;
            else if (route == "modes") settings.off_axis = kovra::OffAxisRoute::modes;
            else if (route == "continued") settings.off_axis = kovra::OffAxisRoute::continued;
            else if (route != "automatic") throw py::value_error("route: automatic, decimation, modes or continued");
            kovra::MatrixXc sigma;
            kovra::DecimationReport report;
            {
                // The blocks are Eigen copies of the arrays, so the computation touches no Python
                // object and other threads may run. `sigma` and `report` are declared outside this
                // scope because the conversions that follow need the lock back.
                py::gil_scoped_release nogil;
                report = kovra::lead_self_energy(h00, s00, h01, s01, z, settings, sigma);
            }
            // sigma is unspecified after a failure, so it must not reach the caller; the route in
            // the message tells which of the forced ones did not serve.
            if (!report.ok) throw std::runtime_error(route + ": " + report.failure);
            py::dict counts;
            counts["decimation_steps"] = report.iterations;
            counts["newton_steps"] = report.newton_steps;
            counts["route"] = kovra::route_name(report.route);
            counts["residual"] = report.residual;
            return py::make_tuple(sigma, counts);
        },
        py::arg("h00"), py::arg("s00"), py::arg("h01"), py::arg("s01"), py::arg("z"), py::arg("route"),
        py::arg("tolerance") = 1e-12,
        "The lead self-energy at the complex z by the route named (automatic, decimation, modes at z, "
        "continued from Re z; RuntimeError where it does not serve): (sigma, counts).");
    // The bound stays at its infinite default, so None means a singular S or an infinite
    // condition, not merely a poor one. The ratio is returned in both cases. g must be square of
    // size ka + kb.
    m.def(
        "transfer_matrix",
        [](const kovra::MatrixXc& g, Eigen::Index ka, Eigen::Index kb, double c) {
            kovra::MatrixXc t;
            double ratio = 0.0;
            const bool ok = kovra::leads::transfer_matrix<kovra::cdouble>(g, ka, kb, c, t, ratio);
            return py::make_tuple(ok ? py::cast(t) : py::none(), ratio);
        },
        py::arg("g"), py::arg("ka"), py::arg("kb"), py::arg("c"),
        "The lead's transfer matrix for the stabiliser c from G = [R^H; Q^H] A'^-1 [L P]: (T or None, "
        "the condition that S = c I + (1 - c^2) G_QP was judged by).");
    m.def("literal_or_text", [](const std::string& text) { return kovra::py::literal_or_text(text); });
    m.def("literal_eval", [](const std::string& text, py::dict names) { return kovra::py::literal_eval(text, names); },
          py::arg("text"), py::arg("names") = py::dict());
    // Sum of a matrix viewed in place (any memory order), to check the strided views.
    m.def("view_sum", [](py::array a) -> py::object {
        // The dtype selects the scalar type of the view. The return type is py::object because one
        // branch gives a Python complex and the other a float.
        if (kovra::py::is_complex(a)) return py::cast(kovra::py::matrix_view<kovra::py::cdouble>(a, "a").sum());
        return py::cast(kovra::py::matrix_view<double>(a, "a").sum());
    });
    // The view lies on the caller's own memory: the array itself changes, and nothing is returned.
    m.def("scale_in_place", [](py::array a, double f) { kovra::py::mutable_matrix_view<double>(a, "a") *= f; });
    m.def("invert", [](py::array a) {
        // Assigning the view to a matrix copies it, so the inversion in place leaves the caller's
        // array as it was.
        kovra::MatrixXc m = kovra::py::matrix_view<kovra::py::cdouble>(a, "a");
        if (m.rows() != m.cols()) throw py::value_error("a: not square");
        // A false return is the sign of a singular matrix; m is then not handed back.
        if (!kovra::invert_in_place(m)) kovra::py::raise_linalg_error("Singular matrix");
        return kovra::py::to_numpy(m);
    });
    m.def("raise_object", [](py::object cls, py::object value) { kovra::py::raise_object(cls, value); });
    // The parts of one layer (core/sublayers.hpp): `block` its on-site block (its nonzero
    // pattern is read), `inward` and `outward` the orbitals coupled to the layer before and
    // after; a list of position lists, inner to outer.
    m.def("layer_parts", [](py::array block, std::vector<std::int64_t> inward, std::vector<std::int64_t> outward) {
        const kovra::MatrixXr d = kovra::py::matrix_view<double>(block, "block");
        if (d.rows() != d.cols()) throw py::value_error("block: not square");
        kovra::LayerPattern pattern(d.rows());
        // The pairs hold pointers so that the flags are set in `pattern` itself and the lists are
        // not copied.
        for (auto [from, to] : {std::pair(&inward, &pattern.in), std::pair(&outward, &pattern.out)})
            for (std::int64_t k : *from) {
                // Checked while k is still signed: a negative position would turn into a huge
                // index in the cast below.
                if (k < 0 || k >= d.rows()) throw py::index_error("an orbital outside the layer");
                (*to)[static_cast<std::size_t>(k)] = 1;
            }
        // The nonzero pairs of the block are added only where the pattern is not already whole.
        if (!pattern.whole()) pattern.add_pairs(kovra::map_of(d));
        return kovra::layer_parts(pattern);
    });
    // The agreement on failure with `error` (an exception object, or None) thrown and
    // caught as C++ code catches a failed step.
    m.def("agree_on_failure", [](py::object comm, py::object error, const std::string& what) {
        // Stays null when `error` is None, which is how a process without a failure enters the
        // agreement.
        std::exception_ptr caught;
        if (!error.is_none()) {
            try {
                // error_already_set takes over the error pending in the interpreter, so it must be
                // set before the throw.
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
                throw py::error_already_set();
            } catch (...) {
                // The exception_ptr keeps the exception alive after the catch block ends.
                caught = std::current_exception();
            }
        }
        kovra::py::agree_on_failure(comm, caught, what);
    });
    // Bloch sums into out (k, N, N) with a chosen batch budget, to check that the way the
    // blocks are split into batches does not change the result. blocks: a list of
    // (positions, values, R, shift); kvecs (k, dim) are the k-points of rows 0 ... k-1.
    m.def("bloch_sum", [](py::array_t<kovra::cdouble, py::array::c_style> out, py::array_t<double, py::array::c_style> kvecs,
                          py::list blocks, std::size_t budget) {
        // Each k-point needs its own N x N block of `out`, hence the equal first dimensions.
        if (out.ndim() != 3 || out.shape(1) != out.shape(2) || kvecs.ndim() != 2 || kvecs.shape(0) != out.shape(0))
            throw py::value_error("bloch_sum: out (k, N, N) and kvecs (k, dim) expected");
        // Row m of kvecs goes to block m of `out`: three k-points give rows 0, 1, 2.
        std::vector<std::int64_t> rows(out.shape(0));
        for (std::size_t m = 0; m < rows.size(); ++m) rows[m] = static_cast<std::int64_t>(m);
        // kvecs.size() counts all its numbers, k times dim, so the vector holds the k-points one
        // after another.
        kovra::bloch::BlochSum sum(out.mutable_data(), out.shape(1), rows,
                                   std::vector<double>(kvecs.data(), kvecs.data() + kvecs.size()),
                                   static_cast<int>(kvecs.shape(1)), budget);
        for (auto item : blocks) {
            auto block = item.cast<py::tuple>();
            auto pos = block[0].cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>();
            auto val = block[1].cast<py::array_t<kovra::cdouble, py::array::c_style | py::array::forcecast>>();
            if (pos.size() != val.size()) throw py::value_error("bloch_sum: positions and values differ in length");
            // Positions are flat indices into one N x N block: for N = 3 they run from 0 to 8. All
            // of a block's positions are checked before any of it is added.
            for (py::ssize_t e = 0; e < pos.size(); ++e)
                if (pos.data()[e] < 0 || pos.data()[e] >= out.shape(1) * out.shape(1))
                    throw py::index_error("bloch_sum: position outside the block");
            sum.add_block(pos.data(), val.data(), pos.size(), block[2].cast<std::vector<double>>(),
                          block[3].cast<kovra::cdouble>());
        }
        // Called once, after the last block; an exception in the loop leaves it out.
        sum.finish();
    });
    // Safe pickle loading and atomic writes; extra globals as (module, name) pairs.
    m.def("safe_load", [](py::object path, const std::vector<std::pair<std::string, std::string>>& extra) {
        return kovra::py::safe_pickle_load_path(path, as_globals(extra));
    }, py::arg("path"), py::arg("extra") = std::vector<std::pair<std::string, std::string>>{});
    // `source` is a label for the data, which has no path of its own; `extra` goes through
    // as_globals as in safe_load.
    m.def("safe_loads", [](py::object data, const std::string& source,
                           const std::vector<std::pair<std::string, std::string>>& extra) {
        return kovra::py::safe_pickle_loads(data, source, as_globals(extra));
    }, py::arg("data"), py::arg("source") = "<bytes>", py::arg("extra") = std::vector<std::pair<std::string, std::string>>{});
    // The reverse of as_globals: the list returned has the form that `extra` takes, so a test can
    // pass it straight to safe_load or safe_loads.
    m.def("ase_atoms_globals", [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& g : kovra::py::ase_atoms_globals()) out.emplace_back(g.module, g.name);
        return out;
    });
    m.def("atomic_pickle_dump", [](py::object obj, py::object path, int protocol) {
        kovra::py::atomic_pickle_dump(obj, path, protocol);
    }, py::arg("obj"), py::arg("path"), py::arg("protocol") = 2);
    // The lambda adapts the Python callable to the C++ callback. What `write` returns is ignored,
    // and an exception it raises enters the writer as a C++ exception.
    m.def("atomic_write", [](py::object path, py::object write) {
        kovra::py::atomic_write(path, [&](py::handle file) { write(file); });
    }, py::arg("path"), py::arg("write"));
    // The hook outlasts the call that sets it, so a test has to remove it on its failing paths
    // too, or later tests run with it.
    m.def("_set_system_hook", &kovra::system::set_hook, py::arg("hook"), R"doc(
Call ``hook(call, path)`` before every call to the system that the package's modules make
for files (the run directory, the atomic writer, the tar data file's writer); path is
None for a call on an open descriptor. The calls: "open", "create", "read", "write",
"fsync", "truncate", "stat", "link", "symlink", "rename", "unlink", "rmdir", "mkdir",
"readlink", "list", "utime", "lock". None lets the call be made; an errno returned, or
an OSError raised, fails it with that errno without making it; any other exception
propagates from there. ``_set_system_hook(None)`` removes it.
)doc");
}
