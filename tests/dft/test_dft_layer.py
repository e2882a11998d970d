"""The small DFT-layer objects the transport layer builds: occupations, mixers, the
basis record, grid-point counts and the memory report."""
import numpy as np
import pytest
from ase.units import Hartree

from kovra.dft.atom.basis import BasisMaker
from kovra.dft.mixer import Mixer, MixerDif
from kovra.dft.occupations import FermiDirac
from kovra.dft.utilities import h2gpts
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


@pytest.mark.parametrize("zeta, polarization, name", [(1, 0, "sz"), (1, 1, "szp"), (2, 1, "dzp"), (3, 2, "tz2p")])
def test_basis_maker_records_the_request(zeta, polarization, name):
    basis = BasisMaker("Na").generate(zeta, polarization, energysplit=0.3)
    assert (basis.symbol, basis.zeta, basis.polarization, basis.energysplit) == ("Na", zeta, polarization, 0.3)
    assert basis.name == name
    assert name in repr(basis)


@pytest.mark.parametrize("symbol, args, match", [
    ("Xx", (1, 1), "symbol"), ("X", (1, 1), "symbol"), (11, (1, 1), "symbol"),
    ("Na", (0, 1), "zeta"), ("Na", (1.5, 1), "zeta"), ("Na", (1, -1), "polarization"),
    ("Na", (True, 1), "zeta"), ("Na", (1, 1, 0.0), "energysplit"), ("Na", (1, 1, float("nan")), "energysplit"),
])
def test_basis_maker_refuses_bad_requests(symbol, args, match):
    with pytest.raises(ValueError, match=match):
        BasisMaker(symbol).generate(*args)


@pytest.mark.parametrize("h, cell, idiv, expected", [
    # the sodium chain's cell: 35 and 216 spacings round up to 48 and 224
    (0.2, np.diag([7.0, 7.0, 43.2]), 16, [48, 48, 224]),
    # a length that is a whole multiple in decimals (6.4 / 0.2 = 32.00000000000001)
    (0.2, np.diag([6.4, 3.2, 0.8]), 16, [32, 16, 16]),
    (0.2, np.diag([6.4, 3.2, 0.8]), 4, [32, 16, 4]),
    # the length of a skew cell vector, not its projection on an axis
    (0.25, [[3.0, 4.0, 0.0], [0.0, 2.0, 0.0], [0.0, 0.0, 1.0]], 1, [20, 8, 4]),
    (0.3, np.diag([1.0, 1.0, 1.0]), 1, [4, 4, 4]),
])
def test_h2gpts_is_the_smallest_multiple_not_below_length_over_h(h, cell, idiv, expected):
    n = h2gpts(h, cell, idiv=idiv)
    assert n.tolist() == expected and n.dtype.kind == "i"
    lengths = np.linalg.norm(np.asarray(cell, float), axis=1)
    # the spacing never exceeds h, and one block fewer would exceed it
    assert np.all(lengths / n <= h * (1 + 1e-9))
    fewer = n - idiv
    assert np.all((fewer == 0) | (lengths > h * fewer))


def test_h2gpts_takes_an_ase_cell():
    from ase import Atoms

    atoms = Atoms("Na12", pbc=True, cell=[7.0, 7.0, 43.2])
    assert h2gpts(0.2, atoms.get_cell(), idiv=16).tolist() == [48, 48, 224]


@pytest.mark.parametrize("h, cell, idiv, match", [
    (0.0, np.eye(3), 4, "spacing"), (-0.2, np.eye(3), 4, "spacing"), (float("nan"), np.eye(3), 4, "spacing"),
    (0.2, np.eye(3), 0, "idiv"), (0.2, np.eye(3), 2.0, "idiv"), (0.2, np.eye(2), 4, "3 x 3"),
    (0.2, np.diag([1.0, 1.0, 0.0]), 4, "length zero"), (0.2, np.diag([1.0, 1.0, np.inf]), 4, "finite"),
])
def test_h2gpts_refuses_bad_input(h, cell, idiv, match):
    with pytest.raises(ValueError, match=match):
        h2gpts(h, cell, idiv)
