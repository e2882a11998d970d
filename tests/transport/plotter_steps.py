"""Runs made by hand for the reader tests: known whole arrays of a bias step and a known
3-D density and potential, split over k-point ranks and grid domains as the recording
splits them, and made into step files by the real merge or written directly in the
merged form.

A layout is (kpt_size, (P1, P2, P3)). Domain rank i holds the grid block at
(i // (P2 P3), (i mod P2 P3) // P3, i mod P3) (np.array_split of each axis) and the
i-th contiguous share of the plot energies; its profiles are `aa1d`/`aa2d` of its own
block, as the recording takes them. The photocurrents are alike on every domain rank
(the photon calculators sum them over the domain communicator).
"""
import os
import pickle

import numpy as np

from kovra.transport.tools import aa1d, aa2d
from step_records import MAXN, NF, NLP, Recorder, Whole, grid_comms, record

# Points of the coarse grid along the three axes (transport axis last): every split of
# the layouts below into 2 or 3 domains is uneven along each axis.
GRID = (5, 7, 10)
BIAS = np.array([0.3, -0.2])
LEAD_FERMI = np.array([0.5, 0.5])


class Run(Whole):
    """Whole arrays of two bias steps: 0 with the lowest-order photocurrent (and its
    per-energy diagnostics), 1 with the self-consistent one."""

    def __init__(self, ns, npk, ne, seed=5):
        super().__init__(ns, npk, ne, seed=seed)
        rng = np.random.default_rng(seed + 1)
        self.energies = np.linspace(-1.5, 2.5, ne) + 0.5 + 1e-4j  # plot path around lead 0's level
        self.diagnostics = {name: rng.random((ns, npk, NF, NLP, MAXN)) for name in ("EPIC", "EEP", "EGAMMA")}
        self.diagnostics["EPIC"] = self.diagnostics["EPIC"] + 1j
        self.nt = rng.random((ns,) + GRID)
        self.vt = rng.random((ns,) + GRID) - 0.5


STEP_OPTIONS = ({"tc", "all_dos", "fc", "debug", "plot_info"}, {"tc", "sc", "plot_info"})


def domain_coordinates(i, parsize):
    p1, p2, p3 = parsize
    return i // (p2 * p3), (i % (p2 * p3)) // p3, i % p3


def block(field, parsize, d):
    """Domain d's block of a field [ns, N1, N2, N3]."""
    c = domain_coordinates(d, parsize)
    index = [np.array_split(np.arange(n), p)[x] for n, p, x in zip(GRID, parsize, c)]
    return field[(slice(None),) + np.ix_(*index)]


def step_record(run, layout, k, d, step):
    """The record of process (k, d) at bias step 0 or 1."""
    kpt_size, parsize = layout
    domain_size = int(np.prod(parsize))
    data = record(run, (kpt_size, domain_size), k, d, STEP_OPTIONS[step])
    data.update(domain_parsize=np.array(parsize), domain_parpos=np.array(domain_coordinates(d, parsize)),
                bias=BIAS.copy(), lead_fermi=LEAD_FERMI.copy())
    nt, vt = block(run.nt, parsize, d), block(run.vt, parsize, d)
    data.update(nt=aa1d(nt), vt=aa1d(vt), ntx=aa2d(nt, 0), vtx=aa2d(vt, 0), nty=aa2d(nt, 1), vty=aa2d(vt, 1))
    if "debug" in STEP_OPTIONS[step]:
        from step_records import pairs_of
        _, spins, kpts = pairs_of(run, kpt_size, k)
        for name, whole in run.diagnostics.items():
            data[name] = whole[np.ix_(spins, kpts)]
    return data


PIECES = ("tc", "dos", "current", "all_dos", "occupied_dos", "unoccupied_dos",
          "PIC", "PIDC", "EPIC", "EEP", "EGAMMA", "PIDOS", "PIODOS", "PIUODOS")
WHOLE_KEYS = ("lead_fermi", "bias", "gate", "magmom", "local_magmom", "contour", "force", "domain_parsize",
              "kpt_size", "transmission_dimension", "dos_dimension", "PIC_dimension", "EPIC_dimension",
              "PIDOS_dimension", "plot_info")


def merged(records, run):
    """The step file of records {(k, d): record} in the form the merge writes."""
    out = {}
    for (k, d), rec in records.items():
        out[f"K_{k}D_{d}_parpos"] = rec["domain_parpos"]
        out.update({f"K_{k}D_{d}_{name}": rec[name] for name in PIECES if name in rec})
        if k == 0:
            out.update({f"K_0D_{d}_{name}": rec[name] for name in ("vt", "vtx", "vty", "nt", "ntx", "nty")})
    first = records[0, 0]
    out.update({name: first[name] for name in WHOLE_KEYS if name in first})
    out.update(newform=True, charge=run.charge())
    return out


def dims_of(layout):
    """Spins and k-points that the layout's k-point ranks can share in rectangular runs."""
    return (1, 3) if layout[0] == 3 else (2, 2)


NE = 11  # plot energies: uneven shares over 3 domain ranks (4, 4, 3)


def make_run(layout):
    return Run(*dims_of(layout), NE)


def write_directly(layout):
    """Both bias steps of `layout`, written in the merged form into the working directory."""
    run = make_run(layout)
    kpt_size, parsize = layout
    os.makedirs("analysis_data/ionic_step_0", exist_ok=True)
    for step in (0, 1):
        records = {(k, d): step_record(run, layout, k, d, step)
                   for k in range(kpt_size) for d in range(int(np.prod(parsize)))}
        with open(f"analysis_data/ionic_step_0/bias_step_{step}", "wb") as f:
            pickle.dump(merged(records, run), f, protocol=2)


def merge_with_transport_io(layout):
    """Both bias steps of `layout` through Transport_IO's merge, on every process of a
    world of kpt_size x domain_size processes (into the working directory)."""
    from kovra.mpi import world
    from kovra.transport.io import Transport_IO

    kpt_size, parsize = layout
    kpt_comm, domain_comm = grid_comms(kpt_size, int(np.prod(parsize)))
    if world.rank == 0:
        os.makedirs("analysis_data/ionic_step_0", exist_ok=True)
    world.barrier()
    tio = Transport_IO(kpt_comm, domain_comm)
    run = make_run(layout)
    for step in (0, 1):
        tio.save_data(Recorder(step_record(run, layout, kpt_comm.rank, domain_comm.rank, step)), bias_step=step)
        tio.arrange_analysis_data(step, 0, False)


def write_overhead(atoms=None, orbital_indices=None, extra=None):
    """analysis_overhead in the working directory: (atoms, basis, contour)."""
    from ase import Atoms
    from ase.constraints import FixAtoms

    if atoms is None:
        atoms = Atoms("H3", positions=[[0, 0, 0], [0, 0, 1.0], [0, 0, 2.0]], cell=[5, 5, 9], pbc=[1, 1, 0])
        atoms.set_constraint(FixAtoms(indices=[0]))
    if orbital_indices is None:
        orbital_indices = np.array([[0, 0], [1, 0], [2, 0]])
    basis = {"orbital_indices": orbital_indices, "lead_orbital_indices": [orbital_indices[:1]] * 2,
             "ll_index": [[np.arange(3)]], "ex_ll_index": [[np.arange(3)]]}
    contour = {"neintmethod": 0, "neintstep": 0.02, "lead_fermi": LEAD_FERMI, "kt": 0.1, "eqinttol": 1e-4}
    items = (atoms, basis, contour) if extra is None else extra
    with open("analysis_overhead", "wb") as f:
        pickle.dump(items, f, protocol=2)
    return items
