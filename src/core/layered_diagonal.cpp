/*
 * Gets the diagonal of a product of two layered matrices from elementwise products of their
 * blocks. diagonal_of_product first checks that the chains agree in number and length, then passes
 * the block pairs that meet on the diagonal to add_diagonal, which adds into vectors its caller
 * has sized and zeroed. coupled_layers looks at s alone, so its answer can be had before x is
 * formed.
 */
#include "core/layered_diagonal.hpp"

#include <stdexcept>
#include <string>

namespace kovra {

// With a = [1 2; 3 4] and b = [5 6; 7 8] the loop adds (5, 18), then (14, 32), which gives (19,
// 50), the diagonal of a b.
template <class T>
void add_diagonal(const MatrixX<T>& a, const MatrixX<T>& b, VectorX<T>& out, const char* what) {
    if (b.size() == 0) return;
    // A nonzero or NaN entry in b sends an empty a on to the shape check, which then throws rather
    // than lose a contribution.
    if (a.size() == 0 && b.rows() * b.cols() != 0 && (b.array() == T(0)).all()) return;
    if (a.rows() != b.cols() || a.cols() != b.rows() || a.rows() != out.size())
        throw std::invalid_argument(std::string("diagonal of a layered product: the blocks of ") + what +
                                    " do not fit");
    // column by column of a: both operands are read in memory order
    for (Eigen::Index c = 0; c < a.cols(); ++c) out += a.col(c).cwiseProduct(b.row(c).transpose());
}

template <class T>
LayeredDiagonal<T> diagonal_of_product(const LayeredMatrix<T>& x, const LayeredMatrix<T>& s) {
    const std::size_t nlead = x.lead_num();
    if (s.lead_num() != nlead) throw std::invalid_argument("diagonal of a layered product: different lead counts");
    for (std::size_t i = 0; i < nlead; ++i)
        if (s.layers(i) != x.layers(i))
            throw std::invalid_argument("diagonal of a layered product: chain " + std::to_string(i) +
                                        " differs in length");
    LayeredDiagonal<T> d;
    d.mol = VectorX<T>::Zero(x.mol.rows());
    add_diagonal(x.mol, s.mol, d.mol, "the central region");
    d.chain.resize(nlead);
    for (std::size_t i = 0; i < nlead; ++i) {
        const std::size_t n = x.layers(i);
        // the central rows' share through the first layer of each chain
        add_diagonal(x.upc[i][0], s.dwnc[i][0], d.mol, "a first coupling");
        for (std::size_t p = 0; p < n; ++p) {
            VectorX<T> v = VectorX<T>::Zero(x.diag[i][p].rows());
            add_diagonal(x.diag[i][p], s.diag[i][p], v, "a layer");
            add_diagonal(x.dwnc[i][p], s.upc[i][p], v, "an inner coupling");
            // The last layer has no outer neighbour, and p + 1 would run past the chain: of three
            // layers, p = 2 takes only its own block and the inner coupling.
            if (p + 1 < n) add_diagonal(x.upc[i][p + 1], s.dwnc[i][p + 1], v, "an outer coupling");
            d.chain[i].push_back(std::move(v));
        }
    }
    return d;
}

template <class T>
std::vector<std::vector<char>> coupled_layers(const LayeredMatrix<T>& s) {
    std::vector<std::vector<char>> out(s.lead_num());
    auto nonzero = [](const MatrixX<T>& m) { return m.size() > 0 && !(m.array() == T(0)).all(); };
    // Either direction is enough, as upc of s multiplies dwnc of x in the diagonal and dwnc of s
    // multiplies upc of x.
    for (std::size_t i = 0; i < s.lead_num(); ++i)
        for (std::size_t p = 0; p < s.layers(i); ++p) out[i].push_back(nonzero(s.upc[i][p]) || nonzero(s.dwnc[i][p]));
    return out;
}

template void add_diagonal<double>(const MatrixX<double>&, const MatrixX<double>&, VectorX<double>&, const char*);
template void add_diagonal<cdouble>(const MatrixX<cdouble>&, const MatrixX<cdouble>&, VectorX<cdouble>&,
                                    const char*);
template std::vector<std::vector<char>> coupled_layers<double>(const LayeredMatrix<double>&);
template std::vector<std::vector<char>> coupled_layers<cdouble>(const LayeredMatrix<cdouble>&);
template LayeredDiagonal<double> diagonal_of_product<double>(const LayeredMatrix<double>&,
                                                             const LayeredMatrix<double>&);
template LayeredDiagonal<cdouble> diagonal_of_product<cdouble>(const LayeredMatrix<cdouble>&,
                                                               const LayeredMatrix<cdouble>&);

}  // namespace kovra
