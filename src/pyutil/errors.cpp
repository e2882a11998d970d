#include "pyutil/errors.hpp"

namespace kovra::py {

void raise_python(pybind11::handle exc_type, const std::string& message) {
    PyErr_SetString(exc_type.ptr(), message.c_str());
    throw pybind11::error_already_set();
}

void raise_linalg_error(const std::string& message) {
    auto linalg = pybind11::module_::import("numpy.linalg");
    raise_python(linalg.attr("LinAlgError"), message);
}

}  // namespace kovra::py
