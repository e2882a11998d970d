"""Fault injection under mpiexec: does a failure on one process reach every process?

A scenario is a generator that builds its objects, wraps the call points it wants
covered (`Faults.wrap`) and yields its collective entry points in order, each as
(name, call); the value of a call is sent back into the generator::

    def inspector(faults, layout):
        tp = Transport(...)
        faults.wrap(tp, "text", "tp.text")
        ins = yield "Transport_Inspector(tp)", lambda: Transport_Inspector(tp)
        yield "save_bias_step", lambda: ins.save_bias_step(tp)

`run(scenarios, layouts)` (every process of the job calls it) first runs each scenario
cleanly and counts the calls of every call point per entry point and process. Then,
for every entry point and call point called there, and every process that calls it, it
runs the scenario again from the start in a fresh directory with a double that raises
`InjectedFault` on that process at the point's first call, and again at its last one
(the entry points before run without faults); and once more for each of
KeyboardInterrupt, SystemExit and MemoryError, raised at the point's first call on one
of the processes that call it (in turn). Every process must then leave the entry
point with an exception, within `LIMIT` seconds: the failing process with the injected
fault itself, every other process with an error whose message holds the fault's text
(which names the failing process). A process that is still inside after `LIMIT` seconds
is stopped by a watchdog that prints where every process waits; the job then ends, and
so does the test that started it. A fault that is never raised (the call point reached
less often than in the clean run: a scenario whose runs differ) is reported as well.
The harness's own exchanges run over a duplicate of the world communicator, so that
they never meet a module's collectives.

`calls_noted` is the in-process kin of those doubles: it counts the calls of a few
methods or functions of one test (monkeypatch undoes them when the test ends).

A call point whose call is itself collective (it reduces over a communicator) fails
after its real call returns, so that no process is left inside the call point's own
collective: that is the call point's business, not its caller's.

The outcome of every injection is gathered on world rank 0, which prints one line
"FAULTS <json>" per scenario and layout: the call points found per entry point and the
injections that went wrong, for the test to judge.
"""
import faulthandler
import json
import os
import time

LIMIT = 30.0  # seconds an injected run may take on each process


class InjectedFault(RuntimeError):
    """The failure that a double raises."""


# Besides InjectedFault, each call point fails once with each of these: exceptions
# outside Exception, and running out of memory.
OTHER_CLASSES = (KeyboardInterrupt, SystemExit, MemoryError)


class Faults:
    """The call points of one scenario run, their counts and the armed fault."""

    def __init__(self, rank):
        self.rank = rank
        self.counts = {}
        self.counting = False
        self.target = None  # (point, call number) on this process
        self.cls = InjectedFault  # what the armed fault raises
        self.fault = None
        self._undo = []

    def wrap(self, owner, attribute, point, collective=False):
        """Replace ``owner.attribute`` (a callable of an object, a class or a module) by a
        double named ``point``; undone when the scenario run ends."""
        original = getattr(owner, attribute)
        own = vars(owner).get(attribute) if hasattr(owner, "__dict__") else None  # as stored, to restore
        faults = self

        def double(*args, **kwargs):
            if not faults.counting:
                return original(*args, **kwargs)
            n = faults.counts[point] = faults.counts.get(point, 0) + 1
            armed = faults.target == (point, n)
            if armed and not collective:
                faults.raise_fault(point, n)
            result = original(*args, **kwargs)
            if armed:
                faults.raise_fault(point, n)
            return result

        setattr(owner, attribute, double)
        self._undo.append((owner, attribute, own))

    def raise_fault(self, point, n):
        self.fault = self.cls(f"injected fault: {point} call {n} on world rank {self.rank}")
        raise self.fault

    def restore(self):
        for owner, attribute, own in reversed(self._undo):
            if own is None:
                delattr(owner, attribute)
            else:
                setattr(owner, attribute, own)
        self._undo = []


def calls_noted(monkeypatch, places, note=None):
    """A list that gets a note of every call of each ``owner.name`` of `places` ((owner,
    name) pairs: methods of an object, functions of a module), wrapped through pytest's
    `monkeypatch`: ``note(name, args)`` (the name where `note` is None; a note of None is
    left out)."""
    noted = []
    for owner, name in places:
        original = getattr(owner, name)

        def double(*args, _original=original, _name=name, **kwargs):
            got = _name if note is None else note(_name, args)
            if got is not None:
                noted.append(got)
            return _original(*args, **kwargs)

        monkeypatch.setattr(owner, name, double)
    return noted


def _log(text):
    print(text, flush=True)


class _Run:
    """One pass through a scenario in a fresh directory: the entry points before `upto`
    without faults, entry point `upto` counted (and armed when a target is given), none
    after it; without `upto`, every entry point counted (the clean run)."""

    def __init__(self, scenario, layout, comm, directory):
        self.scenario, self.layout, self.comm, self.directory = scenario, layout, comm, directory

    def __call__(self, upto=None, target=None, cls=InjectedFault):
        if self.comm.rank == 0:
            os.makedirs(self.directory)
        self.comm.Barrier()
        home = os.getcwd()
        os.chdir(self.directory)
        from mpi4py import MPI

        faults = Faults(MPI.COMM_WORLD.rank)
        names, counts, outcome = [], [], None
        try:
            steps = self.scenario(faults, self.layout)
            value = None
            while True:
                try:
                    name, call = steps.send(value)
                except StopIteration:
                    break
                names.append(name)
                if upto is not None and len(names) - 1 < upto:
                    value = call()
                    continue
                faults.counts, faults.target, faults.cls, faults.counting = {}, target, cls, True
                start = time.perf_counter()
                try:
                    value = call()
                    outcome = dict(raised=None, message="")
                except BaseException as exc:  # noqa: BLE001 - SystemExit and the like count as well
                    outcome = dict(raised=type(exc).__name__, message=str(exc), own=exc is faults.fault)
                    value = None
                finally:
                    faults.counting = False
                outcome.update(seconds=time.perf_counter() - start, fired=faults.fault is not None)
                counts.append(dict(faults.counts))
                if upto is not None:
                    steps.close()
                    break
                if outcome["raised"]:
                    raise RuntimeError(f"the clean run of {name!r} raised {outcome['raised']}: {outcome['message']}")
        finally:
            faults.restore()
            os.chdir(home)
        return names, counts, outcome


def _judge(outcomes, target_rank, fault_text):
    """What went wrong with one injection, from every process's outcome (None: nothing)."""
    if any(out is None for out in outcomes):
        return "the entry point was not reached"
    if not outcomes[target_rank]["fired"]:
        return "the fault was not raised: the call point was not reached as often as in the clean run"
    problems = []
    for r, out in enumerate(outcomes):
        if not out["raised"]:
            problems.append(f"rank {r} returned normally")
        elif r == target_rank:
            if not out["own"] and fault_text not in out["message"]:
                problems.append(f"rank {r} (the failing one) raised {out['raised']}: {out['message'][:200]}")
        elif fault_text not in out["message"]:
            problems.append(f"rank {r} raised {out['raised']} without naming the fault: {out['message'][:200]}")
    return "; ".join(problems) or None


def run(scenarios, layouts, start=0):
    """Run every scenario of ``scenarios`` (name -> generator function) in every layout of
    ``layouts`` (name -> value handed to the scenario) with faults injected, on every
    process of the job; world rank 0 prints one "FAULTS <json>" line per pair. Injections
    before number ``start`` are skipped (to look past a hang while mending it)."""
    from mpi4py import MPI

    comm = MPI.COMM_WORLD.Dup()  # the harness's own traffic never meets the modules'
    rank = comm.rank
    serial = 0
    counter = 0  # injections over all scenarios and layouts
    for name, scenario in scenarios.items():
        for layout_name, layout in layouts.items():
            label = f"{name} [{layout_name}]"
            serial += 1
            faulthandler.dump_traceback_later(LIMIT, exit=True)
            names, counts, _ = _Run(scenario, layout, comm, f"{serial:03d}-clean")()
            every = comm.allgather(counts)  # [rank][entry point] -> {call point: calls}
            faulthandler.cancel_dump_traceback_later()
            covered = {names[e]: sorted({p for per_rank in every for p in per_rank[e]}) for e in range(len(names))}
            # (entry point, call point, rank, call number, class) of every injection
            plan = [(e, p, r, n, InjectedFault) for e in range(len(names)) for p in covered[names[e]]
                    for r, per_rank in enumerate(every) if per_rank[e].get(p)
                    for n in sorted({1, per_rank[e][p]})]
            for e in range(len(names)):
                for p in covered[names[e]]:
                    callers = [r for r, per_rank in enumerate(every) if per_rank[e].get(p)]
                    plan += [(e, p, callers[c % len(callers)], 1, cls) for c, cls in enumerate(OTHER_CLASSES)]
            problems = []
            slowest = 0.0
            for e, p, r, n, cls in plan:
                i, counter = counter, counter + 1
                if i < start:
                    continue
                what = f"{label}: {names[e]}: {cls.__name__} at {p} call {n} on rank {r}"
                if rank == 0:
                    _log(f"injection {i}: {what}")
                faulthandler.dump_traceback_later(LIMIT, exit=True)
                attempt = _Run(scenario, layout, comm, f"{serial:03d}-{i:04d}")
                _, _, outcome = attempt(upto=e, target=(p, n) if rank == r else None, cls=cls)
                outcomes = comm.gather(outcome, root=0)
                faulthandler.cancel_dump_traceback_later()
                if rank == 0:
                    slowest = max([slowest] + [o["seconds"] for o in outcomes if o])
                    problem = _judge(outcomes, r, f"{p} call {n} on world rank {r}")
                    if problem:
                        problems.append(f"{what}: {problem}")
                        _log(f"problem: {what}: {problem}")
            if rank == 0:
                _log("FAULTS " + json.dumps({"scenario": name, "layout": layout_name, "covered": covered,
                                             "injections": len(plan), "problems": problems,
                                             "slowest": round(slowest, 2)}))
    comm.Free()
