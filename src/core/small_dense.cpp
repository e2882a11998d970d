#include "core/small_dense.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <utility>

// The kernels carry their instruction set as a function attribute: this file is built
// like every other for the generic architecture, and nothing here runs unless
// available() said yes. Complex arithmetic is written out on doubles (no library
// template is instantiated for the wider instruction set).
#define KOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace kovra::small_dense {

using Index = Eigen::Index;

bool available() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

namespace {

/// Two complex numbers (re, im, re, im) per register.
struct Wide {
    using V = __m256d;
    static constexpr Index complexes = 2;
    KOVRA_AVX2 static V load(const double* p) { return _mm256_loadu_pd(p); }
    KOVRA_AVX2 static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    KOVRA_AVX2 static V set1(double x) { return _mm256_set1_pd(x); }
    /// (-x, x) in every complex slot.
    KOVRA_AVX2 static V alternate(double x) { return _mm256_set_pd(x, -x, x, -x); }
    KOVRA_AVX2 static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
};

/// One complex number per register.
struct Narrow {
    using V = __m128d;
    static constexpr Index complexes = 1;
    KOVRA_AVX2 static V load(const double* p) { return _mm_loadu_pd(p); }
    KOVRA_AVX2 static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    KOVRA_AVX2 static V set1(double x) { return _mm_set1_pd(x); }
    KOVRA_AVX2 static V alternate(double x) { return _mm_set_pd(x, -x); }
    KOVRA_AVX2 static V fmadd(V a, V b, V c) { return _mm_fmadd_pd(a, b, c); }
};

/// x += l t on `len` complex numbers, with ls = l with real and imaginary parts swapped:
/// l t = l re(t) + ls (-im(t), im(t)).
template <class W>
KOVRA_AVX2 void axpy_step(double* x, const double* l, const double* ls, typename W::V tr, typename W::V ti) {
    W::store(x, W::fmadd(W::load(ls), ti, W::fmadd(W::load(l), tr, W::load(x))));
}

KOVRA_AVX2 void axpy(Index len, double* x, const double* l, const double* ls, double tr, double ti) {
    const Wide::V wr = Wide::set1(tr), wi = Wide::alternate(ti);
    Index i = 0;
    for (; i + 2 <= len; i += 2) axpy_step<Wide>(x + 2 * i, l + 2 * i, ls + 2 * i, wr, wi);
    if (i < len) axpy_step<Narrow>(x + 2 * i, l + 2 * i, ls + 2 * i, Narrow::set1(tr), Narrow::alternate(ti));
}

/// axpy on two columns at once (l and ls read once for both).
KOVRA_AVX2 void axpy2(Index len, double* x, double* y, const double* l, const double* ls, double xr, double xi,
                      double yr, double yi) {
    const Wide::V ar = Wide::set1(xr), ai = Wide::alternate(xi), br = Wide::set1(yr), bi = Wide::alternate(yi);
    Index i = 0;
    for (; i + 2 <= len; i += 2) {
        const Wide::V lv = Wide::load(l + 2 * i), lsv = Wide::load(ls + 2 * i);
        Wide::store(x + 2 * i, Wide::fmadd(lsv, ai, Wide::fmadd(lv, ar, Wide::load(x + 2 * i))));
        Wide::store(y + 2 * i, Wide::fmadd(lsv, bi, Wide::fmadd(lv, br, Wide::load(y + 2 * i))));
    }
    if (i < len) {
        axpy_step<Narrow>(x + 2 * i, l + 2 * i, ls + 2 * i, Narrow::set1(xr), Narrow::alternate(xi));
        axpy_step<Narrow>(y + 2 * i, l + 2 * i, ls + 2 * i, Narrow::set1(yr), Narrow::alternate(yi));
    }
}

}  // namespace

KOVRA_AVX2 bool invert(Index n, cdouble* a, Index lda, Index* pivots, cdouble* column) {
    // Gauss-Jordan on the rows: after step k, column k holds the inverse's column of
    // the interchanged matrix; the interchanges come back as column swaps at the end.
    auto* d = reinterpret_cast<double*>(a);
    auto* l = reinterpret_cast<double*>(column);  // the multipliers, then swapped (below)
    const Index ld = 2 * lda;
    for (Index k = 0; k < n; ++k) {
        double* ck = d + k * ld;
        Index p = k;
        double best = -1;
        for (Index i = k; i < n; ++i) {
            const double v = std::abs(ck[2 * i]) + std::abs(ck[2 * i + 1]);
            if (v > best) best = v, p = i;
        }
        if (best == 0) return false;
        pivots[k] = p;
        if (p != k)
            for (Index j = 0; j < n; ++j) {
                std::swap(d[j * ld + 2 * p], d[j * ld + 2 * k]);
                std::swap(d[j * ld + 2 * p + 1], d[j * ld + 2 * k + 1]);
            }
        // 1 / pivot, written out (the pivot is finite and not zero).
        const double pr = ck[2 * k], pi = ck[2 * k + 1];
        double ir, ii;
        if (std::abs(pr) >= std::abs(pi)) {
            const double t = pi / pr, den = pr + pi * t;
            ir = 1 / den, ii = -t / den;
        } else {
            const double t = pr / pi, den = pr * t + pi;
            ir = t / den, ii = -1 / den;
        }
        // Multipliers -a(i, k) / pivot (zero at row k), then the same with re and im
        // swapped in the second half of the workspace.
        double* ls = l + 2 * n;
        for (Index i = 0; i < n; ++i) {
            const double xr = ck[2 * i], xi = ck[2 * i + 1];
            const double mr = i == k ? 0.0 : -(xr * ir - xi * ii), mi = i == k ? 0.0 : -(xr * ii + xi * ir);
            l[2 * i] = mr, l[2 * i + 1] = mi;
            ls[2 * i] = mi, ls[2 * i + 1] = mr;
        }
        // Every other column j: a(:, j) += l a(k, j), a(k, j) /= pivot; two at a time.
        auto scale_row = [&](double* cj, double tr, double ti) {
            cj[2 * k] = tr * ir - ti * ii;
            cj[2 * k + 1] = tr * ii + ti * ir;
        };
        Index j = k == 0 ? 1 : 0;
        while (j < n) {
            Index j2 = j + 1 == k ? j + 2 : j + 1;
            double* cj = d + j * ld;
            const double tr = cj[2 * k], ti = cj[2 * k + 1];
            if (j2 >= n) {
                axpy(n, cj, l, ls, tr, ti);
                scale_row(cj, tr, ti);
                break;
            }
            double* cj2 = d + j2 * ld;
            const double ur = cj2[2 * k], ui = cj2[2 * k + 1];
            axpy2(n, cj, cj2, l, ls, tr, ti, ur, ui);
            scale_row(cj, tr, ti);
            scale_row(cj2, ur, ui);
            j = j2 + 1 == k ? j2 + 2 : j2 + 1;
        }
        std::copy_n(l, 2 * n, ck);
        ck[2 * k] = ir, ck[2 * k + 1] = ii;
    }
    for (Index k = n; k-- > 0;) {
        const Index p = pivots[k];
        if (p != k) std::swap_ranges(a + k * lda, a + k * lda + n, a + p * lda);
    }
    return true;
}

KOVRA_AVX2 double moduli_sum(Index n, const cdouble* a, const cdouble* b) {
    const auto* x = reinterpret_cast<const double*>(a);
    const auto* y = reinterpret_cast<const double*>(b);
    __m256d lo = _mm256_setzero_pd();
    Index i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d p = _mm256_loadu_pd(x + 2 * i), q = _mm256_loadu_pd(x + 2 * i + 4);
        if (y) p = _mm256_sub_pd(p, _mm256_loadu_pd(y + 2 * i)), q = _mm256_sub_pd(q, _mm256_loadu_pd(y + 2 * i + 4));
        // (|z0|^2, |z2|^2, |z1|^2, |z3|^2) from the pairs' squares.
        const __m256d s = _mm256_hadd_pd(_mm256_mul_pd(p, p), _mm256_mul_pd(q, q));
        lo = _mm256_add_pd(lo, _mm256_sqrt_pd(s));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, lo);
    double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; ++i) {
        const double re = x[2 * i] - (y ? y[2 * i] : 0.0), im = x[2 * i + 1] - (y ? y[2 * i + 1] : 0.0);
        sum += std::sqrt(re * re + im * im);
    }
    return sum;
}

}  // namespace kovra::small_dense
