// kovra.transport.layer_blocks: layered block-tridiagonal matrices, their block
// inversions into retarded, lesser and greater Green's functions, and the containers
// of Hamiltonian, overlap, density, coupling and momentum matrices built on them.
#include "central.hpp"
#include "common.hpp"
#include "held_plans.hpp"
#include "layered.hpp"
#include "values_of.hpp"
#include "pyutil/allocator.hpp"

#include "core/state_projection.hpp"

namespace py = pybind11;

// Runs once, when Python first imports the module, and turns an empty module object into the
// complete one. Control goes straight down: the allocator setting comes first, then the Python
// helpers are imported and stored both as module attributes and in the shared struct from
// globals(), then each define_ function adds its part to the same module object, and last come
// three small functions. An exception in any step, such as a helper module that cannot be
// imported, ends the import with an ImportError.
PYBIND11_MODULE(layer_blocks, m) {
    m.doc() = R"doc(
Layered block-tridiagonal matrices and their Green's functions.

A device matrix (overlap, Hamiltonian, density, or the work matrix zS - H - Sigma) is
held as a central block and one chain of layer blocks per lead (Tp_Layer_Blocks, made
of Block_Matrix blocks). Its block inversions give the retarded Green's function on the
block pattern (inv_eq), in the columns and rows of the lead end layers (inv_ne, inv_ne2)
and the lesser and greater Green's functions built from those columns. Containers hold
such matrices per spin and k-point (Tp_Sparse_HSD with the Green's-function entry
points, Tp_Sparse_PM, Block_HSD) and the lead couplings (CP_Sparse_HSD, CP_Layer_Blocks).
)doc";
    // The solves allocate and free tens of MB per energy on wide devices.
    kovra::py::keep_freed_blocks();
    // The reference matters: a plain auto would fill a local copy and leave the shared struct
    // without its members.
    auto& g = kovra::lb::globals();
    // Publishes obj under name on the module and returns a borrowed handle to it. The module's
    // attribute holds the reference, so deleting or replacing that attribute can leave a stored
    // handle without an owner.
    auto bind = [&](const char* name, py::object obj) {
        m.attr(name) = obj;
        return py::handle(m.attr(name));
    };
    g.module = m;
    g.np = bind("np", py::module_::import("numpy"));
    g.timer = bind("Timer", py::module_::import("ase.utils.timing").attr("Timer"));
    // The result is dropped here, so unpack is reachable as a module attribute but gets no member
    // in g; world, rank, gemm and _kovra are treated alike.
    bind("unpack", py::module_::import("kovra.dft.utilities").attr("unpack"));
    auto mpi = py::module_::import("kovra.mpi");
    bind("world", mpi.attr("world"));
    bind("rank", mpi.attr("rank"));
    bind("gemm", py::module_::import("kovra.dft.utilities.blas").attr("gemm"));
    g.inverse_general = bind("inverse_general", py::module_::import("kovra.dft.utilities.lapack").attr("inverse_general"));
    // This import runs before the classes below are defined, so top-level code in it must not need
    // them.
    auto tools = py::module_::import("kovra.transport.tools");
    g.get_matrix_index = bind("get_matrix_index", tools.attr("get_matrix_index"));
    g.collect_lead_mat = bind("collect_lead_mat", tools.attr("collect_lead_mat"));
    g.dot = bind("dot", tools.attr("dot"));
    g.tp_mat_ws = bind("Tp_Mat_WS", py::module_::import("kovra.transport.workspace").attr("Tp_Mat_WS"));
    g.copy_module = bind("copy", py::module_::import("copy"));
    bind("_kovra", py::module_::import("_kovra"));
    // Stored without bind, so the module gains no attribute named complex.
    g.complex_type = py::module_::import("builtins").attr("complex");

    kovra::lb::define_block_hsd(m);
    kovra::lb::define_block_matrix(m);
    kovra::lb::define_tp_sparse_pm(m);
    kovra::lb::define_tp_sparse_hsd(m);
    kovra::lb::define_tp_layer_blocks(m);
    kovra::lb::define_cp_sparse_hsd(m);
    kovra::lb::define_cp_layer_blocks(m);
    kovra::lb::define_banded_sparse_hsd(m);
    kovra::lb::define_central_walk(m);
    kovra::lb::define_gather_pattern(m);
    kovra::lb::define_held_plans(m);
    kovra::lb::define_values_of(m);
    m.def("_release_freed_memory", &kovra::py::release_freed_blocks, R"doc(
Give back to the system the freed memory that the solves keep for their next energy
(importing this module keeps up to what the largest solve allocates): at the end of a
phase of solves, such as a density matrix's, before the next phase allocates its own.)doc");
    m.def("_state_solves", &kovra::state_projection_solves, R"doc(
The layered solves made so far in this process by the searches for states of a device that
no open channel reaches and by the refinements of G V without them (for the tests).)doc");
    // The dtype comes last in Python but first in the helper. Anything numpy.dtype accepts will
    // do: 1000 x 1000 of complex takes 16,000,000 bytes, above the 4 MiB mark (4,194,304), while
    // 500 x 500 takes 4,000,000 and stays below it.
    m.def(
        "_untouched_zeros",
        [](py::ssize_t rows, py::ssize_t cols, py::object dtype) {
            return kovra::py::untouched_zeros(py::dtype::from_args(dtype), rows, cols);
        },
        py::arg("rows"), py::arg("cols"), py::arg("dtype"), R"doc(
Zeros (rows x cols, column-ordered) whose memory is not touched until written (from 4 MiB
on, pages of the system's own, without huge pages): a block filled on a sparse pattern costs
the pages the pattern meets. For blocks the caller fills itself (the model calculator's
device containers).)doc");
}
