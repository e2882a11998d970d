"""What the processes' meeting at the entry of a collective call costs.

Under `.venv/bin/mpiexec -n P` (P = 2 and 3, one BLAS thread each), rank 0 times, per
call, the best mean over several batches of calls made by every process in turn:

- the entry round alone (`kovra._rounds.meet` over the world: a non-blocking allgather
  of two numbers per process, polled) against the exchange the entry made before it (a
  blocking allgather of the pickled entry, `COMM_WORLD.allgather`);
- `world.barrier()` (the package's call: its entry round, then the barrier) against
  mpi4py's own `COMM_WORLD.Barrier()`;
- a call whose processes come in at different times (rank 0 busy for 20 ms, the others
  waiting in the entry round, then rank 0 in): the processor time the waiting processes
  spend per call, against the 20 ms of the wait (a ratio far below 1: a waiting process
  leaves the core).

Ratios are the reference's time over ours (above 1: ours is faster).
"""
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
MPIEXEC = Path(sys.executable).parent / "mpiexec"


def child(calls, batches):
    from mpi4py import MPI

    from kovra import _rounds, mpi

    world, comm = mpi.world, MPI.COMM_WORLD
    entry = ("Transport.sweep", "/home/user/run.py", 14, "tp.sweep(biases)", None)

    def best(call):
        times = []
        for _ in range(batches):
            comm.Barrier()
            t0 = time.perf_counter()
            for _ in range(calls):
                call()
            times.append((time.perf_counter() - t0) / calls)
        return min(times)

    rows = [("entry round", best(lambda: _rounds.meet(world.rounds, entry[0], entry, None)),
             best(lambda: comm.allgather(entry))),
            ("world.barrier()", best(world.barrier), best(comm.Barrier))]
    # Processes that wait: rank 0 busy for 20 ms before each call.
    comm.Barrier()
    cpu0 = time.process_time()
    for _ in range(10):
        if world.rank == 0:
            t0 = time.perf_counter()
            while time.perf_counter() - t0 < 0.02:
                pass
        world.barrier()
    waiting = (time.process_time() - cpu0) / 10
    spent = comm.gather(waiting, 0)
    if world.rank == 0:
        for case, ours, reference in rows:
            print(f"ROW {case} | {ours:.3e} | {reference:.3e}", flush=True)
        print(f"ROW waiting 20 ms: processor time of the others | {max(spent[1:]):.3e} | 2.000e-02", flush=True)


def main():
    sys.path.insert(0, str(HERE))
    from _timing import parse_args

    args = parse_args(__doc__.splitlines()[0], lambda p: p.add_argument("--child", nargs=2, type=int,
                                                                           help=__import__("argparse").SUPPRESS))
    if args.child:
        child(*args.child)
        return
    calls, batches = (200, 3) if args.quick else (2000, 5)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    print(f"{'case':<48} {'ours [s]':>10} {'reference [s]':>14} {'ratio':>7}", flush=True)
    for nprocs in (2, 3):
        cmd = [str(MPIEXEC), "-n", str(nprocs), sys.executable, str(Path(__file__).resolve()), "--child",
               str(calls), str(batches)]
        out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=600)
        if out.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} failed:\n{out.stdout}\n{out.stderr}")
        for line in out.stdout.splitlines():
            if line.startswith("ROW "):
                case, ours, reference = (x.strip() for x in line[4:].split("|"))
                print(f"{f'P = {nprocs}: {case}':<48} {float(ours):10.3g} {float(reference):14.3g} "
                      f"{float(reference) / float(ours):7.2f}", flush=True)


if __name__ == "__main__":
    main()
