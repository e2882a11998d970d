#pragma once
/** The DOS per orbital at a real energy from the spectral function of the leads' open
 *  channels, on the chains' parts (split_problem.hpp): G carried against those channels
 *  alone, not every orbital's diagonal of G. */
#include "layered.hpp"

#include <optional>
#include <vector>

namespace kovra::lb {

/// Where the central block's smallest pivot, every chain folded in, is below this of the
/// block's largest coupling (FoldRatios::centre), the DOS looks for states that no channel
/// reaches (where any fold's is below 1e-6 of the largest pivot too).
constexpr double state_search_ratio = 1e-3;

/// The DOS per orbital (nb, real) at a real energy zp from (1/2 pi) diag(G Gamma G^H), Gamma
/// the leads' own from their open channels (core's spectral_diagonal): -Im diag(G) / pi
/// where zS - H is Hermitian with S the identity, but where a state of the device that no
/// channel reaches has its pole (Gamma annihilates it: the caller reads the folds' pivots).
/// None where it does not apply: a complex energy, an overlap that is not the identity, a
/// Hamiltonian that is not Hermitian, no lead with an open channel. Raises numpy's
/// LinAlgError for a singular block; the container must take the split route. With
/// `states`, where the folds met a pivot below 1e-6 of their largest (see `judged`) or the
/// central block one below `state_search_ratio` of its largest coupling, the states that no
/// channel reaches are taken out (core's projected_spectral_diagonal) and `states` gets
/// E_s - zp of each
/// (empty where none was; where none was and no pivot was below 1e-6, G V stays as the
/// sweep gave it and `scale` is not set), `scale` the device's largest coupling that
/// judged them, `end_size` (where given) the largest |entry| of G's columns on the leads' end
/// layers without the states' poles. With `at_state` (where the folds met a block exactly
/// singular: a state at zp to rounding), no sweep of G V itself: the states are looked for
/// and taken out with solves moved off zp (core's projected_spectral_diagonal), and None
/// where they could not be. `judged`, where given, gets the smallest pivot of the sweep over
/// its largest or ten times the device's largest coupling without the self-energies, whichever is
/// smaller (next to a lead's pole its self-energy makes pivots far beyond the device's
/// entries): the ratio by which it looked for states.
std::optional<py::array_t<double>> split_spectral_dos(py::object hsd, py::object zp, py::object sigma,
                                                      std::vector<double>* states = nullptr, double* scale = nullptr,
                                                      double* end_size = nullptr, bool at_state = false,
                                                      double* judged = nullptr);

/// Binds Tp_Sparse_HSD._spectral_dos on `cls`.
void define_spectral_dos(py::object& cls);

}  // namespace kovra::lb
