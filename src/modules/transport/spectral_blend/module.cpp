// kovra.transport.spectral_blend: Broyden mixing of whole energy-resolved arrays.
//
// BroydenBaseMixer keeps its histories (residuals, stored outputs, correction pairs) as
// numpy arrays in its instance __dict__. `mix` works in C++ on their buffers in two
// passes over the elements: the first forms the new residual and every inner product
// the update needs, the second the new pair, the correction and the output, written
// into the caller's array in place. Arrays that leave the histories are reused for the
// new entries when nothing else refers to them (no fresh pages for every call).
//
// With a communicator in the attribute `comm`, the array is one process's share of an
// array split along its first axis over the processes (in rank order), and the inner
// products run over the whole array: each is summed per row of the first axis, the row
// sums of all processes are gathered by one sum over the communicator (each slot
// written by one process only, so that sum is exact) and added in row order. The
// results are then the same, bit for bit, however the rows are split.
#include "wide.hpp"

#include "pyutil/agree.hpp"
#include "pyutil/module_body.hpp"
#include "pyutil/pyutil.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <complex>
#include <exception>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using kovra::cdouble;

inline double conj(double x) { return x; }
inline cdouble conj(cdouble x) { return std::conj(x); }
inline double modulus(double x) { return std::abs(x); }
/// |x| without hypot's overflow guard (the moduli of a residual are far from overflow).
inline double modulus(cdouble x) { return std::sqrt(x.real() * x.real() + x.imag() * x.imag()); }
inline double norm2(double x) { return x * x; }
inline double norm2(cdouble x) { return x.real() * x.real() + x.imag() * x.imag(); }
/// conj(a) * b, written out (no library call for non-finite operands).
inline double cmul(double a, double b) { return a * b; }
inline cdouble cmul(cdouble a, cdouble b) {
    return {a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real()};
}
/// a * b, written out.
inline double mul(double a, double b) { return a * b; }
inline cdouble mul(cdouble a, cdouble b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline bool finite(double x) { return std::isfinite(x); }
inline bool finite(cdouble x) { return std::isfinite(x.real()) && std::isfinite(x.imag()); }

std::string shape_text(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

bool same_layout(const py::array& a, const py::array& b) {
    return a.dtype().equal(b.dtype()) && shape_text(a) == shape_text(b);
}

/// The array as C-contiguous memory of type T (a copy only when it is not contiguous).
template <class T>
py::array_t<T, py::array::c_style> contiguous(py::handle a) {
    return kovra::py::to_array<py::array_t<T, py::array::c_style>>(a);
}

/// A numpy scalar of the array's type.
template <class T>
py::object scalar(T value) {
    auto np = py::module_::import("numpy");
    if constexpr (std::is_same_v<T, double>) return np.attr("float64")(value);
    else return np.attr("complex128")(value);
}

template <class T>
T scalar_value(py::handle obj) {
    if constexpr (std::is_same_v<T, double>) return py::cast<double>(py::float_(obj));
    else return py::cast<cdouble>(obj);
}

/// New arrays of the caller's shape, taken from arrays that left the histories when
/// nothing else refers to them (they own their data, C-contiguous, writeable). Arrays
/// handed to the pool stay alive as long as the pool: the update still reads some of
/// them while it writes the new arrays.
template <class T>
struct Pool {
    std::vector<py::ssize_t> shape;
    std::vector<py::object> spare;

    explicit Pool(const py::array& like) : shape(like.shape(), like.shape() + like.ndim()) {}

    void give(py::object a) { spare.push_back(std::move(a)); }

    bool reusable(const py::object& a) const {
        if (a.ref_count() != 1 || !py::isinstance<py::array>(a)) return false;
        auto arr = py::reinterpret_borrow<py::array>(a);
        if (!arr.dtype().equal(py::dtype::of<T>()) || !arr.writeable() || !(arr.flags() & py::array::c_style) ||
            !(arr.flags() & py::detail::npy_api::NPY_ARRAY_OWNDATA_) ||
            arr.ndim() != static_cast<py::ssize_t>(shape.size()))
            return false;
        for (std::size_t d = 0; d < shape.size(); ++d)
            if (arr.shape(static_cast<py::ssize_t>(d)) != shape[d]) return false;
        return true;
    }

    py::array_t<T, py::array::c_style> take() {
        for (std::size_t i = spare.size(); i-- > 0;) {
            if (!reusable(spare[i])) continue;
            py::object a = std::move(spare[i]);
            spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(i));
            return py::reinterpret_steal<py::array_t<T, py::array::c_style>>(a.release());
        }
        return py::array_t<T, py::array::c_style>(shape);
    }
};

/// The share of a distributed array: its first row in the whole array and the total
/// number of rows. Collective; every process must be at the same call of its mixer and
/// hand in rows of one length (else every process raises ValueError).
struct Share {
    py::ssize_t first = 0, total = 0;
};

Share share_of(py::handle comm, long long step, py::ssize_t rows, py::ssize_t width) {
    const auto size = py::cast<py::ssize_t>(comm.attr("size"));
    const auto rank = py::cast<py::ssize_t>(comm.attr("rank"));
    py::array_t<long long> counts({size, py::ssize_t(3)});
    std::fill_n(counts.mutable_data(), counts.size(), 0LL);
    counts.mutable_at(rank, 0) = rows;
    counts.mutable_at(rank, 1) = width;
    counts.mutable_at(rank, 2) = step;
    comm.attr("sum")(counts);
    Share s;
    py::ssize_t common_width = -1;
    for (py::ssize_t r = 0; r < size; ++r) {
        if (counts.at(r, 2) != step)
            throw py::value_error("mix: the processes' mixers are at different calls (" + std::to_string(step) +
                                  " here, " + std::to_string(counts.at(r, 2)) + " on process " + std::to_string(r) +
                                  "); reset() all of them");
        if (counts.at(r, 0) > 0) {
            if (common_width >= 0 && counts.at(r, 1) != common_width)
                throw py::value_error("mix: the processes hand in rows of different lengths (" +
                                      std::to_string(common_width) + " and " + std::to_string(counts.at(r, 1)) +
                                      " on process " + std::to_string(r) + ")");
            common_width = counts.at(r, 1);
        }
        if (r < rank) s.first += counts.at(r, 0);
        s.total += counts.at(r, 0);
    }
    return s;
}

/// Inner products over the whole (possibly distributed) array from per-row sums
/// `rows` [local rows x k]: gathered into [all rows x k] slots, summed over `comm` and
/// added in row order. Without a communicator the single row is the result.
template <class T>
std::vector<T> total_over_rows(py::handle comm, const std::vector<T>& rows, py::ssize_t nrows, std::size_t k,
                               const Share& share) {
    std::vector<T> out(k, T(0));
    if (comm.is_none()) {
        for (py::ssize_t r = 0; r < nrows; ++r)
            for (std::size_t q = 0; q < k; ++q) out[q] += rows[static_cast<std::size_t>(r) * k + q];
        return out;
    }
    py::array_t<T> slots({share.total, static_cast<py::ssize_t>(k)});
    T* s = slots.mutable_data();
    std::fill_n(s, slots.size(), T(0));
    std::copy(rows.begin(), rows.end(), s + share.first * static_cast<py::ssize_t>(k));
    if (share.total > 0 && k > 0) comm.attr("sum")(slots);
    for (py::ssize_t r = 0; r < share.total; ++r)
        for (std::size_t q = 0; q < k; ++q) out[q] += s[static_cast<std::size_t>(r) * k + q];
    return out;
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
    py::list prs = self.attr("prs");
    if (py::len(prs) > 0) {
        py::array last = prs[py::len(prs) - 1];
        if (!same_layout(last, arr))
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
            if (!py::isinstance<py::array>(item) || !same_layout(py::reinterpret_borrow<py::array>(item), arr))
                throw py::value_error(std::string("mix: the mixer's history '") + name +
                                      "' holds an item that is not an array of shape " + shape_text(arr) +
                                      " and dtype " + kovra::py::dtype_name(arr) + "; reset() the mixer");
        }
    }
    if (self.attr("step").cast<long long>() >= 2 && self.attr("nmaxold").cast<long long>() < 1)
        throw py::value_error("mix: nmaxold must be at least 1");
    if (py::len(self.attr("u_p")) != py::len(self.attr("v_p")))
        throw py::value_error("mix: the mixer's histories 'u_p' and 'v_p' differ in length; reset() the mixer");
}

template <class T>
using CArray = py::array_t<T, py::array::c_style>;

/// One call of `mix` on the array `arg` (float64 or complex128, checked).
template <class T>
void mix_impl(py::object self, py::array arg, py::object comm) {
    const long long n = self.attr("step").cast<long long>();
    py::list dprs = self.attr("dprs"), prs = self.attr("prs"), c_p = self.attr("c_p"), v_p = self.attr("v_p"),
             u_p = self.attr("u_p");
    const double beta = self.attr("beta").cast<double>();
    const bool distributed = !comm.is_none();
    const bool in_place = (arg.flags() & py::array::c_style) != 0;
    const py::ssize_t size = arg.size();
    const py::ssize_t nrows = distributed ? (arg.ndim() > 0 ? arg.shape(0) : 1) : 1;
    const py::ssize_t width = nrows > 0 ? size / nrows : 0;

    CArray<T> input;                          // the caller's values, contiguous
    CArray<T> last, previous_residual, before_last;  // prs[-1], dprs[-1], prs[0]
    std::vector<CArray<T>> v_kept, u_kept;    // the pairs that stay
    std::size_t drop_pair = 0;                // 1 when the oldest pair leaves
    std::size_t k = 0;                        // inner products per row
    std::vector<T> rows;
    double dn = 0;
    // Pass 1 reads only: the residual's modulus and the inner products. Nothing of the
    // state changes before every process knows that the input is good.
    std::exception_ptr error = kovra::py::attempt([&] {
        if (distributed && arg.ndim() == 0) throw py::value_error("mix: a distributed array needs a first axis");
        input = contiguous<T>(arg);
        const T* f = input.data();
        if (n == 0) {
            bool ok = true;
            for (py::ssize_t j = 0; j < size; ++j) ok = ok && finite(f[j]);
            if (!ok) throw py::value_error("mix: the array holds NaN or infinite values");
            return;
        }
        last = contiguous<T>(prs[py::len(prs) - 1]);
        if (n >= 2) {
            previous_residual = contiguous<T>(dprs[py::len(dprs) - 1]);
            before_last = contiguous<T>(prs[0]);
            const auto nmaxold = self.attr("nmaxold").cast<long long>();
            drop_pair = static_cast<long long>(py::len(v_p)) >= nmaxold ? 1 : 0;
            for (std::size_t i = drop_pair; i < py::len(v_p); ++i) {
                v_kept.push_back(contiguous<T>(v_p[i]));
                u_kept.push_back(contiguous<T>(u_p[i]));
            }
            k = 2 + 2 * v_kept.size();
        }
        rows.assign(static_cast<std::size_t>(nrows) * k, T(0));
        const T* xp = last.data();
        const T* rp = n >= 2 ? previous_residual.data() : nullptr;
        std::vector<const T*> v;
        for (auto& a : v_kept) v.push_back(a.data());
        const std::size_t kv = v.size();
        bool ok = true;
        {
            kovra::py::gil_release release;
            for (py::ssize_t row = 0; row < nrows; ++row) {
                T* acc = rows.data() + static_cast<std::size_t>(row) * k;
                const py::ssize_t j0 = row * width, j1 = j0 + width;
                if constexpr (std::is_same_v<T, cdouble>) {
                    if (kovra::blend::wide()) {
                        ok = kovra::blend::row_sums(f, xp, rp, v.data(), kv, j0, j1, acc, dn) && ok;
                        continue;
                    }
                }
                for (py::ssize_t j = j0; j < j1; ++j) {
                    ok = ok && finite(f[j]);
                    const T res = f[j] - xp[j];
                    dn += modulus(res);
                    if (!rp) continue;
                    const T df = res - rp[j];
                    acc[0] += norm2(df);
                    acc[1] += cmul(df, res);
                    for (std::size_t i = 0; i < kv; ++i) {
                        acc[2 + i] += cmul(v[i][j], res);
                        acc[2 + kv + i] += cmul(v[i][j], df);
                    }
                }
            }
        }
        if (!ok) throw py::value_error("mix: the array holds NaN or infinite values");
    });
    if (distributed) kovra::py::agree_on_failure(comm, error, "mix");
    else if (error) std::rethrow_exception(error);
    std::vector<T> total = distributed ? total_over_rows<T>(comm, rows, nrows, k, share_of(comm, n, nrows, width))
                                       : total_over_rows<T>(py::none(), rows, nrows, k, Share{});

    // From here on the state changes, in the order of the update's steps.
    Pool<T> pool(arg);
    if (n == 0) {
        CArray<T> stored = pool.take();
        std::copy_n(input.data(), size, stored.mutable_data());
        prs.append(stored);
        self.attr("step") = n + 1;
        return;
    }
    if (n > 2) pool.give(dprs.attr("pop")(0));
    self.attr("dN") = py::float_(dn);
    std::vector<T> c;  // the coefficient of every pair, the new one last
    std::vector<T> a;  // the kept pairs' weights in the new direction
    bool usable = false;
    double norm = 0;
    if (n >= 2) {
        c_p.attr("clear")();
        if (drop_pair) {
            pool.give(u_p.attr("pop")(0));
            pool.give(v_p.attr("pop")(0));
        }
        const std::size_t kv = v_kept.size();
        norm = std::real(total[0]);
        // Two equal residuals give no direction: keep the pairs and mix with them.
        usable = norm > 0.0 && std::isfinite(norm);
        for (std::size_t i = 0; i < kv; ++i) c.push_back(total[2 + i]);
        if (usable) c.push_back(total[1] / norm);
        for (std::size_t i = 0; i < kv; ++i) a.push_back(total[2 + kv + i]);
    }
    if (py::hasattr(self, "eta_p")) {
        py::object old = self.attr("eta_p");
        if (old.ref_count() == 2) {  // held by the attribute and by `old` only
            self.attr("eta_p") = py::none();
            pool.give(std::move(old));
        }
    }
    const T* p0 = n >= 2 ? before_last.data() : nullptr;
    if (n >= 2) {
        // x(n-2) is still read below, element by element; its buffer stays alive in the
        // pool or in the array that reuses it.
        py::object old = prs.attr("pop")(0);
        if (old.ptr() == before_last.ptr()) before_last = CArray<T>();
        pool.give(std::move(old));
    }

    // Pass 2: the residual, the new pair, the correction and the output. Every element
    // is read before anything is written at its index (new arrays may reuse the
    // buffers of entries that just left the histories).
    CArray<T> residual = pool.take(), eta = pool.take(), stored = pool.take();
    CArray<T> v_new, u_new;
    if (usable) v_new = pool.take(), u_new = pool.take();
    CArray<T> output = in_place ? py::reinterpret_borrow<CArray<T>>(arg) : input;
    {
        std::vector<const T*> u;
        for (auto& x : u_kept) u.push_back(x.data());
        const std::size_t kv = u.size();
        const T* f = input.data();
        const T* xp = last.data();
        const T* rp = n >= 2 ? previous_residual.data() : nullptr;
        T* r = residual.mutable_data();
        T* vn = usable ? v_new.mutable_data() : nullptr;
        T* un = usable ? u_new.mutable_data() : nullptr;
        T* e = eta.mutable_data();
        T* out = output.mutable_data();
        T* st = stored.mutable_data();
        const T tb(beta);
        kovra::py::gil_release release;
        bool done = false;
        if constexpr (std::is_same_v<T, cdouble>) {
            if (kovra::blend::wide()) {
                kovra::blend::update(size, f, xp, rp, p0, u.data(), kv, c.data(), a.data(), tb, norm, r, e, out, st,
                                     vn, un);
                done = true;
            }
        }
        for (py::ssize_t j = 0; !done && j < size; ++j) {
            const T fj = f[j], res = fj - xp[j];
            T et = mul(tb, res);
            for (std::size_t i = 0; i < kv; ++i) et -= mul(c[i], u[i][j]);
            if (un) {
                const T df = res - rp[j];
                T uj = (mul(tb, df) + xp[j]) - p0[j];
                for (std::size_t i = 0; i < kv; ++i) uj -= mul(a[i], u[i][j]);
                et -= mul(c[kv], uj);
                vn[j] = df / norm;
                un[j] = uj;
            }
            const T x = (fj - res) + et;
            r[j] = res;
            e[j] = et;
            out[j] = x;
            st[j] = x;
        }
    }
    dprs.append(residual);
    if (usable) {
        v_p.append(v_new);
        u_p.append(u_new);
    }
    for (const T& ci : c) c_p.append(scalar<T>(ci));
    self.attr("eta_p") = eta;
    if (!in_place) arg[py::ellipsis()] = output;
    prs.append(stored);
    self.attr("step") = n + 1;
}

void initialize(py::object self) {
    self.attr("step") = 0;
    for (const char* name : {"dprs", "prs", "c_p", "v_p", "u_p"}) self.attr(name) = py::list();
    self.attr("dN") = 100;
}

/// The communicator of a distributed mixer, None for a mixer of one array.
py::object communicator(py::object self) {
    py::dict d = self.attr("__dict__");
    if (!d.contains("comm")) return py::none();
    return d["comm"];
}

}  // namespace

KOVRA_MODULE(spectral_blend, m) {
    m.doc() = R"doc(Broyden mixing of energy-resolved arrays (Broyden's second method, started from
linear mixing), one whole array per call, in place, with a bounded history.

Inner products <a, b> = sum conj(a) b run over all elements of the arrays.)doc";
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("axpy") = py::module_::import("kovra.dft.utilities.blas").attr("axpy");

    py::object base = kovra::py::make_class(m, "BroydenBaseMixer", py::tuple(), py::dict(), R"doc(
Broyden mixer of one array.

After call n >= 2 the mixing map H = beta I - sum_i u_i v_i^H (over at most `nmaxold`
stored pairs) sends the newest residual difference dF to minus the newest output
difference (the secant condition), and the output is x(n) = x(n-1) + H F(n), F(n) being
the input minus the previous output. The first call stores the array unchanged, the
second mixes linearly. `dN` is the summed modulus of the latest residual (100 before
the second call).

An array split over processes: set the attribute `comm` to a communicator (rank, size
and an in-place sum), and let every process hand in its share of the array, split along
the first axis in rank order (shares of one row length, some possibly empty). Every
process then calls `mix` together; the inner products run over the whole array, summed
per row and added in row order, so the mixed values are the same for any split. `dN`
stays the summed modulus of this process's share. A bad array on any process raises
on every process.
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
        [](py::object self, py::object prs) {
            self.attr("step");  // AttributeError before initialize(), as promised
            py::object comm = communicator(self);
            std::exception_ptr error = kovra::py::attempt([&] { check_input(self, prs); });
            if (!comm.is_none()) kovra::py::agree_on_failure(comm, error, "mix");
            else if (error) std::rethrow_exception(error);
            auto arr = py::reinterpret_borrow<py::array>(prs);
            if (arr.dtype().equal(py::dtype::of<double>())) mix_impl<double>(self, arr, comm);
            else mix_impl<cdouble>(self, arr, comm);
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
