"""kovra.transport._cache: the one store of what a process keeps (the leads' series and
circles, the devices' samples on them), within one byte budget, the least recently used
first to go, safe under threads; keys digested from the values (equal values, equal keys)."""
import random

import numpy as np
import pytest
import scipy.sparse as sp

from child import run_child
from kovra.transport._cache import Cache, digest, footprint
from threads import run_threads


def entry(cache, key, value, nbytes=None):
    """The bytes `cache` counts for keeping `value` under `key` alone."""
    alone = Cache(budget=cache.budget)
    alone.put(key, value, nbytes)
    return alone.nbytes


def test_the_least_recently_used_go_first():
    samples = np.zeros(10, complex)
    cache = Cache()
    cache.budget = 2 * entry(cache, "a", samples)
    for key in "abc":
        cache.put(key, samples.copy())
        if key == "b":
            assert cache.get("a") is not None  # (read: "b" is now the least recently used)
    assert cache.get("b") is None and cache.get("a") is not None and cache.get("c") is not None
    # kept again under its key: counted once
    cache.put("a", samples.copy())
    assert len(cache) == 2 and cache.nbytes == cache.budget
    # larger than the whole budget: not kept, and what its key held goes too
    cache.put("c", np.zeros(300, complex))
    assert cache.get("c") is None and cache.get("a") is not None and len(cache) == 1
    assert cache.nbytes == cache.budget // 2


def test_every_entry_counts_what_it_holds():
    # A value of nothing still has its key and its entry (a lead met at an ordinary energy
    # keeps no series, but its key and what it learnt); a large key counts as much as a
    # large value; an object the store cannot see into counts what its caller says.
    cache = Cache()
    nothing = entry(cache, ("lead", b"0" * 20), None)
    assert nothing >= 200
    assert entry(cache, b"k" * 10**5, None) >= 10**5
    assert entry(cache, "key", np.zeros(10**4)) >= 8 * 10**4
    assert entry(cache, "key", object(), nbytes=10**6) >= 10**6
    assert entry(cache, "key", {"zone": np.zeros(100), "known": ((1.0, 2.0),)}) >= 800
    assert footprint([np.zeros(100)] * 3) < 2 * footprint(np.zeros(100))  # (the same array once)


def test_threads_hammering_the_store():
    # Eight threads get, put, make, update and clear entries of random sizes under a budget
    # that holds some fifty of them: none fails, no count drifts (afterwards one entry the
    # size of the whole budget is kept alone), and the updates of a shared count all land.
    cache = Cache(budget=50 * 2000)
    updates = [0] * 8

    def hammer(seed):
        rng = random.Random(seed)
        for _ in range(3000):
            key, op = rng.randrange(200), rng.random()
            if op < 0.4:
                cache.get(key)
            elif op < 0.7:
                cache.put(key, None, rng.randrange(4000))
            elif op < 0.85:
                cache.kept(key, lambda: np.zeros(rng.randrange(500)))
            elif op < 0.999:
                cache.update("count", lambda n: (n or 0) + 1)
                updates[seed] += 1
            else:
                cache.clear()

    assert run_threads(hammer) == []
    assert 0 < cache.nbytes <= cache.budget
    cache.put("whole", None, cache.budget - entry(cache, "whole", None, 0))
    assert len(cache) == 1 and cache.nbytes == cache.budget
    counted = Cache()
    assert run_threads(lambda i: [counted.update("n", lambda n: (n or 0) + 1) for _ in range(2000)]) == []
    assert counted.get("n") == 8 * 2000


def test_a_process_forked_while_a_thread_changes_the_store_computes(tmp_path):
    # A thread holds the store's lock as another forks (a process pool's worker started
    # while the parent computes): the child waited for ever at its first self-energy, on
    # a lock held by a thread that it has not.
    out = run_child("""
        import os, signal, threading
        import numpy as np
        import models
        from kovra.transport._cache import CACHE
        from kovra.transport.selfenergy import LeadSelfEnergy
        from models import lead_slots

        lead = LeadSelfEnergy(*lead_slots(models.plane_lead(planes=2, width=3, orbitals=1)))
        before = lead(0.3).mat
        inside = threading.Event()

        def slow_change(old):
            inside.set()
            threading.Event().wait(0.3)
            return old

        thread = threading.Thread(target=CACHE.update, args=("held", slow_change))
        thread.start()
        inside.wait()
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            again = LeadSelfEnergy(*lead_slots(models.plane_lead(planes=2, width=3, orbitals=1)))
            os._exit(0 if np.array_equal(again(0.3).mat, before) else 1)
        thread.join()
        status = os.waitpid(pid, 0)[1]
        print("signal" if os.WIFSIGNALED(status) else os.WEXITSTATUS(status))
    """, tmp_path, timeout=60)
    assert out.split() == ["0"], out


A = np.arange(12.0).reshape(3, 4) - 5.5


@pytest.mark.parametrize("one, other, same_value, same_bits", [
    (A, A.copy(), True, True),
    (A, np.asfortranarray(A), True, True),  # (the values, not their layout in memory)
    (A, A[:, ::-1][:, ::-1], True, True),
    (A, np.where(A == A[1, 2], np.nextafter(A[1, 2], np.inf), A), False, False),  # the last bit of one value
    (np.zeros(3), -np.zeros(3), True, False),
    (A, A.astype(complex), True, False),
    (A, A + 1e-300j, False, False),
    (A, A.reshape(4, 3), False, False),
    (A, A.astype(">f8"), True, False),
    (np.arange(4), np.arange(4.0), True, False),
    (np.array([np.nan, 1.0]), np.array([-np.nan, 1.0]), True, False),
    ([0.1, 0.2], np.array([0.1, 0.2]), True, False),
    ({"kt": 0.1, "gate": 0}, {"gate": -0.0, "kt": np.float64(0.1)}, True, False),
    ((1, "a"), [1.0, "a"], True, False),
    (2**60 + 1, 2**60, False, False),
    (sp.csr_array(A), sp.csc_array(A), True, True),
    (sp.csr_array(A), A, False, False),
], ids=["copy", "fortran order", "strided view", "one bit", "sign of zero", "complex", "imaginary part", "shape",
        "byte order", "integers", "nan", "list", "dict", "sequence", "large integers", "sparse", "sparse and dense"])
def test_a_digest_tells_values_apart_and_with_bits_every_bit(one, other, same_value, same_bits):
    """Equal values give equal digests whatever their type or layout; with bits=True a
    difference in any bit gives another."""
    assert (digest(one, np.eye(2)) == digest(other, np.eye(2))) == same_value
    assert (digest(one, np.eye(2), bits=True) == digest(other, np.eye(2), bits=True)) == same_bits
