#pragma once
/** Arrays of numbers that readers take from stored files, checked before NumPy builds
 *  anything of them.
 *
 * NumPy makes an array of whatever it is given: a list of one long string and many short
 * ones becomes an array of that many long strings (a 138 kB file, 1.5 GB), a list of
 * references to one array becomes that many copies, and a conversion to a wider type
 * multiplies the bytes (booleans to complex numbers: 16 times). The safe loader counts
 * what a file's objects expand to; a reader that converts them checks each conversion
 * here first. */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace kovra::py {

/// A stored entry where the package writes an array of numbers, as a NumPy array: an
/// array of booleans, integers, floats or complex numbers is returned as it is; a list
/// or tuple (nested) of plain numbers (Python's or NumPy's scalars) is converted, its
/// size checked against memory first. Anything else raises TypeError naming `what`
/// before NumPy sees it: text, bytes, None, arrays inside a list, dicts, ...; lists of
/// uneven lengths raise ValueError.
pybind11::array stored_numbers(pybind11::handle value, const std::string& what);

/// A conversion may make at most this many times the bytes it starts from (beyond
/// conversion_floor bytes): integers or floats to complex numbers double them; wider
/// conversions are not what a reader of the package's files meets.
constexpr double max_widening = 2.0;
constexpr double conversion_floor = double(1 << 20);

/// Refuse (ValueError naming `what`) a conversion that makes `to_bytes` of `from_bytes`
/// beyond max_widening, and (MemoryError) one beyond the memory this process may use.
void check_conversion(double from_bytes, double to_bytes, const std::string& what);

/// `a` as a C-ordered array of `dtype`, the conversion checked first (check_conversion).
pybind11::array converted(const pybind11::array& a, const pybind11::dtype& dtype, const std::string& what);

}  // namespace kovra::py
