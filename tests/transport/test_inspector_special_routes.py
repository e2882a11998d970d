"""kovra.transport.inspector next to band bottoms where 8, 10 and 12 Bloch factors meet:
each route the analysis has to T and the DOS there (the device's circles round E0, the
solve at the energy itself by the layered sweeps or densely) gives a value within the
accuracy it states, whichever of them is taken. Another machine's rounding may pick
another route than this one does; each is forced in turn.

References: the chains' Bloch pencils in extended precision (mpmath), stored in
tests/stored_references.py.
"""
import warnings

import numpy as np
import pytest

import models
from models import analysis
from test_inspector_special_energies import stated_accuracy
from kovra.transport import selfenergy

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def at_the_energy(monkeypatch, ins):
    """No circle round E0: the leads follow none (`LeadSelfEnergy.continued` gives None, and
    the process keeps none for them), and T and the DOS are those of the solve at the
    energy itself."""
    monkeypatch.setattr(selfenergy.LeadSelfEnergy, "continued", lambda self, *args, **kw: None)
    monkeypatch.setattr(selfenergy.LeadSelfEnergy, "continued_kept", lambda self, *args, **kw: {})


def on_the_circles(monkeypatch, ins):
    """The circles wherever they give a value: the self-energies at the energy are said to
    be accurate to 1e-2 only, so the route at the energy itself states worse than any
    circle that is taken."""
    own = ins.calculate_sigma

    def sigma(*args, **kw):
        blocks = own(*args, **kw)
        for block in blocks:
            if getattr(block, "branch_point", None) is not None:
                block.accuracy = max(block.accuracy or 0.0, 1e-2)
        return blocks

    monkeypatch.setattr(ins, "calculate_sigma", sigma)


ROUTES = {"chosen": lambda monkeypatch, ins: None, "at the energy": at_the_energy, "circles": on_the_circles}


def references(p, overlap, disorder):
    """{d: (T, DOS per orbital)} of the chain next to its bottom, every distance stored."""
    import stored_references as stored

    table = {}
    for rows in (stored.POWER_CHAINS, stored.POWER_CHAINS_HIGH, stored.POWER_CHAINS_FURTHER):
        table.update({d: row for d, row in rows.get((p, overlap, disorder), {}).items() if d and abs(d) <= 1e-4})
    return table


# (p, overlap, disorder)
CASES = [(4, 0.0, 0.0), (4, 0.1, 0.0), (4, 0.0, 1.0), (4, 0.1, 1.0), (5, 0.0, 0.0), (5, 0.0, 1.0), (6, 0.0, 0.0),
         (6, 0.0, 1.0)]


def case_id(p, overlap, disorder):
    return f"k^{2 * p}{', overlap' if overlap else ''}{', disordered' if disorder else ''}"


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("p, overlap, disorder", CASES, ids=[case_id(*c) for c in CASES])
def test_every_route_within_its_statement_beside_a_band_bottom_of_high_order(monkeypatch, p, overlap, disorder,
                                                                             route):
    # E = E0 + (1 - cos K)^p (K^8 with an overlap too), at every distance stored (1e-14 ..
    # 1e-4 eV on both sides of E0): each route's T and DOS per orbital within what its
    # warnings state. The layered sweeps fold the leads' layers through their slow
    # evanescent modes and keep fewer digits than a dense solve there (a perfect K^8 wire
    # 1e-8 eV above its bottom: the DOS 2.1e-6 off; 1e-14 eV above a K^8 bottom with an
    # overlap, T 0.017 .. 0.29 off by the BLAS kernel, stated 0.07 until T counted the fold
    # as the DOS does); the circles' series at h_E close to E0 magnify their samples'
    # rounding (a disordered K^10 chain 1e-14 eV above: 3e4 times its largest DOS off) and
    # give way to the route at the energy where they state worse.
    lead, e0 = models.power_chain_lead(p, 0.3, overlap)
    device = models.periodic_device("power chain", lead, 2, disorder=disorder, seed=5, clean_ends=1)
    tp, ins = analysis(device)
    ROUTES[route](monkeypatch, ins)
    for d, (t_ref, dos_ref) in sorted(references(p, overlap, disorder).items()):
        # (T by what its own call states; the DOS by that and what its call adds)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e0 + d)[0]
        tol = max(1e-8, stated_accuracy(caught))
        assert abs(t - t_ref) <= tol * max(1.0, abs(t_ref)), (d, t, t_ref, tol)
        with warnings.catch_warnings(record=True) as more:
            warnings.simplefilter("always")
            dos = ins.calculate_dos(tp, 0, 0, e0 + d)
        caught += more
        tol = max(tol, stated_accuracy(more))
        error = np.abs(np.asarray(dos) - dos_ref).max() / max(np.abs(dos_ref).max(), 1e-3)
        assert error <= tol, (d, error, tol)
        assert not [w for w in caught if "couples to no lead" in str(w.message)], d


@pytest.mark.parametrize("p, disorder", [(5, 0.0), (5, 1.0), (6, 0.0), (6, 1.0)],
                         ids=["k^10", "k^10, disordered", "k^12", "k^12, disordered"])
def test_at_a_band_bottom_of_high_order_the_closed_sides_limit(p, disorder):
    # At E0 itself T and the DOS are the limits from below, where every lead is closed (0
    # on these chains: no state of the device lies there). Where no circle round E0 gives
    # the DOS's limit, the value just below E0 is given, never a mean with the open side,
    # whose DOS diverges towards E0.
    import stored_references

    mp = pytest.importorskip("mpmath")
    from references import band_bottom

    t_ref, dos_ref = stored_references.POWER_CHAINS_HIGH[p, 0.0, disorder][0.0]
    lead, _ = models.power_chain_lead(p, 0.3)
    with mp.workdps(40):
        e0 = float(band_bottom(lead))  # (E0 as the blocks give it, rounded: 0.3 lies in the band above it)
    tp, ins = analysis(models.periodic_device("power chain", lead, 2, disorder=disorder, seed=5, clean_ends=1))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = ins.calculate_transmission(tp, 0, 0, e0)[0]
    assert abs(t - t_ref) <= max(1e-8, stated_accuracy(caught)), (t, stated_accuracy(caught))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dos = ins.calculate_dos(tp, 0, 0, e0)
    assert np.abs(dos - dos_ref).max() <= 1e-8 * max(np.abs(dos_ref).max(), 1e-3), np.abs(dos).max()
