/*
 * Looks up and files complex matrices in a Python-side store, each under the pair of device key
 * and caller's key. find() and keep() must build that pair alike, or kept entries are not found
 * again. A key of None means the result cannot be named: get() then computes it without storing
 * it.
 */
#include "kept_samples.hpp"

#include <cmath>

namespace kovra::inspector {

MatrixXc load_any(py::handle obj, const std::string& what) {
    py::array a = numeric_matrix(obj, what);
    if (kovra::py::is_complex(a)) return kovra::py::matrix_view<cdouble>(a, what);
    return kovra::py::matrix_view<double>(a, what).cast<cdouble>();
}

KeptSamples::KeptSamples(py::object tp)
    : hsd_(tp.attr("hsd")), store_(py::module_::import("kovra.transport._device_circles").attr("CIRCLES")) {}

std::optional<MatrixXc> KeptSamples::peek(const Circle& c, py::object what) const {
    const py::object circle = circle_key(c);
    // Asked before find(), since find() calls device(), which may have to build the device key.
    if (circle.is_none() || !py::cast<bool>(store_.attr("sampled")(circle))) return std::nullopt;
    return find(py::make_tuple(what, circle));
}

std::optional<MatrixXc> KeptSamples::find(const py::tuple& key) const {
    py::object found = store_.attr("get")(py::make_tuple(device(), key));
    if (found.is_none()) return std::nullopt;
    return load_any(found, "kept samples");
}

void KeptSamples::keep(const py::tuple& key, const MatrixXc& value, py::object circle) const {
    store_.attr("put")(py::make_tuple(device(), key), kovra::py::to_numpy(value), circle);
}

py::object KeptSamples::circle_key(const Circle& c) {
    for (py::handle token : c.tokens)
        if (token.is_none()) return py::none();
    return py::make_tuple(c.e0, c.rho, c.samples, c.tokens);
}

py::object KeptSamples::device() const {
    // An empty py::object tests false, so only the first call computes the key.
    if (!device_) device_ = py::module_::import("kovra.transport._device_circles").attr("device_key")(hsd_);
    return device_;
}

py::object outcome_key(py::handle sigma, const py::tuple& point, double worst, double known, const py::tuple& tag) {
    // NaN compares unequal even to itself, so a key holding one could not be matched later.
    if (std::isnan(worst) || std::isnan(known)) return py::none();
    py::list tokens;
    for (py::handle block : sigma) {
        // A block without the attribute is treated like one whose token is None.
        py::object made = py::getattr(block, "made", py::none());
        if (made.is_none()) return py::none();
        tokens.append(made);
    }
    return py::make_tuple("outcome", tag, point, worst, known, py::tuple(tokens));
}

}  // namespace kovra::inspector
