import copy
import itertools
import pickle

import numpy as np
import pytest

import kovra.transport.contour as contour_module
from kovra.transport.contour import Contour, EnergyNode, Path

from contour_devices import ContainerCalculator, DeviceCalculator, SimplePoles, chain_device
from models import molecule_device

M = 7  # default maxdepth


class FakeComm:
    """Rank and size of one process of a larger job, for the shares that need no message."""

    def __init__(self, rank, size):
        self.rank, self.size = rank, size


def zone_ends(path, zone, depth):
    """Energies of samples 1 and 7 of a zone."""
    m = path.maxdepth
    base = zone * 10 ** (m - depth)
    return (path.get_energy(path.get_flags(base + 1, True)[1:]),
            path.get_energy(path.get_flags(base + 7, True)[1:]))


def zone_rule(path, zone, depth):
    """Energies and (Lobatto, Kronrod) weights of the seven samples of a zone."""
    base = zone * 10 ** (path.maxdepth - depth)
    flags = [path.get_flags(base + s, True) for s in range(1, 8)]
    energies = np.array([path.get_energy(f[1:]) for f in flags])
    weights = np.array([path.get_weight(f) for f in flags])
    return energies, weights[:, 0], weights[:, 1]


# --- quadrature -------------------------------------------------------------------------

@pytest.mark.parametrize("zone, depth", [(2, 0), (231, 2), (2312312, 6)])
@pytest.mark.parametrize("rule, exact_to", [(1, 5), (2, 9)])
def test_zone_rules_integrate_polynomials_to_their_degree(zone, depth, rule, exact_to):
    path = Path(-1.5 + 0.2j, 0.7 + 2.1j, 2)
    energies, lobatto, kronrod = zone_rule(path, zone, depth)
    w = lobatto if rule == 1 else kronrod
    a, b = zone_ends(path, zone, depth)
    centre = (a + b) / 2
    for k in range(exact_to + 2):
        exact = ((b - centre) ** (k + 1) - (a - centre) ** (k + 1)) / (k + 1)
        err = abs(np.sum(w * (energies - centre) ** k) - exact) / (abs(b - a) / 2) ** (k + 1)
        if k <= exact_to:
            assert err < 1e-12, (k, err)
        else:
            assert err > 1e-6, (k, err)


def test_children_tile_their_parent():
    path = Path(-700.0, -700 + 10.6j, 1)
    for zone, depth in [(1, 0), (13, 1), (1321, 3)]:
        parent = zone_rule(path, zone, depth)[0]
        for m in (1, 2, 3):
            a, b = zone_ends(path, 10 * zone + m, depth + 1)
            assert a == pytest.approx(parent[2 * m - 2], abs=1e-10)
            assert b == pytest.approx(parent[2 * m], abs=1e-10)


def test_linear_weights_integrate_cubics():
    c = Contour(0.1, [0.0], [0.0])
    c.paths = [Path(-1.3, 2.1, 5, type="linear", int_step=0.1)]
    _, x, w = c.distribute_nodes(0)
    x = x.real
    assert w.sum() == pytest.approx(3.4)
    for k in range(5):
        exact = (2.1 ** (k + 1) - (-1.3) ** (k + 1)) / (k + 1)
        err = abs(np.sum(w * x ** k) - exact)
        assert (err < 1e-12) if k <= 3 else (err > 1e-8), (k, err)


# --- node ids -----------------------------------------------------------------------------

def gaussian_ids(path, depth):
    """Every node id of the zones of `path` down to `depth`, with the zone's depth."""
    out = [(nid, 0) for nid in path.get_ends_nids()]
    zones = [path.index]
    for d in range(depth + 1):
        out += [(nid, d) for z in zones for nid in path.get_new_nids(z, d)]
        zones = [10 * z + c for z in zones for c in (1, 2, 3)]
    return out


def adaptive_linear(ne, index=5):
    path = Path(-0.3 + 0.01j, 0.4 + 0.01j, index, type="linear", int_step=0.7 / (ne - 1))
    assert path.ne == ne
    return path


@pytest.mark.parametrize("maxdepth, depth", [(1, 0), (3, 2), (7, 3), (17, 2)])
def test_gaussian_ids_round_trip(maxdepth, depth):
    path = Path(-20.0 + 1j, 3.0 + 0.5j, 3, maxdepth)
    ids = gaussian_ids(path, depth)
    assert len({nid for nid, _ in ids}) == len(ids)
    for nid, d in ids:
        flags = path.get_flags(nid, True)
        assert path.tonid(flags) == nid
        assert flags[0] == 3 and len(flags) == maxdepth + 1
        levels, sample = flags[1:-1], flags[-1]
        assert np.all(levels[:d] > 0) and np.all(levels[d:] == 0)
        assert 1 <= sample <= 7
        t = (path.get_energy(flags[1:]) - path.begin) / (path.end - path.begin)
        assert abs(t.imag) < 1e-12 and -1e-12 <= t.real <= 1 + 1e-12


@pytest.mark.parametrize("ne", [6, 10, 99, 100, 201, 1000])
def test_linear_ids_round_trip(ne):
    path = adaptive_linear(ne)
    ids = path.get_new_nids(5, 0)
    assert ids[0] == 5 * 10 ** len(str(ne)) + 1 and len(ids) == ne
    expected = np.linspace(path.begin, path.end, ne)
    for n, nid in enumerate(ids, start=1):
        flags = path.get_flags(nid, True)
        assert flags[0] == 5 and path.tonid(flags) == nid
        assert path.tonid(flags[1:]) == n
        assert path.get_energy(flags[1:]) == expected[n - 1]


def test_linear_path_of_ten_points_keeps_its_ids_on_its_path():
    path = adaptive_linear(10)
    ids = path.get_new_nids(5, 0)
    assert ids == list(range(501, 511))
    assert all(nid // 100 == 5 for nid in ids)
    assert list(path.get_flags(510, True)) == [5, 1, 0]
    assert path.get_energy(path.get_flags(510, True)[1:]) == path.end


def test_pole_ids_round_trip():
    path = Path(-0.2, 0.3, 4, type="poles", kt=0.05)
    ids = path.get_new_nids(4, 0)
    assert ids == [411, 412, 413, 414, 421, 422, 423, 424]
    for nid in ids:
        flags = path.get_flags(nid, True)
        assert path.tonid(flags) == nid
        family, k = flags[1], flags[2]
        e = path.get_energy(flags[1:])
        assert e == pytest.approx([path.begin, path.end][family - 1] + (2 * k - 1) * np.pi * 0.05j, abs=1e-15)


@pytest.mark.parametrize("make", [
    lambda: Path(-700.0, -700 + 20j, 1, 1),
    lambda: Path(-700 + 20j, -4 + np.pi * 1j, 2, 3),
    lambda: Path(-4 + np.pi * 1j, 4 + np.pi * 1j, 3, 7, type="linear"),
    lambda: Path(-5 + 0.01j, 5 + 0.01j, 5, 7, type="linear", int_step=0.1),
    lambda: Path(-3.0, 3.0, 4, 7, type="poles", kt=0.1),
], ids=["gauss-1", "gauss-3", "linear-401", "linear-101", "poles"])
def test_dense_ids_decode_to_their_own_energy(make):
    path = make()
    path.get_full_nids()
    assert path.full_nodes and len(path.nids) == len(set(path.nids))
    assert path.nids == sorted(path.nids)
    for nid, energy in zip(path.nids, path.energies):
        flags = path.get_flags(nid, True)
        assert flags[0] == path.index and path.tonid(flags) == nid
        assert path.get_energy(flags[1:]) == energy


def test_dense_pole_grid():
    path = Path(-3.0, 3.0, 4, type="poles", kt=0.1)
    path.get_full_nids()
    assert len(path.nids) == 240 and path.nids[:5] == [4000, 4001, 4002, 4003, 4010] and path.nids[-1] == 4593
    assert path.energies[0] == pytest.approx(-3 + 0.1j * np.pi)
    assert path.energies[3] == pytest.approx(-3 + 0.7j * np.pi)
    assert path.energies[-1] == pytest.approx(3 + 0.7j * np.pi)
    assert all(e.imag > 0 for e in path.energies)


@pytest.mark.parametrize("path, call, expected", [
    (Path(0, 1, 2), lambda p: p.get_new_nids(2, 0), [2 * 10**7 + s for s in range(2, 7)]),
    (Path(0, 1, 2), lambda p: p.get_new_nids(23, 1), [23 * 10**6 + s for s in range(2, 7)]),
    (Path(0, 1, 2), lambda p: p.get_new_nids(2313213, 6), [23132130 + s for s in range(2, 7)]),
    (Path(0, 1, 1), lambda p: p.get_ends_nids(), [10**7 + 1]),
    (Path(0, 1, 3), lambda p: p.get_ends_nids(), [3 * 10**7 + 1, 3 * 10**7 + 7]),
    (Path(0, 1, 4, type="poles"), lambda p: p.get_ends_nids(), []),
    (Path(0, 1, 2), lambda p: p.tonid([]), 0),
    (Path(0, 1, 2), lambda p: p.tonid([2, 3, 0, 0, 0, 0, 0, 4]), 23 * 10**6 + 4),
    (Path(0, 1, 3, 3), lambda p: list(p.get_flags(316)), [3, 1, 6]),
    (Path(0, 1, 5, type="linear", int_step=0.005), lambda p: list(p.get_flags(15107, True)), [5, 1, 0, 7]),
    (Path(0, 1, 2), lambda p: p.get_energy([2, 3, 0, 0, 0, 0, 4]), 0.6618033988749905),
    (Path(0, 1, 2), lambda p: p.get_weight([2, 2, 3, 0, 0, 0, 0, 4]), (0.0, 0.028252982342852364)),
    (Path(0, 1, 5, type="linear", int_step=0.2), lambda p: [p.get_weight([5, n]) for n in range(1, 7)],
     [0.375, 7 / 6, 23 / 24, 23 / 24, 7 / 6, 0.375]),
])
def test_node_id_examples(path, call, expected):
    assert call(path) == pytest.approx(expected, abs=1e-15)


def test_linear_path_point_count():
    for begin, end, ne, step in [(-0.2, 0.2, 21, 0.02), (0, 0.05, 6, 0.01), (1.0, 1.0, 6, 0.0)]:
        path = Path(begin, end, 5, type="linear")
        assert (path.ne, path.int_step) == (ne, pytest.approx(step))


# --- settings, records, bad input -------------------------------------------------------------

def test_contour_settings():
    c = Contour(0.025, [0.0, 0.0, 7.0], [0.5, -0.5])
    assert (c.nkt, c.dkt) == (pytest.approx(0.2), pytest.approx(0.2 * np.pi))
    assert c.leadfermi == [0.5, -0.5] and (c.minfermi, c.maxfermi, c.fermi) == (-0.5, 0.5, 0.0)
    assert c.num == 10**6 and c.eq_err == c.eqinttol == 1e-4 and c.converged_zones == []
    assert c.comm is contour_module.world and c.plot_path is None and not hasattr(c, "paths")
    assert Contour.calcutype[3] == "resInt" and c.ne_err == 1e-4
    assert Contour(0.1, [0.0], [0.0], maxdepth=1).num == 1


def test_energy_node_accumulates_batches():
    eq = EnergyNode("eq", 2)
    assert (eq.sigma, eq.fermi_factor, eq.num, eq.nres) == ([[], []], [], 0, 0)
    eq.add([1, 2, 3], [0.1, 0.2, 0.3], [1, 1, 0], [["a", "b", "c"], ["d", "e", "f"]])
    eq.add([4, 5], [0.4, 0.5], [0, 0], [["g", "h"], ["i", "j"]])
    eq.add([], [], [], [[], []])
    assert eq.num == 5 and eq.energy == [1, 2, 3, 4, 5] and eq.fermi_factor == [1, 1, 0, 0, 0]
    assert eq.sigma == [list("abcgh"), list("defij")]
    ne = EnergyNode("ne", 2)
    assert ne.fermi_factor == [[[], []], [[], []]]
    ne.add([1], [1], [[["a0"], ["b0"]], [["a1"], ["b1"]]], [["s0"], ["s1"]])
    assert ne.fermi_factor == [[["a0"], ["b0"]], [["a1"], ["b1"]]] and ne.sigma == [["s0"], ["s1"]]
    ne.set_nres(3)
    ne.set_nres(0)
    assert ne.nres == 0


@pytest.mark.parametrize("call, error, message", [
    (lambda: EnergyNode("EQ", 2), TypeError, "unkown EnergyNode type"),
    (lambda: Path(0, 1, 5, type="spline").get_new_nids(5, 0), RuntimeError, "Wrong Path Type spline"),
    (lambda: Path(0, 1, 5, type="spline").get_flags(51), UnboundLocalError, "spline"),
    (lambda: Path(0, 1, 5, type="spline").get_energy([1]), UnboundLocalError, "spline"),
    (lambda: Path(0, 1, 5, type="linear").get_new_nids(5, 1), AssertionError, None),
    (lambda: Path(0, 1, 2).get_new_nids(2, 7), AssertionError, None),
    (lambda: Path(0, 1, 2, 3).get_flags(2103), AssertionError, None),
    (lambda: Path(0, 1, 2).get_energy([1, 0, 0, 0, 0, 0, 8]), IndexError, "sample"),
    (lambda: Path(0, 1, 2).get_energy([1, 0, 0, 0, 0, 4]), ValueError, "digits"),
    (lambda: Path(0, 1, 5, type="linear", int_step=0), ZeroDivisionError, None),
    (lambda: Path(0, 1, 12), ValueError, "digit"),
    (lambda: Path(0, 1, 1, maxdepth=18), ValueError, "maxdepth"),
    (lambda: Contour(0.1, [0.0], []), ValueError, "bias"),
    (lambda: Contour(0.1, [0.0], [0.1, 0.2]), IndexError, "fermi"),
    # settings that would give NaN nodes, a path below the real axis, a refinement that
    # never (or at once) converges, or more nodes than memory holds
    (lambda: Contour(0.0, [0.0], [0.0]), ValueError, "kt: expected a positive number"),
    (lambda: Contour(np.nan, [0.0], [0.0]), ValueError, "kt: expected a finite number"),
    (lambda: Contour(0.1, [np.inf], [0.0]), ValueError, "fermi\\[0\\]"),
    (lambda: Contour(0.1, [0.0], ["0.1"]), TypeError, "bias\\[0\\]"),
    (lambda: Contour(0.1, [0.0], [0.0], maxdepth=2.5), TypeError, "maxdepth must be an integer"),
    (lambda: Contour(0.1, [0.0], [0.0], eta=-1e-3), ValueError, "eta"),
    (lambda: Contour(0.1, [0.0], [0.0], plot_eta=np.nan), ValueError, "plot_eta"),
    (lambda: Contour(0.1, [0.0], [0.0], neintstep=0.0), ValueError, "neintstep"),
    (lambda: Contour(0.1, [0.0], [0.0], neintstep=1e-15), MemoryError, "neintstep = 1e-15 .*memory"),
    (lambda: Contour(0.1, [0.0], [0.0], eqinttol=np.nan), ValueError, "eqinttol"),
    (lambda: Contour(0.1, [0.0], [0.0], eqinttol=0), ValueError, "eqinttol"),
    (lambda: Contour(0.1, [0.0], [0.0], min_energy=3.0), ValueError, "min_energy"),
    (lambda: Contour(0.1, [0.0], [0.0], plot_energy_range=[-5.0]), ValueError, "plot_energy_range"),
    # reversed: the current on it changed sign; empty: it integrated to 0
    (lambda: Contour(0.1, [0.0], [0.0], plot_energy_range=[1.0, -1.0]), ValueError,
     "plot_energy_range: the lower end 1.0 must be below the upper end -1.0"),
    (lambda: Contour(0.1, [0.0], [0.0], plot_energy_range=[1, 1]), ValueError, "lower end 1.0 must be below"),
    (lambda: Contour(0.1, [0.0], [0.0], plot_energy_point_num=10**13).get_plot_path(), MemoryError, "memory"),
    (lambda: Contour(0.1, [0.0], [0.0], maxdeph=5), TypeError, "'maxdeph' .*'maxdepth'"),
    (lambda: Contour(0.1, [0.0]), TypeError, "missing required argument 'bias'"),
    (lambda: Contour(0.1, [0.0], [0.0], kt=0.2), TypeError, "multiple values for argument 'kt'"),
    (lambda: Path(0, 1, 5, type="linear", int_step=np.nan), ValueError, "points"),
    (lambda: Contour(0.1, [0.0], [0.0]).check_convergence([1], 0, 2**60), ValueError, "nbmol"),
    (lambda: _one_path_contour().sort_contour(2**61 + 5, True), ValueError, "nbmol"),
    # a flag whose truth is undefined raises rather than reading as false
    (lambda: Contour(0.1, [0.0], [0.0]).get_plot_path(np.array([1, 2])), ValueError, "truth value"),
    (lambda: _one_path_contour().sort_contour(1, np.array([1, 2])), ValueError, "truth value"),
])
def test_bad_input_raises(call, error, message):
    with pytest.raises(error, match=message):
        call()


def _changed(obj, **attributes):
    for name, value in attributes.items():
        setattr(obj, name, value)
    return obj


def _one_path_contour():
    c = Contour(0.1, [0.0], [0.0], maxdepth=3)
    c.paths = [Path(0.0, 1.0, 1, 3)]
    return c


# Node ids are 64-bit integers built from zones and path attributes that callers may
# change: whatever leaves 64 bits, or describes no path, is refused before any id is formed.
@pytest.mark.parametrize("call, error, message", [
    (lambda: _changed(Path(0, 1, 1, 3), maxdepth=40).get_full_nids(), ValueError, "maxdepth"),
    (lambda: _changed(Path(0, 1, 1, 3), maxdepth=30).get_flags(5, True), ValueError, "maxdepth"),
    (lambda: _changed(Path(0, 1, 1, 3), num=2**62).get_flags(5, True), ValueError, "num"),
    (lambda: _changed(Path(0, 1, 1, 3), index=2**62).get_full_nids(), ValueError, "index"),
    (lambda: _changed(Path(0, 1, 1, 3, type="linear"), index=10).get_full_nids(), ValueError, "index"),
    (lambda: Path(0, 1, 4, 3, type="poles").get_new_nids(2**62, 0), OverflowError, "64"),
    (lambda: _one_path_contour().joint([2**62]), OverflowError, "64"),
    (lambda: _one_path_contour().transfer([2**62], 1), OverflowError, "64"),
])
def test_ids_beyond_64_bits_raise(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("nid", [-1, -2**63, 2**63 - 1])
def test_flags_of_any_64_bit_id_are_its_digits_modulo_the_width(nid):
    width = M + 1
    assert Path(0, 1, 1).get_flags(nid % 10**width, True).tolist() == [(nid // 10**k) % 10 for k in
                                                                       reversed(range(width))]
    assert Path(0, 1, 5, type="linear").get_flags(nid, True).tolist() == [(nid // 10**k) % 10 for k in
                                                                          reversed(range(3))]


def test_node_value_that_holds_no_numbers_raises_numpy_error():
    c = _one_path_contour()
    for s in range(1, 8):
        c.paths[0].add_node(1000 + s, 0j, np.array(["x", "y"]), None)
    with pytest.raises(ValueError, match="complex"):
        c.check_convergence([1], 0, 2)


def test_unknown_path_type_in_full_node_set():
    path = Path(0, 1, 5, type="spline")
    with pytest.raises(RuntimeWarning, match="Wrong path type spline"):
        path.get_full_nids()
    assert path.full_nodes and path.nids == [] and path.energies == []


def test_distribute_nodes_of_gaussian_path_raises():
    c = Contour(0.1, [0.0], [0.0])
    c.get_dense_contour()
    with pytest.raises(UnboundLocalError):
        c.distribute_nodes(0)


def test_unknown_nonequilibrium_path_type_fails_before_any_evaluation():
    tp = SimplePoles([-1.0])
    c = Contour(0.1, [0.0], [0.0], neint="spline")
    with pytest.raises(RuntimeError, match="Wrong Path Type spline"):
        c.get_optimized_contour(tp)
    assert tp.calls == []


def test_callback_must_return_a_pair():
    class TP:
        nbmol = 1

        def calgfunc(self, energy, calcutype, new):
            return [np.eye(1)], None, None

    with pytest.raises(ValueError, match="pair"):
        Contour(0.1, [0.0], [0.0]).get_optimized_contour(TP())


# --- plot path and full node lists -------------------------------------------------------------

def test_plot_path_defaults():
    c = Contour(0.1, [0.3], [0.0])
    p = c.get_plot_path()
    assert p is c.get_plot_path() and p.type == "linear" and p.index == 7
    assert p.begin == pytest.approx(-4.7 + 1e-4j) and p.end == pytest.approx(5.3 + 1e-4j)
    assert (p.ne, p.int_step) == (201, pytest.approx(0.05))
    assert np.diff(p.energies) == pytest.approx(0.05 + 0j)
    assert p.nids[0] == 7001 and p.nids[-1] == 7201 and p.weights.sum() == pytest.approx(10.0)
    assert p.weights[3:-3] == pytest.approx(0.05)
    c.plot_energy_range = [0.0, 1.0]
    assert c.get_plot_path() is p


@pytest.mark.parametrize("points, size, lengths", [(201, 4, [51, 50, 50, 50]), (7, 10, [1] * 7 + [0] * 3)])
def test_plot_path_shares(points, size, lengths):
    pieces = []
    for rank in range(size):
        c = Contour(0.1, [0.0], [0.0], comm=FakeComm(rank, size), plot_energy_point_num=points)
        p = c.get_plot_path()
        assert len(p.my_nids) == len(p.my_energies) == len(p.my_weights) == lengths[rank]
        pieces.append((p.my_nids, p.my_energies, p.my_weights))
    for full, part in zip((p.nids, p.energies, p.weights), zip(*pieces)):
        assert np.array_equal(full, np.concatenate(part))


def test_plot_path_of_a_power_of_ten_points():
    p = Contour(0.1, [0.0], [0.0], plot_energy_point_num=100).get_plot_path()
    assert p.nids[0] == 7001 and p.nids[-1] == 7100


def test_plot_path_refuses_too_few_points_and_caches_nothing():
    c = Contour(0.1, [0.0], [0.0], plot_energy_point_num=5)
    with pytest.raises(ValueError, match="at least 6"):
        c.get_plot_path()
    assert c.plot_path is None
    c.plot_energy_point_num = 6
    p = c.get_plot_path()
    assert p.weights == pytest.approx(np.array([0.375, 7 / 6, 23 / 24, 23 / 24, 7 / 6, 0.375]) * 2.0)
    for contour in (Contour(0.1, [0.0], [0.0]), c):  # without a path, and with the ordinary one cached
        with pytest.raises(NotImplementedError, match="extended plot path"):
            contour.get_plot_path(ex=True)
    assert c.get_plot_path() is p


def test_distribute_nodes_shares():
    shares = []
    for rank in range(3):
        c = Contour(0.1, [0.2], [0.1], comm=FakeComm(rank, 3))
        c.paths = [None, None, None, Path(-0.5, 0.3, 4, type="poles", kt=0.1),
                   Path(-0.2 + 0.01j, 0.3 + 0.01j, 5, type="linear", int_step=0.05)]
        shares.append((c.distribute_nodes(3), c.distribute_nodes(4)))
    poles = [np.concatenate(x) for x in zip(*(s[0] for s in shares))]
    assert [len(s[0][0]) for s in shares] == [3, 3, 2]
    assert list(poles[0]) == [411, 412, 413, 414, 421, 422, 423, 424]
    assert list(poles[2]) == [-1] * 4 + [1] * 4
    assert poles[1].imag == pytest.approx(np.tile([1, 3, 5, 7], 2) * np.pi * 0.1)
    assert poles[1].real == pytest.approx([-0.5] * 4 + [0.3] * 4)
    ids, energies, weights = [np.concatenate(x) for x in zip(*(s[1] for s in shares))]
    assert list(ids) == list(range(501, 512))
    assert weights == pytest.approx(0.05 * np.array([0.375, 7 / 6, 23 / 24] + [1] * 5 + [23 / 24, 7 / 6, 0.375]))
    path = Path(-0.2 + 0.01j, 0.3 + 0.01j, 5, type="linear", int_step=0.05)
    assert [path.get_energy(path.get_flags(i, True)[1:]) for i in ids] == list(energies)


def test_dense_contour_layout():
    c = Contour(0.1, [1.0], [0.5], min_energy=-50)
    c.get_dense_contour()
    assert [len(p.nids) for p in c.paths] == [6, 54, 401, 240, 501]
    assert [p.maxdepth for p in c.paths] == [1, 3, 7, 7, 7]
    assert c.paths[0].nids == [11, 12, 13, 14, 15, 16] and c.paths[1].nids[-1] == 2336
    assert (c.paths[0].begin, c.paths[1].begin, c.paths[2].end) == (-50, -50 + 20j, 4 + np.pi * 1j)
    assert c.paths[4].nids[0] == 5000 and c.paths[4].energies[-1] == pytest.approx(5 + 0.01j)


# --- adaptive refinement ------------------------------------------------------------------------

def test_first_pass_collects_new_nodes_then_path_ends():
    c = Contour(0.1, [0.0], [0.2], neintstep=0.1)
    c.paths = [Path(0, 1j, 1), Path(1j, 2j, 2), Path(2j, 3j, 3), Path(0.0, 0.2, 4, type="poles"),
               Path(0.1j, 0.2 + 0.1j, 5, type="linear", int_step=0.1), Path(2j, 4j, 6)]
    nids, path_indices = c.collect(np.arange(1, 7), 0)
    o = 10**7
    assert nids[:6] == [o + 2, o + 3, o + 4, o + 5, o + 6, o + 1]
    assert nids[12:19] == [3 * o + 2, 3 * o + 3, 3 * o + 4, 3 * o + 5, 3 * o + 6, 3 * o + 1, 3 * o + 7]
    assert nids[19:27] == [411, 412, 413, 414, 421, 422, 423, 424] and nids[27:33] == list(range(51, 57))
    assert path_indices == [0] * 6 + [1] * 6 + [2] * 7 + [3] * 8 + [4] * 6 + [5] * 7
    pieces = [Contour(0.1, [0.0], [0.0], comm=FakeComm(r, 5)).distribute(list(range(12)), list(range(12)))
              for r in range(5)]
    assert [len(p[0]) for p in pieces] == [3, 3, 2, 2, 2]
    assert list(np.concatenate([p[1] for p in pieces])) == list(range(12))


def sorted_by_path(c, tp, **kw):
    nids, energies, weights, ses, den = c.sort_contour(tp.nbmol, cal_den=True, **kw)
    return np.array(nids), np.array(energies), np.array(weights), ses, den


def test_contour_integral_of_simple_poles():
    tp = SimplePoles([-3.0, -1.0, 0.2, 2.0])
    c = Contour(0.025, [0.0, 0.0], [0.1, -0.1], eqinttol=1e-6, maxdepth=8)
    c.get_optimized_contour(tp)
    assert {kind for _, kind, _ in tp.calls} == {"eqInt", "locInt"}
    nids, energies, weights, ses, den = sorted_by_path(c, tp)
    assert c.converged_zones == []
    paths = nids // 10**8
    for chain, begin, end in [((1, 2, 3), c.paths[0].begin, c.paths[2].end),
                              ((6,), c.paths[5].begin, c.paths[5].end)]:
        sel = np.isin(paths, chain)
        integral = (weights[sel, None] / (energies[sel, None] - tp.a)).sum(0)
        assert integral == pytest.approx(np.log((end - tp.a) / (begin - tp.a)), abs=2e-5)
        # Constant integrand: the weights add up to the length of the chain of paths.
        assert weights[sel].sum() == pytest.approx(end - begin, abs=1e-9)
    # The density is the same integral over every converged zone, on the diagonal.
    whole = (weights[:, None] / (energies[:, None] - tp.a)).sum(0)
    assert np.allclose(den, np.diag(whole), atol=1e-12, rtol=0)
    # Coinciding nodes of a chain of paths are merged; the self-energies come with their nodes.
    for chain in ((1, 2, 3), (6,)):
        e = energies[np.isin(paths, chain)]
        assert np.min(np.abs(np.subtract.outer(e, e)) + np.eye(len(e))) > 1e-9
    assert all(se == ("se", e) for se, e in zip(ses, energies))


@pytest.mark.parametrize("shift, verdict", [(0, (True, [])), (-1, (False, [11, 12, 13]))])
def test_zone_at_the_tolerance_is_accepted(shift, verdict):
    c = Contour(0.1, [0.0], [0.0])
    path = Path(0.0, 2.0, 1)
    for s in range(1, 8):
        path.add_node(10**7 + s, None, np.array([1.0 if s == 4 else 0.0], complex), None)
    c.paths = [path]
    # The zone's error is the Kronrod weight of sample 4, which has no Lobatto weight.
    c.eq_err = Path.weights1[4] if shift == 0 else np.nextafter(Path.weights1[4], 0)
    assert c.check_convergence(np.array([1]), 0, 1) == verdict
    if verdict[0]:
        assert c.converged_zones == [1]
        # Kronrod-only samples are released, the Lobatto samples stay for the density.
        assert [f is None for f in path.functions] == [False, True, False, True, False, True, False]
    else:
        assert c.converged_zones == [] and all(f is not None for f in path.functions)


def test_green_function_that_is_not_finite_stops_the_build():
    class TP(SimplePoles):
        def calgfunc(self, energy, calcutype, new):
            g, se = super().calgfunc(energy, calcutype, new)
            return [g[0] * np.nan], se

    with pytest.raises(RuntimeError, match="not finite"):
        Contour(0.1, [0.0], [0.0]).get_optimized_contour(TP([0.0]))


def test_sorted_contour_without_converged_zones():
    c = Contour(0.1, [0.0], [0.0])
    c.get_dense_contour()
    assert c.sort_contour(3) == ([], [], [], [])
    c.converged_zones += [4, 5]
    *lists, den = c.sort_contour(3, cal_den=True)
    assert lists == [[], [], [], []] and den.shape == (3, 3) and not den.any() and c.converged_zones == []


def test_first_pass_records_accepted_zones_in_order():
    tp = SimplePoles([0.0])
    c = Contour(0.1, [0.0], [0.0], maxdepth=3, eqinttol=1e30)
    c.get_optimized_contour(tp)
    assert c.converged_zones == [1, 2, 3, 4, 5, 6]


def test_unconverged_build_hands_nothing_over_past_the_last_level():
    tp = SimplePoles([-0.05, 0.05])
    c = Contour(0.025, [0.0], [0.0], maxdepth=2, eqinttol=1e-12)
    with pytest.raises(RuntimeWarning, match="Contour not converged!"):
        c.get_optimized_contour(tp)
    for path in c.paths:
        assert len(path.nids) == len(set(path.nids))
        assert all(nid // 10**2 == path.index for nid in path.nids)


def test_rebuild_after_failure_counts_each_zone_once():
    tp = SimplePoles([-1.0, 0.5])
    c = Contour(0.025, [0.0], [0.0], maxdepth=2, eqinttol=1e-8, min_energy=-20)
    with pytest.raises(RuntimeWarning):
        c.get_optimized_contour(tp)
    c.maxdepth = 8
    c.get_optimized_contour(tp)
    nids, energies, weights, _, _ = sorted_by_path(c, tp)
    sel = np.isin(nids // 10**8, (1, 2, 3))
    assert weights[sel].sum() == pytest.approx(c.paths[2].end - c.paths[0].begin, abs=1e-9)


@pytest.mark.parametrize("calculator", [
    lambda: DeviceCalculator(chain_device()),
    lambda: DeviceCalculator(molecule_device(n_layers=1), selfenergy="decimation"),
    lambda: ContainerCalculator(chain_device()),
], ids=["chain with a bound state", "molecule", "containers"])
def test_equilibrium_density_matches_diagonalisation(calculator):
    tp = calculator()
    c = Contour(tp.kt, [0.0, 0.0], [0.0, 0.0], eqinttol=1e-6, min_energy=-15)
    c.get_optimized_contour(tp)
    density = tp.contour_density(c)
    reference = tp.finite_density(0.0)
    assert np.abs(density - reference)[tp.pattern].max() < 1e-5
    assert np.trace(density @ tp.s).real == pytest.approx(np.trace(reference @ tp.s).real, abs=1e-5)


@pytest.mark.parametrize("make", [DeviceCalculator, ContainerCalculator], ids=["dense", "containers"])
def test_density_at_small_bias(make):
    bias = 0.1
    tp = make(chain_device(), fermi=(bias / 2, -bias / 2))
    c = Contour(tp.kt, [0.0, 0.0], [bias / 2, -bias / 2], eqinttol=1e-6, min_energy=-15, eta=1e-4,
                neintstep=0.005)
    c.get_optimized_contour(tp)
    density = tp.contour_density(c)
    # Reference from the other lead: equilibrium at the lower Fermi level by diagonalisation,
    # plus the higher lead's share of the bias window on the real axis.
    reference = tp.finite_density(-bias / 2) + tp.bias_correction(lead=0)
    assert np.abs(density - reference)[tp.pattern].max() < 2e-5
    assert np.trace(density @ tp.s).real == pytest.approx(np.trace(reference @ tp.s).real, abs=2e-5)
    assert np.abs(density - tp.finite_density(0.0))[tp.pattern].max() > 1e-3  # the bias does change the density


# --- pickling ----------------------------------------------------------------------------------

@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_objects_pickle_and_copy(protocol):
    # (protocols 0 and 1 ended the interpreter in the pybind11 base of these classes)
    c = Contour(0.1, [0.0], [0.0], maxdepth=3, eqinttol=1e-2, min_energy=-5)
    c.get_optimized_contour(SimplePoles([-1.0]))
    for obj in (c, c.paths[0], EnergyNode("ne", 2)):
        for clone in (pickle.loads(pickle.dumps(obj, protocol)), copy.deepcopy(obj)):
            assert type(clone) is type(obj) and clone is not obj
            assert sorted(vars(clone)) == sorted(vars(obj))
    clone = copy.deepcopy(c)
    assert clone.paths[0].nids == c.paths[0].nids and clone.paths[0].nids is not c.paths[0].nids


def test_pickle_of_plain_python_class_loads(monkeypatch):
    class Plain:
        pass

    Plain.__module__, Plain.__qualname__, Plain.__name__ = contour_module.__name__, "Path", "Path"
    old = Plain()
    old.__dict__.update(begin=0.0, end=1 + 1j, type="Gaussian", index=2, maxdepth=3, nids=[2001],
                        energies=[0j], functions=[None], ses=[None], num=1000, full_nodes=False,
                        kt=0.1, int_step=0.02)
    monkeypatch.setattr(contour_module, "Path", Plain)
    data = pickle.dumps(old, protocol=2)
    monkeypatch.undo()
    path = pickle.loads(data)
    assert type(path) is Path and path.nids == [2001]
    assert path.get_new_nids(2, 0) == [2002, 2003, 2004, 2005, 2006]
