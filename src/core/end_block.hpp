#pragma once
/** G between the end layers of a two-lead device's chains from the folds that T through the
 *  central block makes (central_transmission): each chain folded from its end inward, a
 *  layer at a time, one of them carrying its end layer's rows of G, the other its end
 *  layer's columns. At a complex energy the chains absorb, and T through the centre is no
 *  longer the leads' Caroli formula; Tr[Gamma_r g Gamma_c g^H] of this block is. */
#include "core/coupling.hpp"
#include "core/streamed_sweeps.hpp"

#include <array>
#include <vector>

namespace kovra {

/** g = G(E_r[at[r]], E_c[at[c]]) of a device of two leads (chains 0 and 1), r = `rows` and
 *  c the other chain, E_i the end layer of chain i and at[i] positions in it. The blocks
 *  are asked for as central_transmission asks for them (each chain from its end inward,
 *  let go once folded): the same folds and pivot watch, plus the carried rows or columns,
 *  |at| of them, through each coupling and fold. */
MatrixXc end_to_end_block(const LayeredStream<cdouble>& a, std::size_t rows, const std::array<IndexList, 2>& at,
                          FoldRatios* ratios = nullptr);

}  // namespace kovra
