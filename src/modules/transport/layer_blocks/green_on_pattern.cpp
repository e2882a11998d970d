// The analysis's G on the layered pattern from the chains' parts, the layers kept whole:
// every block of G written (or added, times a factor) where the pattern maps put it.
#include "split_solves.hpp"

#include "split_problem.hpp"

#include "common.hpp"
#include "layered.hpp"

#include "core/block_tridiagonal.hpp"
#include "pyutil/errors.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kovra::lb {

void split_green_on_pattern(py::object hsd, py::object zp, py::handle maps, py::object sigma, py::array& out,
                            const cdouble* coef) {
    if (!(out.dtype().equal(py::dtype::of<cdouble>()) && out.ndim() == 1 && out.strides(0) == sizeof(cdouble)))
        raise_value_error("_eq_green_on_pattern: out must be a contiguous one-dimensional complex array");
    check_writeable(out, "out");
    const cdouble z = py::cast<cdouble>(zp);
    SplitProblem pr = problem_of(hsd, sigma);
    // every block of the layout: the maps in the order mol, then per lead and layer diag,
    // upc, dwnc, each the position in `out` of every entry (column order), -1 for none
    const LayeredRefs& hr = pr.h_refs;
    std::vector<std::pair<Index, Index>> shapes{{hr.mol_arr.shape(0), hr.mol_arr.shape(1)}};
    for (std::size_t i = 0; i < hr.layers.size(); ++i)
        for (std::size_t p = 0; p < hr.layers[i]; ++p)
            for (const py::array* a : {&hr.diag_arr[i][p], &hr.upc_arr[i][p], &hr.dwnc_arr[i][p]})
                shapes.emplace_back(a->shape(0), a->shape(1));
    if (py::len(maps) != shapes.size())
        raise_value_error("_eq_green_on_pattern: " + std::to_string(py::len(maps)) + " maps for " +
                          std::to_string(shapes.size()) + " blocks");
    std::vector<PatternMap> map;
    const Index size = out.shape(0);
    for (std::size_t k = 0; k < shapes.size(); ++k) {
        map.emplace_back(maps[py::int_(k)]);
        const auto& m = map.back();
        if (m.size() != shapes[k].first * shapes[k].second)
            raise_value_error("_eq_green_on_pattern: map " + std::to_string(k) + " does not fit its block");
        for (Index e = 0; e < m.size(); ++e)
            if (m[e] >= size) raise_index_error("_eq_green_on_pattern: a position beyond the output");
    }
    cdouble* to = static_cast<cdouble*>(out.mutable_data());
    solve_released([&] {
        // the pattern holds whole layers' blocks: the layers as the layout gives them
        ChainSplit whole = pr.split();
        join_layers(whole);
        LayeredMatrix<cdouble> e = formed(pr, whole, z);
        RetardedWork<cdouble> work;
        retarded_inverse(e, work);
        if (!coef) std::fill_n(to, size, cdouble(0));
        std::size_t k = 0;
        const double cr = coef ? coef->real() : 0.0, ci = coef ? coef->imag() : 0.0;
        auto put = [&](const MatrixXc& b) {
            const PatternMap& m = map[k++];
            for (Index c = 0; c < b.cols(); ++c)
                for (Index r = 0; r < b.rows(); ++r) {
                    const int64_t at = m[r + c * b.rows()];
                    if (at < 0) continue;
                    const cdouble v = b(r, c);
                    if (coef)
                        to[at] += cdouble(v.real() * cr - v.imag() * ci, v.real() * ci + v.imag() * cr);
                    else
                        to[at] = v;
                }
        };
        put(e.mol);
        for (std::size_t i = 0; i < e.lead_num(); ++i)
            for (std::size_t p = 0; p < e.layers(i); ++p) {
                put(e.diag[i][p]);
                put(e.upc[i][p]);
                put(e.dwnc[i][p]);
            }
    });
}

}  // namespace kovra::lb
