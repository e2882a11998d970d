"""The DOS at a real energy from the leads' open channels, (1/2 pi) diag(G Gamma G^H) with G
carried against those channels alone, against a dense inverse's -Im diag(G) / pi and the
route of every orbital's diagonal; where it must not be taken (an overlap, a complex
energy, no open channel, a state of the device that no channel reaches), the DOS as before."""
import warnings

import numpy as np
import pytest

import models
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.tbmodel import TBModel


def ribbon(lead, seed=5):
    return models.periodic_device(lead.__class__.__name__, lead, 3, seed=seed, clean_ends=1)


def analysed(dev):
    tp = models.transport(TBModel.from_device(dev))
    return tp, Transport_Inspector(tp)


def dense_dos(dev, e, mats):
    g = models.dense_green(dev, e, mats)
    return -np.einsum("ij,ji->i", g, np.asarray(dev.s)).imag / np.pi


# (device, real energies): disordered ribbons, a complex Hermitian H (a field), three leads
TAKEN = {
    "armchair": (lambda: ribbon(models.armchair_lead(20)), (0.4123, -1.1877, 2.0123)),
    "zigzag": (lambda: ribbon(models.zigzag_lead(12)), (0.4123, -1.1877, 2.0123)),
    "zigzag in a field": (lambda: ribbon(models.zigzag_lead(12, flux=0.05)), (0.4123, -1.1877)),
    "three leads": (lambda: models.three_lead_device(n_layers=2), (0.31, -0.72)),
}


@pytest.mark.parametrize("name", list(TAKEN))
def test_the_open_channels_give_every_orbitals_dos(name, in_tmp_path):
    make, energies = TAKEN[name]
    dev = make()
    tp, ins = analysed(dev)
    for e in energies:
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # nothing special at these energies
            dos = ins.calculate_dos(tp, 0, 0, e)
        sig = ins.calculate_sigma(tp, 0, 0, e, 0)
        spectral, ratio = tp.hsd._spectral_dos(e, sig)
        assert ratio >= 1e-6
        np.testing.assert_array_equal(dos, spectral)  # the route the DOS took
        want = dense_dos(dev, e, [x.mat for x in sig])
        np.testing.assert_allclose(dos, want, rtol=0, atol=1e-12 * want.max())
        assert dos.sum() == pytest.approx(want.sum(), rel=1e-13)
        # every orbital's diagonal of G, the route taken before
        before = -np.asarray(tp.hsd._green_overlap_diagonal(e, sig)).imag / np.pi
        np.testing.assert_allclose(dos, before, rtol=0, atol=1e-13 * before.max())
        assert dos.sum() == pytest.approx(before.sum(), rel=1e-13)


LEVEL = 0.8123

# (device, energy, what the DOS must say): where the route declines
DECLINED = {
    "an overlap": (lambda: ribbon(models.dressed_zigzag_lead(12, stagger=0.05, overlap=0.1)), 0.4123, None),
    "a complex energy": (lambda: ribbon(models.armchair_lead(20)), 0.4123 + 1e-3j, None),
    "no open channel": (lambda: ribbon(models.armchair_lead(20)), 3.4123, None),
    "a state no channel reaches": (
        lambda: models.wire_with_a_hanging_pair(models.armchair_lead(20), "armchair", level=LEVEL),
        LEVEL + 1e-9,
        "couples to no lead",
    ),
}


@pytest.mark.parametrize("name", list(DECLINED))
def test_where_the_open_channels_do_not_give_the_dos_it_is_as_before(name, in_tmp_path):
    make, e, said = DECLINED[name]
    dev = make()
    tp, ins = analysed(dev)
    sig = ins.calculate_sigma(tp, 0, 0, e, 0)
    got = tp.hsd._spectral_dos(e, sig)
    assert got is None or got[1] < 1e-6
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dos = ins.calculate_dos(tp, 0, 0, e)
    messages = [str(w.message) for w in caught]
    if said is None:
        assert not messages
        want = dense_dos(dev, e, [x.mat for x in sig])
        np.testing.assert_allclose(dos, want, rtol=0, atol=1e-12 * max(np.abs(want).max(), 1e-300))
    else:
        assert any(said in m for m in messages), messages
