// kovra.transport.surrounding: the electrode surroundings of the scattering region.
//
// Each lead's stored potentials and densities (its lead file) give the boundary layers of
// the extended grids: a Side per lead reads them once and resamples them along the
// transport axis (the last axis of every grid array) to the device's spacing; the
// Surrounding pastes them, shifted by the bias, into the two ends of the extended grids
// and joins the scattering region's arrays with them in every iteration. Whole grids
// exist only on the domain master and only during a call; plane copies run in C++ on
// the arrays' buffers.
#include "surrounding.hpp"

#include "pyutil/classes.hpp"
#include "pyutil/imports.hpp"
#include "pyutil/module_body.hpp"

namespace py = pybind11;
using namespace kovra::surrounding;

// The body runs at import. The names put on m here are more than exports: the C++ functions look
// some of them up on the module each time they are called, so removing one breaks a method only
// when it is used.
KOVRA_MODULE(surrounding, m) {
    m.doc() = R"doc(
Electrode surroundings of the scattering region.

Side
    One electrode's boundary layers: direction "-" is the left lead (lead 0, file
    temperary_data/Lead_0, start of the transport axis), "+" the right lead (lead 1,
    Lead_1, end of the axis).
Surrounding
    The boundary regions of the transport calculator's extended grids, built from the
    two sides.

Grid arrays are [N0, N1, N2] or [nspins, N0, N1, N2]; the transport axis is the last
one. An extended grid is, along it, the left boundary region (nn[0] coarse layers, twice
that on the fine grids), the scattering region and the right boundary region (nn[1]).
)doc";
    // surrounding_initialize fetches np from the module for its copy of tp.bnc, so the attribute
    // has to keep this name.
    m.attr("np") = py::module_::import("numpy");
    // Converts the bias from eV to the atomic units of the stored potentials: with Hartree about
    // 27.211 eV, a bias of 1 eV shifts a boundary layer by about 0.0367.
    kovra::py::import_from(m, "ase.units", {"Hartree"});
    using kovra::py::import_from;
    import_from(m, "kovra.transport.tools", {"aa1d", "interpolate_array", "distribute_atomic_matrices"});
    import_from(m, "kovra.transport.io", {"Transport_IO"});
    // allocate_workspace looks up Surround_WS on this module at call time, so a class put in its
    // place here is used by the next call.
    import_from(m, "kovra.transport.workspace", {"Surround_WS", "WS"});
    import_from(m, "kovra.dft.grid_descriptor", {"GridDescriptor"});
    // The package setting as it is now: tests that change it set this copy (or reload).
    import_from(m, "kovra", {"parsize_domain"});
    import_from(m, "kovra.dft.domain", {"decompose_domain"});
    // A counted handle for the lambdas below to capture by value. They outlive this function, so
    // capturing m by reference would leave them dangling; the copies also keep the module alive as
    // long as the methods exist.
    py::module_ module = m;
    // Both classes are plain Python classes derived from object, with their state in ordinary
    // instance attributes. The C++ functions therefore take self as py::object and may set new
    // attributes freely, as surrounding_initialize does.
    py::object object = py::module_::import("builtins").attr("object");
    using kovra::py::add_method;

    py::object side = kovra::py::make_class(m, "Side", py::make_tuple(object), py::dict(),
                                            "Describe the electrode boundary");
    // Python passes self first while side_init wants the module in front, so a lambda adds it.
    // Functions that do without the module are bound directly by pointer.
    add_method(
        side, "__init__",
        [module](py::object self, py::object direction, py::object kpt_comm, py::object domain_comm, py::object h) {
            side_init(module, self, direction, kpt_comm, domain_comm, h);
        },
        py::arg("direction"), py::arg("kpt_comm"), py::arg("domain_comm"), py::arg("h"), R"doc(
Side(direction, kpt_comm, domain_comm, h): direction "-" or "+", the k-point and domain
communicators (handed to this side's own Transport_IO, whose construction is collective
over the world) and h, the scattering region's coarse spacing along the transport axis
(Bohr), kept as h_cz.)doc", kovra::py::collective_call());
    // The false flag selects the short form; abstract_boundary1 runs the same function with true.
    // A change in side_abstract_boundary thus affects both methods.
    add_method(
        side, "abstract_boundary", [module](py::object self) { side_abstract_boundary(module, self, false); },
        R"doc(
Read the lead file (Lead_0 for "-", Lead_1 for "+", through Transport_IO's safe
loading) and keep its boundary layers.

Every process reads the file and sets D_asp and dH_asp (every atom of the lead cell, as
stored). On rank 0 of the domain communicator the lead cell's layers along the transport
axis (all fine_N_c[2] fine layers, their integer half on the coarse grid) are resampled
with interpolate_array to h_cz / 2 (fine) and h_cz (coarse) toward this side's direction:
boundary_vHt_g (and boundary_vHt_g1, toward the other direction), boundary_nt_sg,
boundary_vt_sG, boundary_nt_sG, and the profiles boundary_vt_sg_line and
boundary_rhot_g_line of the resampled fine effective potential and charge density;
elsewhere these seven are None. The lead grid is split as the module's parsize_domain
says: an integer must equal the domain size (AssertionError) and, like None, leaves the
split to decompose_domain; three counts are used as they are.

Collective over the domain communicator: a failure on any process (a resampling that
fails on the master, a file that one process cannot read) raises on every process. A
direction other than "-" and "+" raises KeyError before any file is read.)doc", kovra::py::collective_call());
    add_method(
        side, "abstract_boundary1", [module](py::object self) { side_abstract_boundary(module, self, true); },
        R"doc(
abstract_boundary, keeping the intermediate arrays: the stored vHt_g, vt_sg, nt_sg,
rhot_g, vt_sG and nt_sG (every process), and on the domain master the two copies
b_vHt_g0 and b_vHt_g1 that the Hartree potential's resamplings start from and the
resampled vt_sg1 and rhot_g1.)doc");
    // nn is a count, so the last layer taken is nn - 1: for 10 layers, nn = 3 gives layers 0, 1
    // and 2, nn = 10 gives them all, and nn = 11 raises.
    add_method(side, "slice", &side_slice, py::arg("nn"), py::arg("in_array"), R"doc(
A new array of in_array's layers 0 to nn - 1 along its last axis (axis 2 of a grid
array, axis 3 of one per spin). The direction plays no part. More layers than the array
has: IndexError.)doc");

    // surrounding_initialize finds Side through the module when it runs, not through the local
    // variable above, so replacing the module's Side changes which class a new Surrounding builds.
    py::object surrounding = kovra::py::make_class(m, "Surrounding", py::make_tuple(object), py::dict(),
                                                   "The potential and density enviroment of the scattering region");
    // Needs no module of its own: surrounding_init calls self.initialize, whose lambda carries it.
    add_method(surrounding, "__init__", &surrounding_init, py::arg("tp"), R"doc(
Surrounding(tp): lead_num from the transport calculator tp, then initialize(tp).)doc",
               kovra::py::collective_call());
    // Can be called again on the same object provided lead_num is set. A second call replaces the
    // dictionaries, the sides and the workspace and reads the lead files once more.
    add_method(
        surrounding, "initialize",
        [module](py::object self, py::object tp) { surrounding_initialize(module, self, tp); }, py::arg("tp"),
        R"doc(
New dictionaries sides, bias_index (tp.bias[i], eV, unconverted) and side_basis_index
(tp.lead_index[i]) keyed by direction, '-' then '+'; directions ['-', '+']; one Side per
lead (tp.wfs.kd.comm, tp.gd.comm, tp.gd.h_cv[2, 2]); nn, a copy of tp.bnc; operator, the
first operator of tp.extended_calc.hamiltonian.poisson; then calculate_sides(),
allocate_workspace() and initialized = True. A third lead raises IndexError before any
lead file is read.)doc");
    // Must have run before capsule or uncapsule, which store their gathered arrays in self.ws. A
    // later call drops the references held by the old workspace.
    add_method(
        surrounding, "allocate_workspace", [module](py::object self) { surrounding_allocate_workspace(module, self); },
        "A new workspace ws = Surround_WS('Surrounding').");
    // The sides keep their layers without any bias, so a new bias needs no second reading of the
    // lead files; combine only adds other shifts. With tp.bias = [1.0, -1.0], '-' gets 1.0 and '+'
    // gets -1.0, that is about +0.0367 and -0.0367 Hartree.
    add_method(surrounding, "reset_bias", &surrounding_reset_bias, py::arg("tp"), R"doc(
A new bias: bias becomes tp.bias itself (a reference), bias_index[directions[i]] the
number tp.bias[i] of this moment (eV) for every lead, then combine(tp).)doc", kovra::py::collective_call());
    // The sides must exist already, so it belongs after the loop in initialize that fills them.
    add_method(surrounding, "calculate_sides", &surrounding_calculate_sides,
               "abstract_boundary() of every side, in the order of sides ('-' before '+').", kovra::py::collective_call());
    // The doubling matters because the potential lives on the fine grid: nn = (10, 8) becomes
    // widths (20, 16), and 100 extended fine layers leave 64 for the scattering region. Passing nn
    // itself would fail uncapsule's length check. The call also overwrites ws.in_array and
    // ws.uncap_array.
    add_method(surrounding, "get_extra_density", &surrounding_get_extra_density, py::arg("tp"), py::arg("vHt_g"),
               R"doc(
extra_rhot_g: the extended Poisson operator applied to vHt_g (this process's part of a
potential on the extended fine grid tp.finegd1), as the operator gives it (no factor),
written into a new ws.rhot_g and cut to the scattering region's fine grid tp.finegd by
uncapsule with the fine widths 2 * nn. Collective; an operator that fails on one
process raises on every process before the charge is gathered.)doc", kovra::py::collective_call());
    // nn must be in layers of the grids handed in: the boundary widths for the coarse pair, twice
    // those for the fine pair. gd is the extended grid and gd0 the inner one; uncapsule takes them
    // in the same order although its input lies on gd.
    add_method(surrounding, "capsule", &surrounding_capsule, py::arg("tp"), py::arg("nn"), py::arg("loc_in_array"),
               py::arg("in_cap_array"), py::arg("gd"), py::arg("gd0"), R"doc(
This process's part, on the extended grid gd, of a new extended array: the first nn[0]
and last nn[1] layers along the transport axis are in_cap_array's (an array on gd), the
layers between are loc_in_array's (on the scattering-region grid gd0). With a spin axis
(tp.nspins) when loc_in_array has four axes; of gd's default element type.

Collective over the grids' communicator: gd.collect of both inputs, the paste on the
master, gd.distribute. Before anything is scattered the master checks that the arrays
fit (extended length = nn[0] + scattering-region length + nn[1], equal other axes) and
tells every process, so all of them raise the same ValueError naming the grid, the
expected and the found lengths. A new array on every call; the workspace keeps the
gathered arrays.)doc", kovra::py::collective_call());
    // The reverse of capsule: with the same widths and grids it cuts out again the layers that
    // capsule pasted. The boundary layers are dropped, so they cannot be recovered from the
    // result.
    add_method(surrounding, "uncapsule", &surrounding_uncapsule, py::arg("tp"), py::arg("nn"), py::arg("in_array"),
               py::arg("gd"), py::arg("gd0"), R"doc(
This process's part, on the scattering-region grid gd0, of the layers nn[0] to
length - nn[1] - 1 along the transport axis of in_array (an array on the extended grid
gd): a new array of in_array's element type, with a spin axis when in_array has four
axes. Collective; a length that does not fit gd0 raises the same ValueError on every
process before anything is scattered.)doc", kovra::py::collective_call());
    // Needs the sides' layers from calculate_sides and the current bias_index, hence initialize
    // first and then reset_bias. Example for the extra potential: nn = (10, 8) gives f = (20, 16)
    // and m = 16; on 100 fine layers the '-' region is 0 to 19 and its innermost part 4 to 19,
    // while the '+' part starts 16 before the end and covers 84 to 99.
    add_method(
        surrounding, "combine", [module](py::object self, py::object tp) { surrounding_combine(module, self, tp); },
        py::arg("tp"), R"doc(
The extended calculation's boundary regions at the current bias (collective over the
domain communicator).

The first call (tp.extended_calc.hamiltonian.vt_sg None) allocates the Hamiltonian's
vt_sg (unfilled), vHt_g and vt_sG (zero), initialises its Poisson solver and, without
fixed boundaries, tp.inner_poisson (no arguments). With tp.fixed true every call hands
tp.inner_poisson.initialize the shifted boundary potentials (whole grids on the master,
None elsewhere).

With the shifts s = bias_index[d] / Hartree and the fine widths f = 2 * nn, the master
builds whole grids from the sides' stored layers: vHt_g, the '-' layers + s['-'] on the
first f[0] layers, the '+' layers + s['+'] on the last f[1], zero between; the densities
nt_sg and nt_sG, the sides' layers unshifted, zero between; the extra potential on the
innermost m = min(f) layers of each boundary region: at the '-' end s['-'] + the last m
layers of the '-' boundary_vHt_g - the last m of the '+' boundary_vHt_g1, at the '+' end
(m layers from f[1] before the axis's end) s['+'] + the first m of the '+'
boundary_vHt_g - the first m of the '-' boundary_vHt_g1, zero elsewhere. Scattered into
new nt_sG and nt_sg, into ham.vHt_g in place, and into the extra potential, which
get_extra_density turns into extra_rhot_g. A side's layers that do not fit the extended
grids raise the same error on every process before anything is scattered, and so does
a Poisson solver's initialisation that fails on any process.)doc", kovra::py::collective_call());
    // The boundary layers come from the present ham.vHt_g, so combine must have filled it at the
    // current bias. Since only the inner layers are replaced, the call can be repeated in each
    // iteration without adding the shift twice.
    add_method(surrounding, "combine_vHt_g", &surrounding_combine_vHt_g, py::arg("tp"), py::arg("vHt_g"), R"doc(
ham.vHt_g becomes a new extended fine array (capsule with the fine widths): the
scattering region's vHt_g (on tp.finegd) between the boundary layers of the current
ham.vHt_g. Collective.)doc", kovra::py::collective_call());
    // Works on the coarse grids, so nn goes in undoubled. combine has to come first, because it
    // creates the extended nt_sG whose end layers are carried over here.
    add_method(surrounding, "combine_nt_sG", &surrounding_combine_nt_sG, py::arg("tp"), py::arg("nt_sG"), R"doc(
nt_sG becomes a new extended coarse density (capsule): the scattering region's nt_sG
(per spin, on tp.gd) between the boundary layers of the current nt_sG; returned.
Collective.)doc", kovra::py::collective_call());
    // The order of the joined list fixes each entry's position: with 10 corrections from the
    // scattering region and 4 per lead, 0 to 9 are the region's, 10 to 13 the '-' side's and 14 to
    // 17 the '+' side's. Swapping the sides would hand matrices to the wrong atoms.
    add_method(
        surrounding, "combine_dH_asp",
        [module](py::object self, py::object tp, py::object dH_asp) { surrounding_combine_dH_asp(module, self, tp, dH_asp); },
        py::arg("tp"), py::arg("dH_asp"), R"doc(
ham.dH_asp becomes a new dictionary: for every atom a of tp.extended_D_asp (this
process's atoms) a zero array like its density matrix, filled by
distribute_atomic_matrices from the list of the scattering region's corrections dH_asp
(a list, left unchanged) followed by every entry of the '-' side's dH_asp, then the '+'
side's. Collective over the extended grid's communicator: a failure on any process
raises on every process.)doc", kovra::py::collective_call());
    // The end layers are set afresh from the stored ones, not incremented, so repeated calls do
    // not pile up the shift. vt_sG is a coarse array and takes nn undoubled: with nn = (10, 8) and
    // 50 layers, 0 to 9 and 42 to 49 are rewritten and 10 to 41 kept.
    add_method(
        surrounding, "refresh_vt_sG", [module](py::object self, py::object tp) { surrounding_refresh_vt_sG(module, self, tp); },
        py::arg("tp"), R"doc(
Restore the boundary layers of ham.vt_sG in place: gathered into ws.vt_sG on the master,
the first nn[0] layers become the '-' side's boundary_vt_sG + bias_index['-'] / Hartree,
the last nn[1] the '+' side's + its shift, the inner layers stay as they were; then
scattered back into the same array. Collective; layers that do not fit raise the same
error on every process before anything is scattered.)doc", kovra::py::collective_call());
}
