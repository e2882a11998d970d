"""A fresh calculator's set-up and first energy, and a one-energy sweep over disorder realisations, against kwant.

Devices: armchair ribbons of 200 and 300 orbitals a layer, 21 principal layers (tests/models
`armchair_lead`, `periodic_device`, held as sparse matrices), on-site energies uniform in
[-1/2, 1/2] on every layer but the outermost (the leads' own), between two clean
semi-infinite ribbons.

(a) Set-up and first T. Ours: ``TBModel.from_device`` + ``Transport`` + the analysis object
    + ``calculate_transmission`` at one energy, in a process that has met neither lead
    (its store emptied). kwant (with MUMPS): the device built in a ``kwant.Builder`` site by
    site, finalized, and the first ``kwant.smatrix(...).transmission(1, 0)``.

(b) A sweep of 20 disorder realisations at one energy. Ours: one calculator; per
    realisation the sparse H of its on-site energies, ``TBModel(h, s, ll_index, leads)``,
    ``tp.set_model`` and ``calculate_transmission``. kwant: one finalized system whose
    on-site energy is a function of the realisation (``params``), and
    ``kwant.smatrix(sys, E, params=dict(seed=...))`` per realisation. The first model, and
    kwant's system, are made before the clock. Printed besides: our time per realisation
    for the model (``TBModel`` of the realisation's H, made before), set_model, the two
    together, and T.

Times: CPU time of this process (time.process_time), BLAS on one thread, ours and kwant's
alternated in one run, the best of `--repeat` (3) rounds. Printed: kovra / kwant, the time
ratio (below 1: ours faster). T is compared with kwant's in every row.

``--quick``: ribbons of 40 and 80 orbitals a layer, 5 realisations (under 30 s); kwant's
columns are skipped where kwant with MUMPS is not importable.
"""
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

from _timing import kwant_with_mumps, parse_args  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
import models  # noqa: E402

from kovra.transport import _cache  # noqa: E402
from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.inspector import Transport_Inspector  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402

# In the band, off its edges and subband openings.
ENERGY = 0.5623


def ribbon(width, layers):
    return models.periodic_device(f"armchair {width} x {layers}", models.armchair_lead(width // 2), layers // 2,
                                  sparse=True, clean_ends=1)


class Realisations:
    """The device's disorder realisations: seed n puts on-site energies uniform in [-1/2,
    1/2] (a generator of seed n) on every orbital but those of the outermost layers."""

    def __init__(self, dev):
        self.dev = dev
        self.clean = (dev.h - sp.diags(dev.h.diagonal())).tocsr()
        self.inner = np.ones(dev.h.shape[0], bool)
        for layers in dev.ll_index:
            self.inner[layers[-1]] = False

    def onsite(self, seed):
        return np.where(self.inner, np.random.default_rng(seed).random(len(self.inner)) - 0.5, 0.0)

    def h(self, seed):
        return (self.clean + sp.diags(self.onsite(seed))).tocsr()


def kwant_system(dev, realisations=None):
    """The device in kwant (`wide_devices.kwant_system`): fixed on-site energies, or
    (`realisations`) those of the realisation ``seed``, a parameter of the system."""
    from wide_devices import kwant_system as fixed

    if realisations is None:
        return fixed(dev)
    width, tables = dev.leads[0].size, {}

    def onsite(site, seed):
        table = tables.get(seed)
        if table is None:
            table = tables[seed] = realisations.onsite(seed)
        x, y = site.tag
        return table[x * width + y]

    return fixed(dev, lambda p, v: onsite)


def best_alternated(routes, repeat):
    """The least CPU time of each route over `repeat` rounds that run them in turn."""
    best = {name: np.inf for name in routes}
    for _ in range(repeat):
        for name, route in routes.items():
            start = time.process_time()
            route()
            best[name] = min(best[name], time.process_time() - start)
    return best


def set_up(width, layers, repeat, kwant):
    dev = ribbon(width, layers)
    got = {}

    def ours():
        _cache.CACHE.clear()  # a process that has met neither lead
        tp = Transport(TBModel.from_device(dev), txt=None)
        got["t"] = Transport_Inspector(tp).calculate_transmission(tp, 0, 0, ENERGY)[0]

    routes = {"ours": ours}
    if kwant:
        routes["kwant"] = lambda: got.__setitem__("kwant", kwant.smatrix(kwant_system(dev), ENERGY).transmission(1, 0))
    best = best_alternated(routes, repeat)
    check = f"|T - T_kwant| {abs(got['t'] - got['kwant']):.1e}" if kwant else ""
    return best, check


def sweep(width, layers, count, repeat, kwant):
    dev = ribbon(width, layers)
    real = Realisations(dev)
    tp = Transport(TBModel(real.h(0), dev.s, dev.ll_index, dev.leads), txt=None)
    ins = Transport_Inspector(tp)
    ins.calculate_transmission(tp, 0, 0, ENERGY)
    seeds = range(1, count + 1)
    got, parts = {}, {}

    def ours():
        t, part = [], np.zeros(3)
        for seed in seeds:
            h = real.h(seed)
            a = time.process_time()
            model = TBModel(h, dev.s, dev.ll_index, dev.leads)
            b = time.process_time()
            tp.set_model(model)
            c = time.process_time()
            t.append(ins.calculate_transmission(tp, 0, 0, ENERGY)[0])
            part += (b - a, c - b, time.process_time() - c)
        got["ours"] = np.array(t)
        parts.setdefault("best", part)
        if part.sum() < parts["best"].sum():
            parts["best"] = part

    routes = {"ours": ours}
    if kwant:
        system = kwant_system(dev, real)

        def theirs():
            got["kwant"] = np.array([kwant.smatrix(system, ENERGY, params=dict(seed=s)).transmission(1, 0)
                                     for s in seeds])

        routes["kwant"] = theirs
    best = best_alternated(routes, repeat)
    check = f"max |T - T_kwant| {np.abs(got['ours'] - got['kwant']).max():.1e}" if kwant else ""
    return best, parts["best"] / count, check


def main():
    args = parse_args(__doc__.splitlines()[0])
    repeat = args.repeat or (1 if args.quick else 3)
    kwant, why = kwant_with_mumps()
    if not kwant:
        print(f"kwant's columns skipped: kwant with MUMPS is not importable ({why})")
    widths, layers, count = ([40, 80], 11, 5) if args.quick else ([200, 300], 21, 20)
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; CPU time, best of {repeat}; "
          f"ratio = kovra / kwant", flush=True)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp, warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        os.chdir(tmp)
        try:
            print(f"\n(a) set-up and first T\n{'ribbon':<20} {'ours [ms]':>10} {'kwant [ms]':>11} {'ratio':>6}",
                  flush=True)
            for width in widths:
                best, check = set_up(width, layers, repeat, kwant)
                ref = f"{best['kwant'] * 1e3:11.1f} {best['ours'] / best['kwant']:6.2f}" if kwant else f"{'-':>11} {'-':>6}"
                print(f"{f'armchair {width} x {layers}':<20} {best['ours'] * 1e3:10.1f} {ref}   {check}", flush=True)
            print(f"\n(b) {count} disorder realisations at one energy\n{'ribbon':<20} {'ours [ms]':>10} "
                  f"{'kwant [ms]':>11} {'ratio':>6}   per realisation: model, set_model (together), T [ms]", flush=True)
            for width in widths:
                best, part, check = sweep(width, layers, count, repeat, kwant)
                ref = f"{best['kwant'] * 1e3:11.1f} {best['ours'] / best['kwant']:6.2f}" if kwant else f"{'-':>11} {'-':>6}"
                print(f"{f'armchair {width} x {layers}':<20} {best['ours'] * 1e3:10.1f} {ref}   "
                      f"{part[0] * 1e3:.1f}, {part[1] * 1e3:.1f} ({(part[0] + part[1]) * 1e3:.1f}), {part[2] * 1e3:.1f}   "
                      f"{check}", flush=True)
        finally:
            os.chdir(here)


if __name__ == "__main__":
    main()
