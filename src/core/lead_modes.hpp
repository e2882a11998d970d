#pragma once
/** Bloch modes of a semi-infinite lead at one energy.
 *
 * A lead is a chain of principal layers counted outward from the device, with on-site
 * blocks H00, S00 and couplings H01, S01 (rows of one layer, columns of the next one
 * outward). With A00 = H00 - E S00, A01 = H01 - E S01 and A10 = H01^H - E S01^H (E as
 * it is, not conjugated) a solution psi_j of the lead's equations
 *
 *     A10 psi_j-1 + A00 psi_j + A01 psi_j+1 = 0
 *
 * that is a Bloch mode, psi_j = lambda^j u, solves (A10 + lambda A00 + lambda^2 A01) u = 0.
 * Its wave vector is k = log(lambda) / (2 pi i): Re k in (-1/2, 1/2], Im k > 0 for modes
 * that decay outward (|lambda| < 1). A mode propagates when |Im k| < min_err.
 *
 * The modes are solved by ModeAnalysis (below) in the space of the orbitals that the
 * couplings reach: a transfer problem of twice their number, never singular whatever the
 * rank of the couplings, in its Schur form with the decaying modes first (their Schur
 * vectors an orthonormal basis of their invariant subspace, well conditioned where their
 * eigenvectors are not), eigenvectors for the propagating modes only, and each mode's
 * amplitudes on a principal layer recovered from its coupled ones. A mode that lives on
 * one layer alone (lambda = 0 of a coupling of lower rank) is in the decaying basis.
 *
 * Velocities come from the modes at E themselves, with no second energy and no pairing:
 * the flux form J(phi, psi) = i (phi_0^H A01 psi_1 - phi_1^H A10 psi_0) of two solutions
 * does not depend on the layer, and for a mode normalised in S(k) it is the group
 * velocity v = dE/d(2 pi k) = u^H (dH/dtheta - E dS/dtheta) u / u^H S(k) u (energy per
 * radian). Modes of one Bloch factor (within min_err in k, k taken modulo 1) are made
 * orthonormal in S(k) and their flux form diagonal at once (a generalised Hermitian
 * eigenproblem of the group): the modes that a small step off the degeneracy separates,
 * each with its own velocity. Outgoing modes (v > 0) move outward, incoming ones inward.
 */
#include "core/ordinary_edge.hpp"
#include "core/types.hpp"

#include <cmath>
#include <functional>
#include <vector>

namespace kovra::leads {

/// Tolerance on |Im k| of a propagating mode, and on the difference of wave vectors
/// (modulo 1) within a group of modes of one Bloch factor.
inline constexpr double min_err = 1e-8;

/// x00 + p x01 + (p x01)^H with p = exp(2 pi i k): the Bloch sum of a lead's blocks
/// (Hermitian for real k and Hermitian x00; conj(p), not 1/p, for complex k).
MatrixXc bloch_sum(const MatrixXc& x00, const MatrixXc& x01, cdouble k);

/// The modes of one lead at one energy.
struct LeadModes {
    /// Propagating modes (m of them) by ascending wave vector.
    Eigen::VectorXd k;          ///< Re k in (-1/2, 1/2]
    Eigen::VectorXcd lambda;    ///< Bloch factor per layer outward (|lambda| = 1 within the tolerance)
    Eigen::VectorXd velocity;   ///< dE/d(2 pi k), energy per radian: > 0 outgoing, < 0 incoming
    MatrixXc u0;                ///< nb x m: each mode on layer 0 (a principal layer); a group of one
                                ///< Bloch factor orthonormal in S(k), its flux form diagonal
    MatrixXc u1;                ///< nb x m: the same modes on layer 1, lambda u0
    /// The modes that decay outward (|lambda| < 1 beyond the tolerance), when asked for:
    /// (d0; d1) has orthonormal columns spanning their invariant subspace, d0 on layer 0
    /// and d1 on layer 1 of the same solutions. nb x n_decaying.
    MatrixXc d0, d1;
    /// Wave vectors of the band edges that the energy lies on (modes without group
    /// velocity, within rounding): those modes are closed, in the decaying set as the
    /// limits of the modes that decay on the side of the edge where they are closed.
    std::vector<double> edge_k;

    /// Positions of the outgoing (v > 0) and of the incoming (v < 0) propagating modes,
    /// ascending.
    std::vector<Eigen::Index> outgoing() const;
    std::vector<Eigen::Index> incoming() const;
};

enum class ModeStatus {
    ok,
    no_convergence,   ///< the Schur (QR or QZ) iteration failed
    singular_pencil,  ///< the lead's equations do not determine its modes at this energy
    band_edge,        ///< not returned: band edges are closed modes (LeadModes::edge_k)
};

/// The modes at `energy` of the lead with blocks h00, s00, h01, s01 (square, one size,
/// finite: the caller checks). `real`: the blocks hold real numbers and the energy is
/// real (real Schur forms are then used; the analysis finds that out itself, the flag is
/// kept for the callers). `decaying`: also the decaying subspace.
///
/// At a real energy within reach of rounding of a band edge (a propagating mode with
/// |v| below 1e-6 times the coupling's 1-norm, or a group of modes that is linearly
/// dependent: a Jordan pair) the modes of zero velocity are closed: they leave the
/// propagating set, and their closed-side limit joins the decaying one (edge_k lists the
/// edges). A Jordan pair that rounding split off the circle is decaying and growing
/// already. A zero-sized lead gives empty results.
///
/// `refinement`: next to ordinary band edges, their refined modes (core/ordinary_edge.hpp)
/// in place of the two factors nearest each (ModeAnalysis::take_edges); `singular_pencil`
/// where those are not well apart from the others (refinement->apart false).
ModeStatus lead_modes(const MatrixXc& h00, const MatrixXc& s00, const MatrixXc& h01, const MatrixXc& s01,
                      cdouble energy, bool real, bool decaying, LeadModes& out,
                      EdgeRefinement* refinement = nullptr);

/// Text for a status other than ok.
const char* describe(ModeStatus status);

template <class T>
struct Factored;

// ---------------------------------------------------------------------------------------
// The same modes in the space of the coupled orbitals: the lead self-energy's solver.
// Where the couplings reach few of a layer's orbitals, or have a low rank, its transfer
// problem is that much smaller than lead_modes()'s (twice the coupled orbitals, not
// 2 nb), and it needs no QZ algorithm.
// ---------------------------------------------------------------------------------------

/// How a mode behaves along the lead, outward meaning away from the device.
enum class ModeKind : unsigned char {
    decaying,  ///< |lambda| < 1, lambda = 0 included
    growing,   ///< |lambda| > 1, infinite lambda included
    outgoing,  ///< propagating with positive group velocity (real energies only)
    incoming,  ///< propagating with negative group velocity (real energies only)
    propagating,  ///< on the unit circle, listed but not classified
    edge,         ///< on the unit circle without group velocity (real energies only): closed
};

/** The closed-side limit at a band edge. `states` (columns) are the modes without group
 *  velocity, `lambdas` their Bloch factors. Clustered by Bloch factor (one edge each),
 *  half of each cluster's modes (of a quadratic edge, one of its Jordan pair) are the
 *  limits of the modes that decay on the side where the edge's modes are closed: a pair
 *  that rounding split across the circle gives its member inside (|lambda| < 1 - unit),
 *  otherwise the cluster's leading left singular vectors are taken (of a pair u0 +- d u1
 *  split along the circle, u0 to second order in d). A single cluster gives `needed`
 *  vectors whatever its size. `chosen` gets them (normalised), `chosen_lambda` their
 *  factors, `edges` each cluster's factor on the circle. False when the clusters do not
 *  give `needed` vectors. */
bool closed_side_limit(const MatrixXc& states, const VectorXc& lambdas, double unit, Eigen::Index needed,
                       MatrixXc& chosen, VectorXc& chosen_lambda, VectorXc& edges);

/// Outcome of a mode analysis.
enum class AnalysisStatus {
    ok,
    band_edge,       ///< not returned: band edges are closed modes (band_edges())
    no_convergence,  ///< the Schur decomposition did not converge
    singular,        ///< no well-conditioned form of the transfer problem was found
    inconsistent,    ///< the decaying and outgoing modes do not number the coupled orbitals
};

/// Text for a status other than ok.
const char* describe(AnalysisStatus status);

/// Dimensionless thresholds of the analysis.
struct ModeTolerances {
    /// A mode with | |lambda| - 1 | up to this is propagating (real energies). Rounding
    /// moves |lambda| of a propagating mode by about 1e-16 / (its distance from the nearest
    /// other lambda), so this holds down to 1e-8 from a band edge in k.
    double unit = 1e-8;
    /// Propagating modes whose lambda lie closer than this form one degenerate group,
    /// whose velocity operator is diagonalised within the group. Splitting such a pair
    /// costs about 1e-16 / gap in the mode vectors, merging it about the gap itself.
    double cluster = 1e-8;
    /// A propagating mode whose current is below this times the squared norm of its
    /// coupled amplitudes has zero velocity (a band edge), as has a group whose vectors
    /// are dependent to this relative accuracy (a Jordan block: modes that coalesce). A
    /// mode whose Bloch factor lies well apart from the others' is resolved to less: its
    /// current counts down to some 1e-13 over that distance (next to bands that touch,
    /// E ~ q^n, a mode's velocity vanishes like |E - E0|^(1 - 1/n) and is still its own).
    double edge = 1e-7;
    /// On the real axis, a mode off the unit circle by more than `unit` but less than this
    /// decays so slowly that the energy is within rounding of a band's extremum
    /// (| |lambda| - 1 | grows like the square root of the distance): the two modes of
    /// the edge's Jordan block, split by rounding along the radius instead of the circle.
    double edge_modulus = 1e-6;
    /// A mode off the unit circle by more than `unit` and less than `edge_modulus` is
    /// propagating when its current is above this (the same measure as `edge`): rounding
    /// moved it off the circle, which the stabilised transfer matrix's conditioning can
    /// make 1e-8 and more (a triangular strip of 60 with 56 open channels: 1.5e-8 at
    /// energies 0.026 eV above a band's minimum). An evanescent mode next to a band edge
    /// carries next to no current: the energy is then an edge.
    double edge_current = 1e-4;
    /// On the real axis the stabilisers c = +-1/2 are tried first (10-15 % faster on dense
    /// leads); with this set, c = +-1 first, as at complex energies (see ModeAnalysis).
    bool circle_first = false;
};

/** The Bloch modes of a semi-infinite lead at one energy, solved in the space of the
 *  orbitals that its couplings reach: the lead self-energy's solver, and lead_modes()'s.
 *
 * With A = H00 - z S00, B = H01 - z S01 (outward) and C = H10 - z S10 (inward), a state
 * psi_j on layer j solves C psi_j-1 + A psi_j + B psi_j+1 = 0. B = L R^H and C = P Q^H
 * factor the couplings through their nonzero columns (R, Q select them, scaled; L, P
 * hold them), so that only the coupled amplitudes a_j = R^H psi_j and b_j = Q^H psi_j
 * enter the neighbours' equations. With the regular A' = A + c (B + C) for a real c
 * (+-1/2 first, then +-1, the Bloch matrix H(k) - z S(k) at k = 0 or pi, then +-2:
 * whichever keeps A' and the block S below well-conditioned against the blocks' size),
 *
 *     psi_j = -A'^-1 [ L (a_j+1 - c a_j) + P (b_j-1 - c b_j) ],
 *
 * and the reduced state v_j = (a_j; b_j-1) obeys M1 v_j = M2 v_j+1. A Bloch mode
 * v_j+1 = lambda v_j is an eigenvector of T = (M1 - c M2)^-1 M2 with eigenvalue
 * 1 / (lambda - c): a standard eigenproblem of twice the number of coupled orbitals,
 * well conditioned whatever the rank of the couplings (lambda = 0 and infinite
 * lambda become finite points). It is solved by the Schur form of T (for |c| < 1 of
 * (1 - c^2) T - c, whose eigenvalues (1 - c lambda) / (lambda - c) lie outside the unit
 * circle for the decaying modes, which the QR iteration then leaves mostly on top), real
 * where the blocks and the energy are real. On the real axis, where c = 1/2 fails and the
 * couplings have full rank (R, Q and P square) and are well conditioned, the inverse
 * transfer matrix of v_j = M v_j+1 is taken instead, M = [0, R^H Q^-H; -P^-1 L,
 * -P^-1 A Q^-H] (eigenvalues 1 / lambda, as T's for c = 0), A' then serving the layer
 * amplitudes alone.
 *
 * Real energies (`real_axis`): propagating modes (|lambda| = 1) are outgoing or
 * incoming by the sign of their current -2 Im(b_j^H a_j+1), the group velocity times
 * the mode's norm in S(k); within a group of equal lambda the velocity operator
 * u^H (d_k H - E d_k S) u is diagonalised in the metric S(k) (its eigenvectors are the
 * limits of the modes at E + i0). Modes without current are a band edge: closed, their
 * closed-side limit (closed_side_limit) joins the decaying span, so that the self-energy
 * at the edge is the limit from the side where they are closed (continuous there; the
 * limit from the open side is the same, the velocity vanishing like a square root).
 * Where modes coalesce in one defective Bloch factor (a band's extremum together with a
 * band that crosses it at the same k, as a zigzag ribbon's subbands at k = pi and E = +-|t|;
 * bands that touch like E ~ q^n), the cluster is taken from its invariant subspace instead
 * of its eigenvectors, which rounding leaves nearly parallel: each Jordan block's first
 * floor(n/2) chain vectors join the decaying span (the limit of the modes inside the circle
 * at E + i0), the cluster's eigenvectors that carry current are propagating modes.
 * Complex energies: decaying or growing by |lambda|.
 *
 * The decaying modes are kept as Schur vectors (an orthonormal basis of their invariant
 * subspace: stable where eigenvectors of nearly coinciding lambda are not), the
 * propagating ones as eigenvectors.
 */
class ModeAnalysis {
public:
    /// What analyse() does with the modes on the unit circle.
    enum class Propagating { classify, list };

    /// Analyse the lead at energy z; on the real axis the energy is Re z and Im z is not
    /// read. The blocks are square, of one size and finite (the caller checks).
    /// `propagating`: classify the modes on the unit circle (real axis only), or only list
    /// them, for a caller that normalises and classifies their layer amplitudes itself.
    AnalysisStatus analyse(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                           const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, cdouble z,
                           bool real_axis, const ModeTolerances& tolerances = {},
                           Propagating propagating = Propagating::classify);

    /// The retarded self-energy on the device layer that the lead touches,
    /// Sigma = M01 g_s M10 with M = zS - H, from the outgoing and decaying modes:
    /// a_1 = K b_0 on their span, Sigma = L K Q^H. False when their coupled amplitudes
    /// b are dependent (no self-energy) or the modes were only listed.
    ///
    /// Near a pole of Sigma (the semi-infinite lead has a state of its own at an energy
    /// close by, or at this one: an end state), those amplitudes are nearly dependent
    /// (singular values of Y_b below 1e-4 of the largest, or of one, whichever is larger:
    /// the states are unit columns, and inside a gap every direction may be the pole's,
    /// Sigma's finite part then zero) and Sigma is large. With
    /// `pole_x`, `pole_y`, `pole_s` given, its pole part is reported besides:
    /// X = L Y_a V0 and Y = Q U0 (n x r) and s the r small singular values (Y_b = U S V^H),
    /// Sigma = (Sigma without them) + X diag(1/s) Y^H; s below 1e-8 of that (1e-6
    /// on a band edge) is the pole itself: 0, and `sigma` leaves that direction out (it is
    /// Sigma but for the infinite part). Without them a result with s = 0 is refused
    /// (false); with them and none small, the pole parts have no columns.
    bool self_energy(MatrixXc& sigma, MatrixXc* pole_x = nullptr, MatrixXc* pole_y = nullptr,
                     Eigen::VectorXd* pole_s = nullptr) const;
    /// The pivot ratio (largest over smallest modulus) of the inward amplitudes Y_b of the
    /// outgoing and decaying modes that self_energy() solved with: Sigma = L Y_a Y_b^-1 Q^H
    /// keeps some eps times it (it grows like one over the small singular values near a pole).
    double amplitude_ratio() const { return amplitude_ratio_; }

    /// Next to ordinary band edges (core/ordinary_edge.hpp): the next analyse() on the real
    /// axis takes the refined modes of `refinement` in place of the two factors of its Schur
    /// form nearest each edge's pair (which rounding moved by some eps over their distance):
    /// the retarded one of each pair joins the outgoing span that self_energy() uses, and
    /// both are left out of propagating() (their modes are the refinement's), their factors
    /// in lambda() and kinds() the refined ones. Where those two are not well apart from
    /// every other factor, analyse() gives `inconsistent` and sets refinement->apart false.
    /// nullptr: the modes as they are.
    void take_edges(EdgeRefinement* refinement) { refinement_ = refinement; }
    /// The positions in lambda() of the factors replaced by the refinement.
    const std::vector<Eigen::Index>& replaced() const { return replaced_; }

    /// Keep the Schur form of the transfer problem that the next analyse() on the real axis
    /// takes (of a real lead), for continue_to().
    void keep_form(bool keep) { keep_form_ = keep; }

    /** After analyse() at a real energy E with keep_form(true), of a real lead whose layers
     *  do not overlap (S01 = 0; the blocks are those given to analyse()): the decaying and
     *  outgoing modes carried to the complex energy z = E + i y just above, where self_energy()
     *  then gives Sigma(z) (energy() is z; the modes' other accessors still describe E).
     *
     *  All modes decay or grow at z; those that decay are the continuation of the decaying
     *  and outgoing modes at E, an invariant subspace of the transfer matrix T(z) = T(E) +
     *  O(y) found from E's real Schur form: in a basis of E's decaying Schur vectors and the
     *  outgoing eigenvectors (the other Schur vectors completing it) T(E) is block upper
     *  triangular, decaying and outgoing first, with triangular diagonal blocks F11 and F22,
     *  and the subspace at z is the graph of the P that solves A21 + A22 P - P A11 - P A12 P
     *  = 0 for the blocks of T(z) in that basis. P is found by steps P -= X with F22 X - X
     *  F11 the residual (the diagonal blocks' triangles of T(z): triangular Sylvester
     *  equations), each cutting the residual by about y over the distance of the modes that
     *  decay from those that grow (the group velocity times the gap between Bloch factors, or
     *  the distance to a band edge): a few steps at y = 1e-4 of the lead's energy scale.
     *  One real Schur form and a few complex products where the Schur form of T(z) is complex.
     *
     *  `iterations` receives the steps taken. `inconsistent` where E's modes do not serve
     *  (not kept, a band edge, modes that coalesce, a lead that is not real or whose layers
     *  overlap), `no_convergence` where the steps do not settle to rounding within a dozen
     *  (a band edge or bands that cross within some y of E), `singular` where a solve fails.
     *
     *  `mirror`: the growing and incoming modes carried up to z too, the complement of that
     *  subspace (the graph of Q with A12 + A11 Q - Q A22 - Q A21 Q = 0, by the same steps from
     *  the Sylvester solve of E's block), for mirror_self_energy(); where their steps do not
     *  settle, that has none and the rest stands. */
    AnalysisStatus continue_to(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                               const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, cdouble z,
                               int& iterations, bool mirror = false);

    /// At a complex energy, for a real lead whose layers do not overlap (one end of a pair:
    /// `pair`): the couplings factored as on the real axis (P = R, Q = L, as C = B^H at any
    /// z), so that its own Sigma is the same bits whether or not its mirror's is asked for;
    /// with `span`, the growing modes' span kept too (the complement of the decaying one in
    /// the Schur form of T(z), one triangular Sylvester solve), for mirror_self_energy().
    void keep_growing(bool pair, bool span) {
        pair_factors_ = pair;
        keep_growing_ = pair && span;
    }
    /** After continue_to() with `mirror`, or analyse() at a complex energy with
     *  keep_growing(true): Sigma(z) of the mirror image of this lead, the lead
     *  of blocks H00, S00 and couplings H01^T, S01^T (the far end of a ribbon given in its own
     *  orientation). Its solutions are this lead's counted the other way, so that its decaying
     *  modes are this one's growing ones: with their reduced states Y = (Y_a; Y_b), b_-1 = K
     *  a_0 on their span, K = Y_b Y_a^-1, and Sigma = R K R^T. False where none was carried
     *  or kept, or Y_a is singular. */
    bool mirror_self_energy(MatrixXc& sigma) const;

    /// At a complex energy z: every mode's Bloch factor (lambda()), unclassified and without
    /// their vectors: the factors that a caller follows round a circle in the energy plane.
    AnalysisStatus spectrum(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                            const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, cdouble z);

    /// Every mode's lambda (infinite ones as inf), twice the number of coupled orbitals.
    const VectorXc& lambda() const { return lambda_; }
    const std::vector<ModeKind>& kinds() const { return kind_; }
    /// The Bloch factors of the band edges met (classified on the real axis): modes on
    /// the unit circle without group velocity, counted as closed. Of each, the closed
    /// side's limit is in the decaying span that self_energy() uses.
    const VectorXc& band_edges() const { return edges_; }
    /// The modes on the unit circle: their positions in lambda().
    const std::vector<Eigen::Index>& propagating() const { return propagating_; }
    /// Their amplitudes psi_0 on one principal layer (columns, in the order of
    /// propagating(); psi_1 = lambda psi_0), not normalised.
    MatrixXc propagating_layers() const;
    /// Those of the modes at the positions `which` in propagating() alone.
    MatrixXc propagating_layers(const std::vector<Eigen::Index>& which) const;
    /// An orthonormal basis (d0; d1), nb x m each, of the solutions that decay outward, on
    /// layers 0 and 1: those of the reduced decaying modes and those that live on layer 0
    /// alone (psi_1 = 0, A10 psi_0 = 0: the orbitals that no inward coupling reaches).
    void decaying_layers(MatrixXc& d0, MatrixXc& d1) const;
    /// Number of columns of decaying_layers().
    Eigen::Index decaying_solutions() const { return n_decaying_ + n_ - q_.cols(); }
    /// Number of decaying modes in the reduced space.
    Eigen::Index decaying() const { return n_decaying_; }
    /// Number of orbitals of a principal layer, and of coupled amplitudes a and b.
    Eigen::Index size() const { return n_; }
    Eigen::Index coupled() const { return ka_; }
    Eigen::Index coupled_inward() const { return kb_; }
    /// The energy analysed (real on the real axis).
    cdouble energy() const { return z_; }
    /// Largest over smallest pivot of the factorisations solved with: a bound below the
    /// conditioning of the result.
    double pivot_ratio() const { return pivot_ratio_; }
    /// The stabiliser c of the matrix whose Schur form the analysis took (eigenvalues
    /// 1 / (lambda - c)): 0 for the inverse transfer matrix of full-rank couplings.
    double stabiliser() const { return c_; }
    /// How close the energy lies to a band edge or to bands that touch, as the modes see
    /// it: the least current (per squared norm of the reduced state) of a propagating mode,
    /// and the least |ln |lambda|| of the other modes of finite nonzero lambda (inf where
    /// there are none). Both vanish towards such an energy (like |E - E0|^(1 - 1/n) and
    /// |E - E0|^(1/n) for n Bloch factors that meet there).
    double slowest_current() const { return slowest_current_; }
    double slowest_decay() const;
    /// The Bloch factors of those two modes (the slowest propagating one and the most
    /// slowly decaying other one), where there are such modes.
    std::vector<cdouble> slowest_factors() const;

private:
    /// T(z) for continue_to() from the layer block's pencil (core/mode_continuation.cpp).
    bool pencil_transfer(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                         const MatrixXr& h01r, const Factored<double>& coupling, cdouble z, MatrixXc& t) const;
    template <class T>
    AnalysisStatus run(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                       const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                       const ModeTolerances& tolerances, bool classify);
    /// The propagating modes among the `candidates` (positions in lambda_, their reduced
    /// states the columns of `states`) on the real axis: in groups of one Bloch factor, each
    /// outgoing or incoming by its current (within a group by the velocity operator in the
    /// metric S(k)); those without current a band edge, closed (their closed-side limit
    /// joins the outgoing basis). The last `pairs` columns of that basis are left to the
    /// refined edges' retarded modes.
    AnalysisStatus classify_propagating(const std::vector<Eigen::Index>& candidates, const MatrixXc& states,
                                        const ModeTolerances& tolerances, Eigen::Index pairs);
    /// Layer amplitudes psi_0 of reduced states v (columns) that the transfer problem carries
    /// on by v_1 = v w: psi_0 = -A'^-1 [ L (a_1 - c a_0) + P (b_-1 - c b_0) ].
    MatrixXc layer_amplitudes(const MatrixXc& v, const MatrixXc& w) const;
    /// S00 + p S01 + (p S01)^H, p = lambda / |lambda|.
    MatrixXc metric(cdouble lambda) const;

    Eigen::Index n_ = 0, ka_ = 0, kb_ = 0, n_decaying_ = 0;
    cdouble z_ = 0.0;
    double c_ = 1.0;
    double layer_c_ = 1.0;      // the stabiliser of A' (that of the Schur form but for the inverse transfer matrix)
    double pivot_ratio_ = 1.0;
    double slowest_current_ = HUGE_VAL;
    cdouble slowest_lambda_ = 0.0;  ///< of the slowest propagating mode (0: none)
    bool real_axis_ = false, classified_ = false, real_factors_ = false, spectrum_only_ = false;
    bool keep_form_ = false;
    bool keep_growing_ = false, pair_factors_ = false;
    MatrixXr form_t_, form_z_;  // the real Schur form kept for continue_to(), decaying modes first
    VectorXc form_nu_;          // its eigenvalues in order
    Eigen::Index form_decaying_ = -1;  // the decaying modes' count in it (-1: none kept)
    MatrixXc l_, p_, q_;        // B = L R^H, C = P Q^H (R is not needed again)
    MatrixXc s00_, s01_;        // for the metric S(k)
    MatrixXc a_stabilised_;     // A' = A + layer_c_ (B + C), factorised when layer amplitudes are asked for
    VectorXc lambda_;
    std::vector<ModeKind> kind_;
    MatrixXc outgoing_basis_;   // reduced states: the decaying modes' Schur vectors, then the outgoing modes
    MatrixXc growing_basis_;    // reduced states of the growing (and incoming) modes at z, for the mirror
    MatrixXc decaying_block_;   // T on the decaying Schur vectors (eigenvalues 1 / (lambda - c))
    std::vector<Eigen::Index> propagating_;
    MatrixXc propagating_states_;  // reduced states of propagating(), same order
    VectorXc edges_;
    EdgeRefinement* refinement_ = nullptr;
    mutable double amplitude_ratio_ = HUGE_VAL;
    std::vector<Eigen::Index> replaced_;
};

}  // namespace kovra::leads
