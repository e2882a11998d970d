"""T and the DOS where the leads' self-energies have a pole (Sigma = Sigma0 + X diag(1/s) Y^H):
next to a zigzag ribbon's band extremum inside the zone (s ~ |E - E0|^1/2) and next to E = 0,
where its edge bands touch. The device is solved by the layered sweeps of zS - H - Sigma0 and
the pole's few columns, no dense inverse, and gives what the bordered system [[zS - H -
Sigma0, X], [Y^H, diag(s)]] solved densely by numpy gives.
"""
import warnings

import numpy as np
import pytest

import models
from faults import calls_noted
from models import analysis
from models.special_leads import band_extremum

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/

# A disordered 8-chain zigzag ribbon (112 orbitals); its lead's band 4 has a maximum at
# k0 = 0.4508 turns, E0 = -0.9389 eV, where the modes at k0 and -k0 meet the coupled
# orbitals in dependent amplitudes.
DEVICE = models.zigzag_device(8, 3, disorder=1.0, clean_ends=1)
E0 = band_extremum(DEVICE.leads[1], 4, (0.4, 0.49))[0]
NEXT_TO = [E0 + d for d in (1e-9, -1e-9, 3e-8, -3e-8, 1e-7, -1e-7)]
# A disordered 10-chain ribbon (100 orbitals) next to E = 0: 1e-9 eV off, a part of a layer
# lies close to singular and its neighbour's fold large (their pivots 1e-12 apart, the
# ribbon itself far from singular), which took the DOS to the dense analysis.
TOUCHING = models.zigzag_device(10, 2, disorder=1.0, clean_ends=1)
# (device, a first energy, later ones, T's tolerance: T keeps some eps |Sigma| of the pole,
# 1e8 eV 1e-9 eV from the touching point)
CASES = {"extremum inside the zone": (DEVICE, E0 + 2e-9, NEXT_TO, 1e-10),
         "touching point": (TOUCHING, 3e-8, [s * 1e-9 * f for s in (1, -1) for f in (1, 1.001)], 1e-8)}


def bordered_reference(device, energy, sigma):
    """(T, DOS per orbital) from numpy's dense inverse of the bordered system with the same
    self-energies: T = Tr[Gamma_0 G Gamma_1 G^H], the DOS Re diag(G Gamma G^H) / 2 pi on
    the side where the modes that meet are closed, -Im diag(G) / pi on the other."""
    n = len(device.h)
    a = (energy * np.eye(n) - device.h).astype(complex)
    x, y, s = [], [], []
    gamma = []
    for i, block in enumerate(sigma):
        end = np.asarray(device.ll_index[i][-1])
        a[np.ix_(end, end)] -= block.mat
        g = np.zeros((n, n), complex)
        g[np.ix_(end, end)] = 1j * (block.mat - block.mat.conj().T)
        gamma.append(g)
        if block.pole is None:
            continue
        for c, sc in enumerate(block.pole[2]):
            if sc > 0:  # (mat holds these parts: zS - H - Sigma0 takes them back)
                a[np.ix_(end, end)] += np.outer(block.pole[0][:, c], block.pole[1][:, c].conj()) / sc
            for into, cols in ((x, block.pole[0]), (y, block.pole[1])):
                v = np.zeros(n, complex)
                v[end] = cols[:, c]
                into.append(v)
            s.append(sc)
    assert s, "no pole: the case does not reach the route it is for"
    r = len(s)
    b = np.zeros((n + r, n + r), complex)
    b[:n, :n], b[:n, n:], b[n:, :n], b[n:, n:] = a, np.array(x).T, np.array(y).conj(), np.diag(s)
    g = np.linalg.inv(b)[:n, :n]
    t = np.trace(gamma[0] @ g @ gamma[1] @ g.conj().T).real
    closed = all(block.closed for block in sigma if block.branch_point is not None)
    dos = (np.einsum("ij,jk,ik->i", g, sum(gamma), g.conj()).real / (2 * np.pi) if closed
           else -np.diag(g).imag / np.pi)
    return t, dos


@pytest.mark.parametrize("case", list(CASES))
def test_next_to_a_pole_as_the_bordered_system(case):
    device, _, energies, t_rel = CASES[case]
    tp, ins = analysis(device)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # (nothing to state: the values are right to rounding)
        for energy in energies:
            sigma = ins.calculate_sigma(tp, 0, 0, energy, 0)
            assert any(block.pole is not None for block in sigma)
            t, dos = ins.calculate_transmission(tp, 0, 0, energy)[0], ins.calculate_dos(tp, 0, 0, energy)
            t_ref, dos_ref = bordered_reference(device, energy, sigma)
            assert t == pytest.approx(t_ref, rel=t_rel, abs=0)
            np.testing.assert_allclose(dos, dos_ref, rtol=0, atol=1e-10 * np.abs(dos_ref).max())


def counted_work(monkeypatch, tp):
    """A list that gets the name of every layered sweep of the device and of every dense
    solve (the dense route reads the work matrix whole: G.recover)."""
    hsd = tp.hsd
    return calls_noted(monkeypatch, [(hsd, n) for n in (
        "_end_layer_green_column", "abstract_sub_green_matrix", "_green_overlap_diagonal",
        "_keldysh_overlap_diagonal", "_lead_solve", "_ends_solve", "_lead_green_column", "calculate_eq_green_function",
        "calculate_ne_green_function")] + [(hsd.G, "recover")])


@pytest.mark.parametrize("case", list(CASES))
def test_later_energies_next_to_a_pole_take_a_few_layered_sweeps(monkeypatch, case):
    # Each T one sweep (G0's end-layer columns of its lead beside every lead's pole
    # columns), each DOS diag(G0 S) and a sweep for each side of the pole's columns (G0 X,
    # G0^H Y), on the closed side the leads' columns of G for G Gamma G^H too. The dense
    # analysis, which cost 30 .. 50 ordinary T and 70 .. 1,900 ordinary DOS on 840
    # orbitals, never.
    device, first, energies, _ = CASES[case]
    tp, ins = analysis(device)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ins.calculate_transmission(tp, 0, 0, first)
        ins.calculate_dos(tp, 0, 0, first)
        done = counted_work(monkeypatch, tp)
        for energy in energies:
            done.clear()
            ins.calculate_transmission(tp, 0, 0, energy)
            assert sorted(done) == ["_end_layer_green_column", "_ends_solve"]
            done.clear()
            ins.calculate_dos(tp, 0, 0, energy)
            assert not {"recover", "calculate_eq_green_function", "calculate_ne_green_function"} & set(done)
            assert done.count("_ends_solve") == 2 and done.count("_lead_green_column") in (0, 2)
            assert len(done) <= 7
