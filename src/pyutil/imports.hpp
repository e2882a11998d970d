#pragma once
/** Module bodies that bind names taken from other modules. */
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace kovra::py {

/// `from <module> import <names...>` into the module `m`, name by name in the given
/// order: the module is imported (its own error if that fails), and a name it lacks
/// raises Python's ImportError("cannot import name 'X' from 'module' (file)"), with
/// the error's `name` and `path` set, after the names before it were bound.
void import_from(pybind11::module_& m, const char* module, std::initializer_list<const char*> names);

}  // namespace kovra::py
