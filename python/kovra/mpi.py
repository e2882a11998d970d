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
"""

import numbers
import os

import numpy as np

__all__ = ["world", "rank", "size", "broadcast", "serial_comm", "raise_if_any",
           "Communicator", "SerialCommunicator"]


def _load_mpi():
    if os.environ.get("KOVRA_NO_MPI"):
        return None
    try:
        from mpi4py import MPI
    except ImportError:
        return None
    return MPI


_MPI = _load_mpi()


def _check_buffer(a, what):
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{what}: expected a numpy array or a scalar, got {type(a).__name__}")
    if a.dtype.kind not in "biufc":
        raise TypeError(f"{what}: arrays of dtype {a.dtype} cannot be reduced")
    if not a.flags.c_contiguous:
        raise ValueError(f"{what}: the array must be C-contiguous to be reduced in place")
    if not a.flags.writeable:
        raise ValueError(f"{what}: the array is read-only and cannot be reduced in place")


class _CommunicatorBase:
    """What every communicator offers: rank, size and the collectives."""

    def sum(self, a, root=-1):
        """Sum over processes.

        A numpy array is summed in place (every process ends with the total, or only
        ``root`` when root >= 0) and None is returned; a scalar's total is returned.
        """
        if isinstance(a, np.ndarray):
            _check_buffer(a, "sum")
            self._reduce_inplace(a, "sum", root)
            return None
        if isinstance(a, (numbers.Number, np.generic)):
            return self._reduce_scalar(a, "sum")
        raise TypeError(f"sum: expected a numpy array or a scalar, got {type(a).__name__}")

    def max(self, a, root=-1):
        """Maximum over processes: in place for arrays, returned for scalars."""
        if isinstance(a, np.ndarray):
            _check_buffer(a, "max")
            self._reduce_inplace(a, "max", root)
            return None
        return self._reduce_scalar(a, "max")

    def min(self, a, root=-1):
        """Minimum over processes: in place for arrays, returned for scalars."""
        if isinstance(a, np.ndarray):
            _check_buffer(a, "min")
            self._reduce_inplace(a, "min", root)
            return None
        return self._reduce_scalar(a, "min")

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

    def broadcast(self, a, root):
        """Broadcast an array in place from ``root`` (same shape and dtype everywhere)."""
        _check_root(root, self.size)
        _check_buffer(a, "broadcast")
        self.comm.Bcast(a, root=root)

    def broadcast_object(self, obj, root=0):
        _check_root(root, self.size)
        return self.comm.bcast(obj, root=root)

    def gather_object(self, obj, root=0):
        """The objects of all processes in rank order on ``root``, None elsewhere."""
        _check_root(root, self.size)
        return self.comm.gather(obj, root=root)

    def allgather_object(self, obj):
        return self.comm.allgather(obj)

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


serial_comm = SerialCommunicator()

if _MPI is not None and _MPI.COMM_WORLD.Get_size() > 1:
    world = Communicator(_MPI.COMM_WORLD)
else:
    world = serial_comm

rank = world.rank
size = world.size


def broadcast(obj, root=0, comm=world):
    """Every process of ``comm`` gets the object that ``root`` passes."""
    return comm.broadcast_object(obj, root)


def raise_if_any(error, comm=world):
    """Collective check after a step that may fail on some processes only.

    Each process passes the exception it caught (or None). If any process failed,
    every process raises: the failing ones their own exception, the others a
    RuntimeError naming the first failing rank. Use it instead of letting one process
    leave a collective that the others then wait in forever.
    """
    if comm.size == 1:
        if error is not None:
            raise error
        return
    reports = comm.allgather_object(None if error is None else f"{type(error).__name__}: {error}")
    if error is not None:
        raise error
    for r, report in enumerate(reports):
        if report is not None:
            raise RuntimeError(f"process {r} failed: {report}")
