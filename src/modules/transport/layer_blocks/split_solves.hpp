#pragma once
/** The analysis's solves on the chains' parts (core/sublayers.hpp): zS - H - Sigma of the
 *  container's selected spin and k-point formed straight from its S and H on the parts'
 *  pattern, never in the work matrix G, for the DOS per orbital and the transmission's
 *  blocks between the end layers. A container whose central block is held in layers
 *  (central.hpp) takes the work matrix's route instead. */
#include "layered.hpp"

#include <optional>

namespace kovra::lb {

/// (S[pk], H[s][pk]) of the container's selected spin and k-point, checked as the work
/// matrix's formation checks them (containers.cpp).
std::pair<py::object, py::object> selected_hs(py::object hsd);

/// Whether the container `hsd` takes these solves (else the work matrix's).
bool split_route(py::object hsd);

/// The parts of the chains' layers for the selected spin and k-point, read now from S and
/// H and kept for the solves (only the end layers' are read again, with the self-energies).
void prepare_split(py::object hsd);

/// The container's plans, each for a spin and k-point whose S and H blocks are still the
/// arrays it was read from (or entries of blocks not formed yet on the same positions),
/// kept as made after the refills since: for a caller that refilled S and H on the same
/// pattern of nonzeros, S with the same values (the parts follow the pattern alone;
/// whether H is Hermitian is read again when asked). Forms no block.
void keep_split_plans(py::object hsd);

/// diag(G S) per orbital (nb, complex) at zp; none where an entry of G on the parts'
/// pattern exceeds `bound` (or is not finite). Raises numpy's LinAlgError for a singular
/// block. The container must take the route (`split_route`).
std::optional<py::array_t<cdouble>> split_overlap_diagonal(py::object hsd, py::object zp, py::object sigma,
                                                           double bound);

/// (blocks, supports): supports[k] the positions in lead k's end layer E_k where its
/// self-energy has a nonzero row or column (an int64 array), blocks[k] = G(E_k[supports[k]],
/// E_l[supports[l]]): all that the transmission into lead l reads of G (Gamma vanishes
/// elsewhere). Raises numpy's LinAlgError for a singular block; the container must take
/// the route.
py::tuple split_end_column(py::object hsd, py::object zp, py::object sigma, std::size_t lead);

/// G(., E_l) b (nb x m) for the m columns `b` on lead l's end layer: one sweep that folds
/// the chains as the transmission does and carries b's columns through the layers (no
/// column of G is formed). None where an entry exceeds `bound` (or is not finite). Raises
/// numpy's LinAlgError for a singular block; the container must take the route.
std::optional<py::array> split_lead_solve(py::object hsd, py::object zp, py::object sigma, std::size_t lead,
                                          const MatrixXc& b, double bound);

/// G(., E_i) b_i for every lead i, side by side (nb x the sum of their columns), from one
/// sweep as split_lead_solve's: b[i] on lead i's end layer, no columns where a lead has none
/// (at least one has). None as split_lead_solve.
std::optional<py::array> split_ends_solve(py::object hsd, py::object zp, py::object sigma,
                                          const std::vector<MatrixXc>& b, double bound);

/// Where a solve writes its nb x m columns times `factor`: the column-ordered storage of
/// a caller's matrix (column c at data + c * ld), whose rows the solve does not reach are
/// left as they are (zero where it is a new matrix of zeros).
struct ColumnsInto {
    cdouble* data = nullptr;
    Index rows = 0, cols = 0, ld = 0;
    double factor = 1.0;
};

/// The eigen-channels of the transmission from lead l into lead `to` for columns b of lead
/// l's end layer (Gamma_l = b b^H): the eigenvalues tau of M = (G_to,l b)^H gamma_to
/// (G_to,l b), descending, and G(., E_l) b C (nb x m) with C M's orthonormal eigenvectors
/// in that order, from the same sweep as split_lead_solve (C applied where lead l's
/// chain is carried, not to every block). With `into`, G(., E_l) b C is written there
/// (times its factor) and no array is returned. None as split_lead_solve (`into` then
/// partly written); a LinAlgError where the Hermitian eigensolver fails.
std::optional<std::pair<Eigen::VectorXd, py::object>> split_lead_channels(py::object hsd, py::object zp,
                                                                          py::object sigma, std::size_t lead,
                                                                          const MatrixXc& b, std::size_t to,
                                                                          const MatrixXc& gamma_to, double bound,
                                                                          const ColumnsInto* into = nullptr);

/// The waves entering the device from its leads (the analysis's scattering states), as
/// lead_waves (layered.hpp) gives them: for every lead l with sources[l] (rows of its end
/// layer E_l, a column per wave) and incoming[l] (their incoming part there), (psi, the
/// column norms of A psi - x, those of A u - x), psi = G(., E_l) x over the nb basis
/// functions; None for a lead without sources. One sweep that folds the chains' parts as
/// the transmission does and carries every lead's columns. Nothing where an entry of psi
/// exceeds `bound` times the sources' largest (or is not finite). Raises numpy's
/// LinAlgError for a singular block; the container must take the route.
std::optional<py::list> split_lead_waves(py::object hsd, py::object zp, py::object sigma,
                                         const std::vector<std::optional<py::array>>& sources,
                                         const std::vector<std::optional<py::array>>& incoming, double bound);

/// Tr[Gamma_0 G(E_0, E_1) Gamma_1 G(E_0, E_1)^H] of a device of two leads at a real energy
/// zp, through its central block (core's central_transmission). Raises numpy's
/// LinAlgError for a singular block; the container must take the route. With `states`,
/// groups of the centre that nothing of the device couples to (a lone atom) are left out
/// of it, T being the same without them, and their levels named there.
struct CentreStates {
    std::vector<double> offsets;  ///< E_s - zp of each level of the groups left out
    double scale = 0.0;           ///< the device's largest coupling
};
double split_centre_transmission(py::object hsd, py::object zp, py::object sigma, CentreStates* states = nullptr);

/// Tr[Gamma_from g Gamma_to g^H], g = G(E_from, E_to), of a device of two leads at any
/// energy zp: g from the same streamed folds as split_centre_transmission, which carry the
/// rows of E_from and the columns of E_to on the self-energies' supports (core's
/// end_to_end_block). Raises numpy's LinAlgError for a singular block; the container must
/// take the route.
double split_end_transmission(py::object hsd, py::object zp, py::object sigma, std::size_t from, std::size_t to);

/// G on the whole layers' pattern into `out` at the positions `maps` gives (as
/// Tp_Layer_Blocks._gather_pattern reads them; every other entry of `out` zero), from
/// zS - H - Sigma formed from S and H in the layout's own layers (the work matrix's
/// retarded sweep on the same blocks, without the work matrix). With `coef`, coef G is
/// added into `out` instead (nothing else of it written). Raises numpy's LinAlgError for a
/// singular block (before anything is written); the container must take the route.
void split_green_on_pattern(py::object hsd, py::object zp, py::handle maps, py::object sigma, py::array& out,
                            const cdouble* coef = nullptr);

/// The positions where the square matrix `m` (a self-energy) has a nonzero row or column.
std::vector<Index> support_of(const py::array& m);

}  // namespace kovra::lb
