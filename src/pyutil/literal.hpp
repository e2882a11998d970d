#pragma once
/** Safe evaluation of stored text.
 *
 * Data files keep parameters as the text of Python literals. Reading them must never
 * run code, so the text is parsed and only literal syntax is admitted: numbers,
 * strings, bytes, True/False/None, tuples, lists, dicts and sets of those, signs and
 * complex sums (1+2j), and the names `inf` and `nan` (plus any names the caller adds;
 * a dotted key such as "np.pi" admits that attribute chain and nothing shorter).
 * Numbers (integers also in hexadecimal), strings, True, False, None, set(), names and
 * lists, tuples, dicts and sets of them are read directly, in time linear in the text;
 * anything else (complex numbers, bytes, sums) goes to Python's parser, whose tree takes
 * some 500 bytes and 4 us per byte of text, only up to max_parsed_text per text (beyond,
 * it is not a literal here) and, for the texts of one file, up to what a ParserAllowance
 * grants them together. The parser's warnings (an invalid escape, a literal called) stay
 * with the reader.
 *
 * A decimal integer takes time growing with the square of its digits to convert: one of
 * more than max_decimal_digits (Python's default limit) is refused (ValueError saying
 * so), whatever limit the reading process set; writers store such integers in
 * hexadecimal, which converts in linear time. Up to that many digits, an integer is read
 * whatever lower limit the process set.
 */
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace kovra::py {

/// Stored text beyond this many bytes is a literal only if it reads without the parser.
constexpr std::size_t max_parsed_text = 64 * 1024;

/// The most decimal digits of an integer a reader converts (sys.int_info.default_max_str_digits).
constexpr std::size_t max_decimal_digits = 4300;

/// Integers of at most this many bits have at most max_decimal_digits decimal digits
/// (2^14284 < 10^4300): a writer stores longer ones in hexadecimal.
constexpr std::size_t max_decimal_bits = 14284;

/// What the stored texts of one file may send to Python's parser together: a file of
/// many texts of 64 KiB would otherwise cost the parser's time for each.
constexpr std::size_t max_parsed_per_file = 256 * 1024;

/// The bytes of stored text one file's reader has sent to the parser, against
/// max_parsed_per_file.
class ParserAllowance {
public:
    explicit ParserAllowance(std::size_t used = 0) : used_(used) {}
    /// Count `bytes` more; ValueError saying so when that takes the file's texts past
    /// max_parsed_per_file.
    void take(std::size_t bytes);
    std::size_t used() const { return used_; }

private:
    std::size_t used_;
};

/// What a reader makes of `text` without Python's parser (any length): its value (set
/// in `out`), text that is no literal and reads back as itself, or text that only the
/// parser can tell.
enum class PlainRead { value, text, parser };
PlainRead read_plain(const std::string& text, pybind11::object& out);

/// The value of `text` as a literal; raises ValueError when the text is not one.
pybind11::object literal_eval(const std::string& text, pybind11::dict extra_names = pybind11::dict());

/// The value of `text` as a literal, or `text` itself (a str) when it is not one. Text
/// that needs the parser counts against `allowance` when one is given. ValueError for a
/// decimal integer of more than max_decimal_digits (not text: it is no text a writer
/// stores so).
pybind11::object literal_or_text(const std::string& text, pybind11::dict extra_names = pybind11::dict(),
                                 ParserAllowance* allowance = nullptr);

}  // namespace kovra::py
