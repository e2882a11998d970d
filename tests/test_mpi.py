import numpy as np
import pytest

from kovra import _core_testing, mpi
from mpirun import run_mpi


@pytest.mark.parametrize("bad, error", [
    (np.zeros((4, 4), complex)[:, ::2], "C-contiguous"),
    (np.zeros(3).view(), "read-only"),
    (np.array(["a", "b"]), "cannot be reduced"),
])
def test_sum_refuses_arrays_it_cannot_reduce_in_place(bad, error):
    if error == "read-only":
        bad.flags.writeable = False
    with pytest.raises((ValueError, TypeError), match=error):
        mpi.world.sum(bad)


def test_serial_layout():
    comm = mpi.serial_comm
    a = np.arange(3.0)
    assert comm.sum(a) is None and list(a) == [0, 1, 2]
    assert comm.sum(2.5) == 2.5
    assert mpi.broadcast({"x": 1}, 0, comm) == {"x": 1}
    assert comm.new_communicator([0]).size == 1
    with pytest.raises(ValueError):
        comm.new_communicator([1])


@pytest.mark.mpi
@pytest.mark.parametrize("user", [None, "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"])
def test_blas_threads_share_the_node_unless_the_user_chose(user):
    # Each process's BLAS (numpy's, loaded already, and the package's own, read from the
    # variable when it loads) gets the node's cores over its processes; a variable the
    # user set is left alone, and so is every library.
    out = run_mpi(f"""
        import os
        for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
            os.environ.pop(name, None)
        user = {user!r}
        if user:
            os.environ[user] = "3"
        import numpy
        from threadpoolctl import threadpool_info
        before = {{lib["filepath"]: lib["num_threads"] for lib in threadpool_info() if lib["user_api"] == "blas"}}
        from kovra import mpi
        cores = set()
        for cpus in mpi.world.comm.allgather(sorted(os.sched_getaffinity(0))):
            cores.update(cpus)
        expected = max(1, min(len(os.sched_getaffinity(0)), len(cores) // 2))
        after = {{lib["filepath"]: lib["num_threads"] for lib in threadpool_info() if lib["user_api"] == "blas"}}
        assert after, "no BLAS found"
        if user:
            assert mpi.blas_threads is None and after == before
            assert os.environ.get("OPENBLAS_NUM_THREADS") == (None if user == "OMP_NUM_THREADS" else "3")
        else:
            assert set(after.values()) == {{expected}}, (after, expected)
            assert os.environ["OPENBLAS_NUM_THREADS"] == str(expected)
            assert mpi.blas_threads.startswith(f"BLAS threads: {{expected}} per process ({{len(cores)}} cores, 2 ")
        print("ok", mpi.world.rank)
    """, nprocs=2)
    assert out.count("ok") == 2


def test_blas_threads_of_a_serial_run_are_left_alone():
    assert mpi.blas_threads is None


@pytest.mark.mpi
def test_collectives_on_two_processes():
    out = run_mpi("""
        import numpy as np
        from kovra import mpi
        w = mpi.world
        assert (w.size, mpi.size) == (2, 2) and mpi.rank == w.rank
        a = np.array([1 + 2j, 3 - 1j]) * (w.rank + 1)
        before = a
        assert w.sum(a) is None
        assert a is before
        assert np.array_equal(a, np.array([3 + 6j, 9 - 3j]))
        assert w.sum(w.rank + 1.5) == 4.0
        assert w.sum(1j * w.rank) == 1j
        obj = mpi.broadcast({"r": w.rank} if w.rank == 0 else None, 0, w)
        assert obj == {"r": 0}

        sub = w.new_communicator([0])
        if w.rank == 0:
            assert sub.size == 1 and sub.rank == 0
            b = np.ones(2); sub.sum(b); assert list(b) == [1, 1]
        else:
            assert sub is None
        w.barrier()
        print(f"<ok rank={w.rank}>", flush=True)
    """, nprocs=2, timeout=60)
    # The ranks' lines reach us merged, possibly without line breaks between them.
    assert "<ok rank=0>" in out and "<ok rank=1>" in out


@pytest.mark.mpi
def test_sub_communicators_on_three_processes():
    run_mpi("""
        import numpy as np
        from kovra import mpi
        w = mpi.world
        sub = w.new_communicator([2, 0])
        if w.rank == 1:
            assert sub is None
        else:
            assert sub.size == 2 and sub.rank == {2: 0, 0: 1}[w.rank]
            assert sub.ranks == [2, 0]
            assert sub.sum(w.rank) == 2
    """, nprocs=3, timeout=60)


# Process p sends (p + 1) * (q + 1) elements of value 100 p + q to process q (its own
# block included): blocks of different sizes in both directions.
EXCHANGE = """
import numpy as np
from kovra import mpi

def exchange(comm, rcount_shift=0, dtype=complex):
    p, n = comm.rank, comm.size
    scounts = [(p + 1) * (q + 1) for q in range(n)]
    rcounts = [(r + 1) * (p + 1) + (rcount_shift if r == 0 else 0) for r in range(n)]
    send = np.concatenate([np.full(c, 100 * p + q, dtype) for q, c in enumerate(scounts)])
    recv = np.full(sum(rcounts) + 3, -1, dtype)
    offsets = lambda counts: np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(int)
    comm.alltoallv(send, scounts, offsets(scounts), recv, rcounts, offsets(rcounts))
    expected = np.concatenate([np.full(c, 100 * r + p, dtype) for r, c in enumerate(rcounts)])
    assert np.array_equal(recv[:-3], expected) and np.all(recv[-3:] == -1), recv
"""


@pytest.mark.parametrize("bad, error", [
    (dict(scounts=[5]), "lies outside"),
    (dict(rcounts=[2], rdispls=[0]), "sends 1 elements to itself but expects 2"),
    (dict(sdispls=[-1]), "lies outside"),
    (dict(scounts=[1, 1]), "one entry per process"),
    (dict(rbuffer=np.zeros(4)), "cannot be exchanged"),
    (dict(sbuffer=np.zeros((2, 4), complex)[:, ::2]), "C-contiguous"),
])
def test_alltoallv_checks_every_block_before_it_moves_anything(bad, error):
    args = dict(sbuffer=np.arange(4, dtype=complex), scounts=[1], sdispls=[2],
                rbuffer=np.zeros(4, complex), rcounts=[1], rdispls=[3])
    args.update(bad)
    before = args["rbuffer"].copy()
    with pytest.raises((ValueError, TypeError), match=error):
        mpi.serial_comm.alltoallv(**args)
    assert np.array_equal(args["rbuffer"], before)
    exec(EXCHANGE, namespace := {})
    namespace["exchange"](mpi.serial_comm)


@pytest.mark.mpi
def test_alltoallv_on_three_processes_and_a_count_that_does_not_match():
    out = run_mpi(EXCHANGE + """
w = mpi.world
exchange(w)
exchange(w, dtype=float)
# Process 0 expects one element too many from process 0 only on rank 0: every process
# raises (none waits in the exchange), and the receive buffers are left alone.
try:
    exchange(w, rcount_shift=1 if w.rank == 0 else 0)
except ValueError as exc:
    print(w.rank, "refused:", exc, flush=True)
""", nprocs=3, timeout=60)
    lines = out.splitlines()
    assert len(lines) == 3 and all(f"{r} refused:" in lines[r] for r in range(3)), out
    assert "process 0 sends 1 elements, 2 expected" in lines[0]
    assert all("alltoallv failed on process 0" in line for line in lines[1:]), out


# --- agreement on failure ---------------------------------------------------------------

class Counting:
    """A communicator double: `comm`'s rank and size, and its collectives counted.

    With only_sum it offers no allgather_object, only the in-place sum.
    """

    def __init__(self, comm, only_sum=False):
        self.rank, self.size, self.calls, self._comm = comm.rank, comm.size, 0, comm
        if not only_sum:
            self.allgather_object = self._allgather_object

    def _allgather_object(self, obj):
        self.calls += 1
        return self._comm.allgather_object(obj)

    def sum(self, a):
        self.calls += 1
        self._comm.sum(a)


def agree(route):
    """raise_if_any, or the C++ helper behind the test binding, as f(error, comm, what)."""
    if route == "python":
        return mpi.raise_if_any
    return lambda error, comm, what: _core_testing.agree_on_failure(comm, error, what)


ROUTES = ["python", "c++"]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("only_sum", [False, True])
def test_a_process_alone_raises_its_own_error_without_a_message(route, only_sum):
    comm = Counting(mpi.serial_comm, only_sum)
    error = KeyError("missing")
    with pytest.raises(KeyError) as raised:
        agree(route)(error, comm, "the step")
    assert raised.value is error
    assert agree(route)(None, comm, "the step") is None
    assert comm.calls == 0


def test_a_report_that_is_no_exception_is_refused_with_type_error():
    with pytest.raises(TypeError, match="must be an exception or None, not str"):
        mpi.raise_if_any("disk full", mpi.serial_comm)


# Failures by rank (class names), and the class that the processes that did not fail
# raise: the lowest failing rank decides.
AGREEMENT_CASES = [
    ({0: "ValueError"}, "ValueError"),
    ({1: "IndexError"}, "IndexError"),
    ({0: "KeyError"}, "KeyError"),
    ({1: "OSError"}, "OSError"),
    ({0: "LinAlgError"}, "LinAlgError"),
    ({1: "Own"}, "RuntimeError"),
    ({0: "Own"}, "RuntimeError"),
    ({1: "OwnValueError"}, "ValueError"),          # an own subclass: its built-in base
    ({0: "UnicodeDecodeError"}, "UnicodeError"),   # takes no single message: its base
    ({0: "KeyError", 1: "ValueError"}, "KeyError"),
    ({1: "Own", 2: "KeyError"}, "RuntimeError"),
    ({1: "IndexError", 2: "Own"}, "IndexError"),
    ({}, None),
]

AGREEMENT = """
import builtins
import numpy as np
from kovra import mpi
from test_mpi import AGREEMENT_CASES, Counting, agree

class Own(Exception):
    pass

class OwnValueError(ValueError):
    pass

def make(name, rank):
    text = f"bad input on {rank}\\n" + "more details " * 40
    if name == "UnicodeDecodeError":
        return UnicodeDecodeError("utf-8", b"\\xff", 0, 1, text)
    own = {"Own": Own, "OwnValueError": OwnValueError, "LinAlgError": np.linalg.LinAlgError}
    return own.get(name, getattr(builtins, name, None))(text)

def check(failures, others, mine, raised, calls):
    assert calls == 1, calls
    if mine is not None:
        assert raised is mine, raised
        return
    if not failures:
        assert raised is None, raised
        return
    first = min(failures)
    expected = np.linalg.LinAlgError if others == "LinAlgError" else getattr(builtins, others)
    assert type(raised) is expected, repr(raised)
    message = raised.args[0]  # str() of a KeyError is its repr
    # the step, the lowest failing process, its class and error text, on one short line
    assert message.startswith(f"the step failed on process {first}: {failures[first]}: "), message
    assert f"bad input on {first}" in message and "\\n" not in message, message
    assert len(message.encode()) < 320, message
    assert message.endswith(" (and on 1 more process)") == (len(failures) > 1), message

# Every case runs on every process whatever the outcome of the others, so that a wrong
# outcome is reported instead of leaving the other processes waiting.
w = mpi.world
problems = []
for failures, others in AGREEMENT_CASES:
    if max(failures, default=0) >= w.size:
        continue
    for only_sum in (False, True):
        comm = Counting(w, only_sum)
        mine = make(failures[w.rank], w.rank) if w.rank in failures else None
        try:
            agree(ROUTE)(mine, comm, "the step")
            raised = None
        except Exception as exc:
            raised = exc
        try:
            check(failures, others, mine, raised, comm.calls)
        except Exception as exc:
            problems.append(f"rank {w.rank}, {failures} only_sum={only_sum}: {exc!r}")
assert not problems, "\\n".join(problems)
print(f"<agreed rank={w.rank}>", flush=True)
"""


@pytest.mark.mpi
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("nprocs", [2, 3])
def test_every_process_raises_when_any_failed(nprocs, route):
    out = run_mpi(AGREEMENT.replace("ROUTE", repr(route)), nprocs=nprocs, timeout=60)
    assert all(f"<agreed rank={r}>" in out for r in range(nprocs)), out


def test_a_scripts_reduction_with_other_operands_on_one_process_raises_on_every_process():
    # A reduction that the processes enter with arrays of different sizes, types or roots
    # would leave them waiting or overrun a buffer.
    out = run_mpi("""
        import numpy as np
        from kovra.mpi import world
        r = world.rank
        cases = {
            "size": lambda: world.sum(np.zeros(3 + r)),
            "dtype": lambda: world.sum(np.zeros(3, float if r else complex)),
            "empty": lambda: world.max(np.zeros(0 if r else 2)),
            "not contiguous": lambda: world.sum(np.zeros((4, 4))[:, ::2] if r else np.zeros((4, 2))),
            "scalar": lambda: world.min(1.0 if r else np.zeros(1)),
            "root": lambda: world.sum(np.zeros(2), root=r),
        }
        for name, call in cases.items():
            try:
                call()
                print(r, name, "returned", flush=True)
            except ValueError as e:
                print(r, name, "ValueError", "process 1" in str(e), flush=True)
        a = np.ones((2, 3)) * (r + 1)
        world.sum(a)
        print(r, "then", a.sum(), world.sum(r + 1), flush=True)
    """, nprocs=2, timeout=60)
    for name in ("size", "dtype", "empty", "not contiguous", "scalar", "root"):
        assert f"0 {name} ValueError True" in out, out  # naming the process that passes another
        assert f"1 {name} ValueError" in out, out
    for rank in (0, 1):
        assert f"{rank} then 18.0 3" in out, out


def test_a_process_leaving_meets_calls_over_sub_communicators_and_a_forked_one_meets_none():
    # A process forked from the job that runs the exit functions takes part in nothing
    # (the job goes on); the last process leaving the script ends a call over a
    # sub-communicator that holds it (process 1 of [0, 2]), waited for in by process 0 alone.
    out = run_mpi("""
        import atexit, os
        from kovra.mpi import world
        sub = world.new_communicator([0, 2])
        if world.rank == 0:
            child = os.fork()
            if child == 0:
                atexit._run_exitfuncs()
                os._exit(0)  # (not MPI's own end: that is the job's)
            os.waitpid(child, 0)
        world.barrier()
        print("rank", world.rank, "| after the fork", flush=True)
        if world.rank == 0:
            try:
                sub.sum(1.0)
            except RuntimeError as exc:
                print("rank 0 |", exc, flush=True)
    """, nprocs=3, timeout=60)
    assert [f"rank {r} | after the fork" in out for r in range(3)] == [True] * 3, out
    assert "rank 0 | Communicator.sum: process 1 has left the script at its end (or by SystemExit), while " \
           "process 0 is in Communicator.sum (<string>, line " in out, out


# --- which call: per thread -------------------------------------------------------------

def test_a_thread_is_not_inside_another_threads_collective_call():
    # What a thread reads of a calculator is computed by it alone unless it is itself in
    # a collective call: another thread's call does not make it one.
    import threading

    seen = []
    with mpi.collective_call("the main thread's call", mpi.serial_comm):
        thread = threading.Thread(target=lambda: seen.append(mpi.in_collective_call()))
        thread.start()
        thread.join()
        seen.append(mpi.in_collective_call())
    assert seen == [False, True]


@pytest.mark.mpi
def test_threads_driving_communicators_of_their_own_agree_independently():
    # Two threads make calls over communicators of their own, each of every process (which
    # the main thread's calls would meet over the world): each agrees over its own, so a
    # call that process 1 makes otherwise in thread b is refused there alone, and both
    # threads go on in step. The compiled modules' calls agree at their first step.
    out = run_mpi("""
        import threading
        import numpy as np
        from kovra.mpi import collective_call, raise_if_any, world

        comms = {"a": world.new_communicator([0, 1]), "b": world.new_communicator([0, 1])}
        said = {}

        def drive(name):
            comm, total, refused = comms[name], 0.0, []
            try:
                for i in range(100):
                    x = np.ones(2)
                    try:
                        (comm.max if name == "b" and i == 50 and world.rank == 1 else comm.sum)(x)
                    except RuntimeError as exc:
                        refused.append(str(exc))
                    total += x.sum()
                    with collective_call():  # a compiled module's entry point: agreed at its first step
                        raise_if_any(None, comm, "the step")
            except BaseException as exc:
                refused.append(f"{type(exc).__name__}: {exc}")
            said[name] = (total, refused)

        threads = [threading.Thread(target=drive, args=(name,)) for name in comms]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for name, (total, refused) in sorted(said.items()):
            print(f"rank {world.rank} {name} {total} {' | '.join(refused) or 'none refused'}", flush=True)
    """, nprocs=2, timeout=60)
    for rank in (0, 1):
        assert f"rank {rank} a 400.0 none refused" in out, out
        assert f"rank {rank} b 398.0 Communicator.{('sum', 'max')[rank]}: the processes are in different calls " \
               f"of the package: process 0 in Communicator.sum (" in out, out
    assert "process 1 in Communicator.max (" in out, out
