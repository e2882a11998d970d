#pragma once
/** The values a device's containers hold as one string of bytes (`_values_of`). */
#include <pybind11/pybind11.h>

namespace kovra::lb {

void define_values_of(pybind11::module_& m);

}  // namespace kovra::lb
