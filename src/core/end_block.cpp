#include "core/end_block.hpp"

#include "core/fold_steps.hpp"
#include "core/gemm.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kovra {
namespace {

const IndexList every;

}  // namespace

MatrixXc end_to_end_block(const LayeredStream<cdouble>& a, std::size_t rows, const std::array<IndexList, 2>& at,
                          FoldRatios* ratios) {
    if (a.lead_num() != 2 || rows > 1)
        throw std::invalid_argument("end_to_end_block: a device of two leads and one of them for the rows");
    if (ratios) ratios->reset(a);
    const Eigen::Index nc = a.mol.rows();
    MatrixXc g = a.mol, carried[2];
    MatrixXc q, f, w, part, t;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t n = a.layers(i);
        if (n == 0) throw std::invalid_argument("end_to_end_block: every chain has a layer");
        const bool row_side = i == rows;
        const auto m = static_cast<Eigen::Index>(at[i].size());
        // c: the end layer's rows of G (row side; the other side its columns) as far as the
        // folds have come: with L the layer folded last and V its coupling to the next one
        // inward, L', G(E_i[at], x) = -c V G(L', x) for x on L' or further in (columns:
        // G(x, E_i[at]) = -G(x, L') V c). Each step: c <- -c V q (-q V c), q the fold of
        // L'; onto the centre c <- -c V (-V c).
        MatrixXc c;
        Coupling<cdouble> up, down;  // the layer folded last's couplings to the one inside it
        for (std::size_t p = n; p-- > 0;) {
            const LayerBlocks<cdouble> b = a.source(i, p);
            f = *b.diag;
            if (p + 1 < n) {
                add_sandwich(cdouble(-1), up, sweep::q_part(q, up, down, part), down, f, w);
                // (through the coupling before q of the layer beyond is let go)
                if (row_side)
                    times_compressed(gather(c, every, true, down.active_rows, down.all_rows), down, t);
                else
                    compressed_times(up, gather(c, up.active_cols, up.all_cols, every, true), t);
            }
            q.swap(f);
            sweep::fold_inverse(q, p + 1 == n ? "end-layer block" : "folded block", i, p,
                                ratios ? &ratios->inward[i][p] : nullptr);
            if (p + 1 == n) {
                c = row_side ? MatrixXc(q(at[i], Eigen::all)) : MatrixXc(q(Eigen::all, at[i]));
            } else if (row_side) {
                if (down.is_zero()) c.setZero(m, q.cols());
                else gemm<cdouble>(cdouble(-1), t, Op::N, gather(q, down.active_cols, down.all_cols, every, true),
                                   Op::N, cdouble(0), c);
            } else {
                if (up.is_zero()) c.setZero(q.rows(), m);
                else gemm<cdouble>(cdouble(-1), gather(q, every, true, up.active_rows, up.all_rows), Op::N, t,
                                   Op::N, cdouble(0), c);
            }
            up = analyse_coupling(*b.up);
            down = analyse_coupling(*b.down);
        }
        // the chain folded into the centre, and the carried block onto it
        add_sandwich(cdouble(-1), up, sweep::q_part(q, up, down, part), down, g, w);
        if (row_side) {
            carried[i].setZero(m, nc);
            if (!down.is_zero()) {
                times_compressed(gather(c, every, true, down.active_rows, down.all_rows), down, t);
                scatter_add(cdouble(-1), t, every, true, down.active_cols, down.all_cols, carried[i]);
            }
        } else {
            carried[i].setZero(nc, m);
            if (!up.is_zero()) {
                compressed_times(up, gather(c, up.active_cols, up.all_cols, every, true), t);
                scatter_add(cdouble(-1), t, up.active_rows, up.all_rows, every, true, carried[i]);
            }
        }
    }
    // (the centre's pivots are the whole device's: the thread's watch sees them)
    sweep::invert(g, "folded central block");
    MatrixXc left, out;
    multiply(carried[rows], g, left);
    multiply(left, carried[1 - rows], out);
    return out;
}

}  // namespace kovra
