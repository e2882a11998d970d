// kovra.transport.photo_iterated: the self-consistent electron–photon calculator Vuzo.
#include "vuzo.hpp"

#include "kernels.hpp"
#include "pyutil/imports.hpp"
#include "pyutil/module_body.hpp"

namespace kovra::photoiter {

// Checks the number of axes before the view is taken, so a wrong argument is reported under the
// caller's own name for it: with what = "selfenergy", a 1-D array of nine numbers gives
// "selfenergy: expected a 2-D matrix, got 1 dimensions" and matrix_view is not reached.
CMatrix to_cmatrix(py::handle obj, const char* what) {
    py::array a = kovra::py::as_array<cdouble>(obj);
    if (a.ndim() != 2) raise_value_error(std::string(what) + ": expected a 2-D matrix, got " +
                                         std::to_string(a.ndim()) + " dimensions");
    return kovra::py::matrix_view<cdouble>(a, what);
}

py::array_t<cdouble> to_numpy_c(const CMatrix& m) { return kovra::py::to_numpy(m); }

}  // namespace kovra::photoiter

// The order of the steps matters: later code takes its collaborators from the module's attributes.
// The class constants need Hartree while the module loads, and set_kwargs and initialize_matrix
// look up Hartree and LeadSelfEnergy on each call, so rebinding one of these names in the module
// changes what they use. An import that fails here stops the whole module from loading.
KOVRA_MODULE(photo_iterated, m) {
    namespace py = pybind11;
    using namespace kovra::photoiter;
    m.doc() = R"doc(
The self-consistent electron–photon calculator of one bias step.

Vuzo
    Iterates the retarded and Keldysh photon self-energies and the photon-dressed Green's
    functions of the device to self-consistency on an energy grid commensurate with the
    photon energy, per spin and k-point.
rshow(x), ishow(x)
    Show the real or imaginary part of a matrix as a colour map.
delta(x, a=1e-4)
    The Lorentzian a / (pi (x^2 + a^2)).
mpisumtest(x)
    Print, on every process, the sum over all processes of the magnitudes of the arrays x.
fermidistribution(energy, kt)
    1 / (1 + exp(energy / kt)), cut to 0.0 above Re(energy / kt) = 100.

Units: the photon settings are given in eV; after set-up every energy is in Hartree.
The Hamiltonian and the lead self-energies stay in eV and are divided by Hartree where
they are used; Green's functions are in 1/Hartree.

The photon number of this module is power * unit_area / frequency * NP_coff (frequency
in Hartree), without the 1/c of kovra.transport.photo_lowest's: at equal power, area and
photon energy it is c = 137.036 times that module's.

Load order: numpy as np, world (kovra.mpi), dry_run (kovra, its value at load), gcd
(kovra.dft.utilities), scipy.io as sio, simps (scipy.integrate; simpson where SciPy no
longer has simps), LeadSelfEnergy, dagger, gather_ndarray_dict, get_matrix_index,
BroydenMixer, pickle, Hartree (ase.units), then the public names of matplotlib's pylab
that the imports before did not bind, then the module's own functions and Vuzo.
)doc";
    // Capturing m by reference is enough because this helper is called only while the module body
    // runs; the method lambdas below outlive it and therefore hold their own copy of mod.
    auto bind = [&m](const char* name, py::object value) { m.attr(name) = value; };
    bind("np", py::module_::import("numpy"));
    using kovra::py::import_from;
    import_from(m, "kovra.mpi", {"world"});
    import_from(m, "kovra", {"dry_run"});
    import_from(m, "kovra.dft.utilities", {"gcd"});
    bind("sio", py::module_::import("scipy.io"));
    {
        py::object integrate = py::module_::import("scipy.integrate");
        // Callers see one name, simps, whichever SciPy provides. Only the chosen branch reads its
        // attribute, so the absent name raises nothing; if both were absent, loading would fail
        // here.
        bind("simps", py::hasattr(integrate, "simps") ? integrate.attr("simps") : integrate.attr("simpson"));
    }
    import_from(m, "kovra.transport.selfenergy", {"LeadSelfEnergy"});
    import_from(m, "kovra.transport.tools", {"dagger", "gather_ndarray_dict", "get_matrix_index"});
    import_from(m, "kovra.transport.spectral_blend", {"BroydenMixer"});
    bind("pickle", py::module_::import("pickle"));
    import_from(m, "ase.units", {"Hartree"});
    {
        // The plotting interface's public names; those the imports above bound keep
        // their binding (np stays numpy, gcd the package's).
        py::object pylab = py::module_::import("matplotlib.pylab");
        // This is the module's live namespace, not a copy, so each assignment in the loop becomes
        // a module attribute at once.
        py::dict own = m.attr("__dict__");
        py::dict names = pylab.attr("__dict__");
        // The loop reads one dictionary and writes another, so the additions do not disturb the
        // iteration.
        for (auto kv : names) {
            const std::string key = py::str(kv.first);
            // The underscore test keeps pylab's private and dunder entries out, and the contains
            // test lets earlier bindings win. Moving an import from above to below this loop would
            // reverse that: it would overwrite the pylab name instead of being kept.
            if (key.empty() || key[0] == '_' || own.contains(kv.first)) continue;
            own[kv.first] = kv.second;
        }
    }

    // Handle through which the methods reach the module's numpy, Hartree, dry_run and
    // LeadSelfEnergy. Methods that need it are wrapped in lambdas holding it by value; the others,
    // such as init and distribute_energy_points, work from self alone and are bound directly.
    const Module mod{m};
    kovra::py::photon::define_module_functions(m);
    // The argument is the distance from the level, not an absolute energy. The cut keeps the
    // exponential from overflowing far above the level and loses nothing visible: at a ratio of
    // 100 the value is already about 4e-44. The test is strictly greater, so a ratio of exactly
    // 100 is still computed.
    m.def("fermidistribution", &fermidistribution, py::arg("energy"), py::arg("kt"), R"doc(
1 / (1 + exp(energy / kt)), and exactly 0.0 when Re(energy / kt) > 100 (no cut-off below:
far under the level it is 1.0). Complex for a complex energy, else a float.)doc");

    // The calculator's state lives in ordinary attributes of the Python instance, which the
    // functions receive as a plain object. init and initialize call their steps through self, so a
    // subclass that overrides set_kwargs or distribute_energy_points is respected.
    py::object cls = kovra::py::make_class(m, "Vuzo", py::make_tuple(py::module_::import("builtins").attr("object")),
                                           py::dict(), R"doc(
Self-consistent electron–photon calculator of one bias step.

Vuzo(tp): the photon settings of tp.pvt_kwargs over the defaults (set_kwargs), then the
photon field, the energy grid and the transport calculator's matrices (initialize).
photonic_scf() runs the loop for every local spin and k-point and fills C, DOS, ODOS and
UODOS; get_info(name) hands out any attribute by name.

Class constants (Hartree atomic units): c (speed of light), epsilon_0 (vacuum
permittivity), NP_coff = 4.0699999999999995e-15 * Hartree (photon-number coefficient).
)doc");
    // Must run before an instance is built: set_default_parameters reads epsilon_0, and initialize
    // reads c and NP_coff, all through self.
    kovra::py::photon::set_class_constants(cls, m.attr("Hartree"));

    using kovra::py::add_method;
    // First compares the photon settings across the k-point and energy communicators, so all their
    // processes have to construct the calculator together. set_kwargs has to come before
    // initialize, which reads the frequency already in Hartree and the communicator it stored.
    add_method(cls, "__init__", &init, py::arg("tp"),
               "Build the calculator from the transport calculator tp: set_kwargs(tp), then initialize(tp).", kovra::py::collective_call());
    // Values are checked while still in eV, then converted into new arrays. The window is shifted
    // by the mean lead level: leads at 1 and 0 eV turn (-3, 3) into (-2.5, 3.5) eV. A configured
    // lead_fermi is used as given, without adding the bias. kt is copied without division, so the
    // occupations' width must already be in Hartree.
    add_method(
        cls, "set_kwargs", [mod](py::object self, py::object tp) { set_kwargs(mod, self, tp); }, py::arg("tp"),
        R"doc(
Lay the accepted keys of tp.pvt_kwargs over the defaults, make every entry an attribute and `parameters` the
merged dictionary (unconverted), then derive: lead_fermi (tp.lead_fermi + tp.bias unless
given), lead_pairs (a new list of tp.inspector.lead_pairs), frequency, energy_region
(absolute: shifted by fermi_level), lead_fermi in Hartree, lead_num, fermi_level, kt
(tp.occupations.width), eta in Hartree, kpt_comm (tp.wfs.kd.comm), energy_comm and text.
A calculator lacking any of these attributes fails with AttributeError. One dictionary
serves both photon calculators: keys of the lowest-order one, bias (the stored-matrix
calculator's), spinpol and photon_number are passed over, but the lowest-order one's
frequencies or energy_point_density without frequency or energy_point_number raises
KeyError (the setting here would keep its default), and so does any other key, naming
the closest setting (TypeError for a key that is no text).)doc");
    // Builds a new dictionary and a new energy_region list on each call, so changing one
    // calculator's settings cannot alter another's defaults. The photon_number entry is only a
    // placeholder: initialize replaces it with the value computed from power, area and frequency.
    add_method(cls, "set_default_parameters", &set_default_parameters,
               "A new dictionary of the 18 default photon settings (energies in eV).");
    // Example: a 7 eV window with 2 eV photons holds N = 3, so 0.5 eV is cut at each end. 201
    // requested points become 67 * 3 + 3 = 204 in 68 groups, and three processes get 23, 23 and 22
    // of them. The trimmed window and the new count overwrite the inputs, so a second call without
    // set_kwargs would add eta again and ask for 207 points.
    add_method(cls, "distribute_energy_points", &distribute_energy_points, R"doc(
Build the photon-commensurate grid: the window cut to N whole photon energies (centred),
M = (energy_point_number // N) * N + N energies lower + m dE, dE = frequency / G, and G =
M // N groups of N energies one photon energy apart (group_energies[g, e] =
energies[e * G + g]); contiguous blocks of groups go to the ranks of energy_comm, the
lower ranks one more. Sets n_group_energies, energy_region (trimmed, + i eta),
energy_point_number, energies, n_energy_group, dE, my_energy_group_indices,
n_my_energy_group, group_energies and my_energies.
RuntimeError("Energy scale should cover the photon energy") when N is 0 (nothing changed);
Warning("Some cpus do not get energy points") when G is below the number of processes.)doc");
    add_method(
        cls, "initialize", [mod](py::object self, py::object tp) { initialize(mod, self, tp); }, py::arg("tp"),
        R"doc(
The photon field, then the grid and the matrices: photon_number = power * unit_area /
frequency * NP_coff; with light I = N c / V / sqrt(mu_r eps_r) and MP = sqrt(1 / (2 omega
eps_0 V)) by the intensity route; without light (power 0) I = MP = 0. Then
distribute_energy_points(); SystemExit in a dry run; initialize_matrix(tp); both state
flags false. ValueError when mu_r * eps_r or unit_area is not positive with light on.)doc");
    // Needs the grid first, since the memory check counts my_energies: 204 local energies with
    // 1000 orbitals ask for 25 * 204 * 1000^2 * 16 bytes, about 82 GB. Lead self-energies found on
    // tp are taken as they are, without set_bias, so they must already carry their bias.
    add_method(
        cls, "initialize_matrix", [mod](py::object self, py::object tp) { initialize_matrix(mod, self, tp); },
        py::arg("tp"), R"doc(
Hold the calculator's containers (hsd, lead_hsd, lead_couple_hsd, PM) and its lead
self-energies by reference, or build one LeadSelfEnergy per lead biased with tp.bias;
then nbscat (tp.nbmol), npk, my_npk, nspins, my_nspins and ll_index (hsd.ll_index itself).
AssertionError when lead_num differs from tp.lead_num.)doc");
    // For a 1 x 1 self-energy of -0.1i this gives i(-0.1i - 0.1i) = 0.2: a decaying retarded
    // self-energy yields a positive broadening, and the result is Hermitian.
    add_method(cls, "lead_gamma", &lead_gamma, py::arg("selfenergy"),
               "The broadening i (selfenergy - selfenergy^H), a new matrix.");
    // The lead objects can be the transport calculator's own, taken over by initialize_matrix, so
    // the selection made here is visible there too. It has to precede any evaluation of lead
    // self-energies for a new spin or k-point.
    add_method(cls, "reset_selfenergies", &reset_selfenergies, py::arg("s"), py::arg("k"),
               "Select spin s and k-point k on every lead self-energy object (their attributes s and pk).");
    // The grid energies already carry + i eta, so no broadening is added here; a plain real energy
    // would go in without it. gei counts this process's energies group by group: with three
    // energies per group, index 4 is the second group's middle member.
    add_method(
        cls, "calculate_retarded_green_function",
        [mod](py::object self, py::object energy, py::object gei, py::object s, py::object k) {
            return calculate_retarded_green_function(mod, self, energy, gei, s, k);
        },
        py::arg("energy"), py::arg("gei"), py::arg("s"), py::arg("k"), R"doc(
Gr(E) = [E S - H/Hartree - sum_i Sigma_i/Hartree - Sigma_ph]^-1 (1/Hartree): S = hsd.S[k],
H = hsd.H[s][k]; lead i's self-energy lead_selfenergies[i][gei] on the block of its
outermost layer ll_index[i][-1]; the retarded photon self-energy
photon_retarded_selfenergies[gei] only when sc_matrices_initialized. A new array;
numpy's LinAlgError when the matrix is singular.)doc");
    // At occupation 0.3 the lesser part is 0.3i Gamma and the greater part -0.7i Gamma, which
    // differ by -i Gamma as the spectral relation requires. The flag is compared exactly, so a
    // misspelt "Lesser" selects the greater one.
    add_method(
        cls, "calculate_twoprobe_keldysh_selfenergy",
        [mod](py::object self, py::object energy, py::object gei, py::object s, py::object k, py::object flag) {
            return calculate_twoprobe_keldysh_selfenergy(mod, self, energy, gei, s, k, flag);
        },
        py::arg("energy"), py::arg("gei"), py::arg("s"), py::arg("k"), py::arg("flag") = "lesser", R"doc(
The leads' lesser (flag exactly "lesser") or greater (any other flag) self-energy at
energy (Hartree): sum_i i f_i Gamma_i, or sum_i -i (1 - f_i) Gamma_i, each on lead i's
outermost block, f_i = fermidistribution(energy - lead_fermi[i], kt) and Gamma_i the
broadening of lead_selfenergies[i][gei] / Hartree. The greater sign makes
Sigma> - Sigma< = -i Gamma, so that G> - G< = Gr - Gr^H. s and k are not read.)doc");
    // retarded_greenfunctions[gei] must be filled first. The sc_matrices_initialized test matters
    // because reset_energy_matrices clears that flag and empties the self-energy lists together,
    // leaving no photon entry to read in the first pass.
    add_method(
        cls, "calculate_photon_keldysh_green_function",
        [mod](py::object self, py::object energy, py::object gei, py::object s, py::object k, py::object flag) {
            return calculate_photon_keldysh_green_function(mod, self, energy, gei, s, k, flag);
        },
        py::arg("energy"), py::arg("gei"), py::arg("s"), py::arg("k"), py::arg("flag") = "lesser", R"doc(
G<(E) or G>(E) = Gr (Sigma_leads + Sigma_ph) Gr^H with Gr = retarded_greenfunctions[gei];
the photon part photon_keldysh_selfenergies[0 or 1][gei] only when
sc_matrices_initialized. A new matrix; nothing stored.)doc");
    // Whole groups belong to one process, so both neighbours are local and no communication is
    // needed. The ends of a group lack one: with aba on, the lesser part vanishes at the lowest
    // member and the greater part at the highest.
    add_method(
        cls, "calculate_photon_keldysh_selfenergy",
        [mod](py::object self, py::object energy, py::object gei0, py::object s, py::object k, py::object flag) {
            return calculate_photon_keldysh_selfenergy(mod, self, energy, gei0, s, k, flag);
        },
        py::arg("energy"), py::arg("gei0"), py::arg("s"), py::arg("k"), py::arg("flag") = "lesser", R"doc(
The photon lesser or greater self-energy at a local grid energy, from the Keldysh Green's
functions of its group neighbours one photon energy below and above, with
M = MP (l0 Px[k] + l1 Py[k] + l2 Pz[k]) and N = photon_number (coupling M b + M^H b^+):
  Sigma<(E) = N M G<(E - w) M^H + (N + 1) M^H G<(E + w) M
  Sigma>(E) = N M^H G>(E + w) M + (N + 1) M G>(E - w) M^H
A term needs its neighbour in the group; aba drops the N + 1 terms. For a real
polarisation (Hermitian M) this is N M G M. ValueError naming the energy when it is no
grid energy of this process's groups; AssertionError when gei0 is not its index.)doc");
    // Both Keldysh self-energies must be complete on each process before the call. D is
    // anti-Hermitian and the energy differences are real, as + i eta cancels, so the sum is
    // Hermitian and only D / 2 contributes to Sigma_r - Sigma_r^H. A process that does not own the
    // energy must still call, or the others wait in the sum.
    add_method(
        cls, "calculate_photon_retarded_selfenergy",
        [mod](py::object self, py::object energy, py::object s, py::object k) {
            return calculate_photon_retarded_selfenergy(mod, self, energy, s, k);
        },
        py::arg("energy"), py::arg("s"), py::arg("k"), R"doc(
Collective over energy_comm (every process calls it with the same energy): the retarded
photon self-energy at a grid energy E from D = Sigma> - Sigma< of every grid energy:
  Sigma_r(E) = D(E) / 2 + (i dE / 2 pi) sum_{E' != E} D(E') / (E - E')
(the discrete Hilbert transform; the E' = E term carries its continuum value, so
Sigma_r - Sigma_r^H = D). Each process sums its own energies; one in-place sum over
energy_comm completes the matrix, the same on every process.)doc", kovra::py::collective_call());
    // A tolerance is needed because group_energies is built by adding dE row after row while
    // energies is computed as i * step + lower, so equal grid points can differ by rounding. With
    // 68 groups, member 2 of group 5 is energies[141].
    add_method(cls, "find_energy_indices", &find_energy_indices, py::arg("energy"), R"doc(
(energy_comm.rank, p, e) for the first local group p (in my_energy_group_indices order)
whose nearest member e lies within 1e-8 of energy; None when no local group holds it.)doc");
    // Convergence is judged on sums over the grid so that the processes leave at the same step; a
    // local decision would strand the rest in a collective call. A tolerance of 0 is accepted by
    // the settings check but runs the loop to its cap.
    add_method(
        cls, "photonic_scf_over_sk", [mod](py::object self, py::object s, py::object k) { photonic_scf_over_sk(mod, self, s, k); },
        py::arg("s"), py::arg("k"), R"doc(
The self-consistent loop of one spin and k-point (collective over energy_comm). First
pass without photon self-energies: lead self-energies, Gr, G<, G>, the photon Sigma<,
Sigma> and the retarded Sigma_r (an array [local energy, nbscat, nbscat]); then, with a
fresh BroydenMixer(mixer_beta) that mixes this process's energies with inner products
over the whole grid, steps that mix Sigma_r in place, rebuild Gr, G<, G>, Sigma<, Sigma>
and Sigma_r, and stop when the self-energy change (the mixer's residual) and the
Green's-function change, both summed over the grid, are below se_diff and gf_diff. The
results do not depend on the number of processes, bit for bit.
Every step appends a row to dos, occupied_dos and unoccupied_dos (orbital sums at the
local energies, in ascending order of energy: on one process the order of `energies`)
and the step's pair currents to currents. Rank 0 logs through text.
RuntimeError on every process after 200 steps without convergence.)doc", kovra::py::collective_call());
    add_method(cls, "photonic_scf", &photonic_scf, R"doc(
initialize_result_data(), then for every local spin (outer) and k-point (inner)
photonic_scf_over_sk(s, k) and save_sk_result(s, k). Collective over energy_comm.)doc", kovra::py::collective_call());
    // The energy axis is this process's share, for example 23 groups of 3 = 69 columns, so its
    // length can differ between processes. C has no energy axis because the current is already
    // summed over the grid.
    add_method(cls, "initialize_result_data", &initialize_result_data, R"doc(
New zero arrays DOS, ODOS, UODOS [my_nspins, my_npk, nbscat, local energies] and
C [my_nspins, my_npk, lead pairs].)doc");
    // Call it right after the loop of the same s and k: the energy matrices are kept for one spin
    // and k-point at a time, and the next loop replaces them.
    add_method(cls, "save_sk_result", &save_sk_result, py::arg("s"), py::arg("k"),
               "Store save_sc_step(s, k) in DOS[s, k], ODOS[s, k], UODOS[s, k] and C[s, k] (collective).", kovra::py::collective_call());
    // When the loop's lists are reused they belong to the spin and k-point last iterated, so s and
    // k must name that same pair.
    add_method(
        cls, "photon_keldysh_greenfunctions_expansion",
        [mod](py::object self, py::object s, py::object k, py::object order) {
            photon_keldysh_greenfunctions_expansion(mod, self, s, k, order);
        },
        py::arg("s"), py::arg("k"), py::arg("order") = 2, R"doc(
The expansion route in place of the self-consistent loop. Without self-consistent
matrices (sc_matrices_initialized false) a zeroth-order pass first rebuilds
lead_selfenergies (one list per lead), retarded_greenfunctions,
photon_keldysh_greenfunctions, photon_keldysh_selfenergies and (collective over
energy_comm) photon_retarded_selfenergies; otherwise the loop's lists are used. Then
expansion_keldysh_greenfunctions = [G< + second_order_perturbation, G> + ...] for order 2
(the zeroth-order matrices themselves for any other order), their traces, and
expansion_calculated = True.)doc", kovra::py::collective_call());
    // The product with the correction on both sides, (Gr Sigma_r Gr) Sigma (Gr Sigma_r Gr)^H, is
    // of second order in Sigma_r and is left out.
    add_method(
        cls, "second_order_perturbation",
        [mod](py::object self, py::object energy, py::object gei, py::object s, py::object k, py::object flag) {
            return second_order_perturbation(mod, self, energy, gei, s, k, flag);
        },
        py::arg("energy"), py::arg("gei"), py::arg("s"), py::arg("k"), py::arg("flag") = "lesser", R"doc(
The first-order change of G< (or G>) = Gr Sigma Gr^H under Gr -> Gr + Gr Sigma_r Gr:
Gr Sigma_r Gr Sigma Gr^H + Gr Sigma (Gr Sigma_r Gr)^H, with Gr = retarded_greenfunctions[gei],
Sigma_r = photon_retarded_selfenergies[gei] and Sigma the leads' Keldysh self-energy.)doc");
    // The prefactors make the occupied and unoccupied parts add up to DOS when the spectral
    // relation holds: one orbital at occupation 0.25 has a quarter of DOS in ODOS and three
    // quarters in UODOS.
    add_method(
        cls, "save_sc_step", [mod](py::object self, py::object s, py::object k) { return save_sc_step(mod, self, s, k); },
        py::arg("s"), py::arg("k"), R"doc(
(dos, occupied_dos, unoccupied_dos, current) of the loop's final state (collective over
energy_comm): per orbital and local energy DOS = -1/(2 pi) Im diag(Gr S), ODOS = 1/(4 pi)
Im diag(G< S) and UODOS = -1/(4 pi) Im diag(G> S), all per Hartree ([nbscat, local
energies]); per lead pair (l1, l2) the current Hartree * sum_E Re(i dE / 2 Tr[(G1 - G2) G<
+ (f1 G1 - f2 G2)(Gr - Gr^H)]) over every grid energy of every process.)doc", kovra::py::collective_call());
    add_method(
        cls, "check_dos_convergence", [mod](py::object self, py::object flag) { check_dos_convergence(mod, self, flag); },
        py::arg("flag") = "all", R"doc(
Plot one record at every step against energies - fermi_level: unoccupied_dos for a flag
starting with "u", occupied_dos with "o", else dos; labels scf_step_<i>; then show().
Rows over the whole grid are drawn against `energies`, rows over this process's
energies (the loop's records on several processes) against those, ascending.)doc");
    add_method(
        cls, "check_occupation", [mod](py::object self, py::object step) { check_occupation(mod, self, step); },
        py::arg("step") = -1, "Plot row `step` of dos (b), occupied_dos (r) and unoccupied_dos (g); then show().");
    // The defaults compare the last recorded step with the first, showing how far the iteration
    // moved the densities.
    add_method(
        cls, "check_occupation_diff",
        [mod](py::object self, py::object step, py::object ref) { check_occupation_diff(mod, self, step, ref); },
        py::arg("step") = -1, py::arg("ref") = 0,
        "Plot row `step` minus row `ref` of dos, occupied_dos and unoccupied_dos; then show().");
    // Read the first number against the second: a mismatch is small only relative to the size of
    // the anti-Hermitian part it is compared with.
    add_method(cls, "spectrum_relation_test", &spectrum_relation_test, py::arg("gei"), R"doc(
Print max|(G> - G<) - (Gr - Gr^H)| and max|Gr - Gr^H| at local energy gei: the spectral
relation of this module's convention and the size of Gr's anti-Hermitian part.)doc");
    add_method(
        cls, "save_file", [mod](py::object self, py::object filename) { save_file(mod, self, filename); },
        py::arg("filename") = py::none(), R"doc(
Gather the per-step records of every process of energy_comm ("ER_<rank>_dos",
"ER_<rank>_occupied_dos", "ER_<rank>_unoccupied_dos": columns in the order of that
rank's my_energies, "ncpus", "currents") into `data`
and write it, pickled with protocol 2, on rank 0 only, under a hidden name renamed into
place (default name "photon_scf_data"). Collective; a failed write raises on every process.)doc", kovra::py::collective_call());
    // The stored columns follow the groups, not the energy: for 68 groups of 3 on one process they
    // run through grid points 0, 68, 136, 1, 69 and so on. The reordering index comes from this
    // calculator's grid, which is why a different grid would mislabel the columns.
    add_method(
        cls, "read_file", [mod](py::object self, py::object filename) { read_file(mod, self, filename); },
        py::arg("filename") = py::none(), R"doc(
Read a result file (default "photon_scf_data") with the restricted unpickler: data,
currents ([] when the file has none), index (the order of ascending grid energy), and
dos, occupied_dos, unoccupied_dos joined over the writing processes with their columns
in ascending energy. The calculator's grid must be the writer's.)doc");
    // Energies handed out this way, such as frequency or lead_fermi, are in Hartree, whereas the
    // entries of parameters keep the user's eV values.
    add_method(cls, "get_info", &kovra::py::photon::get_info, py::arg("name"), R"doc(
The attribute `name` itself (not a copy): a plain name such as "C", or a dotted path of
names. Every part must be an identifier that does not start with '_'; anything else,
and a missing attribute, raises AttributeError. Nothing is evaluated.)doc");
}
