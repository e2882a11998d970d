"""No failure on one process leaves the others waiting: faults injected at every call point
of every module's collective entry points, under mpiexec with two and three processes.

Each scenario below drives one module's collective entry points, mostly on the model
calculator (tests/models), and wraps what those entry points call that can fail on
one process alone: the calculator's call-backs and stand-ins, the lead self-energies,
the log, the inner solvers, the caller's data and the file system. tests/faults.py runs
each scenario once cleanly to find the call points reached, then once per call point,
process and first or last call with a fault raised there, and checks that every process
raises, naming the fault, within a time limit. The communicators and the grids'
collect and distribute are the means of the agreement, not call points: they raise on
every process alike. COVERED is what the clean runs reach: a change in what an entry
point calls shows here first.

The module scenarios run on a calculator with everything it computes on demand already
computed, as a calculator of plain attributes; the bias sweep runs as a run makes it,
with the calculator's own computations (density matrix, grids) inside; and the "on
demand" scenarios arm their faults on a fresh calculator, before the collective entry
point makes what it reads (grid side, momentum matrices, contour refinement, lead bulk
densities). Every call point also fails once with KeyboardInterrupt, SystemExit and
MemoryError. Two more tests check, at 2 and 3 processes, that a value computed on demand
read on one process alone equals the collective one, and that settings which differ
between processes raise on every process.

Layouts: the processes form one k-point group whose domains (or energies) they share,
or one k-point group each; an entry point that is collective over one of the two
communicators only is run in the layout where that communicator spans the job.
"""
import json
import os
import types

import numpy as np
import pytest

os.environ.setdefault("MPLBACKEND", "Agg")

from mpirun import run_mpi  # noqa: E402

pytestmark = pytest.mark.mpi


# ---- doubles ------------------------------------------------------------------------------
# Collective call points fail after their real call returns (see tests/faults.py).
COLLECTIVE = {"calculate_force", "get_magnetic_moments", "guess_total_energy", "gather_ndarray_dict",
              "collect_atomic_matrices", "apply", "solve", "mix"}


def wrap_methods(faults, owner, prefix, names):
    for name in names:
        faults.wrap(owner, name, f"{prefix}.{name}", name in COLLECTIVE)


def wrap_calculator(faults, tp):
    """The model calculator's call-backs, its log and timer, its Green's functions and the
    lead self-energies."""
    from kovra.transport.selfenergy import LeadSelfEnergy
    wrap_methods(faults, tp, "tp", ["calgfunc", "get_fermi_factors", "calculate_force", "get_magnetic_moments",
                                    "guess_total_energy", "text"])
    wrap_methods(faults, tp.txt, "tp.txt", ["write"])
    wrap_methods(faults, tp.timer, "tp.timer", ["start", "stop"])
    wrap_methods(faults, tp.hsd, "tp.hsd", ["calculate_eq_green_function", "calculate_eq_green_function1",
                                            "_eq_green_on_pattern",
                                            "calculate_ne_green_function", "abstract_sub_green_matrix",
                                            "_end_layer_green_column", "_centre_transmission",
                                            "_green_overlap_diagonal", "_keldysh_overlap_diagonal",
                                            "_lead_green_column"])
    faults.wrap(LeadSelfEnergy, "__call__", "LeadSelfEnergy()")


def wrap_stand_ins(faults, module):
    """The package's helper functions that `module` binds (kovra.transport.tools, ...)."""
    for name, value in sorted(vars(module).items()):
        origin = getattr(value, "__module__", None) or ""
        if (isinstance(value, (types.FunctionType, types.BuiltinFunctionType)) and name != "mpi_broadcast"
                and origin.startswith(("kovra.", "_kovra")) and origin != module.__name__):
            faults.wrap(module, name, f"{module.__name__.rsplit('.', 1)[1]}.{name}", name in COLLECTIVE)


def wrap_grid(faults, tp):
    """The grid side's local stand-ins: toy-basis expansions and the Poisson solvers."""
    for prefix, wfs in (("tp.wfs", tp.wfs), ("tp.extended_calc.wfs", tp.extended_calc.wfs)):
        wrap_methods(faults, wfs.basis_functions, prefix + ".basis_functions", ["lcao_to_grid", "construct_density"])
    # the grid update expands the density on the fine extended grid
    wrap_methods(faults, tp._grid.fine_basis, "tp._grid.fine_basis", ["construct_density"])
    wrap_methods(faults, tp.inner_poisson, "tp.inner_poisson", ["initialize", "solve"])
    poisson = tp.extended_calc.hamiltonian.poisson
    wrap_methods(faults, poisson, "extended poisson", ["initialize", "solve"])
    wrap_methods(faults, poisson.operators[0], "extended poisson.operators[0]", ["apply"])


_system_calls = []


def wrap_files(faults):
    """The file calls of the modules: those through Python's, and the calls to the system
    that the atomic writer, the tar writer and the run directory make (behind the test's
    hook): the file made, written and renamed into place, and the listings."""
    import builtins
    faults.wrap(builtins, "open", "open")
    wrap_methods(faults, os, "os", ["replace", "remove", "mkdir", "makedirs", "listdir"])
    if not _system_calls:
        from kovra import _core_testing
        from system_calls import SystemCalls
        _system_calls.append(SystemCalls())
        _core_testing._set_system_hook(_system_calls[0])
    wrap_methods(faults, _system_calls[0], "system", ["create", "write", "rename", "list"])


_built = {}


def calculator(kpt_groups, **kw):
    """The model calculator over every process: one k-point group (the processes share its
    domains and energies), or with `kpt_groups` one k-point group per process. What it
    computes on demand is computed, as in a calculator whose attributes are plain values:
    the modules' entry points meet no computation of the calculator's own.

    Built once per process and settings (its density matrix and grids are most of a
    scenario's time); every later call hands it back with its attributes as they were
    when it was built. What the modules change inside it (selectors, scratch matrices,
    the extended grids) every scenario sets again before use."""
    import models
    from kovra.mpi import collective_call, world
    from kovra.transport.calculator import Transport

    key = (kpt_groups, repr(sorted(kw.items())))
    if key not in _built:
        model = models.spin_k_model(1, 6) if kpt_groups else models.spin_k_model(2, 1)
        tp = Transport(model, txt=None, bias=[0.1, -0.1], kpt_parallel=world.size if kpt_groups else 1,
                       contour=dict(plot_energy_point_num=6), **kw)
        with collective_call():  # read together: computed together, as inside an entry point
            tp.hsd.D, tp.eqpathinfo, tp.PM, tp.lead_calculators, tp.extended_D_asp  # noqa: B018 - read: computed
        _built[key] = tp, dict(vars(tp))
    tp, attributes = _built[key]
    vars(tp).clear()
    vars(tp).update(attributes)
    return tp


# ---- scenarios ----------------------------------------------------------------------------
# Each yields its module's collective entry points in order (tests/faults.py).

def inspector(faults, kpt_groups):
    import models
    from kovra.transport import inspector, io
    from kovra.transport import photo_lowest  # noqa: F401 - the recording imports it: not while counting
    tp = calculator(kpt_groups, gpts=(6, 6, 24), analysis_data_list=["tc", "all_dos", "force"],
                    analysis_parameters=dict(dos_realspace_energies=[0.1]))
    # The bias step records the lowest-order photocurrent as well.
    models.light_on_central_region(tp.PM)
    tp.PV = "fc"
    tp.pvt_kwargs = dict(light_normalized_vector=[0, 0, 1], frequencies=[0.3], energy_point_density=6)
    wrap_calculator(faults, tp)
    wrap_grid(faults, tp)
    wrap_stand_ins(faults, inspector)
    wrap_stand_ins(faults, io)
    wrap_files(faults)
    tp.tio = yield "Transport_IO(kpt_comm, domain_comm)", lambda: io.Transport_IO(tp.kpt_comm, tp.domain_comm)
    ins = tp.inspector = yield "Transport_Inspector(tp)", lambda: inspector.Transport_Inspector(tp)
    yield "save_ele_step", lambda: ins.save_ele_step(tp)
    yield "save_bias_step", lambda: ins.save_bias_step(tp)
    yield "save_ion_step", lambda: ins.save_ion_step(tp)
    if not kpt_groups:  # collective over the grid's domains only
        columns = np.eye(tp.nbmol)[:, :2]
        yield "calculate_realspace_wave_functions", lambda: ins.calculate_realspace_wave_functions(tp, columns, 0)


def bias_sweep(faults, kpt_groups):
    """Two bias steps as a run makes them (density matrix, recording, the sweep's line),
    the calculator computing its grids and densities on demand inside."""
    import models
    from kovra.mpi import world
    from kovra.transport import inspector, io
    from kovra.transport.calculator import Transport
    # One k-point per k-point group: the density matrix of every run is most of its time.
    model = models.spin_k_model(1, world.size if kpt_groups else 1)
    tp = Transport(model, txt=None, bias=[0.1, -0.1], kpt_parallel=world.size if kpt_groups else 1,
                   contour=dict(plot_energy_point_num=6), gpts=(6, 6, 24), analysis_data_list=["tc"])
    tp.initialize_analysis()
    wrap_calculator(faults, tp)
    wrap_grid(faults, tp)
    wrap_stand_ins(faults, inspector)
    wrap_stand_ins(faults, io)
    wrap_files(faults)
    yield "tp.sweep", lambda: tp.sweep([[0.1, -0.1], [0.2, -0.2]])


def lead_files(faults, kpt_groups):
    from kovra.transport import io
    tp = calculator(kpt_groups, gpts=(6, 6, 24))
    wrap_stand_ins(faults, io)
    wrap_files(faults)
    tp.tio = yield "Transport_IO(kpt_comm, domain_comm)", lambda: io.Transport_IO(tp.kpt_comm, tp.domain_comm)
    yield "save_data(option='Lead')", tp.write_lead_files


def surrounding(faults, fixed):
    from kovra.mpi import world
    from kovra.transport import surrounding
    tp = calculator(False, gpts=(6, 6, 24))
    tp.write_lead_files()
    tp.fixed = fixed
    tp.extended_calc.hamiltonian.vt_sg = None  # the first combination makes the extended grids
    wrap_grid(faults, tp)
    wrap_stand_ins(faults, surrounding)
    wrap_files(faults)
    s = yield "Surrounding(tp)", lambda: surrounding.Surrounding(tp)
    yield "reset_bias", lambda: s.reset_bias(tp)
    yield "combine_vHt_g", lambda: s.combine_vHt_g(tp, tp.finegd.zeros() + 1.0)
    yield "combine_nt_sG", lambda: s.combine_nt_sG(tp, tp.gd.zeros(tp.nspins))
    # One correction per atom of the scattering region (the extended calculation's other
    # atoms are the sides'), of the shape of its density matrix on the process holding it.
    shapes = {a: m.shape for part in world.allgather_object(tp.extended_D_asp) for a, m in part.items()}
    inner = len(shapes) - len(s.sides["-"].dH_asp) - len(s.sides["+"].dH_asp)
    dH_asp = [np.zeros(shapes[a]) for a in range(inner)]
    yield "combine_dH_asp", lambda: s.combine_dH_asp(tp, dH_asp)
    yield "refresh_vt_sG", lambda: s.refresh_vt_sG(tp)


def contour(faults, _):
    from kovra.transport.contour import Contour
    tp = calculator(False)
    wrap_calculator(faults, tp)
    c = Contour(tp.kt, list(tp.lead_fermi), list(tp.bias), comm=tp.domain_comm, maxdepth=9, eta=1e-4,
                min_energy=-6, plot_energy_point_num=6)
    yield "get_optimized_contour", lambda: c.get_optimized_contour(tp)
    yield "sort_contour", lambda: c.sort_contour(tp.nbmol, cal_den=True)
    yield "distribute_nodes(3)", lambda: c.distribute_nodes(3)
    yield "distribute_nodes(4)", lambda: c.distribute_nodes(4)
    yield "get_plot_path", c.get_plot_path


def photo_lowest(faults, kpt_groups):
    import models
    from kovra.transport import photo_lowest as pl
    tp = calculator(kpt_groups)
    models.light_on_central_region(tp.PM)
    tp.pvt_kwargs = dict(light_normalized_vector=[0, 0, 1], frequencies=[0.3, 0.6], energy_point_density=6)
    wrap_calculator(faults, tp)
    wrap_stand_ins(faults, pl)
    v = yield "Vuzo(tp)", lambda: pl.Vuzo(tp)
    yield "calculate_current", v.calculate_current
    if not kpt_groups:  # collective over the energy communicator only
        yield "estimate_timecost_for_oneshot", v.estimate_timecost_for_oneshot


def photo_iterated(faults, _):
    import models
    from kovra.transport import photo_iterated as pi
    tp = calculator(False)
    models.light_on_central_region(tp.PM)
    tp.pvt_kwargs = dict(power=1e5, energy_point_number=8, frequency=0.6, energy_region=[-1.2, 1.2],
                         se_diff=1e-6, gf_diff=1e-6)
    tp.inspector = types.SimpleNamespace(lead_pairs=[[0, 1]])
    wrap_calculator(faults, tp)
    wrap_stand_ins(faults, pi)
    wrap_methods(faults, pi.BroydenMixer, "BroydenMixer", ["mix"])
    wrap_files(faults)
    v = yield "Vuzo(tp)", lambda: pi.Vuzo(tp)
    yield "photonic_scf", v.photonic_scf
    yield "save_file", v.save_file


def array_input(faults, name, array):
    """`array` behind an object that numpy converts through its __array__, the call point:
    a caller's data that cannot be read on one process."""
    def __array__(self, dtype=None, copy=None):
        return array if dtype is None else array.astype(dtype)
    cls = type(name, (), {"__array__": __array__})
    faults.wrap(cls, "__array__", f"{name}.__array__")
    return cls()


def density(faults, _):
    from kovra.manybody.density import Density
    from kovra.manybody.kobj import Kobj
    from kovra.mpi import world
    nk, n = 5, 4  # a ring of n sites per cell, nearest neighbours coupled
    phase = np.exp(2j * np.pi * (np.arange(nk) + 0.5) / nk)[:, None, None]
    across = np.zeros((n, n))
    across[n - 1, 0] = 1.0
    neighbours = np.eye(n, k=1) + np.eye(n, k=-1) + across * phase + across.T * phase.conj()
    s_k = np.eye(n) + 0.15 * neighbours
    h_sk = np.array([-0.1 * neighbours + 0.03 * spin for spin in range(2)])
    d = np.zeros((2, nk, n, n), complex)
    obj = Density(d, d.copy(), d.copy(), Kobj([1, 1, nk], np.eye(3), world), 0.3, 3.7, 0.02)
    s_in, h_in = array_input(faults, "s_kmm", s_k), array_input(faults, "h_skmm", h_sk)
    eigenvalues, eigenvectors = yield "diagonalize", lambda: obj.diagonalize(s_in, h_in)
    e_in, v_in = array_input(faults, "eigenvalues", eigenvalues), array_input(faults, "eigenvectors", eigenvectors)
    yield "find_fermi_level", lambda: obj.find_fermi_level(e_in)
    yield "get_charge", lambda: obj.get_charge(e_in, obj.fermi)
    yield "estimate_density_matrix", lambda: obj.estimate_density_matrix(e_in, v_in, obj.fermi)
    yield "update", lambda: obj.update(s_in, h_in)
    yield "get_charge_from_matrices", lambda: obj.get_charge_from_matrices(s_in)
    green = types.SimpleNamespace(G_skmm=array_input(faults, "G_skmm", np.ones((2, 3, nk, n, n), complex)))
    gwc = types.SimpleNamespace(E_comm=world, G2D_coff=0.5)
    yield "update_with_green_function", lambda: obj.update_with_green_function(green, gwc)


def tar_file(faults, _):
    from kovra.dft.io.tar import Reader, Writer
    from kovra.mpi import world
    if world.rank == 0:
        w = Writer("file.dat")
        w.dimension("n", 3)
        w.add("a", ("n",), [1.0, 2.0, 3.0])
        w.close()
    world.barrier()
    r = Reader("file.dat")
    try:
        wrap_methods(faults, r, "Reader", ["get_file_object"])
        yield "get(broadcast=True)", lambda: r.get("a", broadcast=True)
        yield "get(index, broadcast=True)", lambda: r.get("a", 2, broadcast=True)
    finally:
        r.close()


def bloch_sums(faults, _):
    from kovra.manybody.kobj import Kobj
    from kovra.mpi import world
    from kovra.tools import bsum
    from product_orbitals import ProductOrbitals, chain_blocks
    G = np.random.default_rng(11).standard_normal((2, 3))
    rng = np.random.default_rng(4)
    po = ProductOrbitals(chain_blocks(4, 6, rng, fill=0.5), G)
    ko = Kobj([5, 1, 1], np.eye(3), world)
    wrap_stand_ins(faults, bsum)
    wrap_methods(faults, po, "product orbitals", ["calculate_IPKS"])
    # The q-shifted sums (BSUM2, BSUM21) are each process's own: no collective.
    yield "calculate_BSUM1", lambda: bsum.calculate_BSUM1(ko, po, G)
    yield "calculate_BSUM11", lambda: bsum.calculate_BSUM11(ko, po, G)


def wrap_on_demand(faults, tp):
    """What the model calculator computes on demand: the grid side's builders and the
    stand-ins they make (grids, toy-basis functions, Poisson solvers), its refill, the
    momentum matrices, the leads' bulk densities and band bottoms, the contour
    refinement's call-back. The refill and the Poisson solve are collective (they fail
    after their real call)."""
    from kovra.transport import _density, _layout, grid_side
    for name in ("build", "build_lead_calculators", "GridDescriptor", "GaussianBasisFunctions", "LCAOWaveFunctions",
                 "PoissonSolver", "update"):
        faults.wrap(grid_side, name, f"grid_side.{name}", name == "update")
    for module, name in ((_layout, "Tp_Sparse_PM"), (_layout, "bulk_density"), (_density, "lead_band_bottom")):
        faults.wrap(module, name, f"{module.__name__.rsplit('.', 1)[1]}.{name}")
    wrap_methods(faults, tp, "tp", ["calgfunc"])


def on_demand(faults, entry):
    """One collective entry point on a fresh calculator, which computes inside it what it
    reads (density matrix, contour, lead densities, grid side, momentum matrices): the
    faults are armed before any of it is made."""
    import types

    import models
    from kovra.mpi import world
    from kovra.transport import inspector
    from kovra.transport import photo_iterated as pi
    from kovra.transport import photo_lowest as pl
    from kovra.transport.calculator import Transport
    tp = Transport(models.spin_k_model(1, 1), txt=None, bias=[0.1, -0.1], gpts=(6, 6, 24),
                   contour=dict(plot_energy_point_num=6), analysis_data_list=["tc"],
                   analysis_parameters=dict(dos_realspace_energies=[0.1]))
    if entry == "collect_realspace_dos":
        tp.tio = types.SimpleNamespace()  # the analysis object alone: no recording
        ins = inspector.Transport_Inspector(tp)
    wrap_on_demand(faults, tp)
    if entry == "tp.sweep":
        yield entry, lambda: tp.sweep([[0.2, -0.2]])
    elif entry == "collect_realspace_dos":
        yield entry, lambda: ins.collect_realspace_dos(tp)
    elif entry == "photo_lowest.Vuzo(tp)":
        tp.pvt_kwargs = dict(light_normalized_vector=[0, 0, 1], frequencies=[0.3], energy_point_density=4)
        yield entry, lambda: pl.Vuzo(tp)
    else:
        tp.pvt_kwargs = dict(power=1e5, energy_point_number=8, frequency=0.6, energy_region=[-1.2, 1.2])
        tp.inspector = types.SimpleNamespace(lead_pairs=[[0, 1]])
        yield entry, lambda: pi.Vuzo(tp)
    del world


MODULES = {
    "inspector": (inspector, {"domains": False, "k-point groups": True}),
    "bias sweep": (bias_sweep, {"domains": False, "k-point groups": True}),
    "io": (lead_files, {"domains": False, "k-point groups": True}),
    "surrounding": (surrounding, {"not fixed": False, "fixed": True}),
    "contour": (contour, {"energies": None}),
    "photo_lowest": (photo_lowest, {"energies": False, "k-point groups": True}),
    "photo_iterated": (photo_iterated, {"energies": None}),
    "density": (density, {"k-points": None}),
    "bsum": (bloch_sums, {"k-points": None}),
    "tar": (tar_file, {"one file": None}),
    "on demand": (on_demand, {e: e for e in ("tp.sweep", "photo_lowest.Vuzo(tp)", "photo_iterated.Vuzo(tp)",
                                            "collect_realspace_dos")}),
}

# What the clean runs reach, per module and entry point: the call points at which faults
# are injected (on every process that calls them, at their first and last call).
COVERED = {
    "inspector": {
        "Transport_IO(kpt_comm, domain_comm)": ["os.mkdir"],
        "Transport_Inspector(tp)": ["inspector.get_atom_indices", "os.mkdir"],
        "save_ele_step": ["inspector.aa1d", "system.create", "system.list", "system.rename", "system.write"],
        "save_bias_step": ["LeadSelfEnergy()", "inspector.aa1d", "inspector.aa2d", "inspector.fermidistribution",
                           "io.gather_ndarray_dict", "open", "os.remove", "system.create", "system.list",
                           "system.rename", "system.write", "tp.calculate_force",
                           "tp.extended_calc.wfs.basis_functions.construct_density", "tp.get_fermi_factors",
                           "tp.get_magnetic_moments", "tp.hsd._centre_transmission",
                           "tp.hsd._green_overlap_diagonal", "tp.hsd._keldysh_overlap_diagonal", "tp.text",
                           "tp.timer.start", "tp.timer.stop", "tp.txt.write"],
        "save_ion_step": ["os.mkdir", "system.create", "system.list", "system.rename", "system.write"],
        "calculate_realspace_wave_functions": ["tp.wfs.basis_functions.lcao_to_grid"],
    },
    "bias sweep": {
        "tp.sweep": ["LeadSelfEnergy()", "extended poisson.initialize", "extended poisson.solve",
                             "inspector.aa1d", "inspector.aa2d", "inspector.fermidistribution",
                             "io.gather_ndarray_dict", "open", "os.remove", "system.create", "system.list",
                             "system.rename", "system.write",
                             "tp._grid.fine_basis.construct_density", "tp.calgfunc", "tp.get_magnetic_moments",
                             "tp.hsd._centre_transmission", "tp.hsd._eq_green_on_pattern",
                             "tp.hsd._green_overlap_diagonal", "tp.hsd.abstract_sub_green_matrix", "tp.text",
                             "tp.timer.start", "tp.timer.stop",
                             "tp.txt.write"],
    },
    "io": {
        "Transport_IO(kpt_comm, domain_comm)": ["os.mkdir"],
        "save_data(option='Lead')": ["io.collect_atomic_matrices", "system.create", "system.list", "system.rename",
                                     "system.write"],
    },
    "surrounding": {
        "Surrounding(tp)": ["open", "os.mkdir", "surrounding.aa1d", "surrounding.decompose_domain",
                            "surrounding.interpolate_array"],
        "reset_bias": ["extended poisson.initialize", "extended poisson.operators[0].apply",
                       "tp.inner_poisson.initialize"],
        "combine_vHt_g": [],
        "combine_nt_sG": [],
        "combine_dH_asp": ["surrounding.distribute_atomic_matrices"],
        "refresh_vt_sG": [],
    },
    "contour": {
        "get_optimized_contour": ["LeadSelfEnergy()", "tp.calgfunc", "tp.hsd._eq_green_on_pattern"],
        "sort_contour": [],
        "distribute_nodes(3)": [],
        "distribute_nodes(4)": [],
        "get_plot_path": [],
    },
    "photo_lowest": {
        "Vuzo(tp)": [],
        "calculate_current": ["LeadSelfEnergy()", "tp.text", "tp.timer.start", "tp.timer.stop", "tp.txt.write"],
        "estimate_timecost_for_oneshot": ["LeadSelfEnergy()", "tp.text", "tp.timer.start", "tp.timer.stop",
                                          "tp.txt.write"],
    },
    "photo_iterated": {
        "Vuzo(tp)": [],
        "photonic_scf": ["BroydenMixer.mix", "LeadSelfEnergy()", "tp.text", "tp.txt.write"],
        "save_file": ["photo_iterated.gather_ndarray_dict", "system.create", "system.list", "system.rename",
                      "system.write"],
    },
    "density": {
        "diagonalize": ["h_skmm.__array__", "s_kmm.__array__"],
        "find_fermi_level": ["eigenvalues.__array__"],
        "get_charge": ["eigenvalues.__array__"],
        "estimate_density_matrix": ["eigenvalues.__array__", "eigenvectors.__array__"],
        "update": ["h_skmm.__array__", "s_kmm.__array__"],
        "get_charge_from_matrices": ["s_kmm.__array__"],
        "update_with_green_function": ["G_skmm.__array__"],
    },
    "bsum": {
        "calculate_BSUM1": ["bsum.mpom"],
        "calculate_BSUM11": ["bsum.indfill", "product orbitals.calculate_IPKS"],
    },
    "tar": {
        "get(broadcast=True)": ["Reader.get_file_object"],
        "get(index, broadcast=True)": ["Reader.get_file_object"],
    },
    "on demand": {
        "tp.sweep": ["_density.lead_band_bottom", "_layout.bulk_density", "grid_side.GaussianBasisFunctions",
                     "grid_side.GridDescriptor", "grid_side.LCAOWaveFunctions", "grid_side.PoissonSolver",
                     "grid_side.build", "grid_side.update", "tp.calgfunc"],
        "photo_lowest.Vuzo(tp)": ["_layout.Tp_Sparse_PM", "grid_side.GaussianBasisFunctions",
                                  "grid_side.GridDescriptor", "grid_side.LCAOWaveFunctions", "grid_side.PoissonSolver",
                                  "grid_side.build"],
        "photo_iterated.Vuzo(tp)": ["_layout.Tp_Sparse_PM", "grid_side.GaussianBasisFunctions",
                                    "grid_side.GridDescriptor", "grid_side.LCAOWaveFunctions",
                                    "grid_side.PoissonSolver", "grid_side.build"],
        "collect_realspace_dos": ["grid_side.GaussianBasisFunctions", "grid_side.GridDescriptor",
                                  "grid_side.LCAOWaveFunctions", "grid_side.PoissonSolver", "grid_side.build"],
    },
}

RUN = """
import faults
import test_fault_injection as t
scenario, layouts = t.MODULES[{module!r}]
faults.run({{{module!r}: scenario}}, layouts)
"""


@pytest.mark.parametrize("nprocs", [2, 3])
@pytest.mark.parametrize("module", list(MODULES))
def test_a_fault_on_one_process_raises_on_every_process(module, nprocs, tmp_path):
    # One launch runs every injection of the module; a hang stops it through the watchdog.
    out = run_mpi(RUN.format(module=module), nprocs=nprocs, timeout=600, cwd=tmp_path)
    reports = [json.loads(line[len("FAULTS "):]) for line in out.splitlines() if line.startswith("FAULTS ")]
    assert [r["layout"] for r in reports] == list(MODULES[module][1]), out
    covered = {}
    for report in reports:
        for entry, points in report["covered"].items():
            covered.setdefault(entry, set()).update(points)
    print(f"{module} on {nprocs} processes, {sum(r['injections'] for r in reports)} injections in layouts "
          f"{', '.join(r['layout'] for r in reports)}:")
    for entry, points in covered.items():
        print(f"    {entry}: {', '.join(sorted(points)) or '(no call point)'}")
    problems = [problem for report in reports for problem in report["problems"]]
    assert not problems, "\n".join(problems)
    assert {entry: sorted(points) for entry, points in covered.items()} == COVERED[module]


READ_ALONE = """
import time
import numpy as np
import models
from kovra.mpi import collective_call, world
from kovra.transport.calculator import Transport

def fields(tp):
    ham = tp.extended_calc.hamiltonian
    calc = tp.lead_calculators[0]
    return {
        "hsd.D": tp.hsd.D[0][0].recover(True),
        "eqpathinfo": tp.eqpathinfo[0][0].energy, "nepathinfo": tp.nepathinfo[0][0].energy,
        "locpathinfo": tp.locpathinfo[0][0].energy, "min_energy": np.array(tp.contour.min_energy),
        "lead_hsd.D": tp.lead_hsd[1].D[0][0].recover(), "lead_couple_hsd.D": tp.lead_couple_hsd[0].D[0][0].recover(),
        "PM": tp.PM.Pz[0].recover(),
        "nt_sG": tp.density.nt_sG, "nt_sg": tp.density.nt_sg, "rhot_g": tp.density.rhot_g,
        "vHt_g": ham.vHt_g, "vt_sG": ham.vt_sG, "vt_sg": ham.vt_sg,
        "extended_D_asp": tp.extended_D_asp, "D_asp": tp.density.D_asp, "dH_asp": ham.dH_asp,
        "lead nt_sG": calc.density.nt_sG, "lead vHt_g": calc.hamiltonian.vHt_g,
    }

def copy(values):
    return {k: ({a: m.copy() for a, m in v.items()} if isinstance(v, dict) else np.array(v)) for k, v in values.items()}

for layout, kpt in (("domains", 1), ("k-point groups", world.size)):
    tp = Transport(models.spin_k_model(1, kpt), txt=None, bias=[0.1, -0.1], kpt_parallel=kpt, gpts=(6, 6, 24),
                   contour=dict(plot_energy_point_num=6))
    reader = world.size - 1 if kpt > 1 else 0
    alone = None
    start = time.perf_counter()
    if world.rank == reader:  # nobody else reads: no communication may happen
        alone = copy(fields(tp))
    world.barrier()
    with collective_call():  # every process reads: computed together
        together = copy(fields(tp))
    if world.rank == reader:
        for name, value in together.items():
            mine = alone[name]
            if isinstance(value, dict):
                assert sorted(mine) == sorted(value), name
                mine, value = np.concatenate([mine[a].ravel() for a in sorted(mine)] or [np.zeros(0)]), \\
                    np.concatenate([value[a].ravel() for a in sorted(value)] or [np.zeros(0)])
            # The density matrix and what is made of it on the grids: to the order of the
            # sums over nodes and k-points; everything else bit for bit.
            tolerance = 1e-13 * max(1.0, float(np.abs(value).max(initial=0))) if name in (
                "hsd.D", "nt_sG", "nt_sg", "rhot_g", "vHt_g", "vt_sG", "vt_sg", "extended_D_asp", "D_asp") else 0
            assert mine.shape == value.shape and np.abs(mine - value).max(initial=0) <= tolerance, (layout, name)
        print(layout, "read alone on rank", reader, "equals the collective values in",
              round(time.perf_counter() - start, 2), "s")
"""


@pytest.mark.parametrize("nprocs", [2, 3])
def test_a_value_read_on_one_process_equals_the_collective_one(nprocs, tmp_path):
    out = run_mpi(READ_ALONE, nprocs=nprocs, timeout=120, cwd=tmp_path)
    assert "domains read alone on rank 0 equals" in out
    assert f"k-point groups read alone on rank {nprocs - 1} equals" in out


DIFFERENT_SETTINGS = """
import time
import types
import numpy as np
import models
from kovra.mpi import world
from kovra.transport import inspector, photo_iterated, photo_lowest
from kovra.transport.calculator import Transport

last = world.rank == world.size - 1
tp = Transport(models.spin_k_model(1, 1), txt=None, bias=[0.1, -0.1], gpts=(6, 6, 24),
               contour=dict(plot_energy_point_num=6), analysis_data_list=["tc"])
tp.initialize_analysis()
ins = tp.inspector
lowest = dict(light_normalized_vector=[0, 0, 1], frequencies=[0.3], energy_point_density=6)
iterated = dict(power=1e5, energy_point_number=8, frequency=0.6, energy_region=[-1.2, 1.2])

def with_settings(settings, make):
    tp.pvt_kwargs = settings
    return make(tp)

tp.inspector = types.SimpleNamespace(lead_pairs=[[0, 1]])
cases = {
    "set_bias (NaN)": lambda: tp.set_bias([float("nan") if last else 0.2, -0.2]),
    "set_bias": lambda: tp.set_bias([0.3 if last else 0.2, -0.2]),
    "set_bias (gate)": lambda: tp.set_bias([0.2, -0.2], gate=0.1 * world.rank),
    "sweep": lambda: tp.sweep([[0.1, -0.1]] * (2 if last else 1)),
    "photo_lowest": lambda: with_settings(dict(lowest, frequencies=[float("nan") if last else 0.3]), photo_lowest.Vuzo),
    "photo_iterated": lambda: with_settings(dict(iterated, power=2e5 if last else 1e5), photo_iterated.Vuzo),
    "collect_realspace_dos": lambda: ins.collect_realspace_dos(tp, [0.1, -0.2, 0.3][world.rank::world.size]),
}
for name, call in cases.items():
    start = time.perf_counter()
    try:
        call()
        print("rank", world.rank, name, "returned")
    except ValueError as exc:
        # (a bias that is no number on one process is named as the bad value)
        words = "expected a finite number, got nan" if name == "set_bias (NaN)" else "differs between processes"
        assert words in str(exc), (name, exc)
        print("rank", world.rank, name, "ValueError", round(time.perf_counter() - start, 2))
"""


@pytest.mark.parametrize("nprocs", [2, 3])
def test_settings_that_differ_between_processes_raise_on_every_process(nprocs, tmp_path):
    out = run_mpi(DIFFERENT_SETTINGS, nprocs=nprocs, timeout=120, cwd=tmp_path)
    for name in ("set_bias (NaN)", "set_bias", "set_bias (gate)", "sweep", "photo_lowest", "photo_iterated",
                 "collect_realspace_dos"):
        for rank in range(nprocs):
            assert f"rank {rank} {name} ValueError" in out, (name, rank, out)


# ---- real interrupts ----------------------------------------------------------------------
# The injections above raise KeyboardInterrupt where a double stands; a Ctrl-C is a signal,
# taken wherever the interpreter happens to be (between collectives, inside one's wait).

INTERRUPTED_SWEEP = """
import os, signal, sys, time
import models
from kovra.mpi import collective_call, world
from kovra.transport.calculator import Transport

target = sys.argv[1] if len(sys.argv) > 1 else {target!r}
tp = Transport(models.spin_k_model(1, 1), txt=None, bias=[0.1, -0.1], gpts=(6, 6, 24),
               contour=dict(plot_energy_point_num=6), analysis_data_list=["tc"])
tp.initialize_analysis()
calls, original = [0], tp.calgfunc

def calgfunc(*args, **kwargs):
    calls[0] += 1
    if calls[0] == 40 and world.rank == world.size - 1:
        if target == "rank":
            os.kill(os.getpid(), signal.SIGINT)
        elif target == "job":
            open("started", "w").close()
    return original(*args, **kwargs)

tp.calgfunc = calgfunc

def say(*words):
    # One write per line: both processes share the job's pipe.
    os.write(1, (' '.join(['rank', str(world.rank)] + [str(w) for w in words]) + '\\n').encode())

try:
    tp.sweep([[0.02 * i, -0.02 * i] for i in range(1, 200)])
    say("returned")
except KeyboardInterrupt as exc:
    say("KeyboardInterrupt:", exc)

if target == "rank":
    # A second Ctrl-C while one is held inside a collective call is raised at once.
    try:
        with collective_call():
            os.kill(os.getpid(), signal.SIGINT)
            for _ in range(1000):
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGINT)
            for _ in range(1000):
                time.sleep(0.001)
            say("second interrupt held")
    except KeyboardInterrupt:
        say("second interrupt raised")
"""


def test_a_real_interrupt_ends_the_sweep_on_every_process(tmp_path):
    # SIGINT to the last process only: it raises KeyboardInterrupt, the other one an error naming it.
    out = run_mpi(INTERRUPTED_SWEEP.format(target="rank"), nprocs=2, timeout=60, cwd=tmp_path)
    assert "rank 1 KeyboardInterrupt: \n" in out, out
    assert "rank 0 KeyboardInterrupt:" in out and "failed on process 1: KeyboardInterrupt" in out, out
    assert "rank 0 second interrupt raised" in out and "rank 1 second interrupt raised" in out, out
    assert "held" not in out, out
    # One Ctrl-C to the whole job (the terminal signals every process of the job): every process
    # ends without a second one.
    import signal
    import subprocess
    import sys
    import time
    from mpirun import MPIEXEC, _environment
    script = tmp_path / "sweep.py"
    script.write_text(INTERRUPTED_SWEEP.format(target="job"))
    job = subprocess.Popen([str(MPIEXEC), "-n", "2", sys.executable, str(script)], cwd=tmp_path,
                           env=_environment(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not (tmp_path / "started").exists() and job.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        os.killpg(job.pid, signal.SIGINT)
        out, _ = job.communicate(timeout=30)
    finally:
        if job.poll() is None:
            os.killpg(job.pid, signal.SIGKILL)
            job.communicate()
            pytest.fail("one Ctrl-C to the job left it running for 30 s")
    assert "rank 0 KeyboardInterrupt" in out and "rank 1 KeyboardInterrupt" in out, out
