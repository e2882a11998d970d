#pragma once
/** Safe evaluation of stored text.
 *
 * Data files keep parameters as the text of Python literals. Reading them must never
 * run code, so the text is parsed and only literal syntax is admitted: numbers,
 * strings, bytes, True/False/None, tuples, lists, dicts and sets of those, signs and
 * complex sums (1+2j), and the names `inf` and `nan` (plus any names the caller adds;
 * a dotted key such as "np.pi" admits that attribute chain and nothing shorter).
 * Numbers (integers also in hexadecimal), strings, True, False, None, set(), names and
 * lists, tuples, dicts and sets of them are read directly, in time linear in the text; anything else (complex numbers,
 * bytes, sums) goes to Python's parser, whose tree takes some 500 bytes and 4 us per
 * byte of text, only up to max_parsed_text per text (beyond, it is not a literal here)
 * and, for the texts of one file, up to what a ParserAllowance grants them together.
 * The parser's warnings (an invalid escape, a literal called) stay with the reader.
 */
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace kovra::py {

/// Stored text beyond this many bytes is a literal only if it reads without the parser.
constexpr std::size_t max_parsed_text = 64 * 1024;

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
/// that needs the parser counts against `allowance` when one is given.
pybind11::object literal_or_text(const std::string& text, pybind11::dict extra_names = pybind11::dict(),
                                 ParserAllowance* allowance = nullptr);

}  // namespace kovra::py
