"""Stand-in for the DFT layer's occupation-number smearing."""
import numbers

import numpy as np

from kovra.units import Hartree

__all__ = ["FermiDirac"]


class FermiDirac:
    """Fermi-Dirac smearing of occupation numbers.

    Parameters
    ----------
    width : float >= 0
        The smearing width kT in eV. It is held as ``width`` in Hartree, so
        ``FermiDirac(0.1).width == 0.1 / Hartree``.

    ``magmom`` is the total magnetic moment of the last calculation that used the
    object (0 until one sets it).
    """

    def __init__(self, width):
        if (not isinstance(width, numbers.Real) or isinstance(width, bool)
                or not np.isfinite(width) or width < 0):
            raise ValueError(f"FermiDirac: width must be a finite number >= 0 (eV), got {width!r}")
        self.width = float(width) / Hartree
        self.magmom = 0.0

    def __repr__(self):
        return f"FermiDirac({self.width * Hartree!r})"
