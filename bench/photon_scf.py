"""Self-consistent photon loop: one loop step of photo_iterated against plain numpy.

One step at every grid energy: the retarded Green's function with the mixed retarded
photon self-energy, the lesser and greater Green's functions, the photon lesser and
greater self-energies from the group neighbours, and the sweep of the retarded photon
self-energy over the whole grid (the discrete Hilbert transform). The device is lit
(dense momentum matrices), so every product is a full one.

Rows per case, one process and one BLAS thread:
- "one loop step": ours is the time between two step lines of photonic_scf_over_sk's
  log; numpy runs the same formulas energy by energy from our first pass, the sweep as
  one weighted sum over the grid per energy, and mixes with the package's Broyden mixer.
  Best step once the mixer's history is full (both sides), and the largest relative
  difference of the two retarded photon self-energies after those steps.
- "dense products": the reference is only the products a step needs, batched in numpy
  (an inversion and eight matrix products per energy): what bounds the step.
- "sigma_r, single calls": the single-energy collective call at every grid energy
  against numpy's sweep (the loop itself transforms the whole grid at once).
- "one dark step": the loop step without light (power 0). The photon
  self-energies are then exactly zero: ours forms no photon product, no sweep and the
  leads' Green's functions from the leads' orbitals only, while the numpy loop does
  every product as it stands.

Then the process sweep (under mpiexec, 1, 2 and 4 processes, one BLAS thread each) of
the largest case: time per step over a run to convergence, and peak resident memory per
process (in brackets the part that the run adds to what the process held before it).
"""
import os
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MPLBACKEND", "Agg")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import numpy as np  # noqa: E402
from ase.units import Hartree  # noqa: E402

import models  # noqa: E402
from _timing import Table, parse_args  # noqa: E402
from kovra.dft.utilities.memory import maxrss  # noqa: E402
from kovra.transport import photo_iterated as pi  # noqa: E402
from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.spectral_blend import BroydenMixer  # noqa: E402

STEPS = 12        # steps timed per run; the best of the steps from FULL on counts
FULL = 8          # the first step whose mixer holds its whole history


def calculator(nb, count, **pvt):
    device = models.molecule_device(n_mol=nb - 4, n_lead=2, n_layers=1, overlap=True, seed=3)
    tp = Transport(models.tb_model(device), txt=None)
    settings = dict(frequency=1.0, energy_region=[-2.0, 2.0], energy_point_number=count - 4, power=100,
                    se_diff=0, gf_diff=0)
    settings.update(pvt)
    tp.pvt_kwargs = settings
    tp.inspector = SimpleNamespace(lead_pairs=[[0, 1]])
    return pi.Vuzo(tp)


class Stop(Exception):
    pass


class StepClock:
    """The log call-back: the time of every line; Stop after `steps` step lines (None:
    never; 0: right after the header, i.e. after the first pass)."""

    def __init__(self, steps):
        self.steps, self.times, self.lines = steps, [], []

    def __call__(self, line):
        self.times.append(time.perf_counter())
        self.lines.append(line)
        if self.steps == 0 and line.startswith("----step"):
            raise Stop
        if self.steps is not None and len(self.lines) - 2 == self.steps:
            raise Stop

    def step_times(self):
        return np.diff(self.times[1:])  # from the criteria line: the steps' durations


def run(v, steps):
    v.text = clock = StepClock(steps)
    try:
        v.photonic_scf_over_sk(0, 0)
    except Stop:
        pass
    return clock


class NumpyStep:
    """The same formulas in numpy, from the state of a finished first pass of `v`."""

    def __init__(self, v):
        self.v = v
        run(v, 0)
        self.e = np.array(v.my_energies)
        self.S = v.hsd.S[0].recover()
        self.H = v.hsd.H[0][0].recover() / Hartree
        self.idx = [np.ix_(v.ll_index[l][-1], v.ll_index[l][-1]) for l in range(v.lead_num)]
        self.sig = [[v.lead_selfenergies[l][i].recover() / Hartree for l in range(v.lead_num)]
                    for i in range(len(self.e))]
        lvec = v.light_normalized_vector
        self.M = v.MP * (lvec[0] * v.PM.Px[0].recover() + lvec[1] * v.PM.Py[0].recover()
                         + lvec[2] * v.PM.Pz[0].recover())
        self.sr = np.array(v.photon_retarded_selfenergies)
        self.sk = [list(v.photon_keldysh_selfenergies[x]) for x in range(2)]
        m = np.arange(len(self.e))
        diff = (m[:, None] - m[None, :]).astype(float)
        np.fill_diagonal(diff, 1.0)
        self.w = 1j / (2 * np.pi) / diff
        np.fill_diagonal(self.w, 0.5)
        # Grid order of the local energies (group-major) for the sweep.
        self.order = np.argsort(self.e.real, kind="stable")
        self.mixer = BroydenMixer(0.1)

    def step(self):
        v, n, nge = self.v, len(self.e), self.v.n_group_energies
        self.mixer.mix(self.sr)
        gk = [[None] * n, [None] * n]
        for i, e in enumerate(self.e):
            a = e * self.S - self.H - self.sr[i]
            for l, idx in enumerate(self.idx):
                a[idx] -= self.sig[i][l]
            gr = np.linalg.inv(a)
            for x in range(2):
                k = self.sk[x][i].copy()
                for l, idx in enumerate(self.idx):
                    s = self.sig[i][l]
                    f = pi.fermidistribution(e - v.lead_fermi[l], v.kt)
                    k[idx] += (1j * f if x == 0 else -1j * (1 - f)) * 1j * (s - s.conj().T)
                gk[x][i] = gr @ k @ gr.conj().T
        M, Mh, N = self.M, self.M.conj().T, v.photon_number
        for i in range(n):
            e = i % nge
            # aba: the lesser one from below (absorption), the greater one from above.
            self.sk[0][i] = N * M @ gk[0][i - 1] @ Mh if e > 0 else np.zeros_like(M)
            self.sk[1][i] = N * Mh @ gk[1][i + 1] @ M if e < nge - 1 else np.zeros_like(M)
        self.sweep()

    def sweep(self):
        d = np.array(self.sk[1]) - np.array(self.sk[0])
        grid = d[self.order]
        out = np.empty_like(d)
        for j, i in enumerate(self.order):
            out[i] = np.tensordot(self.w[j], grid, axes=1)
        self.sr[...] = out


def dense_products(n, nb, rng):
    a = rng.standard_normal((n, nb, nb)) + 1j * rng.standard_normal((n, nb, nb)) + 10 * np.eye(nb)
    b = a.copy()

    def products():
        np.linalg.inv(a)
        for _ in range(8):
            np.matmul(a, b)
    return products


def single_process(table, nb, count, dark=False):
    light = dict(power=0) if dark else {}
    ours_v = calculator(nb, count, **light)
    assert ours_v.nbscat == nb and len(ours_v.energies) == count and ours_v.aba
    clock = run(ours_v, STEPS)
    t_ours = clock.step_times()[FULL:].min()
    ref = NumpyStep(calculator(nb, count, **light))
    times = []
    for _ in range(STEPS):
        t0 = time.perf_counter()
        ref.step()
        times.append(time.perf_counter() - t0)
    t_ref = min(times[FULL:])
    ours_sr = np.array(ours_v.photon_retarded_selfenergies)
    difference = np.abs(ours_sr - ref.sr).max() / max(np.abs(ref.sr).max(), 1e-300)
    label = f"one {'dark' if dark else 'loop'} step, nbscat {nb}, {count} energies"
    table.rows.append((label, t_ours, t_ref, t_ref / t_ours))
    print(f"{label:<40} {t_ours:12.4g} {t_ref:18.4g} {t_ref / t_ours:8.2f}"
          f"   (sigma_r after {STEPS} steps differs by {difference:.1e})", flush=True)
    if dark:
        return
    products = dense_products(count, nb, np.random.default_rng(5))
    best = min(_timed(products) for _ in range(3))
    label = f"dense products, nbscat {nb}, {count} energies"
    print(f"{label:<40} {t_ours:12.4g} {best:18.4g} {best / t_ours:8.2f}", flush=True)
    v = ours_v
    table.compare(f"sigma_r, {count} single calls, nbscat {nb}",
                  lambda: [v.calculate_photon_retarded_selfenergy(e, 0, 0) for e in v.energies], ref.sweep, repeat=2)


def _timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


# ---- the process sweep ------------------------------------------------------------------

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def worker(nb, count):
    """Under mpiexec: one run to convergence; rank 0 prints steps, seconds per step and
    every rank's peak and added memory."""
    from kovra.mpi import world
    v = calculator(nb, count, se_diff=1e-4, gf_diff=1e-3)
    before = rss()
    clock = StepClock(None)
    v.text = clock
    v.photonic_scf_over_sk(0, 0)
    peaks = world.gather_object((maxrss(), maxrss() - before), root=0)
    if world.rank == 0:
        steps = clock.step_times()
        print("RESULT", len(steps), (clock.times[-1] - clock.times[1]) / len(steps),
              max(p[0] for p in peaks), max(p[1] for p in peaks), flush=True)


def process_sweep(nb, count, repeat):
    mpiexec = Path(sys.executable).parent / "mpiexec"
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    results = {}
    for nprocs in (1, 2, 4):
        runs = []
        for _ in range(repeat):
            out = subprocess.run([str(mpiexec), "-n", str(nprocs), sys.executable, __file__, "--worker",
                                  f"{nb},{count}"], capture_output=True, text=True, env=env, check=True).stdout
            line = next(x for x in out.splitlines() if x.startswith("RESULT"))
            steps, per_step, peak, added = line.split()[1:]
            runs.append((float(per_step), int(steps), int(peak), int(added)))
        per_step = sorted(r[0] for r in runs)
        results[nprocs] = per_step[0]
        steps, peak, added = runs[0][1], max(r[2] for r in runs), max(r[3] for r in runs)
        spread = f" (of {repeat}: {per_step[0]:.3g} to {per_step[-1]:.3g} s)" if repeat > 1 else ""
        print(f"processes {nprocs}: {per_step[0]:.3g} s per step, speed-up {results[1] / per_step[0]:.2f}, "
              f"peak {peak / 2**20:.0f} MB per process ({added / 2**20:.0f} MB added by the run; "
              f"{steps} steps){spread}", flush=True)


def main():
    args = parse_args(__doc__.splitlines()[0], lambda p: (p.add_argument("--only", type=int, default=0),
                                                         p.add_argument("--worker", default=None),
                                                         p.add_argument("--no-sweep", action="store_true")))
    if args.worker:
        worker(*map(int, args.worker.split(",")))
        return
    global STEPS, FULL
    cases = [(20, 100)] if args.quick else [(20, 400), (100, 200)]
    if args.quick:
        STEPS, FULL = 6, 3
    if args.only:
        cases = [cases[args.only - 1]]
    table = Table("numpy", repeat=args.repeat or 2)
    for nb, count in cases:
        single_process(table, nb, count)
    for nb, count in cases:
        single_process(table, nb, count, dark=True)
    if not args.no_sweep:
        nb, count = cases[-1]
        print(f"process sweep, nbscat {nb}, {count} energies:", flush=True)
        process_sweep(nb, count, repeat=1 if args.quick else (args.repeat or 2))


if __name__ == "__main__":
    main()
