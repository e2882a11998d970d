#pragma once
// Whole planes of grid arrays along their last axis (the transport axis): copies and
// shifted sums written on the arrays' own buffers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

namespace kovra::surrounding {

namespace py = pybind11;

/// `count` planes of `array`, from plane `start` of its last axis on, taken `sign` times.
struct PlaneTerm {
    py::array array;
    py::ssize_t start;
    double sign;
};

/// Planes [start, start + count) of `dst`'s last axis become shift + the sum of the
/// terms' planes (all other axes in full). Every term has dst's axes but the last.
///
/// A plain copy (one term, sign 1, no shift) of dst's own element type is one memcpy
/// per line of the last axis (any type without object references); of another type,
/// one numpy slice assignment, which casts. Sums and shifts are written in C++ for
/// float64 and complex128 destinations. A term whose type does not cast to dst's within
/// its kind (complex into real, say) raises TypeError; misfitting shapes raise
/// ValueError. Terms may not overlap dst's written planes.
void paste_planes(py::array& dst, py::ssize_t start, py::ssize_t count, const std::vector<PlaneTerm>& terms,
                  double shift = 0.0);

/// A new C-ordered array of `src`'s type: its `count` planes from `start` along the
/// last axis (the other axes in full).
py::array cut_planes(const py::array& src, py::ssize_t start, py::ssize_t count);

/// "(2, 3, 4)": an array's shape, or a list of extents, for messages.
std::string shape_text(const py::array& a);
std::string shape_text(const std::vector<py::ssize_t>& shape);

}  // namespace kovra::surrounding
