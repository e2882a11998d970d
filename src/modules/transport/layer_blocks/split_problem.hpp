#pragma once
/** What the analysis's solves on the chains' parts (split_solves.cpp) read of a container at
 *  one energy, for the solves of other units that take the same route: its S, H and the
 *  self-energies read where they are held, the parts of the chains' layers, zS - H - Sigma
 *  formed on them, and the sweep that adapts the parts to what it meets. */
#include "layered.hpp"

#include "core/layered_diagonal.hpp"
#include "core/sublayers.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::lb {

/// A block of S, H or a self-energy read where it is held, as real or complex.
class Source {
public:
    explicit Source(const py::array& a) {
        if (kind_of(a, "block") == Kind::Complex)
            cx_ = std::make_unique<CentralSource<cdouble>>(a);
        else
            re_ = std::make_unique<CentralSource<double>>(a);
    }
    /// f(map) with the block's map (BlockMap<double> or BlockMap<cdouble>).
    template <class F>
    decltype(auto) visit(F&& f) const {
        return re_ ? f(re_->map()) : f(cx_->map());
    }

private:
    std::unique_ptr<CentralSource<double>> re_;
    std::unique_ptr<CentralSource<cdouble>> cx_;
};

/// The blocks of one layered matrix (S or H) of the container, read where they are.
struct Sources {
    std::unique_ptr<Source> mol;
    std::vector<std::vector<Source>> diag, upc, dwnc;

    explicit Sources(const LayeredRefs& r) : mol(std::make_unique<Source>(r.mol_arr)) {
        for (auto [from, to] : {std::pair(&r.diag_arr, &diag), std::pair(&r.upc_arr, &upc),
                                std::pair(&r.dwnc_arr, &dwnc)}) {
            to->resize(from->size());
            for (std::size_t i = 0; i < from->size(); ++i)
                for (const py::array& a : (*from)[i]) (*to)[i].emplace_back(a);
        }
    }
    const Source& at(Place place, std::size_t i, std::size_t p) const {
        return place == Place::diag ? diag[i][p] : place == Place::upc ? upc[i][p] : dwnc[i][p];
    }
};

/// What the split solves keep of a container's S and H (one spin and k-point) between
/// energies: the parts of every chain's layers, read once from the couplings of S and H,
/// the self-energies' supports they were made for, whether S is the identity and whether
/// H is Hermitian (to the rounding of its entries; read from H when first asked,
/// `hermitian_h`: only the spectral DOS asks).
struct SplitPlan {
    ChainSplit split;
    std::vector<std::vector<Index>> ends;
    bool s_identity = false;
    mutable std::optional<bool> h_hermitian;
};

/// What the split solves read of the container at one energy.
struct SplitProblem {
    LayeredRefs s_refs, h_refs;
    std::unique_ptr<Sources> s, h;
    std::vector<std::unique_ptr<Source>> sigma;
    std::shared_ptr<const SplitPlan> plan;  // (another thread may make the container a new one)
    const ChainSplit& split() const { return plan->split; }
};

/// What the split solves read of the container `hsd` at one energy; with sigma None, no
/// self-energy is read (the plan made with none).
SplitProblem problem_of(py::object hsd, py::object sigma);

/// Whether the problem's H is Hermitian to the rounding of its entries, read once per
/// plan (the caller holds the GIL, which keeps two threads from reading it at once).
bool hermitian_h(const SplitProblem& pr);

/// zS - H - Sigma on the split (`s_alone`: S alone, for diag(G S)). An identity S is not
/// read: z is added on the diagonal.
LayeredMatrix<cdouble> formed(const SplitProblem& pr, const ChainSplit& split, cdouble z, bool s_alone = false);

/// The device orbitals of the central block and of each lead's layers (``ll_index``), as the
/// layered results are scattered back to them.
struct LayerOrbitals {
    Index nb = 0;
    IndexVec central;
    std::vector<std::vector<IndexVec>> chain;

    /// `d` at these orbitals of a new array of nb entries (zero at the others).
    template <class T>
    py::array_t<T> scatter(const LayeredDiagonal<T>& d) const {
        py::array_t<T> out(nb);
        T* o = out.mutable_data();
        std::fill_n(o, nb, T(0));
        for (std::size_t a = 0; a < central.size(); ++a) o[central[a]] = d.mol[static_cast<Index>(a)];
        for (std::size_t i = 0; i < chain.size(); ++i)
            for (std::size_t p = 0; p < chain[i].size(); ++p)
                for (std::size_t a = 0; a < chain[i][p].size(); ++a)
                    o[chain[i][p][a]] = d.chain[i][p][static_cast<Index>(a)];
        return out;
    }
};

/// The orbitals of the container's layout, each layer checked against its nb orbitals and
/// against the block of H that it indexes (ValueError naming `what` where one does not fit).
LayerOrbitals layer_orbitals(py::object hsd, const SplitProblem& pr, const std::string& what);

/// A sweep on the layout of a split that fills the folds' pivot ratios.
using SplitSweep = std::function<void(const ChainSplit&, FoldRatios&)>;

/** Run `solve(split, ratios)` on the plan's split. With `join`, where a fold met a ratio
 *  below fold_alarm at a cut inside a layer (a layer's own boundaries are cut in any
 *  case), the two parts at that cut are joined and the sweep is run once more; where a
 *  part was exactly singular, once more with every layer whole (as the layers kept whole
 *  would have met it, or not). What the first sweep met is then forgotten by the pivot
 *  watch. Returns the split the result was made on. */
ChainSplit solve_adapting(const SplitProblem& pr, const SplitSweep& solve, bool join);

}  // namespace kovra::lb
