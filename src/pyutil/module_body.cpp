#include "pyutil/module_body.hpp"

#include <new>

namespace kovra::py::detail {

int run_module_body(PyObject* module, void (*body)(pybind11::module_&)) {
    try {
        pybind11::detail::get_internals();  // bound functions need pybind11's registry
        auto m = pybind11::reinterpret_borrow<pybind11::module_>(module);
        body(m);
        return 0;
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (pybind11::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

}  // namespace kovra::py::detail
