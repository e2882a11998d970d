#pragma once
/** Scalar and matrix types shared by the numerics. */
#include <Eigen/Core>

#include <complex>

namespace kovra {

using cdouble = std::complex<double>;

template <class T>
using MatrixX = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
using MatrixXc = MatrixX<cdouble>;
using MatrixXr = MatrixX<double>;
using VectorXc = Eigen::Matrix<cdouble, Eigen::Dynamic, 1>;

}  // namespace kovra
