#pragma once
/** NumPy arrays, element types and scalars as the safe loader rebuilds them.
 *
 * A pickle rebuilds an array in two steps: `_reconstruct(ndarray, (0,), b'b')` makes an
 * empty array, and BUILD hands it (version, shape, dtype, fortran, data); an element
 * type is `dtype('f8', False, True)` followed by BUILD with its state (byte order,
 * fields with their offsets, item size, flags). Given to NumPy as they stand, a state
 * naming object fields, or fields lying past the item, makes arrays whose bytes NumPy
 * then reads as pointers or beyond their buffer. Here each step is checked first: the
 * element type a file describes is made anew by NumPy's own constructors from checked
 * parts, and an array's data must hold exactly shape x itemsize bytes. Only this
 * module's loader uses it (src/pyutil/safe_pickle.cpp).
 */
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovra::py::detail {

/// A file asks for something the loader does not do: pickle.UnpicklingError naming it.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The text `s` (a str) as UTF-8; Refused naming `what` when it is not a str or holds
/// a lone surrogate (a file's text may: protocols 1 to 5 write text as UTF-8 with
/// surrogates passed through).
std::string utf8_text(pybind11::handle s, const std::string& what);

/// A run of text characters inside an item: 4-byte code points from `offset` on.
struct TextRun {
    long long offset, chars;
    bool big_endian;
};

/// The arrays, element types and scalars of one load. Every dtype and array it makes
/// gets its state at most once, and a dtype only before anything uses it: a dtype
/// changed after an array took it would no longer describe the array's buffer.
class NumpyRebuilder {
public:
    NumpyRebuilder();

    /// REDUCE of numpy.dtype: (spec[, align[, copy]]), a fresh element type of an
    /// admitted kind ("b1", "i4", "f8", "c16", "S5", "U3", "V12", ...).
    pybind11::object dtype(pybind11::handle callable, const pybind11::tuple& args);
    /// REDUCE of _reconstruct: (numpy.ndarray, (0,), b'b'), an empty array.
    pybind11::object array(pybind11::handle callable, const pybind11::tuple& args, pybind11::handle ndarray);
    /// REDUCE of numpy's scalar: (dtype, data), data exactly one item.
    pybind11::object scalar(pybind11::handle callable, const pybind11::tuple& args);
    /// BUILD on `obj`: true when it is a dtype or array of this load (its state then
    /// checked and set), false for any other object.
    bool build(pybind11::handle obj, pybind11::handle state);
    /// Whether `obj` is an array this load made.
    bool is_array(pybind11::handle obj) const;

private:
    enum class Stage { open_dtype, closed_dtype, open_array, closed_array };
    struct Made {
        Stage stage;
        pybind11::object keep;  // holds the object, so its address stays its own
        bool part_ok = false;  // checked plain as a field; the state cannot change after
        bool top_ok = false;   // ... and as the type of an array or scalar
    };

    void set_dtype_state(Made& made, pybind11::handle dtype, pybind11::handle state);
    void set_array_state(pybind11::handle array, pybind11::handle state);
    /// `d` as a field, subarray base, array or scalar type: checked, and closed to BUILD.
    void use_dtype(pybind11::handle d, bool as_part, const char* what);
    pybind11::object structured(pybind11::handle dtype, pybind11::handle names, pybind11::handle fields,
                                long long itemsize, bool aligned);
    pybind11::object subarray(pybind11::handle dtype, pybind11::handle sub, long long itemsize);
    /// The text runs of an item of `dtype` (none for most types), found once per dtype.
    const std::vector<TextRun>& text_runs_of(pybind11::handle dtype);
    /// True when `d` is a plain element type: booleans, integers, floats, complex, bytes,
    /// text or raw void of at least one byte, or records whose fields are such and lie
    /// inside the item (nested at most 32 deep, at most 4096 fields in all where a record
    /// that stands in several places counts at each); a subarray only as a field
    /// (`as_part`).
    bool is_plain(pybind11::handle d, bool as_part);
    /// Refused, `what` saying which type, unless is_plain(d, as_part).
    void require_plain(pybind11::handle d, bool as_part, const std::string& what);
    /// How deeply the plain element type `d` nests records and subarrays (0 for none),
    /// at most `room`; -1 when it is not plain, -2 when it nests deeper than `room`.
    /// Found once per dtype: a file may name one dtype as the field of many.
    int plain_height(pybind11::handle d, int room);
    struct Shape {
        int height;        // as plain_height
        long long fields;  // the fields of every record within, a shared one at each place
    };

    pybind11::object np_, np_dtype_;
    std::unordered_map<PyObject*, Made> made_;
    std::unordered_map<PyObject*, std::pair<pybind11::object, std::vector<TextRun>>> text_;
    std::unordered_map<PyObject*, std::pair<pybind11::object, Shape>> shapes_;
};

}  // namespace kovra::py::detail
