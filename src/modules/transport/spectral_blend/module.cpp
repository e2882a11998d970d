// kovra.transport.spectral_blend: Broyden mixing of whole energy-resolved arrays.
//
// BroydenBaseMixer keeps its histories (residuals, stored outputs, correction pairs) as
// numpy arrays in its instance __dict__; `mix` computes in C++ on the flat buffers and
// updates the caller's array in place through the package's `axpy`.
#include "pyutil/module_body.hpp"
#include "pyutil/pyutil.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <Eigen/Core>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using kovra::cdouble;

template <class T>
using Flat = Eigen::Map<Eigen::Matrix<T, Eigen::Dynamic, 1>>;
template <class T>
using ConstFlat = Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, 1>>;

std::string shape_text(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

/// The array as C-contiguous memory of type T (a copy only when it is not contiguous).
template <class T>
py::array_t<T, py::array::c_style> contiguous(const py::array& a) {
    return kovra::py::to_array<py::array_t<T, py::array::c_style>>(a);
}

template <class T>
ConstFlat<T> flat(const py::array_t<T, py::array::c_style>& a) {
    return ConstFlat<T>(a.data(), a.size());
}

/// A new C-contiguous array of the shape of `like`, filled by `fill(out)`.
template <class T, class Fill>
py::array new_like(const py::array& like, Fill&& fill) {
    std::vector<py::ssize_t> shape(like.shape(), like.shape() + like.ndim());
    py::array_t<T, py::array::c_style> out(shape);
    Flat<T> o(out.mutable_data(), out.size());
    fill(o);
    return std::move(out);
}

/// <a, b> = sum conj(a) b: an inner product also on complex arrays.
template <class T>
T inner(const py::array& a, const py::array& b) {
    return flat<T>(contiguous<T>(a)).dot(flat<T>(contiguous<T>(b)));
}

/// A numpy scalar of the array's type.
template <class T>
py::object scalar(T value) {
    auto np = py::module_::import("numpy");
    if constexpr (std::is_same_v<T, double>) return np.attr("float64")(value);
    else return np.attr("complex128")(value);
}

template <class T>
void mix_impl(py::object self, py::array arg, py::object axpy) {
    const long long n = self.attr("step").cast<long long>();
    py::list dprs = self.attr("dprs"), prs = self.attr("prs"), c_p = self.attr("c_p"), v_p = self.attr("v_p"),
             u_p = self.attr("u_p");
    const double beta = self.attr("beta").cast<double>();
    const auto input = contiguous<T>(arg);

    // 1-2: the newest residual and the sloshing.
    if (n > 2) dprs.attr("pop")(0);
    if (n > 0) {
        const auto last = contiguous<T>(prs[py::len(prs) - 1]);
        py::array residual = new_like<T>(arg, [&](Flat<T>& o) { o = flat<T>(input) - flat<T>(last); });
        dprs.append(residual);
        self.attr("dN") = py::float_(flat<T>(contiguous<T>(residual)).cwiseAbs().sum());
    }
    if (n > 0) {
        if (n >= 2) {
            // 5-10: a new correction pair from the newest residual difference.
            c_p.attr("clear")();
            const auto nmaxold = self.attr("nmaxold").cast<long long>();
            if (static_cast<long long>(py::len(v_p)) >= nmaxold) {
                u_p.attr("pop")(0);
                v_p.attr("pop")(0);
            }
            const auto r0 = contiguous<T>(dprs[0]), r1 = contiguous<T>(dprs[1]);
            py::array diff = new_like<T>(arg, [&](Flat<T>& o) { o = flat<T>(r1) - flat<T>(r0); });
            const auto d = contiguous<T>(diff);
            const T norm = flat<T>(d).dot(flat<T>(d));
            // Two equal residuals give no direction: keep the pairs and mix with them.
            const bool usable = std::abs(norm) > 0.0 && std::isfinite(std::abs(norm));
            if (usable) v_p.append(new_like<T>(arg, [&](Flat<T>& o) { o = flat<T>(d) / norm; }));
            const auto nstep = static_cast<py::ssize_t>(py::len(v_p));
            for (py::ssize_t i = 0; i < nstep; ++i) c_p.append(scalar<T>(inner<T>(v_p[i], dprs[1])));
            if (usable) {
                const auto p0 = contiguous<T>(prs[0]), p1 = contiguous<T>(prs[1]);
                u_p.append(new_like<T>(
                    arg, [&](Flat<T>& o) { o = (T(beta) * flat<T>(d) + flat<T>(p1)) - flat<T>(p0); }));
                const auto usize = static_cast<py::ssize_t>(py::len(u_p));
                for (py::ssize_t i = 0; i + 1 < usize; ++i) {
                    const T a = inner<T>(v_p[i], diff);
                    axpy(scalar<T>(-a), u_p[i], u_p[usize - 1]);
                }
            }
        }
        // 11: the correction, then the output in the caller's array.
        py::object newest = dprs[py::len(dprs) - 1];
        const auto newest_c = contiguous<T>(newest);
        py::array eta = new_like<T>(arg, [&](Flat<T>& o) { o = T(beta) * flat<T>(newest_c); });
        self.attr("eta_p") = eta;
        const auto usize = static_cast<py::ssize_t>(py::len(u_p));
        for (py::ssize_t i = 0; i < usize; ++i) axpy(-c_p[i], u_p[i], eta);
        axpy(-1.0, newest, arg);
        axpy(1.0, eta, arg);
        if (n >= 2) prs.attr("pop")(0);
    }
    // 12-13.
    prs.append(arg.attr("copy")());
    self.attr("step") = n + 1;
}

/// Checks made before a call changes anything.
void check_input(py::object self, py::handle obj) {
    if (!py::isinstance<py::array>(obj))
        throw py::type_error("mix: expected a numpy array, got " + std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    auto arr = py::reinterpret_borrow<py::array>(obj);
    const bool real = arr.dtype().equal(py::dtype::of<double>());
    if (!real && !arr.dtype().equal(py::dtype::of<cdouble>()))
        throw py::type_error("mix: expected a float64 or complex128 array, got " + kovra::py::dtype_name(arr));
    if (!arr.writeable()) throw py::value_error("mix: the array is read-only and cannot be mixed in place");
    const bool finite = real ? flat<double>(contiguous<double>(arr)).allFinite()
                             : flat<cdouble>(contiguous<cdouble>(arr)).allFinite();
    if (!finite) throw py::value_error("mix: the array holds NaN or infinite values");
    py::list prs = self.attr("prs");
    if (py::len(prs) > 0) {
        py::array last = prs[py::len(prs) - 1];
        if (!last.dtype().equal(arr.dtype()) || shape_text(last) != shape_text(arr))
            throw py::value_error("mix: got an array of shape " + shape_text(arr) + " and dtype " +
                                  kovra::py::dtype_name(arr) + ", but the mixer's history holds shape " +
                                  shape_text(last) + " and dtype " + kovra::py::dtype_name(last) +
                                  "; reset() the mixer to mix another array");
    }
    // Every stored array enters element-wise sums with the new one: all must match it
    // (a history changed from outside, or loaded from elsewhere, is refused, not read).
    for (const char* name : {"dprs", "prs", "v_p", "u_p"}) {
        py::list history = self.attr(name);
        for (py::handle item : history) {
            if (!py::isinstance<py::array>(item) ||
                !py::reinterpret_borrow<py::array>(item).dtype().equal(arr.dtype()) ||
                shape_text(py::reinterpret_borrow<py::array>(item)) != shape_text(arr))
                throw py::value_error(std::string("mix: the mixer's history '") + name +
                                      "' holds an item that is not an array of shape " + shape_text(arr) +
                                      " and dtype " + kovra::py::dtype_name(arr) + "; reset() the mixer");
        }
    }
    if (self.attr("step").cast<long long>() >= 2 && self.attr("nmaxold").cast<long long>() < 1)
        throw py::value_error("mix: nmaxold must be at least 1");
}

void initialize(py::object self) {
    self.attr("step") = 0;
    for (const char* name : {"dprs", "prs", "c_p", "v_p", "u_p"}) self.attr(name) = py::list();
    self.attr("dN") = 100;
}

}  // namespace

KOVRA_MODULE(spectral_blend, m) {
    m.doc() = R"doc(Broyden mixing of energy-resolved arrays (Broyden's second method, started from
linear mixing), one whole array per call, in place, with a bounded history.

Inner products <a, b> = sum conj(a) b run over all elements of the arrays.)doc";
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("axpy") = py::module_::import("kovra.dft.utilities.blas").attr("axpy");
    py::module_ module = m;

    py::object base = kovra::py::make_class(m, "BroydenBaseMixer", py::tuple(), py::dict(), R"doc(
Broyden mixer of one array.

After call n >= 2 the mixing map H = beta I - sum_i u_i v_i^H (over at most `nmaxold`
stored pairs) sends the newest residual difference dF to minus the newest output
difference (the secant condition), and the output is x(n) = x(n-1) + H F(n), F(n) being
the input minus the previous output. The first call stores the array unchanged, the
second mixes linearly. `dN` is the summed modulus of the latest residual (100 before
the second call).
)doc");
    kovra::py::add_method(
        base, "__init__",
        [](py::object self, py::object beta, py::object nmaxold) {
            self.attr("verbose") = false;
            self.attr("beta") = beta;
            self.attr("nmaxold") = nmaxold;
            self.attr("weight") = 1;
            self.attr("mix_rho") = false;
        },
        py::arg("beta") = 0.1, py::arg("nmaxold") = 6);
    kovra::py::add_method(base, "initialize", &initialize, "Empty the histories; the next call is a first call.");
    kovra::py::add_method(base, "reset", &initialize, "Empty the histories; the next call is a first call.");
    kovra::py::add_method(
        base, "get_charge_sloshing", [](py::object self) { return self.attr("dN"); }, "The sloshing measure dN.");
    kovra::py::add_method(
        base, "mix",
        [module](py::object self, py::object prs) {
            self.attr("step");  // AttributeError before initialize(), as promised
            check_input(self, prs);
            py::object axpy = module.attr("axpy");
            auto arr = py::reinterpret_borrow<py::array>(prs);
            if (arr.dtype().equal(py::dtype::of<double>())) mix_impl<double>(self, arr, axpy);
            else mix_impl<cdouble>(self, arr, axpy);
        },
        py::arg("prs"),
        R"doc(Mix the array `prs` (float64 or complex128, the same shape and dtype at every call) in
place with the histories; returns None. Raises TypeError or ValueError, changing
nothing, for another shape or dtype, a read-only array or NaN/infinite values.)doc");

    py::object wrapper = kovra::py::make_class(m, "BroydenMixer", py::make_tuple(base), py::dict(),
                                               "Mix spin up and down densities separately");
    kovra::py::add_method(
        wrapper, "__init__",
        [base](py::object self, py::object beta, py::object nmaxold) {
            py::object inner = base(beta, nmaxold);
            self.attr("mixer") = inner;
            inner.attr("initialize")();
        },
        py::arg("beta") = 0.1, py::arg("nmaxold") = 6);
    kovra::py::add_method(
        wrapper, "mix", [](py::object self, py::object prs) { self.attr("mixer").attr("mix")(prs); }, py::arg("prs"),
        "Mix `prs` in place with the inner mixer; returns None.");
    kovra::py::add_method(
        wrapper, "reset", [](py::object self) { self.attr("mixer").attr("reset")(); }, "Reset the inner mixer.");
    kovra::py::add_method(
        wrapper, "get_sloshing", [](py::object self) { return self.attr("mixer").attr("dN"); },
        "The inner mixer's sloshing measure dN.");
}
