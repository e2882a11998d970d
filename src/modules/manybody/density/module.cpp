// kovra.manybody.density: the density matrix and Fermi level of a k-point set.
//
// The class Density keeps its state in the instance __dict__ (numpy arrays, numbers,
// the k-point object); its methods read those once, compute in C++ and store results
// back as new arrays. Arrays indexed [spin, k, ...] use the global k-index on every
// process; each process fills its own k-points and an in-place sum over
// kobj.kpts_comm completes them.
#include "core/density_matrix.hpp"
#include "core/fermi.hpp"
#include "core/hermitian_eigen.hpp"
#include "pyutil/pyutil.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <random>
#include <string>
#include <vector>

namespace py = pybind11;
using kovra::cdouble;
using py::ssize_t;

namespace {

// One electronvolt in Hartree is the step of the Fermi search where the count is flat.
double hartree_in_ev = 0.0;

// Formats a shape as Python prints a tuple, with the trailing comma for one axis: (2, 3), (4,) or
// () for a scalar.
std::string shape_text(const py::array& a) {
    std::string out = "(";
    for (ssize_t d = 0; d < a.ndim(); ++d) out += (d ? ", " : "") + std::to_string(a.shape(d));
    return out + (a.ndim() == 1 ? ",)" : ")");
}

std::string shape_text(const std::vector<ssize_t>& dims) {
    std::string out = "(";
    for (std::size_t d = 0; d < dims.size(); ++d) out += (d ? ", " : "") + std::to_string(dims[d]);
    return out + (dims.size() == 1 ? ",)" : ")");
}

[[noreturn]] void raise_value_error(const std::string& message) { throw py::value_error(message); }

// ---------------------------------------------------------------------------------
// What a method reads of the object.

struct Dims {
    ssize_t ns, nk, n;
    // One channel stands for both spins and counts twice (3 - 1 = 2); two channels count once each
    // (3 - 2 = 1). init() admits no other ns.
    double spin_factor() const { return 3.0 - static_cast<double>(ns); }
};

// Read from the instance at every call, so input arrays are checked against the attributes as they
// are now, not as they were at construction.
Dims dims_of(py::handle self) {
    return {py::cast<ssize_t>(self.attr("ns")), py::cast<ssize_t>(self.attr("nk")),
            py::cast<ssize_t>(self.attr("N"))};
}

double positive_width(py::handle self) {
    const double width = py::cast<double>(self.attr("width"));
    // The negated comparison also rejects NaN, for which width > 0.0 is false. The check is
    // repeated on each use because the attribute can be reassigned after init().
    if (!(width > 0.0) || !std::isfinite(width))
        raise_value_error("width must be a positive, finite smearing width (Hartree), got " + std::to_string(width));
    return width;
}

double finite_level(py::handle level, const char* what) {
    const double value = py::cast<double>(level);
    if (!std::isfinite(value)) raise_value_error(std::string(what) + " must be a finite energy, got " +
                                                 std::string(py::str(level)));
    return value;
}

kovra::fermi::Search search_settings(py::handle self) {
    kovra::fermi::Search search;
    search.ne = py::cast<double>(self.attr("ne"));
    search.width = positive_width(self);
    search.ctol = py::cast<double>(self.attr("ctol"));
    // Relies on the module initialisation having loaded hartree_in_ev; with a Hartree of about
    // 27.2 eV the step is about 0.037 Hartree.
    search.zero_slope_step = 1.0 / hartree_in_ev;
    if (!std::isfinite(search.ne)) raise_value_error("ne must be a finite electron count");
    // A tolerance of exactly 0 is accepted; NaN, negative and infinite ones are not.
    if (!(search.ctol >= 0.0) || !std::isfinite(search.ctol))
        raise_value_error("ctol must be a non-negative, finite charge tolerance");
    return search;
}

// The global indices of this process's k-points, checked against nk.
std::vector<ssize_t> local_kpoints(py::handle kobj, ssize_t nk) {
    // Each k-point must belong to one process only: the results are added up over the processes,
    // so a k-point held by two of them would be counted twice.
    const auto nq = py::cast<ssize_t>(kobj.attr("nq"));
    if (nq < 0) raise_value_error("kobj.nq must not be negative, got " + std::to_string(nq));
    py::object my_qi = kobj.attr("my_qi");
    std::vector<ssize_t> ks;
    ks.reserve(static_cast<std::size_t>(nq));
    for (ssize_t i = 0; i < nq; ++i) {
        const auto k = py::cast<ssize_t>(my_qi[py::int_(i)]);
        // These indices later become raw pointer offsets into the [s, k] blocks, where nothing
        // checks them again.
        if (k < 0 || k >= nk)
            throw py::index_error("kobj.my_qi[" + std::to_string(i) + "] = " + std::to_string(k) +
                                  " is not a k-point index in 0.." + std::to_string(nk - 1));
        ks.push_back(k);
    }
    return ks;
}

py::object kpts_comm(py::handle self) { return self.attr("kobj").attr("kpts_comm"); }

// ---------------------------------------------------------------------------------
// Failures on some processes only: each collective operation first runs its local part,
// catching what fails, then all processes agree on failure (kovra::py::agree_on_failure)
// and raise together, so none is left waiting in the next collective.
template <class F>
void local_then_agree(py::handle comm, const char* operation, F&& local) {
    // The local part must not communicate: a process that failed halfway would leave the others
    // waiting in that call.
    std::exception_ptr error;
    try {
        local();
    } catch (...) {
        error = std::current_exception();
    }
    // Called on success too, with an empty error, because the other processes take part in the
    // agreement whatever happened here. Code after this point can count on the local part having
    // succeeded everywhere.
    kovra::py::agree_on_failure(comm, error, operation);
}

// ---------------------------------------------------------------------------------
// Stacks of N×N matrices: s_kmm[k] or h_skmm[s, k], with optional axes of length one
// between the leading indices and the matrix.

template <class T>
struct MatrixStack {
    // Keeps the numpy memory alive. The maps handed out by at() point into it and must not outlive
    // the stack.
    py::array_t<T> array;
    std::vector<ssize_t> lead;   // element strides of the leading axes
    // row and col are the steps, in elements, from one matrix row or column to the next; n is the
    // matrix order.
    ssize_t row = 0, col = 0, n = 0;

    // Adds index times stride for the leading axes, without a range check. A C-ordered h_skmm of
    // shape (2, 4, 3, 3) has lead = {36, 9}, row = 3 and col = 1, so at({1, 2}) starts at element
    // 36 + 18 = 54.
    kovra::StridedConstRef<T> at(std::initializer_list<ssize_t> index) const {
        const T* p = array.data();
        auto s = lead.begin();
        for (ssize_t i : index) p += i * *s++;
        using Map = Eigen::Map<const kovra::MatrixX<T>, Eigen::Unaligned, kovra::py::DynStride>;
        // Passing the column step first and the row step second lets the map read numpy's
        // row-major data in place, with no copy or transposition.
        return Map(p, n, n, kovra::py::DynStride(col, row));
    }
};

template <class T>
MatrixStack<T> matrix_stack(py::handle obj, const std::vector<ssize_t>& leading, ssize_t n, const char* what,
                            const char* layout) {
    py::array_t<T> a = kovra::py::as_array<T>(obj);
    const auto nlead = static_cast<ssize_t>(leading.size());
    std::vector<ssize_t> expected(leading);
    expected.push_back(n);
    expected.push_back(n);
    // The axis count is tested first, since the shape lookups after it would otherwise go out of
    // range.
    bool fits = a.ndim() >= nlead + 2 && a.shape(a.ndim() - 1) == n && a.shape(a.ndim() - 2) == n;
    for (ssize_t d = 0; fits && d < nlead; ++d) fits = a.shape(d) == leading[d];
    // Extra axes may sit only between the leading ones and the matrix, and must have length one:
    // for ns = 2, nk = 4, N = 3 the shape (2, 4, 1, 3, 3) fits and (2, 4, 5, 3, 3) does not.
    for (ssize_t d = nlead; fits && d < a.ndim() - 2; ++d) fits = a.shape(d) == 1;
    if (!fits)
        raise_value_error(std::string(what) + ": expected shape " + layout + " = " + shape_text(expected) +
                          ", got " + shape_text(a));
    bool usable = true;
    // Strides are kept in whole elements, so a reversed view (negative stride) or a field inside
    // larger records (a stride that is no multiple of the element size) is first copied to C
    // order. Everything else is used in place.
    for (ssize_t d = 0; d < a.ndim(); ++d)
        usable = usable && a.strides(d) >= 0 && a.strides(d) % static_cast<ssize_t>(sizeof(T)) == 0;
    if (!usable) a = kovra::py::to_array<py::array_t<T, py::array::c_style | py::array::forcecast>>(a);
    MatrixStack<T> stack;
    stack.array = a;
    // Taken from `a` after the possible copy, which has strides of its own. The length-one middle
    // axes are left out: their index is always 0, so their stride never counts.
    for (ssize_t d = 0; d < nlead; ++d) stack.lead.push_back(a.strides(d) / static_cast<ssize_t>(sizeof(T)));
    stack.row = a.strides(a.ndim() - 2) / static_cast<ssize_t>(sizeof(T));
    stack.col = a.strides(a.ndim() - 1) / static_cast<ssize_t>(sizeof(T));
    stack.n = n;
    return stack;
}

// numpy's asarray returns an existing array as it is, so the result can share memory with the
// caller's data and is to be read, not written.
py::array as_numpy(py::handle obj, const char* what) {
    py::array a;
    try {
        a = py::module_::import("numpy").attr("asarray")(obj);
    } catch (py::error_already_set& e) {
        // Data that makes no array; an array-like whose own conversion failed (a file it
        // reads, memory) raises its error as it is.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        throw py::type_error(std::string(what) + ": expected an array");
    }
    // Numbers only: text, objects, records, dates and durations are no matrix entries.
    if (std::string("biufc").find(a.dtype().kind()) == std::string::npos)
        throw py::type_error(std::string(what) + ": expected a numeric array, got dtype " +
                             kovra::py::dtype_name(a));
    return a;
}

// C-contiguous float64 eigenvalues [ns, nk, N], all finite.
py::array_t<double> checked_eigenvalues(py::handle obj, const Dims& dims) {
    py::array a = as_numpy(obj, "eigenvalues");
    // Refused explicitly, because the forced cast below would otherwise drop the imaginary parts.
    if (kovra::py::is_complex(a)) throw py::type_error("eigenvalues: expected a real array");
    // Contiguous storage is what lets the callers reach the block of (s, k) as data() + (s * nk +
    // k) * N.
    auto e = kovra::py::to_array<py::array_t<double, py::array::c_style | py::array::forcecast>>(a);
    if (e.ndim() != 3 || e.shape(0) != dims.ns || e.shape(1) != dims.nk || e.shape(2) != dims.n)
        raise_value_error("eigenvalues: expected shape (ns, nk, N) = " +
                          shape_text(std::vector<ssize_t>{dims.ns, dims.nk, dims.n}) + ", got " + shape_text(e));
    const double* p = e.data();
    if (!std::all_of(p, p + e.size(), [](double v) { return std::isfinite(v); }))
        raise_value_error("eigenvalues: entries must be finite");
    return e;
}

// Zero the [s, k] blocks (`block` elements each) of a C-ordered [ns, nk, ...] array
// whose k-point this process does not own; the caller writes the owned ones in full,
// so every element is written once.
template <class T>
void zero_unowned(T* data, const Dims& dims, ssize_t block, const std::vector<ssize_t>& ks) {
    // The result arrays start uninitialised, and the sum over processes needs zeros wherever
    // another process supplies the values. With nk = 4 and ks = {1, 3}, the blocks of k = 0 and k
    // = 2 are cleared for every spin.
    std::vector<char> owned(static_cast<std::size_t>(dims.nk), 0);
    for (ssize_t k : ks) owned[static_cast<std::size_t>(k)] = 1;
    for (ssize_t s = 0; s < dims.ns; ++s)
        for (ssize_t k = 0; k < dims.nk; ++k)
            if (!owned[static_cast<std::size_t>(k)]) std::fill_n(data + (s * dims.nk + k) * block, block, T(0));
}

// ---------------------------------------------------------------------------------
// Diagonalisation.

struct SolveFailure {
    kovra::EigenStatus status;
    ssize_t s, k;   // s < 0: the overlap of k-point k
};

template <class T>
void solve_local(const MatrixStack<T>& s_stack, const MatrixStack<T>& h_stack, const std::vector<ssize_t>& ks,
                 const Dims& dims, double* eigenvalues, cdouble* eigenvectors) {
    const ssize_t n = dims.n;
    try {
        // Nothing in the loop touches Python objects. A failure leaves as plain SolveFailure data,
        // so the guard is already gone and the GIL held when the handler below builds the Python
        // exception.
        kovra::py::gil_release unlocked;
        kovra::GeneralizedHermitianSolver<T> solver;
        Eigen::VectorXd w;
        kovra::MatrixX<T> v;
        for (ssize_t k : ks) {
            // The metric is factored once per k-point and serves both spins.
            if (auto status = solver.set_metric(s_stack.at({k})); status != kovra::EigenStatus::ok)
                throw SolveFailure{status, -1, k};
            for (ssize_t s = 0; s < dims.ns; ++s) {
                if (auto status = solver.solve(h_stack.at({s, k}), w, v); status != kovra::EigenStatus::ok)
                    throw SolveFailure{status, s, k};
                // Spin is the slow index: with nk = 4, s = 1 and k = 2 give block 6, whose
                // eigenvalues start at 6 * n and whose eigenvectors start at 6 * n * n.
                const ssize_t block = s * dims.nk + k;
                std::copy(w.data(), w.data() + n, eigenvalues + block * n);
                // The row-major map stores v(i, j) at [s, k, i, j], so eigenvector j stays a
                // column for numpy. Real results are widened to complex with imaginary parts of
                // exactly 0.
                Eigen::Map<Eigen::Matrix<cdouble, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
                    eigenvectors + block * n * n, n, n) = v.template cast<cdouble>();
            }
        }
    } catch (const SolveFailure& failure) {
        const std::string where = failure.s < 0
                                      ? "s_kmm[" + std::to_string(failure.k) + "]"
                                      : "h_skmm[" + std::to_string(failure.s) + ", " + std::to_string(failure.k) + "]";
        const std::string message = "diagonalize: " + where + ": " + kovra::describe(failure.status);
        // Infinite or NaN input is reported as a ValueError, any other failure of the solver as a
        // linear-algebra error.
        if (failure.status == kovra::EigenStatus::not_finite) raise_value_error(message);
        kovra::py::raise_linalg_error(message);
    }
}

py::tuple diagonalize(py::object self, py::object s_kmm, py::object h_skmm) {
    const Dims dims = dims_of(self);
    py::object kobj = self.attr("kobj");
    // Allocated in full on every process, before anything that can fail locally, so the sums below
    // always meet arrays of the same shape.
    py::array_t<double> eigenvalues({dims.ns, dims.nk, dims.n});
    py::array_t<cdouble> eigenvectors({dims.ns, dims.nk, dims.n, dims.n});
    local_then_agree(kpts_comm(self), "diagonalize", [&] {
        const auto ks = local_kpoints(kobj, dims.nk);
        // Clears the blocks of other processes; solve_local fills the rest. If it fails midway the
        // arrays are half written, but the agreement then raises and they are not returned.
        zero_unowned(eigenvalues.mutable_data(), dims, dims.n, ks);
        zero_unowned(eigenvectors.mutable_data(), dims, dims.n * dims.n, ks);
        py::array s_arr = as_numpy(s_kmm, "s_kmm"), h_arr = as_numpy(h_skmm, "h_skmm");
        const char* s_layout = "(nk, N, N)";
        const char* h_layout = "(ns, nk, N, N)";
        // One complex input is enough to send both through the complex solver, as the metric and
        // the Hamiltonian share one scalar type. Two real inputs take the real solver.
        if (kovra::py::is_complex(s_arr) || kovra::py::is_complex(h_arr)) {
            auto s_stack = matrix_stack<cdouble>(s_arr, {dims.nk}, dims.n, "s_kmm", s_layout);
            auto h_stack = matrix_stack<cdouble>(h_arr, {dims.ns, dims.nk}, dims.n, "h_skmm", h_layout);
            solve_local(s_stack, h_stack, ks, dims, eigenvalues.mutable_data(), eigenvectors.mutable_data());
        } else {
            auto s_stack = matrix_stack<double>(s_arr, {dims.nk}, dims.n, "s_kmm", s_layout);
            auto h_stack = matrix_stack<double>(h_arr, {dims.ns, dims.nk}, dims.n, "h_skmm", h_layout);
            solve_local(s_stack, h_stack, ks, dims, eigenvalues.mutable_data(), eigenvectors.mutable_data());
        }
    });
    py::object comm = kpts_comm(self);
    // The return value is ignored, so the communicator has to add into the array it is given.
    // Every process must make these two sums in the same order.
    comm.attr("sum")(eigenvalues);
    comm.attr("sum")(eigenvectors);
    return py::make_tuple(eigenvalues, eigenvectors);
}

// ---------------------------------------------------------------------------------
// Fermi level from eigenvalues.

// The electron count of the whole k-point set at a level: this process's k-points
// into a table [charge per (s, k) | derivative per (s, k)], one sum over the processes.
class EigenvalueCount {
public:
    // Construction is local and may throw, so callers do it inside local_then_agree. Calling the
    // object afterwards is collective, and all processes must make the same number of calls.
    EigenvalueCount(py::handle self, py::array_t<double> eigenvalues)
        : dims_(dims_of(self)), eigenvalues_(std::move(eigenvalues)), comm_(kpts_comm(self)),
          table_(2 * dims_.ns * dims_.nk) {
        width_ = positive_width(self);
        ks_ = local_kpoints(self.attr("kobj"), dims_.nk);
    }

    // Charge and derivative travel in one table and so need one sum. Entries are kept per (s, k)
    // and added afterwards in a fixed order, which makes the total independent of how the k-points
    // are shared out.
    kovra::fermi::Count operator()(double level) {
        const ssize_t blocks = dims_.ns * dims_.nk;
        const double weight = 1.0 / static_cast<double>(dims_.nk);
        double* table = table_.mutable_data();
        // The previous call left the totals of all processes in the table; without clearing it
        // they would be added again.
        std::fill_n(table, 2 * blocks, 0.0);
        for (ssize_t k : ks_)
            for (ssize_t s = 0; s < dims_.ns; ++s) {
                const ssize_t block = s * dims_.nk + k;
                const auto [sum_f, sum_slope] = kovra::fermi::clipped_occupation_sums(
                    eigenvalues_.data() + block * dims_.n, dims_.n, level, width_);
                table[block] = weight * sum_f;
                // The slope is taken with respect to the dimensionless (energy - level) / width,
                // so dividing by the width turns it into electrons per Hartree.
                table[blocks + block] = weight * sum_slope / width_;
            }
        comm_.attr("sum")(table_);
        double charge = 0.0, dcdf = 0.0;
        for (ssize_t b = 0; b < blocks; ++b) {
            charge += table[b];
            dcdf += table[blocks + b];
        }
        // The derivative comes first. Example with ns = 1 and nk = 2: occupation sums of 3.0 and
        // 3.5 are weighted to 1.5 and 1.75, add up to 3.25 and give 6.5 electrons.
        return {dims_.spin_factor() * dcdf, dims_.spin_factor() * charge};
    }

private:
    Dims dims_;
    py::array_t<double> eigenvalues_;
    py::object comm_;
    // A buffer reused by every call, holding charges in its first half and derivatives in its
    // second.
    py::array_t<double> table_;
    double width_ = 0.0;
    std::vector<ssize_t> ks_;
};

double guess_fermi_level_of(const Dims& dims, double ne, const py::array_t<double>& eigenvalues) {
    std::vector<double> values(eigenvalues.data(), eigenvalues.data() + eigenvalues.size());
    // Occupied states over all spins and k-points, truncated once at the end.
    const double occupied = ne / dims.spin_factor() * static_cast<double>(dims.nk);
    // For ne = 5, ns = 1 and nk = 3 the value is 5 / 2 * 3 = 7.5, truncated to 7 below. NaN has to
    // be stopped here, since clamping would let it through to the integer conversion.
    if (!std::isfinite(occupied)) raise_value_error("ne must be a finite electron count, got " + std::to_string(ne));
    // Counts beyond the spectrum all give its top two positions: capped before the
    // conversion, which a huge count would overflow.
    const double count = std::clamp(std::trunc(occupied), -1.0, static_cast<double>(values.size()));
    return kovra::fermi::guess_level(values, static_cast<long>(count));
}

// Prepares everything that can fail locally, runs the search, and stores fermi and charge only
// once it has converged.
void find_fermi_level(py::object self, py::object eigenvalues_obj) {
    const Dims dims = dims_of(self);
    py::array_t<double> eigenvalues;
    kovra::fermi::Search search;
    double start = 0.0;
    std::unique_ptr<EigenvalueCount> count;
    // The counter is built last, from eigenvalues that have passed their checks, and is held by
    // pointer because it has no empty state to start from.
    local_then_agree(kpts_comm(self), "find_fermi_level", [&] {
        eigenvalues = checked_eigenvalues(eigenvalues_obj, dims);
        search = search_settings(self);
        start = finite_level(self.attr("fermi"), "fermi");
        count = std::make_unique<EigenvalueCount>(self, eigenvalues);
    });
    // Every evaluation of the count is collective. The processes stay in step because they see the
    // same summed totals, which also requires fermi, ne, width and ctol to be equal on all of
    // them. std::ref avoids copying the counter, and the guess is passed as a function so that it
    // costs nothing unless called.
    const auto result = kovra::fermi::newton_search(
        std::ref(*count), start, (*count)(start),
        [&] { return guess_fermi_level_of(dims, search.ne, eigenvalues); }, search);
    // Thrown before the two assignments, so a failed search leaves the stored fermi and charge as
    // they were.
    if (!result.converged) throw std::runtime_error("Can not locate fermi level!");
    self.attr("fermi") = py::float_(result.fermi);
    self.attr("charge") = py::float_(result.charge);
}

// Evaluates the count once at the given level; the object's own fermi and charge are neither used
// nor changed.
py::tuple get_charge(py::object self, py::object eigenvalues_obj, py::object fermi) {
    const Dims dims = dims_of(self);
    std::unique_ptr<EigenvalueCount> count;
    double level = 0.0;
    local_then_agree(kpts_comm(self), "get_charge", [&] {
        level = finite_level(fermi, "fermi");
        count = std::make_unique<EigenvalueCount>(self, checked_eigenvalues(eigenvalues_obj, dims));
    });
    const auto at = (*count)(level);
    return py::make_tuple(at.dcdf, at.charge);
}

// Purely local: it needs the complete eigenvalue array, as diagonalize returns it, and does not
// communicate.
double guess_fermi_level(py::object self, py::object eigenvalues_obj) {
    const Dims dims = dims_of(self);
    return guess_fermi_level_of(dims, py::cast<double>(self.attr("ne")), checked_eigenvalues(eigenvalues_obj, dims));
}

// The eigenvectors are computed as well and then discarded, so this costs the same diagonalisation
// as update().
void update_fermi_level(py::object self, py::object s_kmm, py::object h_skmm) {
    py::tuple pair = diagonalize(self, s_kmm, h_skmm);
    find_fermi_level(self, pair[0]);
}

// ---------------------------------------------------------------------------------
// Density matrices.

py::array_t<cdouble> estimate_density_matrix(py::object self, py::object eigenvalues_obj,
                                             py::object eigenvectors_obj, py::object fermi) {
    const Dims dims = dims_of(self);
    const ssize_t n = dims.n;
    // Uninitialised at first: zero_unowned clears the blocks of other processes and the loop
    // writes the owned ones in full, so the sum at the end yields each block once.
    py::array_t<cdouble> d({dims.ns, dims.nk, n, n});
    local_then_agree(kpts_comm(self), "estimate_density_matrix", [&] {
        const auto eigenvalues = checked_eigenvalues(eigenvalues_obj, dims);
        const double level = finite_level(fermi, "fermi");
        const double width = positive_width(self);
        const auto ks = local_kpoints(self.attr("kobj"), dims.nk);
        zero_unowned(d.mutable_data(), dims, n * n, ks);
        py::array v_arr = as_numpy(eigenvectors_obj, "eigenvectors");
        // Stricter than matrix_stack, which would accept extra axes of length one.
        if (v_arr.ndim() != 4)
            raise_value_error("eigenvectors: expected shape (ns, nk, N, N) = " +
                              shape_text(std::vector<ssize_t>{dims.ns, dims.nk, n, n}) + ", got " +
                              shape_text(v_arr));
        const bool complex_vectors = kovra::py::is_complex(v_arr);
        // Only one of the two stacks is filled, according to the dtype; the other stays empty and
        // is not read.
        MatrixStack<cdouble> vc;
        MatrixStack<double> vr;
        if (complex_vectors)
            vc = matrix_stack<cdouble>(v_arr, {dims.ns, dims.nk}, n, "eigenvectors", "(ns, nk, N, N)");
        else
            vr = matrix_stack<double>(v_arr, {dims.ns, dims.nk}, n, "eigenvectors", "(ns, nk, N, N)");
        // Declared after all the locals that own Python arrays. Destruction runs in reverse, so
        // the GIL is back before any of their references is released.
        kovra::py::gil_release unlocked;
        Eigen::VectorXd f(n);
        kovra::MatrixXr real_part;
        for (ssize_t k : ks)
            for (ssize_t s = 0; s < dims.ns; ++s) {
                const ssize_t block = s * dims.nk + k;
                const double* e = eigenvalues.data() + block * n;
                // The exponent is clipped to a fixed range, so a tiny width cannot overflow the
                // exponential. A state 0.02 above the level with width 0.01 has exponent 2 and
                // occupation 1 / (1 + e^2), about 0.12; a state at the level has 0.5.
                for (ssize_t i = 0; i < n; ++i)
                    f[i] = kovra::fermi::occupation(std::clamp((e[i] - level) / width,
                                                               -kovra::fermi::exponent_clip,
                                                               kovra::fermi::exponent_clip))
                               .f;
                cdouble* out = d.mutable_data() + block * n * n;
                if (!complex_vectors) {
                    kovra::occupied_density(vr.at({s, k}), f, out);
                    continue;
                }
                const auto v = vc.at({s, k});
                // Real eigenvectors (real H and S) take the real update at a quarter of the cost.
                if ((v.imag().array() == 0.0).all()) {
                    // diagonalize returns complex arrays even for real matrices, but with
                    // imaginary parts of exactly 0, so the exact comparison recognises them. The
                    // test is made per block, and this buffer is reused between blocks.
                    real_part = v.real();
                    kovra::occupied_density(real_part, f, out);
                } else {
                    kovra::occupied_density(v, f, out);
                }
            }
    });
    kpts_comm(self).attr("sum")(d);
    return d;
}

template <class TD, class TS>
void trace_local(const MatrixStack<TD>& d, const MatrixStack<TS>& s_stack, const std::vector<ssize_t>& ks,
                 const Dims& dims, double* table) {
    // Fills just the entries of this process's k-points and relies on the caller having zeroed the
    // others. The overlap has no spin index: both spins use the same matrix.
    for (ssize_t k : ks)
        for (ssize_t s = 0; s < dims.ns; ++s)
            table[s * dims.nk + k] = kovra::real_trace_of_product<TD, TS>(d.at({s, k}), s_stack.at({k}));
}

double get_charge_from_matrices(py::object self, py::object S_kmm) {
    const Dims dims = dims_of(self);
    py::array_t<double> table(dims.ns * dims.nk);
    // Cleared as a whole before the local part, so entries of k-points held elsewhere contribute 0
    // to the sum.
    std::fill_n(table.mutable_data(), table.size(), 0.0);
    local_then_agree(kpts_comm(self), "get_charge_from_matrices", [&] {
        const auto ks = local_kpoints(self.attr("kobj"), dims.nk);
        py::array d_arr = as_numpy(self.attr("d_skmm"), "d_skmm"), s_arr = as_numpy(S_kmm, "S_kmm");
        const std::vector<ssize_t> d_lead{dims.ns, dims.nk}, s_lead{dims.nk};
        const char* d_layout = "(ns, nk, N, N)";
        const char* s_layout = "(nk, N, N)";
        // Each array keeps its own scalar type, giving four combinations, so a real matrix is not
        // widened to complex just because its partner is.
        const bool d_complex = kovra::py::is_complex(d_arr), s_complex = kovra::py::is_complex(s_arr);
        double* t = table.mutable_data();
        if (d_complex && s_complex)
            trace_local(matrix_stack<cdouble>(d_arr, d_lead, dims.n, "d_skmm", d_layout),
                        matrix_stack<cdouble>(s_arr, s_lead, dims.n, "S_kmm", s_layout), ks, dims, t);
        else if (d_complex)
            trace_local(matrix_stack<cdouble>(d_arr, d_lead, dims.n, "d_skmm", d_layout),
                        matrix_stack<double>(s_arr, s_lead, dims.n, "S_kmm", s_layout), ks, dims, t);
        else if (s_complex)
            trace_local(matrix_stack<double>(d_arr, d_lead, dims.n, "d_skmm", d_layout),
                        matrix_stack<cdouble>(s_arr, s_lead, dims.n, "S_kmm", s_layout), ks, dims, t);
        else
            trace_local(matrix_stack<double>(d_arr, d_lead, dims.n, "d_skmm", d_layout),
                        matrix_stack<double>(s_arr, s_lead, dims.n, "S_kmm", s_layout), ks, dims, t);
    });
    kpts_comm(self).attr("sum")(table);
    double total = 0.0;
    for (ssize_t b = 0; b < table.size(); ++b) total += table.data()[b];
    // With ns = 1, nk = 2 and traces 1.5 and 2.5 the total is 4, which gives 2 * 4 / 2 = 4
    // electrons.
    return dims.spin_factor() * total / static_cast<double>(dims.nk);
}

// Chains the three collective steps. The level passes through the object: find_fermi_level stores
// it and the next line reads it back, so the two cannot change places.
void update(py::object self, py::object s_kmm, py::object h_skmm) {
    py::tuple pair = diagonalize(self, s_kmm, h_skmm);
    find_fermi_level(self, pair[0]);
    py::object d = estimate_density_matrix(self, pair[0], pair[1], self.attr("fermi"));
    py::object d0 = self.attr("d0_skmm");
    // Computed before either attribute is bound: if the reference does not fit, both matrices keep
    // their old values, although fermi and charge are already new.
    py::object dd = d - d0;
    self.attr("d_skmm") = d;
    self.attr("dd_skmm") = dd;
}

void update_with_green_function(py::object self, py::object Gl, py::object gwc) {
    // The new matrix is built aside and bound at the end: the array the object held
    // before (possibly the caller's own, or the reference) is left as it was.
    const Dims dims = dims_of(self);
    py::module_ np = py::module_::import("numpy");
    py::object summed;
    // The failure is captured instead of thrown, so this process can still take part in the
    // agreement below. Summing over axis 1 removes that axis and has to leave (ns, nk, N, N).
    const auto error = kovra::py::attempt([&] { summed = np.attr("sum")(Gl.attr("G_skmm"), py::arg("axis") = 1); });
    // This process's part may fail alone: a communicator that knows its processes (rank
    // and size) agrees on it before the sum; one that only sums cannot.
    py::object E_comm = gwc.attr("E_comm");
    if (py::hasattr(E_comm, "rank") && py::hasattr(E_comm, "size"))
        kovra::py::agree_on_failure(E_comm, error, "update_with_green_function");
    else if (error)
        std::rethrow_exception(error);
    py::object total = E_comm.attr("sum")(summed);
    // A communicator that sums arrays in place returns nothing: its total is `summed`.
    if (total.is_none()) total = summed;
    py::object coefficient = gwc.attr("G2D_coff");
    py::object d = coefficient * total;
    // Serves the dtype and shape checks alone; the object stored further down is `d` itself.
    py::array d_arr = as_numpy(d, "the Green's-function density matrix");
    const std::vector<ssize_t> expected{dims.ns, dims.nk, dims.n, dims.n};
    // Exactly four axes are required, and testing the count first keeps the element-wise
    // comparison within the shape.
    if (d_arr.ndim() != 4 || !std::equal(expected.begin(), expected.end(), d_arr.shape()))
        raise_value_error("update_with_green_function: G2D_coff times the sum of G_skmm over axis 1 has shape " +
                          shape_text(d_arr) + ", expected (ns, nk, N, N) = " + shape_text(expected));
    py::object d0 = self.attr("d0_skmm");
    // As in update(), the difference is formed first, so a mismatch with the reference leaves both
    // stored matrices alone.
    py::object dd = d - d0;
    self.attr("d_skmm") = d;
    self.attr("dd_skmm") = dd;
}

// ---------------------------------------------------------------------------------
// Fermi level from a density of states.

// One curve on the grid: `dos` reduced to its values per grid energy (sum over every
// other axis) as C-contiguous float64.
struct Curve {
    // Both arrays have the same length; checked_curve ensures it.
    py::array_t<double> energies, dos;
    // Hands out bare pointers, so the view is valid only as long as this Curve lives.
    kovra::fermi::DosCurve view() const { return {energies.data(), dos.data(), energies.size()}; }
};

py::array_t<double> checked_grid(py::handle obj) {
    py::array a = as_numpy(obj, "energies");
    if (kovra::py::is_complex(a)) throw py::type_error("energies: expected a real array");
    auto e = kovra::py::to_array<py::array_t<double, py::array::c_style | py::array::forcecast>>(a);
    if (e.ndim() != 1 || e.size() == 0)
        raise_value_error("energies: expected a non-empty one-dimensional grid, got shape " + shape_text(e));
    const double* p = e.data();
    for (ssize_t i = 0; i < e.size(); ++i) {
        if (!std::isfinite(p[i])) raise_value_error("energies: entries must be finite");
        // Equal neighbours are refused too: 0.0, 0.1, 0.1 fails at the third entry. The first
        // entry has no predecessor and is skipped.
        if (i && !(p[i] > p[i - 1])) raise_value_error("energies: the grid must be strictly ascending");
    }
    return e;
}

// Validates the grid first, because its length decides which shape of dos is acceptable.
Curve checked_curve(py::handle dos_obj, py::handle energies_obj) {
    Curve c;
    c.energies = checked_grid(energies_obj);
    py::array a = as_numpy(dos_obj, "dos");
    if (kovra::py::is_complex(a)) throw py::type_error("dos: expected a real density of states");
    const ssize_t ne = c.energies.size();
    // A scalar is caught by the axis count before its missing last axis is looked up.
    if (a.ndim() == 0 || a.shape(a.ndim() - 1) != ne)
        raise_value_error("dos: the last axis must run over the " + std::to_string(ne) +
                          " grid energies, got shape " + shape_text(a));
    py::module_ np = py::module_::import("numpy");
    py::object curve = a;
    // All axes but the last are folded into one and summed. With 100 energies, a dos of shape (2,
    // 4, 100) becomes (8, 100) and then a curve of 100 values.
    if (a.ndim() > 1)
        curve = np.attr("sum")(np.attr("reshape")(a, py::make_tuple(-1, ne)), py::arg("axis") = 0);
    c.dos = kovra::py::to_array<py::array_t<double, py::array::c_style | py::array::forcecast>>(curve);
    const double* p = c.dos.data();
    if (!std::all_of(p, p + ne, [](double v) { return std::isfinite(v); }))
        raise_value_error("dos: entries must be finite");
    return c;
}

// Works on the given table alone: no communicator is used and nothing is stored on the object.
py::tuple get_charge_by_DOS(py::object self, py::object dos, py::object energies, py::object lfermi) {
    const Curve c = checked_curve(dos, energies);
    const auto at = kovra::fermi::dos_count(c.view(), finite_level(lfermi, "lfermi"), positive_width(self),
                                            dims_of(self).spin_factor());
    return py::make_tuple(at.dcdf, at.charge);
}

// Takes energies before dos, the reverse of its neighbours and of checked_curve, so the arguments
// are swapped in the call below.
py::tuple find_gap(py::object self, py::object energies, py::object dos, py::object lfermi) {
    const Curve c = checked_curve(dos, energies);
    const auto [valence, conduction] = kovra::fermi::gap_edges(c.view(), finite_level(lfermi, "lfermi"),
                                                               py::cast<double>(self.attr("ctol")));
    return py::make_tuple(valence, conduction);
}

// Uses the object's ctol as the height at which the curve counts as having states, the same
// threshold as find_gap.
py::tuple find_energy_scale(py::object self, py::object dos, py::object energies) {
    const Curve c = checked_curve(dos, energies);
    const auto [lo, hi] = kovra::fermi::energy_scale(c.view(), py::cast<double>(self.attr("ctol")));
    return py::make_tuple(lo, hi);
}

void find_fermi_level_by_DOS(py::object self, py::object DOS, py::object energies) {
    py::array a = as_numpy(DOS, "DOS");
    // The sum below runs over axis 2, so that axis must exist.
    if (a.ndim() < 3) raise_value_error("DOS: expected at least three axes, got shape " + shape_text(a));
    // A DOS of shape (2, 4, 5, 100) becomes (2, 4, 100) here, and checked_curve reduces that to
    // 100 values. The axis left in last place has to be the energy grid.
    py::object total_dos = py::module_::import("numpy").attr("sum")(a, py::arg("axis") = 2);
    const Curve c = checked_curve(total_dos, energies);
    const auto search = search_settings(self);
    // Shared with the search, which updates it as it goes; that is how the last trial level
    // survives an exception.
    kovra::fermi::DosSearchState state{finite_level(self.attr("fermi"), "fermi"), 0.0, 0};
    auto store = [&] {
        // Before the first pass the state still holds the starting level and a charge of 0.0 that
        // was not computed, so nothing is written back.
        if (state.passes == 0) return;
        self.attr("fermi") = py::float_(state.fermi);
        self.attr("charge") = py::float_(state.charge);
    };
    try {
        kovra::fermi::dos_newton_search(c.view(), search, dims_of(self).spin_factor(), state);
    } catch (...) {
        // Unlike find_fermi_level, a failed search still leaves its last level and charge on the
        // object before the exception goes on to the caller.
        store();
        throw;
    }
    store();
}

// ---------------------------------------------------------------------------------
// Construction and estimates.

void init(py::object self, py::object d_skmm, py::object d0_skmm, py::object dd_skmm, py::object kobj,
          py::object fermi, py::object ne, py::object width) {
    // Reads just the `shape` attribute, so the matrix is neither converted nor copied. All checks
    // come before the first assignment, so a rejected argument sets no attribute.
    py::object shape = py::getattr(d_skmm, "shape", py::none());
    if (shape.is_none()) throw py::type_error("d_skmm: expected an array of shape (ns, nk, N, N)");
    std::vector<ssize_t> dims;
    for (py::handle extent : py::tuple(shape)) dims.push_back(py::cast<ssize_t>(extent));
    if (dims.size() < 3)
        raise_value_error("d_skmm: expected an array of shape (ns, nk, N, N), got " + shape_text(dims));
    const ssize_t ns = dims[0], nk = dims[1], n = dims[2];
    // Keeps spin_factor() to its two meaningful values, 2 and 1.
    if (ns != 1 && ns != 2) raise_value_error("d_skmm: 1 or 2 spin channels expected, got " + std::to_string(ns));
    if (nk < 1) raise_value_error("d_skmm: at least one k-point expected");
    const double w = py::cast<double>(width);
    if (!(w > 0.0) || !std::isfinite(w))
        raise_value_error("width must be a positive, finite smearing width (Hartree), got " +
                          std::string(py::str(width)));
    // Called for its check alone; the caller's own object is what gets stored.
    finite_level(fermi, "fermi");
    const double electrons = py::cast<double>(ne);
    // Each basis function holds at most two electrons, so N = 4 allows up to 8. Writing the range
    // test negated makes NaN fail as well.
    if (!(electrons >= 0.0 && electrons <= 2.0 * static_cast<double>(n)))
        raise_value_error("ne = " + std::string(py::str(ne)) + " electrons lies outside [0, 2N] = [0, " +
                          std::to_string(2 * n) + "] for N = " + std::to_string(n) + " basis functions");
    self.attr("ns") = ns;
    self.attr("nk") = nk;
    self.attr("N") = n;
    self.attr("d_skmm") = d_skmm;
    self.attr("d0_skmm") = d0_skmm;
    self.attr("dd_skmm") = dd_skmm;
    self.attr("kobj") = kobj;
    self.attr("fermi") = fermi;
    self.attr("ne") = ne;
    // Until the first search the charge is taken to be the requested electron count.
    self.attr("charge") = ne;
    self.attr("width") = width;
    // A width of 0.01 gives 0.02 squared, or 0.0004 electrons. This is computed once, so assigning
    // a new width later does not change ctol.
    self.attr("ctol") = py::float_((w / 0.5) * (w / 0.5));
}

py::dict estimate_memory(py::object self) {
    const Dims d = dims_of(self);
    py::dict out;
    // Counts elements, not bytes, over the full set of k-points because every process holds
    // complete arrays. For ns = 1, nk = 4, N = 10 the results are 3 * 4 * 100 = 1200 and 4 * 10 *
    // 11 = 440.
    out["overhead"] = (2 * d.ns + 1) * d.nk * d.n * d.n;
    out["temporary"] = d.ns * d.nk * d.n * (d.n + 1);
    return out;
}

double estimate_time(py::object self) {
    const Dims dims = dims_of(self);
    const auto nq = py::cast<ssize_t>(self.attr("kobj").attr("nq"));
    const ssize_t problems = nq * dims.ns;
    // Returns before any matrix is built, so a process without k-points does no work.
    if (problems <= 0) return 0.0;
    const ssize_t n = dims.n;
    // The attributes have been read by now, and the rest works on C++ data alone.
    kovra::py::gil_release unlocked;
    // The fixed seed gives the same matrices on every call, so repeated estimates differ only by
    // timing.
    std::mt19937_64 rng(20240531);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    kovra::MatrixXr h(n, n), s(n, n);
    for (ssize_t j = 0; j < n; ++j)
        for (ssize_t i = 0; i < n; ++i) {
            h(i, j) = uniform(rng);
            s(i, j) = uniform(rng);
        }
    // eval() forms the sum in a temporary; assigning it straight into h would read transposed
    // entries that had already been overwritten.
    h = (h + h.transpose()).eval();
    // Entries in [0, 2) off the diagonal: adding 2N on the diagonal makes the metric
    // diagonally dominant, hence positive definite.
    s = (s + s.transpose()).eval();
    // For N = 3 every diagonal entry is at least 6, while the other two entries of its row add up
    // to less than 4.
    s.diagonal().array() += 2.0 * static_cast<double>(n);
    kovra::GeneralizedHermitianSolver<double> solver;
    Eigen::VectorXd w;
    kovra::MatrixXr v;
    // The clock starts after the matrices are built, so only the factorisation and the solve are
    // measured.
    const auto start = std::chrono::steady_clock::now();
    solver.set_metric(s);
    solver.solve(h, w, v);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // With nq = 3, ns = 2 and 0.5 s measured, the estimate is 3 s. Each problem is charged a
    // factorisation of its own, although diagonalize shares one between the spins of a k-point, so
    // two channels are estimated somewhat high.
    return elapsed.count() * static_cast<double>(problems);
}

}  // namespace

PYBIND11_MODULE(density, m) {
    m.doc() = R"(Density matrices and Fermi levels of a k-point set.

Density holds the density matrix d_skmm [ns, nk, N, N] of a system with ns spin
channels, nk k-points and N basis functions, and its Fermi level (Hartree). It is
updated from Hamiltonian and overlap matrices (generalised eigenproblem per spin and
k-point, Newton search for the level holding ne electrons with steps bounded by the
smearing width, Fermi-Dirac occupied eigenvectors), from a Green's-function sum, or
from a tabulated density of states. The k-points are shared out over the processes of
kobj.kpts_comm; the operations that sum over it are collective.)";

    // Loaded once at import, before any method can run, because search_settings divides by it. A
    // later change of the Python constant has no effect here.
    hartree_in_ev = py::module_::import("kovra.units").attr("Hartree").cast<double>();

    py::object cls = kovra::py::make_class(m, "Density", py::make_tuple(py::module_::import("builtins").attr("object")),
                                           py::dict(), R"(Density matrix and Fermi level of a k-point set.

Parameters
----------
d_skmm : array, shape (ns, nk, N, N)
    Density matrix per spin and k-point (occupations 0..1, no spin factor or
    k-point weight). Kept, not copied.
d0_skmm : array, shape (ns, nk, N, N)
    Reference density matrix; dd_skmm = d_skmm - d0_skmm after every update.
dd_skmm : array, shape (ns, nk, N, N)
    Change of the density matrix.
kobj : k-point object
    ``nq`` (this process's number of k-points), ``my_qi`` (their global indices)
    and ``kpts_comm`` (in-place ``sum`` over the k-point processes).
fermi : float
    Starting Fermi level, Hartree.
ne : float
    Number of electrons, both spins together, between 0 and 2N.
width : float
    Fermi-Dirac smearing width, Hartree (> 0). The charge tolerance of the Fermi
    searches is ctol = (width / 0.5)**2.
)");

    // Names are matched to the C++ parameters by position, so their order has to follow the
    // signature of init().
    kovra::py::add_method(cls, "__init__", &init, py::arg("d_skmm"), py::arg("d0_skmm"), py::arg("dd_skmm"),
                          py::arg("kobj"), py::arg("fermi"), py::arg("ne"), py::arg("width"));
    kovra::py::add_method(cls, "estimate_memory", &estimate_memory,
                          R"(Array elements the eigenvalue route needs.

Returns
-------
dict
    "overhead": (2 ns + 1) nk N**2 (the three density matrices);
    "temporary": ns nk N (N + 1) (eigenvalues and eigenvectors of every k-point).
)");
    kovra::py::add_method(cls, "estimate_time", &estimate_time,
                          R"(Estimated seconds this process spends in diagonalize.

One generalised eigenproblem of order N is timed and scaled by the nq * ns problems
of this process (0 when it has no k-points). Not collective.
)", kovra::py::collective_call());
    kovra::py::add_method(cls, "update", &update, py::arg("s_kmm"), py::arg("h_skmm"),
                          R"(Diagonalise, find the Fermi level and rebuild the density matrix.

Sets fermi and charge, then d_skmm (new array) and dd_skmm = d_skmm - d0_skmm.
Collective over kobj.kpts_comm.
)", kovra::py::collective_call());
    kovra::py::add_method(cls, "update_fermi_level", &update_fermi_level, py::arg("s_kmm"), py::arg("h_skmm"),
                          R"(Diagonalise and find the Fermi level; the density matrices stay. Collective.)", kovra::py::collective_call());
    kovra::py::add_method(cls, "update_with_green_function", &update_with_green_function, py::arg("Gl"),
                          py::arg("gwc"),
                          R"(Density matrix from Green's functions summed outside.

d_skmm = gwc.G2D_coff * gwc.E_comm.sum(Gl.G_skmm summed over axis 1), as a new
array, and dd_skmm = d_skmm - d0_skmm. The previous d_skmm array is not modified.
fermi and charge stay. Collective over gwc.E_comm; when that communicator has rank and
size, a failure of the local sum on one process raises on every process before the
communicator's sum.
)", kovra::py::collective_call());
    kovra::py::add_method(cls, "diagonalize", &diagonalize, py::arg("s_kmm"), py::arg("h_skmm"),
                          R"(Generalised eigen-decomposition per spin and k-point.

Parameters
----------
s_kmm : array, shape (nk, N, N)
    Overlap matrices (real or complex); only their Hermitian parts are used.
h_skmm : array, shape (ns, nk, N, N)
    Hamiltonians, Hartree; only their Hermitian parts are used.

Returns
-------
eigenvalues : ndarray, shape (ns, nk, N), float64
    Ascending per (spin, k-point).
eigenvectors : ndarray, shape (ns, nk, N, N), complex128
    Column j of eigenvectors[s, k] belongs to eigenvalues[s, k, j]; V^H S V = I.

Each process solves its own k-points; the result is summed over kobj.kpts_comm
(collective). An overlap that is not positive definite raises
numpy.linalg.LinAlgError on every process.
)", kovra::py::collective_call());
    kovra::py::add_method(cls, "find_fermi_level", &find_fermi_level, py::arg("eigenvalues"),
                          R"(Newton search for the level holding ne electrons.

Starts at the stored fermi (or at a guess from the spectrum when that misses ne by more
than ctol); every step is at most width. Sets fermi and charge on success; raises
RuntimeError("Can not locate fermi level!") after 10000 passes. Collective.
)", kovra::py::collective_call());
    kovra::py::add_method(cls, "guess_fermi_level", &guess_fermi_level, py::arg("eigenvalues"),
                          R"(Start level: the mean of the sorted spectrum at positions count + 1 and
count + 2 (count: occupied states over spins and k-points), clamped to the top two
positions of the spectrum.)");
    kovra::py::add_method(cls, "estimate_density_matrix", &estimate_density_matrix, py::arg("eigenvalues"),
                          py::arg("eigenvectors"), py::arg("fermi"),
                          R"(V diag(f) V^H per spin and k-point, f the Fermi-Dirac occupations at fermi.

Returns a new complex array (ns, nk, N, N), complete on every process. Collective.
)", kovra::py::collective_call());
    kovra::py::add_method(cls, "get_charge", &get_charge, py::arg("eigenvalues"), py::arg("fermi"),
                          R"(Electron count at a level and its derivative.

Returns
-------
(dcdf, charge) : (float, float)
    Electrons per Hartree and electrons, with the spin factor 3 - ns and the
    k-point weight 1/nk. Collective.
)", kovra::py::collective_call());
    kovra::py::add_method(cls, "get_charge_from_matrices", &get_charge_from_matrices, py::arg("S_kmm"),
                          R"(Electrons held by d_skmm: (3 - ns) * sum Re Tr(D S) / nk. Collective.)", kovra::py::collective_call());
    // Registered without collective_call(), like the other methods that work on a tabulated curve:
    // none of them uses a communicator.
    kovra::py::add_method(cls, "find_fermi_level_by_DOS", &find_fermi_level_by_DOS, py::arg("DOS"),
                          py::arg("energies"),
                          R"(Newton search on a tabulated density of states.

DOS is summed over its third axis (and over any other axis but the grid axis) into
one curve on the ascending grid `energies`. A trial level where the curve is below
ctol moves to the middle of the gap around it when the count there is within ctol of
ne (an insulator). fermi and charge are stored after every pass;
RuntimeError("can not locate fermi level!") after 10000 passes, ValueError when a trial
level leaves the grid.
)");
    kovra::py::add_method(cls, "get_charge_by_DOS", &get_charge_by_DOS, py::arg("dos"), py::arg("energies"),
                          py::arg("lfermi"),
                          R"(Electron count of the curve at lfermi and its derivative: (dcdf, charge).)");
    // The names follow find_gap's own order, energies first; swapping them here would silently
    // exchange the two arrays in keyword calls.
    kovra::py::add_method(cls, "find_gap", &find_gap, py::arg("energies"), py::arg("dos"), py::arg("lfermi"),
                          R"(Edges (max_valence, min_conduction) of the gap around lfermi.

The highest grid energy at or below lfermi and the lowest at or above it at which
the curve reaches ctol. RuntimeError when lfermi is outside the grid or no states
lie on one side.
)");
    kovra::py::add_method(cls, "find_energy_scale", &find_energy_scale, py::arg("dos"), py::arg("energies"),
                          R"(First and last grid energies (E_min, E_max) at which the curve reaches ctol.)");
}
