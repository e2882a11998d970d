"""Stand-ins for the DFT layer's density mixers: they hold their settings.

The transport layer builds them and hands them to a DFT calculator; no density is
mixed here (the model calculations that take them are not self-consistent).
"""
import numbers

import numpy as np

__all__ = ["Mixer", "MixerDif"]


def _check(value, what, integer=False, upper=None):
    kind = numbers.Integral if integer else numbers.Real
    if (not isinstance(value, kind) or isinstance(value, bool) or not np.isfinite(value)
            or value <= 0 or (upper is not None and value > upper)):
        kind_name = "a positive integer" if integer else "a positive number"
        bound = f" at most {upper}" if upper is not None else ""
        raise ValueError(f"{what} must be {kind_name}{bound}, got {value!r}")
    return int(value) if integer else float(value)


class Mixer:
    """Density mixer of a spin-paired calculation.

    beta : fraction of the new density mixed in, in (0, 1].
    nmaxold : number of earlier densities kept.
    weight : weight of the long-wavelength components.
    """

    def __init__(self, beta=0.1, nmaxold=3, weight=50.0):
        self.beta = _check(beta, "Mixer: beta", upper=1.0)
        self.nmaxold = _check(nmaxold, "Mixer: nmaxold", integer=True)
        self.weight = _check(weight, "Mixer: weight")

    def __repr__(self):
        return f"{type(self).__name__}({self.beta!r}, {self.nmaxold!r}, weight={self.weight!r})"


class MixerDif(Mixer):
    """Density mixer of a spin-polarised calculation: total density and magnetisation
    are mixed separately, the magnetisation with its own settings (by default those of
    the total density)."""

    def __init__(self, beta=0.1, nmaxold=3, weight=50.0, beta_m=None, nmaxold_m=None, weight_m=None):
        Mixer.__init__(self, beta, nmaxold, weight)
        self.beta_m = self.beta if beta_m is None else _check(beta_m, "MixerDif: beta_m", upper=1.0)
        self.nmaxold_m = self.nmaxold if nmaxold_m is None else _check(nmaxold_m, "MixerDif: nmaxold_m",
                                                                       integer=True)
        self.weight_m = self.weight if weight_m is None else _check(weight_m, "MixerDif: weight_m")
