#pragma once
// Shared pieces of kovra.transport.inspector: the module's names, the binders of
// Transport_Inspector's methods (one group per source file) and the helpers the
// methods share.
#include "pyutil/pyutil.hpp"

#include "core/lead_modes.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <Eigen/Core>

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::inspector {

namespace py = pybind11;
using cdouble = std::complex<double>;

// ---- the module ---------------------------------------------------------------------

/// Remember the module object (set at the start of the module body).
void set_module(py::module_ m);

/// The module-level name `n`, looked up when a method runs, so that a name replaced on
/// the module (a recording double in a test, say) is the one called.
py::object name(const char* n);

// ---- binders ------------------------------------------------------------------------
// Each binds one method of Transport_Inspector (kovra::py::add_method with its argument
// names, defaults and docstring). module.cpp calls them in the class's binding order.

using Binder = void (*)(py::object& cls);

// setup.cpp: the analysis object, its set-up and parameters
void bind_init(py::object& cls);
void bind_initialize(py::object& cls);
void bind_set_default_analysis_parameters(py::object& cls);

// analysis/analysis.cpp: self-energies, Green's functions, transmission, densities of states,
// orbital charges, current
void bind_initialize_selfenergy_and_green_function(py::object& cls);
void bind_reset_selfenergy(py::object& cls);
void bind_reset_green_function(py::object& cls);
void bind_calculate_green_function_of_k_point(py::object& cls);
void bind_calculate_keldysh_green_function_of_k_point(py::object& cls);
void bind_calculate_sigma(py::object& cls);
void bind_get_gamma(py::object& cls);
void bind_calculate_transmission(py::object& cls);
void bind_calculate_dos(py::object& cls);
void bind_calculate_dos1(py::object& cls);
void bind_calculate_charge_distribution(py::object& cls);
void bind_calculate_current(py::object& cls);

// analysis/lead_modes.cpp: lead k-matrices and the propagating Bloch modes of a lead
void bind_lead_k_matrix(py::object& cls);
void bind_lead_scattering_states(py::object& cls);

// analysis/molecule.cpp: the isolated molecule's levels and the transmission projected on them
void bind_calculate_isolate_molecular_levels(py::object& cls);
void bind_calculate_project_transmission(py::object& cls);

// analysis/realspace.cpp: the real-space density of states and real-space wave functions
void bind_calculate_realspace_wave_functions(py::object& cls);
void bind_calculate_realspace_dos(py::object& cls);

// recording/collectors.cpp: the collectors of a bias step
void bind_collect_realspace_dos(py::object& cls);
void bind_collect_transmission_and_dos(py::object& cls);
void bind_collect_all_dos(py::object& cls);
void bind_collect_charge(py::object& cls);
void bind_collect_contour(py::object& cls);

// recording/steps.cpp: profiles, self-consistent and ionic steps, the overhead file
void bind_save_overhead_data(py::object& cls);
void bind_save_ele_step(py::object& cls);
void bind_save_ion_step(py::object& cls);
void bind_abstract_d_and_v(py::object& cls);

// analysis/scattering.cpp: central scattering states (and the module function behind cal_sstates)
void bind_central_scattering_states(py::object& cls);
void bind_scattering_module_functions(py::module_& m);

// recording/bias_step.cpp: the bias-step recording and its hand-over to the exchange files
void bind_save_bias_step(py::object& cls);

// recording/runs.cpp: the run directory and the run (kovra.transport._run_directory does
// the bookkeeping of the directory)
/// The state of a new analysis object's run: none begun yet (run_id None); its first
/// recorded step begins it.
void init_run(py::object self);

/// On every process, when `self` is set up: it records into the working directory of now
/// (nothing is taken: its first recorded step takes the directory).
void bind_run_directory(py::object self);

/// Local, before anything collective of a recorded step: RuntimeError when this process was
/// forked from the one that set `self` up (a forked process records nothing).
void check_process(py::object self);

/// On every process: RuntimeError unless `self` may record into the working directory
/// now (it was set up in this process, in this directory; on world rank 0 it holds the
/// directory: no newer analysis object of this process took it, and the lock file is the
/// one taken). Local: callers agree on it.
void check_recording(py::object self);

/// What a recorded step is, for begin_recording.
enum class StepKind { ele, bias, ion };

/// First in every recorded step, on every process (collective over world): the process
/// check (local, at once), then whether the step begins a new run (the calculator's model
/// or a setting the steps depend on changed since the run's last step, or a sweep asked for
/// one, `_new_run` holding why: the counters go back to ionic step 0, bias step 0), then on world rank 0 the take
/// of the working directory (or the check of the hold), the run's identity when a run
/// begins, the refusal of a bias step whose file exists, and the move of an earlier run's
/// files aside. Every process raises the same error when any of that fails, and the
/// counters stay; the log gets the lines.
void begin_recording(py::object self, py::object tp, StepKind kind);

/// On world rank 0, for a file written outside a step (the overhead file): the take of the
/// working directory, or the check of the hold.
void hold_on_root(py::object self, py::object tp);

// analysis/channels.cpp: eigen-channels and mode-resolved transmission
void bind_calculate_eigen_transport_channel(py::object& cls);
void bind_get_left_channels(py::object& cls);
void bind_cal_sstates(py::object& cls);

// ---- helpers ------------------------------------------------------------------------

/// The first step of every method that takes the calculator `tp`: ValueError naming
/// `method` when tp is another calculator than the one this object was set up from (both
/// carry its stamp, tp._analysis_stamp: the calculator's identity, the number of models
/// set on it and the count of changes of the settings the set-up reads); with `follow`,
/// when a setting the set-up reads was written since, the whole set-up is made again
/// from tp (no communication), else when tp.set_model changed the model since, the
/// set-up of what the model decides (setup.cpp, follow_model). Calculators without a
/// stamp (stand-ins) are taken as they are.
void own_calculator(py::handle self, py::handle tp, const char* method, bool follow = true);

/// The module's function _check_analysis_parameters (setup.cpp).
void bind_setup_module_functions(py::module_& m);

/// `value` as an integer by operator.index (TypeError naming `what` otherwise).
std::int64_t integer(py::handle value, const char* what);

/// tp.lead_num as an integer.
std::int64_t lead_count(py::handle tp);

/// Choose the spin s and k-point k on tp's container (`container`) and on the analysis
/// object's lead self-energies (`leads`), as kovra.transport.selfenergy.select does for
/// every calculation at (s, k).
void select_spin_k(py::handle self, py::handle tp, py::handle s, py::handle k, bool container = true,
                   bool leads = true);

/// Unpack `pair` into exactly two items, with Python's errors for unpacking
/// (TypeError for a non-iterable, ValueError for any other number of items).
std::pair<py::object, py::object> unpack_two(py::handle pair);

/// `value` as an index into `count` items: TypeError naming `what` for what is no
/// integer, IndexError naming `what`, the value and the range outside 0 .. count - 1.
std::int64_t checked_index(py::handle value, std::int64_t count, const std::string& what);

/// The spin s and k-point k a method of the analysis was given, checked against what
/// tp.hsd holds on this process (H per spin, S per k-point).
void check_spin_k(py::handle tp, py::handle s, py::handle k, const std::string& method);

/// Lead l, spin s (unless it is None) and k-point q checked against tp.lead_hsd.
void check_lead_spin_k(py::handle tp, py::handle l, py::handle s, py::handle q, const std::string& method);

/// Item `index` of lead_pairs as two lead indices of 0 .. nlead - 1: TypeError for a
/// pair that is no sequence or an index that is no integer, ValueError for a pair of
/// other than two items or of one lead twice, IndexError for a lead the calculator does
/// not have.
std::pair<std::int64_t, std::int64_t> lead_pair(py::handle pair, std::size_t index, std::int64_t nlead);

/// self.lead_pairs, every pair checked by lead_pair against tp's leads (TypeError naming
/// `method` where lead_pairs is None).
std::vector<std::pair<std::int64_t, std::int64_t>> lead_pairs(py::handle self, py::handle tp,
                                                              const std::string& method);

/// Call `obj.<method>(args...)` (attribute looked up on the object now).
template <class... Args>
py::object call(py::handle obj, const char* method, Args&&... args) {
    return obj.attr(method)(std::forward<Args>(args)...);
}

/// Python's binary operator `op` (PyNumber_Add, ...) on two objects.
py::object binary(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b);

/// `obj` as a 2-D array of complex128 or float64 (converted once when it is of another
/// numeric type); `what` names it in errors.
py::array numeric_matrix(py::handle obj, const std::string& what);

/// diag(A·B), entry i = sum_j A[i, j] B[j, i], row by column: O(n·m), no product matrix.
/// A is n x m, B is m x n (ValueError naming `what` otherwise), each taken as it is when
/// complex128 or float64 (any strides), converted once otherwise. The interpreter lock
/// is released while it sums.
Eigen::VectorXcd diagonal_of_product(py::handle a, py::handle b, const std::string& what);

/// A new 1-D float64 numpy array holding v.
py::array_t<double> float_vector(const Eigen::VectorXd& v);

// ---- the plot path's resolution (analysis/plot_path.cpp) -------------------------------

/// The communicators the current is split over: the plot path's energies
/// (tp.contour.comm) and the k-points (tp.kpt_comm), those the calculator has.
std::vector<py::object> current_comms(py::handle tp);
/// Whether any of `comms` has more than one process (the current is split over processes).
bool split_current(const std::vector<py::object>& comms);

/// A RuntimeWarning (and a line in tp's log) where the current that calculate_current
/// summed from tc (this process's share of the analysis grid; `current` per local spin) for
/// the lead pair `pair` (column p of tc, levels mu1 >= mu2) is estimated to be off by more
/// than 5 % for a plot path too coarse, the estimate and the current summed over `comms`
/// (collective over them: every process calls it, with `failed` the failure of its own part
/// of calculate_current, or null, and `tc` null when it failed; a failure anywhere raises on
/// every process). With `comms` empty, this process's current alone, no communication (it
/// must be the whole). Nothing where a process's tc is not on the grid's share.
void check_plot_path(py::object self, py::object tp, const py::array_t<cdouble>* tc, std::int64_t p,
                     std::pair<std::int64_t, std::int64_t> pair, py::handle mu1, py::handle mu2, py::handle kt,
                     const std::vector<cdouble>& current, std::exception_ptr failed,
                     const std::vector<py::object>& comms);

/// The plot path's check of the whole current of lead pair 0 from every process's share
/// `tc` (the transmission a bias step recorded), where the current is split over processes
/// (collective over tp's energy and k-point communicators then); nothing where this process
/// holds the whole current, which calculate_current checks by itself.
void check_whole_current(py::object self, py::object tp, py::object tc);

// ---- where Bloch factors of a lead meet (analysis/branch_points.cpp) ------------------

/// How the values at an energy are taken, from the leads' self-energy blocks.
enum class SpecialRoute {
    direct,  ///< from the Green's function at the energy itself
    limit,   ///< at an energy where bands of a lead touch (SelfEnergyBlock.touching): the limit
             ///< there, from the self-energies continued round it
    beside,  ///< next to an edge where more than two factors meet (SelfEnergyBlock.turns > 2,
             ///< Sigma bounded): T and the DOS from the circles round it where the direct
             ///< route leaves them worse than 1e-8
};
SpecialRoute special_route(py::handle sigma);
/// Next to (not at) an energy E0 where bands of a lead touch and its Sigma has a pole:
/// whether the device has a state of its own at E0 (within 1e-6 of its energy scale) that
/// no lead reaches, confined to the orbitals off the leads' end layers. The route at the
/// energy itself cannot tell its pole from the leads' slow modes; the circles round E0 can
/// (its residue is real: the mirrored samples cancel it, and Gamma annihilates it).
bool device_state_beside(py::object tp, py::handle sigma);
/// Next to E0 where bands of a lead touch, closer than |d/scale|^(1/n) (n the factors
/// that meet) rounds: `method` of self at E0, its limit there, with a warning saying so;
/// nothing where the energy lies further, or is E0 written in double precision.
std::optional<py::object> limit_beside_touching(py::object self, py::object tp, py::object s, py::object k,
                                                py::handle energy, py::handle sigma, const char* method);
/// Next to (not at) an energy E0 where bands of a lead touch and its Sigma has a pole (a
/// block's branch_point, its distance nonzero, its large directions in the pole's form),
/// taken from a series the lead vouches for (its accuracy below 1e-6).
bool beside_touching(py::handle sigma);

/// Next to states of the device that couple to no lead (directions where E S - H - Sigma is
/// below 1e-6 of the device's scale, invariant, and Gamma zero on them to rounding), at a
/// real energy: the system bordered by them, [[B, S R], [R^H S, 0]], whose first block is G
/// without their poles. Those poles add nothing to T or the DOS off E_s, but their rounding,
/// some eps |B| |G|^2, stays in G Gamma G^H and in what is stated of it. Nothing where no
/// such state is found, or where a lead's self-energy is in the pole's form.
struct BesideStates {
    MatrixXc g, s, gamma;                      ///< G without the states' poles; S; every lead's Gamma
    std::vector<std::vector<Eigen::Index>> rows;  ///< each lead's end layer
    std::vector<MatrixXc> gammas;              ///< each lead's Gamma there
    std::vector<double> offsets;               ///< E_s - E of each state
    double scale = 0.0;                        ///< the device's largest coupling, that judged them
    /// The DOS per orbital, Re diag(G Gamma G^H S) / 2 pi.
    Eigen::VectorXd dos() const;
    /// The largest |diag(G S)|.
    double largest() const;
    /// T from lead i to lead j; `block`, where given, gets the largest |entry| of G's block
    /// between their end layers if that is more.
    double transmission(std::size_t i, std::size_t j, double* block = nullptr) const;
};
std::optional<BesideStates> beside_states(py::object tp, py::object energy, py::object sigma);

/** Python's warnings raised while a route is tried whose value may be replaced: held back
 *  (recorded) until stop(), and passed on with release() where its value is kept; dropped
 *  where it is not (or an exception leaves), so that no warning speaks of a value that was
 *  not given. */
class HeldWarnings {
public:
    /// Holds nothing where `hold` is false (a route whose value is given whatever it warns).
    explicit HeldWarnings(bool hold = true);
    ~HeldWarnings();
    HeldWarnings(const HeldWarnings&) = delete;
    HeldWarnings& operator=(const HeldWarnings&) = delete;
    /// Ends the holding: later warnings pass as usual, the held ones wait for release().
    void stop();
    /// Ends the holding and warns each held warning again, under the caller's filters.
    void release();

private:
    py::object guard_, caught_;
    bool open_;
};

/// T of each lead pair at the energy from the Green's function there (the ordinary route);
/// `largest`, when given, gets the largest |entry| of the Green's-function blocks it took.
py::array_t<double> transmission_at(py::object self, py::object tp, py::object energy, py::object sigma,
                                    const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                                    double* largest = nullptr);

/// Next to an energy E0 where Bloch factors of a lead meet (a block's branch_point, the
/// self-energy taken round E0): the leads' self-energies' error in eV (their stated
/// accuracy times their size, no less than a few rounding steps of the lead's scale; of the
/// finite part Sigma0 where the solves border the pole's directions), and E0; nothing
/// elsewhere. What the device's Green's function makes of it: at most that times |G|
/// relative, |G| the largest entry of the blocks a value is made of (G grows like one over
/// the velocity of the modes that meet there), or over the leads' energy scale where that
/// is more (a value that multiplies a large Sigma, as T does Gamma, by G's smallest
/// entries, which keep their digits only against G's largest: some eps |Sigma|).
struct SigmaError {
    static constexpr double pi_ = 3.141592653589793238462643383279502884;
    double error = 0.0;
    double e0 = 0.0;
    double size = 0.0;   ///< one over the smallest of the leads' energy scales (1/eV)
    bool bordered = false;  ///< a self-energy's large directions in the pole's form
    /// Next to an edge where more than two factors meet, what the lead's rounding leaves of
    /// the DOS (relative): see sigma_error.
    double structure = 0.0;
    /// Next to an edge where more than two factors meet, the self-energies' error as the
    /// layered sweeps leave it (eV): each fold of a layer into the next one in forms U q L
    /// with q = (D - Sigma)^-1 as large as the lead's slow evanescent modes make it, and the
    /// product keeps fewer digits than Sigma (a perfect K^8 wire 1e-8 eV off its bottom:
    /// diag(G S) 2.1e-6 off where a dense solve with the same Sigma is 2e-9 off).
    double folded = 0.0;
    /// The largest entry of Gamma = i (Sigma - Sigma^H) (eV) of the leads on the closed side
    /// whose large directions are not bordered: its rounding, some eps of it, in a direction
    /// where G is as large as the lead's slow closed modes make it moves the DOS by |G|^2
    /// times that (see closed_side_accuracy).
    double gamma = 0.0;
    /// Where the solves border a self-energy's large directions (Sigma = Sigma0 + X diag(1/s)
    /// Y^H, s > 0), what they meet of it: the error (eV) of the finite parts Sigma0 (an error
    /// of Sigma in X's columns or Y's rows moves Y or X by s times it), and `unbordered`, that
    /// of the other leads' self-energies. G carries those at most |G| times relative, as any
    /// self-energy's error. Either bound holds; the smaller is stated: where the device's
    /// states reach the pole's directions (a perfect ribbon, its edge states running through
    /// where its leads' bands touch: |G| 1e8 /eV 1e-14 eV from E0 on 3 chains, the DOS 3e-7
    /// off), |G| counts; where G stays small in them (a disordered ribbon: |G| some 30 /eV)
    /// Sigma's error in the pole's directions does not.
    double regular = 0.0, unbordered = 0.0;
    /// Where the solves border a pole, how far its directions are known (relative): Sigma's
    /// error and the rounding of Sigma0's forming, met by the columns X and Y at the scale of
    /// their s (see finite_part). The bordered solve takes the pole as exact: it holds to
    /// first order only while this is small (within 1e-30 eV of where a disordered 8-chain
    /// ribbon's bands touch, |Sigma| 1e26 rounding into s of 2.5e-9: the DOS 1300 times its
    /// largest off, stated 0.9).
    double pole = 0.0;
    /// The two largest of the leads' |Sigma| (largest entries, eV; the second no less than
    /// the leads' energy scale).
    double most = 0.0, second = 0.0;
    /// The relative accuracy of a value made of G's blocks whose largest entry is `largest`.
    double accuracy(double largest) const { return bounded(error, largest); }
    /// The same for a value the layered sweeps gave.
    double layered_accuracy(double largest) const { return bounded(std::max(error, folded), largest); }
    /// The relative accuracy of T (and of the eigen-channels, which sum to it) from G's blocks
    /// whose largest entry is `largest` (of the layered sweeps: `layered`). Where the solves
    /// border Sigma's large directions, T = Tr[Gamma_1 G Gamma_2 G^H] still multiplies each
    /// Gamma, as large as its Sigma, by G's entries in its pole's directions, which are some s
    /// small: it keeps some eps (|Sigma_1| |Sigma_2|)^1/2 (measured 6e-5 .. 0.1 of it 1e-14 ..
    /// 1e-6 eV from where the edge bands of disordered zigzag ribbons of 4 to 8 chains touch;
    /// 5e-6 off 1e-14 eV from it on 7 chains, |Sigma| 6e11 eV).
    double transmission_accuracy(double largest, bool layered) const {
        const double whole = layered ? std::max(error, folded) : error;
        if (!bordered) return whole * std::max(largest, size);
        const double poles = std::numeric_limits<double>::epsilon() * std::sqrt(most * std::max(second, 1.0 / size)) * size;
        const double parts = std::max(split(layered ? std::max(unbordered, folded) : unbordered, largest), poles);
        return std::max(std::min(whole * size, parts), pole);
    }
    /// The relative accuracy (to the largest DOS, `dos`) of the DOS on the side of E0 where
    /// the modes that meet are closed, G's largest entry `largest`: as accuracy(), and what
    /// Gamma's rounding in G's large direction leaves, |G|^2 |dGamma| / 2 pi, dGamma some
    /// eps |Gamma| (Gamma is zero there but for rounding; |G| as large as the closed modes'
    /// slowness makes it). Measured 1e-14 .. 1e-10 eV above the maximum at 0.3 eV of a
    /// 5-chain zigzag ribbon with 0.3 eV on one edge (|G| 9e6 .. 9e4 /eV): 4.1e-3 .. 4.1e-7,
    /// 2.9 eps |Gamma| |G|^2 / 2 pi of the largest DOS; stated as 16 eps |Gamma|.
    double closed_side_accuracy(double largest, double dos) const {
        const double rounding = 8.0 * std::numeric_limits<double>::epsilon() * gamma * largest * largest / pi_;
        return std::max(accuracy(largest), rounding / std::max(dos, pi_ * size));
    }

private:
    /// `whole` (the leads' errors, eV) at G's largest entry `largest`: times |G| (or one over
    /// the scale), or where the solves border a pole, the smaller of that over the scale alone
    /// and the split errors' bound.
    double bounded(double whole, double largest) const {
        if (!bordered) return whole * std::max(largest, size);
        return std::max(std::min(whole * size, split(unbordered, largest)), pole);
    }
    /// The finite parts' and the other leads' errors through G: the latter as where any pole is
    /// bordered (over the scale), the former times |G|.
    double split(double others, double largest) const {
        return std::max(others * size, regular * std::max(largest, size));
    }
};
std::optional<SigmaError> sigma_error(py::handle sigma);

/// A RuntimeWarning stating the accuracy of `method`'s value at `energy` next to E0 where
/// it is worse than 1e-8 (relative; "no digit that can be vouched for" from 1 on).
void state_accuracy(const std::string& method, py::handle energy, const SigmaError& near, double accuracy);

/// T of each lead pair at or next to such an energy (special_route: limit or beside) from
/// the circles round it: at it, the limit (where no circle gives it, the mean of the two
/// sides next to it, with a warning); next to it, nothing where no circle gives it.
std::optional<py::array_t<double>> transmission_where_factors_meet(
    py::object self, py::object tp, py::object s, py::object k, py::object energy, py::object sigma,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& leads, double worst = 1e-4);

/// The DOS per orbital likewise (at E0, inf where it diverges, with a warning); `known`, an
/// error the circles cannot see (SigmaError::structure), is stated where it is larger.
std::optional<py::array_t<double>> dos_where_factors_meet(py::object self, py::object tp, py::object s,
                                                          py::object k, py::object energy, py::object sigma,
                                                          py::object S, double worst = 1e-4, double known = 0.0);

// ---- shared by T and the DOS (analysis/analysis.cpp) -----------------------------------

/// The RuntimeWarning, within 1e-12 of the device's `scale` of `energy`, that `method` took
/// out the directions of states of the device that no channel reaches (`offsets`: E_s - E
/// of each).
/// Whether, at a real energy where some lead's self-energy carries a pole (an end state of
/// a lead inside its gap), no lead has an open channel: every Gamma is zero there, and so
/// are T and the DOS but for the delta peaks of the device's own states, whatever G is
/// (the solves of G next to a pole and a state of the device at once went to a dense
/// analysis of the device for those zeros).
bool closed_at_a_pole(py::object self, py::object tp, py::object s, py::object k, py::object energy,
                      py::object sigma);

void state_taken_out(const char* method, py::handle energy, const py::list& offsets, double scale);

/// Whether, at a real energy on the side of a lead's special energy where the modes that
/// meet are closed (every block next to one `closed`), no lead has an open channel: every
/// self-energy Hermitian to the bit (as a lead makes it where it has none), none with a
/// pole. Every Gamma is zero there, and so are T and the DOS that G Gamma G^H gives on that
/// side, whatever G is (analysis/dos.cpp).
bool no_channel_open(py::handle energy, py::handle sigma);

/// `value`, or a RuntimeError naming `method` and the energy where the limit at a point
/// where bands of a lead touch could not be taken.
py::array_t<double> limit_taken(std::optional<py::array_t<double>> value, const char* method, py::handle energy);

/// numpy's LinAlgError (the class).
py::object linalg_error();

/// The RuntimeError where next to a point where bands of a lead touch neither the solve at
/// the energy nor the circles round that point give a value.
[[noreturn]] void no_value_beside_touching(const char* method, py::handle energy, const SigmaError& near);

/// Whether some lead's self-energy is taken round a special energy of its own where it is
/// analytic (a flat band, bands that cross).
bool analytic_special(py::handle sigma);

/// Whether every lead's self-energy is known to 1e-10 and none is in the pole's form.
bool sigma_resolved(py::handle sigma);

// ---- lead modes (analysis/lead_modes.cpp) ---------------------------------------------

/// The principal-layer blocks of one lead (spin s, k-point q), as complex matrices.
struct LeadBlocks {
    MatrixXc h00, s00, h01, s01;
    bool real;  ///< every block was stored real
};

/// Lead l's blocks read afresh (recover() of tp.lead_hsd[l], tp.lead_couple_hsd[l]):
/// square, of one order above zero and finite (ValueError naming `caller` otherwise).
LeadBlocks read_lead_blocks(py::handle tp, py::handle l, py::handle s, py::handle q, const std::string& caller);

/// A Python number as a complex number (TypeError naming `what` otherwise).
cdouble as_complex(py::handle value, const char* what);

/// An energy (any Python or numpy number) as a complex double, converted once;
/// ValueError "<what> nan is not finite" for NaN or infinite parts, and naming the energy
/// for a negative imaginary part (check_upper_half_plane).
cdouble energy_value(py::handle energy, const char* what);

/// ValueError "<what> <e> lies below the real axis ..." when Im e < 0.
void check_upper_half_plane(cdouble e, const std::string& what);

/// tp.bias[l], a finite real number, as a complex double (ValueError naming `caller` and
/// tp.bias[l] where it is not finite, TypeError naming the lead too where it is complex).
cdouble lead_bias(py::handle tp, py::handle l, const std::string& caller);

/// The text of an energy as Python prints it (a float when it is real).
std::string energy_text(cdouble e);

/// The end of a warning that states a result's estimated relative error: "accurate to
/// about <a> (relative) there", or that no digit can be vouched for where a >= 1.
std::string accuracy_clause(double accuracy);

/// An estimated error as a warning states it: one significant digit, rounded up (a
/// statement never claims more than the estimate allows).
std::string accuracy_figure(double accuracy);

/// The energies given to a method that walks a list of them: a number (one energy), a
/// list or tuple of numbers, or a 1-D array, as a list of numbers (a 0-d array taken as
/// its number). TypeError naming `method` and saying what to pass for anything else (an
/// array of two or more axes, a string, an entry that is not a number); every energy
/// checked by energy_value before any is computed (ValueError "<method>: energies[<n>] =
/// nan is not finite", or naming one below the real axis).
std::vector<py::object> energy_list(py::handle energies, const std::string& method);

/// The one energy of a method that takes one: TypeError naming `method` and `walker` (the
/// method that walks a list of energies, or "" for none) when `energy` is a list, a tuple
/// or an array of one or more axes; then energy_value's checks ("<method>: energy").
void check_one_energy(py::handle energy, const std::string& method, const std::string& walker);

/// The modes of a lead at the lead energy `lead_energy` = energy - bias (kovra::leads),
/// with the decaying subspace when `decaying`. At a band edge the modes without group
/// velocity are closed (a RuntimeWarning names the edge); a failed eigensolver raises
/// numpy's LinAlgError; both led by "<caller>: lead <l> at E = <energy>".
/// The interpreter lock is released while it computes.
kovra::leads::LeadModes lead_modes(const LeadBlocks& blocks, cdouble lead_energy, bool decaying,
                                   const std::string& caller, py::handle l, cdouble energy);

/// Next to an energy where lead l's Bloch factors meet (its self-energy taken round it):
/// its propagating modes at `energy` from the series round that energy
/// (LeadSelfEnergy.propagating_modes, after selecting spin s and k-point q on the analysis
/// object's self-energies), without the decaying ones; `sigma`, when given, gets the
/// lead's self-energy there. Nothing elsewhere (the modes at the energy are to be taken).
std::optional<kovra::leads::LeadModes> modes_beside(py::object self, py::object tp, py::handle l, py::object s,
                                                    py::object q, cdouble energy, MatrixXc* sigma);

/// The open channels of lead l (its outgoing propagating modes) at the real `energy`, its
/// self-energy block there being `block`: next to an energy where its Bloch factors meet,
/// as its self-energy takes its modes there (SelfEnergyBlock.channels where the lead counted
/// them, else modes_beside); at that energy itself the more of the two sides' 1e-9 of its
/// energy scale off; elsewhere from its modes at the energy.
/// Nothing where they cannot be had.
std::optional<std::int64_t> open_channels(py::object self, py::object tp, std::int64_t l, py::object s, py::object q,
                                          cdouble energy, py::handle block);

// ---- scattering states (analysis/scattering.cpp) --------------------------------------

/// A complex matrix stored by rows.
using RowsXc = Eigen::Matrix<cdouble, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// The scattering states of one energy, spin and k-point, per lead l = 0 ... L-1.
struct ScatteringStates {
    std::vector<std::vector<MatrixXc>> t;  ///< t[j][i]: n_out_j x n_in_i, flux-normalised
    /// vc[i]: nc x n_in_i central coefficients, by rows (as the states' sweep gives them
    /// and numpy returns them)
    std::vector<RowsXc> vc;
    std::vector<Eigen::VectorXd> k_out;    ///< outgoing wave vectors (rows of t[l][.])
    std::vector<MatrixXc> v_out;           ///< nb_l x n_out_l outgoing mode vectors
    std::vector<Eigen::VectorXd> k_in;     ///< incoming wave vectors (columns of t[.][l])
    std::vector<MatrixXc> v_in;            ///< nb_l x n_in_l incoming mode vectors
    Eigen::Index nc = 0;                   ///< inner central orbitals
    Eigen::VectorXd residual;              ///< relative residual of every incoming mode
};

/// central_scattering_states in C++: sets self.scattering_residual and warns on a poor
/// match, as the method does.
ScatteringStates solve_scattering_states(py::object self, py::object tp, py::object energy, py::object s,
                                         py::object q);

/// (t, vc, k, vl) as the method returns them, with (k_in, v_in) appended when `incoming`.
py::tuple scattering_tuple(const ScatteringStates& st, bool incoming);

/// Per-lead (or per-pair) arrays as numpy stacks a list of them: one regular array of
/// shape lead_shape + entry shape when every entry has one shape, else an object array
/// of shape lead_shape holding each entry (the same indexing either way).
py::object stack_by_lead(const std::vector<py::array>& entries, const std::vector<py::ssize_t>& lead_shape);

}  // namespace kovra::inspector
