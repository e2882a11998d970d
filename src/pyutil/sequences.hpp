#pragma once
/** Python's sequence unpacking for C++ callers. */
#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace kovra::py {

/// `a, b, ... = seq` with exactly n names: the items, with the interpreter's errors
/// (TypeError "cannot unpack non-iterable X object", ValueError "too many values to
/// unpack (expected n)" or "not enough values to unpack (expected n, got m)"). At most
/// n + 1 items are drawn from an iterator, as the interpreter draws them.
std::vector<pybind11::object> unpack(pybind11::handle seq, std::size_t n);

}  // namespace kovra::py
