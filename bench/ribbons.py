"""Strips and ribbons against kwant, on the real axis and on the plot path: the DOS of every orbital and T per energy, 100 to 300 orbitals a layer.

Devices (tests/models `strip_lead`, `armchair_lead`, `zigzag_lead`, `rashba_lead`,
`periodic_device`, held as sparse matrices): 21 and 201 principal layers of a square strip,
a triangular strip, an armchair and a zigzag ribbon and a strip with Rashba spin-orbit
coupling (two orbitals a site), of 100, 200 and 300 orbitals a layer, on-site energies
uniform in [-1/2, 1/2] on every layer but the outermost (the leads' own), between two clean
semi-infinite leads of the same kind. The square strip's coupling is a multiple of the
identity (its leads are solved per transverse mode), the triangular strip's has full rank,
the armchair cell couples to the next one through a quarter of its atoms, the zigzag cell
through half of them; the Rashba strip is complex.

Ours: the model calculator (`Transport`) and its analysis (`Transport_Inspector`):
`calculate_dos` (every orbital) and `calculate_transmission` (lead 0 to lead 1) at a real
energy E and on the plot path, at E + i plot_eta (1e-4 eV, the default: what the collectors
walk without energies, what `calculate_current` integrates and every recorded step
computes), the lead self-energies included. kwant (with MUMPS): `kwant.ldos` and
`kwant.smatrix(...).transmission(1, 0)` of the same device at E, site by site (its own lead
modes included). Both are compared at E before timing (DOS against the LDOS, T against T).

Times: CPU time of this process (time.process_time) per energy, BLAS on one thread, ours
and kwant's alternated in one run, the best of `--repeat` (3) rounds. Printed: kovra / kwant
at E (below 1: ours faster), the plot path over the real axis (ours at E + i plot_eta over
ours at E) and the plot path against kwant at E. Then the width exponents of the real axis:
the slope of log(time) against log(orbitals a layer) over 100 to 300, per family and length.

Memory: what `Transport()` holds of a square strip 100 wide and 201 long (resident size
before and after, in a child process), in bytes per layer and width^2 (H, S and D on the
layers' pattern, real: 72). The recorded step against the transmission route's peak at
50,200 orbitals: bench/recorded_step.py --large.

``--quick``: every family at 40 and 80 orbitals a layer, 11 layers, two energies (under 30
s); ``--families``, ``--widths`` and ``--lengths`` pick some rows. kwant's columns are
skipped where kwant with MUMPS is not importable.
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _timing import kwant_with_mumps, parse_args  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
import models  # noqa: E402

from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.inspector import Transport_Inspector  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402

# The lead of `width` orbitals a layer of each family.
LEADS = {
    "square": lambda width: models.strip_lead(width),
    "triangular": lambda width: models.strip_lead(width, "triangular"),
    "armchair": lambda width: models.armchair_lead(width // 2),
    "zigzag": lambda width: models.zigzag_lead(width // 2),
    "rashba": lambda width: models.rashba_lead(width // 2),
}
# In the bands, off E = 0 (the zigzag ribbon's flat band of edge states, where kwant's mode
# solver fails) and off the band edges and subband openings a round energy meets.
ENERGIES = {"armchair": [-2.1877, -1.0877, 0.5623, 1.6123], "zigzag": [-2.0877, -0.9377, 0.4623, 1.4623]}
ENERGIES["square"] = ENERGIES["triangular"] = ENERGIES["rashba"] = ENERGIES["armchair"]
PLOT_ETA = 1e-4


def device(kind, width, layers):
    dev = models.periodic_device(f"{kind} {width} x {layers}", LEADS[kind](width), layers // 2, sparse=True,
                                 clean_ends=1)
    dev.spin_in_orbitals = kind == "rashba"
    return dev


def cpu_time(func):
    start = time.process_time()
    func()
    return time.process_time() - start


def run_case(kind, width, layers, energies, repeat, kwant):
    dev = device(kind, width, layers)
    tp = Transport(TBModel.from_device(dev), txt=None)
    ins = Transport_Inspector(tp)
    # Every call at energies of its own, 1e-9 eV apart: the process keeps a lead's last
    # self-energies, which a second call at the same energy would find (as the DOS and T of
    # one plot energy do, each after the other); the times are those of a new energy.
    shift = iter(range(1, 10**6))

    def real():
        offset = next(shift) * 1e-9
        return [e + offset for e in energies]

    def plot():
        return [complex(e, PLOT_ETA) for e in real()]

    routes = {"dos": lambda: [ins.calculate_dos(tp, 0, 0, e) for e in real()],
              "t": lambda: [ins.calculate_transmission(tp, 0, 0, e)[0] for e in real()],
              "dos plot": lambda: [ins.calculate_dos(tp, 0, 0, z) for z in plot()],
              "t plot": lambda: [ins.calculate_transmission(tp, 0, 0, z)[0] for z in plot()]}
    check = ""
    if kwant:
        from wide_devices import kwant_system

        fsys = kwant_system(dev)
        routes["dos kwant"] = lambda: [kwant.ldos(fsys, e) for e in real()]
        routes["t kwant"] = lambda: [kwant.smatrix(fsys, e).transmission(1, 0) for e in real()]
        dos = [ins.calculate_dos(tp, 0, 0, e) for e in energies]
        ldos = [kwant.ldos(fsys, e) for e in energies]
        t = np.array([ins.calculate_transmission(tp, 0, 0, e)[0] for e in energies])
        tk = np.array([kwant.smatrix(fsys, e).transmission(1, 0) for e in energies])
        check = (f"max |DOS - LDOS| {max(np.abs(a - b).max() / b.max() for a, b in zip(dos, ldos)):.1e} of the "
                 f"largest, max |T - T_kwant| {np.abs(t - tk).max():.1e} (T {t.min():.2f} .. {t.max():.2f})")
    for f in routes.values():
        f()  # the first energy's one-off work outside the clock
    best = {name: np.inf for name in routes}
    for _ in range(repeat):  # ours and kwant's alternated, the best round of each
        for name, f in routes.items():
            best[name] = min(best[name], cpu_time(f) / len(energies))
    return dev.h.shape[0], best, check


def exponent(widths, times):
    if len(widths) < 2 or not all(np.isfinite(times)):
        return float("nan")
    return float(np.polyfit(np.log(widths), np.log(times), 1)[0])


MEMORY = """
import gc, os, sys, tempfile
sys.path.insert(0, {tests!r})
import models
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

def resident():
    with open("/proc/self/status") as f:
        return [int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS")][0]

model = TBModel.from_device(models.strip_device({width}, {half}, sparse=True, clean_ends=1))
os.chdir(tempfile.mkdtemp(prefix="kovra-bench-ribbons-"))
gc.collect()
before = resident()
tp = Transport(model, txt=None)
gc.collect()
print(resident() - before)
"""


def transport_memory(width, half):
    """Bytes Transport() adds to the resident size of a child process (the model made before)."""
    code = MEMORY.format(tests=str(HERE.parent / "tests"), width=width, half=half)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True,
                         env=dict(os.environ, OPENBLAS_NUM_THREADS="1")).stdout
    return int(out.split()[-1])


def main():
    def options(p):
        p.add_argument("--families", nargs="*", choices=list(LEADS), default=list(LEADS),
                       help="the families to run (default: all)")
        p.add_argument("--widths", nargs="*", type=int, help="orbitals a layer (default: 100 200 300)")
        p.add_argument("--lengths", nargs="*", type=int, help="principal layers (default: 21 201)")

    args = parse_args(__doc__.splitlines()[0], options)
    repeat = args.repeat or (1 if args.quick else 3)
    kwant, why = kwant_with_mumps()
    if not kwant:
        print(f"kwant's columns skipped: kwant with MUMPS is not importable ({why})")
    widths, lengths = ([40, 80], [11]) if args.quick else ([100, 200, 300], [21, 201])
    widths, lengths = args.widths or widths, args.lengths or lengths
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; CPU time per energy, best of {repeat}; "
          f"kovra / kwant at E; plot = ours at E + {PLOT_ETA:g}i over ours at E", flush=True)
    header = (f"{'device':<22} {'orbitals':>8} {'DOS [ms]':>9} {'ldos [ms]':>10} {'ratio':>6} "
              f"{'T [ms]':>8} {'smatrix [ms]':>13} {'ratio':>6} {'plot DOS':>9} {'plot T':>7} "
              f"{'pDOS/ldos':>9} {'pT/smatrix':>10}")
    rows = []
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp, warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        os.chdir(tmp)  # the analysis object makes analysis_data/ in the working directory
        try:
            print(header, flush=True)
            for kind in args.families:
                for layers in lengths:
                    for width in widths:
                        energies = ENERGIES[kind][:2] if args.quick else ENERGIES[kind]
                        nb, t, check = run_case(kind, width, layers, energies, repeat, kwant)
                        rows.append((kind, layers, width, t))
                        ms = {k: v * 1e3 for k, v in t.items()}
                        ref = (lambda k: f"{ms[k]:10.2f}") if kwant else (lambda k: f"{'-':>10}")
                        ratio = (lambda a, b, w=6: f"{t[a] / t[b]:{w}.2f}") if kwant else (lambda a, b, w=6: f"{'-':>{w}}")
                        print(f"{kind + f' {width} x {layers}':<22} {nb:8d} {ms['dos']:9.2f} {ref('dos kwant')} "
                              f"{ratio('dos', 'dos kwant')} {ms['t']:8.2f} {ref('t kwant'):>13} "
                              f"{ratio('t', 't kwant')} {t['dos plot'] / t['dos']:9.2f} {t['t plot'] / t['t']:7.2f} "
                              f"{ratio('dos plot', 'dos kwant', 9)} {ratio('t plot', 't kwant', 10)}"
                              + (f"   {check}" if check else ""), flush=True)
        finally:
            os.chdir(here)
    print("\nwidth exponents on the real axis (slope of log time against log orbitals a layer):")
    for kind in args.families:
        for layers in lengths:
            sel = [(w, t) for k, n, w, t in rows if k == kind and n == layers]
            ws = [w for w, _ in sel]
            line = f"  {kind} {layers} layers: DOS {exponent(ws, [t['dos'] for _, t in sel]):.2f}"
            if kwant:
                line += f" (kwant {exponent(ws, [t['dos kwant'] for _, t in sel]):.2f})"
            line += f", T {exponent(ws, [t['t'] for _, t in sel]):.2f}"
            if kwant:
                line += f" (kwant {exponent(ws, [t['t kwant'] for _, t in sel]):.2f})"
            print(line, flush=True)
    width, half = (30, 20) if args.quick else (100, 100)
    held = transport_memory(width, half)
    print(f"\nTransport() of a square strip {width} x {2 * half + 1}: {held / 1e6:.0f} MB, "
          f"{held / (2 * half + 1) / width**2:.0f} bytes per layer x width^2", flush=True)


if __name__ == "__main__":
    main()
