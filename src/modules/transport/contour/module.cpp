// kovra.transport.contour: complex-energy contour integration of Green's functions.
#include "common.hpp"

namespace py = pybind11;

// An exception from any import or binding below leaves this function and makes the import of
// `contour` itself fail.
PYBIND11_MODULE(contour, m) {
    m.doc() = R"doc(
Complex-energy contour integration of Green's functions, spread over processes.

EnergyNode
    Record of the nodes of one energy integral.
Path
    One segment of the contour: adaptive Gauss–Lobatto/Kronrod zones ("Gaussian"),
    equally spaced points ("linear") or Fermi-function poles ("poles"), with node ids
    that encode path, zone and sample.
Contour
    The density-matrix contour of a transport calculation: layout, adaptive refinement
    over the processes of a communicator, the sorted node list, the analysis energy
    grid (plot path) and a fixed dense contour.
)doc";
    // These three objects are imported while the module initialises and kept as its attributes, so
    // they can be reached from Python as contour.np, contour.world and
    // contour.gather_ndarray_dict. The modules they come from must be importable at that moment.
    m.attr("np") = py::module_::import("numpy");
    m.attr("world") = py::module_::import("kovra.mpi").attr("world");
    m.attr("gather_ndarray_dict") = py::module_::import("kovra.transport.tools").attr("gather_ndarray_dict");
    kovra::contour::bind::bind_energy_node(m);
    kovra::contour::bind::bind_path(m);
    kovra::contour::bind::bind_contour(m);
}
