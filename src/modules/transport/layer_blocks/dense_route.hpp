#pragma once
/** The dense route of the container's Green's functions: where the layered solves do not
 *  give them (a lead's self-energy at a pole or a band edge, or a state of the device
 *  that a layered solve met close to the real axis), their limit from the dense work
 *  matrix (`dense_limit`), and that limit in the forms the entry points return.
 *
 * Where a semi-infinite lead has a state of its own (an end state) at a real energy E0,
 * its self-energy has a pole there: Sigma = sigma0 + X diag(1/s) Y^H with s -> 0 at E0
 * (SelfEnergyBlock.pole = (X, Y, s); its .mat is Sigma but for the parts with s = 0).
 * The device's Green's function stays finite: it is the upper left block of the inverse
 * of the bordered matrix [[zS - H - sigma0, X], [Y^H, diag(s)]] (at s = 0:
 * G - G X (Y^H G X)^-1 Y^H G, G the one of sigma0). The layered solves cannot take
 * this: they eliminate a lead's end layer first, i.e. the semi-infinite lead's own
 * Green's function, singular at E0 and losing some 1e-16 times |Sigma|^2 next to it.
 * T and the DOS take the pole through layered solves of sigma0 instead (pole_route.hpp);
 * where those give nothing (a state of the device close by, a band edge's slope), and for
 * the other entry points, the device is solved densely. */
#include "layered.hpp"

#include "core/pivot_watch.hpp"
#include "core/surface_green.hpp"  // SelfEnergyPole

#include <optional>
#include <string>
#include <vector>

namespace kovra::lb {

using Pole = kovra::SelfEnergyPole;

/// Where the layered solves cannot give the Green's function: a lead's self-energy at a
/// pole, or at a band edge (where the device may be singular: see dense_limit).
struct DenseRoute {
    std::vector<Pole> poles;
    std::vector<MatrixX<cdouble>> edges;
    bool needed() const;
};

/// The route the leads' self-energies `sigma` ask for (their `pole` and `edge`).
DenseRoute dense_route(py::handle sigma);

/// Above the real axis by y (eV), zS - H - Sigma has an anti-Hermitian part of at least
/// y S (Gamma is positive semidefinite): no direction of it is smaller than y times S's
/// smallest eigenvalue, and no state of the device can make it singular; below it by y,
/// with the advanced self-energies, likewise. Closer to the axis than this, the layered
/// solves are watched for one.
constexpr double near_axis = 1e-8;

/// Whether the layered solves at zp with the self-energies `sigma` are watched for a state of
/// the device: zp within near_axis of the real axis, and no self-energy continued round a
/// lead's special energy (SelfEnergyBlock.continued: the circles round it, whose samples lie
/// off the axis however small they are; zS - H - Sigma is singular there only at the
/// device's resonances, which the circles see in their samples and no state at a real energy
/// tells. Their samples went to the dense route, some 40 times the layered solve's cost, for
/// pivots that the leads' self-energies of 1e5 eV make small.)
bool close_to_axis(py::handle zp, py::handle sigma);

/// A layered solve whose factorisations met a pivot this small against their largest
/// may have gone through a state of the device (a matrix singular to rounding): the
/// dense analysis decides (dense_limit). Pivots as small as a sharp resonance's width
/// (1e-10 of the entries) send it there too, where it is taken as it is.
constexpr double pivot_alarm = 1e-10;

/// A pivot this small against the largest, met close to the real axis, may be a state of
/// the device that no open channel reaches: G holds its pole, and some eps / |E - E_s| of
/// rounding along it reaches what is formed from G (T 3.5e-8 off 1e-9 eV from a ladder's
/// state that the leg symmetry keeps off the open channel). The sweeps against the leads'
/// channels look for such states below it and take their directions out.
constexpr double state_alarm = 1e-6;

/// Run the layered solve f (true when it produced its result and saw nothing suspect).
/// False, for the dense route, where it raised numpy's LinAlgError (a block exactly
/// singular) or, close to the real axis, met a pivot below pivot_alarm.
template <class F>
bool layered_or_singular(bool near, F&& f, double* ratio = nullptr) {
    try {
        if (!near && !ratio) return f();
        kovra::PivotWatch watch;
        const bool done = f();
        if (ratio) *ratio = watch.ratio();
        return done && (!near || watch.ratio() > pivot_alarm);
    } catch (py::error_already_set& e) {
        py::object linalg_error = py::module_::import("numpy.linalg").attr("LinAlgError");
        if (!e.matches(linalg_error)) throw;
        return false;
    }
}

/// Whether a result of the layered solves (an array, or nested lists of arrays) has an
/// entry beyond 1e10 per eV (or not finite): the diagonal of G holds a state of the
/// device that the factorisation met through rounding as |r|^2 / (rounding), at least
/// 1e12 where dense_limit counts it as a state. Like a small pivot, it sends the solve
/// to the dense analysis, which decides.
bool large_entries(py::handle result);

/// An index array of ll_index as a vector.
std::vector<Index> indices(py::handle idx, const std::string& what);

/// The Green's function (dense, the layout of ll_index) at zp where the layered solves do
/// not give it, from the container's work matrix as form_matrix left it (the analysis
/// is described where it is defined).
MatrixX<cdouble> dense_limit(py::object self, py::object zp, py::object sigma, const DenseRoute& route);
/// The dense Green's function of `dense_green` from the limit g (ll_index's layout): the
/// block pattern of the layout chosen by `ex`, zeros at buffer positions.
py::array pattern_of_limit(py::handle G, const MatrixX<cdouble>& g, bool ex);
/// g's block of rows `rows` and columns `cols` (index arrays of ll_index).
py::array sub_block(const MatrixX<cdouble>& g, py::handle rows, py::handle cols);
/// inv_ne's nested columns [i][l][j] (lead l's layer j + 1 against lead i's end layer) and
/// [i][nlead] (the central region against it) from the limit g.
py::list columns_of_limit(py::handle G, const MatrixX<cdouble>& g);
/// (G occ G^H, G vir G^H) on the block pattern from the limit g, occ[i] and vir[i] on lead
/// i's end layer.
py::tuple keldysh_of_limit(py::handle G, const MatrixX<cdouble>& g, const py::list& occ, const py::list& vir,
                           bool ex);

/// The container's work matrix G = zp S[pk] - H[s][pk] - Sigma on the last real layers
/// (containers.cpp); the central layers its central block was formed on, if any.
std::optional<Levels> form_matrix(py::object self, py::object zp, py::object sigma, bool init);

}  // namespace kovra::lb
