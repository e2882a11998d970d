"""Unit constants of the package (ASE's values)."""
from ase.units import Bohr, Hartree

__all__ = ["Hartree", "Bohr"]
