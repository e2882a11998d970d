#pragma once
/** The text a data file stores for a parameter's value.
 *
 * A reader evaluates stored text as a literal (literal.hpp), so a value is stored as the
 * text of a literal that evaluates to it exactly: numbers, text, bytes, True, False,
 * None and lists, tuples, dicts and sets of them. NumPy's scalars and arrays, and
 * numbers and text of other subtypes, are stored as Python's own numbers, text and
 * lists of the same value, and read back so. Integers beyond the decimal digits a reader
 * converts (literal.hpp, max_decimal_digits) are written in hexadecimal, whatever limit
 * the writing process set; a complex number whose signed zero Python's own
 * text would lose is written in a form that keeps it. An object of no literal kind
 * (a path, a date) is stored as its text and reads back as that text; text that a
 * reader would evaluate into something else ("1", "None") is written in quotes.
 * What cannot read back as it was (a mapping or sequence of another type, a frozenset,
 * a range, a long double beyond a double's digits, an object of no literal kind inside
 * a container) is refused with UnstorableValue, saying what to store instead. */
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace kovra::py {

/// A parameter's value as a data file stores it: `text`, which a reader evaluates into
/// `value` (the value written, with NumPy's scalars and arrays as Python's numbers and
/// lists, an object of no literal kind as its text).
struct StoredValue {
    std::string text;
    pybind11::object value;
};

/// A value that a data file cannot store so that it reads back as it was written.
class UnstorableValue : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The stored text of `value` and what a reader gives back for it. UnstorableValue
/// (its message a clause that names no parameter) for a value that would read back as
/// something else; Python's errors of converting or hashing propagate.
StoredValue stored_value(pybind11::handle value);

/// Equal and of the same types all the way down (1, 1.0 and True are three values,
/// 0.0 and -0.0 two), a NaN equal to a NaN, dicts in order.
bool same_value(pybind11::handle a, pybind11::handle b);

}  // namespace kovra::py
