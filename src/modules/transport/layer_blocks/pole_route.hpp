#pragma once
/** A lead's pole taken through the layered solves: next to an energy where a lead's
 *  self-energy has a pole (Sigma = sigma0 + X diag(1/s) Y^H, s small: the end states of a
 *  lead, a zigzag ribbon's band extrema inside the zone), the device's Green's function is
 *  G = (A0 - X diag(1/s) Y^H)^-1 with A0 = zS - H - sigma0, which the layered solves give
 *  from A0 and the few columns of X:
 *      G = G0 + G0 X K Y^H G0,   K = (diag(s) - Y^H G0 X)^-1,   G0 = A0^-1,
 *  the upper left block of the bordered matrix's inverse without forming it. G0 holds none of
 *  Sigma's large part (the layered solve of A0 - X diag(1/s) Y^H itself loses some eps |Sigma|^2
 *  of G: 5e-9 of T 1e-9 eV from a 20-chain zigzag ribbon's extremum, 4e-6 at 1e-11 eV). Where
 *  A0 or diag(s) - Y^H G0 X is itself close to singular (a state of the device) these
 *  routes give nothing and the dense analysis decides. */
#include "dense_route.hpp"

#include <optional>

namespace kovra::lb {

/// G(E_k, E_lead) for every lead k (as end_layer_column) where some lead's self-energy
/// carries a pole and none an edge, from layered solves of A0; nothing where that route
/// does not apply (no pole, an edge, a layout without layered solves, a state of the device
/// close by).
std::optional<py::list> pole_end_layer_column(py::object self, py::object zp, py::object sigma,
                                              const DenseRoute& route, std::size_t lead);

/// diag(G S) per orbital (as _green_overlap_diagonal; with `with_pivots`, (diag, ratio)) where
/// some lead's self-energy carries a pole and none an edge: diag(G0 S) and the columns G0 X
/// and G0^H Y of the leads with a pole, each from one layered sweep; None where that route
/// does not apply (the dense analysis decides).
py::object pole_overlap_diagonal(py::object self, py::object zp, py::object sigma, const DenseRoute& route,
                                 bool with_pivots);

/// (diag(G< S), diag(G> S)) per orbital (as _keldysh_overlap_diagonal) where some lead's
/// self-energy carries a pole and none an edge, from G's columns at the leads' end layers:
/// G0's, and G0 X carried through K; None where that route does not apply.
py::object pole_keldysh_diagonal(py::object self, py::object zp, py::object sigma, const DenseRoute& route,
                                 py::object ffocc, py::object ffvir);

/// Binds Tp_Sparse_HSD._pole_states on `cls`.
void define_pole_states(py::object& cls);

}  // namespace kovra::lb
