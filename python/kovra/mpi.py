"""Processes of a kovra job.

Under ``mpiexec -n N`` this wraps mpi4py; started alone (or without mpi4py) it is a
serial layout of one process. Every collective here must be called by all processes
of the communicator in the same order.

world
    The communicator of all processes.
rank, size
    This process's rank in ``world`` and the number of processes.
broadcast(obj, root=0, comm=world)
    Every process gets the root's object (the others may pass None).
raise_if_any(error, comm=world, what=None)
    After a step that may fail on some processes only: every process raises if any failed
    (``comm`` a communicator, or a tuple of them agreed over in turn).
blas_threads
    Under mpiexec, unless OPENBLAS_NUM_THREADS or OMP_NUM_THREADS is set, each process's
    BLAS threads are limited at import to the node's cores over the processes on it;
    the line saying so (the calculator writes it in its log), or None.
check_same(value, comm=world, what=None), agree(values, comm, what, rule, rounding)
    Settings that must be equal on every process (collective): ValueError on every
    process naming what differs and where; `agree` may take numbers that differ only to
    rounding as equal, every process then using process 0's.
collective_call, in_collective_call()
    Marks the package's collective calls (a context manager and decorator); whether the
    running code is inside one. The processes of a collective call first agree on which
    call it is: one made on some processes while the others are in another call of the
    package, or while another has left the script (at its end, by sys.exit, by an
    exception it did not catch), raises RuntimeError on every process naming each one's
    call and how the other left; a calculator's call agrees there on its settings too
    (kovra._agreement, kovra._rounds). This is kept per thread: two threads, each in
    calls over communicators of its own, agree independently. User code that a
    collective call calls on one process (the calculator's log stream, a warnings hook)
    runs outside them: what it reads of the calculator is computed by its own process,
    as in a script.
interruption_point()
    Inside a step whose failure is agreed on: raise the KeyboardInterrupt that a Ctrl-C
    left pending, if any.

Ctrl-C under mpiexec. Started by mpiexec with several processes, this module takes
SIGINT (where Python's own handler is in place): outside the package's collective calls
it raises KeyboardInterrupt as usual; inside one, an interrupt is held until the next
failure agreement, where it is this process's failure (the process raises
KeyboardInterrupt, every other one an error naming it), or until the call ends. So an
interrupt never leaves a process out of a collective that the others have entered, and
one Ctrl-C ends the call on every process. A second Ctrl-C while one is held is raised
at once, so a call that never reaches its next agreement can still be interrupted.

Besides rank, size, barrier and the reductions, a communicator exchanges blocks of
arrays between all its processes with ``alltoallv`` (the transposes of distributed
arrays).
"""

import functools
import numbers
import os
import signal
import threading
import types
import weakref

import numpy as np

from kovra import _agreement, _rounds
from kovra._agreement import collective_call, in_collective_call, interruption_point
from kovra._digest import digest
from kovra._reports import differences_text as _differences_text, error_line as _error_line, \
    shared_class as _shared_class, shared_class_key as _shared_class_key, sum_reports as _sum_reports

# The entry and exit of a compiled module's collective call (kovra::py::CollectiveCall).
_enter_collective_call, _leave_collective_call = _agreement.enter_compiled_call, _agreement.leave_compiled_call

__all__ = ["world", "rank", "size", "broadcast", "serial_comm", "raise_if_any", "check_same", "agree", "collective_call",
           "in_collective_call", "interruption_point", "Communicator", "SerialCommunicator"]


def _load_mpi():
    if os.environ.get("KOVRA_NO_MPI"):
        return None
    try:
        from mpi4py import MPI
    except ImportError:
        return None
    return MPI


_MPI = _load_mpi()


def _itself(comm, *args, **kwargs):
    """The communicator of a communicator's own collective call."""
    return comm


def _check_buffer(a, what):
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{what}: expected a numpy array or a scalar, got {type(a).__name__}")
    if a.dtype.kind not in "biufc":
        raise TypeError(f"{what}: arrays of dtype {a.dtype} cannot be reduced")
    if not a.flags.c_contiguous:
        raise ValueError(f"{what}: the array must be C-contiguous to be reduced in place")
    if not a.flags.writeable:
        raise ValueError(f"{what}: the array is read-only and cannot be reduced in place")


def _check_blocks(buffer, counts, displs, size, what):
    """Counts and offsets (in elements) of one block per process, inside `buffer`."""
    if not isinstance(buffer, np.ndarray) or not buffer.flags.c_contiguous:
        raise ValueError(f"alltoallv: the {what} buffer must be a C-contiguous numpy array")
    counts = np.asarray(counts)
    displs = np.asarray(displs)
    if counts.shape != (size,) or displs.shape != (size,):
        raise ValueError(f"alltoallv: {what} counts and offsets need one entry per process ({size})")
    if counts.dtype.kind not in "iu" or displs.dtype.kind not in "iu":
        raise TypeError(f"alltoallv: {what} counts and offsets must be integers")
    counts = counts.astype(np.int64)
    displs = displs.astype(np.int64)
    if np.any(counts < 0) or np.any(displs < 0) or np.any(displs + counts > buffer.size):
        raise ValueError(f"alltoallv: a {what} block lies outside its buffer of {buffer.size} elements")
    return counts, displs


class _CommunicatorBase:
    """What every communicator offers: rank, size and the collectives."""

    def alltoallv(self, sbuffer, scounts, sdispls, rbuffer, rcounts, rdispls):
        """Send block q of ``sbuffer`` (``scounts[q]`` elements from offset ``sdispls[q]``)
        to process q, and receive the block of process p into ``rbuffer`` at
        ``rdispls[p]`` (``rcounts[p]`` elements). Both buffers are C-contiguous numpy
        arrays of one dtype, and ``rcounts[p]`` must be what p sends here. Every block is
        checked against its buffer before anything moves; a bad argument on any process
        raises on every process (ValueError or TypeError)."""
        error, blocks = None, None
        try:
            blocks = _check_blocks(sbuffer, scounts, sdispls, self.size, "send") + \
                _check_blocks(rbuffer, rcounts, rdispls, self.size, "receive")
            if sbuffer.dtype != rbuffer.dtype or sbuffer.dtype.kind not in "biufc":
                raise TypeError(f"alltoallv: buffers of dtypes {sbuffer.dtype} and {rbuffer.dtype} cannot be exchanged")
            if not rbuffer.flags.writeable:
                raise ValueError("alltoallv: the receive buffer is read-only")
        except BaseException as exc:  # agreed below, so that no process waits for the others
            error = exc
        with collective_call("Communicator.alltoallv", self):
            self._alltoallv(error, sbuffer, rbuffer, blocks)

    @collective_call("Communicator.sum", over=_itself)
    def sum(self, a, root=-1):
        """Sum over processes.

        A numpy array is summed in place (every process ends with the total, or only
        ``root`` when root >= 0) and None is returned; a scalar's total is returned.
        Called from a script (outside the package's collective calls), the processes
        first agree on what they pass: an array of another shape or type on one process,
        or one that cannot be reduced, raises on every process instead of leaving the
        others waiting.
        """
        return self._reduce("sum", a, root)

    @collective_call("Communicator.max", over=_itself)
    def max(self, a, root=-1):
        """Maximum over processes: in place for arrays, returned for scalars."""
        return self._reduce("max", a, root)

    @collective_call("Communicator.min", over=_itself)
    def min(self, a, root=-1):
        """Minimum over processes: in place for arrays, returned for scalars."""
        return self._reduce("min", a, root)

    def _reduce(self, op, a, root):
        if _agreement.in_outermost_call() and self.size > 1:
            # The outermost collective call: a script's own reduction, whose operands
            # nothing has checked yet (the package's own are checked where they are made).
            self._agree_on_operand(op, a, root)
        if isinstance(a, np.ndarray):
            _check_buffer(a, op)
            self._reduce_inplace(a, op, root)
            return None
        if op != "sum" or isinstance(a, (numbers.Number, np.generic)):
            return self._reduce_scalar(a, op)
        raise TypeError(f"sum: expected a numpy array or a scalar, got {type(a).__name__}")

    def _agree_on_operand(self, op, a, root):
        error, kind = None, None
        try:
            if isinstance(a, np.ndarray):
                # What the reduction needs alike (number and type of the elements).
                _check_buffer(a, op)
                kind = f"an array of {a.size} elements of dtype {a.dtype}"
            elif isinstance(a, (numbers.Number, np.generic)):
                kind = "a number"
            elif op == "sum":
                raise TypeError(f"sum: expected a numpy array or a scalar, got {type(a).__name__}")
            else:
                kind = f"a {type(a).__name__}"
            if root >= 0:
                _check_root(root, self.size)
                kind += f" to root {root}"
        except BaseException as exc:  # noqa: BLE001 - agreed below
            error = exc
        raise_if_any(error, self, op)
        kinds = self.allgather_object(kind)
        if any(k != kinds[0] for k in kinds):
            r = next(r for r, k in enumerate(kinds) if k != kinds[0])
            raise ValueError(f"{op}: process {r} passes {kinds[r]}, process 0 {kinds[0]}; "
                             f"every process must pass the same")

    def __repr__(self):
        return f"<{type(self).__name__} rank {self.rank} of {self.size}>"


class SerialCommunicator(_CommunicatorBase):
    """A communicator of one process: collectives are identities."""

    rank = 0
    size = 1

    def barrier(self):
        pass

    def _reduce_inplace(self, a, op, root):
        pass

    def _reduce_scalar(self, a, op):
        return a

    def broadcast(self, a, root):
        """Broadcast an array in place from ``root``."""
        _check_root(root, 1)
        _check_buffer(a, "broadcast")

    def _alltoallv(self, error, sbuffer, rbuffer, blocks):
        if error is not None:
            raise error
        scounts, sdispls, rcounts, rdispls = blocks
        if scounts[0] != rcounts[0]:
            raise ValueError(f"alltoallv: sends {scounts[0]} elements to itself but expects {rcounts[0]}")
        rbuffer.reshape(-1)[rdispls[0]:rdispls[0] + rcounts[0]] = sbuffer.reshape(-1)[sdispls[0]:sdispls[0] + scounts[0]]

    def broadcast_object(self, obj, root=0):
        _check_root(root, 1)
        return obj

    def gather_object(self, obj, root=0):
        _check_root(root, 1)
        return [obj]

    def allgather_object(self, obj):
        return [obj]

    def new_communicator(self, ranks):
        ranks = [int(r) for r in ranks]
        if any(r != 0 for r in ranks):
            raise ValueError(f"new_communicator: ranks {ranks} outside a communicator of size 1")
        return SerialCommunicator() if ranks else None

    def get_c_object(self):
        return None


def _check_root(root, size):
    if not 0 <= root < size:
        raise ValueError(f"root {root} outside a communicator of size {size}")


class Communicator(_CommunicatorBase):
    """A communicator over mpi4py."""

    def __init__(self, comm, parent_ranks=None):
        self.comm = comm
        self.rank = comm.Get_rank()
        self.size = comm.Get_size()
        # World ranks of the members, in this communicator's order.
        self.ranks = list(range(self.size)) if parent_ranks is None else list(parent_ranks)
        # Where the processes meet at a call's entry (kovra._rounds): the communicator itself,
        # but for the world's (set below).
        self.rounds = comm
        _held.add(self)

    @collective_call("Communicator.barrier", over=_itself)
    def barrier(self):
        self.comm.Barrier()

    def _op(self, op):
        return {"sum": _MPI.SUM, "max": _MPI.MAX, "min": _MPI.MIN}[op]

    def _reduce_inplace(self, a, op, root):
        if a.size == 0:
            return
        if root < 0:
            self.comm.Allreduce(_MPI.IN_PLACE, a, op=self._op(op))
        else:
            _check_root(root, self.size)
            if self.rank == root:
                self.comm.Reduce(_MPI.IN_PLACE, a, op=self._op(op), root=root)
            else:
                self.comm.Reduce(a, None, op=self._op(op), root=root)

    def _reduce_scalar(self, a, op):
        return self.comm.allreduce(a, op=self._op(op))

    def _alltoallv(self, error, sbuffer, rbuffer, blocks):
        # Every process learns what the others send it before anything moves, so that a
        # count that does not match fails on all of them instead of overrunning a buffer.
        sent = np.full(self.size, -1, np.int64)  # -1: this process's arguments are bad
        if error is None:
            scounts, sdispls, rcounts, rdispls = blocks
            if max(scounts.max(), rcounts.max(), sdispls.max(), rdispls.max()) > _MAX_COUNT:
                error = ValueError(f"alltoallv: blocks and offsets are limited to {_MAX_COUNT} elements")
            else:
                sent = scounts.copy()
        received = np.empty(self.size, np.int64)
        self.comm.Alltoall(sent, received)
        if error is None and np.any((received >= 0) & (received != rcounts)):
            bad = int(np.nonzero((received >= 0) & (received != rcounts))[0][0])
            error = ValueError(f"alltoallv: process {bad} sends {received[bad]} elements, {rcounts[bad]} expected")
        raise_if_any(error, self, "alltoallv")
        self.comm.Alltoallv([sbuffer.reshape(-1), (scounts.tolist(), sdispls.tolist())],
                            [rbuffer.reshape(-1), (rcounts.tolist(), rdispls.tolist())])

    @collective_call("Communicator.broadcast", over=_itself)
    def broadcast(self, a, root):
        """Broadcast an array in place from ``root`` (same shape and dtype everywhere)."""
        _check_root(root, self.size)
        _check_buffer(a, "broadcast")
        self.comm.Bcast(a, root=root)

    @collective_call("Communicator.broadcast_object", over=_itself)
    def broadcast_object(self, obj, root=0):
        _check_root(root, self.size)
        return self.comm.bcast(obj, root=root)

    @collective_call("Communicator.gather_object", over=_itself)
    def gather_object(self, obj, root=0):
        """The objects of all processes in rank order on ``root``, None elsewhere."""
        _check_root(root, self.size)
        return self.comm.gather(obj, root=root)

    @collective_call("Communicator.allgather_object", over=_itself)
    def allgather_object(self, obj):
        return self.comm.allgather(obj)

    @collective_call("Communicator.new_communicator")
    def new_communicator(self, ranks):
        """A communicator over ``ranks`` (ranks of this communicator), None on the others.

        Only the processes in ``ranks`` take part in creating it.
        """
        ranks = [int(r) for r in ranks]
        if len(set(ranks)) != len(ranks) or any(not 0 <= r < self.size for r in ranks):
            raise ValueError(f"new_communicator: bad ranks {ranks} for a communicator of size {self.size}")
        if self.rank not in ranks:
            return None
        group = self.comm.Get_group().Incl(ranks)
        try:
            sub = self.comm.Create_group(group)
        finally:
            group.Free()
        return Communicator(sub, [self.ranks[r] for r in ranks])

    def get_c_object(self):
        return self.comm


# MPI counts and offsets are C ints.
_MAX_COUNT = 2**31 - 1

serial_comm = SerialCommunicator()

# The communicators of the package that this process holds: a process that leaves the
# script meets the others' calls over them (kovra._rounds.leave).
_held = weakref.WeakSet()

if _MPI is not None and _MPI.COMM_WORLD.Get_size() > 1:
    world = Communicator(_MPI.COMM_WORLD)
    world.rounds = _rounds.Private(_MPI.COMM_WORLD)
else:
    world = serial_comm
_agreement.bind(world, Communicator)

rank = world.rank
size = world.size

# Variables by which a user chooses the BLAS threads of each process.
_THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")


def _limit_blas_threads():
    """Under MPI, unless the user chose the BLAS threads, give each process the cores of
    its node divided by the processes on it: several processes that each start a thread
    per core wait for one another at every product (4 processes of 8 threads on 8
    cores: 90 times slower per energy than one thread each). Returns the line the
    calculator's log states, or None when nothing was changed (serial runs keep the
    BLAS default)."""
    if world.size == 1:
        return None
    chosen = [name for name in _THREAD_VARIABLES if os.environ.get(name)]
    if chosen:
        return None
    node = _MPI.COMM_WORLD.Split_type(_MPI.COMM_TYPE_SHARED)
    try:
        mine = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else list(range(os.cpu_count() or 1))
        cores = set()
        for cpus in node.allgather(mine):
            cores.update(cpus)
        here = node.Get_size()
    finally:
        node.Free()
    threads = max(1, min(len(mine), len(cores) // here))
    # Libraries loaded later read the variable when they load; those already loaded
    # (numpy's own BLAS) are limited through threadpoolctl.
    os.environ["OPENBLAS_NUM_THREADS"] = str(threads)
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:  # the variable still covers the package's own modules
        pass
    else:
        threadpool_limits(limits=threads, user_api="blas")
    return (f"BLAS threads: {threads} per process ({len(cores)} cores, {here} processes on this node; "
            f"set OPENBLAS_NUM_THREADS to choose)")


blas_threads = _limit_blas_threads()


def _take_interrupts():
    """Under mpiexec with several processes: this module's SIGINT handler in place of
    Python's own (a handler of the program's own stays)."""
    if size > 1 and threading.current_thread() is threading.main_thread() \
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, _agreement.on_interrupt)


_take_interrupts()


if size > 1:
    # How this process leaves the script is noted, and at its exit it meets the calls that
    # the others make over the world and over the communicators it holds (kovra._rounds).
    _rounds.note_leaving(lambda: os.getpid() == _agreement.LOADED_IN and not _MPI.Is_finalized(), world.rounds,
                         lambda: [c.comm for c in list(_held) if c is not world and c.size > 1])


def _as_user_code(hook):
    """`hook` (a ``warnings.showwarning``) called as user code (`kovra._agreement.user_code`)."""
    @functools.wraps(hook)
    def show(*args, **kwargs):
        with _agreement.user_code():
            return hook(*args, **kwargs)

    show.hook = hook
    return show


def _warnings_outside_collective_calls():
    """Under mpiexec with several processes: warnings are shown (by ``warnings.showwarning``
    or a hook of the program's, such as logging's) as user code (`kovra._agreement.user_code`). A warning
    is given on the process that meets it, so a hook that reads a value the calculator
    computes on demand would otherwise wait for the other processes in a collective they
    never enter.

    The warnings module shows a warning through its ``showwarning``, and a program
    replaces that hook by assigning it. The module is given a class of its own (a module
    may take a subclass of ModuleType as its ``__class__``) whose ``showwarning`` property
    keeps every hook assigned, the one in place now included, wrapped as user code, and
    gives back the hook itself when read."""
    import warnings

    if size == 1 or isinstance(warnings, _WarningsModule):
        return
    hook = warnings.showwarning
    warnings.__class__ = _WarningsModule
    warnings.showwarning = hook


class _WarningsModule(types.ModuleType):
    """The warnings module under mpiexec: see `_warnings_outside_collective_calls`."""

    @property
    def showwarning(self):
        shown = self.__dict__["showwarning"]
        return getattr(shown, "hook", shown)

    @showwarning.setter
    def showwarning(self, hook):
        self.__dict__["showwarning"] = _as_user_code(hook) if callable(hook) else hook

    @showwarning.deleter
    def showwarning(self):
        del self.__dict__["showwarning"]


_warnings_outside_collective_calls()


def broadcast(obj, root=0, comm=world):
    """Every process of ``comm`` gets the object that ``root`` passes."""
    return comm.broadcast_object(obj, root)


def raise_if_any(error, comm=world, what=None):
    """Collective agreement after a step that may fail on some processes of ``comm`` only.

    Every process of ``comm`` calls it with the exception its step raised (of any class:
    KeyboardInterrupt, SystemExit and MemoryError as well), or None when
    the step succeeded (anything else is a TypeError, agreed like any failure); ``what``
    (a string) names the step in the message. Alone (size 1) the error, if any, is
    raised and nothing is communicated. Otherwise every process makes exactly one small
    collective: ``comm.allgather_object`` of short reports where the communicator offers
    it, else one in-place ``comm.sum`` of a byte array with a row per process, so a
    communicator that offers only ``sum`` (besides ``rank`` and ``size``) works. Called by a
    script (outside the package's calls), the processes agree before it on which call they
    are in (`collective_call`), one small exchange more. Then, if any process failed, every process raises:

    - a failing process raises its own exception object, unchanged;
    - every other process raises, for the lowest-ranked failure, an exception of its
      class when that class is built in (ValueError, KeyError, OSError, ...) or is
      numpy's LinAlgError; a class of one's own raises its nearest such base class
      (a subclass of ValueError raises ValueError), RuntimeError when it has none but
      Exception. Built-in classes that do not take a single message (the Unicode
      errors) raise their nearest base that does (UnicodeError);
    - that exception's message is ``"<what> failed on process <r>: <Class>: <text>"``
      (``"process <r> failed: ..."`` without ``what``): r is the rank in ``comm`` of
      the lowest failing process and ``<Class>: <text>`` its error, cut to its first
      line and at most 240 bytes; further failures are counted at its end.

    So ``except ValueError`` takes the same branch on every process, and no process is
    left waiting in a collective that the others never enter. A KeyboardInterrupt or
    SystemExit on one process is a KeyboardInterrupt or SystemExit on every process (the
    others' naming the process), a MemoryError a MemoryError. A Ctrl-C held on this
    process since the last agreement (see the module docstring) counts as its failure here.

    ``comm`` may also be a tuple of communicators, agreed over in turn, a failure (own, or
    learnt over one of them) carried into the next: over the k-point and the domain
    communicators of a k-point x domain layout every process raises if any failed. Returns None when no
    process failed. C++ modules reach the same agreement through
    ``kovra::py::agree_on_failure``, which calls this function. A step that the root
    alone performs needs no agreement: broadcast its outcome instead. Typical use::

        error = None
        try:
            part = compute_my_part()
        except BaseException as exc:  # KeyboardInterrupt and MemoryError too
            error = exc
        raise_if_any(error, comm, "computing the parts")
        comm.sum(part)
    """
    if error is not None and not isinstance(error, BaseException):
        # Raised through the agreement: refusing it here would leave the others waiting.
        error = TypeError(f"raise_if_any: error must be an exception or None, not {type(error).__name__}")
    first = comm[0] if isinstance(comm, tuple) else comm
    # Over a communicator of this module the processes agree on the call over it; another
    # object (rank, size and allgather_object or sum) at its first exchange, over the world.
    with collective_call("kovra.mpi.raise_if_any", first if isinstance(first, _CommunicatorBase) else None):
        _agree(error, comm, what)


def _agree(error, comm, what):
    if isinstance(comm, tuple):
        for one in comm:
            try:
                _agree(error, one, what)
            except BaseException as exc:  # noqa: BLE001 - carried into the next agreement
                error = exc
        if error is not None:
            raise error
        return
    if error is None and _agreement.take_interrupt():
        # A Ctrl-C held since the last agreement is this process's failure.
        error = KeyboardInterrupt()
    if comm.size == 1:
        if error is not None:
            raise error
        return
    report = None if error is None else (_shared_class_key(type(error)), _error_line(error))
    if hasattr(comm, "allgather_object"):
        reports = comm.allgather_object(report)
    else:
        reports = _sum_reports(comm, report)
    if error is not None:
        raise error
    failed = [r for r, rep in enumerate(reports) if rep is not None]
    if not failed:
        return
    key, text = reports[failed[0]]
    where = f"process {failed[0]} failed" if not what else f"{what} failed on process {failed[0]}"
    message = f"{where}: {text}"
    if len(failed) > 1:
        message += f" (and on {len(failed) - 1} more process{'es' if len(failed) > 2 else ''})"
    raise _shared_class(key)(message)


def check_same(value, comm=world, what=None):
    """Collective check that ``value`` is the same on every process of ``comm`` (a
    communicator or a tuple of them, as for `raise_if_any`): for a setting that decides
    which collectives a process enters (a bias, the energies a grid's domains share), a
    difference would split the processes. Values compare by their digest
    (`kovra._digest.digest`): numbers by value whatever their type (1 and 1.0 alike, -0.0
    and 0.0, NaN equal to NaN), sequences and arrays element by element, dicts by key,
    other objects by their class and attributes. When the values differ,
    every process raises ValueError ("<what> differs between processes: process <r> has
    another value than process 0 (of <n>); it must be the same on every process", every
    process that differs named). Returns None otherwise. `agree` for several named values."""
    agree({"": value}, comm, (what or "a setting",) * 2)


# Differences of the model's numbers that are rounding: relative to the scale of each part.
ROUNDING = 1e-12


def agree(values, comm=world, what=("the value", "the values"), rule="it must be the same on every process",
          rounding=None):
    """Collective agreement on named values that every process of ``comm`` must hold alike.

    ``values`` is {name: value} on every process; ``what`` is (the singular, the plural)
    of what the names are (("Transport: the setting", "Transport: the settings")), and
    ``rule`` says what must hold. Values are compared as `check_same` compares them; with
    ``rounding`` (a relative tolerance, `ROUNDING`) a value that is a number, an array, a
    SciPy sparse matrix or a list or tuple of them is taken as equal when it differs from
    process 0's only to rounding: every float or complex array within ``rounding`` times
    the part's scale (the largest magnitude among process 0's arrays of that name; -0.0
    equal to 0.0, integer arrays and shapes exactly), a sparse matrix by its values with
    its pattern (an entry that one holds where the other holds none differs by that
    entry). The bitwise check comes first, so agreeing values cost one exchange of
    fingerprints.

    Returns {name: value}: process 0's value (a copy broadcast from it) where a process's
    own differed within rounding, so that every process then computes with the same bits;
    the process's own value elsewhere. When a value really differs (or is given on some
    processes only: a missing name), every process raises ValueError naming it and the
    processes whose value is not process 0's: "<what> <name> differs between processes:
    processes 1 and 2 have another value than process 0 (of 3); <rule>" (without a name,
    "<what> differs ..."; several names joined in one message with the plural). A failure
    to compare on one process raises on every process. ``comm`` may be a tuple of
    communicators (exact comparison only), agreed over in turn."""
    comms = comm if isinstance(comm, tuple) else (comm,)
    with collective_call("kovra.mpi.agree", comms[0]):
        if rounding is not None and len(comms) > 1:
            raise TypeError("agree: values are compared to rounding over one communicator")
        values = dict(values)
        for one in comms:
            if one.size > 1:
                values = _agree_over(values, one, what, rule, rounding)
        return values


def _agree_over(values, comm, what, rule, rounding):
    error, prints = None, None
    try:
        # every bit where values within rounding are to be replaced by process 0's
        prints = {name: digest(value, bits=rounding is not None) for name, value in values.items()}
    except BaseException as exc:  # noqa: BLE001 - agreed below
        error = exc
    raise_if_any(error, comm, what[0])
    every = comm.allgather_object(prints)
    names = list(dict.fromkeys(n for d in every for n in d))
    differ = {n: [r for r, d in enumerate(every) if d.get(n) != every[0].get(n)] for n in names}
    differ = {n: ranks for n, ranks in differ.items() if ranks}
    if not differ:
        return values
    if rounding is not None:
        # Present everywhere: compared with process 0's values, which replace them when
        # they differ only to rounding.
        close = [n for n in differ if all(n in d for d in every)]
        theirs = comm.broadcast_object({n: values[n] for n in close} if comm.rank == 0 else None, 0)
        error, mine = None, {}
        try:
            mine = {n: comm.rank == 0 or _within_rounding(values[n], theirs[n], rounding) for n in close}
        except BaseException as exc:  # noqa: BLE001 - agreed below
            error = exc
        raise_if_any(error, comm, what[0])
        verdicts = comm.allgather_object(mine)
        for n in close:
            really = [r for r in differ[n] if not verdicts[r][n]]
            if really:
                differ[n] = really
            else:
                del differ[n]
                values[n] = values[n] if comm.rank == 0 else theirs[n]
    if differ:
        raise ValueError(_differences_text(differ, every, what, rule))
    return values


def _sparse(value):
    """Whether `value` is a SciPy sparse matrix or array (SciPy loaded only when one may be)."""
    if not (hasattr(value, "nnz") and hasattr(value, "tocsr")):
        return False
    import scipy.sparse

    return scipy.sparse.issparse(value)


def _leaves(value):
    """The numeric arrays and sparse matrices of a number, an array, a sparse matrix, or
    a list or tuple of them, in order."""
    if isinstance(value, (list, tuple)):
        return [a for item in value for a in _leaves(item)]
    if _sparse(value):
        return [value.tocsr()]
    a = np.asarray(value)
    if a.dtype.kind not in "biufc":
        raise TypeError(f"agree: cannot compare a value of type {type(value).__name__} to rounding")
    return [a]


def _within_rounding(mine, theirs, rounding):
    """Whether `mine` differs from `theirs` (process 0's) only to rounding. Sparse
    matrices are compared by value, their patterns included: an entry that one holds and
    the other does not (a structural zero) differs by the entry itself."""
    mine, theirs = _leaves(mine), _leaves(theirs)
    if len(mine) != len(theirs) or any(a.shape != b.shape or _sparse(a) != _sparse(b) for a, b in zip(mine, theirs)):
        return False

    def values(a):
        return a.data if _sparse(a) else a

    scale = max((float(np.abs(values(b)).max()) for b in theirs if values(b).size and b.dtype.kind in "fc"),
                default=0.0)
    for a, b in zip(mine, theirs):
        if (a.dtype.kind in "fc") != (b.dtype.kind in "fc"):
            return False
        if _sparse(a):
            difference = abs(a - b)
            if difference.nnz and not float(difference.max()) <= rounding * scale:
                return False
        elif a.dtype.kind not in "fc":
            if not np.array_equal(a, b):
                return False
        elif a.size and not float(np.abs(a - b).max()) <= rounding * scale:
            return False
    return True
