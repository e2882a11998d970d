#pragma once
/** Helpers shared by the two photocurrent modules (kovra.transport.photo_lowest and
 *  kovra.transport.photo_iterated), which must behave alike in their debug displays,
 *  sum check, Lorentzian and result accessor, and which read the transport calculator
 *  with the same fall-back rules. */
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kovra::py::photon {

/// matshow(getattr(x, part)); colorbar(); show(): the three names are looked up in the
/// module's namespace at the call, so a module whose names were replaced uses those.
void show_part(pybind11::handle module, pybind11::handle x, const char* part);

/// Sum of the magnitudes of the arrays of `x` over the module's `world`; every process
/// prints "<rank> <total>" to standard output. Collective over `world`.
void mpisumtest(pybind11::handle module, pybind11::handle x);

/// a / (pi (x^2 + a^2)): x^2 + a^2 first, times pi, a divided by the product. Numbers
/// are computed in double precision, anything else (arrays) with its own arithmetic.
pybind11::object delta(pybind11::handle x, pybind11::handle a);

/// The attribute `name` of `self`: a plain attribute name, or a dotted path resolved one
/// attribute after the other. Every part must be an identifier that does not start with
/// an underscore; anything else, and a missing attribute, raises AttributeError. No text
/// is evaluated.
pybind11::object get_info(pybind11::handle self, pybind11::handle name);

/// Sequence unpacking as `a, b, c = obj` does it: exactly n items, else ValueError with
/// the interpreter's message ("too many values to unpack (expected n)", ...).
std::vector<pybind11::object> unpack(pybind11::handle obj, std::size_t n);

/// getattr along a path ("wfs.kd.comm"); an Exception raised by any step is discarded
/// and the result is empty (a null object). Other BaseExceptions pass.
pybind11::object try_path(pybind11::handle obj, const std::vector<const char*>& path);

/// Whether a Python error is an Exception (not a KeyboardInterrupt or SystemExit).
bool is_exception(const pybind11::error_already_set& e);

}  // namespace kovra::py::photon
