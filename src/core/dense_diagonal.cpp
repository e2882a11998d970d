#include "core/dense_diagonal.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace kovra {
namespace {

/// acc += x · y on (re, im) pairs, without the library's checked complex product.
template <class TA, class TB>
inline void multiply_add(const TA& x, const TB& y, double& re, double& im) {
    if constexpr (std::is_same_v<TA, cdouble> && std::is_same_v<TB, cdouble>) {
        re += x.real() * y.real() - x.imag() * y.imag();
        im += x.real() * y.imag() + x.imag() * y.real();
    } else if constexpr (std::is_same_v<TA, cdouble>) {
        re += x.real() * y;
        im += x.imag() * y;
    } else if constexpr (std::is_same_v<TB, cdouble>) {
        re += x * y.real();
        im += x * y.imag();
    } else {
        re += x * y;
    }
}

}  // namespace

// Tile by tile: each tile of b is copied transposed into a small buffer, so that the
// inner loop runs along a row of a and a row of the buffer, both contiguous when a is
// C-ordered.
template <class TA, class TB>
void dense_diagonal_of_product(const TA* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col, const TB* b,
                               std::ptrdiff_t b_row, std::ptrdiff_t b_col, std::ptrdiff_t n, std::ptrdiff_t m,
                               cdouble* out) {
    constexpr std::ptrdiff_t tile = 64;
    constexpr std::ptrdiff_t ld = tile + 4;  // not a power of two: the transposing stores spread over the cache sets
    std::vector<TB> bt(static_cast<std::size_t>(tile * ld));
    std::vector<double> re(static_cast<std::size_t>(n), 0.0), im(static_cast<std::size_t>(n), 0.0);
    for (std::ptrdiff_t i0 = 0; i0 < n; i0 += tile) {
        const std::ptrdiff_t i1 = std::min(n, i0 + tile);
        for (std::ptrdiff_t j0 = 0; j0 < m; j0 += tile) {
            const std::ptrdiff_t j1 = std::min(m, j0 + tile), w = j1 - j0;
            for (std::ptrdiff_t j = j0; j < j1; ++j)
                for (std::ptrdiff_t i = i0; i < i1; ++i) bt[(i - i0) * ld + (j - j0)] = b[j * b_row + i * b_col];
            for (std::ptrdiff_t i = i0; i < i1; ++i) {
                const TA* ai = a + i * a_row + j0 * a_col;
                const TB* bi = bt.data() + (i - i0) * ld;
                // Four partial sums: one running sum would wait on each addition.
                double r[4] = {0, 0, 0, 0}, c[4] = {0, 0, 0, 0};
                std::ptrdiff_t j = 0;
                for (; j + 4 <= w; j += 4)
                    for (int u = 0; u < 4; ++u) multiply_add(ai[(j + u) * a_col], bi[j + u], r[u], c[u]);
                for (; j < w; ++j) multiply_add(ai[j * a_col], bi[j], r[0], c[0]);
                re[i] += (r[0] + r[1]) + (r[2] + r[3]);
                im[i] += (c[0] + c[1]) + (c[2] + c[3]);
            }
        }
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = cdouble(re[i], im[i]);
}

template void dense_diagonal_of_product<double, double>(const double*, std::ptrdiff_t, std::ptrdiff_t, const double*,
                                                        std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t,
                                                        cdouble*);
template void dense_diagonal_of_product<double, cdouble>(const double*, std::ptrdiff_t, std::ptrdiff_t,
                                                         const cdouble*, std::ptrdiff_t, std::ptrdiff_t,
                                                         std::ptrdiff_t, std::ptrdiff_t, cdouble*);
template void dense_diagonal_of_product<cdouble, double>(const cdouble*, std::ptrdiff_t, std::ptrdiff_t,
                                                         const double*, std::ptrdiff_t, std::ptrdiff_t,
                                                         std::ptrdiff_t, std::ptrdiff_t, cdouble*);
template void dense_diagonal_of_product<cdouble, cdouble>(const cdouble*, std::ptrdiff_t, std::ptrdiff_t,
                                                          const cdouble*, std::ptrdiff_t, std::ptrdiff_t,
                                                          std::ptrdiff_t, std::ptrdiff_t, cdouble*);

}  // namespace kovra
