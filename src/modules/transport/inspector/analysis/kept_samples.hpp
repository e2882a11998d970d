#pragma once
// What the process keeps of a device's samples on the circles round a lead's special energy
// (kovra.transport._device_circles), as the walks over those circles ask for it
// (branch_points.cpp).
#include "inspector.hpp"

#include "circles.hpp"

#include <optional>

namespace kovra::inspector {

/// `obj` as a complex matrix (a float64 one converted); `what` names it in errors.
MatrixXc load_any(py::handle obj, const std::string& what);

/// The device's samples on the circles that the process keeps: they do not depend on the
/// energy asked for, and later energies next to E0 walk the same circles. The digest of the
/// device's matrices is made when the store is first asked for this device's samples, once
/// per call (the matrices do not change within it; a call that gives up the circles on
/// their sparse samples, on circles no device was solved on, pays none).
class KeptSamples {
public:
    explicit KeptSamples(py::object tp);
    /// `what`'s samples on `c` (rows: samples), from the store or made by `make` and kept.
    template <class Make>
    MatrixXc get(const Circle& c, py::object what, Make&& make) const {
        const py::object circle = circle_key(c);
        if (circle.is_none()) return make();  // (a lead whose continuation carries no token)
        return of(py::make_tuple(what, circle), make, circle);
    }
    /// `what`'s samples on `c` where the store has them, without making them.
    std::optional<MatrixXc> peek(const Circle& c, py::object what) const;
    /// What `make` gives of this device alone, named by `key`, from the store or made and
    /// kept (on `circle`, where it is one's samples).
    template <class Make>
    MatrixXc of(const py::tuple& key, Make&& make, py::object circle = py::none()) const {
        if (std::optional<MatrixXc> found = find(key)) return std::move(*found);
        MatrixXc f = make();
        keep(key, f, circle);
        return f;
    }
    /// What is kept of this device by `key`, where it is.
    std::optional<MatrixXc> find(const py::tuple& key) const;
    /// Keep `value` of this device by `key` (on `circle`, where it is one's samples).
    void keep(const py::tuple& key, const MatrixXc& value, py::object circle = py::none()) const;

private:
    /// (E0, rho, samples, the leads' tokens) of `c`; None where a lead's continuation has no
    /// token.
    static py::object circle_key(const Circle& c);
    py::object device() const;
    py::object hsd_, store_;
    mutable py::object device_;
};

/// What names the outcome of a walk over the circles round E0 next to it among the device's
/// kept samples: all it depends on but them (`tag`: what is sampled; `point`: E0, the side,
/// d = E - E0, the turns and the leads' scale; what the route at the energy states, `worst`
/// and `known`; and the leads, by the tokens of their self-energies at the energy, `sigma`,
/// which name their blocks, bias and settings, and so their continuations round E0). None
/// where a self-energy carries no token (SelfEnergyBlock.made) or a statement is no number.
py::object outcome_key(py::handle sigma, const py::tuple& point, double worst, double known, const py::tuple& tag);

}  // namespace kovra::inspector
