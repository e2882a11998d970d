// kovra.samples.qshift: importing the module checks the k+q and k-q index maps of the
// many-body k-point object on a 5 x 4 x 6 grid.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "pyutil/errors.hpp"
#include "pyutil/module_body.hpp"
#include "pyutil/numpy.hpp"

#include <array>
#include <cmath>

namespace py = pybind11;

namespace {

using Vec3 = std::array<double, 3>;

// k_points is looked up anew for every point: the object may hand out any indexable.
Vec3 k_point(const py::object& kk, const py::object& index) {
    auto k = kovra::py::to_array<py::array_t<double, py::array::forcecast>>(kk.attr("k_points")[index]);
    if (k.ndim() != 1 || k.shape(0) != 3)
        throw py::value_error("k_points[" + std::string(py::str(index)) +
                              "] is not a vector of 3 coordinates");
    return {k.at(0), k.at(1), k.at(2)};
}

[[noreturn]] void assertion_failed() { kovra::py::raise_bare(PyExc_AssertionError); }

// Two coordinate vectors name the same k-point when they differ by integers. The
// distance of each component to the nearest integer is compared, so a difference that
// rounding leaves a hair below an integer passes as well as one a hair above; NaN fails.
bool same_point(const Vec3& a, const Vec3& b, double tol) {
    for (int c = 0; c < 3; ++c) {
        const double d = a[c] - b[c];
        const double r = d - std::floor(d);
        const double dist = std::fmin(r, 1.0 - r);
        if (!(dist < tol)) return false;
    }
    return true;
}

long as_index(const py::object& value) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(index).cast<long>();
}

}  // namespace

KOVRA_MODULE(qshift, m) {
    m.doc() = R"(Check of the k+q and k-q index maps of the k-point object, run on import.

For every ordered pair (i, j) of the points of a 5 x 4 x 6 grid, the points stored
under ``KK.get_kq_ind(i, j, "plus")`` and ``KK.get_kq_ind(i, j, "minus")`` must equal
k_i + k_j and k_i - k_j up to a whole reciprocal lattice vector: each coordinate of the
difference lies within ``tol`` of an integer. The first pair that fails raises
AssertionError (unless assertions are disabled, ``python -O``). Afterwards ``i``, ``j``,
``kpq``, ``kmq``, ``kpqi`` and ``kmqi`` hold the values of the last pair.)";

    auto np = py::module_::import("numpy");
    auto Kobj = py::module_::import("kovra.manybody.kobj").attr("Kobj");
    auto world = py::module_::import("kovra.mpi").attr("world");
    m.attr("np") = np;
    m.attr("Kobj") = Kobj;
    m.attr("world") = world;

    py::list kpts;
    for (int n : {5, 4, 6}) kpts.append(n);
    m.attr("kpts") = kpts;
    py::object KK = Kobj(kpts, np.attr("zeros")(py::make_tuple(3, 3)), world);
    m.attr("KK") = KK;
    py::object nk_obj = np.attr("prod")(kpts);
    m.attr("nk") = nk_obj;
    const double tol = 1e-4;
    m.attr("tol") = tol;

    const long nk = as_index(nk_obj);
    const bool check = !py::module_::import("sys").attr("flags").attr("optimize").cast<bool>();
    py::object kpqi, kmqi;
    for (long i = 0; i < nk; ++i) {
        for (long j = 0; j < nk; ++j) {
            const py::int_ pi(i), pj(j);
            const Vec3 ki = k_point(KK, pi), kj = k_point(KK, pj);
            const Vec3 kpq{ki[0] + kj[0], ki[1] + kj[1], ki[2] + kj[2]};
            const Vec3 kmq{ki[0] - kj[0], ki[1] - kj[1], ki[2] - kj[2]};
            kpqi = KK.attr("get_kq_ind")(pi, pj, "plus");
            kmqi = KK.attr("get_kq_ind")(pi, pj, "minus");
            if (check) {
                if (!same_point(kpq, k_point(KK, kpqi), tol)) assertion_failed();
                if (!same_point(kmq, k_point(KK, kmqi), tol)) assertion_failed();
            }
        }
    }
    if (nk > 0) {
        py::object points = KK.attr("k_points");
        py::object last = py::int_(nk - 1);
        m.attr("i") = last;
        m.attr("j") = last;
        m.attr("kpq") = points[last] + KK.attr("k_points")[last];
        m.attr("kmq") = points[last] - KK.attr("k_points")[last];
        m.attr("kpqi") = kpqi;
        m.attr("kmqi") = kmqi;
    }
}
