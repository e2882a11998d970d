"""What the settings written on the calculator cost where they are looked at.

Every call of the analysis object, every value the calculator computes on demand and
every read of its contour first takes what was changed in place of its settings
(`kovra.transport._writable`: a comparison of the held lists and dictionaries with what
was last taken), and each collective call of the calculator takes it and, on several
processes, agrees on them. Here the same calls are timed with that look and with it
switched off (the same code, the look made a no-op), alternated in one process, CPU
time of one BLAS thread, best of N; the ratio is off / on, so 1.00 means no cost:

(a) one T(E) of `calculate_transmission` on the 3-orbital impurity chain (the worst
    case: a call that costs little else), analysis parameters with an energy list;
(b) `collect_transmission_and_dos` on the plot path and `calculate_current` (the direct
    route of an I-V point) on a disordered square strip (width 20, 11 columns; quick:
    width 10, 7 columns);
(c) a recorded bias step (`sweep` of one bias) of the impurity chain.
"""
import os
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "tests")]
from _timing import best_cpu_times, parse_args  # noqa: E402
import models  # noqa: E402

from kovra.transport import _writable  # noqa: E402
from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402


class Switch:
    """The look at the settings on (as shipped) or off (a no-op), for the calls made in
    between; the stamp the analysis object reads is then the held one."""

    look, stamp = _writable.Writable._take_written, _writable.Writable._analysis_stamp

    @classmethod
    def off(cls):
        _writable.Writable._take_written = lambda self: None
        _writable.Writable._analysis_stamp = property(lambda self: self.__dict__.get("_analysis_stamp"))

    @classmethod
    def on(cls):
        _writable.Writable._take_written, _writable.Writable._analysis_stamp = cls.look, cls.stamp


def timed(func):
    """(with the look, without it) of `func`."""
    def off():
        Switch.off()
        try:
            func()
        finally:
            Switch.on()
    return [func, off]


def main():
    args = parse_args(__doc__.splitlines()[0])
    repeat = args.repeat or (3 if args.quick else 7)
    os.chdir(tempfile.mkdtemp())
    print(f"{'case':<52} {'on [s]':>10} {'off [s]':>10} {'off/on':>7}", flush=True)

    chain = TBModel.from_device(models.impurity_chain())
    tp = Transport(chain, txt=None, analysis_parameters=dict(energies=list(range(-5, 6))))
    tp.initialize_analysis()
    ins = tp.inspector
    calls = 200 if args.quick else 2000

    def one_energy():
        for _ in range(calls):
            ins.calculate_transmission(tp, 0, 0, 0.1 + 1e-4j)

    width, columns = (10, 7) if args.quick else (20, 11)
    strip = Transport(TBModel.from_device(models.strip_device(width, columns // 2, disorder=0.5, seed=3, clean_ends=1)), txt=None)
    strip.initialize_analysis()

    def direct_route():
        tc, _ = strip.inspector.collect_transmission_and_dos(strip)
        strip.inspector.calculate_current(strip, tc)

    def recorded_step():
        tp.sweep([[0.1, -0.1]])

    rows = [(f"(a) {calls} x T(E), impurity chain", one_energy),
            (f"(b) direct route, strip {width} x {columns}", direct_route),
            ("(c) a recorded step, impurity chain", recorded_step)]
    for case, func in rows:
        on, off = best_cpu_times(timed(func), repeat)
        print(f"{case:<52} {on:10.4g} {off:10.4g} {off / on:7.2f}", flush=True)


if __name__ == "__main__":
    main()
