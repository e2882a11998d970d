/*
 * Runs a module's body for the interpreter's C caller, turning exceptions into a Python error and
 * -1 so that none unwinds into it.
 */
#include "pyutil/module_body.hpp"

#include "pyutil/errors.hpp"

namespace kovra::py::detail {

int run_module_body(PyObject* module, void (*body)(pybind11::module_&)) {
    try {
        pybind11::detail::get_internals();  // bound functions need pybind11's registry
        auto m = pybind11::reinterpret_borrow<pybind11::module_>(module);
        body(m);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
    }
    return -1;
}

}  // namespace kovra::py::detail
