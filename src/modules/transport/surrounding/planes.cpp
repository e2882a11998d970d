/*
 * Copies runs of planes along the last axis of numpy arrays, or writes signed sums of them plus a
 * constant, working on the raw buffers where it can. Arrays are walked as lines: a list of byte
 * offsets says where each line starts, and the last axis' stride steps along it, so views and
 * transposed arrays work without being copied first. The pasting entry point validates everything,
 * then picks a byte copy, a numpy slice assignment or a typed sum. Cutting allocates the result
 * and pastes into it, except for object arrays. The internal helpers check nothing themselves and
 * rely on that validation.
 */
#include "planes.hpp"

#include "pyutil/gil.hpp"
#include "pyutil/numpy.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <complex>
#include <algorithm>
#include <cstring>
#include <string>

namespace kovra::surrounding {

namespace {

using cdouble = std::complex<double>;

/// Byte offsets of the start of every line along the last axis (C order of the others).
std::vector<py::ssize_t> line_offsets(const py::array& a) {
    // A one-dimensional array has no leading axes, so the product stays 1 and the result is the
    // single offset 0.
    const py::ssize_t lead = a.ndim() - 1;
    py::ssize_t lines = 1;
    for (py::ssize_t d = 0; d < lead; ++d) lines *= a.shape(d);
    std::vector<py::ssize_t> offsets;
    offsets.reserve(static_cast<size_t>(lines));
    if (lines == 0) return offsets;
    std::vector<py::ssize_t> index(static_cast<size_t>(lead), 0);
    py::ssize_t offset = 0;
    // Works like an odometer: an axis that overflows gives back the steps it took, and the next
    // slower axis advances. For doubles of shape (2, 3, 4) with strides 96, 32, 8 the offsets run
    // 0, 32, 64; then axis 1 wraps (64 - 2 * 32 = 0) and axis 0 adds 96, giving 96, 128, 160.
    for (py::ssize_t n = 0; n < lines; ++n) {
        offsets.push_back(offset);
        // Next multi-index, last leading axis fastest.
        for (py::ssize_t d = lead - 1; d >= 0; --d) {
            if (++index[d] < a.shape(d)) {
                offset += a.strides(d);
                break;
            }
            offset -= (a.shape(d) - 1) * a.strides(d);
            index[d] = 0;
        }
    }
    return offsets;
}

// True also for structured types with an object field, whose bytes must not be copied without
// counting the references.
bool has_object(const py::array& a) { return a.dtype().attr("hasobject").cast<bool>(); }

// With "same_kind", float64 into float32 passes but complex into real does not. The numpy function
// is looked up once and kept for later calls.
bool can_cast(const py::array& from, const py::array& to) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> np_can_cast;
    return np_can_cast
        .call_once_and_store_result([] { return py::module_::import("numpy").attr("can_cast"); })
        .get_stored()(from.dtype(), to.dtype(), "same_kind")
        .cast<bool>();
}

/// (..., slice(start, start + count)): the planes as a numpy index.
py::tuple plane_index(py::ssize_t start, py::ssize_t count) {
    return py::make_tuple(py::ellipsis(), py::slice(start, start + count, 1));
}

// Needs equal element types and equal leading shapes, since both offset lists are indexed by the
// same n.
void copy_bytes(const py::array& src, py::ssize_t src_start, py::array& dst, py::ssize_t dst_start,
                py::ssize_t count) {
    const auto src_lines = line_offsets(src), dst_lines = line_offsets(dst);
    const py::ssize_t item = dst.itemsize();
    const py::ssize_t last = dst.ndim() - 1;
    const py::ssize_t ss = src.strides(last), ds = dst.strides(last);
    const char* from = static_cast<const char*>(src.data()) + src_start * ss;
    char* to = static_cast<char*>(dst.mutable_data()) + dst_start * ds;
    // Offsets, strides and pointers are gathered before this point, so the loops touch no Python
    // object.
    kovra::py::gil_release nogil;
    if (ss == item && ds == item) {
        for (size_t n = 0; n < dst_lines.size(); ++n)
            std::memcpy(to + dst_lines[n], from + src_lines[n], static_cast<size_t>(count * item));
        return;
    }
    // Strided lines, such as those of a transposed or reversed view, go element by element;
    // strides may be negative.
    for (size_t n = 0; n < dst_lines.size(); ++n)
        for (py::ssize_t k = 0; k < count; ++k)
            std::memcpy(to + dst_lines[n] + k * ds, from + src_lines[n] + k * ss, static_cast<size_t>(item));
}

// Converts each term to T, then evaluates shift + sign * term + ... for each element, starting
// from the shift and adding in term order.
template <class T>
void sum_planes(py::array& dst, py::ssize_t start, py::ssize_t count, const std::vector<PlaneTerm>& terms,
                double shift) {
    struct Source {
        py::array_t<T> array;  // the term in dst's type (a copy only when its type differs)
        std::vector<py::ssize_t> lines;
        const char* data;
        py::ssize_t stride;
        double sign;  // real: +-1 times a complex value is exact, infinities included
    };
    std::vector<Source> sources;
    const py::ssize_t last = dst.ndim() - 1;
    for (const auto& t : terms) {
        py::array_t<T> a = kovra::py::as_array<T>(t.array);
        // The stride comes from the converted array, because a conversion may lay the data out
        // differently from the original term.
        const char* data = reinterpret_cast<const char*>(a.data()) + t.start * a.strides(last);
        // Storing the array beside its pointer keeps a converted copy alive through the loops. The
        // pointer stays valid when the vector grows, as it addresses the numpy buffer and not the
        // Source.
        sources.push_back({a, line_offsets(a), data, a.strides(last), t.sign});
    }
    const auto dst_lines = line_offsets(dst);
    char* to = static_cast<char*>(dst.mutable_data()) + start * dst.strides(last);
    const py::ssize_t ds = dst.strides(last);
    const T offset(shift);
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    // Three or more terms take the general loop even when every stride is contiguous.
    bool contiguous = ds == item && sources.size() <= 2;
    for (const auto& s : sources) contiguous = contiguous && s.stride == item;
    kovra::py::gil_release nogil;
    if (contiguous) {
        // The usual case, lines contiguous along the transport axis: loops the compiler
        // vectorises. Summed in the order of the terms, as the general loop does.
        const double sign0 = sources.empty() ? 0.0 : sources[0].sign;
        const double sign1 = sources.size() < 2 ? 0.0 : sources[1].sign;
        for (size_t n = 0; n < dst_lines.size(); ++n) {
            // The restrict qualifier relies on the terms not overlapping the written planes. Two
            // terms may share memory with each other, as they are only read.
            T* __restrict out = reinterpret_cast<T*>(to + dst_lines[n]);
            if (sources.empty()) {
                // Without terms the planes are simply filled with the shift.
                std::fill_n(out, count, offset);
                continue;
            }
            const T* __restrict a = reinterpret_cast<const T*>(sources[0].data + sources[0].lines[n]);
            if (sources.size() == 1) {
                for (py::ssize_t k = 0; k < count; ++k) out[k] = offset + sign0 * a[k];
            } else {
                const T* __restrict b = reinterpret_cast<const T*>(sources[1].data + sources[1].lines[n]);
                // The parentheses fix the rounding order. With shift 0.5 and terms +2 and -3: (0.5
                // + 2) - 3 = -0.5.
                for (py::ssize_t k = 0; k < count; ++k) out[k] = (offset + sign0 * a[k]) + sign1 * b[k];
            }
        }
        return;
    }
    for (size_t n = 0; n < dst_lines.size(); ++n) {
        for (py::ssize_t k = 0; k < count; ++k) {
            T value = offset;
            for (const auto& s : sources)
                value += s.sign * *reinterpret_cast<const T*>(s.data + s.lines[n] + k * s.stride);
            *reinterpret_cast<T*>(to + dst_lines[n] + k * ds) = value;
        }
    }
}

}  // namespace

// One extent gets Python's trailing comma, "(4,)"; no extents give "()".
std::string shape_text(const std::vector<py::ssize_t>& shape) {
    std::string s = "(";
    for (size_t d = 0; d < shape.size(); ++d) s += (d ? ", " : "") + std::to_string(shape[d]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

std::string shape_text(const py::array& a) {
    return shape_text(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
}

// All shape, range and cast checks run before the first plane is written.
void paste_planes(py::array& dst, py::ssize_t start, py::ssize_t count, const std::vector<PlaneTerm>& terms,
                  double shift) {
    if (dst.ndim() < 1) throw py::value_error("paste_planes: the destination has no axis");
    if (!dst.writeable()) throw py::value_error("paste_planes: the destination array is read-only");
    const py::ssize_t last = dst.ndim() - 1;
    if (count < 0 || start < 0 || start + count > dst.shape(last))
        throw py::value_error("paste_planes: planes " + std::to_string(start) + " to " + std::to_string(start + count) +
                              " outside the " + std::to_string(dst.shape(last)) + " of an array of shape " +
                              shape_text(dst));
    for (const auto& t : terms) {
        // Testing the number of axes first keeps the loop from asking a term for an axis it lacks.
        bool fits = t.array.ndim() == dst.ndim();
        for (py::ssize_t d = 0; fits && d < last; ++d) fits = t.array.shape(d) == dst.shape(d);
        if (!fits)
            throw py::value_error("paste_planes: an array of shape " + shape_text(t.array) +
                                  " does not fit planes of an array of shape " + shape_text(dst));
        if (t.start < 0 || t.start + count > t.array.shape(last))
            throw py::value_error("paste_planes: planes " + std::to_string(t.start) + " to " +
                                  std::to_string(t.start + count) + " outside an array of shape " +
                                  shape_text(t.array));
        if (!can_cast(t.array, dst))
            throw py::type_error("paste_planes: cannot write " + kovra::py::dtype_name(t.array) + " values into a " +
                                 kovra::py::dtype_name(dst) + " array");
    }
    // Comes after the checks, so a misfitting term raises even when there is nothing to write.
    if (count == 0 || dst.size() == 0) return;
    // A sign of -1 or a nonzero shift makes even a single term a sum, which then needs a float64
    // or complex128 destination.
    const bool plain = terms.size() == 1 && terms[0].sign == 1.0 && shift == 0.0;
    if (plain) {
        const auto& t = terms[0];
        if (t.array.dtype().equal(dst.dtype()) && !has_object(dst)) {
            copy_bytes(t.array, t.start, dst, start, count);
        } else {
            // Numpy does the conversion here, and the reference counting when elements hold
            // objects.
            dst[plane_index(start, count)] = t.array[plane_index(t.start, count)];
        }
        return;
    }
    if (dst.dtype().equal(py::dtype::of<double>())) return sum_planes<double>(dst, start, count, terms, shift);
    if (dst.dtype().equal(py::dtype::of<cdouble>())) return sum_planes<cdouble>(dst, start, count, terms, shift);
    throw py::type_error("paste_planes: sums of planes are written into float64 or complex128 arrays, not " +
                         kovra::py::dtype_name(dst));
}

// For shape (2, 3, 10), start 4 and count 3, the result has shape (2, 3, 3) and holds planes 4 to
// 6.
py::array cut_planes(const py::array& src, py::ssize_t start, py::ssize_t count) {
    if (src.ndim() < 1) throw py::value_error("cut_planes: the array has no axis");
    std::vector<py::ssize_t> shape(src.shape(), src.shape() + src.ndim());
    shape.back() = count;
    py::array out(src.dtype(), shape);
    if (has_object(src)) {
        // Object references are copied by numpy, which counts them.
        out[py::make_tuple(py::ellipsis())] = src[plane_index(start, count)];
        return out;
    }
    // The types are equal by construction, so this ends in the byte copy once the range has been
    // checked.
    paste_planes(out, 0, count, {PlaneTerm{src, start, 1.0}});
    return out;
}

}  // namespace kovra::surrounding
