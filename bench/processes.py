"""Processes and BLAS threads: the transmission and DOS of a wide device over an array
of energies, split over 1, 2 and 4 MPI processes.

Device (tests/models `strip_device`): a disordered square-lattice strip W sites wide
and 7 columns long (the middle column the central region, three columns of each lead's
chain; the outermost columns clean) between two clean semi-infinite strips, one orbital
per site. Each run is the pattern of the README's "Your own device": every process
takes the energies rank, rank + size, ... of the array, calls
`collect_transmission_and_dos(tp, its energies)` and the arrays are summed over the
processes (`kovra.mpi.world.sum`).

Each case runs under `.venv/bin/mpiexec -n N`; the time is that of the energy loop and
the sums on rank 0 (after a barrier; start-up and set-up excluded), the best of the
repeats, with the spread of the repeats beside it. Cases: 1, 2 and 4 processes with one
BLAS thread each (OPENBLAS_NUM_THREADS=1), then 4 processes and 1 process started
without the thread variables: under MPI `kovra.mpi` gives each process the node's cores
over its processes at import, a serial run keeps OpenBLAS's default (as many threads as
cores; a few energies, once). The speed-up is the time per energy of the 1-process,
1-thread case over the case's; every case's T must equal the 1-process T at the same
energies to 1e-12 (checked). The last line: 4 processes without the variables against 4
with one thread each (a ratio near 1: a launcher that does not set them loses nothing).

``--memory``: the peak memory of a sweep per process instead. A disordered ring
(tests/models `ring_device(20, 39, (8, 7))`, 724 orbitals given as one central block;
``--quick``: `ring_device(12, 23, (4, 5))`) swept over two bias steps with the
transmission and the DOS recorded (analysis_data_list ["tc", "dos"]) under
`.venv/bin/mpiexec -n P`, P = 1, 2, 4, one BLAS thread each; each process reports its
peak resident memory (VmHWM) at the end. Printed per case: rank 0's peak, the other
ranks' largest and smallest, and the serial run's peak over rank 0's and over the
largest (a ratio of 1 or more: no process holds more than the serial run).
"""
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
MPIEXEC = Path(sys.executable).parent / "mpiexec"


def child(width, energies):
    sys.path.insert(0, str(HERE.parent / "tests"))
    import models
    from kovra import mpi
    from kovra.transport.calculator import Transport
    from kovra.transport.tbmodel import TBModel

    world = mpi.world
    dev = models.strip_device(width, 3, clean_ends=1)
    tp = Transport(TBModel.from_device(dev), txt=None)
    tp.initialize_analysis()
    ins = tp.inspector
    e = np.linspace(-1.9, 1.9, energies)
    mine = slice(world.rank, None, world.size)
    world.barrier()
    t0 = time.perf_counter()
    T, dos = np.zeros(e.size), np.zeros(e.size)
    tc, d = ins.collect_transmission_and_dos(tp, e[mine])
    T[mine], dos[mine] = tc[0, 0, 0], d[0, 0].sum(axis=0)
    world.sum(T)
    world.sum(dos)
    world.barrier()
    elapsed = time.perf_counter() - t0
    if world.rank == 0:
        print("RESULT", elapsed, " ".join(repr(float(x)) for x in T), flush=True)


def peak_mib():
    """This process's peak resident memory (VmHWM), MiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def sweep_child(quick):
    sys.path.insert(0, str(HERE.parent / "tests"))
    import models
    from kovra import mpi
    from kovra.transport.calculator import Transport
    from kovra.transport.tbmodel import TBModel

    dev = models.ring_device(12, 23, (4, 5)) if quick else models.ring_device(20, 39, (8, 7))
    tp = Transport(TBModel.from_device(dev), txt=None, analysis_data_list=["tc", "dos"])
    tp.sweep([[0.1, -0.1], [0.2, -0.2]])
    peaks = mpi.world.gather_object(peak_mib(), 0)
    if mpi.world.rank == 0:
        print("PEAKS", dev.h.shape[0], " ".join(f"{x:.1f}" for x in peaks), flush=True)


def memory(args, workdir):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("OMP_NUM_THREADS", None)
    print(f"{'processes':>9} {'rank 0 [MiB]':>13} {'others: max':>12} {'min':>7} {'serial / rank 0':>16} "
          f"{'serial / max':>13}", flush=True)
    serial = None
    for nprocs in (1, 2, 4):
        cmd = [str(MPIEXEC), "-n", str(nprocs), sys.executable, str(Path(__file__).resolve()), "--sweep-child"]
        if args.quick:
            cmd.append("--quick")
        out = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=workdir, timeout=3600)
        if out.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} failed:\n{out.stdout}\n{out.stderr}")
        fields = next(l for l in out.stdout.splitlines() if l.startswith("PEAKS")).split()
        if serial is None:
            print(f"ring of {fields[1]} orbitals, two bias steps, tc and dos recorded", flush=True)
        peaks = [float(x) for x in fields[2:]]
        serial = serial or peaks[0]
        others = peaks[1:] or [float("nan")]
        print(f"{nprocs:>9} {peaks[0]:13.0f} {max(others):12.0f} {min(others):7.0f} {serial / peaks[0]:16.2f} "
              f"{serial / max(peaks):13.2f}", flush=True)


def run_case(nprocs, threads, width, energies, workdir):
    env = dict(os.environ)
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
        env.pop(name, None)
    if threads is not None:
        env["OPENBLAS_NUM_THREADS"] = str(threads)
    cmd = [str(MPIEXEC), "-n", str(nprocs), sys.executable, str(Path(__file__).resolve()), "--child",
           str(width), str(energies)]
    out = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=workdir, timeout=1800)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed:\n{out.stdout}\n{out.stderr}")
    line = next(l for l in out.stdout.splitlines() if l.startswith("RESULT"))
    values = line.split()[1:]
    return float(values[0]), np.array([float(x) for x in values[1:]])


def main():
    sys.path.insert(0, str(HERE))
    import tempfile

    from _timing import parse_args

    args = parse_args(__doc__.splitlines()[0],
                      lambda p: p.add_argument("--memory", action="store_true",
                                               help="the peak memory per process of a sweep instead"))
    if args.memory:
        with tempfile.TemporaryDirectory(prefix="kovra-bench-") as workdir:
            memory(args, workdir)
        return
    width, energies, repeat = (40, 16, 2) if args.quick else (200, 64, 3)
    repeat = args.repeat or repeat
    cores = os.cpu_count()
    print(f"square strip {width} sites wide, 7 columns; {energies} energies from -1.9 to 1.9 eV; best of "
          f"{repeat} (spread: slowest / best); {cores} cores, load average {os.getloadavg()[0]:.0f}", flush=True)
    # (processes, BLAS threads (None: OpenBLAS's default), energies, repeats)
    cases = [(1, 1, energies, repeat), (2, 1, energies, repeat), (4, 1, energies, repeat),
             (4, None, energies, repeat), (1, None, 4, 1)]
    print(f"{'processes':>9} {'BLAS threads':>16} {'energies':>9} {'time [s]':>10} {'per energy [s]':>15} "
          f"{'spread':>7} {'speed-up':>9}", flush=True)
    reference, per_energy_ref = None, None
    per_energy_of = {}
    with tempfile.TemporaryDirectory(prefix="kovra-bench-") as workdir:
        for nprocs, threads, ne, reps in cases:
            times = []
            for _ in range(reps):
                elapsed, T = run_case(nprocs, threads, width, ne, workdir)
                times.append(elapsed)
                if reference is None:
                    reference = T
                ref = reference if ne == energies else None
                if ref is not None and np.abs(T - ref).max() > 1e-12 * max(1.0, np.abs(ref).max()):
                    raise RuntimeError(f"{nprocs} processes: T differs from one process's by "
                                       f"{np.abs(T - ref).max():.3g}")
            best = min(times)
            per_energy = best / ne
            if per_energy_ref is None:
                per_energy_ref = per_energy
            per_energy_of[nprocs, threads] = per_energy
            label = "1 each" if threads == 1 else "not set"
            print(f"{nprocs:>9} {label:>16} {ne:>9} {best:10.3f} {per_energy:15.4f} {max(times) / best:7.2f} "
                  f"{per_energy_ref / per_energy:9.3f}", flush=True)
    print(f"4 processes without the thread variables / 4 with one thread each: "
          f"{per_energy_of[4, None] / per_energy_of[4, 1]:.2f} (time per energy)", flush=True)

if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), int(sys.argv[3]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--sweep-child":
        sweep_child("--quick" in sys.argv)
    else:
        main()
