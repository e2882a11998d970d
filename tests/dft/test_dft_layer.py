"""The small DFT-layer objects the transport layer builds: occupations, mixers and the
memory report."""
import numpy as np
import pytest
from ase.units import Hartree

from kovra.dft.mixer import Mixer, MixerDif
from kovra.dft.occupations import FermiDirac
from kovra.dft.utilities.memory import maxrss


def test_fermi_dirac_holds_its_width_in_hartree():
    occ = FermiDirac(0.1)
    assert occ.width == 0.1 / Hartree
    assert occ.magmom == 0.0
    assert FermiDirac(0).width == 0.0


@pytest.mark.parametrize("width", [-0.1, float("nan"), float("inf"), "0.1", None, True])
def test_fermi_dirac_refuses_bad_widths(width):
    with pytest.raises(ValueError, match="width"):
        FermiDirac(width)


def test_mixers_hold_their_settings():
    m = Mixer(0.01, 5, weight=100.0)
    assert (m.beta, m.nmaxold, m.weight) == (0.01, 5, 100.0)
    d = MixerDif(0.1, 5, weight=100.0)
    assert isinstance(d, Mixer)
    assert (d.beta, d.nmaxold, d.weight) == (0.1, 5, 100.0)
    assert (d.beta_m, d.nmaxold_m, d.weight_m) == (0.1, 5, 100.0)
    assert MixerDif(0.1, 5, 100.0, beta_m=0.5).beta_m == 0.5


@pytest.mark.parametrize("args, match", [
    ((0.0, 5), "beta"), ((1.5, 5), "beta"), ((0.1, 0), "nmaxold"), ((0.1, 2.5), "nmaxold"),
    ((0.1, 5, -1.0), "weight"),
])
def test_mixers_refuse_bad_settings(args, match):
    for cls in (Mixer, MixerDif):
        with pytest.raises(ValueError, match=match):
            cls(*args)


def test_maxrss_reports_the_peak_in_bytes():
    before = maxrss()
    block = np.ones(64 * 2 ** 20 // 8)            # 64 MiB, touched
    assert block.sum() > 0
    assert maxrss() >= max(before, 64 * 2 ** 20)
