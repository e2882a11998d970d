/*
 * Carries numbers between the numpy arrays inside Python layered matrices and the Eigen matrices
 * that the solvers work on. collect_layered walks the central block and the lead chains, checks
 * that their shapes fit together and keeps handles to the arrays; load_chains and load_layered
 * then copy the numbers out as double or cdouble, and store, fresh and adopt bring results back.
 * Index copies (gather, scatter) and linear combinations (lincomb, add_in_place) work on the
 * arrays directly. The byte-level copies test neither index ranges nor element types, so callers
 * run check_bounds and match the types first. Python classes and modules come from the one shared
 * object that globals() returns.
 */
#include "common.hpp"

#include "pyutil/allocator.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace kovra::lb {

// Built on the first call; later calls return the same object, so what one caller sets in it is
// seen by the others.
Globals& globals() {
    static Globals g;
    return g;
}

// These helpers leave by an exception and must keep doing so: kind_of and scalar_kind end with one
// of them in place of a return value, and the checks below rely on nothing running after a failed
// test.
void raise_assertion() { kovra::py::raise_bare(PyExc_AssertionError); }
void raise_index_error(const std::string& msg) { kovra::py::raise_python(PyExc_IndexError, msg); }
void raise_type_error(const std::string& msg) { kovra::py::raise_python(PyExc_TypeError, msg); }
void raise_value_error(const std::string& msg) { kovra::py::raise_python(PyExc_ValueError, msg); }
void raise_runtime_error(const std::string& msg) { kovra::py::raise_python(PyExc_RuntimeError, msg); }

// The Python call returns -1 with an exception pending when the comparison itself fails. That
// exception has to be cleared here, or it would surface in some later, unrelated Python call.
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        // an element-type tag that numpy cannot compare is simply not equal
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

// The cheap identity test comes first. Otherwise numpy's dtype comparison decides, which also
// accepts other spellings of the same type, such as the string "complex128"; complex64 is a
// different dtype and gives false.
bool tag_is_complex(py::handle tag) {
    if (tag.is(globals().complex_type)) return true;
    return equal(py::dtype::of<cdouble>(), tag);
}

// A tag that numpy cannot interpret raises inside from_args. The caught exception has already
// taken the Python error with it, so a TypeError that names the tag can be raised in its place.
py::dtype dtype_of_tag(py::handle tag) {
    try {
        return py::dtype::from_args(py::reinterpret_borrow<py::object>(tag));
    } catch (py::error_already_set&) {
        raise_type_error("element type " + std::string(py::repr(tag)) + " is not a numpy dtype");
    }
}

// Sorts by numpy's kind letter, not by width: complex64 and complex128 are both Complex, while
// floats, signed and unsigned integers and booleans are all Real. Object and string arrays are
// refused.
Kind kind_of(const py::array& a, const std::string& what) {
    const char k = a.dtype().kind();
    if (k == 'c') return Kind::Complex;
    if (k == 'f' || k == 'i' || k == 'u' || k == 'b') return Kind::Real;
    raise_type_error(what + ": arrays of dtype " + std::string(py::str(a.dtype())) + " hold no numbers");
}

// The result is another reference to the caller's array, not a copy, so writing through it changes
// the caller's data. The element type is not looked at here; kind_of does that.
py::array as_matrix(py::handle obj, const std::string& what) {
    if (!py::isinstance<py::array>(obj))
        raise_type_error(what + ": expected a numpy array, got " + std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 2) raise_value_error(what + ": expected a 2-D array, got " + std::to_string(a.ndim()) + "-D");
    return a;
}

// Reading `mat` is an ordinary attribute access and may make the block form its matrix.
// block_or_entries looks into the block's dictionary first when that is to be avoided.
py::array block_array(py::handle block, const std::string& what) {
    py::object m = block.attr("mat");
    return as_matrix(m, what);
}

// Needs a 2-D array, which as_matrix guarantees: both dimensions are read without a look at ndim.
void check_shape(const py::array& a, Index rows, Index cols, const std::string& what) {
    if (a.shape(0) != rows || a.shape(1) != cols)
        raise_value_error(what + ": expected shape (" + std::to_string(rows) + ", " + std::to_string(cols) +
                          "), got (" + std::to_string(a.shape(0)) + ", " + std::to_string(a.shape(1)) + ")");
}

void check_writeable(const py::array& a, const std::string& what) {
    if (!a.writeable()) raise_value_error(what + ": the array is read-only");
}

namespace {
// A typed map counts its steps in whole elements, so byte strides must be non-negative multiples
// of the item size. A float64 array of 3 columns with its rows reversed has a row stride of -24
// and fails; a stride of 0 passes.
bool usable_strides(const py::array& a) {
    const Index item = a.itemsize();
    for (int d = 0; d < 2; ++d)
        if (a.strides(d) < 0 || a.strides(d) % item != 0) return false;
    return true;
}
}  // namespace

// Returns an independent column-ordered copy, so the solver may overwrite it without touching the
// numpy data. Real input widens to complex when T is cdouble. The opposite direction is refused up
// front, because the forced cast below would drop the imaginary parts.
template <class T>
MatrixX<T> load(const py::array& a, const std::string& what) {
    if (a.ndim() != 2) raise_value_error(what + ": expected a 2-D array");
    const Kind k = kind_of(a, what);
    if constexpr (std::is_same_v<T, double>) {
        if (k == Kind::Complex) raise_type_error(what + ": complex values where real ones are expected");
    }
    // src holds the converted array, if one is made, until the returned matrix has been filled
    // from it; the maps below do not own their memory.
    py::array src = a;
    if (!a.dtype().equal(py::dtype::of<T>()) || !usable_strides(a))
        src = kovra::py::to_array<py::array_t<T, py::array::forcecast | py::array::c_style>>(a);
    // The blocks are C-ordered as a rule: a contiguous row-major map copies (and
    // transposes into column order) at full speed, a map with run-time strides at a
    // third of it.
    const Index rows = src.shape(0), cols = src.shape(1);
    const Index item = static_cast<Index>(sizeof(T));
    // For a 3 by 4 complex128 block this asks for a column stride of 16 bytes and a row stride of
    // 4 * 16 = 64. Empty blocks and other layouts, column order included, take the general view
    // below.
    if (rows > 0 && cols > 0 && src.strides(1) == item && src.strides(0) == cols * item) {
        using RowMajor = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        return Eigen::Map<const RowMajor>(static_cast<const T*>(src.data()), rows, cols);
    }
    return kovra::py::matrix_view<T>(src, what);
}

bool can_hold(const py::array& a, Kind k) {
    // numpy's same-kind rule: results never go into integer (or boolean) arrays, which
    // would keep their truncated values without a word.
    const char kind = a.dtype().kind();
    // Width is not compared: float64 results may go into a float32 array and are rounded there.
    // Complex results need a complex array, since a real one would lose the imaginary part.
    return kind == 'c' || (k == Kind::Real && kind == 'f');
}

// Writes into the existing memory, so other holders of the array see the new values. Shape,
// writeability and kind are checked before the first write, so a refused call leaves the array as
// it was.
template <class T>
void store(const MatrixX<T>& m, py::array& a, const std::string& what) {
    check_shape(a, m.rows(), m.cols(), what);
    check_writeable(a, what);
    const Kind k = std::is_same_v<T, cdouble> ? Kind::Complex : Kind::Real;
    if (!can_hold(a, k))
        raise_type_error(what + ": cannot store " + (k == Kind::Complex ? "complex" : "real") +
                         " values in an array of dtype " + std::string(py::str(a.dtype())));
    if (a.dtype().equal(py::dtype::of<T>()) && usable_strides(a)) {
        kovra::py::mutable_matrix_view<T>(a, what) = m;
        return;
    }
    // numpy's assignment handles what the typed map cannot: another width (float64 into float32),
    // real values into a complex array, and negative or odd strides.
    a[py::ellipsis()] = fresh(m);
}

template <class T>
py::array fresh(const MatrixX<T>& m) {
    return kovra::py::to_numpy(m);
}

namespace {
// Names of the capsules that own adopted matrices, one per element type: `adopted`
// recognises an array by its capsule.
template <class T>
const char* matrix_capsule() {
    return std::is_same_v<T, cdouble> ? "kovra.layer_blocks.MatrixXcd" : "kovra.layer_blocks.MatrixXd";
}
}  // namespace

// Hands the matrix to numpy without copying its elements. It is moved to the heap, and a capsule
// set as the array's base deletes it once nothing refers to that capsule any more. The caller's m
// must not be used for its old contents afterwards.
template <class T>
py::array adopt(MatrixX<T>&& m) {
    auto* held = new MatrixX<T>(std::move(m));
    py::capsule owner(held, matrix_capsule<T>(), [](PyObject* o) {
        delete static_cast<MatrixX<T>*>(PyCapsule_GetPointer(o, matrix_capsule<T>()));
    });
    const Index rows = held->rows(), cols = held->cols(), item = static_cast<Index>(sizeof(T));
    // The strides describe column order: a 3 by 2 complex matrix gets 16 bytes between rows and 48
    // between columns. Taking at least one row keeps the column stride positive for a matrix
    // without rows, and adopted tests for the same formula.
    return py::array_t<T>({rows, cols}, {item, item * std::max<Index>(rows, 1)}, held->data(), owner);
}

// Gives the matrix behind an array made by adopt, or null for other arrays. The pointer is
// borrowed: it holds only while the array, and with it the capsule, is alive.
template <class T>
const MatrixX<T>* adopted(const py::array& a) {
    // An array that owns its memory has no base, hence the null test. The capsule's name carries
    // the element type, so a real matrix is not read as a complex one.
    PyObject* base = a.base().ptr();
    if (base == nullptr || !PyCapsule_IsValid(base, matrix_capsule<T>())) return nullptr;
    const auto* m = static_cast<const MatrixX<T>*>(PyCapsule_GetPointer(base, matrix_capsule<T>()));
    const Index item = static_cast<Index>(sizeof(T));
    // the whole matrix, as adopt made it (not a view of part of it)
    if (a.ndim() != 2 || a.data() != m->data() || a.shape(0) != m->rows() || a.shape(1) != m->cols() ||
        !a.dtype().equal(py::dtype::of<T>()) || a.strides(0) != item || a.strides(1) != item * std::max<Index>(m->rows(), 1))
        return nullptr;
    return m;
}

// Copies the indices into an IndexVec and checks their type but not their range. Negative values
// pass through unchanged and are left for check_bounds to refuse.
IndexVec index_vector(py::handle idx, const std::string& what) {
    py::array a = py::array::ensure(idx);
    if (!a) {
        PyErr_Clear();
        raise_index_error(what + ": not an index array");
    }
    if (a.ndim() != 1) raise_index_error(what + ": expected a 1-D index array, got " + std::to_string(a.ndim()) + "-D");
    const char k = a.dtype().kind();
    // An empty list becomes a float64 array in numpy, so the type is tested only when there are
    // elements. Boolean masks are refused: cast to integers they would read as indices 0 and 1.
    if (a.size() > 0 && k != 'i' && k != 'u')
        raise_index_error(what + ": arrays used as indices must be of integer type, got " +
                          std::string(py::str(a.dtype())));
    IndexVec v(a.size());
    if (a.size() == 0) return v;
    auto ints = kovra::py::to_array<py::array_t<int64_t, py::array::forcecast>>(a);
    auto r = ints.unchecked<1>();
    for (Index i = 0; i < ints.shape(0); ++i) v[i] = static_cast<Index>(r(i));
    return v;
}

// Negative indices are errors here and do not count from the end as in numpy. copy_indexed turns
// indices straight into byte offsets, so one that slipped through would reach memory outside the
// array.
void check_bounds(const IndexVec& v, Index n, const std::string& what) {
    for (Index x : v)
        if (x < 0 || x >= n)
            raise_index_error(what + ": index " + std::to_string(x) + " is out of bounds for size " + std::to_string(n));
}

namespace {
// Copies nr by nc elements as raw bytes; a null index vector means the positions 0, 1, 2 and so
// on. With N fixed at compile time the memcpy can become a plain move, while N = 0 uses the
// run-time item size. For strides 64 and 16, row index 2 and column index 3 give the offset 2 * 64
// + 3 * 16 = 176.
template <std::size_t N>
void copy_elements(const char* s, Index ss0, Index ss1, char* d, Index ds0, Index ds1, const IndexVec* srows,
                   const IndexVec* scols, const IndexVec* drows, const IndexVec* dcols, Index nr, Index nc,
                   std::size_t item) {
    for (Index a = 0; a < nr; ++a) {
        const char* srow = s + (srows ? (*srows)[a] : a) * ss0;
        char* drow = d + (drows ? (*drows)[a] : a) * ds0;
        for (Index b = 0; b < nc; ++b) {
            const char* from = srow + (scols ? (*scols)[b] : b) * ss1;
            char* to = drow + (dcols ? (*dcols)[b] : b) * ds1;
            if constexpr (N > 0)
                std::memcpy(to, from, N);
            else
                std::memcpy(to, from, item);
        }
    }
}

void copy_indexed(const py::array& src, const IndexVec* srows, const IndexVec* scols, py::array& dst,
                  const IndexVec* drows, const IndexVec* dcols, Index nr, Index nc) {
    // The item size comes from src alone and is used for both sides, so src and dst must have the
    // same element type. No value is converted.
    const std::size_t item = src.itemsize();
    const char* s = static_cast<const char*>(src.data());
    char* d = static_cast<char*>(dst.mutable_data());
    const Index ss0 = src.strides(0), ss1 = src.strides(1), ds0 = dst.strides(0), ds1 = dst.strides(1);
    // 8 bytes covers float64 and 16 covers complex128, the types the solvers use; other sizes take
    // the slower general copy.
    switch (item) {
        case 8: copy_elements<8>(s, ss0, ss1, d, ds0, ds1, srows, scols, drows, dcols, nr, nc, item); break;
        case 16: copy_elements<16>(s, ss0, ss1, d, ds0, ds1, srows, scols, drows, dcols, nr, nc, item); break;
        default: copy_elements<0>(s, ss0, ss1, d, ds0, ds1, srows, scols, drows, dcols, nr, nc, item);
    }
}
}  // namespace

namespace {
/// Arrays holding Python objects cannot be copied byte by byte (the references would not
/// be counted); numpy copies them.
bool holds_objects(const py::array& a) {
    constexpr std::uint64_t item_refcount = 0x01;  // NPY_ITEM_REFCOUNT: the dtype holds references
    return (a.dtype().flags() & item_refcount) != 0;
}

// np.ix_ makes the index pair select a whole rows by cols block. With rows (0, 2) and cols (1, 3,
// 4) it picks 2 by 3 elements, where indexing with the two plain vectors would try to pair them up
// and fail.
py::object index_grid(const IndexVec& rows, const IndexVec& cols) {
    auto vec = [](const IndexVec& v) {
        py::array_t<Index> a(static_cast<Index>(v.size()));
        std::copy(v.begin(), v.end(), a.mutable_data());
        return a;
    };
    return globals().np.attr("ix_")(vec(rows), vec(cols));
}
}  // namespace

// Sets dst[a, b] = src[rows[a], cols[b]]. dst must already have the shape (rows, cols) and the
// element type of src, and the indices must lie within src.
void gather(const py::array& src, const IndexVec& rows, const IndexVec& cols, py::array& dst) {
    if (holds_objects(src) || holds_objects(dst)) {
        dst[py::ellipsis()] = src[index_grid(rows, cols)];
        return;
    }
    copy_indexed(src, &rows, &cols, dst, nullptr, nullptr, static_cast<Index>(rows.size()),
                 static_cast<Index>(cols.size()));
}

// The reverse of gather: dst[rows[a], cols[b]] = block[a, b], and the other elements of dst keep
// their values. Where an index is repeated, the byte copy leaves the value that comes last in the
// loop.
void scatter(const py::array& block, py::array& dst, const IndexVec& rows, const IndexVec& cols) {
    if (holds_objects(block) || holds_objects(dst)) {
        dst[index_grid(rows, cols)] = block;
        return;
    }
    copy_indexed(block, nullptr, nullptr, dst, &rows, &cols, static_cast<Index>(rows.size()),
                 static_cast<Index>(cols.size()));
}

// Returns the same array, not a copy, when the type already matches, so the result may share
// memory with the block. Otherwise numpy converts under its same-kind rule: float64 to float32
// passes, complex to real raises.
py::array cast_like(const py::array& block, const py::dtype& dt, const std::string& what) {
    if (block.dtype().equal(dt)) return block;
    return block.attr("astype")(dt, py::arg("casting") = "same_kind");
}

// Creates the object through tp_new without running __init__, so the attributes set here are all
// it starts with beyond what its class provides. The tag is stored as given and is not compared
// with the array's element type.
py::object new_block(py::handle tag, py::handle arr) {
    auto* type = reinterpret_cast<PyTypeObject*>(globals().block_matrix.ptr());
    py::tuple no_args;
    auto obj = py::reinterpret_steal<py::object>(type->tp_new(type, no_args.ptr(), nullptr));
    if (!obj) throw py::error_already_set();
    obj.attr("dtype") = tag;
    obj.attr("mat") = arr;
    return obj;
}

// Leaves `mat` unset on purpose of the interface: a block without `mat` in its dictionary is what
// block_or_entries checks for when it looks for entries.
py::object new_empty_block(py::handle tag) {
    auto* type = reinterpret_cast<PyTypeObject*>(globals().block_matrix.ptr());
    py::tuple no_args;
    auto obj = py::reinterpret_steal<py::object>(type->tp_new(type, no_args.ptr(), nullptr));
    if (!obj) throw py::error_already_set();
    obj.attr("dtype") = tag;
    return obj;
}

std::vector<std::size_t> lead_nlayer(py::handle self, const char* attr) {
    std::vector<std::size_t> out;
    for (auto n : self.attr(attr)) {
        const long v = py::cast<long>(n);
        if (v < 0) raise_value_error(std::string(attr) + ": negative layer count");
        out.push_back(static_cast<std::size_t>(v));
    }
    // Callers index the counts by lead: every lead must have one.
    const long nlead = py::cast<long>(self.attr("lead_num"));
    // A list longer than the number of leads is accepted, a shorter one is not: counts [3] with
    // lead_num 2 would make a caller read past the end for lead 1.
    if (nlead > 0 && out.size() < static_cast<std::size_t>(nlead))
        raise_index_error(std::string(attr) + ": " + std::to_string(out.size()) + " layer counts for " +
                          std::to_string(nlead) + " leads");
    return out;
}

namespace {
std::string slot(const char* list, std::size_t i, std::size_t p) {
    return std::string(list) + "[" + std::to_string(i) + "][" + std::to_string(p) + "]";
}
}  // namespace

namespace {

/// (array, entries): the block's array, or where it holds only its entries (formed when
/// read, and `entries` asked for) a stand-in of its shape and element type with zero
/// strides, and the entries.
std::pair<py::array, py::object> block_or_entries(py::handle block, bool entries, const std::string& what) {
    if (entries) {
        py::dict d = block.attr("__dict__");
        // The dictionary is searched instead of asking for the attribute, because reading `mat`
        // would form the full matrix that the caller wants to avoid.
        if (!d.contains("mat") && d.contains("_entries")) {
            py::object e = d["_entries"];
            if (!py::isinstance<py::tuple>(e) || py::len(e) != 6)
                raise_value_error(what + ": _entries must be (rows, cols, dtype, r, c, values)");
            const Index rows = py::cast<Index>(e[py::int_(0)]), cols = py::cast<Index>(e[py::int_(1)]);
            if (rows < 0 || cols < 0) raise_value_error(what + ": a block of negative size");
            py::dtype dt = py::dtype::from_args(e[py::int_(2)]);
            py::array one(dt, std::vector<py::ssize_t>{1});
            std::memset(one.mutable_data(), 0, static_cast<std::size_t>(dt.itemsize()));
            py::array stand_in(dt, std::vector<py::ssize_t>{rows, cols}, std::vector<py::ssize_t>{0, 0}, one.data(),
                               one);
            return {stand_in, e};
        }
    }
    return {block_array(block, what), py::none()};
}

}  // namespace

// Gathers handles and arrays from the centre outwards along each lead, copying no block values.
// With `unformed`, blocks that hold only entries stay unformed and the matching *_ent slot carries
// the entries; for the others that slot is None.
LayeredRefs collect_layered(py::handle self, bool unformed) {
    LayeredRefs r;
    const long nlead = py::cast<long>(self.attr("lead_num"));
    const auto nl = lead_nlayer(self);
    if (nlead < 1 || static_cast<std::size_t>(nlead) > nl.size()) raise_value_error("layered matrix without leads");
    r.mol = self.attr("mol_h");
    std::tie(r.mol_arr, r.mol_ent) = block_or_entries(r.mol, unformed, "mol_h.mat");
    bool complex = kind_of(r.mol_arr, "mol_h.mat") == Kind::Complex;
    const Index c = r.mol_arr.shape(0);
    check_shape(r.mol_arr, c, c, "mol_h.mat");
    py::object diag_h = self.attr("diag_h"), upc_h = self.attr("upc_h"), dwnc_h = self.attr("dwnc_h");
    r.diag.resize(nlead);
    r.upc.resize(nlead);
    r.dwnc.resize(nlead);
    r.diag_arr.resize(nlead);
    r.upc_arr.resize(nlead);
    r.dwnc_arr.resize(nlead);
    r.layers.resize(nlead);
    for (auto* l : {&r.diag_ent, &r.upc_ent, &r.dwnc_ent}) l->resize(nlead);
    for (long i = 0; i < nlead; ++i) {
        if (nl[i] < 2)
            raise_index_error("lead " + std::to_string(i) + " has no layer beyond the central region");
        // The layer count includes the central region, so a count of 4 means 3 blocks along the
        // lead. Longer slot lists are allowed, and the surplus is not read.
        const std::size_t n = nl[i] - 1;
        r.layers[i] = n;
        py::object dl = diag_h[py::int_(i)], ul = upc_h[py::int_(i)], wl = dwnc_h[py::int_(i)];
        if (py::len(dl) < n || py::len(ul) < n || py::len(wl) < n)
            raise_index_error("lead " + std::to_string(i) + ": fewer block slots than layers");
        // inner is the size of the neighbour on the central side. With a central size of 10 and
        // layers of 4 and 6, upc_h[i][0] must be 10 by 4 and dwnc_h[i][0] 4 by 10; then inner
        // becomes 4, and upc_h[i][1] must be 4 by 6.
        Index inner = c;
        for (std::size_t p = 0; p < n; ++p) {
            py::object d = dl[py::int_(p)], u = ul[py::int_(p)], w = wl[py::int_(p)];
            auto [da, de] = block_or_entries(d, unformed, slot("diag_h", i, p) + ".mat");
            auto [ua, ue] = block_or_entries(u, unformed, slot("upc_h", i, p) + ".mat");
            auto [wa, we] = block_or_entries(w, unformed, slot("dwnc_h", i, p) + ".mat");
            r.diag_ent[i].push_back(de);
            r.upc_ent[i].push_back(ue);
            r.dwnc_ent[i].push_back(we);
            const Index s = da.shape(0);
            check_shape(da, s, s, slot("diag_h", i, p) + ".mat");
            check_shape(ua, inner, s, slot("upc_h", i, p) + ".mat");
            check_shape(wa, s, inner, slot("dwnc_h", i, p) + ".mat");
            for (auto* a : {&da, &ua, &wa})
                if (kind_of(*a, "block") == Kind::Complex) complex = true;
            r.diag[i].push_back(d);
            r.upc[i].push_back(u);
            r.dwnc[i].push_back(w);
            r.diag_arr[i].push_back(da);
            r.upc_arr[i].push_back(ua);
            r.dwnc_arr[i].push_back(wa);
            inner = s;
        }
    }
    // A single complex block makes the whole matrix complex, since a solve runs in one element
    // type throughout.
    r.kind = complex ? Kind::Complex : Kind::Real;
    // A solve allocates some eight copies of the matrix (its blocks loaded, the
    // intermediates, two columns of results, the work matrix's next arrays): that much
    // freed memory stays with the process for the next one.
    double entries = double(c) * double(c);
    for (std::size_t i = 0; i < r.layers.size(); ++i)
        for (std::size_t p = 0; p < r.layers[i]; ++p)
            entries += double(r.diag_arr[i][p].size()) + double(r.upc_arr[i][p].size()) +
                       double(r.dwnc_arr[i][p].size());
    // Counted at 16 bytes per entry: a million entries ask for 8 * 16 * 1e6 = 128 MB. The product
    // is formed in double, where it cannot wrap around, and the cap keeps the conversion to size_t
    // in range.
    kovra::py::keep_freed_blocks(static_cast<std::size_t>(std::min(8 * 16 * entries, 1e18)));
    return r;
}

template <class T>
LayeredMatrix<T> load_chains(const LayeredRefs& r, bool first_couplings) {
    LayeredMatrix<T> a;
    const std::size_t nlead = r.layers.size();
    a.diag.resize(nlead);
    a.upc.resize(nlead);
    a.dwnc.resize(nlead);
    for (std::size_t i = 0; i < nlead; ++i)
        for (std::size_t p = 0; p < r.layers[i]; ++p) {
            // When first couplings are not wanted, their slots are filled with empty matrices
            // instead of being left out, so index p still means layer p in all three lists.
            const bool read = first_couplings || p > 0;
            a.diag[i].push_back(load<T>(r.diag_arr[i][p], "diag_h"));
            a.upc[i].push_back(read ? load<T>(r.upc_arr[i][p], "upc_h") : MatrixX<T>());
            a.dwnc[i].push_back(read ? load<T>(r.dwnc_arr[i][p], "dwnc_h") : MatrixX<T>());
        }
    return a;
}

// Fills in the central block that load_chains leaves empty. It reads the arrays and not the *_ent
// entries, so the refs should come from collect_layered without `unformed`.
template <class T>
LayeredMatrix<T> load_layered(const LayeredRefs& r) {
    LayeredMatrix<T> a = load_chains<T>(r, true);
    a.mol = load<T>(r.mol_arr, "mol_h.mat");
    return a;
}

// The template bodies are in this source file, so code elsewhere can link only to the types listed
// here. Another element type would need more than new lines: store and matrix_capsule treat
// whatever is not cdouble as real.
template MatrixX<double> load<double>(const py::array&, const std::string&);
template MatrixX<cdouble> load<cdouble>(const py::array&, const std::string&);
template void store<double>(const MatrixX<double>&, py::array&, const std::string&);
template void store<cdouble>(const MatrixX<cdouble>&, py::array&, const std::string&);
template py::array fresh<double>(const MatrixX<double>&);
template py::array fresh<cdouble>(const MatrixX<cdouble>&);
template py::array adopt<double>(MatrixX<double>&&);
template py::array adopt<cdouble>(MatrixX<cdouble>&&);
template const MatrixX<double>* adopted<double>(const py::array&);
template const MatrixX<cdouble>* adopted<cdouble>(const py::array&);
template LayeredMatrix<double> load_chains<double>(const LayeredRefs&, bool);
template LayeredMatrix<cdouble> load_chains<cdouble>(const LayeredRefs&, bool);
template LayeredMatrix<double> load_layered<double>(const LayeredRefs&);
template LayeredMatrix<cdouble> load_layered<cdouble>(const LayeredRefs&);

}  // namespace kovra::lb

namespace kovra::lb {

// Decides by type and not by value, so 1+0j is Complex. Python booleans are integers and count as
// Real. numpy scalars that are not Python number types, and 0-d arrays, are judged by their dtype.
Kind scalar_kind(py::handle c, const std::string& what) {
    if (PyComplex_Check(c.ptr())) return Kind::Complex;
    if (PyFloat_Check(c.ptr()) || PyLong_Check(c.ptr())) return Kind::Real;
    if (py::hasattr(c, "dtype") && py::hasattr(c, "ndim") && py::cast<int>(c.attr("ndim")) == 0) {
        const char k = py::cast<py::dtype>(c.attr("dtype")).kind();
        if (k == 'c') return Kind::Complex;
        if (k == 'f' || k == 'i' || k == 'u' || k == 'b') return Kind::Real;
    }
    raise_type_error(what + ": expected a real or complex number, got " +
                     std::string(py::str(py::type::handle_of(c).attr("__name__"))));
}

namespace {
using RowMajorC = Eigen::Matrix<cdouble, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMajorR = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// Call f with a read-only view of a as float64 or complex128 (converted once if needed).
template <class F>
void with_view(const py::array& a, const std::string& what, F&& f) {
    // f is compiled for both element types, though only one call runs, so callers pass generic
    // lambdas. A converted copy lives only until f returns, and the view must not be kept beyond
    // that.
    const Kind k = kind_of(a, what);
    if (k == Kind::Complex) {
        auto src = a.dtype().equal(py::dtype::of<cdouble>()) && a.strides(0) >= 0 && a.strides(1) >= 0
                       ? py::array(a)
                       : py::array(kovra::py::to_array<py::array_t<cdouble, py::array::forcecast | py::array::c_style>>(a));
        f(kovra::py::matrix_view<cdouble>(src, what));
    } else {
        auto src = a.dtype().equal(py::dtype::of<double>()) && a.strides(0) >= 0 && a.strides(1) >= 0
                       ? py::array(a)
                       : py::array(kovra::py::to_array<py::array_t<double, py::array::forcecast | py::array::c_style>>(a));
        f(kovra::py::matrix_view<double>(src, what));
    }
}
}  // namespace

namespace {
// c x by components: std::complex's product checks for inf and NaN at every element
// (the compiler's generic-architecture code cannot vectorise it).
inline cdouble times(cdouble c, double x) { return {c.real() * x, c.imag() * x}; }
// (1+2i)(3+4i) gives 3 - 8 = -5 and 4 + 6 = 10. Without the library's special handling, an
// infinite factor can produce NaN components where std::complex would return an infinity.
inline cdouble times(cdouble c, cdouble x) {
    return {c.real() * x.real() - c.imag() * x.imag(), c.real() * x.imag() + c.imag() * x.real()};
}

/// m = k1 v1 + k2 v2 for views of any strides, element by element in m's column order.
template <class V1, class V2>
void combine_into(cdouble k1, const V1& v1, cdouble k2, const V2& v2, MatrixX<cdouble>& m) {
    for (Index j = 0; j < m.cols(); ++j)
        for (Index i = 0; i < m.rows(); ++i) {
            const cdouble x = times(k1, v1(i, j)), y = times(k2, v2(i, j));
            m(i, j) = {x.real() + y.real(), x.imag() + y.imag()};
        }
}

/// A column-ordered array of exactly T (read as one flat run of numbers in column order).
template <class T>
bool fortran(const py::array& a) {
    // A contiguous array with a single row or column carries both order flags in numpy, so it
    // qualifies even when it was created in C order.
    return a.dtype().equal(py::dtype::of<T>()) && (a.flags() & py::array::f_style) != 0;
}
}  // namespace

// Returns a new array c1 * a1 + c2 * a2. The result is complex as soon as one scalar or operand
// is, or when complex_result asks for it. Complex results are column-ordered and recognised by
// adopted; real ones are ordinary row-ordered arrays.
py::array lincomb(py::handle c1, const py::array& a1, py::handle c2, const py::array& a2, const std::string& what,
                  bool complex_result) {
    if (a1.shape(0) != a2.shape(0) || a1.shape(1) != a2.shape(1))
        raise_value_error(what + ": operands of shapes (" + std::to_string(a1.shape(0)) + ", " +
                          std::to_string(a1.shape(1)) + ") and (" + std::to_string(a2.shape(0)) + ", " +
                          std::to_string(a2.shape(1)) + ") cannot be combined");
    const bool complex = complex_result || scalar_kind(c1, what) == Kind::Complex ||
                         scalar_kind(c2, what) == Kind::Complex || kind_of(a1, what) == Kind::Complex ||
                         kind_of(a2, what) == Kind::Complex;
    const Index r = a1.shape(0), c = a1.shape(1);
    if (complex) {
        // The result is column-ordered and owned by a matrix that the layered solves read
        // without a copy (`adopted`).
        const cdouble k1 = py::cast<cdouble>(c1), k2 = py::cast<cdouble>(c2);
        MatrixX<cdouble> m(r, c);
        const Index n = r * c;
        // Both operands and m are column-ordered, so flat position i + j * r is the same element
        // in all three and the shape can be ignored.
        if (fortran<double>(a1) && fortran<double>(a2)) {
            // the containers' own blocks: one flat pass
            Eigen::Map<Eigen::ArrayXcd> o(m.data(), n);
            Eigen::Map<const Eigen::ArrayXd> x(static_cast<const double*>(a1.data()), n);
            Eigen::Map<const Eigen::ArrayXd> y(static_cast<const double*>(a2.data()), n);
            // Real operands need just two real products per component. With k1 = 2+1i, x = 3, k2 =
            // -1 and y = 4, the real part is 6 - 4 = 2 and the imaginary part 3 + 0 = 3.
            o.real() = k1.real() * x + k2.real() * y;
            o.imag() = k1.imag() * x + k2.imag() * y;
        } else if (fortran<cdouble>(a1) && fortran<cdouble>(a2)) {
            Eigen::Map<Eigen::ArrayXcd> o(m.data(), n);
            Eigen::Map<const Eigen::ArrayXcd> x(static_cast<const cdouble*>(a1.data()), n);
            Eigen::Map<const Eigen::ArrayXcd> y(static_cast<const cdouble*>(a2.data()), n);
            o = k1 * x + k2 * y;
        } else {
            with_view(a1, what, [&](const auto& v1) {
                with_view(a2, what, [&](const auto& v2) { combine_into(k1, v1, k2, v2, m); });
            });
        }
        return adopt(std::move(m));
    }
    const double k1 = py::cast<double>(c1), k2 = py::cast<double>(c2);
    py::array_t<double> out({r, c});
    Eigen::Map<RowMajorR> o(out.mutable_data(), r, c);
    with_view(a1, what, [&](const auto& v1) {
        with_view(a2, what, [&](const auto& v2) {
            // Both operands are real by now, but the nested lambdas are compiled for the complex
            // views too. The compile-time test removes the assignment there, because a complex
            // expression cannot be assigned to a real map.
            if constexpr (std::is_same_v<typename std::decay_t<decltype(v1)>::Scalar, double> &&
                          std::is_same_v<typename std::decay_t<decltype(v2)>::Scalar, double>)
                o = k1 * v1 + k2 * v2;
        });
    });
    return out;
}

// Computes target += sign * other in the target's own memory. The shape, writeability and kind
// checks come before the first write; adding complex values to a real target is refused.
void add_in_place(py::array& target, const py::array& other, double sign, const std::string& what) {
    check_shape(other, target.shape(0), target.shape(1), what);
    check_writeable(target, what);
    const Kind ko = kind_of(other, what);
    if (!can_hold(target, ko))
        raise_type_error(what + ": cannot add " + std::string(ko == Kind::Complex ? "complex" : "real") +
                         " values into an array of dtype " +
                         std::string(py::str(target.dtype())));
    const bool direct_c = target.dtype().equal(py::dtype::of<cdouble>());
    const bool direct_r = target.dtype().equal(py::dtype::of<double>());
    if ((direct_c || direct_r) && target.strides(0) >= 0 && target.strides(1) >= 0) {
        if (direct_c) {
            auto t = kovra::py::mutable_matrix_view<cdouble>(target, what);
            // Eigen does not mix scalar types in +=, so a real operand is cast to complex first.
            with_view(other, what, [&](const auto& v) { t += sign * v.template cast<cdouble>(); });
        } else {
            auto t = kovra::py::mutable_matrix_view<double>(target, what);
            with_view(other, what, [&](const auto& v) {
                if constexpr (std::is_same_v<typename std::decay_t<decltype(v)>::Scalar, double>) t += sign * v;
            });
        }
        return;
    }
    // Reached for other widths such as complex64 or float32, and for negative strides. The sum is
    // formed in full precision on copies, and store then converts it back to the target's type.
    if (kind_of(target, what) == Kind::Complex || ko == Kind::Complex) {
        MatrixX<cdouble> t = load<cdouble>(target, what);
        t += sign * load<cdouble>(other, what);
        store(t, target, what);
    } else {
        MatrixX<double> t = load<double>(target, what);
        t += sign * load<double>(other, what);
        store(t, target, what);
    }
}

}  // namespace kovra::lb

namespace kovra::lb {

// Times the inversion routes on the same matrix and records the fastest in self.inv_method; the
// inverses themselves are dropped. `extra` is skipped only for a null handle, so a Python None
// would be called. Its time is printed but takes no part in the choice.
void compare_inversions(py::handle self, py::handle dense, py::handle block_route, py::handle extra) {
    auto& g = globals();
    py::object timer = g.timer();
    timer.attr("start")("full_numpy");
    g.np.attr("linalg").attr("inv")(dense);
    timer.attr("stop")("full_numpy");
    timer.attr("start")("full_lapack");
    g.inverse_general(dense);
    timer.attr("stop")("full_lapack");
    timer.attr("start")("sparse_lapack");
    block_route();
    timer.attr("stop")("sparse_lapack");
    if (extra) {
        timer.attr("start")("sparse_lapack_ne");
        extra();
        timer.attr("stop")("sparse_lapack_ne");
    }
    py::list methods, times;
    for (const char* name : {"full_numpy", "full_lapack", "sparse_lapack"}) methods.append(name);
    py::object table = timer.attr("timers");
    for (auto name : methods) {
        // The timer's table is keyed by tuples, so the name is wrapped in one; it must match the
        // label given to start and stop above.
        py::object t = table[py::make_tuple(name)];
        py::print(name, t);
        times.append(t);
    }
    py::object mintime = g.np.attr("min")(times);
    // times was filled in the order of methods, so the position of the minimum is also the
    // position of the name: 2.0, 0.8 and 0.5 give position 2, "sparse_lapack". On a tie argmin
    // takes the earlier one.
    self.attr("inv_method") = methods[g.np.attr("argmin")(times)];
    py::print("mintime", mintime);
    if (extra) py::print("sparse_lapack_ne", table[py::make_tuple("sparse_lapack_ne")]);
}

}  // namespace kovra::lb
