"""Peak memory of one transmission and one DOS against kwant's smatrix and ldos, each in a
fresh process.

Devices (tests/models, held as sparse matrices, the scattering region given whole as the
central region): square and triangular strips, armchair and zigzag ribbons and a Rashba
strip (two orbitals a site) of 100, 200 and 300 orbitals a layer, 21 and 201 layers,
on-site energies uniform in [-1/2, 1/2] but on the outermost layers. Ours: the model
calculator (`Transport` of `TBModel(h, s, ...)`) and its analysis,
`calculate_transmission` and `calculate_dos` at one real energy; kwant (with MUMPS):
`kwant.smatrix(...).transmission(1, 0)` and `kwant.ldos` of the same sites
(bench/wide_devices.py's `kwant_system`). Each route runs in a child of its own that
builds the device, the calculator or the kwant system and computes once; printed: the
child's peak resident size (VmHWM) and ours over kwant's.

Then a square strip of 400 orbitals a layer and 153 layers (61,200 orbitals) gives T
under an address-space limit (RLIMIT_AS) of 2 GiB, set after the imports: its peak
address space (VmPeak) and resident size.

``--quick``: a square strip and an armchair ribbon of 40 orbitals a layer and 11 layers,
no 2 GiB row (under 30 s); kwant's columns are left out where kwant with MUMPS is not
importable. BLAS runs on one thread.
"""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

from _timing import kwant_with_mumps, parse_args

HERE = Path(__file__).resolve().parent

CHILD = """
import os, resource, sys
os.environ["OPENBLAS_NUM_THREADS"] = "1"
sys.path.insert(0, {tests!r}); sys.path.insert(0, {bench!r})
import numpy as np
import models

def status(key):
    with open("/proc/self/status") as f:
        return [int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":")][0]

def device(kind, width, layers):
    lead = {{"square": lambda: models.strip_lead(width), "triangular": lambda: models.strip_lead(width, "triangular"),
            "armchair": lambda: models.armchair_lead(width // 2), "zigzag": lambda: models.zigzag_lead(width // 2),
            "rashba": lambda: models.rashba_lead(width // 2)}}[kind]()
    return models.periodic_device(kind, lead, layers // 2, sparse=True, clean_ends=1)

def whole(dev):
    # every layer but each lead's outermost in the central region (models.one_central_block
    # without its dense copies of the central blocks)
    outer = [layers[-1] for layers in dev.ll_index]
    keep = np.ones(dev.h.shape[0], bool)
    keep[np.concatenate(outer)] = False
    return [[np.flatnonzero(keep), o] for o in outer]

kind, width, layers, route, e, limit = {args!r}
if limit:
    np.linalg.inv(np.eye(64) + 1j * np.eye(64))  # BLAS's buffers before the limit
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
dev = device(kind, width, layers)
if route in ("t", "dos"):
    import tempfile
    os.chdir(tempfile.mkdtemp())
    from kovra.transport.calculator import Transport
    from kovra.transport.inspector import Transport_Inspector
    from kovra.transport.tbmodel import TBModel
    model = TBModel(dev.h, dev.s, whole(dev), dev.leads, spin_in_orbitals=kind == "rashba")
    del dev
    tp = Transport(model, txt=None)
    ins = Transport_Inspector(tp)
    value = ins.calculate_transmission(tp, 0, 0, e)[0] if route == "t" else ins.calculate_dos(tp, 0, 0, e).sum()
else:
    import kwant
    from wide_devices import kwant_system
    fsys = kwant_system(dev)
    del dev
    value = kwant.smatrix(fsys, e).transmission(1, 0) if route == "kwant t" else kwant.ldos(fsys, e).sum()
print(status("VmHWM"), status("VmPeak"), value)
"""

ENERGY = {"square": -1.0123, "triangular": 0.5123, "armchair": -1.0877, "zigzag": -0.9377, "rashba": -1.3123}


def child(kind, width, layers, route, limit=0):
    code = CHILD.format(tests=str(HERE.parent / "tests"), bench=str(HERE),
                        args=(kind, width, layers, route, ENERGY[kind], limit))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", KOVRA_NO_MPI="1")
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        return None, proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else f"exit {proc.returncode}"
    hwm, peak, value = proc.stdout.split()[-3:]
    return (int(hwm) / 2**20, int(peak) / 2**20, float(value)), ""


def main():
    args = parse_args(__doc__.splitlines()[0])
    kwant, why = kwant_with_mumps()
    if kwant is None:
        print(f"kwant with MUMPS not importable ({why}): its columns are left out")
    if args.quick:
        cases = [(kind, 40, 11) for kind in ("square", "armchair")]
    else:
        cases = [(kind, width, layers) for kind in ("square", "armchair", "zigzag", "triangular", "rashba")
                 for layers in (21, 201) for width in (100, 200, 300)]
    print(f"{'device':<24} {'T [MB]':>8} {'kwant T':>8} {'ratio':>6}   {'DOS [MB]':>8} {'kwant ldos':>10} "
          f"{'ratio':>6}   agreement", flush=True)
    for kind, width, layers in cases:
        row = {route: child(kind, width, layers, route) for route in ("t", "dos")}
        if kwant:
            row.update({"kwant " + route: child(kind, width, layers, "kwant " + route) for route in ("t", "dos")})
        cells = []
        nan = float("nan")
        for route, wide in (("t", 8), ("dos", 10)):
            ours, note = row[route]
            theirs, note_k = row.get("kwant " + route, (None, ""))
            ratio = ours[0] / theirs[0] if ours and theirs else nan
            cells.append(f"{ours[0] if ours else nan:8.0f} {theirs[0] if theirs else nan:{wide}.0f} {ratio:6.2f}")
            for n in (note, note_k):
                if n:
                    print(f"  ({kind} {width} x {layers} {route}: {n})")
        agree = ""
        if row["t"][0] and row.get("kwant t", (None,))[0]:
            agree = f"T {abs(row['t'][0][2] - row['kwant t'][0][2]):.1e}"
        print(f"{kind} {width} x {layers:<10} {cells[0]}   {cells[1]}   {agree}", flush=True)
    if not args.quick:
        limited, note = child("square", 400, 153, "t", limit=2 * 2**30)
        if limited:
            print(f"\nsquare 400 x 153 (61,200 orbitals) under RLIMIT_AS = 2 GiB: T = {limited[2]:.6f}, peak address "
                  f"space {limited[1]:.0f} MB, peak resident {limited[0]:.0f} MB")
        else:
            print(f"\nsquare 400 x 153 (61,200 orbitals) under RLIMIT_AS = 2 GiB: failed ({note})")


if __name__ == "__main__":
    main()
