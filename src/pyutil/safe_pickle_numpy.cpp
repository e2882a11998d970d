#include "pyutil/safe_pickle_numpy.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

namespace kovra::py::detail {
namespace {

namespace pb = pybind11;

constexpr long long max_itemsize = INT_MAX;  // NumPy keeps item sizes in a C int
constexpr int max_ndim = 32;
constexpr int max_nesting = 32;
/// Fields of a record type in all, a record that stands in several places counted at each.
constexpr long long max_fields = 4096;
const std::string plain_kinds = "biufcSUV";
const char* const admitted =
    "a file may hold arrays of booleans, integers, floats, complex numbers, fixed-length bytes and text, and "
    "records of them";

std::string type_name(pb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

/// The text of the str `text` for a message, its lone surrogates escaped.
std::string printable(pb::handle text) {
    PyObject* utf8 = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
    if (!utf8) throw pb::error_already_set();
    std::string out(PyBytes_AS_STRING(utf8), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8)));
    Py_DECREF(utf8);
    return out;
}

/// The repr of `obj` for a message, its lone surrogates escaped; a record type by its
/// size and field count (its repr spells out every field, a field shared by many at
/// each place).
std::string text_of(pb::handle obj) {
    pb::object dtype_type = pb::module_::import("numpy").attr("dtype");
    if (PyObject_IsInstance(obj.ptr(), dtype_type.ptr()) == 1 && !obj.attr("names").is_none())
        return "a record type of " + std::to_string(obj.attr("itemsize").cast<long long>()) + " bytes with " +
               std::to_string(pb::len(obj.attr("names"))) + " fields";
    return printable(pb::repr(obj));
}

/// An int (bool included) that fits in a long long.
bool as_int(pb::handle h, long long& out) {
    if (!PyLong_Check(h.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw pb::error_already_set();
    return overflow == 0;
}

long long int_item(pb::handle tuple, Py_ssize_t i, const std::string& what) {
    long long v = 0;
    if (!as_int(PyTuple_GET_ITEM(tuple.ptr(), i), v)) throw Refused(what + " must be an integer");
    return v;
}

char kind_of(pb::handle d) { return pb::str(d.attr("kind")).cast<std::string>().at(0); }

long long itemsize_of(pb::handle d) { return d.attr("itemsize").cast<long long>(); }

/// The data of an array or scalar as bytes: bytes as they are, text (Python 2 strings
/// read as text) by Latin-1, one byte per character.
pb::bytes data_bytes(pb::handle data, const char* what) {
    if (PyBytes_Check(data.ptr())) return pb::reinterpret_borrow<pb::bytes>(data);
    if (PyUnicode_Check(data.ptr())) {
        PyObject* b = PyUnicode_AsLatin1String(data.ptr());
        if (!b) {
            PyErr_Clear();
            throw Refused(std::string("the data of ") + what + " is text beyond Latin-1, not bytes");
        }
        return pb::reinterpret_steal<pb::bytes>(b);
    }
    if (PyList_Check(data.ptr()))
        throw Refused(std::string("the data of ") + what + " is a list of Python objects: " + admitted);
    throw Refused(std::string("the data of ") + what + " must be bytes, not a " + type_name(data));
}

/// a * b, false on overflow.
bool times(long long a, long long b, long long& out) { return !__builtin_mul_overflow(a, b, &out); }

/// More text fields than this in one item are refused (the package stores text in
/// plain arrays, never in records).
constexpr std::size_t max_text_runs = 4096;

/// Every character of the text runs `runs` in `count` items of `itemsize` bytes at
/// `data` is a code point (at most U+10FFFF): Python cannot make a string of anything else.
void check_text(const std::vector<TextRun>& runs, long long itemsize, const char* data, long long count,
                const char* what) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (long long i = 0; i < count; ++i)
        for (const TextRun& r : runs) {
            const unsigned char* c = bytes + i * itemsize + r.offset;
            for (long long k = 0; k < r.chars; ++k, c += 4) {
                const std::uint32_t v = r.big_endian ? (std::uint32_t(c[0]) << 24 | std::uint32_t(c[1]) << 16 |
                                                        std::uint32_t(c[2]) << 8 | c[3])
                                                     : (std::uint32_t(c[3]) << 24 | std::uint32_t(c[2]) << 16 |
                                                        std::uint32_t(c[1]) << 8 | c[0]);
                if (v > 0x10FFFF) {
                    char text[96];
                    std::snprintf(text, sizeof text, " holds the character code 0x%X, beyond Unicode's U+10FFFF",
                                  static_cast<unsigned>(v));
                    throw Refused(std::string("the text of ") + what + text);
                }
            }
        }
}

/// Whether `d` took the state of `ref`. NumPy's own comparison of record types compares
/// their fields pairwise all the way down, a field shared by many at each place
/// (exponential in the depth of a file's nesting); here the fields of a record and the
/// base of a subarray must be the very objects of `ref`, as a state taken over keeps them.
bool same_type(pb::handle d, pb::handle ref) {
    if (itemsize_of(d) != itemsize_of(ref)) return false;
    pb::object names = ref.attr("names"), sub = ref.attr("subdtype");
    if (names.is_none() && sub.is_none()) return d.equal(ref);
    for (const char* attr : {"kind", "byteorder", "flags", "alignment", "isalignedstruct", "names"})
        if (!d.attr(attr).equal(ref.attr(attr))) return false;
    if (!sub.is_none()) {
        pb::object mine = d.attr("subdtype");
        return !mine.is_none() && mine[pb::int_(0)].is(sub[pb::int_(0)]) && mine[pb::int_(1)].equal(sub[pb::int_(1)]);
    }
    if (!d.attr("subdtype").is_none()) return false;
    pb::dict fields = d.attr("fields"), ref_fields = ref.attr("fields");
    if (pb::len(fields) != pb::len(ref_fields)) return false;
    for (auto name : names) {
        pb::tuple a = fields[name], b = ref_fields[name];
        if (a.size() != b.size() || !a[0].is(b[0]) || !a[1].equal(b[1])) return false;
    }
    return true;
}

}  // namespace

std::string utf8_text(pb::handle s, const std::string& what) {
    if (!PyUnicode_Check(s.ptr())) throw Refused(what + " must be text, not a " + type_name(s));
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        throw Refused(what + " is not valid text: it holds a lone surrogate (a character U+D800 to U+DFFF)");
    }
    return std::string(p, static_cast<std::size_t>(n));
}

bool NumpyRebuilder::is_plain(pb::handle d, bool as_part) {
    if (!as_part && !d.attr("subdtype").is_none()) return false;
    if (plain_height(d, max_nesting) < 0) return false;
    // Every field of the tree costs NumPy's repr and comparisons of the type a step,
    // however often one record is shared.
    return shapes_.at(d.ptr()).second.fields <= max_fields;
}

int NumpyRebuilder::plain_height(pb::handle d, int room) {
    if (auto it = shapes_.find(d.ptr()); it != shapes_.end()) {
        const int h = it->second.second.height;
        return h > room ? -2 : h;
    }
    if (room < 0) return -2;
    // -1 (not plain) holds wherever `d` stands; a height, too; -2 only from here.
    long long fields = 0;
    auto done = [&](int h) {
        if (h != -2)
            shapes_.emplace(d.ptr(), std::make_pair(pb::reinterpret_borrow<pb::object>(d), Shape{h, fields}));
        return h;
    };
    auto add_fields = [&](pb::handle part) {
        fields = std::min(fields + shapes_.at(part.ptr()).second.fields, max_fields + 1);
    };
    if (plain_kinds.find(kind_of(d)) == std::string::npos) return done(-1);
    if (d.attr("hasobject").cast<bool>()) return done(-1);
    const long long itemsize = itemsize_of(d);
    if (itemsize < 1) return done(-1);
    if (!d.attr("metadata").is_none()) return done(-1);
    pb::object sub = d.attr("subdtype");
    if (!sub.is_none()) {
        pb::object base = sub[pb::int_(0)];
        const int h = plain_height(base, room - 1);
        if (h < 0) return done(h);
        add_fields(base);
        long long count = itemsize_of(base);
        for (auto n : pb::tuple(sub[pb::int_(1)]))
            if (!times(count, n.cast<long long>(), count)) return done(-1);
        return done(count == itemsize ? h + 1 : -1);
    }
    pb::object names = d.attr("names");
    if (names.is_none()) return done(0);
    pb::dict fields_of = d.attr("fields");
    if (pb::len(fields_of) != pb::len(names)) return done(-1);  // titles: more keys than fields
    int height = 0;
    for (auto name : names) {
        pb::tuple field = fields_of[name];
        if (field.size() != 2) return done(-1);
        const int h = plain_height(field[0], room - 1);
        if (h < 0) return done(h);
        height = std::max(height, h + 1);
        fields = std::min(fields + 1, max_fields + 1);
        add_fields(field[0]);
        const long long offset = field[1].cast<long long>();
        if (offset < 0 || offset > itemsize - itemsize_of(field[0])) return done(-1);
    }
    return done(height);
}

NumpyRebuilder::NumpyRebuilder() : np_(pb::module_::import("numpy")), np_dtype_(np_.attr("dtype")) {}

const std::vector<TextRun>& NumpyRebuilder::text_runs_of(pb::handle d) {
    // Each dtype once, its fields' runs from their own entries: a file may name one
    // record as the field of many.
    auto it = text_.find(d.ptr());
    if (it != text_.end()) return it->second.second;
    std::vector<TextRun> runs;
    auto add = [&](const std::vector<TextRun>& part, long long base) {
        for (const TextRun& r : part) {
            runs.push_back({base + r.offset, r.chars, r.big_endian});
            if (runs.size() > max_text_runs) throw Refused("a record with more than 4096 text fields");
        }
    };
    const char kind = kind_of(d);
    if (kind == 'U') {
        const std::string order = pb::str(d.attr("byteorder"));
        const bool big = order == ">" || (order == "=" && PY_BIG_ENDIAN);
        runs.push_back({0, itemsize_of(d) / 4, big});
    } else if (kind == 'V') {
        pb::object sub = d.attr("subdtype");
        pb::object names = d.attr("names");
        if (!sub.is_none()) {
            pb::object item = sub[pb::int_(0)];
            const std::vector<TextRun> one = text_runs_of(item);
            const long long size = itemsize_of(item);
            const long long count = size > 0 && !one.empty() ? itemsize_of(d) / size : 0;
            for (long long i = 0; i < count; ++i) add(one, i * size);
        } else if (!names.is_none()) {
            pb::dict fields = d.attr("fields");
            for (auto name : names) {
                pb::tuple field = fields[name];
                const std::vector<TextRun> part = text_runs_of(field[0]);
                add(part, field[1].cast<long long>());
            }
        }
    }
    return text_.emplace(d.ptr(), std::make_pair(pb::reinterpret_borrow<pb::object>(d), std::move(runs)))
        .first->second.second;
}

pb::object NumpyRebuilder::dtype(pb::handle callable, const pb::tuple& args) {
    if (args.empty() || args.size() > 3)
        throw Refused("numpy.dtype takes (type, align, copy) from a file, got " + std::to_string(args.size()) +
                      " arguments");
    pb::handle spec = args[0];
    if (!PyUnicode_Check(spec.ptr()))
        throw Refused("numpy.dtype: the element type must be given as text, not a " + type_name(spec));
    const std::string s = utf8_text(spec, "the element type of numpy.dtype");
    const bool numeric = !s.empty() && std::string("biufc").find(s[0]) != std::string::npos;
    if (s.empty() || plain_kinds.find(s[0]) == std::string::npos || s.size() > 12 || (numeric && s.size() == 1))
        throw Refused("the element type '" + s + "' is not admitted: " + admitted);
    long long size = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') throw Refused("the element type '" + s + "' is not admitted: " + admitted);
        size = size * 10 + (s[i] - '0');
    }
    if (size > max_itemsize / (s[0] == 'U' ? 4 : 1))
        throw Refused("the element type '" + s + "' is larger than NumPy's largest item");
    for (std::size_t i = 1; i < args.size(); ++i)
        if (!PyLong_Check(args[i].ptr())) throw Refused("numpy.dtype: align and copy must be booleans");
    pb::object d;
    try {
        d = pb::reinterpret_borrow<pb::object>(callable)(spec, false, true);  // copy: never a shared instance
    } catch (pb::error_already_set& e) {
        throw Refused("the element type '" + s + "': " + printable(pb::str(e.value())));
    }
    // "b1" is NumPy's boolean, "i8" its 64-bit integer: the kind made must be the one named.
    if (kind_of(d) != s[0] || (numeric && itemsize_of(d) != size))
        throw Refused("the element type '" + s + "' is not admitted: " + admitted);
    made_[d.ptr()] = Made{Stage::open_dtype, d};
    return d;
}

pb::object NumpyRebuilder::array(pb::handle callable, const pb::tuple& args, pb::handle ndarray) {
    // NumPy writes _reconstruct(ndarray, (0,), b'b'): an empty array that BUILD fills.
    long long zero = -1;
    const bool shape_ok = args.size() == 3 && PyTuple_Check(args[1].ptr()) && PyTuple_GET_SIZE(args[1].ptr()) == 1 &&
                          as_int(PyTuple_GET_ITEM(args[1].ptr(), 0), zero) && zero == 0;
    if (args.size() != 3 || args[0].ptr() != ndarray.ptr())
        throw Refused("_reconstruct rebuilds numpy.ndarray only (called as NumPy pickles an array)");
    pb::handle code = args[2];
    const bool code_ok = (PyBytes_Check(code.ptr()) && PyBytes_GET_SIZE(code.ptr()) == 1 &&
                          PyBytes_AS_STRING(code.ptr())[0] == 'b') ||
                         (PyUnicode_Check(code.ptr()) && PyUnicode_CompareWithASCIIString(code.ptr(), "b") == 0);
    if (!shape_ok || !code_ok) throw Refused("_reconstruct takes (numpy.ndarray, (0,), b'b') from a file");
    pb::object a = pb::reinterpret_borrow<pb::object>(callable)(ndarray, pb::make_tuple(0), pb::bytes("b"));
    made_[a.ptr()] = Made{Stage::open_array, a};
    return a;
}

pb::object NumpyRebuilder::scalar(pb::handle callable, const pb::tuple& args) {
    if (args.size() != 2) throw Refused("numpy's scalar takes (dtype, data) from a file");
    use_dtype(args[0], false, "the element type of a scalar");
    pb::bytes data = data_bytes(args[1], "a scalar");
    const long long itemsize = itemsize_of(args[0]);
    if (static_cast<long long>(PyBytes_GET_SIZE(data.ptr())) != itemsize)
        throw Refused("a scalar of " + std::to_string(itemsize) + " bytes given " +
                      std::to_string(PyBytes_GET_SIZE(data.ptr())) + " bytes of data");
    const auto& runs = text_runs_of(args[0]);
    if (!runs.empty()) check_text(runs, itemsize, PyBytes_AS_STRING(data.ptr()), 1, "a scalar");
    return pb::reinterpret_borrow<pb::object>(callable)(args[0], data);
}

bool NumpyRebuilder::is_array(pb::handle obj) const {
    auto it = made_.find(obj.ptr());
    return it != made_.end() && (it->second.stage == Stage::open_array || it->second.stage == Stage::closed_array);
}

bool NumpyRebuilder::build(pb::handle obj, pb::handle state) {
    auto it = made_.find(obj.ptr());
    if (it == made_.end()) return false;
    Made& made = it->second;
    switch (made.stage) {
        case Stage::open_dtype:
            made.stage = Stage::closed_dtype;  // from now on, also for a field naming it
            set_dtype_state(made, obj, state);
            return true;
        case Stage::closed_dtype:
            throw Refused("the state of a dtype is set once, before anything uses the dtype");
        case Stage::open_array:
            made.stage = Stage::closed_array;
            set_array_state(obj, state);
            return true;
        case Stage::closed_array:
            break;
    }
    throw Refused("the state of an array is set once");
}

void NumpyRebuilder::require_plain(pb::handle d, bool as_part, const std::string& what) {
    if (is_plain(d, as_part)) return;
    auto shape = shapes_.find(d.ptr());
    if (shape != shapes_.end() && shape->second.second.height >= 0 && shape->second.second.fields > max_fields)
        throw Refused(what + " holds more than " + std::to_string(max_fields) +
                      " fields in all (a record that stands in several places counted at each)");
    throw Refused(what + " is not admitted: " + admitted);
}

void NumpyRebuilder::use_dtype(pb::handle d, bool as_part, const char* what) {
    const int is_dtype = PyObject_IsInstance(d.ptr(), np_dtype_.ptr());
    if (is_dtype < 0) throw pb::error_already_set();
    if (!is_dtype) throw Refused(std::string(what) + " must be a numpy dtype, not a " + type_name(d));
    auto it = made_.find(d.ptr());
    if (it != made_.end()) {
        // Whatever takes it keeps a reference: its state may no longer change.
        if (it->second.stage == Stage::open_dtype) it->second.stage = Stage::closed_dtype;
        if (as_part ? it->second.part_ok : it->second.top_ok) return;
    }
    require_plain(d, as_part, std::string(what) + ", " + text_of(d) + ",");
    if (it != made_.end()) (as_part ? it->second.part_ok : it->second.top_ok) = true;
}

void NumpyRebuilder::set_dtype_state(Made& made, pb::handle d, pb::handle state) {
    const Py_ssize_t n = PyTuple_Check(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : 0;
    if (n != 8 && n != 9) throw Refused("the state of a dtype is a tuple of 8 or 9 items, got a " + type_name(state));
    const long long version = int_item(state, 0, "a dtype's state version");
    if (version != 3 && version != 4) throw Refused("version " + std::to_string(version) + " of a dtype's state");
    pb::handle order = PyTuple_GET_ITEM(state.ptr(), 1);
    const std::string endian = PyUnicode_Check(order.ptr()) ? utf8_text(order, "a dtype's byte order") : "";
    if (endian.size() != 1 || std::string("<>|=").find(endian) == std::string::npos)
        throw Refused("a dtype's byte order must be one of '<', '>', '|', '='");
    pb::handle sub = PyTuple_GET_ITEM(state.ptr(), 2), names = PyTuple_GET_ITEM(state.ptr(), 3),
               fields = PyTuple_GET_ITEM(state.ptr(), 4);
    const long long elsize = int_item(state, 5, "a dtype's item size");
    int_item(state, 6, "a dtype's alignment");
    const long long flags = int_item(state, 7, "a dtype's flags");
    if (n == 9 && !pb::handle(PyTuple_GET_ITEM(state.ptr(), 8)).is_none())
        throw Refused("a dtype with metadata is not admitted: " + std::string(admitted));

    const char kind = kind_of(d);
    const long long current = itemsize_of(d);  // 0 for "S0", "U0", "V0": the state sets it
    const std::string order_prefix = (endian == "<" || endian == ">") ? endian : "=";
    pb::object ref;
    if (kind != 'V' && !(sub.is_none() && names.is_none() && fields.is_none()))
        throw Refused("a dtype of kind '" + std::string(1, kind) + "' with fields or a subarray is not admitted");
    if (kind != 'V' && kind != 'S' && kind != 'U') {
        if (elsize != -1 && elsize != current)
            throw Refused("a dtype of " + std::to_string(current) + " bytes given an item size of " +
                          std::to_string(elsize));
        ref = np_dtype_(order_prefix + std::string(1, kind) + std::to_string(current));
    } else {
        if (elsize < 1 || elsize > max_itemsize)
            throw Refused("an item size of " + std::to_string(elsize) + " bytes is not admitted (1 to " +
                          std::to_string(max_itemsize) + ")");
        if (current != 0 && current != elsize)
            throw Refused("a dtype of " + std::to_string(current) + " bytes given an item size of " +
                          std::to_string(elsize));
        if (kind == 'U' && elsize % 4 != 0)
            throw Refused("a text item of " + std::to_string(elsize) + " bytes is not whole characters");
        if (kind == 'S') ref = np_dtype_("S" + std::to_string(elsize));
        else if (kind == 'U') ref = np_dtype_(order_prefix + "U" + std::to_string(elsize / 4));
        else if (!sub.is_none()) {
            if (!names.is_none() || !fields.is_none()) throw Refused("a subarray type with fields is not admitted");
            ref = subarray(d, sub, elsize);
        } else if (!names.is_none() || !fields.is_none()) {
            ref = structured(d, names, fields, elsize, (flags & 0x80) != 0);  // 0x80: an aligned record
        } else {
            ref = np_dtype_("V" + std::to_string(elsize));
        }
    }
    require_plain(ref, true, text_of(ref));
    // NumPy's own state of the checked type: consistent flags and sizes by construction.
    d.attr("__setstate__")(ref.attr("__reduce__")()[pb::int_(2)]);
    if (!same_type(d, ref))
        throw Refused("the element type " + text_of(ref) + " could not be set");
    made.part_ok = true;
}

pb::object NumpyRebuilder::structured(pb::handle d, pb::handle names, pb::handle fields, long long itemsize,
                                      bool aligned) {
    if (!PyTuple_Check(names.ptr()) || !PyDict_CheckExact(fields.ptr()))
        throw Refused("a record type's names must be a tuple and its fields a dict");
    const Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
    if (n == 0) throw Refused("a record type without fields is not admitted");
    if (PyDict_GET_SIZE(fields.ptr()) != n)
        throw Refused("a record type's fields must be its named ones (titles are not admitted)");
    pb::list name_list, formats, offsets;
    std::set<std::string> seen;
    for (Py_ssize_t i = 0; i < n; ++i) {
        pb::handle name = PyTuple_GET_ITEM(names.ptr(), i);
        if (!PyUnicode_Check(name.ptr())) throw Refused("a field name must be text, not a " + type_name(name));
        const std::string text = utf8_text(name, "a field name");
        if (!seen.insert(text).second) throw Refused("the field '" + text + "' is named twice");
        PyObject* item = PyDict_GetItemWithError(fields.ptr(), name.ptr());
        if (!item && PyErr_Occurred()) throw pb::error_already_set();
        if (!item || !PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
            throw Refused("the field '" + text + "' must be (dtype, offset) (titles are not admitted)");
        pb::handle fd = PyTuple_GET_ITEM(item, 0);
        if (fd.is(d)) throw Refused("a record type cannot hold itself as the field '" + text + "'");
        use_dtype(fd, true, ("the field '" + text + "'").c_str());
        long long offset = 0;
        if (!as_int(PyTuple_GET_ITEM(item, 1), offset)) throw Refused("the offset of the field '" + text + "'");
        const long long size = itemsize_of(fd);
        if (offset < 0 || offset > itemsize - size)
            throw Refused("the field '" + text + "' of " + std::to_string(size) + " bytes at offset " +
                          std::to_string(offset) + " lies outside the item of " + std::to_string(itemsize) +
                          " bytes");
        name_list.append(name);
        formats.append(fd);
        offsets.append(offset);
    }
    pb::dict spec;
    spec["names"] = name_list;
    spec["formats"] = formats;
    spec["offsets"] = offsets;
    spec["itemsize"] = itemsize;
    try {
        return np_dtype_(spec, pb::arg("align") = aligned);
    } catch (pb::error_already_set& e) {
        throw Refused("a record type NumPy refuses: " + printable(pb::str(e.value())));
    }
}

pb::object NumpyRebuilder::subarray(pb::handle d, pb::handle sub, long long itemsize) {
    if (!PyTuple_Check(sub.ptr()) || PyTuple_GET_SIZE(sub.ptr()) != 2 || !PyTuple_Check(PyTuple_GET_ITEM(sub.ptr(), 1)))
        throw Refused("a subarray type is (dtype, shape)");
    pb::handle base = PyTuple_GET_ITEM(sub.ptr(), 0), shape = PyTuple_GET_ITEM(sub.ptr(), 1);
    if (base.is(d)) throw Refused("a subarray type cannot hold itself");
    use_dtype(base, true, "the element type of a subarray");
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.ptr());
    if (ndim < 1 || ndim > max_ndim) throw Refused("a subarray of " + std::to_string(ndim) + " axes");
    long long count = itemsize_of(base);
    pb::tuple dims(ndim);
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        long long n = 0;
        if (!as_int(PyTuple_GET_ITEM(shape.ptr(), i), n) || n < 1 || !times(count, n, count))
            throw Refused("a subarray's shape must be positive counts within the item size");
        dims[i] = n;
    }
    if (count != itemsize)
        throw Refused("a subarray of " + std::to_string(count) + " bytes in an item of " + std::to_string(itemsize) +
                      " bytes");
    return np_dtype_(pb::make_tuple(base, dims));
}

void NumpyRebuilder::set_array_state(pb::handle a, pb::handle state) {
    const Py_ssize_t n = PyTuple_Check(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : 0;
    if (n != 5 && n != 4)
        throw Refused("the state of an array is (version, shape, dtype, fortran, data), got a " + type_name(state));
    const Py_ssize_t at = n - 4;
    if (n == 5 && int_item(state, 0, "an array's state version") != 1)
        throw Refused("an array's state of another version than 1");
    pb::handle shape = PyTuple_GET_ITEM(state.ptr(), at), dt = PyTuple_GET_ITEM(state.ptr(), at + 1),
               fortran = PyTuple_GET_ITEM(state.ptr(), at + 2);
    if (!PyTuple_Check(shape.ptr())) throw Refused("an array's shape must be a tuple, not a " + type_name(shape));
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.ptr());
    if (ndim > max_ndim) throw Refused("an array of " + std::to_string(ndim) + " axes");
    use_dtype(dt, false, "the element type of an array");
    if (!PyLong_Check(fortran.ptr())) throw Refused("an array's fortran flag must be a boolean");
    pb::bytes data = data_bytes(PyTuple_GET_ITEM(state.ptr(), at + 3), "an array");
    long long count = 1;
    bool fits = true;
    pb::tuple dims(ndim);
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        long long d = 0;
        if (!as_int(PyTuple_GET_ITEM(shape.ptr(), i), d) || d < 0)
            throw Refused("an array's shape must be counts (integers from 0 within 64 bits), got a " +
                          type_name(PyTuple_GET_ITEM(shape.ptr(), i)) + (PyLong_Check(PyTuple_GET_ITEM(shape.ptr(), i)) ? " out of range" : "") +
                          " on axis " + std::to_string(i));
        fits = fits && times(count, d, count);
        dims[i] = d;
    }
    const long long itemsize = itemsize_of(dt);
    long long nbytes = 0;
    fits = fits && times(count, itemsize, nbytes);
    const auto held = static_cast<long long>(PyBytes_GET_SIZE(data.ptr()));
    if (!fits || nbytes != held)
        throw Refused("an array of shape " + text_of(shape) + " and " + std::to_string(itemsize) +
                      "-byte items does not fit the " + std::to_string(held) + " bytes of data the file holds");
    const auto& runs = text_runs_of(dt);
    if (!runs.empty()) check_text(runs, itemsize, PyBytes_AS_STRING(data.ptr()), count, "an array");
    pb::object setstate = pb::reinterpret_borrow<pb::object>(a).attr("__setstate__");
    setstate(pb::make_tuple(1, dims, dt, pb::bool_(PyObject_IsTrue(fortran.ptr()) == 1), data));
}

}  // namespace kovra::py::detail
