#pragma once
/** Shared helpers of the layer_blocks bindings: checks that raise the exceptions the
 *  module promises, numpy <-> Eigen copies, index vectors and the gathering of a
 *  layered matrix's blocks from its Python state. */
#include "core/block_tridiagonal.hpp"
#include "pyutil/pyutil.hpp"
#include "pyutil/released_solve.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kovra::lb {

namespace py = pybind11;
using Index = py::ssize_t;

/// Module-level objects looked up once at load (borrowed from the module dict).
struct Globals {
    py::handle module, np, copy_module, dot, timer, inverse_general, get_matrix_index, collect_lead_mat, tp_mat_ws;
    py::handle block_matrix, tp_layer_blocks, cp_layer_blocks;
    py::handle complex_type;  // builtins.complex
};
Globals& globals();

// ---- exceptions -----------------------------------------------------------------
/// AssertionError without a message, as the module's invariant checks raise it.
[[noreturn]] void raise_assertion();
inline void require(bool ok) {
    if (!ok) raise_assertion();
}
[[noreturn]] void raise_index_error(const std::string& msg);
[[noreturn]] void raise_type_error(const std::string& msg);
[[noreturn]] void raise_value_error(const std::string& msg);
[[noreturn]] void raise_runtime_error(const std::string& msg);

/// Python's truth of an object (false where asking raises).
using kovra::py::truthy;

// ---- element types --------------------------------------------------------------
/// tag == dtype with the interpreter's equality (numpy's rules for dtypes).
bool equal(py::handle a, py::handle b);
/// The tag names double-precision complex (`complex`, "complex128", numpy's type).
bool tag_is_complex(py::handle tag);
/// numpy.dtype(tag); TypeError when it names no element type.
py::dtype dtype_of_tag(py::handle tag);

enum class Kind { Real, Complex };
/// The numeric kind an array computes in: complex for any complex dtype, real for
/// any other numeric dtype; TypeError for non-numeric arrays.
Kind kind_of(const py::array& a, const std::string& what);

// ---- arrays ---------------------------------------------------------------------
/// obj.mat as a numpy array (AttributeError when the block has none; TypeError when
/// it is no 2-D numpy array).
py::array block_array(py::handle block, const std::string& what);
/// A 2-D numpy array (no conversion of other objects).
py::array as_matrix(py::handle obj, const std::string& what);
void check_shape(const py::array& a, Index rows, Index cols, const std::string& what);

/// A copy of a 2-D numeric array as an Eigen matrix of T (any memory order, any numeric
/// dtype that T can hold; complex into real raises TypeError).
template <class T>
MatrixX<T> load(const py::array& a, const std::string& what);
/// Write m into the existing array a (shapes must agree; a must be writeable and able
/// to hold T: complex values into a real array raise TypeError).
template <class T>
void store(const MatrixX<T>& m, py::array& a, const std::string& what);
/// Whether `a` can receive values of kind k in place.
bool can_hold(const py::array& a, Kind k);
/// A new C-ordered numpy array holding m.
template <class T>
py::array fresh(const MatrixX<T>& m);
/// A numpy array (Fortran-ordered) that takes m's storage over: no copy.
template <class T>
py::array adopt(MatrixX<T>&& m);
/// The matrix whose storage the array `a` is, when `a` is an array made by `adopt` for
/// T, whole and unchanged in shape; nullptr otherwise.
template <class T>
const MatrixX<T>* adopted(const py::array& a);

// ---- index vectors --------------------------------------------------------------
using IndexVec = std::vector<Index>;
/// A 1-D integer index array as a vector; IndexError for non-integer arrays.
IndexVec index_vector(py::handle idx, const std::string& what);
/// IndexError unless every entry lies in [0, n).
void check_bounds(const IndexVec& v, Index n, const std::string& what);

/// dst[a, b] = src[rows[a], cols[b]] (same dtype, any strides).
void gather(const py::array& src, const IndexVec& rows, const IndexVec& cols, py::array& dst);
/// dst[rows[a], cols[b]] = block[a, b] (same dtype, any strides).
void scatter(const py::array& block, py::array& dst, const IndexVec& rows, const IndexVec& cols);
/// `block` in the dtype of `like`, converting by numpy's same-kind rule (TypeError otherwise).
py::array cast_like(const py::array& block, const py::dtype& dt, const std::string& what);
/// An existing 2-D writeable array, or ValueError.
void check_writeable(const py::array& a, const std::string& what);

// ---- arithmetic on blocks ---------------------------------------------------------
/// Numeric kind of a coefficient (TypeError when it is no number).
Kind scalar_kind(py::handle c, const std::string& what);
/// A new C-ordered array c1·a1 + c2·a2 (same shapes), complex when any factor is complex
/// or when `complex_result` asks for it (a block tagged complex).
py::array lincomb(py::handle c1, const py::array& a1, py::handle c2, const py::array& a2, const std::string& what,
                  bool complex_result = false);
/// target += sign·other in place (same shapes; complex into a real target raises TypeError).
void add_in_place(py::array& target, const py::array& other, double sign, const std::string& what);

// ---- timing comparisons ---------------------------------------------------------
/// Time `inverse` of the dense matrix with numpy ("full_numpy") and the package's
/// dense inversion ("full_lapack"), then `block_route` ("sparse_lapack"), print the
/// three times and the smallest ("mintime") and record the fastest in self.inv_method.
/// A given `extra` route is timed last as "sparse_lapack_ne", takes no part in the
/// choice and is printed after "mintime". Nothing is printed or set when a route fails.
void compare_inversions(py::handle self, py::handle dense, py::handle block_route, py::handle extra = py::handle());

// ---- blocks and layered matrices ------------------------------------------------
/// A new Block_Matrix holding `arr` itself as its `mat` (no copy).
py::object new_block(py::handle tag, py::handle arr);
/// A new Block_Matrix without `mat`.
py::object new_empty_block(py::handle tag);

/// The Python blocks of a layered matrix's central region and real layers.
struct LayeredRefs {
    py::object mol;
    std::vector<std::vector<py::object>> diag, upc, dwnc;
    std::vector<std::size_t> layers;  ///< real layers per lead (>= 1)
    py::array mol_arr;
    std::vector<std::vector<py::array>> diag_arr, upc_arr, dwnc_arr;
    Kind kind = Kind::Real;
    /// With `entries` read: per block, the entries of a block not formed yet (None for a
    /// formed one), whose array above is then a stand-in of its shape holding no memory.
    py::object mol_ent = py::none();
    std::vector<std::vector<py::object>> diag_ent, upc_ent, dwnc_ent;
};
/// Read the blocks of the real layers; checks that every lead has a layer, that every
/// slot holds a block with an array and that the block shapes chain. With `entries`, a
/// block that holds only its entries (the model calculator's blocks, formed when read:
/// `_entries`, (rows, cols, dtype, r, c, values or None)) is not formed: its entries are
/// kept beside a stand-in array (for solves that read the blocks where they are held,
/// split_problem.hpp's Sources).
LayeredRefs collect_layered(py::handle self, bool entries = false);
/// The chains' blocks without the central one (read by the central layers' split); every
/// lead's first couplings too when `first_couplings` is false: they are left empty.
template <class T>
LayeredMatrix<T> load_chains(const LayeredRefs& refs, bool first_couplings = true);
/// The whole matrix's blocks.
template <class T>
LayeredMatrix<T> load_layered(const LayeredRefs& refs);

/// lead_nlayer[i] as integers.
std::vector<std::size_t> lead_nlayer(py::handle self, const char* attr = "lead_nlayer");

using kovra::py::solve_released;

extern template MatrixX<double> load<double>(const py::array&, const std::string&);
extern template MatrixX<cdouble> load<cdouble>(const py::array&, const std::string&);
extern template void store<double>(const MatrixX<double>&, py::array&, const std::string&);
extern template void store<cdouble>(const MatrixX<cdouble>&, py::array&, const std::string&);
extern template py::array fresh<double>(const MatrixX<double>&);
extern template py::array fresh<cdouble>(const MatrixX<cdouble>&);
extern template py::array adopt<double>(MatrixX<double>&&);
extern template py::array adopt<cdouble>(MatrixX<cdouble>&&);
extern template const MatrixX<double>* adopted<double>(const py::array&);
extern template const MatrixX<cdouble>* adopted<cdouble>(const py::array&);
extern template LayeredMatrix<double> load_chains<double>(const LayeredRefs&, bool);
extern template LayeredMatrix<cdouble> load_chains<cdouble>(const LayeredRefs&, bool);
extern template LayeredMatrix<double> load_layered<double>(const LayeredRefs&);
extern template LayeredMatrix<cdouble> load_layered<cdouble>(const LayeredRefs&);

// ---- class definitions (one per source file) ------------------------------------
void define_block_hsd(py::module_& m);
void define_block_matrix(py::module_& m);
void define_tp_sparse_pm(py::module_& m);
void define_tp_sparse_hsd(py::module_& m);
void define_tp_layer_blocks(py::module_& m);
void define_cp_sparse_hsd(py::module_& m);
void define_cp_layer_blocks(py::module_& m);
void define_banded_sparse_hsd(py::module_& m);

}  // namespace kovra::lb
