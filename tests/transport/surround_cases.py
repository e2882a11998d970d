"""Small transport-calculator doubles for the electrode surroundings: a device grid and
its extended grid (the landed grid descriptors, split over a communicator), the
extended Hamiltonian holder with the finite-difference Poisson solver, and recorders
of the Poisson solvers' initialisations. Paired with the hand-made lead files of
tests/models, whose spacings (0.2 and 0.45 Bohr) resample to the device's 0.3 Bohr in
4 and 6 layers: the default boundary widths."""
import numpy as np

from kovra.dft.grid_descriptor import GridDescriptor
from kovra.dft.poisson import PoissonSolver
from kovra.mpi import serial_comm

DEVICE_H = 0.3          # coarse spacing of the device along z (Bohr)
DEVICE_N = (3, 4, 7)    # coarse points of the scattering region
CELL_XY = (2.1, 3.2)    # transverse cell, the hand-made leads' (Bohr)
BNC = (4, 6)            # boundary widths (coarse layers) of the hand-made leads


class Box:
    """A plain holder of attributes."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


class Recorder:
    """Records its calls (positional arguments) in ``calls``."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)


def device_grids(comm=None, parsize=None, N=DEVICE_N, bnc=BNC, h=DEVICE_H, cell_xy=CELL_XY):
    """(gd, finegd, gd1, finegd1): the scattering region and the extended grid with bnc[0]
    and bnc[1] more coarse layers, split alike over `comm` (`parsize` domains per axis)."""
    comm = serial_comm if comm is None else comm
    N = np.array(N)
    gd = GridDescriptor(N, (*cell_xy, N[2] * h), True, comm, parsize)
    N1 = N + [0, 0, sum(bnc)]
    gd1 = GridDescriptor(N1, (*cell_xy, N1[2] * h), True, comm, parsize)
    return gd, gd.refine(), gd1, gd1.refine()


def calculator_double(comm=None, kpt_comm=None, parsize=None, lead_num=2, bias=(0.0, 0.0), nspins=2, fixed=False,
                      bnc=BNC, N=DEVICE_N):
    """What the surroundings read of the transport calculator: grids, communicators,
    bias (eV), boundary widths, the extended Hamiltonian holder (grids unallocated, the
    Poisson solver's initialize a recorder) and an inner Poisson solver recorder.
    ``extended_D_asp``: `atoms_held`."""
    gd, finegd, gd1, finegd1 = device_grids(comm, parsize, N, bnc)
    # The 7-point Laplacian, so that a test's own stencil is short.
    poisson = PoissonSolver(nn=1)
    poisson.set_grid_descriptor(finegd1)
    poisson.initialize = Recorder()
    ham = Box(vt_sg=None, vHt_g=None, vt_sG=None, dH_asp={}, nspins=nspins, setups=None, gd=gd1,
              finegd=finegd1, poisson=poisson)
    return Box(lead_num=lead_num, bias=np.array(bias, float), lead_index=[np.arange(3), np.arange(3, 7)][:lead_num],
               nspins=nspins, bnc=list(bnc), gd=gd, finegd=finegd, gd1=gd1, finegd1=finegd1,
               wfs=Box(kd=Box(comm=serial_comm if kpt_comm is None else kpt_comm)),
               extended_calc=Box(hamiltonian=ham, gd=gd1), fixed=fixed,
               inner_poisson=Box(initialize=Recorder()), extended_D_asp=atoms_held(gd.comm, nspins))


def atoms_held(comm, nspins, natoms=8):
    """This process's packed density matrices (nspins x 3) of the extended calculation's
    atoms (two of the scattering region and three per side): atom a on domain rank
    a % size, except that the last of several processes holds none."""
    owners = max(comm.size - 1, 1)
    return {a: np.full((nspins, 3), 0.5) for a in range(natoms) if a % owners == comm.rank}


def local_part(gd, whole):
    """This process's domain part of a whole-grid array (leading axes kept)."""
    return np.ascontiguousarray(whole[(..., *(slice(b, e) for b, e in zip(gd.beg_c, gd.end_c)))])


def hand_built_surrounding(tp, widths, seed=3):
    """A Surrounding over `tp` whose two sides hold random boundary layers of the coarse
    `widths` (twice those on the fine grid) and three atoms' corrections each, as
    abstract_boundary leaves them: the layers on the domain master, None elsewhere.
    Returns it with the layers (every process's copy of the same seeded arrays)."""
    from kovra.transport.surrounding import Side, Surrounding

    s = Surrounding.__new__(Surrounding)
    s.lead_num, s.directions, s.nn = 2, ["-", "+"], np.array(widths)
    s.bias_index = {"-": 0.0, "+": 0.0}
    s.operator = tp.extended_calc.hamiltonian.poisson.operators[0]
    s.allocate_workspace()
    rng = np.random.default_rng(seed)
    fine, coarse = tp.finegd1.N_c[:2], tp.gd1.N_c[:2]
    ns = tp.nspins
    master = tp.gd.comm.rank == 0
    s.sides, layers = {}, {}
    for d, w in zip("-+", widths):
        side = Side.__new__(Side)
        side.direction = d
        layers[d] = {"boundary_vHt_g": rng.normal(size=(*fine, 2 * w)),
                     "boundary_vHt_g1": rng.normal(size=(*fine, 2 * w)),
                     "boundary_nt_sg": rng.random((ns, *fine, 2 * w)),
                     "boundary_nt_sG": rng.random((ns, *coarse, w)),
                     "boundary_vt_sG": rng.normal(size=(ns, *coarse, w))}
        for name, a in layers[d].items():
            setattr(side, name, a.copy() if master else None)
        side.dH_asp = [rng.normal(size=(ns, 3)) for _ in range(3)]
        layers[d]["dH_asp"] = side.dH_asp
        s.sides[d] = side
    return s, layers
