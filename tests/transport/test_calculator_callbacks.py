"""The calculator's answers to the analysis: the Green's function call-back `calgfunc`,
the Fermi factors, magnetic moments, the total energy, forces and the momentum matrices.

References: dense inverses with the chain's closed-form self-energy, central differences
of the energy, the Bloch velocity of a chain.
"""
import numpy as np
import pytest
from ase.units import Bohr, Hartree

import models
from calculator_cases import TIGHT, chain_atoms, spin_model
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

make = models.transport


# ----------------------------------------------------------------------------- call-backs

def dense_green(device, z, bias=(0.0, 0.0), tp=None):
    """G(z) of the device by a dense inverse, closed-form chain self-energies shifted by
    the bias, H with the bias potential that `tp` uses."""
    h = tp.biased_hamiltonian(0, 0) if tp is not None else device.h
    g_inv = z * device.s - h
    for i, lead in enumerate(device.leads):
        o = device.layer_index(i, device.n_layers)
        sig = models.chain_self_energy(z - bias[i], lead.h00[0, 0], lead.h01[0, 0], lead.s01[0, 0])
        g_inv[np.ix_(o, o)] -= sig
    return np.linalg.inv(g_inv)


def test_calgfunc_is_the_dense_diagonal_times_the_path_factor():
    d = models.impurity_chain(delta=0.4, n_layers=2)
    tp = make(d, kt=0.05, lead_fermi=[0.1, 0.3])
    z = 0.2 + 0.3j
    (g,), ses = tp.calgfunc(z, "eqInt", "new")
    ref = np.diag(np.diag(dense_green(d, z)))
    f = 1 / (1 + np.exp((z - 0.1) / 0.05))
    assert g.nnz == len(ref)  # the diagonal alone is held
    np.testing.assert_allclose(g.toarray(), ref * f, atol=1e-10)
    (g6,), _ = tp.calgfunc(z, "locInt", "new")
    f = 1 / (1 + np.exp((z - 0.3) / 0.05)) - 1 / (1 + np.exp((z - 0.1) / 0.05))
    np.testing.assert_allclose(g6.toarray(), ref * f, atol=1e-10)
    assert len(ses) == 1 and len(ses[0]) == 2
    with pytest.raises(ValueError, match="path type"):
        tp.calgfunc(z, "neInt", "new")


def test_calgfunc_sums_over_local_pairs():
    model = spin_model()
    tp = Transport(model, txt=None, kt=0.1)
    z = -0.3 + 0.2j
    (g,), ses = tp.calgfunc(z, "eqInt", "new")
    assert len(ses) == 4
    total = np.zeros(model.nb, complex)
    for s in range(2):
        for k in range(2):
            g_inv = z * model.s[k] - model.h[s, k]
            for i, lead in enumerate(model.leads):
                o = model.ll_index[i][-1]
                g_inv[np.ix_(o, o)] -= models.chain_self_energy(z, 0.0, -1.0)
            total += np.diag(np.linalg.inv(g_inv))
    np.testing.assert_allclose(g.diagonal(), total * tp._fermi(z, 0.0), atol=1e-10)


def test_fermi_factors():
    d = models.uniform_chain()
    tp = make(d, kt=0.02, lead_fermi=[0.1, -0.2], bias=[0.1, 0.0])
    for i, mu in enumerate((0.2, -0.2)):
        occ, vir = tp.get_fermi_factors(mu + 0.5j)
        assert occ[i] == pytest.approx(0.5) and vir[i] == pytest.approx(0.5)
    with np.errstate(over="raise"):
        occ, vir = tp.get_fermi_factors(1e4 * 0.02 + 0.2)
        assert occ == [0.0, 0.0] and vir == [1.0, 1.0]
        occ, _ = tp.get_fermi_factors(-1e4 * 0.02)
        assert occ == [1.0, 1.0]
    assert all(isinstance(x, float) for x in occ)


# ----------------------------------------------------------------------------- moments, energy, forces, momentum

def test_magnetic_moments_sum_to_magmom():
    tp = Transport(spin_model(split=0.5), txt=None, kt=0.05)
    m = tp.get_magnetic_moments()
    assert m.shape == (len(tp.atoms),)
    assert abs(m).max() > 1e-3
    assert tp.occupations.magmom == pytest.approx(m.sum())
    # the magnetic site carries most of it
    assert np.argmax(np.abs(m)) == tp.model.ll_index[0][0][0]
    tp1 = make(models.impurity_chain(), kt=0.05)
    assert not tp1.get_magnetic_moments().any()


def test_total_energy_is_trace_of_dh():
    d = models.molecule_device(n_layers=1)
    tp = make(d, kt=0.05)
    dm = tp.hsd.D[0][0].recover()
    assert tp.guess_total_energy() == pytest.approx(np.trace(dm @ d.h).real)


def test_forces_vanish_for_a_model_without_positions():
    tp = make(models.molecule_device(n_layers=1), kt=0.05)
    f = tp.calculate_force()
    assert f.shape == (len(tp.atoms), 3) and not f.any()


def test_forces_are_mirror_antisymmetric():
    # a mirror-symmetric molecule, compressed towards its centre
    atoms, pl, cells, mol = chain_atoms(n_mol=3, wiggle=np.r_[0, 0, 0.2, 0, -0.2, 0, 0])
    tp = Transport(pl_atoms=pl, pl_cells=cells, mol_atoms=mol, kt=0.1, txt=None)
    atoms.calc = tp
    f = tp.calculate_force()
    assert np.abs(f[mol, 2]).max() > 1e-4
    np.testing.assert_allclose(f[mol[0]], -f[mol[-1]] * [-1, -1, 1], atol=1e-7)
    assert abs(f[mol[1], 2]) < 1e-7
    assert not f[pl[0]].any() and not f[pl[1]].any()
    # a central difference of the energy with re-integrated densities agrees
    e = []
    for sign in (1, -1):
        moved = atoms.copy()
        moved.positions[mol[0], 2] += sign * 1e-3
        t2 = Transport(pl_atoms=pl, pl_cells=cells, mol_atoms=mol, kt=0.1, txt=None, contour=TIGHT)
        moved.calc = t2
        e.append(t2.guess_total_energy())
    f_ref = -(e[0] - e[1]) / 2e-3 * Bohr / Hartree
    assert f[mol[0], 2] == pytest.approx(f_ref, rel=2e-2, abs=1e-5)


def test_momentum_matrices():
    t, a = -1.0, 2.0
    d = models.uniform_chain(t=t, n_central=4, n_layers=2)
    geometry = TBModel.from_device(d).geometry
    z = geometry.atoms.positions[:, 2]
    geometry.atoms.positions[:, 2] = a * np.argsort(np.argsort(z))  # the sites a apart, in their order
    tp = Transport(TBModel.from_device(d, geometry=geometry), txt=None, kt=0.1)
    for flag in ("Px", "Py", "Pz"):
        p = getattr(tp.PM, flag)[0].recover()
        np.testing.assert_allclose(p, p.conj().T, atol=1e-14)
    pz = tp.PM.Pz[0].recover()
    # a Bloch vector along the chain's line: <P_z> = dE/dk in atomic units
    z = geometry.orbital_positions[:, 2] / Bohr
    order = np.argsort(z)
    sites = order[1:-1]  # keep away from the ends of the finite device
    for ka in (0.3, 1.1, 2.5):
        k = ka / (a / Bohr)
        c = np.zeros(len(z), complex)
        c[sites] = np.exp(1j * k * z[sites])
        inner = order[2:-2]
        # one term per bond between two sites of the vector: the bulk expectation per site
        value = (c.conj() @ pz @ c).real / (len(sites) - 1)
        de_dk = -2 * (t / Hartree) * (a / Bohr) * np.sin(ka)
        assert value == pytest.approx(de_dk, rel=1e-10)
        assert len(inner) > 0
