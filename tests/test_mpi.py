import numpy as np
import pytest

from kovra import mpi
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
    with pytest.raises(ValueError, match="boom"):
        mpi.raise_if_any(ValueError("boom"), comm)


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

        # A failure on one process raises on every process instead of hanging.
        err = ValueError("disk full") if w.rank == 1 else None
        try:
            mpi.raise_if_any(err, w)
        except ValueError as e:
            assert w.rank == 1 and "disk full" in str(e)
        except RuntimeError as e:
            assert w.rank == 0 and "process 1 failed" in str(e)
        else:
            raise AssertionError("no error raised")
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
