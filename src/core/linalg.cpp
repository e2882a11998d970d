#include "core/linalg.hpp"

#include "core/pivot_watch.hpp"

#include <Eigen/LU>
#include <lapacke.h>

#include <vector>

namespace kovra {
namespace {

lapack_int getrf(MatrixX<double>& a, std::vector<lapack_int>& ipiv) {
    return LAPACKE_dgetrf(LAPACK_COL_MAJOR, a.rows(), a.cols(), a.data(), a.outerStride(), ipiv.data());
}
lapack_int getrf(MatrixX<cdouble>& a, std::vector<lapack_int>& ipiv) {
    return LAPACKE_zgetrf(LAPACK_COL_MAJOR, a.rows(), a.cols(), reinterpret_cast<lapack_complex_double*>(a.data()),
                          a.outerStride(), ipiv.data());
}
lapack_int getri(MatrixX<double>& a, std::vector<lapack_int>& ipiv) {
    return LAPACKE_dgetri(LAPACK_COL_MAJOR, a.rows(), a.data(), a.outerStride(), ipiv.data());
}
lapack_int getri(MatrixX<cdouble>& a, std::vector<lapack_int>& ipiv) {
    return LAPACKE_zgetri(LAPACK_COL_MAJOR, a.rows(), reinterpret_cast<lapack_complex_double*>(a.data()),
                          a.outerStride(), ipiv.data());
}
lapack_int getrs(MatrixX<double>& a, std::vector<lapack_int>& ipiv, MatrixX<double>& b) {
    return LAPACKE_dgetrs(LAPACK_COL_MAJOR, 'N', a.rows(), b.cols(), a.data(), a.outerStride(), ipiv.data(),
                          b.data(), b.outerStride());
}
lapack_int getrs(MatrixX<cdouble>& a, std::vector<lapack_int>& ipiv, MatrixX<cdouble>& b) {
    return LAPACKE_zgetrs(LAPACK_COL_MAJOR, 'N', a.rows(), b.cols(),
                          reinterpret_cast<lapack_complex_double*>(a.data()), a.outerStride(), ipiv.data(),
                          reinterpret_cast<lapack_complex_double*>(b.data()), b.outerStride());
}

template <class T>
bool has_zero_pivot(const MatrixX<T>& lu) {
    for (Eigen::Index i = 0; i < lu.rows(); ++i)
        if (lu(i, i) == T(0)) return true;
    return false;
}

}  // namespace

template <class T>
bool invert_in_place(MatrixX<T>& a) {
    eigen_assert(a.rows() == a.cols());
    if (a.rows() == 0) return true;
    if (a.rows() < lapack_crossover) {
        Eigen::PartialPivLU<MatrixX<T>> lu(a);
        if (has_zero_pivot<T>(lu.matrixLU())) return false;
        PivotWatch::note_lu<T>(lu.matrixLU());
        a = lu.inverse();
        return true;
    }
    std::vector<lapack_int> ipiv(a.rows());
    if (getrf(a, ipiv) != 0) return false;
    PivotWatch::note_lu(a);
    return getri(a, ipiv) == 0;
}

template <class T>
bool solve_in_place(MatrixX<T>& a, MatrixX<T>& b) {
    eigen_assert(a.rows() == a.cols() && b.rows() == a.rows());
    if (a.rows() == 0) return true;
    if (a.rows() < lapack_crossover) {
        Eigen::PartialPivLU<MatrixX<T>> lu(a);
        if (has_zero_pivot<T>(lu.matrixLU())) return false;
        PivotWatch::note_lu<T>(lu.matrixLU());
        b = lu.solve(b);
        return true;
    }
    std::vector<lapack_int> ipiv(a.rows());
    if (getrf(a, ipiv) != 0) return false;
    PivotWatch::note_lu(a);
    return getrs(a, ipiv, b) == 0;
}

template bool invert_in_place<double>(MatrixX<double>&);
template bool invert_in_place<cdouble>(MatrixX<cdouble>&);
template bool solve_in_place<double>(MatrixX<double>&, MatrixX<double>&);
template bool solve_in_place<cdouble>(MatrixX<cdouble>&, MatrixX<cdouble>&);

}  // namespace kovra
