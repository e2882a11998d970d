"""Stand-in for the DFT layer's ASE calculator, for the isolated molecule of a transport
model.

`NOLV` is not a DFT calculation. It builds the molecule's tight-binding Hamiltonian and
overlap with the two-centre rule of the model calculator (one s orbital per atom,
`kovra.transport.tbmodel.two_centre` with `kovra.transport.tbmodel.PARAMETERS`), all
atoms of the cell and no periodic images, and solves H C = S C eps once. That is what
the transport analysis compares the device's states with, in the same model.
"""
import numbers
import sys

import numpy as np
import scipy.linalg
import scipy.optimize
from ase.calculators.calculator import Calculator, all_changes

from kovra import mpi
from kovra.dft.lcao import KPoint, KPointDescriptor, LCAOWaveFunctions, Setup, Setups
from kovra.units import Hartree

__all__ = ["NOLV"]

# Keywords of the DFT calculator this stand-in takes. Only occupations, nbands and txt
# change what it does; the others (grid, functional, basis, solver, mixer and k-points,
# which must be Gamma) are held in ``parameters`` as given.
KEYWORDS = ("gpts", "h", "xc", "basis", "kpts", "occupations", "poissonsolver", "mixer", "txt", "nbands")


def _gamma_only(kpts):
    if kpts is None:
        return True
    if isinstance(kpts, dict):
        return False
    k = np.asarray(kpts)
    return bool((k.shape == (3,) and np.all(k == 1)) or (k.shape == (1, 3) and not np.any(k)))


class NOLV(Calculator):
    """ASE calculator of an isolated molecule in the transport model.

    Keywords: ``occupations`` (an object with ``width``, kT in Hartree, such as
    `kovra.dft.occupations.FermiDirac`; None fills the lowest states), ``nbands``
    (states kept; None keeps all), ``txt`` ("-" for standard output, a file name, or
    None) and ``gpts``, ``h``, ``xc``, ``basis``, ``kpts`` (Gamma only),
    ``poissonsolver``, ``mixer``, held as given. Any other keyword raises TypeError.

    After ``atoms.get_potential_energy()`` (the band energy in eV, two electrons per
    state, the valence electrons of `PARAMETERS` filled at the smearing width):
    ``wfs.setups`` (one `Setup` per atom, one orbital each), ``wfs.kpt_u[0]`` with
    ``C_nM`` (states as rows, C S C^T = 1), ``eps_n`` (Hartree, as the DFT layer holds
    eigenvalues) and ``f_n`` (occupations), and ``wfs.S_qMM[0]``, the overlap matrix.
    """

    implemented_properties = ["energy"]

    def __init__(self, **kwargs):
        unknown = [k for k in kwargs if k not in KEYWORDS]
        if unknown:
            raise TypeError(f"NOLV: unknown keyword {unknown[0]!r}")
        if not _gamma_only(kwargs.get("kpts")):
            raise ValueError(f"NOLV: an isolated molecule has only the Gamma point, got kpts={kwargs['kpts']!r}")
        nbands = kwargs.get("nbands")
        if nbands is not None and (not isinstance(nbands, numbers.Integral) or nbands < 1):
            raise ValueError(f"NOLV: nbands must be a positive integer or None, got {nbands!r}")
        Calculator.__init__(self)
        self.parameters.update(kwargs)
        self.wfs = None

    def calculate(self, atoms=None, properties=("energy",), system_changes=all_changes):
        # (the model's table and rule where they are defined: the model calculator's module
        # stands a floor above this one)
        from kovra.transport._from_atoms import PARAMETERS, check_table, two_centre

        Calculator.calculate(self, atoms, properties, system_changes)
        atoms = self.atoms
        symbols = atoms.get_chemical_symbols()
        check_table(PARAMETERS, sorted(set(symbols)), "NOLV", "kovra.transport.tbmodel.PARAMETERS")
        if len(atoms) == 0:
            raise ValueError("NOLV: the molecule has no atoms")
        r = atoms.positions
        H, S = two_centre(r, r, symbols, symbols, PARAMETERS)
        eps, C = scipy.linalg.eigh(H, S)
        nbands = self.parameters.get("nbands") or len(eps)
        if nbands > len(eps):
            raise ValueError(f"NOLV: nbands = {nbands} but the molecule has {len(eps)} orbitals")
        eps, C = eps[:nbands], C[:, :nbands]
        electrons = float(sum(PARAMETERS[x]["valence"] for x in symbols))
        occupations = self.parameters.get("occupations")
        kt = 0.0 if occupations is None else float(occupations.width) * Hartree
        f = _occupy(eps, electrons, kt)
        self.results["energy"] = float(2 * np.dot(f, eps))

        setups = Setups(Setup(x, 1, PARAMETERS[x]["valence"]) for x in symbols)
        kpt = KPoint(0, 0, 0, 1.0)
        kpt.C_nM = np.ascontiguousarray(C.T)
        kpt.eps_n = eps / Hartree
        kpt.f_n = f
        kd = KPointDescriptor(np.zeros((1, 3)), mpi.serial_comm, [0])
        self.wfs = LCAOWaveFunctions(None, None, setups, kd, [kpt], 1, float)
        self.wfs.S_qMM = [S]
        self._report(symbols, eps, f)

    def _report(self, symbols, eps, f):
        txt = self.parameters.get("txt", "-")
        if txt is None or mpi.world.rank != 0:
            return
        lines = ["NOLV: isolated molecule of the tight-binding model (not DFT): "
                 f"{len(symbols)} atoms {''.join(symbols)}, one s orbital each",
                 "  state   eigenvalue (eV)   occupation"]
        lines += [f"  {n:5d}   {e:15.6f}   {o:10.6f}" for n, (e, o) in enumerate(zip(eps, 2 * f))]
        text = "\n".join(lines) + "\n"
        if txt == "-":
            sys.stdout.write(text)
        else:
            with open(txt, "w") as stream:
                stream.write(text)


def _occupy(eps, electrons, kt):
    """Occupations f_n in [0, 1] (two electrons per state) summing to electrons / 2."""
    n = electrons / 2
    if n > len(eps):
        raise ValueError(f"NOLV: {electrons:g} electrons do not fit into {len(eps)} states")
    if kt == 0.0 or len(eps) == 0:
        f = np.clip(n - np.arange(len(eps)), 0.0, 1.0)
        return f

    def count(mu):
        return np.sum(0.5 * (1 - np.tanh(0.5 * (eps - mu) / kt))) - n

    lo, hi = eps[0] - 50 * kt - 1, eps[-1] + 50 * kt + 1
    mu = scipy.optimize.brentq(count, lo, hi, xtol=1e-14) if 0 < n < len(eps) else (hi if n else lo)
    return 0.5 * (1 - np.tanh(0.5 * (eps - mu) / kt))
