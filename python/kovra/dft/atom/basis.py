"""Stand-in for the DFT layer's basis-set generator: it records what basis was asked for.

No radial functions are generated here. The model transport calculator, the only
calculator of this package that takes a basis, uses one s-type orbital per atom
whatever the record asks for, and says so in its log.
"""
import numbers

import numpy as np
from ase.data import atomic_numbers

__all__ = ["BasisMaker", "Basis"]


class Basis:
    """The record of a requested basis set of one species.

    ``symbol``: the chemical symbol; ``zeta``: radial functions per valence orbital;
    ``polarization``: polarization functions; ``energysplit``: the energy shift (eV)
    that would fix the radii of the split-valence functions; ``name``: the usual short
    name of such a basis ("sz", "dzp", "tz2p", ...).
    """

    def __init__(self, symbol, zeta, polarization, energysplit):
        self.symbol = symbol
        self.zeta = zeta
        self.polarization = polarization
        self.energysplit = energysplit
        zeta_name = {1: "s", 2: "d", 3: "t", 4: "q"}.get(zeta, f"{zeta}")
        pol_name = "" if polarization == 0 else "p" if polarization == 1 else f"{polarization}p"
        self.name = f"{zeta_name}z{pol_name}"

    def __repr__(self):
        return (f"Basis({self.symbol!r}, {self.name}: zeta={self.zeta}, polarization={self.polarization}, "
                f"energysplit={self.energysplit})")


def _count(value, what, least):
    if not isinstance(value, numbers.Integral) or isinstance(value, bool) or value < least:
        raise ValueError(f"BasisMaker.generate: {what} must be an integer of at least {least}, got {value!r}")
    return int(value)


class BasisMaker:
    """Basis generator of one species: ``BasisMaker(symbol).generate(zeta, polarization,
    energysplit=0.1)`` returns the `Basis` record of the request."""

    def __init__(self, symbol):
        if not isinstance(symbol, str) or symbol not in atomic_numbers or symbol == "X":
            raise ValueError(f"BasisMaker: unknown chemical symbol {symbol!r}")
        self.symbol = symbol

    def generate(self, zeta, polarization, energysplit=0.1):
        """The record of a basis with ``zeta`` radial functions per valence orbital and
        ``polarization`` polarization functions, split-valence radii from ``energysplit``
        (eV, positive)."""
        zeta = _count(zeta, "zeta", 1)
        polarization = _count(polarization, "polarization", 0)
        if (not isinstance(energysplit, numbers.Real) or isinstance(energysplit, bool)
                or not np.isfinite(energysplit) or energysplit <= 0):
            raise ValueError(f"BasisMaker.generate: energysplit must be a positive number (eV), got {energysplit!r}")
        return Basis(self.symbol, zeta, polarization, float(energysplit))
