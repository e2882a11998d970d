#pragma once
/** Safe evaluation of stored text.
 *
 * Data files keep parameters as the text of Python literals. Reading them must never
 * run code, so the text is parsed and only literal syntax is admitted: numbers,
 * strings, bytes, True/False/None, tuples, lists, dicts and sets of those, signs and
 * complex sums (1+2j), and the names `inf` and `nan` (plus any names the caller adds;
 * a dotted key such as "np.pi" admits that attribute chain and nothing shorter).
 * Numbers, strings, True, False, None, names and lists, tuples, dicts and sets of them
 * are read directly, in time linear in the text; anything else (complex numbers, bytes,
 * sums) goes to Python's parser, whose tree takes some 500 bytes and 4 us per byte of
 * text, only up to max_parsed_text (beyond, it is not a literal here).
 */
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace kovra::py {

/// Stored text beyond this many bytes is a literal only if it reads without the parser.
constexpr std::size_t max_parsed_text = 64 * 1024;

/// Whether `text` is a literal that reads without Python's parser (any length).
bool reads_without_parser(const std::string& text);

/// The value of `text` as a literal; raises ValueError when the text is not one.
pybind11::object literal_eval(const std::string& text, pybind11::dict extra_names = pybind11::dict());

/// The value of `text` as a literal, or `text` itself (a str) when it is not one.
pybind11::object literal_or_text(const std::string& text, pybind11::dict extra_names = pybind11::dict());

}  // namespace kovra::py
