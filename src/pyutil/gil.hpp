#pragma once
/** Releasing the interpreter lock around long numerics. */
#include <pybind11/pybind11.h>

namespace kovra::py {

/// Call guard for bindings whose body does no Python work.
using release_gil = pybind11::call_guard<pybind11::gil_scoped_release>;

/// Scoped release for a stretch of pure C++ inside a binding.
using gil_release = pybind11::gil_scoped_release;

}  // namespace kovra::py
