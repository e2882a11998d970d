#pragma once
/** What the analysis's solves on the chains' parts (split_solves.cpp) read of a container at
 *  one energy, for the solves of other units that take the same route: its S, H and the
 *  self-energies read where they are held, the parts of the chains' layers, zS - H - Sigma
 *  formed on them, and the sweep that adapts the parts to what it meets. */
#include "layered.hpp"

#include "core/layered_diagonal.hpp"
#include "core/streamed_sweeps.hpp"
#include "core/sublayers.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::lb {

/// A block of S, H or a self-energy read where it is held, as real or complex; or, for a
/// block not formed yet, formed from its entries for each visit and let go after it.
class Source {
public:
    explicit Source(const py::array& a) {
        if (kind_of(a, "block") == Kind::Complex)
            cx_ = std::make_unique<CentralSource<cdouble>>(a);
        else
            re_ = std::make_unique<CentralSource<double>>(a);
    }
    /// The block of `entries` (rows, cols, dtype, r, c, values or None: zeros), of the
    /// element type of the stand-in `a` that collect_layered made for it.
    Source(const py::array& a, py::handle entries) : rows_(a.shape(0)), cols_(a.shape(1)) {
        complex_ = kind_of(a, "block") == Kind::Complex;
        if (entries[py::int_(5)].is_none()) return;
        r_ = py::array_t<int64_t, py::array::c_style | py::array::forcecast>(entries[py::int_(3)]);
        c_ = py::array_t<int64_t, py::array::c_style | py::array::forcecast>(entries[py::int_(4)]);
        if (complex_)
            cv_ = py::array_t<cdouble, py::array::c_style | py::array::forcecast>(entries[py::int_(5)]);
        else
            rv_ = py::array_t<double, py::array::c_style | py::array::forcecast>(entries[py::int_(5)]);
        const py::ssize_t n = r_.size();
        if (c_.size() != n || (complex_ ? cv_.size() : rv_.size()) != n)
            raise_value_error("_entries: rows, columns and values differ in length");
        for (py::ssize_t k = 0; k < n; ++k)
            if (r_.data()[k] < 0 || r_.data()[k] >= rows_ || c_.data()[k] < 0 || c_.data()[k] >= cols_)
                raise_index_error("_entries: an entry outside its block");
    }
    /// out = alpha x[rows, cols] + beta out, beta 0 or 1 (out already of that shape where it
    /// is 1; rows, cols nullptr: all), x this block: read where it is held, or scattered
    /// from its entries (a block not formed yet is not formed for it).
    void put(cdouble alpha, const std::vector<Index>* rows, const std::vector<Index>* cols, cdouble beta,
             MatrixXc& out) const;
    /// y[rows[r], :] += alpha B(r, c) x[cols[c], :] over the entries of this block B: its
    /// product with x on the orbitals its rows and columns stand for, x and y of m columns
    /// stored by rows. A block held as entries is read by them, one held whole by its
    /// nonzeros (by a product where more than a tenth of it is nonzero); none is formed.
    void add_times(cdouble alpha, const std::vector<Index>& rows, const std::vector<Index>& cols, const cdouble* x,
                   cdouble* y, Index m) const;
    /// f(map) with the block's map (BlockMap<double> or BlockMap<cdouble>).
    template <class F>
    decltype(auto) visit(F&& f) const {
        if (re_) return f(re_->map());
        if (cx_) return f(cx_->map());
        if (complex_) return f(map_of(formed<cdouble>(cv_)));
        return f(map_of(formed<double>(rv_)));
    }

private:
    template <class T>
    void scatter(cdouble alpha, const py::array_t<T, py::array::c_style | py::array::forcecast>& v,
                 const std::vector<Index>* rows, const std::vector<Index>* cols, MatrixXc& out) const;
    template <class T>
    MatrixX<T> formed(const py::array_t<T, py::array::c_style | py::array::forcecast>& v) const {
        MatrixX<T> m = MatrixX<T>::Zero(rows_, cols_);
        if (!v) return m;
        const int64_t *r = r_.data(), *c = c_.data();
        const T* x = v.data();
        for (py::ssize_t k = 0; k < v.size(); ++k) m(r[k], c[k]) = x[k];
        return m;
    }

    std::unique_ptr<CentralSource<double>> re_;
    std::unique_ptr<CentralSource<cdouble>> cx_;
    Index rows_ = 0, cols_ = 0;
    bool complex_ = false;
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> r_, c_;
    py::array_t<double, py::array::c_style | py::array::forcecast> rv_;
    py::array_t<cdouble, py::array::c_style | py::array::forcecast> cv_;
};

/// The blocks of one layered matrix (S or H) of the container, read where they are (or
/// formed from their entries when visited).
struct Sources {
    std::unique_ptr<Source> mol;
    std::vector<std::vector<Source>> diag, upc, dwnc;

    explicit Sources(const LayeredRefs& r) {
        auto make = [](const py::array& a, const py::object& e) {
            return e.is_none() ? Source(a) : Source(a, e);
        };
        mol = std::make_unique<Source>(make(r.mol_arr, r.mol_ent));
        for (auto [from, ent, to] : {std::tuple(&r.diag_arr, &r.diag_ent, &diag),
                                     std::tuple(&r.upc_arr, &r.upc_ent, &upc),
                                     std::tuple(&r.dwnc_arr, &r.dwnc_ent, &dwnc)}) {
            to->resize(from->size());
            for (std::size_t i = 0; i < from->size(); ++i)
                for (std::size_t p = 0; p < (*from)[i].size(); ++p) {
                    const bool has = i < ent->size() && p < (*ent)[i].size();
                    (*to)[i].push_back(make((*from)[i][p], has ? (*ent)[i][p] : py::object(py::none())));
                }
        }
    }
    const Source& at(Place place, std::size_t i, std::size_t p) const {
        return place == Place::diag ? diag[i][p] : place == Place::upc ? upc[i][p] : dwnc[i][p];
    }
};

/// What the split solves keep of a container's S and H (one spin and k-point) between
/// energies: the parts of every chain's layers, read once from the couplings of S and H,
/// the self-energies' supports they were made for, whether S is the identity and whether
/// H and S are Hermitian (to the rounding of their entries; read when first asked,
/// `hermitian_h`, `hermitian_s`: only the routes at a real energy ask).
struct SplitPlan {
    ChainSplit split;
    std::vector<std::vector<Index>> ends;
    bool s_identity = false;
    mutable std::optional<bool> h_hermitian, s_hermitian;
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
/// The same of S (the identity is).
bool hermitian_s(const SplitProblem& pr);

/// zS - H - Sigma on the split (`s_alone`: S alone, for diag(G S)). An identity S is not
/// read: z is added on the diagonal.
LayeredMatrix<cdouble> formed(const SplitProblem& pr, const ChainSplit& split, cdouble z, bool s_alone = false);

/// The blocks of zS - H - Sigma (S alone with `s_alone`) on a split, formed one layer at a
/// time as a streamed sweep asks for them and let go two layers on: `stream()` (which
/// refers to this object).
class StreamedBlocks {
public:
    StreamedBlocks(const SplitProblem& pr, const ChainSplit& split, cdouble z, bool s_alone = false);
    LayeredStream<cdouble> stream();

private:
    LayerBlocks<cdouble> operator()(std::size_t i, std::size_t p);
    struct Emitted {
        Place to, from;
        std::size_t p;
        const std::vector<Index>* rows;
        const std::vector<Index>* cols;
    };
    struct Held {
        MatrixXc diag, up, down;
    };
    const SplitProblem& pr_;
    cdouble z_;
    bool s_alone_;
    MatrixXc mol_;
    std::vector<std::vector<Emitted>> at_;
    Held held_[2];
    int next_ = 0;
};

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

/// Each layer's parts joined into one, its orbitals in order: the layers as the layout gives them.
void join_layers(ChainSplit& split);

/// The normwise backward error of a layered solve beyond which its cuts inside layers at
/// parts close to singular are joined: a stable solve leaves some n eps.
inline constexpr double solve_tolerance = 1e-12;

/// A fold's pivot ratio at a cut inside a layer below which a solve's backward error is
/// checked. Measured on disordered honeycomb ribbons of 20 to 60 orbitals a layer next to
/// their band centre (442 solves of the eigen-channels, the cuts' least ratios 5e-5 ..
/// 0.1): the backward error was at most 3.3e-13 below a ratio of 1e-3 and 2.2e-13 above
/// it (5e-14 from 1e-2 on), against solve_tolerance. Pivots spread a little beyond
/// fold_alarm at cuts are routine on split layers (0.05 .. 0.1 on armchair and zigzag
/// ribbons of 150 and 300 orbitals a layer), where the check cost a tenth of the
/// channels' sweep.
inline constexpr double solve_alarm = 1e-3;

/// Whether a fold met a pivot ratio below `alarm` at a cut inside a layer: folded inward,
/// at the part beyond the cut; outward, at the part inside it.
bool cut_at_alarm(const ChainSplit& split, const FoldRatios& ratios, double alarm);

/// A sweep on the layout of a split that fills the folds' pivot ratios.
using SplitSweep = std::function<void(const ChainSplit&, FoldRatios&)>;

/// What a call of solve_adapting leaves for a later call on the same problem and sweep
/// with `join`: its first sweep's split and ratios, and whether it joined parts there.
struct Adapting {
    bool swept = false, joined = false;
    ChainSplit first, used;
    FoldRatios ratios;
};

/** Run `solve(split, ratios)` on the plan's split. With `join`, where a fold met a ratio
 *  below fold_alarm at a cut inside a layer (a layer's own boundaries are cut in any
 *  case), the two parts at that cut are joined and the sweep is run once more (without
 *  it, only where the sweep's pivots spread beyond pivot_alarm, which a caller watching
 *  for a state of the device would take for one); where a
 *  part was exactly singular, once more with every layer whole (as the layers kept whole
 *  would have met it, or not). What the first sweep met is then forgotten by the pivot
 *  watch. Returns the split the result was made on.
 *
 *  `state`, where given, is filled; given to a later call with `join` after one without,
 *  that call reads the first sweep's ratios there instead of sweeping the same split
 *  again, and does nothing where that call joined already (it joined the same cuts).
 *  While a WholeEndLayers lives on the thread, the chains' end layers are kept whole. */
ChainSplit solve_adapting(const SplitProblem& pr, const SplitSweep& solve, bool join, Adapting* state = nullptr);

/// While one lives on a thread, the solves on the chains' parts keep each chain's end layer
/// (the leads' self-energies' rows and columns) whole. Next to a lead's pole its parts there
/// are close to singular as a rule (a disordered 40-chain zigzag ribbon 1e-9 eV from E = 0:
/// pivots 1e-16 of the largest on the clean end layers' parts), and each sweep on the parts
/// met them and swept again on the joined ones; the routes there take those layers whole
/// from the start. Per call at 40 chains (5 and 61 cells), T 7.4 -> 5.9 and 40 ms, the DOS
/// 16.5 -> 7.0 and 59 ms, an ordinary T 1.7 and 10 ms, DOS 1.9 and 13 ms (the whole device's
/// layers whole: the DOS 8.0 and 108 ms).
class WholeEndLayers {
public:
    WholeEndLayers();
    ~WholeEndLayers();
    WholeEndLayers(const WholeEndLayers&) = delete;
    WholeEndLayers& operator=(const WholeEndLayers&) = delete;
    /// Whether one lives on this thread.
    static bool active();

private:
    WholeEndLayers* outer_;
};

}  // namespace kovra::lb
