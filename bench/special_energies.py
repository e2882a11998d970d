"""The cost of an energy next to a lead's special energy against an ordinary energy of the
same device.

Devices: disordered zigzag ribbons of 6 and 12 chains (tests/models `zigzag_device`,
two disordered layers on each side of the central one, the outermost clean), whose edge
bands touch at E = 0 (E ~ q^n: the leads' self-energies there are taken from their
series on circles round it, and T and the DOS from the device's circles where the
direct route would keep too few digits); a disordered chain whose band bottom goes like
K^8 (`power_chain_lead(4)`, E0 = 0.3 eV).

Per device, with a fresh analysis object per timed run and the process's stores of lead
series and device samples emptied (so that the leads' series and circles round E0 and the
device's samples on them are made within it, as the first device with these leads makes
them): T and the DOS at eight energies 1e-12 .. 1e-6 eV on both sides of E0, and (row
"... channels") get_left_channels there, each against the same at eight ordinary energies
of the device's bands; rows "further": the same on one analysis object that has taken an
energy next to E0 already (the process keeps the leads' series round it and the device's
samples on its circles: the first energy there pays for them; and, as the leads' self-energy
at an ordinary energy asked again, what the circles gave at each energy), and again at
energies moved by 1e-13 eV each run, the ordinary ones too ("further, new energies": no
self-energy of a lead at them kept, nor what the circles gave there).
Printed ratio: ordinary / next to E0 (below 1: the energies next to E0 cost more; the aim
is no less than 0.1, and 0.33 for rows "further": a later energy at most 3 ordinary ones).
Rows "further" also for chains whose bottom goes like K^10 and K^12
(`power_chain_lead(5)`, `(6)`).

With kwant (as the strips, below): the chains' rows "further", T and the DOS at those
energies against kwant's scattering matrix alone there.

Rows "ensemble": disordered ribbons of the same perfect leads, one sample after another
(seeds 1 to 5), each with its own calculator and analysis object, as a study of disorder
next to E = 0 makes them: the third sample's first T at 1e-8 eV (and at 1e-10 eV) against
its first T at an ordinary energy, each on a calculator of its own (the leads' series round
E = 0 are the process's after the first sample; the device's edge states next to E = 0
leave its circles too few digits, which a third of the smallest one's samples tell). Best
of the repeats, each of a whole ensemble on an emptied store; printed also: the first
sample's first T there, and the ordinary T it costs (the aim: at most 10 ordinary T, a
ratio of 0.1 or more).

Rows "key": what a lead self-energy pays at every call to find what the process keeps of
its lead (`kovra.transport._cache`, by a digest of its blocks): the blocks compared with
those of its last call ("same blocks") against its self-energy at an ordinary energy, and
their digest, paid where they changed ("new blocks": a lead-gate sweep, an ensemble of
leads), against a new lead's first self-energy. Lattice strips of 8 and 100 orbitals (the
square one is solved per transverse mode, the cheapest self-energy of its size; the
triangular one by decimation). Printed ratio: self-energy / key (the aim: 10 or more).

Rows "strip": disordered square strips of W = 60, 100 and 200 sites (`strip_device`, two
disordered columns on each side of the central one, the outermost clean), whose leads fall
apart into a chain per transverse mode with a subband edge every 0.02 eV or so (at W = 200):
T and the DOS at eight energies 1e-12 .. 1e-6 eV from four edges, on a fresh analysis object
with the process's stores emptied (the first of them included), against eight ordinary
energies (ratio ordinary / next to the edges: the aim is 0.1 or more); and against kwant at
the same eight energies, where kwant with MUMPS is installed (tools/install_kwant.sh; without
it those rows are left out, and the run says so): our T and DOS against its scattering
matrix alone, our DOS against its LDOS (ratio kwant / ours: the aim is 1 or more).

Rows "triangular strip", "armchair ribbon": wide leads that do not fall apart into a chain
per transverse mode (triangular strips of W = 60, 100 and 200 sites, armchair ribbons of 60
and 200 orbitals a layer; devices as the strips'), next to ordinary edges of theirs (four
band extrema spread over the spectrum, at k = 0 or inside the zone): "first", T and the DOS
at one energy 1e-12 eV from an edge on a fresh analysis object with the process's stores
emptied, against one ordinary energy so; "next to edges", eight energies 1e-12 .. 1e-6 eV
from four edges so, against eight ordinary ones; "further", those energies again (a little
moved) on one analysis object that has taken one next to an edge, against the ordinary ones
on it (the aim: 0.1 or more each). Against kwant as the strips.

Rows "... inside the zone": a clean zigzag ribbon of 20 chains (840 orbitals), next to two
of its leads' band extrema inside the zone, where their self-energies have a pole: "first",
T and the DOS at one energy 1e-9 eV from one on a fresh analysis object with the process's
stores emptied, against one ordinary energy so; "further", at eight 1e-9 .. 1e-7 eV from two
on one analysis object that has taken one, against eight ordinary ones on it (both a little
moved each run) (the aims: a first at most 100 ordinary energies, a later one 3). Against kwant
as the strips.

Rows "state": next to a state of the device that no channel reaches (the odd combination of
two atoms hanging from a 20-chain zigzag wire, 922 orbitals; an atom a vacancy left alone in
a square strip of 30, 1,231 orbitals; a ladder's bound state by symmetry ten rungs from either
end, 82 orbitals, `ladder_with_a_bound_state`) T and the DOS at eight energies 1e-12 .. 1e-6
eV from it against eight ordinary ones (the aim: at most 10 ordinary calls, a ratio of 0.1 or more),
on a fresh analysis object; "removed site": the strip with one orbital at 1e10 eV, T and the
DOS at ordinary energies against the same strip without it. With kwant: our T and DOS at the
same energies against its scattering matrix and its LDOS there.

Rows "flat band": disordered armchair ribbons of 7 lines (`disordered_ribbon`, 32 and 356
cells: 476 and 5,012 orbitals; 8 cells with --quick), next to +|t| = 1 eV, where the leads'
self-energies are taken round their flat band and its states sit in the leads' layers of the
device: "first", T and the DOS at one energy 1e-12 eV off on a fresh analysis object with the
process's stores emptied (of a calculator made once, as kwant's system is), against one
ordinary energy so; "further", T and the DOS (and the DOS alone) at eight energies 1e-12 ..
1e-6 eV off on one analysis object that has taken one, against eight ordinary ones on it, all
moved by 1e-13 eV more each run (the tenth run meets +|t| itself, where the clean layers'
states sit exactly) (the aims: a first at most 30 ordinary energies, a later one 3, the DOS 10;
CPU time, alternated). Rows "pole in a gap": a clean armchair ribbon of 7 lines, 32 cells,
whose leads end in a state at E = 0 (a pole of their self-energies, in their gap), an orbital
of the device cut off as by a vacancy (its state and the ribbon's vacancy state at E = 0), T
and the DOS likewise 1e-12 .. 1e-6 eV from E = 0. With kwant: our T and DOS at the same
energies (so) against its scattering matrix and its LDOS there.

Rows "wide zigzag": the classic study of graphene ribbons, disordered zigzag ribbons of 18, 24
and 40 chains (180 to 400 orbitals, devices as the 6-chain one's), next to E = 0: "first", T and
the DOS at 1e-8 eV on a fresh analysis object with the process's stores emptied (the leads'
series round E = 0 made within it, n turns of their modes for n chains), against one ordinary
energy so (the aim: at most 100 of them, a ratio of 0.01 or more), and against one ordinary
energy on an analysis object that has taken one ("first / warm ordinary"); "later", T and the
DOS at eight energies +-1e-9 .. +-1e-4 eV on one analysis object that has taken one next to
E = 0, against eight ordinary ones on it (the aim: at most 3 each, a ratio of 0.33 or more);
with kwant (as the strips): our T and DOS at those eight energies on a fresh analysis object
against its scattering matrix alone. CPU time, alternated, best of the repeats. 18 and 24
chains in the whole run (not ``--quick``); ``--zigzag 18,24,40``: these rows alone, of those
widths (with 40, the row "later" of a ribbon of 40 chains and 61 cells too, 4,880 orbitals).

``--quick``: the 6-chain ribbon, the K^8 chain, an ensemble of 6 chains, the strip of 60,
the triangular strip and the armchair ribbon of 60, a zigzag ribbon of 8 chains next to its
extrema inside the zone, the hanging pair on an 8-chain wire, the flat band and the pole of
ribbons of 8 cells only. BLAS on one thread unless OPENBLAS_NUM_THREADS says otherwise; best of the repeats.
"""
import itertools
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from _timing import Table, best_cpu_times, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import numpy as np  # noqa: E402

import models  # noqa: E402
from kovra.transport import selfenergy  # noqa: E402
from kovra.transport._cache import CACHE, digest  # noqa: E402
from kovra.transport.inspector import Transport_Inspector  # noqa: E402

NEXT_TO = [s * d for d in (1e-12, 1e-10, 1e-8, 1e-6) for s in (1, -1)]


def at(tp, ins, energies, what):
    """`what` ("T": T and the DOS, "DOS", "channels") at each energy."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for e in energies:
            if what == "channels":
                ins.get_left_channels(tp, e, 0, 0)
            elif what == "DOS":
                ins.calculate_dos(tp, 0, 0, e)
            else:
                ins.calculate_transmission(tp, 0, 0, e)
                ins.calculate_dos(tp, 0, 0, e)


def sweep(device, energies, what):
    """A callable: a fresh analysis object of `device`, then `what` at each energy."""

    def run():
        CACHE.clear()  # (as the first device with these leads pays: the process keeps them)
        tp = models.transport(device)
        ins = Transport_Inspector(tp)
        at(tp, ins, energies, what)
        del ins

    return run


def on_calculator(tp, energies, what):
    """As `sweep`, on the calculator `tp` made once: a fresh analysis object per run and the
    process's stores emptied, without the model's set-up (seconds for a device of 5,012
    orbitals given whole, which kwant's system, made once, does not pay either)."""

    def run():
        CACHE.clear()
        ins = Transport_Inspector(tp)
        at(tp, ins, energies, what)
        del ins

    return run


def further_rows(table, name, device, special, ordinary, kinds):
    """Rows "further": once an energy next to E0 was taken (the leads' series round it are
    kept), `kinds` ("T": T and the DOS, "channels") at other energies next to E0."""
    tp = models.transport(device)
    ins = Transport_Inspector(tp)
    at(tp, ins, [special + 3e-12], "T")
    further = [special + 1.5 * d for d in NEXT_TO]
    for what in kinds:
        label = "T, DOS" if what == "T" else what
        table.compare(f"{name}: {label}, further", lambda: at(tp, ins, further, what),
                      lambda: at(tp, ins, ordinary, what))
    # (the same at energies of their own each run, the ordinary ones too: the process keeps
    # the leads' self-energies per energy, which an energy asked for again finds)
    runs = itertools.count(1)

    def moved(energies):
        return lambda: at(tp, ins, [e + 1e-13 * next(runs) for e in energies], "T")

    table.compare(f"{name}: T, DOS, further, new energies", moved(further), moved(ordinary))
    del ins


def further_wide(table, name, device, near, ordinary, repeat):
    """Row "... further" of a wide device: once an energy next to one of its leads' edges was
    taken, T and the DOS at others next to the same edges (what the process learnt of the
    leads is kept), against ordinary energies on the same analysis object."""
    tp = models.transport(device)
    ins = Transport_Inspector(tp)
    at(tp, ins, [near[0] + 3e-12], "T")
    # (each run at energies of its own: the process keeps the leads' self-energies per energy)
    runs = itertools.count(1)

    def further():
        shift = 1e-13 * next(runs)
        at(tp, ins, [e + shift for e in near], "T")

    table.compare(f"{name}: T, DOS, further", further, lambda: at(tp, ins, ordinary, "T"), repeat)
    del ins


def ensemble_row(table, chains, energy, ordinary, repeat):
    """The ensemble's row: first T at `energy` and at `ordinary` on the third of five
    samples (best of `repeat` ensembles, each on an emptied store)."""
    best = None
    for _ in range(repeat):
        times = []
        CACHE.clear()
        for seed in range(1, 6):
            device = models.zigzag_device(chains, 2, disorder=1.0, seed=seed, clean_ends=1)
            took = []
            for e in (energy, ordinary):
                tp = models.transport(device)
                ins = Transport_Inspector(tp)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    t0 = time.perf_counter()
                    ins.calculate_transmission(tp, 0, 0, e)
                    took.append(time.perf_counter() - t0)
                del ins, tp
            times.append(took)
        if best is None or times[2][0] < best[2][0]:
            best = times
    ours, reference = best[2]
    name = f"ensemble, {chains} chains, {energy:.0e} eV"
    table.rows.append((name, ours, reference, reference / ours))
    print(f"{name:<40} {ours:12.4g} {reference:18.4g} {reference / ours:8.2f}  ({ours / reference:.1f} ordinary T; "
          f"first sample: {best[0][0]:.3g} s)", flush=True)


ZIGZAG_NEXT = [s * d for d in (1e-9, 1e-8, 1e-6, 1e-4) for s in (1, -1)]


def cpu_row(table, case, ours, reference, repeat):
    """A row of `table` from CPU times (alternated, best of `repeat`: the machine is shared)."""
    t_ours, t_ref = best_cpu_times([ours, reference], repeat)
    table.rows.append((case, t_ours, t_ref, t_ref / t_ours))
    print(f"{case:<40} {t_ours:12.4g} {t_ref:18.4g} {t_ref / t_ours:8.2f}  ({t_ours / t_ref:.1f} x)", flush=True)


def zigzag_rows(table, chains, repeat, half=2):
    """Rows "wide zigzag" of a disordered ribbon of `chains` chains, 2 `half` + 1 cells (see
    the module's text); of a long one (`half` beyond 2) the row "later" alone."""
    device = models.zigzag_device(chains, half, disorder=1.0, clean_ends=1)
    ordinary = [0.37 + 0.05 * i for i in range(8)]
    name = f"zigzag {chains} chains, {device.h.shape[0]} orbitals"
    if half == 2:
        cpu_row(table, f"{name}: first", sweep(device, [1e-8], "T"), sweep(device, ordinary[:1], "T"), repeat)
        # (the ordinary energy on an analysis object that has one: what a sweep pays per energy)
        tp = models.transport(device)
        ins = Transport_Inspector(tp)
        at(tp, ins, ordinary[1:2], "T")
        shifts = itertools.count(1)
        cpu_row(table, f"{name}: first / warm ordinary", sweep(device, [1e-8], "T"),
                lambda: at(tp, ins, [ordinary[0] + 1e-6 * next(shifts)], "T"), repeat)
        del ins
    tp = models.transport(device)
    ins = Transport_Inspector(tp)
    at(tp, ins, [3e-8], "T")
    runs = itertools.count(1)

    def later():
        # (energies of their own each run: the process keeps the leads' self-energies per energy)
        at(tp, ins, [e * (1 + 1e-3 * next(runs)) for e in ZIGZAG_NEXT], "T")

    def ordinary_again():
        at(tp, ins, [e + 1e-6 * next(runs) for e in ordinary], "T")

    cpu_row(table, f"{name}: later", later, ordinary_again, repeat)
    del ins


def key_rows(repeat):
    """Rows "key": the key of a lead's blocks against the self-energy it guards."""
    table = Table("self-energy", repeat=max(repeat, 5))
    for name, lead in (("square strip of 8", models.strip_lead(8)), ("square strip of 100", models.strip_lead(100)),
                       ("triangular strip of 100", models.strip_lead(100, "triangular"))):
        se = selfenergy.LeadSelfEnergy(*models.lead_slots(lead))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            se(0.123)
            blocks, kept = se._blocks(), se._keys[(0, 0)]
            table.compare(f"key, {name}: same blocks", lambda: selfenergy._same(kept, blocks), lambda: se(0.123))
            gates = iter(range(1, 10**6))

            def new_lead():
                gated = models.Lead(lead.h00 + 1e-3 * next(gates) * np.eye(lead.size), lead.s00, lead.h01, lead.s01)
                selfenergy.LeadSelfEnergy(*models.lead_slots(gated))(0.123)

            table.compare(f"key, {name}: new blocks", lambda: digest(*blocks), new_lead)


def strip_edges(width, count=4):
    """Subband edges of the square strip of `width` (levels -2 cos(pi j / (width + 1)), bands
    2 eV either side): `count` of them spread over the spectrum, bottoms and tops in turn."""
    levels = -2 * np.cos(np.pi * np.arange(1, width + 1) / (width + 1))
    picks = np.linspace(width // 8, width - width // 8, count).astype(int)
    return [levels[j] + (2.0 if i % 2 else -2.0) for i, j in enumerate(picks)]


def strip_case(width):
    """(device, energies next to four of its subband edges, ordinary energies) of the square
    strip of `width`."""
    device = models.strip_device(width, 2, disorder=1.0, clean_ends=1)
    near = [e0 + d for e0, d in zip(np.repeat(strip_edges(width), 2), [1e-12, -1e-10, 1e-8, -1e-6] * 2)]
    return device, near, [0.3 + 0.05 * i for i in range(8)]


def band_extrema(lead, count, grid=513):
    """`count` band extrema (E0, k0) of the real `lead` spread over its spectrum: of its bands
    on a grid over half the zone (k = 0 and 1/2 included), those with no other band within
    0.01 eV there, polished inside the zone (E0 to some 1e-15 eV: an energy 1e-12 eV off lies
    1e-12 eV off to 0.1 %)."""
    from scipy.optimize import minimize_scalar

    def bands(k):
        p = np.exp(2j * np.pi * k)
        return np.linalg.eigvalsh(lead.h00 + p * lead.h01 + np.conj(p) * lead.h01.conj().T)

    ks = np.linspace(0.0, 0.5, grid)
    table = np.array([bands(k) for k in ks])
    found = []
    for b in range(table.shape[1]):
        for i in range(grid):
            lo, hi = max(i - 1, 0), min(i + 1, grid - 1)
            side = np.sign(table[lo, b] - table[i, b]) + np.sign(table[hi, b] - table[i, b])
            others = np.delete(table[i], b)
            if abs(side) < 2 and not (i in (0, grid - 1) and side) or np.abs(others - table[i, b]).min() < 1e-2:
                continue
            k0 = ks[i]
            if 0 < i < grid - 1:
                k0 = minimize_scalar(lambda k: np.sign(side) * bands(k)[b], bounds=(ks[lo], ks[hi]), method="bounded",
                                     options={"xatol": 1e-12}).x
            found.append((float(bands(k0)[b]), float(k0)))
    found.sort()
    picks = np.linspace(len(found) // 8, len(found) - 1 - len(found) // 8, count).astype(int)
    return [found[i] for i in picks]


# Wide leads that do not fall apart into one chain per transverse mode: (row name, device).
WIDE = {
    "triangular strip 60": lambda: models.strip_device(60, 2, "triangular", disorder=1.0, clean_ends=1),
    "triangular strip 100": lambda: models.strip_device(100, 2, "triangular", disorder=1.0, clean_ends=1),
    "triangular strip 200": lambda: models.strip_device(200, 2, "triangular", disorder=1.0, clean_ends=1),
    "armchair ribbon 60": lambda: models.periodic_device("armchair ribbon", models.armchair_lead(30), 2,
                                                         disorder=1.0, clean_ends=1),
    "armchair ribbon 200": lambda: models.periodic_device("armchair ribbon", models.armchair_lead(100), 2,
                                                          disorder=1.0, clean_ends=1),
}


def wide_case(name):
    """(device, energies next to four band extrema of its leads, ordinary energies) of the
    wide device `name` (WIDE)."""
    device = WIDE[name]()
    edges = [e0 for e0, _ in band_extrema(device.leads[1], 4)]
    near = [e0 + d for e0, d in zip(np.repeat(edges, 2), [1e-12, -1e-10, 1e-8, -1e-6] * 2)]
    return device, near, [0.3 + 0.05 * i for i in range(8)]


def zone_case(quick):
    """(row name, device, energies next to two of its leads' band extrema inside the zone,
    ordinary energies): a clean zigzag ribbon of 20 chains (8 with ``quick``), whose
    self-energies have a pole at those extrema (the modes at k0 and -k0 meet the coupled
    orbitals in dependent amplitudes)."""
    chains, half = (8, 3) if quick else (20, 10)
    device = models.zigzag_device(chains, half, disorder=0.0)
    inside = [e0 for e0, k0 in band_extrema(device.leads[1], 12) if 0.01 < k0 < 0.49][:2]
    near = [e0 + d for e0 in inside for d in (1e-9, -1e-9, 1e-7, -1e-7)]
    name = f"zigzag {chains} chains, {device.h.shape[0]} orbitals, inside the zone"
    return name, device, near, [0.3 + 0.05 * i for i in range(8)]


def zone_rows(table, quick, repeat):
    """Rows "... inside the zone": T and the DOS at one energy 1e-9 eV from an extremum on a
    fresh analysis object with the process's stores emptied ("first"), and at eight 1e-9 ..
    1e-7 eV from two of them on one analysis object that has taken one ("further"), against
    ordinary energies so."""
    name, device, near, ordinary = zone_case(quick)
    table.compare(f"{name}: T, DOS, first", sweep(device, near[:1], "T"), sweep(device, ordinary[:1], "T"), repeat)
    tp = models.transport(device)
    ins = Transport_Inspector(tp)
    at(tp, ins, [near[0] + 3e-12], "T")
    # (both at energies of their own each run: the process keeps the leads' self-energies
    # per energy, which an ordinary energy asked for again would find)
    runs = itertools.count(1)

    def moved(energies):
        return lambda: at(tp, ins, [e + 1e-13 * next(runs) for e in energies], "T")

    table.compare(f"{name}: T, DOS, further", moved(near), moved(ordinary), repeat)
    del ins


def bordered_cases(quick):
    """(row name, device, energies next to its special energy, ordinary energies) of the rows
    "flat band" and "pole in a gap"."""
    lead = models.armchair_lead(7, 3)
    cases = []
    for cells in (8,) if quick else (32, 356):
        device = models.disordered_ribbon(lead, cells)
        cases.append((f"flat band, {device.h.shape[0]} orbitals", device, [1.0 + d for d in NEXT_TO],
                      [0.37 + 0.05 * i for i in range(8)]))
    gapped = models.disordered_ribbon(models.armchair_lead(7, 0), 8 if quick else 32, disorder=0.0)
    cut = gapped.central_index[5]
    gapped.h[cut, :] = gapped.h[:, cut] = 0.0  # (cut off as by a vacancy: kwant keeps the layers whole)
    cases.append((f"pole in a gap, {gapped.h.shape[0]} orbitals", gapped, NEXT_TO,
                  [1.37 + 0.05 * i for i in range(8)]))
    return cases


def bordered_rows(table, quick, repeat):
    """Rows "flat band" and "pole in a gap" (see the module's text)."""
    for name, device, near, ordinary in bordered_cases(quick):
        tp = models.transport(device)
        cpu_row(table, f"{name}: T, DOS, first", on_calculator(tp, near[:1], "T"), on_calculator(tp, ordinary[:1], "T"),
                repeat)
        ins = Transport_Inspector(tp)
        at(tp, ins, [near[0] + 3e-12], "T")
        runs = itertools.count(1)

        def moved(energies, what):
            return lambda: at(tp, ins, [e + 1e-13 * next(runs) for e in energies], what)

        cpu_row(table, f"{name}: T, DOS, further", moved(near, "T"), moved(ordinary, "T"), repeat)
        cpu_row(table, f"{name}: DOS, further", moved(near, "DOS"), moved(ordinary, "DOS"), repeat)
        del ins


def kwant_rows(table, width, repeat):
    """Rows "strip ... kwant": ours next to the subband edges against kwant at the same
    energies: T and the DOS against its scattering matrix alone, the DOS against its LDOS."""
    import kwant

    from wide_devices import kwant_system

    if isinstance(width, tuple):
        name, device, near, _ = width
    else:
        device, near, _ = strip_case(width) if isinstance(width, int) else wide_case(width)
        name = f"strip {width}" if isinstance(width, int) else width
    system = kwant_system(device)
    table.compare(f"{name}: T, DOS / kwant's T", sweep(device, near, "T"),
                  lambda: [kwant.smatrix(system, e).transmission(1, 0) for e in near], repeat)
    table.compare(f"{name}: DOS / kwant's LDOS", sweep(device, near, "DOS"),
                  lambda: [kwant.ldos(system, e) for e in near], repeat)


def kwant_bordered_rows(table, case, repeat):
    """Rows "flat band ... kwant", "pole in a gap ... kwant": as kwant_rows, at the energies
    where kwant gives a value (its lead modes refuse an energy within their tolerance of a
    flat band: "Flat band encountered"); the row says how many of the eight those are."""
    import kwant

    from wide_devices import kwant_system

    name, device, near, _ = case
    system = kwant_system(device)
    usable = []
    for e in near:
        try:
            kwant.smatrix(system, e)
        except RuntimeError:
            continue
        usable.append(e)
    if not usable:
        print(f"{name}: kwant gives no value at these energies", flush=True)
        return
    name = f"{name} ({len(usable)} of {len(near)})"
    tp = models.transport(device)
    cpu_row(table, f"{name}: T, DOS / kwant's T", on_calculator(tp, usable, "T"),
            lambda: [kwant.smatrix(system, e).transmission(1, 0) for e in usable], repeat)
    cpu_row(table, f"{name}: DOS / kwant's LDOS", on_calculator(tp, usable, "DOS"),
            lambda: [kwant.ldos(system, e) for e in usable], repeat)


def lone_atom_strip(width, layers, level):
    """A square strip of `width` whose central layer has an atom at `level` eV that nothing
    reaches (a vacancy left it alone); `layers` of each lead beside it."""
    lead = models.strip_lead(width)
    h = np.zeros((width + 1, width + 1))
    h[:width, :width], h[width, width] = lead.h00, level
    couple = [np.vstack([m, np.zeros((1, width))]) for m in (lead.h01.T, lead.h01)]
    left = models.Lead(lead.h00, lead.s00, lead.h01.T, lead.s01.T, lead.fermi)
    return models.build_device("strip with a lone atom", h, None, [left, lead], couple, n_layers=layers)


def state_cases(quick):
    """(row name, device, energy of its state, the central orbitals beyond whole layers,
    ordinary energies) of the rows "state"."""
    chains, layers = (8, 4) if quick else (20, 10)
    pair = models.wire_with_a_hanging_pair(models.zigzag_lead(chains), "zigzag", n_layers=layers, level=0.3)
    extra = list(np.asarray(pair.central_index)[2 * chains:])
    cases = [(f"state: hanging pair, {pair.h.shape[0]} orbitals", pair, 0.3, extra,
              [0.37 + 0.05 * i for i in range(8)])]
    ladder = models.ladder_with_a_bound_state(0.5, rungs=21, n_layers=10)
    cases.append((f"state: ladder's bound state, {ladder.h.shape[0]} orbitals", ladder, 0.5 - np.sqrt(5.0), [],
                  [-1.2 + 0.05 * i for i in range(8)]))
    if not quick:
        lone = lone_atom_strip(30, 20, 0.3)
        cases.append((f"state: lone atom, {lone.h.shape[0]} orbitals", lone, 0.3,
                      list(np.asarray(lone.central_index)[30:]), [0.37 + 0.05 * i for i in range(8)]))
    return cases


def state_rows(table, quick, repeat):
    """Rows "state" and "removed site" (see the module's text)."""
    for name, device, level, _, ordinary in state_cases(quick):
        table.compare(f"{name}: T, DOS", sweep(device, [level + d for d in NEXT_TO], "T"),
                      sweep(device, ordinary, "T"), repeat)
    if quick:
        return
    strip = models.strip_device(30, 20, disorder=1.0, clean_ends=1)
    removed = models.strip_device(30, 20, disorder=1.0, clean_ends=1)
    removed.h[removed.central_index[7], removed.central_index[7]] = 1e10
    ordinary = [0.37 + 0.05 * i for i in range(8)]
    table.compare(f"removed site, {strip.h.shape[0]} orbitals: T, DOS", sweep(removed, ordinary, "T"),
                  sweep(strip, ordinary, "T"), repeat)


def kwant_state_rows(table, quick, repeat):
    """Rows "state ... kwant": ours next to the device's state against kwant at the same
    energies: T and the DOS against its scattering matrix alone, the DOS against its LDOS."""
    import kwant

    from wide_devices import kwant_system

    for name, device, level, extra, _ in state_cases(quick):
        near = [level + d for d in NEXT_TO]
        system = kwant_system(device, extra=extra)
        table.compare(f"{name}: T, DOS / kwant's T", sweep(device, near, "T"),
                      lambda: [kwant.smatrix(system, e).transmission(1, 0) for e in near], repeat)
        table.compare(f"{name}: DOS / kwant's LDOS", sweep(device, near, "DOS"),
                      lambda: [kwant.ldos(system, e) for e in near], repeat)


def kwant_table_or_none(repeat):
    """The table of the rows against kwant with MUMPS, or None (the run says why) where it is
    not importable."""
    try:
        import kwant.solvers.mumps  # noqa: F401
    except ImportError as exc:
        print(f"\n(kwant rows left out: kwant with MUMPS is not importable: {exc})", flush=True)
        return None
    print("\nthe same energies against kwant with MUMPS", flush=True)
    return Table("kwant+MUMPS", repeat=repeat)


def zigzag_only(widths, repeat):
    """The rows "wide zigzag" alone, of these widths."""
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; best of {repeat}", flush=True)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
            table = Table("ordinary", repeat=repeat)
            for chains in widths:
                zigzag_rows(table, chains, repeat)
            if 40 in widths:
                # (the devices to 5,000 orbitals: 61 cells of 40 chains)
                zigzag_rows(table, 40, repeat, half=30)
            kwant_table = kwant_table_or_none(repeat)
            for chains in widths if kwant_table is not None else ():
                device = models.zigzag_device(chains, 2, disorder=1.0, clean_ends=1)
                zigzag_kwant_row(kwant_table, device, chains)
            if kwant_table is not None and 40 in widths:
                zigzag_kwant_row(kwant_table, models.zigzag_device(40, 30, disorder=1.0, clean_ends=1), "40 (61 cells)")
        finally:
            os.chdir(here)


def kwant_further_row(kwant_table, name, device, special, repeat):
    """Row "... further / kwant's T": our T and DOS at the eight energies next to E0 (moved
    each run) on an analysis object that has taken one there, against kwant's scattering
    matrix alone at them (its modes there: it gives T = 0 on the open side of these bottoms,
    where T is 1e-3 .. 5e-2)."""
    import kwant

    from wide_devices import kwant_system

    system = kwant_system(device)
    tp = models.transport(device)
    ins = Transport_Inspector(tp)
    at(tp, ins, [special + 3e-12], "T")
    further = [special + 1.5 * d for d in NEXT_TO]
    runs = itertools.count(1)
    cpu_row(kwant_table, f"{name}: T, DOS, further / kwant's T",
            lambda: at(tp, ins, [e + 1e-13 * next(runs) for e in further], "T"),
            lambda: [kwant.smatrix(system, e).transmission(1, 0) for e in further], repeat)
    del ins


def zigzag_kwant_row(kwant_table, device, chains):
    """Row "wide zigzag ... kwant": ours on a fresh analysis object against kwant's scattering
    matrix alone at the eight energies next to E = 0."""
    import kwant

    from wide_devices import kwant_system

    system = kwant_system(device)
    cpu_row(kwant_table, f"zigzag {chains} chains: T, DOS / kwant's T", sweep(device, ZIGZAG_NEXT, "T"),
            lambda: [kwant.smatrix(system, e).transmission(1, 0) for e in ZIGZAG_NEXT], 1)


def main():
    args = parse_args(__doc__.splitlines()[0], lambda parser: parser.add_argument(
        "--zigzag", default=None, help="the rows 'wide zigzag' alone, of these widths (chains, comma-separated)"))
    repeat = args.repeat or (1 if args.quick else 3)
    if args.zigzag:
        zigzag_only([int(w) for w in args.zigzag.split(",")], args.repeat or 1)
        return
    lead, e0 = models.power_chain_lead(4, 0.3)
    cases = [("zigzag ribbon, 6 chains", models.zigzag_device(6, 2, disorder=1.0, clean_ends=1), 0.0,
              [0.37 + 0.05 * i for i in range(8)])]
    if not args.quick:
        cases.append(("zigzag ribbon, 12 chains", models.zigzag_device(12, 2, disorder=1.0, clean_ends=1), 0.0,
                      [0.37 + 0.05 * i for i in range(8)]))
    cases.append(("chain with E - E0 ~ K^8", models.periodic_device("power chain", lead, 2, disorder=1.0, seed=5,
                                                                    clean_ends=1), e0,
                  [e0 + 0.5 + 0.2 * i for i in range(8)]))
    # (bottoms of higher order: the later energies alone)
    later = []
    for p in () if args.quick else (5, 6):
        high, e0_high = models.power_chain_lead(p, 0.3)
        later.append((f"chain with E - E0 ~ K^{2 * p}",
                      models.periodic_device("power chain", high, 2, disorder=1.0, seed=5, clean_ends=1), e0_high,
                      [e0_high + 0.5 + 0.2 * i for i in range(8)]))
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; eight energies per row, a fresh analysis "
          f"object per run; best of {repeat}", flush=True)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)  # the analysis object makes analysis_data/ in the working directory
        try:
            table = Table("ordinary", repeat=repeat)
            for name, device, special, ordinary in cases:
                near = [special + d for d in NEXT_TO]
                table.compare(f"{name}: T, DOS", sweep(device, near, "T"), sweep(device, ordinary, "T"))
                table.compare(f"{name}: channels", sweep(device, near, "channels"),
                              sweep(device, ordinary, "channels"))
                further_rows(table, name, device, special, ordinary, ("T", "channels"))
            for name, device, special, ordinary in later:
                further_rows(table, name, device, special, ordinary, ("T",))
            for energy in (1e-8, 1e-10):
                ensemble_row(table, 6 if args.quick else 12, energy, 0.37, repeat)
            widths = (60,) if args.quick else (60, 100, 200)
            for width in widths:
                device, near, ordinary = strip_case(width)
                table.compare(f"strip {width}: T, DOS next to edges", sweep(device, near, "T"),
                              sweep(device, ordinary, "T"), 1 if width >= 200 else repeat)
            wide = ("triangular strip 60", "armchair ribbon 60") if args.quick else tuple(WIDE)
            for name in wide:
                device, near, ordinary = wide_case(name)
                once = 1 if name.endswith("200") else repeat
                table.compare(f"{name}: T, DOS, first", sweep(device, near[:1], "T"),
                              sweep(device, ordinary[:1], "T"), once)
                table.compare(f"{name}: T, DOS next to edges", sweep(device, near, "T"), sweep(device, ordinary, "T"),
                              once)
                further_wide(table, name, device, near, ordinary, once)
            zone_rows(table, args.quick, repeat)
            state_rows(table, args.quick, repeat)
            bordered_rows(table, args.quick, repeat)
            zigzag_widths = () if args.quick else (18, 24)
            for chains in zigzag_widths:
                zigzag_rows(table, chains, 1)
            key_rows(repeat)
            try:
                import kwant.solvers.mumps  # noqa: F401
            except ImportError as exc:
                print(f"\n(kwant rows left out: kwant with MUMPS is not importable: {exc})", flush=True)
            else:
                print("\nthe same energies next to the strips' edges, against kwant with MUMPS", flush=True)
                kwant_table = Table("kwant+MUMPS", repeat=repeat)
                for width in widths + wide:
                    kwant_rows(kwant_table, width, 1 if str(width).endswith("200") else repeat)
                for name, device, special, _ in [case for case in cases + later if case[0].startswith("chain")]:
                    kwant_further_row(kwant_table, name, device, special, repeat)
                kwant_rows(kwant_table, zone_case(args.quick), repeat)
                kwant_state_rows(kwant_table, args.quick, repeat)
                for case in bordered_cases(args.quick):
                    kwant_bordered_rows(kwant_table, case, repeat)
                for chains in zigzag_widths:
                    zigzag_kwant_row(kwant_table, models.zigzag_device(chains, 2, disorder=1.0, clean_ends=1), chains)
        finally:
            os.chdir(here)


if __name__ == "__main__":
    main()
