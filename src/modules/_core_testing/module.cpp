// kovra._core_testing: binds shared binding helpers so the test suite can reach them.
// Not part of the package's interface.
#include "pyutil/pyutil.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_core_testing, m) {
    m.doc() = "Test-only access to kovra's shared C++ helpers.";
    m.def("literal_or_text", [](const std::string& text) { return kovra::py::literal_or_text(text); });
    m.def("literal_eval", [](const std::string& text, py::dict names) { return kovra::py::literal_eval(text, names); },
          py::arg("text"), py::arg("names") = py::dict());
    // Sum of a matrix viewed in place (any memory order), to check the strided views.
    m.def("view_sum", [](py::array a) -> py::object {
        if (kovra::py::is_complex(a)) return py::cast(kovra::py::matrix_view<kovra::py::cdouble>(a, "a").sum());
        return py::cast(kovra::py::matrix_view<double>(a, "a").sum());
    });
    m.def("scale_in_place", [](py::array a, double f) { kovra::py::mutable_matrix_view<double>(a, "a") *= f; });
    m.def("invert", [](py::array a) {
        kovra::MatrixXc m = kovra::py::matrix_view<kovra::py::cdouble>(a, "a");
        if (m.rows() != m.cols()) throw py::value_error("a: not square");
        if (!kovra::invert_in_place(m)) kovra::py::raise_linalg_error("Singular matrix");
        return kovra::py::to_numpy(m);
    });
}
