"""Side-by-side timing for the benchmarks.

    from _timing import Table, parse_args
    args = parse_args("what this benchmark compares")
    table = Table("reference-name")
    table.compare("case", ours, reference)     # callables without arguments
    table.show()

Each callable runs once to warm up, then `repeat` times; the best time counts (the
machine is shared: the best run is the least disturbed one). The ratio is
reference / ours, so a ratio above 1 means ours is faster.
"""
import argparse
import time


def parse_args(description, extra=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true", help="small cases, under 30 s")
    parser.add_argument("--repeat", type=int, default=None, help="timed runs per callable")
    if extra:
        extra(parser)
    return parser.parse_args()


def best_cpu_times(funcs, repeat):
    """The least CPU time (of this process, so of one BLAS thread where OPENBLAS_NUM_THREADS
    is 1) of each of `funcs` over `repeat` rounds that call them in turn, after one
    warm-up call each: alternated, so that the machine's load falls on all of them alike."""
    for func in funcs:
        func()
    best = [float("inf")] * len(funcs)
    for _ in range(repeat):
        for i, func in enumerate(funcs):
            t0 = time.process_time()
            func()
            best[i] = min(best[i], time.process_time() - t0)
    return best


def best_time(func, repeat):
    func()
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - t0)
    return best


class Table:
    def __init__(self, reference="reference", repeat=5):
        self.reference = reference
        self.repeat = repeat
        self.rows = []
        print(f"{'case':<40} {'ours [s]':>12} {reference + ' [s]':>18} {'ratio':>8}", flush=True)

    def compare(self, case, ours, reference, repeat=None):
        repeat = repeat or self.repeat
        t_ours = best_time(ours, repeat)
        t_ref = best_time(reference, repeat)
        ratio = t_ref / t_ours
        self.rows.append((case, t_ours, t_ref, ratio))
        print(f"{case:<40} {t_ours:12.4g} {t_ref:18.4g} {ratio:8.2f}", flush=True)
        return ratio


def kwant_with_mumps():
    """kwant, where it is importable with its MUMPS solver, and why not otherwise:
    (module or None, reason)."""
    try:
        import kwant
        from kwant.solvers import mumps  # noqa: F401
    except Exception as exc:  # ImportError, or kwant built without MUMPS
        return None, f"{type(exc).__name__}: {exc}"
    return kwant, ""
