// Block_Matrix: one dense block of a layered matrix, with its element-type tag.
#include "central.hpp"
#include "common.hpp"

namespace kovra::lb {
namespace {

// Shared write path of init, reset and reset_from_others. The values go into the array already
// bound as mat, so its address and shape stay the same and other holders of it see the new
// content. The shape must match exactly and the array must be writeable before any element is
// written.
void copy_values(py::object self, py::handle mat_obj, const char* what) {
    py::array src = as_matrix(mat_obj, what);
    py::array dst = block_array(self, "mat");
    note_refill(dst.data());
    check_shape(src, dst.shape(0), dst.shape(1), what);
    check_writeable(dst, "mat");
    if (dst.dtype().equal(src.dtype())) {
        // Identity index lists make gather copy the whole matrix: a 2 by 3 source gives rows 0, 1
        // and cols 0, 1, 2.
        IndexVec rows(src.shape(0)), cols(src.shape(1));
        for (Index i = 0; i < src.shape(0); ++i) rows[i] = i;
        for (Index j = 0; j < src.shape(1); ++j) cols[j] = j;
        gather(src, rows, cols, dst);
    } else {
        // Assignment through the ellipsis writes into the elements of dst; assigning to dst itself
        // would only rebind the local handle and leave the block unchanged.
        dst[py::ellipsis()] = cast_like(src, dst.dtype(), what);
    }
}

// The tag is stored even when mat is None, and the block then has no mat attribute. Otherwise the
// tag must equal the element type of the given matrix, whose values are copied into an array of
// the block's own.
void init(py::object self, py::object dtype, py::object mat) {
    self.attr("dtype") = dtype;
    if (mat.is_none()) return;
    py::array src = as_matrix(mat, "Block_Matrix: mat");
    require(equal(dtype, src.dtype()));
    py::array own(src.dtype(), {src.shape(0), src.shape(1)});
    // Bound before the copy because copy_values looks its target up as self.mat; the new array
    // holds no defined values until then.
    self.attr("mat") = own;
    copy_values(self, src, "Block_Matrix: mat");
}

void reset(py::object self, py::object mat) {
    py::array src = as_matrix(mat, "reset: mat");
    require(equal(self.attr("dtype"), src.dtype()));
    copy_values(self, src, "reset: mat");
}

// The combination is complete before copy_values starts to write, and its shape must equal that of
// the existing mat.
void reset_from_others(py::object self, py::object b1, py::object b2, py::object c1, py::object c2) {
    require(tag_is_complex(self.attr("dtype")));
    py::array a1 = block_array(b1, "bds_mm1.mat"), a2 = block_array(b2, "bds_mm2.mat");
    py::array combined = lincomb(c1, a1, c2, a2, "reset_from_others");
    copy_values(self, combined, "reset_from_others");
}

// The tag alone is tested here, not the element type of either array. The update bypasses
// copy_values, so it has to call note_refill itself.
void reset_minus(py::object self, py::object bm) {
    require(tag_is_complex(self.attr("dtype")));
    py::array other = block_array(bm, "bm.mat");
    py::array target = block_array(self, "mat");
    note_refill(target.data());
    add_in_place(target, other, -1.0, "reset_minus");
}

void reset_plus(py::object self, py::object bm) {
    require(tag_is_complex(self.attr("dtype")));
    py::array other = block_array(bm, "bm.mat");
    py::array target = block_array(self, "mat");
    note_refill(target.data());
    add_in_place(target, other, 1.0, "reset_plus");
}

// A name other than 'dagger' returns silently with the block unchanged. Holders of the old array
// keep the old values, and the shape turns with the transpose: after a 2 by 3 block is reformed,
// reset takes only a 3 by 2 matrix. The dtype tag is left as it was.
void reform(py::object self, py::object name) {
    if (!equal(name, py::str("dagger"))) return;
    py::array a = block_array(self, "mat");
    if (a.dtype().equal(py::dtype::of<cdouble>())) {
        MatrixX<cdouble> m = load<cdouble>(a, "mat");
        self.attr("mat") = fresh<cdouble>(m.adjoint());
    } else if (a.dtype().equal(py::dtype::of<double>())) {
        MatrixX<double> m = load<double>(a, "mat");
        self.attr("mat") = fresh<double>(m.transpose());
    } else {
        // Element types other than double and complex double, such as single precision, go through
        // numpy and keep their precision.
        self.attr("mat") = globals().np.attr("conjugate")(a.attr("T"));
    }
}

// The inversion overwrites m, a matrix loaded from the block, so mat itself keeps its values.
// Element types without a branch here are handed to numpy, which does its own shape and
// singularity checks.
py::object inv(py::object self) {
    py::array a = block_array(self, "mat");
    const bool c = a.dtype().equal(py::dtype::of<cdouble>());
    if (!c && !a.dtype().equal(py::dtype::of<double>())) return globals().np.attr("linalg").attr("inv")(a);
    if (a.shape(0) != a.shape(1)) kovra::py::raise_linalg_error("Last 2 dimensions of the array must be square");
    if (c) {
        MatrixX<cdouble> m = load<cdouble>(a, "mat");
        bool ok;
        {
            // Only the work on m, which is C++ memory, runs without the GIL. Raising the Python
            // error and building the result array need it again, so ok carries the outcome out of
            // this scope.
            py::gil_scoped_release nogil;
            ok = invert_in_place(m);
        }
        if (!ok) kovra::py::raise_linalg_error("Singular matrix");
        return fresh(m);
    }
    MatrixX<double> m = load<double>(a, "mat");
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = invert_in_place(m);
    }
    if (!ok) kovra::py::raise_linalg_error("Singular matrix");
    return fresh(m);
}

void test_inv_speed(py::object self) {
    // The comparison gets a copy, so work done in full_mat cannot change the block.
    py::object full_mat = self.attr("mat").attr("copy")();
    compare_inversions(self, full_mat, self.attr("inv"));
}

}  // namespace

void define_block_matrix(py::module_& m) {
    using kovra::py::add_method;
    py::object cls = kovra::py::make_class(m, "Block_Matrix", py::tuple(), py::dict(), R"doc(
One dense block of a layered matrix.

Attributes
----------
dtype
    Element-type tag given at construction (stored unchanged; a tag only).
mat : ndarray, shape (rows, cols)
    The block's array; absent on a block made without one.

The update operations (`reset`, `reset_from_others`, `reset_minus`, `reset_plus`)
write into the existing array, so every holder of it sees the new values; `reform`
binds a new array. Element-type checks raise AssertionError; arrays of another shape
raise ValueError.
)doc");
    add_method(cls, "__init__", &init, py::arg("dtype"), py::arg("mat") = py::none());
    add_method(cls, "reset", &reset, py::arg("mat"), "Copy `mat` (tagged element type, same shape) into the block.");
    add_method(cls, "reset_from_others", &reset_from_others, py::arg("bds_mm1"), py::arg("bds_mm2"), py::arg("c1"),
               py::arg("c2"), "Write c1·bds_mm1.mat + c2·bds_mm2.mat into the block (tag must be complex).");
    add_method(cls, "reset_minus", &reset_minus, py::arg("bm"), "Subtract bm.mat in place (tag must be complex).");
    add_method(cls, "reset_plus", &reset_plus, py::arg("bm"), "Add bm.mat in place (tag must be complex).");
    add_method(cls, "reform", &reform, py::arg("name"),
               "With name 'dagger', bind mat to a new array holding its conjugate transpose.");
    add_method(cls, "test_inv_speed", &test_inv_speed,
               "Time three dense inversions of the block, print them and record the fastest in inv_method.");
    add_method(cls, "inv", &inv, "The inverse of mat as a new array (numpy.linalg.LinAlgError when singular).");
    globals().block_matrix = cls;
}

}  // namespace kovra::lb
