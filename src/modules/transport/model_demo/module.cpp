// kovra.transport.model_demo: importing the module runs the lowest-order photocurrent on
// the model transport calculator of kovra.transport.virtual, once per process, in the
// importing process's working directory.
#include "pyutil/imports.hpp"
#include "pyutil/module_body.hpp"

namespace py = pybind11;

// Does its work in the module body itself: two classes are brought in as attributes of m, a dict
// of keyword arguments is filled, the calculator is built from it and handed to Vuzo, and the
// current is calculated. The order matters, since each step looks up what an earlier one set on m.
// A Python exception at a step leaves the body and so becomes the error of the import.
KOVRA_MODULE(model_demo, m) {
    m.doc() = R"doc(
Demonstration: the lowest-order photocurrent on the model transport calculator.

Importing the module runs, once per process and in the working directory (which must
hold ``matrix_sample``, ``lead_hs_matrix0`` and ``lead_hs_matrix1``)::

    tp = Transport(power=100, light_normalized_vector=(0, 0, 1), eta=0.0001,
                   energy_point_density=5, lead_fermi=[0, 0], bias=[1, -1])
    pvt = Vuzo(tp)
    pvt.calculate_current()

with Transport from kovra.transport.virtual and Vuzo from
kovra.transport.photo_lowest. The photocurrent log (26 photon energies from 0.5 to
3.0 eV, each a header line, a progress bar with its time and the currents) goes to
"vtp.txt"; ``pvt.C`` (net current) and ``pvt.DC`` (dark current) hold the results,
[spin, k-point, photon energy, lead pair]. The package switches ``kovra.debug`` and
``kovra.dry_run``, as photo_lowest read them when it was loaded, apply.

This is a format sample, not physics: the model uses one stored matrix as overlap,
Hamiltonian, density and momentum matrix at once, so the run shows that the stored
files, the containers and the photocurrent set-up fit together, and its currents are
not physical. Any failure ends the import with its error and the module is not kept.
The model runs on one process: on world ranks other than 0 the import raises
RuntimeError.
)doc";
    kovra::py::import_from(m, "kovra.transport.virtual", {"Transport"});
    kovra::py::import_from(m, "kovra.transport.photo_lowest", {"Vuzo"});
    py::dict settings;
    settings["power"] = 100;
    settings["light_normalized_vector"] = py::make_tuple(0, 0, 1);
    settings["eta"] = 0.0001;
    settings["energy_point_density"] = 5;
    // One entry a lead, in the same order in both lists: lead 0 has Fermi level 0 and bias 1, lead
    // 1 has Fermi level 0 and bias -1.
    py::list lead_fermi, bias;
    lead_fermi.append(0);
    lead_fermi.append(0);
    bias.append(1);
    bias.append(-1);
    settings["lead_fermi"] = lead_fermi;
    settings["bias"] = bias;
    py::object tp = m.attr("Transport")(**settings);
    // Set on the module before the long run, as pvt is below, so both names can be reached through
    // m while calculate_current is at work.
    m.attr("tp") = tp;
    py::object pvt = m.attr("Vuzo")(tp);
    m.attr("pvt") = pvt;
    pvt.attr("calculate_current")();
}
