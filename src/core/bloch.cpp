#include "core/bloch.hpp"

#include <cblas.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace kovra::bloch {
namespace {

// A chunk goes through the matrix product when at least this fraction of the
// (block term x position) pairs in it is filled; below it scattering is cheaper.
constexpr double dense_fill = 0.1;
// Bytes of batch entries that one chunk should hold, so that they stay in cache while
// every k-point's output chunk is updated from them.
constexpr double chunk_entry_bytes = 512.0 * 1024.0;
constexpr std::int64_t min_chunk = 2048;
constexpr std::int64_t max_chunk = 65536;
// Positions per chunk when dense blocks are in the batch (rounded to whole rows).
constexpr std::int64_t dense_chunk = 4096;
constexpr std::size_t entry_bytes = sizeof(std::int64_t) + sizeof(cdouble);

bool fits_blasint(std::int64_t v) { return v <= std::numeric_limits<blasint>::max(); }

}  // namespace

void assign_entries(const std::int64_t* pos, const cdouble* val, std::size_t n, std::vector<std::int64_t>& out_pos,
                    std::vector<cdouble>& out_val, std::vector<std::size_t>& order) {
    out_pos.resize(n);
    out_val.resize(n);
    std::size_t kept = 0;
    auto keep = [&](std::size_t e) {
        if (val[e] == cdouble(0)) return;
        out_pos[kept] = pos[e];
        out_val[kept] = val[e];
        ++kept;
    };
    bool increasing = true;
    for (std::size_t e = 1; e < n && increasing; ++e) increasing = pos[e] > pos[e - 1];
    if (increasing) {
        for (std::size_t e = 0; e < n; ++e) keep(e);
    } else {
        order.resize(n);
        std::iota(order.begin(), order.end(), std::size_t(0));
        std::stable_sort(order.begin(), order.end(), [pos](std::size_t a, std::size_t c) { return pos[a] < pos[c]; });
        // Of a run of equal positions the last in the stable order was listed last.
        for (std::size_t i = 0; i < n; ++i)
            if (i + 1 == n || pos[order[i + 1]] != pos[order[i]]) keep(order[i]);
    }
    out_pos.resize(kept);
    out_val.resize(kept);
}

void exp_i_product(const MatrixXr& A, const MatrixXr& B, cdouble* out) {
    const MatrixXr P = A * B.transpose();
    for (Eigen::Index r = 0; r < P.rows(); ++r)
        for (Eigen::Index c = 0; c < P.cols(); ++c) out[r * P.cols() + c] = std::polar(1.0, P(r, c));
}

void exp_i_product(const MatrixXc& A, const MatrixXc& B, cdouble* out) {
    const MatrixXc P = A * B.transpose();
    const cdouble i(0.0, 1.0);
    for (Eigen::Index r = 0; r < P.rows(); ++r)
        for (Eigen::Index c = 0; c < P.cols(); ++c) out[r * P.cols() + c] = std::exp(i * P(r, c));
}

void product_entries(const MatrixXc& M, const MatrixXc& X, const std::int64_t* pos, std::size_t n, cdouble* out) {
    const Eigen::Index a = M.rows();
    if (static_cast<double>(n) * 8.0 >= static_cast<double>(a) * static_cast<double>(X.cols())) {
        const MatrixXc P = M * X;  // column-major: data()[p] is entry p of the layout
        for (std::size_t i = 0; i < n; ++i) out[i] = P.data()[pos[i]];
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Index r = pos[i] % a, c = pos[i] / a;
        out[i] = M.row(r).transpose().cwiseProduct(X.col(c)).sum();
    }
}

std::vector<cdouble> contract_terms(std::int64_t nms, std::int64_t mtn, const std::int64_t* pos,
                                    const cdouble* values, std::size_t n) {
    std::int64_t nwork;
    if (nms < 0 || mtn < 0 || __builtin_mul_overflow(nms, mtn, &nwork))
        throw std::length_error("contract_terms: nms * mtn does not fit a 64-bit count");
    std::vector<cdouble> work(static_cast<std::size_t>(nwork), cdouble(0));
    for (std::size_t i = 0; i < n; ++i) work[pos[i]] = values[i];
    std::vector<cdouble> stored(static_cast<std::size_t>(nms), cdouble(0));
    for (std::int64_t t = 0; t < mtn; ++t)
        for (std::int64_t e = 0; e < nms; ++e) stored[e] += work[t * nms + e];
    return stored;
}

BlochSum::BlochSum(cdouble* out, std::int64_t N, std::vector<std::int64_t> rows, std::vector<double> kvecs,
                   int dim, std::size_t budget_bytes)
    : out_(out), N_(N), NN_(N * N), rows_(std::move(rows)), kvecs_(std::move(kvecs)), dim_(dim),
      budget_(budget_bytes) {
    if (kvecs_.size() != rows_.size() * static_cast<std::size_t>(dim_))
        throw std::invalid_argument("BlochSum: one k-vector of dim coordinates per row expected");
    if (rows_.size() >= 2 && rows_[1] > rows_[0]) {
        row_step_ = rows_[1] - rows_[0];
        for (std::size_t m = 2; m < rows_.size(); ++m)
            if (rows_[m] - rows_[m - 1] != row_step_) {
                row_step_ = 0;
                break;
            }
    } else if (rows_.size() == 1) {
        row_step_ = 1;
    }
}

std::size_t BlochSum::default_budget(std::size_t result_bytes) {
    // Each batch costs one pass over the result: larger batches are faster, but the
    // result is often what fills the memory. An eighth of it, within fixed bounds.
    const std::size_t lo = std::size_t(32) << 20, hi = std::size_t(512) << 20;
    return std::clamp(result_bytes / 8, lo, hi);
}

void BlochSum::add_block(const std::int64_t* pos, const cdouble* val, std::size_t n, const std::vector<double>& R,
                         cdouble shift) {
    const std::size_t nrows = rows_.size();
    if (nrows == 0 || n == 0) return;
    if (static_cast<int>(R.size()) != dim_)
        throw std::invalid_argument("BlochSum: lattice vector and k-points differ in length");
    const bool nonzero_R = std::any_of(R.begin(), R.end(), [](double x) { return x != 0.0; });
    // Phases once per (k, block): exp(-i k.R) for P, its conjugate times the shift for P^T.
    f_.resize(nrows);
    g_.resize(nrows);
    for (std::size_t m = 0; m < nrows; ++m) {
        double kr = 0.0;
        for (int c = 0; c < dim_; ++c) kr += kvecs_[m * dim_ + c] * R[c];
        f_[m] = cdouble(std::cos(kr), -std::sin(kr));
        g_[m] = std::conj(f_[m]) * shift;
    }
    if (static_cast<std::int64_t>(n) * 3 >= NN_ && fits_blasint(NN_))
        add_dense_block(pos, val, n, nonzero_R, f_.data(), g_.data());
    else
        add_sparse_block(pos, val, n, nonzero_R, f_.data(), g_.data());
}

void BlochSum::add_dense_block(const std::int64_t* pos, const cdouble* val, std::size_t n, bool nonzero_R,
                               const cdouble* f, const cdouble* g) {
    const std::size_t nrows = rows_.size();
    const std::size_t bytes = static_cast<std::size_t>(NN_) * sizeof(cdouble);
    if (!batch_empty() && batch_bytes_ + bytes > budget_) apply_batch();
    if (dense_values_.capacity() == 0)
        dense_values_.reserve(std::max<std::size_t>(1, budget_ / bytes) * static_cast<std::size_t>(NN_));
    const std::size_t at = dense_count_ * static_cast<std::size_t>(NN_);
    if (dense_values_.size() < at + NN_) dense_values_.resize(at + NN_);
    cdouble* P = dense_values_.data() + at;
    std::fill_n(P, NN_, cdouble(0));
    for (std::size_t e = 0; e < n; ++e) P[pos[e]] = val[e];  // in order: the later value stays
    dense_phases_.insert(dense_phases_.end(), f, f + nrows);
    if (nonzero_R) {
        dense_transposed_.push_back(dense_count_);
        dense_transposed_phases_.insert(dense_transposed_phases_.end(), g, g + nrows);
    }
    ++dense_count_;
    batch_bytes_ += bytes;
}

void BlochSum::add_sparse_block(const std::int64_t* pos, const cdouble* val, std::size_t n, bool nonzero_R,
                                const cdouble* f, const cdouble* g) {
    const std::size_t nrows = rows_.size();
    auto next_slot = [this]() -> Slot& {
        if (used_ == slots_.size()) slots_.emplace_back();
        return slots_[used_++];
    };
    // The block goes into the next slot first, to learn its size after duplicates
    // and zeros are gone; if it does not fit the batch, the batch is applied and the
    // block moved to the front.
    Slot& direct = next_slot();
    assign_entries(pos, val, n, direct.pos, direct.val, order_);
    const std::size_t nnz = direct.pos.size();
    if (nnz == 0) {
        --used_;
        return;
    }
    const std::size_t bytes = nnz * entry_bytes * (nonzero_R ? 2 : 1);
    if (batch_bytes_ > 0 && batch_bytes_ + bytes > budget_) {
        const std::size_t at = --used_;
        apply_batch();
        std::swap(slots_[0], slots_[at]);
        used_ = 1;
    }
    phases_.insert(phases_.end(), f, f + nrows);
    if (nonzero_R) {
        phases_.insert(phases_.end(), g, g + nrows);
        Slot& transposed = next_slot();
        transpose_entries(slots_[used_ - 2], transposed);  // next_slot may have moved the slots
    }
    batch_bytes_ += bytes;
}

void BlochSum::transpose_entries(const Slot& P, Slot& T) {
    // Two stable counting sorts, first by strips of `strip` columns, then by column
    // within a strip, turn row-major order into the transpose's row-major order. Each
    // pass writes to few places at a time; one pass by column would scatter over N
    // places and miss the caches. Positions increase, so rows are found by walking.
    constexpr std::int64_t strip = 64;
    const std::size_t n = P.pos.size();
    if (static_cast<std::int64_t>(n) == NN_) {
        // Every position is filled (the positions increase, so they are 0 ... N*N-1):
        // a dense transpose, tile by tile.
        constexpr std::int64_t tile = 32;
        T.pos.resize(n);
        T.val.resize(n);
        std::iota(T.pos.begin(), T.pos.end(), std::int64_t(0));
        for (std::int64_t r0 = 0; r0 < N_; r0 += tile)
            for (std::int64_t c0 = 0; c0 < N_; c0 += tile)
                for (std::int64_t r = r0; r < std::min(r0 + tile, N_); ++r)
                    for (std::int64_t c = c0; c < std::min(c0 + tile, N_); ++c) T.val[c * N_ + r] = P.val[r * N_ + c];
        return;
    }
    const std::int64_t nstrips = (N_ + strip - 1) / strip;
    auto& start = column_start_;
    start.assign(std::max(nstrips, strip) + 1, 0);
    std::int64_t r = 0;
    for (std::size_t e = 0; e < n; ++e) {
        while (P.pos[e] >= (r + 1) * N_) ++r;
        ++start[(P.pos[e] - r * N_) / strip + 1];
    }
    for (std::int64_t s = 0; s < nstrips; ++s) start[s + 1] += start[s];
    auto& by_strip = strip_entries_;
    by_strip.pos.resize(n);
    by_strip.val.resize(n);
    strip_column_.resize(n);
    r = 0;
    for (std::size_t e = 0; e < n; ++e) {
        while (P.pos[e] >= (r + 1) * N_) ++r;
        const std::int64_t c = P.pos[e] - r * N_;
        const std::int64_t at = start[c / strip]++;
        by_strip.pos[at] = c * N_ + r;
        by_strip.val[at] = P.val[e];
        strip_column_[at] = static_cast<std::uint8_t>(c % strip);
    }
    T.pos.resize(n);
    T.val.resize(n);
    std::size_t b0 = 0;
    for (std::int64_t s = 0; s < nstrips; ++s) {
        const std::size_t b1 = static_cast<std::size_t>(start[s]);  // end of strip s after the pass
        std::size_t at[strip + 1] = {};
        for (std::size_t e = b0; e < b1; ++e) ++at[strip_column_[e] + 1];
        for (std::int64_t c = 0; c < strip; ++c) at[c + 1] += at[c];
        for (std::size_t e = b0; e < b1; ++e) {
            const std::size_t to = b0 + at[strip_column_[e]]++;
            T.pos[to] = by_strip.pos[e];
            T.val[to] = by_strip.val[e];
        }
        b0 = b1;
    }
}

void BlochSum::finish() {
    if (!batch_empty()) apply_batch();
}

void BlochSum::apply_batch() {
    const std::size_t nslots = used_;
    std::size_t entries = 0;
    for (std::size_t s = 0; s < nslots; ++s) entries += slots_[s].pos.size();
    std::int64_t width;
    if (dense_count_ > 0) {
        // Whole rows, so that the transposed chunk is a strip of columns of each block.
        width = std::clamp<std::int64_t>(dense_chunk / N_, 1, N_) * N_;
    } else {
        const double per_position = static_cast<double>(entries) / static_cast<double>(NN_);
        width = static_cast<std::int64_t>(chunk_entry_bytes / (entry_bytes * std::max(per_position, 1e-12)));
        width = std::min(std::clamp(width, min_chunk, max_chunk), NN_);
    }

    std::vector<std::size_t> cursor(nslots, 0), first(nslots), last(nslots);
    for (std::int64_t p0 = 0; p0 < NN_; p0 += width) {
        const std::int64_t p1 = std::min(p0 + width, NN_);
        if (dense_count_ > 0) apply_dense_blocks(p0, p1 - p0);
        std::size_t count = 0, active = 0;
        for (std::size_t s = 0; s < nslots; ++s) {
            const auto& pos = slots_[s].pos;
            first[s] = cursor[s];
            cursor[s] = std::lower_bound(pos.begin() + cursor[s], pos.end(), p1) - pos.begin();
            last[s] = cursor[s];
            count += last[s] - first[s];
            active += last[s] > first[s];
        }
        if (count == 0) continue;
        if (static_cast<double>(count) >= dense_fill * static_cast<double>(active) * static_cast<double>(p1 - p0))
            apply_chunk_packed(p0, p1 - p0, first, last);
        else
            apply_chunk_sparse(first, last);
    }
    used_ = 0;
    phases_.clear();
    dense_count_ = 0;
    dense_phases_.clear();
    dense_transposed_.clear();
    dense_transposed_phases_.clear();
    batch_bytes_ = 0;
}

void BlochSum::apply_dense_blocks(std::int64_t p0, std::int64_t width) {
    accumulate(dense_values_.data() + p0, NN_, dense_count_, dense_phases_.data(), p0, width);
    const std::size_t nt = dense_transposed_.size();
    if (nt == 0) return;
    // Rows r0 ... r0+h-1 of P^T are columns r0 ... r0+h-1 of P.
    const std::int64_t r0 = p0 / N_, h = width / N_;
    pack_values_.resize(nt * width);
    for (std::size_t t = 0; t < nt; ++t) {
        const cdouble* P = dense_values_.data() + dense_transposed_[t] * static_cast<std::size_t>(NN_);
        cdouble* col = pack_values_.data() + t * width;
        for (std::int64_t c = 0; c < N_; ++c) {
            const cdouble* src = P + c * N_ + r0;
            for (std::int64_t r = 0; r < h; ++r) col[r * N_ + c] = src[r];
        }
    }
    accumulate(pack_values_.data(), width, nt, dense_transposed_phases_.data(), p0, width);
}

namespace {

// o[pos[e]] += ph[r] * val[e] for e in [first, last), for R k-points at once (one o and
// one ph each): the positions and values are loaded once for all of them.
template <int R>
void scatter(double* const* o, const cdouble* ph, const std::int64_t* pos, const cdouble* val, std::size_t first,
             std::size_t last) {
#ifdef __SSE2__
    __m128d re[R], im[R];  // (pr, pr) and (-pi, pi): ph v = pr (vr, vi) + pi (-vi, vr)
    for (int r = 0; r < R; ++r) {
        re[r] = _mm_set1_pd(ph[r].real());
        im[r] = _mm_set_pd(ph[r].imag(), -ph[r].imag());
    }
    const double* v = reinterpret_cast<const double*>(val);
    for (std::size_t e = first; e < last; ++e) {
        const __m128d x = _mm_loadu_pd(v + 2 * e);
        const __m128d swapped = _mm_shuffle_pd(x, x, 1);
        const std::int64_t p = 2 * pos[e];
        for (int r = 0; r < R; ++r) {
            const __m128d term = _mm_add_pd(_mm_mul_pd(re[r], x), _mm_mul_pd(im[r], swapped));
            _mm_storeu_pd(o[r] + p, _mm_add_pd(_mm_loadu_pd(o[r] + p), term));
        }
    }
#else
    for (std::size_t e = first; e < last; ++e) {
        const double vr = val[e].real(), vi = val[e].imag();
        for (int r = 0; r < R; ++r) {
            double* d = o[r] + 2 * pos[e];
            d[0] += ph[r].real() * vr + (-ph[r].imag()) * vi;
            d[1] += ph[r].real() * vi + ph[r].imag() * vr;
        }
    }
#endif
}

}  // namespace

void BlochSum::apply_chunk_sparse(const std::vector<std::size_t>& first, const std::vector<std::size_t>& last) {
    constexpr int block = 4;  // k-points per pass over the entries
    const std::size_t nrows = rows_.size();
    double* o[block];
    cdouble ph[block];
    for (std::size_t m0 = 0; m0 < nrows; m0 += block) {
        const int nb = static_cast<int>(std::min<std::size_t>(block, nrows - m0));
        for (int r = 0; r < nb; ++r) o[r] = reinterpret_cast<double*>(out_ + rows_[m0 + r] * NN_);
        for (std::size_t s = 0; s < used_; ++s) {
            if (last[s] == first[s]) continue;
            for (int r = 0; r < nb; ++r) ph[r] = phases_[s * nrows + m0 + r];
            const std::int64_t* pos = slots_[s].pos.data();
            const cdouble* val = slots_[s].val.data();
            switch (nb) {
                case 4: scatter<4>(o, ph, pos, val, first[s], last[s]); break;
                case 3: scatter<3>(o, ph, pos, val, first[s], last[s]); break;
                case 2: scatter<2>(o, ph, pos, val, first[s], last[s]); break;
                default: scatter<1>(o, ph, pos, val, first[s], last[s]); break;
            }
        }
    }
}

void BlochSum::apply_chunk_packed(std::int64_t p0, std::int64_t width, const std::vector<std::size_t>& first,
                                  const std::vector<std::size_t>& last) {
    const std::size_t nrows = rows_.size();
    // Values of the active terms over the chunk, term after term, and their phases.
    std::size_t active = 0;
    for (std::size_t s = 0; s < used_; ++s) active += last[s] > first[s];
    pack_values_.assign(active * width, cdouble(0));
    pack_phases_.resize(active * nrows);
    std::size_t a = 0;
    for (std::size_t s = 0; s < used_; ++s) {
        if (last[s] == first[s]) continue;
        cdouble* col = pack_values_.data() + a * width;
        for (std::size_t e = first[s]; e < last[s]; ++e) col[slots_[s].pos[e] - p0] = slots_[s].val[e];
        std::copy_n(phases_.data() + s * nrows, nrows, pack_phases_.data() + a * nrows);
        ++a;
    }
    accumulate(pack_values_.data(), width, active, pack_phases_.data(), p0, width);
}

void BlochSum::accumulate(const cdouble* values, std::int64_t ld, std::size_t nterms, const cdouble* phases,
                          std::int64_t p0, std::int64_t width) {
    const std::size_t nrows = rows_.size();
    // Column-major view: C (width x rows) += V (width x terms) * Ph^T (terms x rows).
    const cdouble one(1.0, 0.0), zero(0.0, 0.0);
    const std::int64_t ldc = row_step_ * NN_;
    if (row_step_ > 0 && fits_blasint(ldc)) {
        cblas_zgemm(CblasColMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(width), static_cast<blasint>(nrows),
                    static_cast<blasint>(nterms), &one, values, static_cast<blasint>(ld), phases,
                    static_cast<blasint>(nrows), &one, out_ + rows_[0] * NN_ + p0, static_cast<blasint>(ldc));
        return;
    }
    pack_result_.resize(width * nrows);
    cblas_zgemm(CblasColMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(width), static_cast<blasint>(nrows),
                static_cast<blasint>(nterms), &one, values, static_cast<blasint>(ld), phases,
                static_cast<blasint>(nrows), &zero, pack_result_.data(), static_cast<blasint>(width));
    for (std::size_t m = 0; m < nrows; ++m) {
        cdouble* o = out_ + rows_[m] * NN_ + p0;
        const cdouble* t = pack_result_.data() + m * width;
        for (std::int64_t w = 0; w < width; ++w) o[w] += t[w];
    }
}

}  // namespace kovra::bloch
