#pragma once
// Transport_Plotter: the reader of a finished run's step files.
//
// module.cpp creates the class and calls bind_transport_plotter; the sources
// plotter*.cpp bind one topic each:
//   plotter.cpp           set-up, the overhead and positions files, step-file access,
//                         the dispatch of collect_info, process, tc, dos_array, dos
//   plotter_shares.cpp    the whole arrays rebuilt from the per-process pieces
//   plotter_curves.cpp    current-voltage, Fowler-Nordheim and the current map
//   plotter_orbitals.cpp  densities of states and charges summed over chosen orbitals
#include "pyutil/sequences.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kovra::inspector {

namespace py = pybind11;

/// Bind every method of Transport_Plotter on `cls` and give it its docstring.
void bind_transport_plotter(py::object& cls);

namespace plotter {

// ---- binders (one per source file) ---------------------------------------------------
void bind_setup_and_access(py::object& cls);  // plotter.cpp
void bind_curves(py::object& cls);            // plotter_curves.cpp
void bind_orbitals(py::object& cls);          // plotter_orbitals.cpp

// ---- the branches of collect_info (plotter_shares.cpp) --------------------------------

/// Frame of collect_info: the step's k-point ranks and domain grid (P1, P2, P3).
struct Layout {
    std::int64_t kpt_size = 1;
    std::int64_t parsize[3] = {1, 1, 1};
    std::int64_t domain_size() const { return parsize[0] * parsize[1] * parsize[2]; }
};

/// kpt_size and domain_parsize of a merged step file (KeyError when either is missing,
/// ValueError unless they are a positive count and three positive counts).
Layout read_layout(const py::dict& data);

/// The rebuilt quantity for a name that has a branch of its own; `handled` is set to
/// false (and None returned) for any other name.
py::object rebuild(const py::dict& data, const std::string& name, const Layout& layout, bool& handled);

// ---- shared helpers -------------------------------------------------------------------

py::module_ numpy();

/// `value` as a decimal integer (operator.index; TypeError naming `what` otherwise).
std::string decimal(py::handle value, const char* what);

using kovra::py::unpack;

/// The step file of (bias_step, ion_step) as the reader's mode names it:
/// analysis_data/ionic_step_<i>/bias_step_<b> (abias_step_<b> when mode is not 0).
std::string step_path(py::handle self, py::handle bias_step, py::handle ion_step);

/// The real plot energies of the step, or an empty array without "plot_info".
py::array_t<double> plot_energies(const py::dict& data);

/// The Hartree energy in eV (the module's Hartree, ase.units.Hartree).
double hartree();

/// A dict read from a step file (TypeError for anything else).
py::dict step_map(py::handle data);

/// Quantity `name` of a step file's dict, as get_info gives it: collect_info for a merged
/// file, the energy pieces joined for the old form.
py::object info_of(py::handle self, const py::dict& data, py::handle name);

/// What a step file says of its run: the identity ("run_id": text, None when it has
/// none; TypeError for anything else), the number of spins (the first entry of a
/// merged file's transmission_dimension, 0 when the file does not say) and whether the
/// model's orbitals carry the spin ("spin_in_orbitals", True or False; absent: False).
struct RunRecord {
    py::object id = py::none();
    std::int64_t nspins = 0;
    bool spin_in_orbitals = false;
};
RunRecord run_of(const py::dict& data);

/// Whether a current of the run is doubled (one stored spin channel standing for both):
/// never where the orbitals carry the spin (`spinpol` False then raises ValueError); for
/// a run that says its spins, `spinpol` None takes them (doubled for one spin), and a
/// `spinpol` that contradicts them raises ValueError naming `method`; for a run that
/// does not say, `spinpol` None means `unknown_default` (true: doubled).
bool doubled(py::handle spinpol, const RunRecord& run, bool unknown_default, const char* method);

/// e^2/h in microamperes per volt (ase.units' e and h): turns a current in eV
/// (transmission integrated over energy) into microamperes per spin channel.
double microampere_per_ev();

}  // namespace plotter
}  // namespace kovra::inspector
