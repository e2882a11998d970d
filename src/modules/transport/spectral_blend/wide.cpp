/*
 * Runs two passes over complex arrays, two elements to a 256-bit register. row_sums measures one
 * row, adding residual norms and inner products to totals that the caller owns and must have
 * initialised. update then builds the next iterate element by element from the residual, the
 * history vectors and the given coefficients. The passes share no state, only small helpers that
 * treat an odd last element as a pair with zero. Neither may be called unless wide() returns true.
 */
#include "wide.hpp"

#include "core/small_dense.hpp"

#include <immintrin.h>

#include <algorithm>

// Enables the instructions per function, so the helpers need it as well as the two passes: in a
// generic build the intrinsics do not compile without it.
#define KOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace kovra::blend {

bool wide() { return kovra::small_dense::available(); }

namespace {

using V = __m256d;
using Index = std::ptrdiff_t;

/// Elements taken at a time in pass 1 (their residuals stay in the first-level cache).
constexpr Index kBlock = 64;

/// Two complex numbers from p, or one and a zero when `one`.
KOVRA_AVX2 inline V load(const cdouble* p, bool one) {
    const auto* d = reinterpret_cast<const double*>(p);
    // With `one`, only 16 bytes are read, so an odd length never touches memory past the end, and
    // the zero upper half adds nothing to the sums.
    return one ? _mm256_insertf128_pd(_mm256_setzero_pd(), _mm_loadu_pd(d), 0) : _mm256_loadu_pd(d);
}
KOVRA_AVX2 inline void store(cdouble* p, V x, bool one) {
    auto* d = reinterpret_cast<double*>(p);
    if (one) _mm_storeu_pd(d, _mm256_castpd256_pd128(x));
    else _mm256_storeu_pd(d, x);
}
KOVRA_AVX2 inline V swap(V x) { return _mm256_permute_pd(x, 0b0101); }

/// Sums of conj(a) b in two lane vectors: p = a * b and q = a * swap(b), so that
/// re = p0 + p1 + p2 + p3 and im = q0 - q1 + q2 - q3.
struct Dot {
    V p, q;
};
KOVRA_AVX2 inline Dot zero_dot() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
// bs must be swap(b), and a is the conjugated side. For a = 1+2i, b = 3+4i: p gains (3, 8) and q
// gains (4, 6), which value() turns into 11 - 2i.
KOVRA_AVX2 inline void add(Dot& d, V a, V b, V bs) {
    d.p = _mm256_fmadd_pd(a, b, d.p);
    d.q = _mm256_fmadd_pd(a, bs, d.q);
}
KOVRA_AVX2 inline cdouble value(const Dot& d) {
    alignas(32) double p[4], q[4];
    _mm256_store_pd(p, d.p);
    _mm256_store_pd(q, d.q);
    return {(p[0] + p[1]) + (p[2] + p[3]), (q[0] - q[1]) + (q[2] - q[3])};
}

/// a * (cr + i ci) with the plain loop's roundings: (ar cr - ai ci, ai cr + ar ci).
KOVRA_AVX2 inline V times(V a, V cr, V ci) { return _mm256_addsub_pd(_mm256_mul_pd(a, cr), _mm256_mul_pd(swap(a), ci)); }

}  // namespace

KOVRA_AVX2 bool row_sums(const cdouble* f, const cdouble* xp, const cdouble* rp, const cdouble* const* v,
                         std::size_t kv, Index j0, Index j1, cdouble* acc, double& dn) {
    // The aligned loads and stores below rely on this alignment and on j being even. kBlock must
    // stay even too: an odd len is then at most 63, and its zero-padded last pair still fits.
    alignas(32) cdouble res[kBlock], df[kBlock];
    const V zero = _mm256_setzero_pd();
    // Starts with all bits set. Each comparison can only clear lanes, so one infinity or NaN
    // anywhere in the row leaves a lane cleared to the end.
    V finite = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    V moduli = zero, dfnorm = zero;
    Dot cross = zero_dot();
    constexpr std::size_t most = 16;
    Dot with_res[most], with_df[most];
    for (std::size_t i = 0; i < most; ++i) with_res[i] = with_df[i] = zero_dot();
    // The history is taken in groups of up to 16 vectors, each group walking the whole row: kv =
    // 20 gives groups of 16 and 4.
    for (std::size_t done = 0; done < kv; done += most) {
        const std::size_t take = std::min(most, kv - done);
        for (Index b0 = j0; b0 < j1; b0 += kBlock) {
            const Index len = std::min(kBlock, j1 - b0);
            // Finiteness, dn, the norm of df and the cross product are gathered in the first group
            // only, otherwise they would be counted once per group.
            if (done == 0) {
                for (Index j = 0; j < len; j += 2) {
                    const bool one = j + 1 == len;
                    const V fj = load(f + b0 + j, one), r = _mm256_sub_pd(fj, load(xp + b0 + j, one));
                    // f - f is zero exactly when f is finite.
                    finite = _mm256_and_pd(finite, _mm256_cmp_pd(_mm256_sub_pd(fj, fj), zero, _CMP_EQ_OQ));
                    const V sq = _mm256_mul_pd(r, r);
                    // For r = (3+4i, 1), sq is (9, 16, 1, 0), hadd gives (25, 25, 1, 1) and the
                    // roots are (5, 5, 1, 1).
                    moduli = _mm256_add_pd(moduli, _mm256_sqrt_pd(_mm256_hadd_pd(sq, sq)));
                    _mm256_store_pd(reinterpret_cast<double*>(res + j), r);
                    if (!rp) continue;
                    const V d = _mm256_sub_pd(r, load(rp + b0 + j, one));
                    _mm256_store_pd(reinterpret_cast<double*>(df + j), d);
                    dfnorm = _mm256_fmadd_pd(d, d, dfnorm);
                    add(cross, d, r, swap(r));
                }
            } else {
                // A history longer than the registers hold: the residuals again.
                for (Index j = 0; j < len; j += 2) {
                    const bool one = j + 1 == len;
                    const V r = _mm256_sub_pd(load(f + b0 + j, one), load(xp + b0 + j, one));
                    _mm256_store_pd(reinterpret_cast<double*>(res + j), r);
                    _mm256_store_pd(reinterpret_cast<double*>(df + j), _mm256_sub_pd(r, load(rp + b0 + j, one)));
                }
            }
            if (!rp) continue;
            for (std::size_t i = 0; i < take; ++i) {
                const cdouble* vi = v[done + i] + b0;
                Dot a = with_res[i], b = with_df[i];
                for (Index j = 0; j < len; j += 2) {
                    const V x = load(vi + j, j + 1 == len);
                    const V r = _mm256_load_pd(reinterpret_cast<const double*>(res + j));
                    const V d = _mm256_load_pd(reinterpret_cast<const double*>(df + j));
                    add(a, x, r, swap(r));
                    add(b, x, d, swap(d));
                }
                with_res[i] = a, with_df[i] = b;
            }
        }
        for (std::size_t i = 0; i < take; ++i) {
            // acc needs 2 + 2 kv entries. With kv = 20, done = 16 and i = 1, these are acc[19] and
            // acc[39].
            acc[2 + done + i] += value(with_res[i]);
            acc[2 + kv + done + i] += value(with_df[i]);
            // The accumulators carry over from block to block but must restart at zero for the
            // next group.
            with_res[i] = with_df[i] = zero_dot();
        }
    }
    if (kv == 0) {
        // No pairs: pass once for the residuals alone.
        for (Index j = j0; j < j1; j += 2) {
            const bool one = j + 1 == j1;
            const V fj = load(f + j, one), r = _mm256_sub_pd(fj, load(xp + j, one));
            finite = _mm256_and_pd(finite, _mm256_cmp_pd(_mm256_sub_pd(fj, fj), zero, _CMP_EQ_OQ));
            const V sq = _mm256_mul_pd(r, r);
            moduli = _mm256_add_pd(moduli, _mm256_sqrt_pd(_mm256_hadd_pd(sq, sq)));
            if (!rp) continue;
            const V d = _mm256_sub_pd(r, load(rp + j, one));
            dfnorm = _mm256_fmadd_pd(d, d, dfnorm);
            add(cross, d, r, swap(r));
        }
    }
    alignas(32) double m[4], n2[4];
    _mm256_store_pd(m, moduli);
    _mm256_store_pd(n2, dfnorm);
    dn += m[0] + m[2];  // hadd left each modulus twice
    if (rp) {
        acc[0] += (n2[0] + n2[1]) + (n2[2] + n2[3]);
        acc[1] += value(cross);
    }
    // True only if all four lanes kept their mask; an empty row also gives true.
    return _mm256_movemask_pd(finite) == 0xf;
}

KOVRA_AVX2 void update(Index size, const cdouble* f, const cdouble* xp, const cdouble* rp, const cdouble* p0,
                       const cdouble* const* u, std::size_t kv, const cdouble* c, const cdouble* a, cdouble beta,
                       double norm, cdouble* r, cdouble* e, cdouble* out, cdouble* st, cdouble* vn, cdouble* un) {
    const V br = _mm256_set1_pd(beta.real()), bi = _mm256_set1_pd(beta.imag()), nv = _mm256_set1_pd(norm);
    // Each step loads all its inputs before storing, so an output may be the same array as an
    // input, but not one overlapping it at an offset.
    for (Index j = 0; j < size; j += 2) {
        const bool one = j + 1 == size;
        const V fj = load(f + j, one), xj = load(xp + j, one), res = _mm256_sub_pd(fj, xj);
        V et = times(res, br, bi);
        // Terms are subtracted one by one in index order; regrouping them would change the
        // roundings.
        for (std::size_t i = 0; i < kv; ++i)
            et = _mm256_sub_pd(et, times(load(u[i] + j, one), _mm256_set1_pd(c[i].real()), _mm256_set1_pd(c[i].imag())));
        V vj = _mm256_setzero_pd(), uj = vj;
        // un alone selects this branch: rp, p0, a, vn and c[kv] are used only here, so c then
        // needs kv + 1 entries and norm must be nonzero.
        if (un) {
            const V d = _mm256_sub_pd(res, load(rp + j, one));
            uj = _mm256_sub_pd(_mm256_add_pd(times(d, br, bi), xj), load(p0 + j, one));
            for (std::size_t i = 0; i < kv; ++i)
                uj = _mm256_sub_pd(uj, times(load(u[i] + j, one), _mm256_set1_pd(a[i].real()),
                                             _mm256_set1_pd(a[i].imag())));
            et = _mm256_sub_pd(et, times(uj, _mm256_set1_pd(c[kv].real()), _mm256_set1_pd(c[kv].imag())));
            vj = _mm256_div_pd(d, nv);
        }
        // fj - res is not replaced by xj, since rounding can make them differ: f = 1 and xp =
        // 1e-17 give res = 1 and a difference of 0.
        const V x = _mm256_add_pd(_mm256_sub_pd(fj, res), et);
        store(r + j, res, one);
        store(e + j, et, one);
        store(out + j, x, one);
        store(st + j, x, one);
        if (un) store(vn + j, vj, one), store(un + j, uj, one);
    }
}

}  // namespace kovra::blend
