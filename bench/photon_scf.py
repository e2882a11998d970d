"""Self-consistent photon loop: one loop step of photo_iterated against plain numpy.

One step at every grid energy: the retarded Green's function with the mixed retarded
photon self-energy, the lesser and greater Green's functions, the photon lesser and
greater self-energies from the group neighbours, and the sweep of the retarded photon
self-energy over the whole grid (the discrete Hilbert transform). Ours is the time of a
photonic_scf_over_sk that takes two steps minus one that takes one step (the first pass
and the lead self-energies cancel); numpy runs the same formulas energy by energy, the
sweep as one weighted sum over the grid per energy. One process, one BLAS thread. Second
row per case: the single-energy collective call (a sum over the caller's energies) at
every grid energy against numpy's sweep; the loop itself uses one FFT convolution.
"""
import os
import sys
from pathlib import Path
from types import SimpleNamespace

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MPLBACKEND", "Agg")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import numpy as np  # noqa: E402
from ase.units import Hartree  # noqa: E402

import models  # noqa: E402
from _timing import Table, parse_args  # noqa: E402
from kovra.transport import photo_iterated as pi  # noqa: E402
from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.spectral_blend import BroydenMixer  # noqa: E402


def calculator(nb, count, **pvt):
    device = models.molecule_device(n_mol=nb - 4, n_lead=2, n_layers=1, overlap=True, seed=3)
    tp = Transport(models.tb_model(device), txt=None)
    tp.pvt_kwargs = dict(frequency=1.0, energy_region=[-2.0, 2.0], energy_point_number=count - 4, power=0, **pvt)
    tp.inspector = SimpleNamespace(lead_pairs=[[0, 1]])
    v = pi.Vuzo(tp)
    v.text = lambda *a: None
    return v


class NumpyStep:
    """The same formulas in numpy, on the state of a finished first pass of `v`."""

    def __init__(self, v):
        self.v = v
        v.photonic_scf_over_sk(0, 0)
        self.e = np.array(v.my_energies)
        self.S = v.hsd.S[0].recover()
        self.H = v.hsd.H[0][0].recover() / Hartree
        self.idx = [np.ix_(v.ll_index[l][-1], v.ll_index[l][-1]) for l in range(v.lead_num)]
        self.sig = [[v.lead_selfenergies[l][i].recover() / Hartree for l in range(v.lead_num)]
                    for i in range(len(self.e))]
        lvec = v.light_normalized_vector
        self.M = 0.3 * (lvec[0] * v.PM.Px[0].recover() + lvec[1] * v.PM.Py[0].recover() + lvec[2] * v.PM.Pz[0].recover())
        self.sr = np.array(v.photon_retarded_selfenergies)
        self.sk = [list(v.photon_keldysh_selfenergies[x]) for x in range(2)]
        m = np.arange(len(self.e))
        diff = (m[:, None] - m[None, :]).astype(float)
        np.fill_diagonal(diff, 1.0)
        self.w = 1j / (2 * np.pi) / diff
        np.fill_diagonal(self.w, 0.5)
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
                k = np.zeros_like(a)
                for l, idx in enumerate(self.idx):
                    s = self.sig[i][l]
                    f = pi.fermidistribution(e - v.lead_fermi[l], v.kt)
                    k[idx] += (1j * f if x == 0 else -1j * (1 - f)) * 1j * (s - s.conj().T)
                gk[x][i] = gr @ (k + self.sk[x][i]) @ gr.conj().T
        M, Mh, N = self.M, self.M.conj().T, v.photon_number
        for i in range(n):
            e = i % nge
            for x in range(2):
                s = np.zeros_like(self.sr[0])
                if e > 0:
                    s = s + (N if x == 0 else N + 1) * M @ gk[x][i - 1] @ Mh
                if e < nge - 1 and x == 1:
                    s = s + N * Mh @ gk[x][i + 1] @ M
                self.sk[x][i] = s
        self.sweep()

    def sweep(self):
        d = np.array(self.sk[1]) - np.array(self.sk[0])
        for i in range(len(self.e)):
            self.sr[i] = np.tensordot(self.w[i], d, axes=1)


def main():
    args = parse_args(__doc__.splitlines()[0], lambda p: p.add_argument("--only", type=int, default=0))
    cases = [(20, 100)] if args.quick else [(20, 400), (100, 200)]
    if args.only:
        cases = [cases[args.only - 1]]
    table = Table("numpy", repeat=args.repeat or (2 if args.quick else 3))
    for nb, count in cases:
        one = calculator(nb, count, se_diff=1e9)
        two = calculator(nb, count)
        assert two.nbscat == nb and len(two.energies) == count
        ref = NumpyStep(calculator(nb, count))

        def ours():
            # Two steps minus one step: one full loop step.
            import time
            t0 = time.perf_counter()
            one.photonic_scf_over_sk(0, 0)
            t1 = time.perf_counter()
            two.photonic_scf_over_sk(0, 0)
            t2 = time.perf_counter()
            ours.last = (t2 - t1) - (t1 - t0)

        times = []
        for _ in range(table.repeat + 1):
            ours()
            times.append(max(ours.last, 1e-9))
        t_ours = min(times)
        import time
        t_ref = float("inf")
        for _ in range(table.repeat + 1):
            t0 = time.perf_counter()
            ref.step()
            t_ref = min(t_ref, time.perf_counter() - t0)
        label = f"one loop step, nbscat {nb}, {count} energies"
        table.rows.append((label, t_ours, t_ref, t_ref / t_ours))
        print(f"{label:<40} {t_ours:12.4g} {t_ref:18.4g} {t_ref / t_ours:8.2f}", flush=True)
        v = two
        table.compare(f"sigma_r, {count} single calls, nbscat {nb}",
                      lambda: [v.calculate_photon_retarded_selfenergy(e, 0, 0) for e in v.energies], ref.sweep)


if __name__ == "__main__":
    main()
