"""The model transport calculator ``tp``: non-equilibrium Green's functions of a
tight-binding model.

This is a model calculator, not DFT. It holds a tight-binding model
(`kovra.transport.tbmodel.TBModel`) of a device between semi-infinite leads in the
package's containers, integrates its density matrix on the package's complex-energy
contour with the lead self-energies, and answers the attributes and call-backs that the
analysis, recording and photocurrent modules read of the transport calculator. The
numbers it gives are exact for its model (no self-consistency: the Hamiltonian is the
model's plus the bias potential). Energies are in eV unless said otherwise.

Construction
------------
``Transport(model=None, **settings)``; settings (any other keyword raises TypeError):

lead_fermi
    Equilibrium Fermi level of every lead (default: the leads' ``fermi``).
bias
    Bias of every lead (default zeros); lead i's level is lead_fermi[i] + bias[i].
gate
    Gate potential on the central region (default 0).
kt
    Temperature kT (default 0.1 eV); ``occupations`` (``width`` in Hartree) sets it too.
    ``occupations`` is the keyword's object, else ``kovra.dft.occupations.FermiDirac(kt)``.
kpt_parallel
    Number of k-point groups the processes form (default 1): world = k-point groups x
    domain groups.
contour
    Keywords for `kovra.transport.contour.Contour` (see "Contour" below).
txt
    Log: a file name, "-" for standard output, a writable stream, or None (nothing). A
    file is opened when the calculator is made but emptied and written only once the
    working directory is free of another job's hold and no other calculator writes the
    file, or this calculator's analysis object holds the directory (its lines then
    follow those of another calculator of this process that writes the file: see
    `kovra.transport._log.LogFile`): a job refused there, or made there before a running
    job took it, leaves that job's log of the same name as it was.
analysis_parameters, analysis_mode, analysis_data_list
    Analysis settings (dictionary, flag, list of record names; default {}, False, ["tc"]).
gpts, xc, basis, kpts, occupations, poissonsolver, mixer, guess_steps, pl_atoms,
pl_cells, pl_kpts, alpha, edge_atoms, mol_atoms
    The DFT calculator's keywords. Without a model the atoms handed over by ASE
    (``atoms.calc = tp`` or ``atoms.set_calculator(tp)``, which call `set_atoms`) are
    made into a model by ``TBModel.from_atoms(atoms, pl_atoms, pl_cells, mol_atoms)``;
    ``xc``, ``kpts``/``pl_kpts`` beyond Gamma, ``mixer``, ``guess_steps``, ``alpha``,
    ``edge_atoms`` and the basis have no meaning for the model (the log names them, the
    basis with its content and the k-point keywords with their values; the leads'
    k-points along z are replaced by the decimation of the lead self-energy).
    ``gpts`` (three positive integers, else ValueError) and ``poissonsolver`` (a
    `kovra.dft.poisson.PoissonSolver`) serve the grid side; ``nlv_kwargs`` holds the
    DFT-only keywords (none of pl_atoms, pl_cells, mol_atoms, edge_atoms, guess_steps,
    pl_kpts, alpha), always with ``basis`` and ``txt``: the keywords of
    `kovra.dft.aseinterface.NOLV`.

Before a model exists, a call that needs one raises RuntimeError("no atoms set: ...",
saying how to give one). Settings are checked before anything is built: a misspelt
keyword (TypeError) or key of ``contour`` or ``analysis_parameters`` (KeyError) names
the closest accepted one (case aside, then by typing edits: ``kT`` is ``kt``, ``bais``
``bias``), and a setting of the contour or of the analysis given as a keyword of its own
names the dictionary it belongs in (``contour=dict(plot_eta=...)``); kT (``kt`` or the
occupations' width) must be a finite number > 0; a bias, gate or Fermi level that is no finite real number
(a complex one among them) raises TypeError or ValueError naming it and its lead; a contour whose bottom (``min_energy`` below the
lowest lead level) lies above the lowest level of the model raises ValueError when the
contour first reads it (the spectrum is found then).

Settings written later
----------------------
``tp.kt`` and ``tp.occupations`` (one value), ``tp.lead_fermi``, ``tp.bias``, ``tp.gate``, the
contour's settings (``tp.contour.plot_eta = 1e-3``), ``tp.analysis_parameters``,
``tp.analysis_mode`` and ``tp.analysis_data_list`` may be written on a made calculator
(the model by `set_model` alone): checked as the keyword is (TypeError or ValueError
naming the setting, the calculator keeping what it held), and what follows from them is
made again, so that the next computation uses them and the next recorded step records
them; they stay over `set_bias` and `set_model`. A value changed in place is taken at
the next use of the calculator. See `kovra.transport._writable`.

Layout and matrices
-------------------
``layout``, a `kovra.transport._layout.Layout` of the model on this process's (spin,
k-point) pairs, holds the orbitals, the containers, the self-energies and the pattern;
the calculator reads and writes its attributes under their own names: nbmol,
nbmol_inner, nblead, lead_num, lead_layer_index, ex_nb, ex_index, inner_mol_index,
inner_setups, orbital_indices, lead_orbital_indices, lead_index; my_nspins, my_npk,
my_ks_map; hsd (H[s][q] holds H(phi), below), lead_hsd, lead_couple_hsd, selfenergies
(see `Layout` for each). Besides: lead_pairs ([[0, 1]]).

atoms, spinpol, nspins, npk
    ASE Atoms of the model; nspins == 2; spins and k-points of the model.
spin_in_orbitals, spin_degeneracy
    The model's ``spin_in_orbitals``; the spin channels one transmission stands for: 2
    for a model of one spin whose orbitals carry no spin, else 1. A current in uA is
    e^2/h x spin_degeneracy x the sum over spins of what `calculate_current` gives (the
    sweep's log, and the step files' flag "spin_in_orbitals" for `Transport_Plotter`).
PM
    `Tp_Sparse_PM` of momentum matrices in atomic units: P_a = i [H, X_a] with X_a the
    diagonal of orbital positions (Bohr) and H the spin-averaged model Hamiltonian
    (Hartree) without the bias potential, i.e. (P_a)_mn = i H_mn (x_n - x_m): Hermitian,
    and for a Bloch state on a chain <P_z> = dE/dk.

Bias and gate
-------------
``bias`` (per lead) and ``gate`` lay the potential phi of `_layout.Layout.potential`
(bias[i] on lead i's layers and buffer, a ramp between the leads on the central region);
H(phi) = H + (Phi S + S Phi)/2. Layers, buffers and self-energies all shift with one
sign: the levels of lead i go up by bias[i]. `set_bias` changes it (collective).

Processes
---------
world = kpt_comm x domain comm: world rank r is k-point group r // D, domain rank r % D
(D = world size / kpt_parallel), so world rank 0 is rank 0 of both. The (spin, k) pairs
go in equal consecutive runs to the k-point ranks (`_layout.pair_split`).
``energy_comm`` = ``contour.comm`` = the domain communicator: its ranks share the
contour nodes and the plot energies. A layout that does not divide raises ValueError on
every process before any collective call. Every
setting but ``txt`` (the log is rank 0's alone) and the model (its parts: H, S, the
layers, each lead, the geometry, equal to rounding, and then process 0's on every
process; the atoms of `set_atoms` as given) must be the same on every process: the
constructor, `set_model` and `set_atoms` raise ValueError on every process naming what
differs and the processes whose value is not process 0's, and so does every collective
call for a setting written later (below).
A log that rank 0 cannot open (or, a device, write) while the calculator is made raises
on every process, naming the file; the log stream is written as user code (`kovra.mpi`), so that
what it reads of the calculator on demand is computed by rank 0 alone.

Collective calls (every process of the world makes them together, in the same order):
the constructor, `set_model`, `set_atoms`, `set_bias`, `update_density`,
`get_magnetic_moments`, `guess_total_energy`, `calculate_force`, `build_grid_side`,
`write_lead_files` and the analysis drivers (`initialize_analysis`,
`set_analysis_parameters`, `run_bias_step`, `sweep`, `analysis`). Their processes agree
first on which call it is (`kovra.mpi.collective_call`): one made on some processes while
the others are in another call of the package raises RuntimeError on every process
naming the calls and the processes. In the same exchange they agree on every setting
written on the calculator (one digest of them all): a setting written on some processes
only (``if world.rank == 0: tp.gate = 0.3``) raises ValueError on every process naming
the setting and the processes, before anything of the call runs; then what followed a
write made outside the collective calls on any process (a value written and written back
on one process included) is made again on every process, so that what they compute
together starts from the same state (one small exchange).
Everything else (`potential`, `biased_hamiltonian`, `calgfunc`, `get_fermi_factors`,
`density_matrix`, the attributes, a setting's write) may be called, read or written on
one process alone.

Contour and density matrix
--------------------------
``contour`` = Contour(kt, lead_fermi, bias, comm=domain, **keywords). Defaults chosen
from the model: ``min_energy`` 2 eV (or a tenth of the spectrum's width, if more) below
the lowest level of the device and the lead bands, ``maxdepth`` 9 (the contour's own
-700 eV and depth 7 leave zones near the Fermi poles unconverged) and ``eta`` 1e-4 eV for
the near-axis path (its error in the density grows with eta); the plot path is around
lead 0's equilibrium level at every bias. `update_density` refines the contour
(``get_optimized_contour``; a contour that does not converge raises its
RuntimeWarning), then integrates the density matrix of every local pair on it
(`kovra.transport._density.density_matrix`: the layout's Green's functions from the
containers' block inversions, never a dense inverse), summed over the domain
communicator, into ``hsd.D``. ``eqpathinfo``, ``nepathinfo``, ``locpathinfo``
[s][q] hold the energies (``energy``), weights and node ids of paths 1-4, 5 and 6: this
process's contiguous share, over the domain ranks, of a one-process run's lists (the
sorted contour's order, then the poles), so the shares of the domain ranks in rank order
make the whole; ``ground`` is True when all lead levels coincide.

Logging and drivers: ``txt``, ``text(*values)``, ``timer`` (ASE Timer), ``master``;
`initialize_analysis`, `set_analysis_parameters`, `run_bias_step`, `sweep`, `analysis`
(`kovra.transport._drivers`), `write_lead_files`. A recorded bias step checks the
resolution of its plot path on the whole current, every process's share summed (the
analysis object's check: a RuntimeWarning and a log line naming ``plot_energy_point_num``
where it is too coarse). ``inspector`` read before `initialize_analysis` raises
AttributeError saying to call it. A recorded run holds one model and one set of the
settings its steps depend on (`_step_settings`: the model's values, the gate, the lead
Fermi levels, the contour's settings; the analysis object adds kT, the plot path and its
own parameters): a change of any, however made, begins a new run at the next recorded
step.
The grid side of the calculator (``gd``, ``finegd``, ``gd1``, ``finegd1``, ``bnc``, ``wfs``,
``density``, ``extended_calc``, ``extended_D_asp``, ``inner_poisson``, ``fixed``,
``lead_calculators``: see `kovra.transport.grid_side`, a toy Gaussian basis, not DFT).

What is computed when
---------------------
Setting the model builds the layout, the containers (H and S), the self-energies, the
bias potential and the contour: what a transmission, a density of states or a current
needs, in time of the model's nonzeros (the containers' blocks filled on their pattern,
the central region's layers from it); a model of the same layout and pattern (the next
value of a flux or a gate) refills the same containers in place. The rest is computed when it is first read, and again when it is read after the
density matrix changed:

- the density matrix (``hsd.D``, and with it the contour's refinement) when ``hsd.D`` is
  read and none was integrated since the model or the bias was set, or by `update_density`;
- the leads' bulk density matrices (``lead_hsd[i].D``, ``lead_couple_hsd[i].D`` and the
  buffer layers of ``hsd.D``) with the density matrix or when they are read;
- the lowest and highest level of the device (for the contour's ``min_energy``) when the
  contour's ``min_energy`` is read, as its refinement does;
- the grid side when one of its attributes is read: the grids and toy-basis functions
  once, the densities and potentials on them (``density.nt_sG`` ..., the Hamiltonian's
  ``vt_sG`` ..., ``extended_D_asp``) from the latest density matrix, ``lead_calculators``
  from the bulk densities; the momentum matrices ``PM`` when read.

No read communicates with other processes unless it is made inside a collective call of
the package (the calculator's `update_density`, `set_bias`, `sweep`, ..., a compiled
module's collective entry point: `kovra.mpi.in_collective_call`), where every process
reads it and it is computed together, its failure on any process (of any class, an
interrupt or a lack of memory as well) raising on every process. A read outside them
(``if world.rank == 0: print(tp.hsd.D[0][0].recover())``) is computed by the reading
process alone and leaves what the collective calls decide unchanged:

- the density matrix and path records: the same contour refinement and integration over
  every node on this process (nodes, weights and path records bit for bit those of the
  collective route, the density matrix to the order of its sums, about 1e-15 of its
  largest element); when every process read it alone, the next collective call keeps it;
- ``min_energy``, the leads' bulk densities and ``PM``: the same computation, bit for bit;
- the grids and toy-basis functions: built alone as they are together; the lead
  calculations (``lead_calculators``) never communicate: every process makes the whole
  of a lead's small cell and keeps its domain;
- the densities and potentials on the grids and ``extended_D_asp`` while out of date: from
  a calculator of the same model, settings, bias and gate on this process alone (each
  k-point group's pairs on a contour of their own, as the groups integrate them; kept
  while they stay), this process's domain and atoms cut from its whole grids (equal to
  the collective values to the order of the sums, bit for bit on the models tested; a
  surroundings object attached as ``tp.surround`` and values written by hand into the
  calculator are not seen by that copy).
"""
import copy
import uuid
import warnings
import weakref

import numpy as np
from ase.units import Bohr, Hartree
from ase.utils.timing import Timer

from kovra import mpi
from kovra._digest import digest
from kovra.transport import _attributes, _density, _layout, _log, _settings, grid_side
from kovra.transport._drivers import Drivers
from kovra.transport._writable import Writable, collective
from kovra.transport._attributes import OWN as _OWN, OnDemand as _OnDemand
# Importable from here as before (the progress lines read _log's interval).
from kovra.transport._density import PathInfo  # noqa: F401
from kovra.transport._layout import Setup  # noqa: F401
from kovra.transport._log import PROGRESS_INTERVAL  # noqa: F401
from kovra.transport._settings import (ANALYSIS_PARAMETERS, CONTOUR_KEYWORDS, DFT_KEYWORDS,  # noqa: F401
                                       MODEL_KEYWORDS, TRANSPORT_ONLY)
from kovra.transport.tbmodel import TBModel
from kovra.transport.tools import fermidistribution

__all__ = ["Transport"]

NO_ATOMS = ("no atoms set: give the calculator a model, Transport(TBModel(...)) or tp.set_model(model), or "
            "attach atoms to it (atoms.calc = tp) with the keywords pl_atoms, pl_cells and mol_atoms")


def _outside_the_package():
    """The stack level, for `warnings.warn` called by the caller of this function, of the
    first frame outside the package: the user's call."""
    import sys

    level, frame = 1, sys._getframe(1)
    while frame is not None and frame.f_globals.get("__name__", "").startswith("kovra."):
        frame, level = frame.f_back, level + 1
    return level


@_attributes.with_layout_attributes
class Transport(Drivers, Writable):
    """The model transport calculator (see the module docstring for every attribute)."""

    # Memory for the Green's functions of the contour refinement that the density matrix
    # reuses at the final nodes (bytes). On the layered pattern a Green's function costs
    # little more to make again than to keep: a 1,260-orbital strip's density matrix took
    # 0.86 s with 256 MiB and 0.90 s with 64 MiB, its bias step's peak 365 and 266 MB.
    green_cache_bytes = 64 * 2**20
    _green = None  # the contour's Green's functions while the density matrix is integrated
    _progress = None
    layout = None

    # Made when first read (see "What is computed when" in the module docstring).
    gd = _OnDemand("_make_grid_side")
    finegd = _OnDemand("_make_grid_side")
    gd1 = _OnDemand("_make_grid_side")
    finegd1 = _OnDemand("_make_grid_side")
    bnc = _OnDemand("_make_grid_side")
    fixed = _OnDemand("_make_grid_side")
    wfs = _OnDemand("_make_grid_side")
    density = _OnDemand("_make_grid_side")
    extended_calc = _OnDemand("_make_grid_side")
    inner_poisson = _OnDemand("_make_grid_side")
    extended_D_asp = _OnDemand("_grid_field")
    lead_calculators = _OnDemand("_make_grid_side")
    PM = _OnDemand("_make_momentum")
    eqpathinfo = _OnDemand("_ensure_density")
    nepathinfo = _OnDemand("_ensure_density")
    locpathinfo = _OnDemand("_ensure_density")

    @mpi.collective_call(over=lambda self, model=None, **settings: settings.get("_world") or mpi.world)
    def __init__(self, model=None, **settings):
        # A calculator of one process (the copy that computes alone what one process
        # reads, `_one_process_copy`) is made with the private keyword _world.
        world = settings.pop("_world", None)
        self.world = mpi.world if world is None else world
        self.master = self.world.rank == 0
        # Everything up to the communicators is this process's own (the log opens on the
        # master alone): a failure anywhere raises on every process, before any of them
        # goes on with a calculator that another does not have.
        error = None
        try:
            self._construct(settings)
        except BaseException as exc:  # noqa: BLE001 - agreed below
            error = exc
        log = self.__dict__.get("_log_file")
        try:
            mpi.raise_if_any(error, self.world, "Transport")
            _settings.agree(settings, self.kt, self.world)
            self._make_communicators()
            self._density_stale = True
            self._in_density = False
            if model is not None:
                self.set_model(model)
        except BaseException:
            if log is not None:  # a calculator that was never made writes no log
                log.withhold()
                log.close(quiet=True)
            raise
        if log is not None:
            weakref.finalize(self, log.finish)
            log.done_waiting()

    def _construct(self, settings):
        _settings.check(settings)
        self.settings = dict(settings)
        self._identity = uuid.uuid4().hex
        self._solo_active = False  # computing for a read outside the collective calls
        self._builds = _attributes.Builds()
        self.txt, log_file = _log.open_log(settings.get("txt", "-"), self.master)
        if log_file is not None:
            self._log_file = log_file
        self.timer = Timer()
        self.text("kovra model transport calculator: tight-binding model, not DFT")
        if mpi.blas_threads:
            self.text(mpi.blas_threads)

        # The settings a script may write, held (`_writable`); plain attributes read by the
        # analysis and recording modules.
        self._hold_given(settings)
        self.lead_pairs = [[0, 1]]
        self.non_sc = False
        self.special_datas = []
        self.PV = None
        self.pvt_kwargs = {}
        self.n_bias_step = 0
        self.n_ion_step = 0
        self.F_av = None
        self.tio = None  # the exchange files, made with the analysis object
        self.atoms = None
        self.gpts = settings.get("gpts")
        self.poissonsolver = settings.get("poissonsolver")
        grid_side.check_settings(self.gpts, self.poissonsolver)
        self.nlv_kwargs = _settings.nlv_kwargs(settings)
        for line in _settings.ignored(settings):
            self.text(line)
        self.kpt_parallel = _settings.kpt_parallel(settings, self.world.size)

    def __reduce_ex__(self, protocol):
        raise TypeError("a Transport calculator does not pickle: it holds its processes' communicators, its log "
                        "and what it computed on demand. Pickle its model (a TBModel pickles) and keywords, and "
                        "make a new calculator of them: Transport(model, **keywords)")

    # copy.copy and copy.deepcopy copy a calculator within the process as they copy any
    # object (their default route goes through __reduce_ex__, which refuses pickling).
    def __copy__(self):
        new = type(self).__new__(type(self))
        new.__dict__.update(self.__dict__)
        new.__dict__["_seen"] = dict(self.__dict__.get("_seen") or {})  # (what the copy took in place is its own)
        return new

    def __deepcopy__(self, memo):
        new = type(self).__new__(type(self))
        memo[id(self)] = new
        new.__dict__.update(copy.deepcopy(self.__dict__, memo))
        contour = new.__dict__.get("contour")
        if contour is not None:  # (what is written into the copy's contour is the copy's)
            contour.__dict__["_calculator"] = weakref.ref(new)
        return new

    def __getattr__(self, name):
        # Reached only when the attribute is missing.
        if name == "inspector":
            raise AttributeError("'Transport' object has no attribute 'inspector': call tp.initialize_analysis() "
                                 "first, which makes the analysis object tp.inspector (and the directories "
                                 "analysis_data/ and temperary_data/ in the working directory)")
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    # ================================================================== output
    def text(self, *values):
        """Write the values, separated by spaces, as one line of the log (master only)."""
        self.txt.write(" ".join(str(v) for v in values) + "\n")
        self.txt.flush()

    # ================================================================== processes
    def _make_communicators(self):
        world, nk = self.world, self.kpt_parallel
        nd = world.size // nk
        kr, dr = divmod(world.rank, nd)
        # Each call is made by the members of that group only.
        self.kpt_comm = world.new_communicator([k * nd + dr for k in range(nk)])
        self.domain_comm = world.new_communicator([kr * nd + d for d in range(nd)])
        self.energy_comm = self.domain_comm

    # ================================================================== model
    def _require_model(self):
        """RuntimeError before a model; then what was changed in place of the settings is
        taken (`_writable`), so that the calling computation uses it."""
        if self.model is None:
            raise RuntimeError(NO_ATOMS)
        self._take_written()

    @collective()
    @_log.log_waits
    def set_atoms(self, atoms):
        """ASE's hook (collective): build the model of these atoms from the keywords.

        With a model given at construction the atoms only replace ``atoms`` (their count
        must match). Without one, ``TBModel.from_atoms(atoms, pl_atoms, pl_cells,
        mol_atoms)`` is built and set; a second call with moved atoms rebuilds it.
        """
        error, model = None, None
        try:
            model, lines = _settings.model_of_atoms(self.model, self.settings, atoms)
            for line in lines:
                self.text(*line)
        except BaseException as exc:  # noqa: BLE001 - agreed below
            error = exc
        mpi.raise_if_any(error, self.world, "set_atoms")
        if self.world.size > 1:
            a = atoms
            mine = {"atoms": (np.asarray(a.positions, float), np.asarray(a.numbers), np.asarray(a.cell, float),
                              np.asarray(a.pbc))}
            mpi.agree(mine, self.world, ("set_atoms: the",) * 2, "every process must give the calculator the same atoms")
        if model is not None:
            self.set_model(model)
        self.atoms = atoms

    @collective()
    @_log.log_waits
    def set_model(self, model):
        """Set the model and build on it (collective) the layout, containers, self-energies,
        bias potential and contour; the density matrix, the grid side and the momentum
        matrices follow when first read (see "What is computed when"). The calculator's
        analysis objects follow at their next call (``_analysis_stamp`` counts the models).
        The settings the calculator holds stay (the bias and gate, the contour's settings,
        kT, lead Fermi levels given or written: others are the new model's leads'); a
        model of another number of leads takes the constructor's bias where it has one
        value per lead, else 0 on every lead (a RuntimeWarning and the log say so).

        A model that changed since its constructor checked it (a lead's block or Fermi
        level replaced, its layout edited) is checked again as the constructor checks it,
        raising as the constructor does (the device's lead layers no longer the lead's, a
        non-Hermitian block ...); its matrices and lead blocks are read-only.

        Every process must set the same model (a model of unseeded random disorder is
        not): its parts (H, S, the layers, each lead, the geometry) are compared by a
        checksum first; numbers that differ only to rounding (`kovra.mpi.ROUNDING` of the
        part's largest magnitude, -0.0 and 0.0 alike: BLAS of another thread count on one
        process) are taken as equal, and every process then builds on process 0's (a copy
        of the model holding them), so that results are bit for bit those of any other
        number of processes. A part that really differs raises ValueError on every
        process naming it and the processes whose part is not process 0's. A failure of
        the build on any process raises on every process."""
        error = None
        try:
            if isinstance(model, TBModel):
                model._check_again()
            else:
                model = TBModel.from_device(model)
        except BaseException as exc:  # noqa: BLE001 - agreed below
            error = exc
        mpi.raise_if_any(error, self.world, "set_model")
        parts = agreed = {}
        if self.world.size > 1:
            parts = _settings.model_parts(model)
            agreed = mpi.agree(parts, self.world, ("set_model: the model's",) * 2,
                               "every process must give the calculator the same model", rounding=mpi.ROUNDING)
        # The calculator's own copy: what is changed in the model afterwards reaches it at
        # the next set_model, compared then with what it holds, never with itself.
        model = _settings.agreed_model(model, parts, agreed)._held_copy()
        error = None
        try:
            self._set_model(model)
        except BaseException as exc:  # noqa: BLE001 - agreed below
            error = exc
        mpi.raise_if_any(error, self.world, "set_model")

    def _set_model(self, model):
        self.timer.start("set model")
        nlead = len(model.ll_index)
        # Lead levels given (the keyword, or written) stay; else the model's leads' own.
        lead_fermi = self.lead_fermi if self._lead_fermi_given else [lead.fermi for lead in model.leads]
        lead_fermi = _settings.per_lead(lead_fermi, "lead_fermi", len(model.leads))
        bias, gate, lost = self._bias_for(nlead)
        layout = _layout.Layout(model, self.kpt_comm, bias, gate, previous=self.layout)
        # What was made on the previous model goes.
        for name, attr in vars(Transport).items():
            if isinstance(attr, _OnDemand):
                self.__dict__.pop(name, None)
        self._grid = None
        self._builds = _attributes.Builds()
        self._floor = self._solo_floor = None
        self._density_stale = True
        self._solo_density = False
        self._solo_copy = None
        self.__dict__.update(lead_fermi=lead_fermi, model=model)
        # What an analysis object compares with the calculator and model it was set up
        # from: it refuses another calculator and follows a new model (or a setting it
        # reads written since, `_follow_settings`).
        self._models_set += 1
        self._analysis_stamp_now()
        # What a recorded step holds of the model (`_step_settings`): its values, as they
        # are now (a model changed in place and set again is another model), digested when
        # a step first asks (the calculator's copy holds them read-only).
        self._model_digest = None
        self.atoms = model.geometry.atoms
        self.nspins, self.npk = model.nspins, model.npk
        self.spinpol = model.nspins == 2
        self.spin_in_orbitals = model.spin_in_orbitals
        self.spin_degeneracy = 1 if self.spinpol or self.spin_in_orbitals else 2
        self.layout = layout
        # From here on the density matrices are filled when read.
        for c in layout.containers():
            c.__dict__["_calculator"] = weakref.ref(self)
        self.__dict__.update(bias=bias, gate=gate)
        self._saw("lead_fermi", "bias")
        self._follow_bias()
        line = layout.central_layers_text()
        if line is not None:
            self.text(line)
        self.timer.stop("set model")
        if lost is not None:
            self.text("warning:", lost)
            warnings.warn(lost, RuntimeWarning, stacklevel=4)
        self.text(f"model: {self.nbmol} device orbitals, leads of {self.nblead} orbitals per principal layer, "
                  f"{self.nspins} spin(s), {self.npk} k-point(s), kT = {self.kt} eV")

    def _bias_for(self, nlead):
        """(bias, gate, what changed or None) for a model of `nlead` leads: the bias and
        gate the calculator holds (a sweep of the device at a fixed bias keeps them), the
        constructor's on the first model. A model of another number of leads than the bias
        takes the constructor's bias where it has one value per lead, else 0 on every lead,
        and the gate stays; the message says so."""
        s = self.settings
        held = self.__dict__.get("bias")
        if held is None:
            return _settings.per_lead(s.get("bias", [0.0] * nlead), "bias", nlead), self.gate, None
        if len(held) == nlead:
            return list(held), self.gate, None
        given = s.get("bias")
        if given is not None and len(given) == nlead:
            bias, whose = _settings.per_lead(given, "bias", nlead), "the constructor's"
        else:
            bias, whose = [0.0] * nlead, "0 on every lead"
        return bias, self.gate, (f"set_model: the model has {nlead} leads, the bias {held} was for {len(held)}: "
                                 f"the bias is now {bias} ({whose}; set_bias sets another), the gate stays "
                                 f"{self.gate}")

    def _step_settings(self):
        """What every recorded step depends on besides its bias, by name (the analysis
        object starts a new run at the next recorded step where one changed, however it was
        changed): the model's values, the gate, the lead Fermi levels and the contour's
        settings (kT and the plot path the analysis object adds)."""
        if self.__dict__.get("_model_digest") is None and self.model is not None:
            self._model_digest = digest(_settings.model_parts(self.model))
        return {"the model (set_model)": self.__dict__.get("_model_digest"), "gate": self.gate,
                "lead_fermi": list(self.lead_fermi), "the contour's settings": self._contour_now()}

    @collective()
    def build_grid_side(self):
        """Build the grid side of the calculator now (`kovra.transport.grid_side`: grids,
        toy-basis wave functions, the holders of densities and potentials, the lead
        calculations; collective). Reading any of its attributes builds it as well."""
        self._require_model()
        self._make_grid_side("lead_calculators")

    # ================================================================== computed on demand
    def _collective(self):
        """Whether what is read now is computed together with the other processes: inside
        a collective call of the package (`kovra.mpi.collective_call`) or alone in the job,
        and not while this process computes alone for a read outside them."""
        return (mpi.in_collective_call() or self.world.size == 1) and not self._solo_active

    def _agreed_build(self, key, build, what):
        """`build` once per model (`_attributes.Builds`), agreed on over the world inside a
        collective call."""
        self._builds.run(key, build, what, self._collective(), self.world)

    def _make_grid_side(self, name):
        def build():
            self._grid = grid_side.build(self) or False
        self._agreed_build("grid", build, "the grid side")
        if name == "lead_calculators" and self._grid:
            self._ensure_lead_density()
            self._agreed_build("lead calculators", lambda: grid_side.build_lead_calculators(self),
                               "the lead calculations")
        return _OWN

    def _grid_field(self, name, holder=None):
        """A field of the grid side that follows the density matrix: ``extended_D_asp``, or
        with `holder` ("density" or "hamiltonian") a field of ``density`` or of the extended
        Hamiltonian. Inside a collective call the grids are refilled (together) when the
        density matrix changed; read alone while they are out of date, the value is
        computed by this process alone (`_solo_copy_value`) and the calculator's own grids
        stay as they are."""
        self._make_grid_side(name)
        if not self._grid:
            return _OWN
        if self._collective():
            grid_side.refresh(self)
            return _OWN
        if not (self._grid.stale or self._density_stale):
            return _OWN
        return self._solo_copy_value(name, holder)

    def _solo_copy_value(self, name, holder=None):
        """The value of `name` (of the calculator, or of its grid ``density`` or Hamiltonian
        ``hamiltonian`` with `holder`) as the collective route would give it on this process,
        computed by this process alone: a calculator of the same model, settings, bias and
        gate on one process computes the whole and this process's part is cut from it
        (its domain of a grid, its atoms of the packed blocks)."""
        copy = self._one_process_copy()
        if holder is None:
            value = getattr(copy, name)
        else:
            value = getattr(copy.extended_calc.hamiltonian if holder == "hamiltonian" else copy.density, name)
        return grid_side.own_part(self, value)

    def _one_process_copy(self):
        """The calculator of one process (kept while the model and the settings stay)."""
        key = (id(self.model), self._settings_set)
        held = self._solo_copy
        if held is None or held[0] != key:
            s = dict(self.settings)
            s.update(txt=None, kpt_parallel=1, bias=list(self.bias), gate=self.gate, lead_fermi=list(self.lead_fermi),
                     contour=dict(self._contour_settings), analysis_parameters=dict(self.analysis_parameters),
                     analysis_mode=self.analysis_mode, analysis_data_list=list(self.analysis_data_list))
            if self.poissonsolver is not None:
                import copy
                s["poissonsolver"] = copy.copy(self.poissonsolver)
            s.pop("occupations", None)
            s["kt"] = self.kt
            copy = Transport(self.model, _world=mpi.serial_comm, **s)
            if self.kpt_comm.size > 1:
                copy._integrate_by_groups(self.kpt_comm.size)
            held = self._solo_copy = (key, copy)
        return held[1]

    @collective()
    def write_lead_files(self):
        """Write the lead files temperary_data/Lead_0 and Lead_1 (the lead data of
        `kovra.transport.io`) from the lead calculations ``lead_calculators`` (collective
        over the world)."""
        self._require_model()
        grid_side.write_lead_files(self)

    def _ensure_lead_density(self):
        """The leads' bulk density matrices into the lead containers and the buffer layers
        of hsd.D, once per model: this process's pairs, no communication (inside a
        collective call agreed on over the world)."""
        self._agreed_build("lead density", lambda: self.layout.fill_lead_density(self.lead_fermi, self.kt),
                           "lead containers")

    # ================================================================== bias
    def potential(self, bias=None, gate=None, model=None):
        """The bias potential phi (eV) on every device orbital (of `model`, default the
        calculator's; `_layout.Layout.potential`)."""
        self._require_model()
        return self.layout.potential(self.bias if bias is None else bias, self.gate if gate is None else gate, model)

    def biased_hamiltonian(self, s, k, model=None, bias=None, gate=None):
        """H(phi) = H + (Phi S + S Phi)/2 of spin s and (global) k-point k (of `model`,
        default the calculator's)."""
        self._require_model()
        return self.layout.biased_hamiltonian(s, k, self.bias if bias is None else bias,
                                              self.gate if gate is None else gate, model)

    @collective()
    @_log.log_waits
    def set_bias(self, bias, gate=None):
        """Set the lead biases (one per lead, eV) and optionally the gate (collective):
        refills H (buffers alike), shifts the self-energies, makes a new contour and
        marks the density matrix stale. Writing ``tp.bias`` or ``tp.gate`` does the same on
        the writing process alone.

        Every process must pass the same bias and gate: they decide the contour that the
        processes share. A bias that is no finite real number per lead (or a gate that is
        none) raises TypeError or ValueError naming it on the process that passed it, and
        an error naming that process on every other one; values that differ between the
        processes raise ValueError on every process naming them."""
        self._require_model()
        error = None
        try:
            bias = _settings.per_lead(bias, "bias", self.lead_num)
            gate = self.gate if gate is None else _settings.real(gate, "gate")
        except BaseException as exc:  # noqa: BLE001 - agreed below
            error = exc
        mpi.raise_if_any(error, self.world, "set_bias")
        if self.world.size > 1:
            mpi.agree({"bias": bias, "gate": gate}, self.world, ("set_bias: the argument", "set_bias: the arguments"))
        self._write(force=True, bias=bias, gate=gate)

    def _follow_bias(self, notes=True):
        """What follows the bias that the layout holds, and the calculator's levels: the
        analysis object's own self-energies, the contour and the density matrix to be
        integrated anew (with `notes`, the log's notes on the bias potential)."""
        # An analysis object made with restart=True holds lead self-energies of its own:
        # they must follow the bias too, or its transmissions would join the leads of the
        # old bias to the device of the new one.
        own = getattr(getattr(self, "inspector", None), "selfenergies", None)
        if own is not None and own is not self.selfenergies:
            for se, b in zip(own, self.bias):
                se.set_bias(b)
        levels = [f + b for f, b in zip(self.lead_fermi, self.bias)]
        contour = self.__dict__["contour"] = self._new_contour(self.domain_comm)
        self._density_stale = True
        self._solo_density = False
        self.neintmethod = contour.neint
        self.neintstep = contour.neintstep
        self.ground = bool(max(levels) - min(levels) == 0.0)
        if not notes:
            return
        if self.layout.left_out_note is not None:
            self.text(self.layout.left_out_note)
        # a ramp of a model without positions far from the linear one: said in the log
        note = self.layout.ramp_note(self.bias)
        if note is not None:
            self.text(note)

    # ================================================================== Green's functions
    @property
    def _pattern(self):
        """The pairs of orbitals on which the Green's functions and the density matrix are
        computed (`_layout.Layout.pattern`)."""
        return self.layout.pattern

    @property
    def _mask(self):
        """`_pattern` as an nb x nb boolean array."""
        return self.layout.mask

    def _fermi(self, z, mu):
        return fermidistribution(np.asarray(z) - mu, self.kt)

    def calgfunc(self, energy, calcutype, flag="new"):
        """Contour call-back: ([diag matrix], ses).

        The diagonal of the retarded Green's function at ``energy``, times the path's
        factor ("eqInt": f(z - mu_min); "locInt": f(z - mu_max) - f(z - mu_min)), summed
        over this process's (spin, k) pairs, as an nbmol x nbmol diagonal matrix (a SciPy
        sparse one, ``scipy.sparse.dia_array``: its diagonal alone is held); ``ses`` holds
        per local pair the list of lead self-energies used (`_density.ContourGreen`).
        """
        self._require_model()
        green = self._green
        if green is None:
            green = _density.ContourGreen(self.layout, self.contour, progress=self._progress)
        return green.calgfunc(energy, calcutype, flag)

    def get_fermi_factors(self, energy):
        """(ffocc, ffvir): per lead f((Re E - mu_i)/kT) and 1 - f, real, with mu_i =
        lead_fermi[i] + bias[i]."""
        self._require_model()
        e = float(np.real(energy))
        occ = [float(fermidistribution(e - (f + b), self.kt)) for f, b in zip(self.lead_fermi, self.bias)]
        return occ, [1.0 - x for x in occ]

    # ================================================================== density matrix
    @collective()
    def update_density(self):
        """Integrate the density matrix of every local pair on the contour into hsd.D
        (collective over the domain and the k-point communicators: a failure on one
        process raises on every process; see the module docstring)."""
        self._require_model()
        self._in_density = True
        # One line every few seconds from here on: the lead densities and the spectrum's
        # bounds, then the contour's refinement (counted in its Green's functions).
        self._progress = _log.Progress(self, "density matrix, contour refinement", None, "energies")
        try:
            self._ensure_lead_density()
            # Each k-point group integrates over its own domains (whose failures are agreed
            # on there); a process whose timer failed still takes part. Every process learns
            # of a failure anywhere before the k-point sums below, and of one in them after.
            error = None
            try:
                self._progress.advance(0)
                self.timer.start("update density")
            except BaseException as exc:  # noqa: BLE001 - agreed below
                error = exc
            try:
                self._integrate_density(self.contour, self.domain_comm)
            except BaseException as exc:  # noqa: BLE001 - agreed below
                error = error or exc
            mpi.raise_if_any(error, (self.domain_comm, self.kpt_comm), "density matrix")
            self._integrated("update density")
        finally:
            self._progress = None
            self._in_density = False

    def _ensure_density(self, name=None):
        """The density matrix, integrated when none matches the model and bias: with the
        other processes inside a collective call (`update_density`), else by this process
        alone (`_update_alone`). Returns `_OWN`: the calculator's own value is read."""
        self._take_written()
        if self._density_stale and not self._in_density:
            if not self._collective():
                if not self._solo_density:
                    self._update_alone()
            elif self.world.size > 1 and self.world.min(int(self._solo_density)):
                # Every process integrated it alone (a read of each outside the collective
                # calls): kept, as the others' are, with what may have been written into it.
                self._in_density = True
                try:
                    self._integrated()
                finally:
                    self._in_density = False
            else:
                self.update_density()
        return _OWN

    def _update_alone(self):
        """The density matrix of this process's pairs and its path records, for a read
        outside the collective calls: the same contour refinement and integration on one
        process (a copy of the contour over this process alone walks every node), no
        communication. The nodes, weights and path records are those of the collective
        route bit for bit; the density matrix differs from it only by the order of the
        sums over the nodes (about 1e-15 of its largest element). Nothing the collective
        route decides on changes: the calculator's density stays marked as not integrated
        together (the next collective call integrates it with the others), and the
        magnetic moment of the occupations is left to that call."""
        self._in_density = self._solo_active = True
        try:
            self._ensure_lead_density()
            self._integrate_density(self._new_contour(mpi.serial_comm), mpi.serial_comm)
            self._solo_density = True
        finally:
            self._in_density = self._solo_active = False

    def _integrated(self, timed=None):
        """A new density matrix on every process: the magnetic moment of the occupations,
        and the grids to be refilled (collective)."""
        self._density_stale = False
        self._solo_density = False
        self.layout.let_go_of_pattern()  # written into D: the step's next phases read none of it
        error = None
        try:
            self.occupations.magmom = float(np.sum(self.get_magnetic_moments()))
            grid_side.mark_stale(self)
            if timed:
                self.timer.stop(timed)
        except BaseException as exc:  # noqa: BLE001 - agreed below
            error = exc
        mpi.raise_if_any(error, (self.domain_comm, self.kpt_comm), "density matrix")

    def _integrate_by_groups(self, groups):
        """The density matrix of this one-process calculator as `groups` k-point groups
        integrate it: each group's pairs (consecutive runs, as the groups hold them) on a
        contour refined for them alone."""
        local = self._local
        run = len(local) // groups
        self._in_density = True
        try:
            self._ensure_lead_density()
            for g in range(groups):
                self._integrate_density(self._new_contour(mpi.serial_comm), mpi.serial_comm,
                                        local[g * run:(g + 1) * run])
        finally:
            self._in_density = False
        self._integrated()

    def _integrate_density(self, contour, comm, local=None):
        """hsd.D of the local pairs `local` (default every one) and the path records from
        `contour`, whose nodes `comm` shares (collective over `comm`), refined with
        `calgfunc`."""
        layout = self.layout
        local = layout._local if local is None else local
        # The refinement's Green's functions on the pattern, kept for the final nodes
        # (within a memory budget).
        self._green = _density.ContourGreen(layout, contour, local, self.green_cache_bytes, self._progress)
        try:
            result = _density.density_matrix(layout, contour, comm, share=self.domain_comm, local=local, caller=self,
                                             green=self._green, log=self)
        finally:
            self._green = None
        self._nodes = result.nodes
        for (sl, ql), d in zip(local, result.values):
            layout.write_density(sl, ql, d)
        self.eqpathinfo, self.nepathinfo, self.locpathinfo = (
            [[PathInfo(*r) for _ in range(self.my_npk)] for _ in range(self.my_nspins)] for r in result.records)

    def _new_contour(self, comm, held=None):
        """The contour of the present bias and settings (or the contour's settings `held`),
        its nodes shared over `comm`."""
        levels = [f + b for f, b in zip(self.lead_fermi, self.bias)]
        kw = self._contour_keywords(held)
        contour = _density.ModelContour(self.kt, list(self.lead_fermi), list(self.bias), comm=comm, **kw)
        # min_energy = lowest level + this - margin, found when first read
        contour.__dict__["_floor_shift"] = min(0.0, min(self.bias), self.gate + min(self.bias)) - min(levels)
        contour.__dict__["_calculator"] = weakref.ref(self)
        # a given min_energy is checked against the spectrum when first read
        contour.__dict__["_check_given"] = kw["min_energy"] is not None
        return contour

    def _spectrum_floor(self):
        """(lowest level, margin) of the contour's start below it (`_density.spectrum_floor`):
        inside a collective call each process takes the lead bands of its own pairs and
        the world agrees (kept); read alone, this process takes every pair's."""
        if self._floor is not None:
            return self._floor
        if self._collective():
            self._floor = _density.spectrum_floor(self.model, self.kt, self._pairs, self.world, self._progress)
            return self._floor
        if self._solo_floor is None:
            self._solo_floor = _density.spectrum_floor(self.model, self.kt, progress=self._progress)
        return self._solo_floor

    def _progress_line(self, what, total, unit):
        """The log's progress line of a long loop of `total` items (None: unknown): its
        ``advance(n=1)`` counts them and writes "<what>: <done>/<total> <unit>, <t> s"
        once `_log.PROGRESS_INTERVAL` seconds have passed since the start or the last
        line."""
        return _log.Progress(self, what, total, unit)

    def density_matrix(self, s, q, ex=False):
        """Dense density matrix of local spin s and local k-point q (with buffers when ex)."""
        self._require_model()
        return self.hsd.D[s][q].recover(ex)

    # ================================================================== derived quantities
    @collective()
    def get_magnetic_moments(self, atoms=None):
        """Per atom the spin difference of the Mulliken charges Re diag(D S) (D and S with
        the buffer layers), k-averaged (collective: summed over the k-point communicator); zeros
        for one spin."""
        self._require_model()
        # (one spin has none: its Mulliken charges, which would take a long device's D and
        # S over again as sparse matrices, are not formed)
        m = self.layout.spin_moments(len(self.atoms), self.npk) if self.nspins > 1 else np.zeros(len(self.atoms))
        self.kpt_comm.sum(m)
        if self.nspins == 1:
            m[:] = 0.0
        return m

    @collective()
    def guess_total_energy(self):
        """sum over spins and k-points of Re Tr[D H] / npk (eV), H with the bias
        potential (collective: summed over the k-point communicator)."""
        self._require_model()
        return self.kpt_comm.sum(self.layout.band_energy()) / self.npk

    @collective()
    def calculate_force(self):
        """Forces (natoms x 3, Hartree/Bohr): minus the central differences of
        `guess_total_energy` with respect to the positions of the central region's atoms
        (models from atoms; zero for the lead layers' atoms, whose moves would change
        the leads, and for every other model). The densities at the displaced
        geometries use the nodes and self-energies of the last contour, so the
        difference quotient has no noise from a changed quadrature. Collective."""
        self._require_model()
        natoms = len(self.atoms)
        f = np.zeros((natoms, 3))
        src = self.model.source
        if src is None:
            return f
        if self._density_stale:
            self.update_density()
        delta = 1e-3
        self.timer.start("forces")
        for a in src.mol_atoms:
            for axis in range(3):
                e = []
                for sign in (1, -1):
                    m = self.model.displaced(a, axis, sign * delta)
                    en, error = 0.0, None
                    try:  # as in the density matrix: every k-point group learns of a failure
                        en = _density.displaced_energy(self.layout, m, self.bias, self.gate, self._nodes,
                                                       self.domain_comm, log=self)
                    except BaseException as exc:  # noqa: BLE001 - agreed below
                        error = exc
                    mpi.raise_if_any(error, (self.domain_comm, self.kpt_comm), "forces")
                    e.append(self.kpt_comm.sum(en) / self.npk)
                f[a, axis] = -(e[0] - e[1]) / (2 * delta)
        self.timer.stop("forces")
        return f * Bohr / Hartree

    def _make_momentum(self, name=None):
        """The momentum matrices of this process's k-points (its own work: agreed on inside
        a collective call)."""
        def build():
            self.__dict__["PM"] = self.layout.momentum_matrices()

        if "PM" in self.__dict__ and "PM" not in self._builds.built:  # set by the caller
            return _OWN
        self._agreed_build("PM", build, "the momentum matrices")
        return _OWN
