#pragma once
/** Safe evaluation of stored text.
 *
 * Data files keep parameters as the text of Python literals. Reading them must never
 * run code, so the text is parsed and only literal syntax is admitted: numbers,
 * strings, bytes, True/False/None, tuples, lists, dicts and sets of those, signs and
 * complex sums (1+2j), and the names `inf` and `nan` (plus any names the caller adds;
 * a dotted key such as "np.pi" admits that attribute chain and nothing shorter).
 * Numbers, simple strings (quoted, without backslashes), True, False, None, names and
 * lists and tuples of them are read directly, in time linear in the text; anything
 * else goes to Python's parser, whose tree takes some 500 bytes per byte of text, only
 * up to 64 KiB (beyond, it is not a literal here).
 */
#include <pybind11/pybind11.h>

#include <string>

namespace kovra::py {

/// The value of `text` as a literal; raises ValueError when the text is not one.
pybind11::object literal_eval(const std::string& text, pybind11::dict extra_names = pybind11::dict());

/// The value of `text` as a literal, or `text` itself (a str) when it is not one.
pybind11::object literal_or_text(const std::string& text, pybind11::dict extra_names = pybind11::dict());

}  // namespace kovra::py
