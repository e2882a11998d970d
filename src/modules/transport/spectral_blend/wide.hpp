#pragma once
/** The mixer's two passes over complex arrays with 256-bit registers (AVX2 and FMA,
 *  chosen at run time; the module is built for the generic architecture). The element
 *  by element pass makes the same roundings as the plain loop; the inner products are
 *  summed in another order (two elements at a time, per lane), fixed by the row alone. */
#include <complex>
#include <cstddef>

namespace kovra::blend {

using cdouble = std::complex<double>;

/// Whether these kernels run on this processor.
bool wide();

/// One row [j0, j1) of pass 1: every input f finite (else false), dn += sum |f - xp|,
/// and, when rp is not null (res = f - xp, df = res - rp), acc[0] += sum |df|^2,
/// acc[1] += <df, res>, acc[2 + i] += <v_i, res>, acc[2 + kv + i] += <v_i, df> with
/// <a, b> = sum conj(a) b.
bool row_sums(const cdouble* f, const cdouble* xp, const cdouble* rp, const cdouble* const* v, std::size_t kv,
              std::ptrdiff_t j0, std::ptrdiff_t j1, cdouble* acc, double& dn);

/// Pass 2 on `size` elements: res = f - xp, eta = beta res - sum_i c_i u_i, and when vn
/// is not null (df = res - rp) u = (beta df + xp) - p0 - sum_i a_i u_i, eta -= c[kv] u,
/// vn = df / norm, un = u; then x = (f - res) + eta into out and st, res into r, eta
/// into e.
void update(std::ptrdiff_t size, const cdouble* f, const cdouble* xp, const cdouble* rp, const cdouble* p0,
            const cdouble* const* u, std::size_t kv, const cdouble* c, const cdouble* a, cdouble beta, double norm,
            cdouble* r, cdouble* e, cdouble* out, cdouble* st, cdouble* vn, cdouble* un);

}  // namespace kovra::blend
