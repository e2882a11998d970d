#pragma once
/** Double-double arithmetic: a number as hi + lo with |lo| <= ulp(hi) / 2 (some 32
 *  significant digits), for the few sums and products where a lead's special energies
 *  need more than double precision (E0's Rayleigh quotient, the bands within rounding of
 *  an energy beside it). */
#include "core/types.hpp"

#include <cmath>
#include <vector>

namespace kovra::dd {

using Index = Eigen::Index;

/// hi + lo with |lo| <= ulp(hi) / 2.
struct DD {
    double hi = 0.0, lo = 0.0;
};

inline DD quick_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

inline DD two_sum(double a, double b) {
    const double s = a + b, bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

inline DD operator+(DD a, DD b) {
    DD s = two_sum(a.hi, b.hi);
    s.lo += a.lo + b.lo;
    return quick_two_sum(s.hi, s.lo);
}

inline DD operator-(DD a) { return {-a.hi, -a.lo}; }

inline DD product(double a, double b) {
    const double p = a * b;
    return {p, std::fma(a, b, -p)};
}

inline DD operator*(DD a, DD b) {
    DD p = product(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return quick_two_sum(p.hi, p.lo);
}

inline DD operator/(DD a, DD b) {
    const double q1 = a.hi / b.hi;
    DD r = a + -(b * DD{q1, 0.0});
    const double q2 = r.hi / b.hi;
    r = r + -(b * DD{q2, 0.0});
    const double q3 = r.hi / b.hi;
    return quick_two_sum(q1, q2) + DD{q3, 0.0};
}

/// A complex number in double-double parts.
struct CDD {
    DD re, im;
};

inline CDD operator+(const CDD& a, const CDD& b) { return {a.re + b.re, a.im + b.im}; }

inline CDD operator-(const CDD& a) { return {-a.re, -a.im}; }

inline CDD operator*(const CDD& a, const CDD& b) {
    return {a.re * b.re + -(a.im * b.im), a.re * b.im + a.im * b.re};
}

inline CDD operator*(const CDD& a, DD b) { return {a.re * b, a.im * b}; }

inline CDD operator/(const CDD& a, const CDD& b) {
    const DD norm = b.re * b.re + b.im * b.im;
    return {(a.re * b.re + a.im * b.im) / norm, (a.im * b.re + -(a.re * b.im)) / norm};
}

inline CDD conj(const CDD& a) { return {a.re, -a.im}; }

inline CDD from(cdouble a) { return {{a.real(), 0.0}, {a.imag(), 0.0}}; }

inline cdouble rounded(const CDD& a) { return {a.re.hi + a.re.lo, a.im.hi + a.im.lo}; }

/// The square root (principal branch) to double-double: the double one and a Newton step.
inline CDD sqrt(const CDD& z) {
    const cdouble w0 = std::sqrt(rounded(z));
    if (w0 == 0.0) return {};
    const CDD w = from(w0);
    // w0 + (z - w0^2) / (2 w0)
    const CDD rest = (z + -(w * w)) / from(2.0 * w0);
    return w + rest;
}

/// conj(a) b, exactly to double-double.
inline CDD conj_times(cdouble a, const CDD& b) {
    const DD ar{a.real(), 0.0}, ai{a.imag(), 0.0};
    return {ar * b.re + ai * b.im, ar * b.im + -(ai * b.re)};
}

/// (m u)_i in double-double, for each row i.
inline std::vector<CDD> times(const MatrixXc& m, const VectorXc& u) {
    std::vector<CDD> out(static_cast<std::size_t>(m.rows()));
    for (Index i = 0; i < m.rows(); ++i) {
        CDD acc;
        for (Index j = 0; j < m.cols(); ++j) {
            const cdouble a = m(i, j), b = u(j);
            acc.re = acc.re + product(a.real(), b.real()) + -product(a.imag(), b.imag());
            acc.im = acc.im + product(a.real(), b.imag()) + product(a.imag(), b.real());
        }
        out[static_cast<std::size_t>(i)] = acc;
    }
    return out;
}

/// left^H m right in double-double.
inline CDD bilinear_form(const MatrixXc& m, const VectorXc& left, const VectorXc& right) {
    const std::vector<CDD> mr = times(m, right);
    CDD acc;
    for (Index i = 0; i < left.size(); ++i) acc = acc + conj_times(left(i), mr[static_cast<std::size_t>(i)]);
    return acc;
}

}  // namespace kovra::dd
