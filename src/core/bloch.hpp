#pragma once
/** Bloch sums of sparse real-space blocks.
 *
 *   out[k] += sum_j  P_j exp(-i k.R_j)  +  [R_j != 0] P_j^T exp(+i k.R_j) s_j
 *
 * for a list of k-points, with P_j an N x N block given by its nonzero entries, P_j^T
 * its plain transpose (never conjugated: the transposed term is the Hermitian partner
 * only for real blocks), s_j a per-block factor on the transposed term (1, or the
 * shift phase exp(-i q.R_j)), and no factor 2 pi in the phase: k and R come in units
 * that make k.R the phase angle.
 *
 * Only nonzero entries are stored and scattered. Blocks are collected in batches of
 * bounded memory; a batch is applied to the output chunk by chunk of flat positions,
 * so that each output chunk is read and written once per batch, not once per block.
 * Where a chunk is densely filled across the batch's blocks, it goes through one
 * complex matrix product (phases x block values, BLAS); sparse chunks are scattered.
 * Phases are computed once per (k, block). Each output element receives the blocks'
 * contributions in block order, whatever the number of k-points: a row of `out`
 * comes out the same on whichever process computes it.
 */
#include "core/types.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovra::bloch {

/// The entries of a dense assignment `block.flat[pos[e]] = val[e]` for e = 0 ... n-1,
/// into `out_pos` and `out_val` (their storage is reused): where a position is listed
/// more than once the value listed last is kept (as an indexed assignment does), exact
/// zeros are dropped, and the entries come out sorted by position. Positions must
/// already lie in 0 ... N*N-1. `order` is scratch space.
void assign_entries(const std::int64_t* pos, const cdouble* val, std::size_t n, std::vector<std::int64_t>& out_pos,
                    std::vector<cdouble>& out_val, std::vector<std::size_t>& order);

/// exp(i A B^T) element by element, for A (a x d) and B (b x d), written row-major
/// (a x b) into `out`.
void exp_i_product(const MatrixXr& A, const MatrixXr& B, cdouble* out);
void exp_i_product(const MatrixXc& A, const MatrixXc& B, cdouble* out);

/// Entries of the product M X (a x b) at positions of its column-by-column layout
/// (p = column * a + row, each in 0 ... a*b-1), into `out`. Only the entries asked
/// for are computed unless they are a good part of the product.
void product_entries(const MatrixXc& M, const MatrixXc& X, const std::int64_t* pos, std::size_t n, cdouble* out);

/// The stored entries of a block of `nms` entries built from `mtn` terms each: a work
/// vector of nms * mtn zeros receives values[i] at pos[i] (a position listed twice
/// keeps the later value), and entry e is the sum over t = 0 ... mtn-1 of the work
/// vector at t * nms + e, added in order of t.
std::vector<cdouble> contract_terms(std::int64_t nms, std::int64_t mtn, const std::int64_t* pos,
                                    const cdouble* values, std::size_t n);

/** Accumulates Bloch sums into rows of a C-ordered (rows, N, N) complex array.
 *
 * A block listing at least a third of the N*N positions is kept dense (16 bytes an
 * entry, no positions, its transpose read from it chunk by chunk); a sparser one as
 * sorted entries with a transposed copy (48 bytes a nonzero). */
class BlochSum {
public:
    /// `out` holds at least max(rows)+1 matrices of N x N; `rows[m]` is the matrix that
    /// k-point m is added into (a row may repeat: it then receives that k-point twice),
    /// `kvecs` holds the k-points, `dim` coordinates each, row after row. Batches are
    /// kept below about `budget_bytes`.
    BlochSum(cdouble* out, std::int64_t N, std::vector<std::int64_t> rows, std::vector<double> kvecs,
             int dim, std::size_t budget_bytes);

    /// Add the block whose entries are assigned at flat positions `pos` (in 0 ... N*N-1;
    /// a position listed twice keeps its later value) with lattice vector R (`dim`
    /// coordinates) and factor `shift` on its transposed term. May apply a full batch
    /// (the long part of the work).
    void add_block(const std::int64_t* pos, const cdouble* val, std::size_t n, const std::vector<double>& R,
                   cdouble shift);

    /// Apply what is still collected. Call once after the last block.
    void finish();

    /// Memory budget suited to a result of `result_bytes` bytes: an eighth of it, at
    /// least 32 MiB and at most 512 MiB.
    static std::size_t default_budget(std::size_t result_bytes);

private:
    struct Slot {                       // one term of a sparse block: P_j or P_j^T
        std::vector<std::int64_t> pos;  // increasing flat positions
        std::vector<cdouble> val;
    };

    bool batch_empty() const { return used_ == 0 && dense_count_ == 0; }
    void add_dense_block(const std::int64_t* pos, const cdouble* val, std::size_t n, bool nonzero_R,
                         const cdouble* f, const cdouble* g);
    void add_sparse_block(const std::int64_t* pos, const cdouble* val, std::size_t n, bool nonzero_R,
                          const cdouble* f, const cdouble* g);
    void transpose_entries(const Slot& P, Slot& T);
    void apply_batch();
    void apply_dense_blocks(std::int64_t p0, std::int64_t width);
    void apply_chunk_sparse(const std::vector<std::size_t>& first, const std::vector<std::size_t>& last);
    void apply_chunk_packed(std::int64_t p0, std::int64_t width, const std::vector<std::size_t>& first,
                            const std::vector<std::size_t>& last);
    /// out[rows[m]][p0 + w] += sum_t values[t * ld + w] * phases[t * rows + m], w < width.
    void accumulate(const cdouble* values, std::int64_t ld, std::size_t nterms, const cdouble* phases,
                    std::int64_t p0, std::int64_t width);

    cdouble* out_;
    std::int64_t N_;
    std::int64_t NN_;
    std::vector<std::int64_t> rows_;
    std::vector<double> kvecs_;
    int dim_;
    std::size_t budget_;
    std::int64_t row_step_ = 0;  // > 0 when rows_ is an increasing arithmetic progression
    std::size_t batch_bytes_ = 0;
    std::vector<cdouble> f_, g_;  // phases of the block being added

    // Sparse blocks: slots 0 ... used_-1 hold the batch; their storage (and that of
    // the spare slots beyond) is kept from batch to batch, so that large blocks do not
    // fault in fresh pages every time.
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::vector<cdouble> phases_;  // (slots, rows) of the batch, slot after slot
    std::vector<std::size_t> order_;  // scratch of assign_entries
    std::vector<std::int64_t> column_start_;  // scratch of the transpose
    Slot strip_entries_;
    std::vector<std::uint8_t> strip_column_;

    // Dense blocks: dense_count_ blocks of N*N values, their phases (blocks, rows), and
    // the blocks with a transposed term with its phases.
    std::vector<cdouble> dense_values_;
    std::size_t dense_count_ = 0;
    std::vector<cdouble> dense_phases_;
    std::vector<std::size_t> dense_transposed_;
    std::vector<cdouble> dense_transposed_phases_;

    std::vector<cdouble> pack_values_;  // scratch of the matrix products
    std::vector<cdouble> pack_phases_;
    std::vector<cdouble> pack_result_;
};

}  // namespace kovra::bloch
