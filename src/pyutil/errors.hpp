#pragma once
/** Raising the Python exceptions the modules promise. */
#include <pybind11/pybind11.h>

#include <string>

namespace kovra::py {

/// Raise numpy.linalg.LinAlgError(message).
[[noreturn]] void raise_linalg_error(const std::string& message);

/// Raise any Python exception class (given as an object) with a message.
[[noreturn]] void raise_python(pybind11::handle exc_type, const std::string& message);

}  // namespace kovra::py
