// The DOS at a real energy from the leads' open channels: Gamma_i = V_i V_i^H from each
// self-energy's anti-Hermitian part on its support, G V carried through the chains' parts
// (core's spectral_diagonal), the DOS per orbital the squared norm of its rows / 2 pi.
#include "spectral_dos.hpp"

#include "dense_route.hpp"
#include "split_problem.hpp"
#include "split_solves.hpp"

#include "core/dense_lapack.hpp"
#include "core/gemm.hpp"
#include "core/layered_diagonal.hpp"
#include "core/pivot_watch.hpp"
#include "core/state_projection.hpp"
#include "core/streamed_sweeps.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace kovra::lb {
namespace {

/// V with Gamma = V V^H on the rows of the end layer's last part `last` (sorted), from
/// Gamma on the support `sup` (sorted, within `last`): its eigenvectors times the square
/// roots of the eigenvalues above the rounding of Gamma's entries (the closed channels',
/// zero but for that). False where the eigensolver failed.
bool open_channels(const Source& sigma, const std::vector<Index>& sup, const std::vector<Index>& last, MatrixXc& v) {
    const auto ns = static_cast<Index>(sup.size());
    MatrixXc gamma(ns, ns);
    sigma.visit([&](const auto& m) {
        for (Index c = 0; c < ns; ++c)
            for (Index r = 0; r < ns; ++r)
                gamma(r, c) = cdouble(0, 1) * (cdouble(m(sup[r], sup[c])) - std::conj(cdouble(m(sup[c], sup[r]))));
    });
    const double scale = ns ? gamma.cwiseAbs().maxCoeff() : 0.0;
    Eigen::VectorXd lambda;
    if (ns && hermitian_eigen(gamma, lambda) != 0) return false;
    const double floor = 64.0 * std::numeric_limits<double>::epsilon() * static_cast<double>(ns) * scale;
    std::vector<Index> kept;
    for (Index k = 0; k < lambda.size(); ++k)
        if (lambda[k] > floor) kept.push_back(k);
    v.setZero(static_cast<Index>(last.size()), static_cast<Index>(kept.size()));
    for (Index r = 0; r < ns; ++r) {
        const auto at = std::lower_bound(last.begin(), last.end(), sup[r]) - last.begin();
        for (std::size_t k = 0; k < kept.size(); ++k)
            v(at, static_cast<Index>(k)) = gamma(r, kept[k]) * std::sqrt(lambda[kept[k]]);
    }
    return true;
}

/// (dos, ratio) at a real energy, ratio the smallest over the largest pivot that the folds
/// met, or over ten times the device's own scale where that is smaller (judged_ratio; small
/// where a state of the
/// device lies close to zp: Gamma does not see it); None
/// where the route does not apply (split_spectral_dos; also a lead's pole or band edge, a
/// central block held in layers, a block exactly singular). With `states`, (dos, ratio,
/// found): where the folds met a pivot below 1e-6 of their largest, the states of the
/// device that no open channel reaches are looked for, their directions taken out of G V
/// and G V refined: found = (offsets, scale), offsets E_s - zp of each state taken out
/// (empty where none was), scale the device's largest coupling, by which they were judged;
/// found is None where they were not looked for or could not be taken out. With
/// `green_size`, found = (offsets, scale, size), size the largest |entry| of G's columns on
/// the leads' end layers without the states' poles.
py::object spectral_dos(py::object self, py::object zp, py::object sigma, bool states, bool green_size) {
    if (py::cast<cdouble>(zp).imag() != 0.0 || dense_route(sigma).needed() || !split_route(self)) return py::none();
    std::optional<py::array_t<double>> dos;
    double ratio = 1.0;
    std::vector<double> offsets;
    double scale = -1.0;  // (set where the states were looked for and the result refined)
    double size = 0.0;
    bool at_state = false;
    double judged = 0.0;
    auto run = [&] {
        dos = split_spectral_dos(self, zp, sigma, states ? &offsets : nullptr, &scale,
                                 states && green_size ? &size : nullptr, at_state, &judged);
        return true;
    };
    bool ok = layered_or_singular(false, run, &ratio);
    // (the sweep's pivots judged on the device's own scale: see judged_ratio)
    ratio = std::max(ratio, judged);
    // (a block exactly singular: a state of the device at zp to rounding, met head on by the
    // folds; the search for the states takes it out with its solves moved off zp)
    if (!ok && states) {
        at_state = true;
        ok = layered_or_singular(false, run, &ratio);
    }
    const bool looked = scale >= 0.0;
    // (close to the axis a pivot below the alarm is a state of the device that the solve
    // went through: the caller takes another route unless the states were looked for)
    if (!ok || !dos || (close_to_axis(zp, sigma) && ratio <= pivot_alarm && !looked)) return py::none();
    if (!states) return py::make_tuple(*dos, ratio);
    if (!looked) return py::make_tuple(*dos, ratio, py::none());
    py::list found;
    for (double x : offsets) found.append(x);
    if (green_size) return py::make_tuple(*dos, ratio, py::make_tuple(found, scale, size));
    return py::make_tuple(*dos, ratio, py::make_tuple(found, scale));
}

}  // namespace

namespace {

/// The device's largest coupling without the leads' self-energies: the largest entry of `a`
/// between its layers and off the diagonal of every block but the end layers' own (where
/// each lead's self-energy is added); 0 where nothing couples.
double own_coupling(const LayeredView<cdouble>& a) {
    double off = 0.0;
    auto coupling = [&](const MatrixXc& m) {
        if (m.size()) off = std::max(off, m.cwiseAbs().maxCoeff());
    };
    auto on_site = [&](const MatrixXc& m) {
        for (Index c = 0; c < m.cols(); ++c)
            for (Index r = 0; r < m.rows(); ++r)
                if (r != c) off = std::max(off, std::abs(m(r, c)));
    };
    on_site(a.mol);
    for (std::size_t i = 0; i < a.lead_num(); ++i)
        for (std::size_t p = 0; p < a.layers(i); ++p) {
            if (p + 1 < a.layers(i)) on_site(a.diag[i][p]);
            coupling(a.upc[i][p]);
            coupling(a.dwnc[i][p]);
        }
    return off;
}

/// The smallest pivot `watch` met over its largest, where that is below state_alarm and the
/// largest is more than ten times the device's own scale (its largest coupling without the
/// self-energies: own_coupling of what `whole` forms, kept in `e`), over ten times that
/// scale instead. Next to a lead's pole its self-energy makes pivots on the end layers far
/// beyond the device's entries, against which G's own large entries elsewhere (a zigzag
/// ribbon's edges next to E = 0) passed for a state: a 40-chain zigzag ribbon of 61 cells
/// 1e-4 eV from E = 0 met a smallest pivot of 2.5e-4 against a largest of 4e3 (6.4e-8) and
/// a coupling of 1. (Against the coupling alone, the states of an armchair ribbon's flat
/// band 1e-6 eV off, their pivots some 1e-6 of its largest, went unsearched.)
double judged_ratio(const PivotWatch& watch, const std::function<LayeredMatrix<cdouble>()>& whole,
                    std::optional<LayeredMatrix<cdouble>>& e) {
    const double met = watch.ratio();
    if (!(met < state_alarm)) return met;
    if (!e) e = whole();
    const double scale = 10.0 * own_coupling(LayeredView<cdouble>(*e));
    return scale > 0.0 ? std::max(met, watch.smallest() / scale) : met;
}

/// What a sweep against the leads' open channels is handed on the split it runs on: the
/// layered zS - H - Sigma as its blocks are asked for, one layer at a time (`a`), and
/// formed whole (`whole()`: for the solves that read them again and again), each lead's
/// channels V on its end layer's last part, and the folds' pivot ratios.
using ChannelSweep = std::function<void(const LayeredStream<cdouble>& a,
                                        const std::function<LayeredMatrix<cdouble>()>& whole,
                                        const std::vector<MatrixXc>&, FoldRatios&)>;

/// Run `sweep` on the chains' parts of `hsd` at a real energy zp against the leads' open
/// channels (the GIL released); the split it ran on, or None where the route does not apply
/// (see split_spectral_dos). `orbitals`, where given, gets the layout's orbitals, checked
/// before the sweep; `none_open` whether it was not run for want of an open channel.
/// Raises numpy's LinAlgError for a singular block.
std::optional<ChainSplit> channel_sweep(py::object hsd, py::object zp, py::object sigma, const ChannelSweep& sweep,
                                        std::optional<LayerOrbitals>* orbitals = nullptr, bool* none_open = nullptr) {
    const cdouble z = py::cast<cdouble>(zp);
    if (z.imag() != 0.0) return std::nullopt;
    SplitProblem pr = problem_of(hsd, sigma);
    if (!pr.plan->s_identity || !hermitian_h(pr)) return std::nullopt;
    const std::size_t nlead = pr.h_refs.layers.size();
    std::vector<MatrixXc> channels(nlead);
    Index open = 0;
    for (std::size_t i = 0; i < nlead; ++i) {
        // (the split puts the support in the end layer's last part)
        if (!open_channels(*pr.sigma[i], pr.plan->ends[i], pr.split().parts[i].back().back(), channels[i]))
            return std::nullopt;
        open += channels[i].cols();
    }
    if (none_open) *none_open = open == 0;
    if (open == 0) return std::nullopt;  // no lead open: the spectral function is zero
    if (orbitals) *orbitals = layer_orbitals(hsd, pr, "spectral DOS");
    std::optional<ChainSplit> used;
    solve_released([&] {
        // (where a part was exactly singular the layers are taken whole: the channels
        // of the end layer's last part then lie at the support's rows of the whole layer)
        used = solve_adapting(
            pr,
            [&](const ChainSplit& split, FoldRatios& ratios) {
                std::vector<MatrixXc> v(nlead);
                for (std::size_t i = 0; i < nlead; ++i) {
                    const std::vector<Index>& last = split.parts[i].back().back();
                    const std::vector<Index>& planned = pr.split().parts[i].back().back();
                    if (last == planned) {
                        v[i] = channels[i];
                        continue;
                    }
                    v[i].setZero(static_cast<Index>(last.size()), channels[i].cols());
                    for (std::size_t k = 0; k < planned.size(); ++k)
                        v[i].row(std::lower_bound(last.begin(), last.end(), planned[k]) - last.begin()) =
                            channels[i].row(static_cast<Index>(k));
                }
                StreamedBlocks blocks(pr, split, z);
                sweep(blocks.stream(), [&] { return formed(pr, split, z); }, v, ratios);
            },
            false);
    });
    return used;
}

/// (T, [], 0) at a real energy from the dense analysis's limit, which borders a state of the
/// device within rounding of zp: T[i][j] = Tr[Gamma_i G(E_i, E_j) Gamma_j G(E_i, E_j)^H]
/// between the leads' end layers (with `green_size`, a fourth: the largest |entry| of the
/// limit's columns on the end layers). (The sweep to an end layer sees such a state only through
/// its amplitude there, a pivot of some |zp - E_s| / |r(E_j)|^2: 1e-8 for an amplitude of
/// 3e-5, and T kept 6.6e-7 of rounding along its pole.)
py::object dense_transmission(py::object self, py::object zp, py::object sigma, bool green_size) {
    form_matrix(self, zp, sigma, true);
    const MatrixX<cdouble> g = dense_limit(self, zp, sigma, dense_route(sigma));
    py::object G = self.attr("G");
    const auto nl = lead_nlayer(G);
    py::object ll = G.attr("ll_index");
    const std::size_t n = nl.size();
    std::vector<std::vector<Index>> ends(n);
    std::vector<MatrixXc> gamma(n);
    for (std::size_t i = 0; i < n; ++i) {
        ends[i] = indices(ll[py::int_(i)][py::int_(nl[i] - 1)], "ll_index");
        const std::string what = "sigma[" + std::to_string(i) + "].mat";
        const MatrixXc s = load<cdouble>(block_array(sigma[py::int_(i)], what), what);
        if (s.rows() != static_cast<Index>(ends[i].size()) || s.cols() != s.rows())
            raise_value_error(what + ": not square on a layer of " + std::to_string(ends[i].size()) + " orbitals");
        gamma[i] = cdouble(0, 1) * (s - s.adjoint());
    }
    MatrixX<double> t(static_cast<Index>(n), static_cast<Index>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const MatrixXc gij = g(ends[i], ends[j]);
            MatrixXc a, b;
            kovra::gemm<cdouble>(cdouble(1), gamma[i], kovra::Op::N, gij, kovra::Op::N, cdouble(0), a);
            kovra::gemm<cdouble>(cdouble(1), gamma[j], kovra::Op::N, gij, kovra::Op::C, cdouble(0), b);
            t(static_cast<Index>(i), static_cast<Index>(j)) = (a.array() * b.transpose().array()).sum().real();
        }
    if (!green_size) return py::make_tuple(adopt(std::move(t)), py::list(), 0.0);
    double size = 0.0;
    for (const auto& end : ends)
        if (!end.empty()) size = std::max(size, g(Eigen::all, end).cwiseAbs().maxCoeff());
    return py::make_tuple(adopt(std::move(t)), py::list(), 0.0, size);
}

/// (T, offsets, scale) at a real energy whose folds met a pivot below 1e-6 of their largest:
/// T[i][j] = |V_i^H G0 V_j|^2 (Tr[Gamma_i G Gamma_j G^H], G0 V = G V where V reaches no
/// state) from projected_green_channels, and its offsets and scale; zero where no lead has
/// an open channel; from the dense analysis where G0 V could not be had (a state within
/// rounding of zp: dense_transmission); None where the folds met no such pivot, or where
/// the route does not apply. With `green_size`, a fourth: the largest |entry| of G's
/// columns on the leads' end layers without the states' poles (0 where no lead is open).
py::object state_transmission(py::object self, py::object zp, py::object sigma, bool green_size) {
    if (py::cast<cdouble>(zp).imag() != 0.0 || dense_route(sigma).needed() || !split_route(self)) return py::none();
    std::vector<double> offsets;
    double scale = -1.0;  // (set where G V was had)
    double size = 0.0;
    MatrixX<double> t;
    bool none_open = false, within_rounding = false, at_state = false;
    const ChannelSweep sweep = [&](const LayeredStream<cdouble>& a, const std::function<LayeredMatrix<cdouble>()>& whole,
                                   const std::vector<MatrixXc>& v, FoldRatios&) {
        offsets.clear();
        double largest = 0.0;
        std::optional<LayeredColumns<cdouble>> x;
        // (next to a flat band the DOS at the same energy found the same states and X
        // already, where it came first)
        std::optional<LayeredMatrix<cdouble>> e;
        if (green_size) {
            e = whole();
            x = kept_green_channels(LayeredView<cdouble>(*e), v, offsets, largest, &size);
        }
        if (!x) {
            if (!at_state) {
                double met = 1.0;
                {
                    PivotWatch watch;
                    spectral_diagonal(a, v);
                    met = watch.ratio();
                }
                if (!(met < 1e-6)) return;
            }
            if (!e) e = whole();
            x = projected_green_channels(LayeredView<cdouble>(*e), v, offsets, largest, green_size ? &size : nullptr,
                                         at_state);
        }
        within_rounding = !x;
        if (!x) return;
        scale = largest;
        const std::size_t n = v.size();
        t.setZero(static_cast<Index>(n), static_cast<Index>(n));
        for (std::size_t i = 0; i < n; ++i) {
            const MatrixXc seen = v[i].adjoint() * x->chain[i].back();
            Index col = 0;
            for (std::size_t j = 0; j < n; ++j) {
                t(static_cast<Index>(i), static_cast<Index>(j)) = seen.middleCols(col, v[j].cols()).squaredNorm();
                col += v[j].cols();
            }
        }
    };
    auto run = [&] { return channel_sweep(self, zp, sigma, sweep, nullptr, &none_open).has_value(); };
    bool ok = layered_or_singular(false, run);
    // (a block exactly singular: a state of the device at zp to rounding, which the folds
    // met head on, a flat band's at E = |t|; the search takes it out with its solves moved
    // off zp, where the dense analysis took some 250 ordinary T on 476 orbitals)
    if (!ok && !none_open) {
        at_state = true;
        ok = layered_or_singular(false, run);
    }
    if (none_open) {
        // (in a gap every Gamma is zero, and so is T: no state of the device changes that)
        const auto n = static_cast<Index>(py::len(sigma));
        if (green_size) return py::make_tuple(adopt(MatrixX<double>(MatrixX<double>::Zero(n, n))), py::list(), 0.0, 0.0);
        return py::make_tuple(adopt(MatrixX<double>(MatrixX<double>::Zero(n, n))), py::list(), 0.0);
    }
    if (ok && within_rounding) return dense_transmission(self, zp, sigma, green_size);
    if (!ok || scale < 0.0) return py::none();
    py::list found;
    for (double x : offsets) found.append(x);
    if (green_size) return py::make_tuple(adopt(std::move(t)), found, scale, size);
    return py::make_tuple(adopt(std::move(t)), found, scale);
}

}  // namespace

std::optional<py::array_t<double>> split_spectral_dos(py::object hsd, py::object zp, py::object sigma,
                                                      std::vector<double>* states, double* scale, double* end_size,
                                                      bool at_state, double* judged) {
    if (at_state && !states) return std::nullopt;
    LayeredDiagonal<double> d;
    bool taken_out = false;
    std::optional<LayerOrbitals> orbitals;
    const auto used = channel_sweep(hsd, zp, sigma, [&](const LayeredStream<cdouble>& a,
                                                        const std::function<LayeredMatrix<cdouble>()>& whole,
                                                        const std::vector<MatrixXc>& v, FoldRatios& ratios) {
        double largest = 0.0;
        std::optional<LayeredMatrix<cdouble>> e;
        if (states && end_size) {
            // (next to a flat band T at the same energy found the same states and G0 V
            // already, where it came first: the DOS is its rows' norms)
            e = whole();
            if (auto x = kept_green_channels(LayeredView<cdouble>(*e), v, *states, largest, end_size)) {
                d = spectral_rows(*x);
                if (scale) *scale = largest;
                return;
            }
        }
        double met = 0.0;
        if (!at_state) {
            PivotWatch watch;
            // (the blocks formed a layer at a time: of G V only a layer's rows at a time)
            d = spectral_diagonal(a, v, &ratios);
            met = judged_ratio(watch, whole, e);
            if (judged) *judged = met;
        }
        if (!states) return;
        states->clear();
        // A state's pivot is some |zp - E_s| / |r|^2 in the central block, where the sweeps
        // meet (r its amplitude there), and G V keeps some eps / |zp - E_s| of rounding along
        // it: a ladder's bound state ten rungs from the ends met a central pivot of 650
        // |zp - E_s| and left 3e-9 of the largest DOS 1e-8 eV from it (8e-11 at 1e-6 eV).
        // The states are looked for where any pivot is below 1e-6 of the largest and where
        // the central block's are below state_search_ratio of its largest coupling; short of
        // 1e-6, G V stays as the sweep gave it where none is found (no refinement). (A
        // chain's folds alone meet pivots of 1e-4 at ordinary energies of a long disordered
        // ribbon: parts of it close to a state of their own, not the device.)
        if (!(met < state_alarm) && !(ratios.centre < state_search_ratio)) return;
        if (!e) e = whole();
        if (auto taken = projected_spectral_diagonal(LayeredView<cdouble>(*e), v, *states, largest, end_size,
                                                     at_state, !(met < state_alarm))) {
            d = std::move(*taken);
            taken_out = true;
            if (scale) *scale = largest;
        }
    }, &orbitals);
    if (!used || (at_state && !taken_out)) return std::nullopt;
    d = join_diagonal(std::move(d), *used);
    return orbitals->scatter(d);
}

void define_spectral_dos(py::object& cls) {
    kovra::py::add_method(cls, "_state_transmission", &state_transmission, py::arg("zp"), py::arg("sigma"),
                          py::arg("green_size") = false, R"doc(
(T, offsets, scale) at a real energy next to states of the device that no open channel
reaches: T[i, j] = Tr[Gamma_i G Gamma_j G^H] for every pair of leads from G V carried
against their open channels with the states' directions taken out (as _spectral_dos with
states=True), offsets E_s - zp of each state, scale the device's largest coupling; where G0 V
could not be had (a state within rounding of zp), T from the dense analysis, which borders
the state (no offsets, scale 0). None where the folds met no pivot below 1e-6 of their
largest, and where _spectral_dos does not apply; T zero (no offsets) where no lead has an
open channel. With green_size=True, a fourth: the largest |entry| of G's columns on the
leads' end layers without the states' poles.)doc");
    kovra::py::add_method(cls, "_spectral_dos", &spectral_dos, py::arg("zp"), py::arg("sigma"),
                          py::arg("states") = false, py::arg("green_size") = false, R"doc(
(dos, ratio): the DOS per orbital (nb, real) at a real energy zp from the spectral function
(1/2 pi) diag(G Gamma G^H) with Gamma the leads' own, from their open channels (G carried
only against those channels), in an orthogonal basis with a Hermitian Hamiltonian
-Im diag(G) / pi; ratio the smallest over the largest pivot the folds met, or over ten
times the device's largest coupling without the self-energies where that is smaller (small where a
state of the device lies close to zp, which Gamma does not see). None where it does not
apply: a complex energy, an overlap that is not the identity, a Hamiltonian that is not
Hermitian, no open channel, the central region held in layers, a lead's pole or band edge,
a block exactly singular. With states=True, (dos, ratio, found): where the folds met a pivot
below 1e-6 of their largest (the central block, with every chain folded in, one below 1e-3
of the block's largest coupling), the states of the device that no open channel reaches (|A r|
below 1e-6 and |Gamma r| below 1e-8 of the device's largest coupling) are found by inverse
iteration with the same layered solves, their directions taken out of G Gamma G^H's
rounding and G V refined: found = (offsets, scale), offsets E_s - zp of each state taken out
(empty where none was), scale that largest coupling; None where they were not looked for or
could not be taken out (a state within rounding of zp), or where none was found and no pivot
was below 1e-6 (G V as the sweep gave it). With green_size=True, found =
(offsets, scale, size), size the largest |entry| of G's columns on the leads' end layers
without the states' poles.)doc");
}

}  // namespace kovra::lb
