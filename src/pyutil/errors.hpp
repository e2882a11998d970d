#pragma once
/** Raising the Python exceptions the modules promise. */
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace kovra::py {

/// Inside a catch block: set the Python error of the exception being handled (a Python
/// error as it was, pybind11's builtin exceptions as their Python kind, bad_alloc as
/// MemoryError, any other C++ exception as RuntimeError). Never throws.
void set_error_from_current_exception() noexcept;

/// Raise numpy.linalg.LinAlgError(message).
[[noreturn]] void raise_linalg_error(const std::string& message);

/// Raise any Python exception class (given as an object) with a message.
[[noreturn]] void raise_python(pybind11::handle exc_type, const std::string& message);

/// Raise an exception class without arguments, as a bare `assert` does.
[[noreturn]] void raise_bare(pybind11::handle exc_type);

/// Raise an exception class with one object as its argument (KeyError(name), ...; None
/// and tuples too); an instance of that class is raised as it is.
[[noreturn]] void raise_object(pybind11::handle exc_type, pybind11::handle value);

/// `value` as a C++ integer by operator.index (booleans and numpy integers pass, floats
/// do not); TypeError naming `what` otherwise, OverflowError beyond 64 bits.
std::int64_t as_index(pybind11::handle value, const char* what);

}  // namespace kovra::py
