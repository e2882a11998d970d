"""A recorded bias step against the direct route to what it records of the transport, in
time and peak memory, each in a fresh process on the same model.

Direct route: set_bias, collect_transmission_and_dos on the plot path and
calculate_current. Recorded step: one sweep step (set_bias, the density matrix, the grid
side's densities and potentials, save_ele_step and save_bias_step with the same
transmission, DOS and current). Models: disordered strips given as sparse matrices, the
whole scattering region one central block between one layer of each lead (width x 40
columns: 30 x 42 = 1,260 and 60 x 42 = 2,520 orbitals; ``--quick``: 10 x 22; ``--large``:
100 x 502 = 50,200 orbitals, once each, about 15 minutes and 2.2 GB at the step's peak;
``--steps 2``: a sweep of two steps, the second at twice the bias, against the same
direct route). The calculator is made before the clock starts in both. One BLAS thread
unless OPENBLAS_NUM_THREADS says otherwise; memory is the process's peak resident size
(VmHWM), the imports and the model included.
"""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

from _timing import parse_args

HERE = Path(__file__).resolve().parent

CHILD = """
import os, sys, tempfile, time, warnings
sys.path.insert(0, {tests!r})
import numpy as np
import scipy.sparse as sp
import models
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

warnings.simplefilter("ignore", RuntimeWarning)
os.chdir(tempfile.mkdtemp(prefix="kovra-bench-recorded-step-"))
width, columns = {width}, {columns}
lead = models.strip_lead(width)
n = columns + 2
h = (sp.kron(sp.eye(n), lead.h00) + sp.kron(sp.eye(n, k=1), lead.h01)
     + sp.kron(sp.eye(n, k=-1), lead.h01.T)).tocsr()
onsite = np.random.default_rng(7).random(n * width) - 0.5
onsite[:width] = onsite[-width:] = 0.0
h = (h + sp.diags(onsite)).tocsr()
central = np.arange(width, (n - 1) * width)
layout = [[central, np.arange(width)], [central, np.arange((n - 1) * width, n * width)]]
tp = Transport(TBModel(h, sp.eye(n * width, format="csr"), layout, [models.mirrored_lead(lead), lead]), txt=None)
start = time.perf_counter()
if {route!r} == "direct":
    tp.initialize_analysis()
    tp.set_bias([0.05, -0.05])
    tc, _ = tp.inspector.collect_transmission_and_dos(tp)
    tp.inspector.calculate_current(tp, tc)
else:
    tp.sweep([[0.05 * k, -0.05 * k] for k in range(1, {steps} + 1)])
elapsed = time.perf_counter() - start
with open("/proc/self/status") as f:
    peak = [int(line.split()[1]) for line in f if line.startswith("VmHWM")][0] / 1024
print(elapsed, peak)
"""


def run(route, width, columns, steps):
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    code = CHILD.format(tests=str(HERE.parent / "tests"), width=width, columns=columns, route=route, steps=steps)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                         check=True).stdout
    elapsed, peak = out.split()[-2:]
    return float(elapsed), float(peak)


def main():
    def extra(parser):
        parser.add_argument("--large", action="store_true", help="a strip of 50,200 orbitals alone, once")
        parser.add_argument("--steps", type=int, default=1, help="bias steps of the recorded sweep")

    args = parse_args(__doc__, extra)
    repeat = args.repeat or (1 if args.quick or args.large else 3)
    print(f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', '1')}")
    cases = [(10, 20)] if args.quick else [(100, 500)] if args.large else [(30, 40), (60, 40)]
    print(f"{'case':<32} {'direct [s]':>11} {'step [s]':>9} {'time ratio':>11} {'direct [MB]':>12} "
          f"{'step [MB]':>10} {'memory ratio':>13}", flush=True)
    for width, columns in cases:
        best = {}
        for route in ("direct", "recorded"):
            runs = [run(route, width, columns, args.steps) for _ in range(repeat)]
            best[route] = (min(r[0] for r in runs), min(r[1] for r in runs))
        (td, md), (ts, ms) = best["direct"], best["recorded"]
        name = f"strip {width} x {columns + 2} ({width * (columns + 2)})"
        name += f", {args.steps} steps" if args.steps > 1 else ""
        print(f"{name:<32} {td:11.3g} {ts:9.3g} {ts / td:11.2f} {md:12.0f} {ms:10.0f} {ms / md:13.2f}", flush=True)


if __name__ == "__main__":
    main()
