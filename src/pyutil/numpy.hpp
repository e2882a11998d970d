#pragma once
/** Views of numpy arrays as Eigen matrices, and the checks that make them safe.
 *
 * Every view checks dtype, dimension and strides before it exists, so no binding
 * touches memory that the array does not own. Views keep the array's own memory
 * order (C or Fortran or strided); nothing is copied unless a conversion is asked for.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <Eigen/Core>

#include <complex>
#include <string>

namespace kovra::py {

using cdouble = std::complex<double>;

template <class T>
using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
using DynStride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
template <class T>
using MatrixView = Eigen::Map<Matrix<T>, Eigen::Unaligned, DynStride>;
template <class T>
using ConstMatrixView = Eigen::Map<const Matrix<T>, Eigen::Unaligned, DynStride>;

/// Name used in error messages ("float64", "complex128", ...).
std::string dtype_name(const pybind11::array& a);

/// True when the array holds complex numbers.
bool is_complex(const pybind11::array& a);

/// Raise ValueError(what + ": expected ...") unless `a` is 2-D with the given shape
/// (a negative extent accepts any length).
void check_matrix_shape(const pybind11::array& a, pybind11::ssize_t rows, pybind11::ssize_t cols,
                        const std::string& what);

/// `obj` as the array type A (pybind11::array, or array_t<T, flags> converted once when
/// its dtype or layout differ). A failed conversion raises its own error (TypeError,
/// ValueError ...); A::ensure would clear that error and hand back a null array.
template <class A = pybind11::array>
A to_array(pybind11::handle obj) {
    return A(pybind11::reinterpret_borrow<pybind11::object>(obj));
}

/// The array converted once to dtype T (no copy when it already is), any memory order.
/// What cannot be converted raises numpy's own error (array_t::ensure would clear it).
template <class T>
pybind11::array_t<T> as_array(pybind11::handle obj) {
    return to_array<pybind11::array_t<T>>(obj);
}

namespace detail {
template <class T>
DynStride element_strides(const pybind11::array& a, const std::string& what) {
    const auto item = static_cast<pybind11::ssize_t>(sizeof(T));
    const pybind11::ssize_t rs = a.strides(0), cs = a.strides(1);
    if (rs % item != 0 || cs % item != 0 || rs < 0 || cs < 0)
        throw pybind11::value_error(what + ": array strides are not usable in place");
    // Eigen's column-major map: outer stride between columns, inner between rows.
    return DynStride(cs / item, rs / item);
}

template <class T>
void check_dtype(const pybind11::array& a, const std::string& what) {
    if (!a.dtype().equal(pybind11::dtype::of<T>()))
        throw pybind11::type_error(what + ": expected dtype " +
                                   std::string(pybind11::str(pybind11::dtype::of<T>())) + ", got " +
                                   dtype_name(a));
}
}  // namespace detail

/// Read-only view of a 2-D array of exactly dtype T.
template <class T>
ConstMatrixView<T> matrix_view(const pybind11::array& a, const std::string& what) {
    if (a.ndim() != 2) throw pybind11::value_error(what + ": expected a 2-D array");
    detail::check_dtype<T>(a, what);
    return ConstMatrixView<T>(static_cast<const T*>(a.data()), a.shape(0), a.shape(1),
                              detail::element_strides<T>(a, what));
}

/// Writable view of a 2-D array of exactly dtype T; refuses read-only arrays.
template <class T>
MatrixView<T> mutable_matrix_view(pybind11::array& a, const std::string& what) {
    if (a.ndim() != 2) throw pybind11::value_error(what + ": expected a 2-D array");
    detail::check_dtype<T>(a, what);
    if (!a.writeable()) throw pybind11::value_error(what + ": array is read-only");
    return MatrixView<T>(static_cast<T*>(a.mutable_data()), a.shape(0), a.shape(1),
                         detail::element_strides<T>(a, what));
}

/// New zero-filled C-ordered matrix of dtype T.
template <class T>
pybind11::array_t<T> zeros(pybind11::ssize_t rows, pybind11::ssize_t cols) {
    pybind11::array_t<T> out({rows, cols});
    std::fill_n(out.mutable_data(), rows * cols, T(0));
    return out;
}

/** New zero-filled column-ordered matrix of element type `dtype` whose memory is not
 *  touched until written: from 4 MiB on a private anonymous mapping of the system's
 *  pages, without huge pages, so that a large block filled on a sparse pattern (a
 *  central block of a device laid out in layers) costs the pages the pattern meets. A
 *  zeroed array from numpy or the heap instead gets huge pages at that size (numpy
 *  advises them), each zeroed whole the first time any entry of it is written. */
pybind11::array untouched_zeros(const pybind11::dtype& dtype, pybind11::ssize_t rows, pybind11::ssize_t cols);

/// Copy an Eigen expression into a new C-ordered numpy matrix.
template <class Derived>
pybind11::array_t<typename Derived::Scalar> to_numpy(const Eigen::MatrixBase<Derived>& m) {
    using T = typename Derived::Scalar;
    pybind11::array_t<T> out({static_cast<pybind11::ssize_t>(m.rows()),
                              static_cast<pybind11::ssize_t>(m.cols())});
    Eigen::Map<Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        out.mutable_data(), m.rows(), m.cols()) = m;
    return out;
}

}  // namespace kovra::py
