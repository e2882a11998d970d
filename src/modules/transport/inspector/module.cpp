// kovra.transport.inspector: the analysis side of a transport calculation.
//
// Module load: the imports (in this order; a missing one fails the load), then the two
// plain classes Transport_Inspector and Transport_Plotter, made with type() and given
// C++ methods. Their state lives in the instance __dict__, so they pickle and copy like
// plain Python objects. The methods of each class are bound from one ordered table
// below; each method group lives in a source file of its own (see inspector.hpp), in a
// folder by job: analysis/ (the physics at one energy: Green's functions, transmission,
// densities of states, lead modes, scattering states, channels, the special energies),
// recording/ (the collectors, the bias, self-consistent and ionic steps, the run
// directory) and reading/ (Transport_Plotter, which reads a run back). The set-up and
// the helpers they share stand here.
#include "inspector.hpp"
#include "reading/plotter.hpp"

#include "pyutil/imports.hpp"
#include "pyutil/module_body.hpp"

#include <vector>

namespace {

namespace py = pybind11;
using namespace kovra::inspector;
using kovra::py::import_from;

// Methods of Transport_Inspector, in binding order (the order of the class namespace).
// Methods that are not built yet are absent, not stubbed; the commented lines keep
// their places. To add methods: write `void bind_<method>(py::object& cls)` in the
// source file of your topic (one file per topic, calling kovra::py::add_method with
// the argument names, defaults and docstring), declare it in inspector.hpp, and put
// it on its line here, replacing the comment.
const Binder inspector_methods[] = {
    bind_init,                                          //  __init__
    bind_initialize,                                    //  initialize
    bind_save_overhead_data,                        //  save_overhead_data
    bind_set_default_analysis_parameters,               //  set_default_analysis_parameters
    bind_initialize_selfenergy_and_green_function,      //  initialize_selfenergy_and_green_function
    bind_reset_selfenergy,                              //  reset_selfenergy
    bind_reset_green_function,                          //  reset_green_function
    bind_calculate_green_function_of_k_point,           //  calculate_green_function_of_k_point
    bind_calculate_keldysh_green_function_of_k_point,   //  calculate_keldysh_green_function_of_k_point
    bind_calculate_sigma,                               //  calculate_sigma
    bind_get_gamma,                                     //  get_gamma
    bind_calculate_transmission,                        //  calculate_transmission
    bind_calculate_dos,                                 //  calculate_dos
    bind_calculate_dos1,                                //  calculate_dos1
    bind_calculate_eigen_transport_channel,             //  calculate_eigen_transport_channel
    bind_calculate_charge_distribution,                 //  calculate_charge_distribution
    bind_calculate_isolate_molecular_levels,            //  calculate_isolate_molecular_levels
    bind_calculate_project_transmission,                //  calculate_project_transmission
    bind_calculate_realspace_wave_functions,            //  calculate_realspace_wave_functions
    bind_get_left_channels,                             //  get_left_channels
    bind_calculate_realspace_dos,                       //  calculate_realspace_dos
    bind_lead_k_matrix,                                 //  lead_k_matrix
    bind_lead_scattering_states,                        //  lead_scattering_states
    bind_central_scattering_states,                     //  central_scattering_states
    bind_cal_sstates,                                   //  cal_sstates
    bind_save_ele_step,                             //  save_ele_step
    bind_save_bias_step,                            //  save_bias_step
    bind_collect_realspace_dos,                     //  collect_realspace_dos
    bind_collect_transmission_and_dos,              //  collect_transmission_and_dos
    bind_collect_all_dos,                           //  collect_all_dos
    bind_collect_charge,                            //  collect_charge
    bind_collect_contour,                           //  collect_contour
    bind_save_ion_step,                             //  save_ion_step
    bind_abstract_d_and_v,                          //  abstract_d_and_v
    bind_calculate_current,                             //  calculate_current
};

// Methods of Transport_Plotter, in binding order: the reader adds its binders here.
const std::vector<Binder> plotter_methods = {bind_transport_plotter};

}  // namespace

KOVRA_MODULE(inspector, m) {
    m.doc() = R"doc(
The analysis side of a transport calculation.

Transport_Inspector
    The analysis object that the transport calculator `tp` makes once (tp.inspector)
    and hands itself to on every call: lead self-energies and Green's functions of one
    spin and k-point, transmission over lead pairs, densities of states, orbital charges
    and the Landauer current on the contour's plot path.
Transport_Plotter
    The reader of the stored analysis files.

Module-level names (LeadSelfEnergy, NOLV, world, fermidistribution, ...) are looked up
on the module when a method runs.
)doc";
    import_from(m, "kovra.transport.selfenergy", {"LeadSelfEnergy"});
    import_from(m, "kovra.transport.tools",
                {"get_matrix_index", "aa1d", "aa2d", "sum_by_unit", "dot", "fermidistribution", "eig_states_norm",
                 "find", "get_atom_indices", "dagger", "write", "gather_ndarray_dict"});
    import_from(m, "kovra.transport.layer_blocks", {"Tp_Layer_Blocks"});
    import_from(m, "kovra.mpi", {"world"});
    import_from(m, "kovra.dft.aseinterface", {"NOLV"});
    import_from(m, "kovra.dft.mixer", {"Mixer", "MixerDif"});
    import_from(m, "kovra.dft.poisson", {"PoissonSolver"});
    import_from(m, "kovra", {"debug"});
    import_from(m, "ase.units", {"Hartree", "Bohr"});
    import_from(m, "kovra.dft.utilities.memory", {"maxrss"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("copy") = py::module_::import("copy");
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("os") = py::module_::import("os");

    py::object inspector = kovra::py::make_class(m, "Transport_Inspector", py::tuple(), py::dict(), R"doc(
Analysis object of a transport calculation.

Transport_Inspector(tp, restart=False)

Made by the calculator `tp` on every process (collective over world) and kept as
tp.inspector. Every method but set_default_analysis_parameters takes `tp` first: the
calculator it was made for. Another calculator raises ValueError naming the method (the
object's lead self-energies, plot path and run directory are its own calculator's); after
tp.set_model the object first sets up again what the model decides (lead self-energies,
plot path, parameter energies, projection basis; the analysis parameters stay), and after
a setting its set-up reads was written on tp (tp.lead_fermi, the contour's plot path,
tp.analysis_parameters) it first sets itself up again from tp as initialize does, without
communication (what was written on the object itself since then is set up anew).
Energies are complex eV on the contour's plot path; spin s and k-point k are this
process's local indices, selected on the lead self-energies and on tp.hsd before each
evaluation (and left selected).

Attributes (set by the constructor and initialize): restart, data, ele_steps,
bias_steps, ion_steps, n_ele_step, n_bias_step, n_ion_step, matrix_foot_print, reset,
scattering_states_initialized, selfenergies, the analysis parameters (see
set_default_analysis_parameters), energies, my_energies, weights, my_weights, nids,
my_nids (the plot path's arrays and this process's share), my_eig_trans_channel_energies,
my_eig_trans_channel_nids, my_dos_realspace_energies, my_dos_realspace_nids (when those
parameters are set), project_atoms_in_device, project_atoms_in_molecule,
project_basis_in_device, overhead_data_saved, run_id and earlier_run_moved (the run's
identity, on world rank 0, None elsewhere and before the object's first recorded step,
and whether an earlier run's files were moved aside: a run starting at ionic step 0,
bias step 0 moves the step and positions files of analysis_data/ionic_step_<i>/,
analysis_overhead and matrix_sample to analysis_data/earlier_run_<k>/ before its first
file, in one staged move that a job killed or failing during it cannot split and that
the next run completes; a resumed run continues the identity of the step before it, and
a step whose file exists is refused, never written over). A run holds one model and one
set of the settings its steps depend on: the first recorded step after tp.set_model, or
after a change of the lead levels, kT, the plot path, the lead pairs, the analysis
parameters, analysis_data_list or analysis_mode, begins a new run at ionic step 0, bias
step 0 (as does one that a sweep asks for, `_new_run` saying why), and the log says so.
The object's set-up takes nothing: world rank 0 takes the working directory at the
object's first recorded step and holds it while the object lives (the kernel's lock of
the file "analysis_lock", released when the job ends, however it ends), so an object that
only computes holds and blocks nothing; a second job's first recorded step there raises
RuntimeError naming the holder; in one process the analysis object set up last takes it
when it records. Each recorded step raises RuntimeError on every process, before it
writes anything, unless its object may record into the directory of its set-up (it holds
none: a copy or an unpickled object; a newer object of this process took it; the process
is a fork of the job, refused at once and alone; the working directory of any process
changed; the lock file was removed or replaced under the job, or the directory moved):
checked before the step computes and again right before its files are written. See
kovra.transport._run_directory.
)doc");
    for (Binder bind : inspector_methods) bind(inspector);

    py::object plotter = kovra::py::make_class(m, "Transport_Plotter", py::tuple(), py::dict(), R"doc(
Reader of the stored analysis files of a transport run.
)doc");
    for (Binder bind : plotter_methods) bind(plotter);
    bind_scattering_module_functions(m);
    bind_setup_module_functions(m);
    // Last: a load that fails leaves the methods of a module loaded before on its names.
    set_module(m);
}
