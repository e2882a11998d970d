"""Density matrices and Fermi levels of a k-point set (kovra.manybody.density)."""
import copy
import pickle
import types
from pathlib import Path

import numpy as np
import pytest
import scipy.linalg
import scipy.optimize

from kovra.manybody import density as density_module
from kovra.manybody.density import Density
from kovra.manybody.kobj import Kobj
from kovra.mpi import serial_comm
from kovra.units import Hartree


class FakeComm:
    """A communicator as one process of `size` sees it; its sums are counted, not done."""

    def __init__(self, rank=0, size=1):
        self.rank, self.size, self.sums = rank, size, 0

    def sum(self, a):
        self.sums += 1


def kpoints(nk, comm=serial_comm):
    return Kobj([1, 1, nk], np.eye(3), comm)


def make_density(ns=1, nk=1, n=4, ne=2.0, width=0.1, fermi=0.0, kobj=None):
    d = np.zeros((ns, nk, n, n), complex)
    return Density(d, d.copy(), d.copy(), kobj or kpoints(nk), fermi, ne, width)


def chain_hs(nk, cells=4, gap=0.0, t=-0.1, s=0.15, ns=1, spin_split=0.0, shift=0.5):
    """H(k) and S(k) of a periodic chain, `cells` sites per unit cell (Hartree).

    On-site energies alternate ±gap/2 (an insulator at half filling when gap > 0, a
    metal when gap = 0); nearest neighbours couple with hopping t and overlap s.
    """
    eps = np.array([gap / 2 if i % 2 == 0 else -gap / 2 for i in range(cells)])
    h0 = np.diag(eps) + t * (np.eye(cells, k=1) + np.eye(cells, k=-1))
    s0 = np.eye(cells) + s * (np.eye(cells, k=1) + np.eye(cells, k=-1))
    h1 = np.zeros((cells, cells))
    s1 = np.zeros((cells, cells))
    h1[cells - 1, 0] = t
    s1[cells - 1, 0] = s
    ks = 2 * np.pi * (np.arange(nk) + shift) / nk
    phase = np.exp(1j * ks)[:, None, None]
    h_k = h0 + h1 * phase + h1.T * phase.conj()
    s_k = s0 + s1 * phase + s1.T * phase.conj()
    h_sk = np.array([h_k + spin * spin_split for spin in range(ns)])
    return s_k, h_sk


def charge_of(eigenvalues, level, width, ns):
    """Electron count of a spectrum at a level, written out independently."""
    x = np.clip((eigenvalues - level) / width, -100, 100)
    return (3 - ns) * np.sum(1 / (1 + np.exp(x))) / eigenvalues.shape[1]


# --- construction and estimates -----------------------------------------------------

def test_construction_keeps_the_callers_objects():
    d, d0, dd = (np.zeros((2, 3, 5, 5), complex) for _ in range(3))
    kobj = kpoints(3)
    obj = Density(d, d0, dd, kobj, -0.2, 7, 0.05)
    assert (obj.ns, obj.nk, obj.N) == (2, 3, 5)
    assert obj.d_skmm is d and obj.d0_skmm is d0 and obj.dd_skmm is dd and obj.kobj is kobj
    assert obj.charge == obj.ne == 7 and obj.fermi == -0.2
    assert obj.ctol == pytest.approx(0.01)
    assert isinstance(make_density(width=1).ctol, float) and make_density(width=1).ctol == 4.0


@pytest.mark.parametrize("d_skmm, kwargs, error, match", [
    (np.zeros((2, 2)), {}, ValueError, "shape"),
    ([[1.0]], {}, TypeError, "array"),
    (np.zeros((3, 1, 2, 2)), {}, ValueError, "spin"),
    (np.zeros((1, 1, 2, 2)), {"ne": 4.5}, ValueError, r"outside \[0, 2N\]"),
    (np.zeros((1, 1, 2, 2)), {"ne": -0.1}, ValueError, r"outside \[0, 2N\]"),
    (np.zeros((1, 1, 2, 2)), {"width": 0.0}, ValueError, "width"),
    (np.zeros((1, 1, 2, 2)), {"width": np.nan}, ValueError, "width"),
    (np.zeros((1, 1, 2, 2)), {"fermi": np.inf}, ValueError, "fermi"),
])
def test_construction_refuses_bad_input(d_skmm, kwargs, error, match):
    args = dict(fermi=0.0, ne=1.0, width=0.1) | kwargs
    with pytest.raises(error, match=match):
        Density(d_skmm, d_skmm, d_skmm, kpoints(1), args["fermi"], args["ne"], args["width"])


@pytest.mark.parametrize("ns, nk, n, overhead, temporary", [(2, 4, 10, 2000, 880), (1, 1, 1, 3, 2)])
def test_estimate_memory(ns, nk, n, overhead, temporary):
    assert make_density(ns, nk, n, ne=0).estimate_memory() == {"overhead": overhead, "temporary": temporary}


def test_estimate_time_scales_with_this_process_share():
    assert make_density(nk=3, n=50, kobj=kpoints(3, FakeComm(3, 4))).estimate_time() == 0
    assert make_density(nk=3, n=50).estimate_time() > 0


def test_pickles_like_a_plain_class(monkeypatch):
    obj = make_density(ns=1, nk=2, n=3, ne=3.0, fermi=0.1)
    for clone in (pickle.loads(pickle.dumps(obj, 2)), copy.deepcopy(obj)):
        assert type(clone) is Density and vars(clone).keys() == vars(obj).keys()
        assert clone.fermi == 0.1 and np.array_equal(clone.d_skmm, obj.d_skmm)

    class Plain:
        pass
    plain = Plain()
    plain.__dict__.update(vars(obj))
    monkeypatch.setattr(density_module, "Density", Plain)
    Plain.__module__, Plain.__qualname__ = "kovra.manybody.density", "Density"
    data = pickle.dumps(plain, 2)
    monkeypatch.undo()
    loaded = pickle.loads(data)
    assert type(loaded) is Density and loaded.ne == 3.0
    assert loaded.get_charge(np.zeros((1, 2, 3)), 0.0)[1] == pytest.approx(3.0)


# --- diagonalisation ----------------------------------------------------------------

@pytest.mark.parametrize("ns, dtype", [(1, complex), (2, complex), (1, float), (2, float)])
def test_eigenpairs_agree_with_scipy(ns, dtype):
    rng = np.random.default_rng(7)
    nk, n = 3, 7
    h = rng.normal(size=(ns, nk, n, n)).astype(dtype)
    s = 0.1 * rng.normal(size=(nk, n, n)).astype(dtype) + 2 * np.eye(n)
    if dtype is complex:
        h += 1j * rng.normal(size=h.shape)
        s += 0.1j * rng.normal(size=s.shape)
    obj = make_density(ns, nk, n, ne=n)
    w, v = obj.diagonalize(s, h)
    assert w.shape == (ns, nk, n) and w.dtype == float and v.shape == (ns, nk, n, n) and v.dtype == complex
    for spin in range(ns):
        for k in range(nk):
            hh = (h[spin, k] + h[spin, k].conj().T) / 2
            sh = (s[k] + s[k].conj().T) / 2
            w_ref, v_ref = scipy.linalg.eigh(hh, sh)
            assert np.allclose(w[spin, k], w_ref, atol=1e-12)
            vk = v[spin, k]
            assert np.allclose(vk.conj().T @ sh @ vk, np.eye(n), atol=1e-12)
            assert np.allclose(hh @ vk, sh @ vk * w[spin, k], atol=1e-12)
            # Same eigenvectors up to a phase (the spectrum is not degenerate).
            assert np.allclose(np.abs(np.sum(vk.conj() * (sh @ v_ref), axis=0)), 1, atol=1e-10)


def test_only_hermitian_parts_count_and_state_is_untouched():
    rng = np.random.default_rng(3)
    n = 5
    h = rng.normal(size=(1, 2, n, n)) + 1j * rng.normal(size=(1, 2, n, n))
    anti = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    anti = anti - anti.conj().T
    s = np.broadcast_to(np.eye(n), (2, n, n))
    obj = make_density(nk=2, n=n, ne=3, fermi=0.3)
    before = dict(vars(obj))
    w1, v1 = obj.diagonalize(s, h)
    w2, _ = obj.diagonalize(s + anti, h + anti)
    assert np.allclose(w1, w2, atol=1e-12)
    assert np.allclose(w1[0, 1], np.linalg.eigvalsh((h[0, 1] + h[0, 1].conj().T) / 2))
    assert all(vars(obj)[key] is value for key, value in before.items())


def test_layouts_strides_and_unowned_kpoints():
    rng = np.random.default_rng(5)
    n, nk = 4, 3
    h = rng.normal(size=(1, nk, n, n))
    s = np.eye(n) + 0.05 * rng.normal(size=(nk, n, n))
    full = make_density(nk=nk, n=n, ne=2).diagonalize(s, h)
    # Fortran order, a strided view and extra axes of length one give the same pair.
    big = np.zeros((1, nk, 1, 2 * n, 2 * n))
    big[:, :, 0, ::2, ::2] = h
    for s_in, h_in in [(np.asfortranarray(s), np.asfortranarray(h)),
                       (s[:, None], big[:, :, :, ::2, ::2])]:
        w, v = make_density(nk=nk, n=n, ne=2).diagonalize(s_in, h_in)
        assert np.allclose(w, full[0], atol=1e-13) and np.allclose(v, full[1], atol=1e-13)
    # A process that owns k-point 1 only leaves the others zero.
    w, v = make_density(nk=nk, n=n, ne=2, kobj=kpoints(nk, FakeComm(1, 3))).diagonalize(s, h)
    assert np.allclose(w[0, 1], full[0][0, 1]) and not w[0, [0, 2]].any() and not v[0, [0, 2]].any()


@pytest.mark.parametrize("s_kmm, h_skmm, my_qi, error, match", [
    (np.eye(3)[None], np.zeros((1, 1, 3, 4)), [0], ValueError, "h_skmm: expected shape"),
    (np.eye(4)[None], np.zeros((1, 1, 3, 3)), [0], ValueError, "s_kmm: expected shape"),
    (np.eye(3)[None], np.zeros((2, 1, 3, 3)), [0], ValueError, "h_skmm: expected shape"),
    (np.diag([1.0, -1.0, 1.0])[None], np.zeros((1, 1, 3, 3)), [0], np.linalg.LinAlgError,
     r"s_kmm\[0\].*not positive definite"),
    (np.eye(3)[None], np.full((1, 1, 3, 3), np.nan), [0], ValueError, "not finite"),
    (np.eye(3)[None], np.zeros((1, 1, 3, 3)), [1], IndexError, "my_qi"),
    (np.eye(3)[None], np.zeros((1, 1, 3, 3), "f8,f8"), [0], TypeError, "h_skmm: expected a numeric array"),
    (np.zeros((1, 3, 3), "M8[s]"), np.zeros((1, 1, 3, 3)), [0], TypeError, "s_kmm: expected a numeric array"),
])
def test_diagonalize_refuses_bad_input(s_kmm, h_skmm, my_qi, error, match):
    obj = make_density(nk=1, n=3, ne=2, kobj=types.SimpleNamespace(nq=1, my_qi=my_qi, kpts_comm=serial_comm))
    with pytest.raises(error, match=match):
        obj.diagonalize(s_kmm, h_skmm)


# --- Fermi level from eigenvalues ---------------------------------------------------

def test_get_charge_closed_form():
    obj = make_density(n=2, ne=2)
    dcdf, charge = obj.get_charge(np.array([[[-1.0, 1.0]]]), 0.0)
    assert charge == pytest.approx(2.0) and dcdf == pytest.approx(1.8158e-3, rel=1e-4)
    # Every state far below the level: exactly full, exactly flat.
    assert obj.get_charge(np.array([[[-1.0, 1.0]]]), 50.0) == (0.0, 4.0)


@pytest.mark.parametrize("start, passes", [(0.0, 29), (-5.0, 31)])
def test_worked_search(start, passes):
    comm = FakeComm()
    obj = make_density(n=4, ne=2, width=0.1, fermi=start, kobj=kpoints(1, comm))
    spectrum = np.array([[[-2.0, -1.0, 1.0, 2.0]]])
    assert obj.guess_fermi_level(spectrum) == 1.5
    obj.find_fermi_level(spectrum)
    assert obj.fermi == pytest.approx(-1.4, abs=1e-12)
    assert obj.charge == pytest.approx(2.0310, abs=1e-4)
    # One sum evaluates the start, one each pass (alone, the agreement on the inputs'
    # failure takes none).
    assert comm.sums == 1 + passes


@pytest.mark.parametrize("ns, ne, nk, ind", [(1, 2, 1, 2), (1, 10, 4, 21), (2, 3, 1, 4), (1, 5, 3, 8)])
def test_guess_reads_positions_count_plus_one_and_two(ns, ne, nk, ind):
    n = 12
    obj = make_density(ns, nk, n, ne=ne)
    spectrum = np.random.default_rng(1).permutation(ns * nk * n).reshape(ns, nk, n).astype(float)
    assert obj.guess_fermi_level(spectrum) == ind + 0.5


@pytest.mark.parametrize("ne", [1, 2])
def test_guess_is_clamped_on_a_short_spectrum(ne):
    # A two-level system: positions count + 1 and count + 2 lie beyond the spectrum, the
    # guess falls between the two levels and the search succeeds.
    spectrum = np.array([[[-0.3, 0.5]]])
    obj = make_density(n=2, ne=ne, width=0.01, fermi=3.0)
    assert obj.guess_fermi_level(spectrum) == pytest.approx(0.1)
    obj.find_fermi_level(spectrum)
    assert abs(charge_of(spectrum, obj.fermi, 0.01, 1) - ne) <= obj.ctol
    assert make_density(n=1, ne=1).guess_fermi_level(np.array([[[0.25]]])) == 0.25
    # An electron count set later far beyond the spectrum still reads its top; an
    # infinite one is refused (its count has no integer value).
    obj.ne = 1e300
    assert obj.guess_fermi_level(spectrum) == pytest.approx(0.1)
    obj.ne = np.inf
    with pytest.raises(ValueError, match="ne"):
        obj.guess_fermi_level(spectrum)


def test_stored_level_within_tolerance_is_kept():
    comm = FakeComm()
    obj = make_density(n=4, ne=2, width=0.1, fermi=-1.5, kobj=kpoints(1, comm))
    spectrum = np.array([[[-2.0, -1.0, 1.0, 2.0]]])
    obj.find_fermi_level(spectrum)
    assert obj.fermi == -1.5 and comm.sums == 1
    assert obj.charge == pytest.approx(charge_of(spectrum, -1.5, 0.1, 1))


def test_zero_derivative_steps_one_electronvolt():
    # Far above both states the count is exactly 4 and flat: the first step, taken from
    # the guess -1.5 with the start's count, is one electronvolt down, and lands where
    # the count is 2.
    comm = FakeComm()
    obj = make_density(n=2, ne=2, width=0.01, fermi=10.0, kobj=kpoints(1, comm))
    spectrum = np.array([[[-2.0, -1.0]]])
    assert obj.get_charge(spectrum, 10.0) == (0.0, 4.0)
    comm.sums = 0
    obj.find_fermi_level(spectrum)
    assert obj.fermi == -1.5 - 1 / Hartree and comm.sums == 2


@pytest.mark.parametrize("ns, gap", [(1, 0.0), (2, 0.0), (1, 0.3)])
def test_fermi_level_agrees_with_brentq(ns, gap):
    nk, width = 6, 0.01
    s_k, h_sk = chain_hs(nk, cells=4, gap=gap, ns=ns, spin_split=0.02)
    ne = 3.3 if gap == 0 else 4.0
    obj = make_density(ns, nk, 4, ne=ne, width=width, fermi=0.7)
    obj.update_fermi_level(s_k, h_sk)
    spectrum = np.array([[scipy.linalg.eigh(h_sk[sp, k], s_k[k], eigvals_only=True) for k in range(nk)]
                         for sp in range(ns)])
    root = scipy.optimize.brentq(lambda mu: charge_of(spectrum, mu, width, ns) - ne,
                                 spectrum.min() - 1, spectrum.max() + 1, xtol=1e-14)
    assert abs(obj.charge - ne) <= obj.ctol
    assert obj.charge == pytest.approx(charge_of(spectrum, obj.fermi, width, ns), abs=1e-12)
    if gap == 0:   # a metal: the count is steep, so the tolerance pins the level
        slope = obj.get_charge(spectrum, root)[0]
        assert abs(obj.fermi - root) <= 1.5 * obj.ctol / slope
    else:          # an insulator: any level in the gap holds the electrons
        assert spectrum[:, :, 1].max() < obj.fermi < spectrum[:, :, 2].min()


def test_search_that_cannot_converge_raises():
    obj = make_density(n=2, ne=2, width=0.1, fermi=0.0)
    obj.ne = 5.0    # more electrons than the states hold
    with pytest.raises(RuntimeError, match="^Can not locate fermi level!$"):
        obj.find_fermi_level(np.array([[[-1.0, 1.0]]]))
    assert obj.fermi == 0.0 and obj.charge == 2


def test_update_fermi_level_keeps_the_density_matrices():
    s_k, h_sk = chain_hs(2)
    obj = make_density(nk=2, n=4, ne=4, width=0.01)
    d, dd = obj.d_skmm, obj.dd_skmm
    obj.update_fermi_level(s_k, h_sk)
    assert obj.d_skmm is d and obj.dd_skmm is dd and not d.any()


# --- density matrices ---------------------------------------------------------------

def test_occupations_at_and_far_from_the_level():
    obj = make_density(n=3, ne=2, width=0.01)
    e = np.array([[[-1.0, 0.0, 5.0]]]) + 0.2
    d = obj.estimate_density_matrix(e, np.eye(3, dtype=complex)[None, None], 0.2)
    assert np.diag(d[0, 0]).real.tolist() == [1.0, pytest.approx(0.5, rel=1e-15),
                                               pytest.approx(1 / (1 + np.exp(100)), rel=1e-12)]
    obj.d_skmm = d
    assert obj.get_charge_from_matrices(np.eye(3)[None]) == pytest.approx(3.0)


def test_density_matrix_ignores_eigenvector_phases():
    # Real eigenvectors (real update) and the same with random column phases (complex
    # update) give the same matrix, Hermitian, with D S D = D for occupations 0 or 1.
    s_k, h_sk = chain_hs(1, cells=6, gap=0.4, shift=0.0)
    h_sk, s_k = h_sk.real, s_k.real
    obj = make_density(nk=1, n=6, ne=6, width=1e-3)
    w, v = obj.diagonalize(s_k, h_sk)
    assert not v.imag.any()
    phases = np.exp(2j * np.pi * np.random.default_rng(2).random(6))
    d_real = obj.estimate_density_matrix(w, v, 0.0)
    d_phase = obj.estimate_density_matrix(w, v * phases, 0.0)
    d_float = obj.estimate_density_matrix(w, v.real, 0.0)
    assert np.allclose(d_real, d_phase, atol=1e-14) and np.array_equal(d_real, d_float)
    assert np.array_equal(d_phase[0, 0], d_phase[0, 0].conj().T)
    dk = d_real[0, 0]
    assert np.allclose(dk @ s_k[0] @ dk, dk, atol=1e-12)


@pytest.mark.parametrize("ns", [1, 2])
def test_update_of_an_insulator(ns):
    nk, cells = 5, 6
    s_k, h_sk = chain_hs(nk, cells=cells, gap=0.5, ns=ns)
    ne = cells              # half filling: the lower band is full
    obj = make_density(ns, nk, cells, ne=ne, width=1e-3, fermi=0.4)
    d0 = obj.d0_skmm
    obj.update(s_k, h_sk)
    assert abs(obj.charge - ne) <= obj.ctol
    assert obj.get_charge_from_matrices(s_k) == pytest.approx(obj.charge, abs=1e-10)
    for spin in range(ns):
        for k in range(nk):
            d = obj.d_skmm[spin, k]
            assert np.allclose(d, d.conj().T, atol=1e-14)
            # Occupations are 0 or 1 up to what the charge tolerance leaves (the level
            # may stop near a band edge, leaking the same way at every k-point).
            assert np.allclose(d @ s_k[k] @ d, d, atol=nk * obj.ctol)
            assert np.trace(d @ s_k[k]).real == pytest.approx(cells / 2, abs=nk * obj.ctol)
    assert obj.d0_skmm is d0 and np.array_equal(obj.dd_skmm, obj.d_skmm - d0)
    assert not np.shares_memory(obj.dd_skmm, obj.d_skmm)


def test_update_of_a_metal_matches_the_charge():
    s_k, h_sk = chain_hs(8, cells=4)
    obj = make_density(1, 8, 4, ne=3.1, width=0.02)
    passed = obj.d_skmm
    obj.update(s_k, h_sk)
    assert not passed.any() and obj.d_skmm is not passed
    assert obj.get_charge_from_matrices(s_k) == pytest.approx(obj.charge, abs=1e-10)
    assert abs(obj.charge - 3.1) <= obj.ctol


@pytest.mark.parametrize("d_type, s_type", [(float, float), (float, complex), (complex, float),
                                            (complex, complex)])
def test_charge_from_matrices_is_re_trace(d_type, s_type):
    rng = np.random.default_rng(11)
    d = rng.normal(size=(2, 3, 4, 4)).astype(d_type)
    s = rng.normal(size=(3, 4, 4)).astype(s_type)
    if d_type is complex:
        d += 1j * rng.normal(size=d.shape)
    if s_type is complex:
        s += 1j * rng.normal(size=s.shape)
    obj = make_density(2, 3, 4, ne=1)
    obj.d_skmm = d
    expected = sum(np.trace(d[sp, k] @ s[k]).real for sp in range(2) for k in range(3)) / 3
    assert obj.get_charge_from_matrices(s) == pytest.approx(expected, rel=1e-12)


class GreenSum:
    def __init__(self, g):
        self.G_skmm = g


class Weights:
    def __init__(self, coefficient, comm):
        self.G2D_coff = coefficient
        self.E_comm = comm


class Doubling:
    """An energy communicator of two identical processes that returns the total."""

    def sum(self, a):
        return 2 * a


@pytest.mark.parametrize("comm, factor", [(Doubling(), 2), (serial_comm, 1)])
def test_update_with_green_function_leaves_callers_arrays(comm, factor):
    rng = np.random.default_rng(4)
    g = rng.normal(size=(1, 3, 2, 4, 4)) + 1j * rng.normal(size=(1, 3, 2, 4, 4))
    ref = rng.normal(size=(1, 2, 4, 4)) + 0j
    obj = Density(ref, ref, ref.copy(), kpoints(2), 0.0, 2.0, 0.1)   # d_skmm is d0_skmm
    kept = ref.copy()
    obj.update_with_green_function(GreenSum(g), Weights(0.5j, comm))
    assert np.array_equal(ref, kept)
    assert np.allclose(obj.d_skmm, 0.5j * factor * g.sum(axis=1))
    assert np.allclose(obj.dd_skmm, obj.d_skmm - ref)
    assert obj.fermi == 0.0 and obj.charge == 2.0


def test_update_with_green_function_refuses_a_wrong_shape():
    obj = make_density(1, 2, 4, ne=2)
    d = obj.d_skmm
    with pytest.raises(ValueError, match="shape"):
        obj.update_with_green_function(GreenSum(np.ones((1, 3, 2, 4, 5))), Weights(1.0, Doubling()))
    assert obj.d_skmm is d


# --- Fermi level from a density of states ------------------------------------------

GRID = np.array([-2.0, -1.0, 0.0, 1.0, 2.0])


def test_charge_by_dos_closed_form_and_extremes():
    obj = make_density(ne=2, width=0.1)
    dcdf, charge = obj.get_charge_by_DOS(np.array([1.0, 1.0]), np.array([-1.0, 1.0]), 0.0)
    assert charge == pytest.approx(2.0) and dcdf == pytest.approx(1.8158e-3, rel=1e-4)
    with np.errstate(all="raise"):
        assert obj.get_charge_by_DOS(np.ones(5), GRID, 1e6) == (0.0, 10.0)
        assert obj.get_charge_by_DOS(np.ones(5), GRID, -1e6) == (0.0, 0.0)


def test_worked_dos_search():
    obj = make_density(ne=2, width=0.1, fermi=0.0)
    obj.find_fermi_level_by_DOS(np.array([0.0, 1, 1, 1, 0])[None, :, None], GRID)
    assert obj.fermi == pytest.approx(-0.4, abs=1e-12)
    assert obj.charge == pytest.approx(2.0310, abs=1e-4)


def test_dos_search_within_tolerance_writes_nothing():
    obj = make_density(ne=2, width=0.1, fermi=-0.41)
    obj.find_fermi_level_by_DOS(np.array([0.0, 1, 1, 1, 0])[None, :, None], GRID)
    assert obj.fermi == -0.41 and obj.charge == 2


def test_dos_zero_derivative_steps_one_electronvolt():
    # No states within 745 widths above the level or 37 below it: every occupation is
    # exactly 0 or 1, the count is flat, and the step is one electronvolt down.
    grid = np.linspace(-1, 1, 2001)
    dos = np.where((grid > -0.03) & (grid < 0.02), 0.0, 0.01)
    obj = make_density(ne=2, width=2e-5, fermi=0.0)
    assert obj.get_charge_by_DOS(dos, grid, 0.0)[0] == 0.0
    target = obj.get_charge_by_DOS(dos, grid, -1 / Hartree)[1]
    obj.ne = target
    obj.find_fermi_level_by_DOS(dos[None, :, None], grid)
    assert obj.fermi == -1 / Hartree and obj.charge == target


def test_gap_move_stores_the_count_at_the_new_level():
    # A band below and one above a gap; the first step lands in the gap and moves to
    # its middle, where the count is the full lower band.
    grid = np.linspace(-1, 1, 21)
    dos = np.where(np.abs(grid) <= 0.35, 0.0, 0.1)
    lower = dos[grid < 0].sum() * 2
    obj = make_density(ne=lower, width=0.02, fermi=-0.42)
    obj.find_fermi_level_by_DOS(dos[None, :, None], grid)
    assert obj.fermi == pytest.approx(0.0, abs=1e-12)
    assert obj.charge == obj.get_charge_by_DOS(dos, grid, obj.fermi)[1]
    assert abs(obj.charge - lower) <= obj.ctol


def test_dos_search_crosses_a_wide_gap():
    # The target lies inside the upper band: steps from the lower band cross a gap wider
    # than two widths (the middle of the gap does not hold the electrons, so the level
    # is not sent back there) and end in the upper band.
    grid = np.linspace(-1, 1, 21)
    dos = np.where(np.abs(grid) <= 0.35, 0.0, 0.1)
    ne = dos[grid < 0].sum() * 2 + 0.05
    obj = make_density(ne=ne, width=0.02, fermi=-0.5)
    obj.find_fermi_level_by_DOS(dos[None, :, None], grid)
    assert abs(obj.charge - ne) <= obj.ctol and obj.fermi > 0.35
    assert obj.charge == obj.get_charge_by_DOS(dos, grid, obj.fermi)[1]


def test_dos_search_from_below_every_state():
    # The first trial levels lie where the curve is empty down to the end of the grid:
    # there is no gap to move to, and the steps go on up into the band.
    grid = np.linspace(-1, 1, 41)
    dos = np.where(grid > -0.3, 0.1, 0.0)
    obj = make_density(ne=1.0, width=0.05, fermi=-0.9)
    obj.find_fermi_level_by_DOS(dos[None, :, None], grid)
    assert abs(obj.charge - 1.0) <= obj.ctol and obj.fermi > -0.3


def test_dos_search_that_cannot_converge_raises():
    grid = np.linspace(-1, 1, 201)
    obj = make_density(ne=2, width=1e-4, fermi=-0.5)
    obj.ne = 500.0    # more electrons than the curve holds: every step goes up by one width
    with pytest.raises(RuntimeError, match="^can not locate fermi level!$"):
        obj.find_fermi_level_by_DOS(np.ones((1, 201, 1)), grid)
    assert obj.fermi == pytest.approx(-0.5 + 1e-4 * 10000, abs=1e-9)


def test_dos_search_refuses_a_level_outside_the_grid():
    obj = make_density(ne=3.9, width=0.1, fermi=1.95)
    with pytest.raises(ValueError, match="out of energy window"):
        obj.find_fermi_level_by_DOS(np.array([0.0, 0, 0, 1, 1])[None, :, None], GRID)
    assert obj.fermi == 1.95


@pytest.mark.parametrize("curve, level, edges", [
    ([1, 1, 0, 0, 1], 0.5, (-1.0, 2.0)),
    ([1, 1, 0, 0, 1], 0.0, (-1.0, 2.0)),
    ([1, 0, 0, 1, 1], 1.0, (1.0, 1.0)),
    ([1, 0, 0, 0, 1], -1.0, (-2.0, 2.0)),
])
def test_find_gap(curve, level, edges):
    assert make_density().find_gap(GRID, np.array(curve, float), level) == edges


@pytest.mark.parametrize("curve, level, match", [
    ([1, 1, 0, 0, 1], 2.5, r"^Fermi level 2\.500000 is out of energy window \[-2\.000000, 2\.000000\]$"),
    ([1, 1, 0, 0, 1], -2.1, "out of energy window"),
    ([0, 0, 0, 1, 1], 0.5, r"^no states at or below Fermi level 0\.500000 in energy window"),
    ([1, 1, 0, 0, 0], 0.5, "no states at or above"),
])
def test_find_gap_bounds_its_walks(curve, level, match):
    with pytest.raises(RuntimeError, match=match):
        make_density().find_gap(GRID, np.array(curve, float), level)


@pytest.mark.parametrize("curve, scale", [([1, 0, 1, 1, 0], (-2.0, 1.0)), ([0, 0, 0.5, 0, 0], (0.0, 0.0)),
                                          ([0.03, 0.05, 0, 0, 0.045], (-1.0, 2.0))])
def test_find_energy_scale(curve, scale):
    assert make_density(width=0.1).find_energy_scale(np.array(curve, float), GRID) == scale


def test_find_energy_scale_of_an_empty_curve():
    with pytest.raises(ValueError, match="below ctol"):
        make_density(width=0.1).find_energy_scale(np.zeros(5), GRID)


@pytest.mark.parametrize("call, match", [
    (lambda o: o.find_fermi_level_by_DOS(np.ones((1, 4, 1)), GRID), "last axis"),
    (lambda o: o.find_fermi_level_by_DOS(np.ones((5, 1)), GRID), "three axes"),
    (lambda o: o.get_charge_by_DOS(np.ones(5), GRID[::-1], 0.0), "ascending"),
    (lambda o: o.find_gap(GRID, np.full(5, np.nan), 0.0), "finite"),
])
def test_dos_routes_refuse_bad_input(call, match):
    with pytest.raises(ValueError, match=match):
        call(make_density())


def test_dos_route_agrees_with_eigenvalue_route():
    nk, width = 200, 0.005
    s_k, h_sk = chain_hs(nk, cells=4)
    obj = make_density(1, nk, 4, ne=3.4, width=width, fermi=0.0)
    w, _ = obj.diagonalize(s_k, h_sk)
    obj.find_fermi_level(w)
    by_eigenvalues = obj.fermi
    # The spectrum binned on a grid, every state weighing 1/nk, shared between the two
    # nearest grid energies in proportion to its distance from each.
    grid = np.linspace(w.min() - 0.02, w.max() + 0.02, 301)
    spacing = grid[1] - grid[0]
    position = (w.ravel() - grid[0]) / spacing
    below = np.floor(position).astype(int)
    dos = np.zeros_like(grid)
    np.add.at(dos, below, (below + 1 - position) / nk)
    np.add.at(dos, below + 1, (position - below) / nk)
    obj.fermi = 0.0
    obj.find_fermi_level_by_DOS(dos[None, :, None], grid)
    assert abs(obj.fermi - by_eigenvalues) <= spacing + width


# --- processes ----------------------------------------------------------------------

@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", [2, 3])
def test_split_kpoints_give_the_same_results(nprocs):
    from mpirun import run_mpi
    run_mpi("""
        import numpy as np
        from kovra.mpi import world, serial_comm
        from kovra.manybody.density import Density
        from kovra.manybody.kobj import Kobj
        from test_density import chain_hs

        assert world.size == NPROCS
        nk, n = 5, 4
        s_k, h_sk = chain_hs(nk, cells=n, ns=2, spin_split=0.03)
        def run(kobj):
            d = np.zeros((2, nk, n, n), complex)
            obj = Density(d, d.copy(), d.copy(), kobj, 0.3, 3.7, 0.02)
            pair = obj.diagonalize(s_k, h_sk)
            obj.update(s_k, h_sk)
            return obj, pair, obj.get_charge_from_matrices(s_k)
        split = run(Kobj([1, 1, nk], np.eye(3), world))
        alone = run(Kobj([1, 1, nk], np.eye(3), serial_comm))
        assert split[0].kobj.nq < nk
        assert split[0].fermi == alone[0].fermi and split[0].charge == alone[0].charge
        assert np.allclose(split[0].d_skmm, alone[0].d_skmm, atol=1e-14, rtol=0)
        assert np.array_equal(split[1][0], alone[1][0]) and np.array_equal(split[1][1], alone[1][1])
        assert split[2] == alone[2]

        # An overlap that fails on one process only: every process raises, none hangs.
        bad = s_k.copy()
        bad[nk - 1] = -np.eye(n)
        try:
            split[0].update(bad, h_sk)
        except np.linalg.LinAlgError as error:
            # the owner of k-point 4 raises its own error, the others name it and its text
            owner = nk - 1 in split[0].kobj.my_qi
            assert str(error).startswith("diagonalize failed on process ") != owner, str(error)
            assert "s_kmm[4]" in str(error), str(error)
        else:
            raise AssertionError("no error")
        assert split[0].fermi == alone[0].fermi
    """.replace("NPROCS", str(nprocs)), nprocs=nprocs, cwd=Path(__file__).parent)
