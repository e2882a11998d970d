import importlib
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest


class OnePointKobj:
    """All grid points at zero except an extra point 120 = (-d, 0, 0), where the "plus"
    map sends the pair (0, 0): the check meets the difference d exactly once."""

    def __init__(self, kpts, cell, comm, d=0.0, other=lambda i, j: 0):
        assert list(kpts) == [5, 4, 6] and np.shape(cell) == (3, 3)
        self.k_points = np.zeros((121, 3))
        self.k_points[120, 0] = -d
        self.other = other

    def get_kq_ind(self, i, j, mode):
        return 120 if (i, j, mode) == (0, 0, "plus") else self.other(i, j)


@pytest.fixture
def import_qshift(monkeypatch):
    """Import the check afresh against a stand-in k-point class."""
    def run(**kobj_args):
        fake = types.ModuleType("kovra.manybody.kobj")
        fake.Kobj = lambda kpts, cell, comm: OnePointKobj(kpts, cell, comm, **kobj_args)
        monkeypatch.setitem(sys.modules, "kovra.manybody.kobj", fake)
        monkeypatch.delitem(sys.modules, "kovra.samples.qshift", raising=False)
        return importlib.import_module("kovra.samples.qshift")
    yield run
    sys.modules.pop("kovra.samples.qshift", None)


def test_import_checks_the_stand_in_grid_and_keeps_the_last_pair():
    sys.modules.pop("kovra.samples.qshift", None)
    import kovra.samples.qshift as qs
    ko = qs.KK
    assert qs.kpts == [5, 4, 6] and qs.nk == 120 and qs.tol == 1e-4
    assert (qs.i, qs.j) == (119, 119)
    np.testing.assert_array_equal(qs.kpq, ko.k_points[119] * 2)
    np.testing.assert_array_equal(qs.kmq, np.zeros(3))
    assert qs.kpqi == ko.get_kq_ind(119, 119, "plus")
    assert qs.kmqi == ko.get_kq_ind(119, 119, "minus")


@pytest.mark.parametrize("d, passes", [
    (0.0, True), (1.0, True), (-1.0, True), (5e-5, True), (-1e-16, True),
    (1e-4, False), (0.5, False), (np.nan, False), (np.inf, False),
])
def test_difference_must_lie_within_tol_of_an_integer(import_qshift, d, passes):
    if passes:
        import_qshift(d=d)
    else:
        with pytest.raises(AssertionError) as info:
            import_qshift(d=d)
        assert str(info.value) == ""


@pytest.mark.parametrize("d", [-1e-12, 2.0 - 2e-16, -3e-5])
def test_difference_a_hair_below_an_integer_passes(import_qshift, d):
    # A correct map whose points come out of float arithmetic can leave the difference
    # just below an integer; it names the same point and must not fail the check.
    import_qshift(d=d)


class MultipliedGridKobj:
    """A correct map on the grid n / N with the points computed as n * (1 / N): for
    N = 5, k_1 - k_3 - k_3 comes out as -1.0000000000000002, a hair below -1."""

    def __init__(self, kpts, cell, comm):
        self.N_c = np.array(kpts)
        n_kc = np.indices(kpts).reshape(3, -1).T
        self.k_points = n_kc * (1.0 / self.N_c)
        self.n_kc = n_kc

    def get_kq_ind(self, i, j, mode):
        n = (self.n_kc[i] + (1 if mode == "plus" else -1) * self.n_kc[j]) % self.N_c
        return int(np.ravel_multi_index(n, self.N_c))


def test_correct_map_on_a_grid_built_by_multiplication_passes(monkeypatch):
    fake = types.ModuleType("kovra.manybody.kobj")
    fake.Kobj = MultipliedGridKobj
    monkeypatch.setitem(sys.modules, "kovra.manybody.kobj", fake)
    monkeypatch.delitem(sys.modules, "kovra.samples.qshift", raising=False)
    try:
        qs = importlib.import_module("kovra.samples.qshift")
    finally:
        sys.modules.pop("kovra.samples.qshift", None)
    k = qs.KK.k_points
    assert k[24, 0] - 2 * k[72, 0] < -1           # the pair the one-sided test would fail


def test_wrong_map_fails_at_its_first_pair(import_qshift):
    calls = []

    def wrong(i, j):
        calls.append((i, j))
        return 120          # the point (-0.5, 0, 0) is nobody's sum or difference here
    with pytest.raises(AssertionError):
        import_qshift(d=0.5, other=wrong)
    # Both indices of the first pair are asked for; its "plus" comparison ends the run.
    assert calls == [(0, 0)]


def test_assertions_off_skips_the_comparisons():
    code = """
        import sys, types
        import numpy as np
        import kovra.manybody
        class Kobj:
            def __init__(self, kpts, cell, comm):
                self.k_points = np.full((120, 3), 0.5) * (np.arange(120) % 2)[:, None]
            def get_kq_ind(self, i, j, mode):
                return 1
        fake = types.ModuleType("kovra.manybody.kobj")
        fake.Kobj = Kobj
        sys.modules["kovra.manybody.kobj"] = fake
        import kovra.samples.qshift as qs
        assert (qs.kpqi, qs.kmqi) == (1, 1)
    """
    argv = [sys.executable, "-O", "-c", textwrap.dedent(code)]
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
