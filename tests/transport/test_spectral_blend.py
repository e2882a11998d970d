import pickle

import numpy as np
import pytest

from kovra import mpi
from kovra.transport.spectral_blend import BroydenBaseMixer, BroydenMixer

DTYPES = [float, complex]


def random_array(rng, shape, dtype):
    a = rng.standard_normal(shape)
    if dtype is complex:
        a = a + 1j * rng.standard_normal(shape)
    return a


def linear_problem(rng, n, dtype, radius=0.9):
    """A contractive affine map x -> A x + b on a vector of n entries."""
    m = random_array(rng, (n, n), dtype)
    a = m / np.abs(np.linalg.eigvals(m)).max() * radius
    return a, random_array(rng, n, dtype)


def iterations_to_converge(step, x, a, b, limit, tol=1e-9):
    """Apply the map, let `step(x, y)` give the next iterate, count until converged."""
    for k in range(1, limit + 1):
        y = a @ x.ravel() + b
        x = step(x, y.reshape(x.shape))
        if np.abs(a @ x.ravel() + b - x.ravel()).max() < tol:
            return k, x
    return None, x


@pytest.mark.parametrize("dtype", DTYPES)
def test_converges_far_faster_than_simple_mixing(dtype):
    # Includes the complex case: with unconjugated products the update is no inner
    # product and this plainly convergent complex problem diverged.
    rng = np.random.default_rng(7)
    a, b = linear_problem(rng, 24, dtype)
    exact = np.linalg.solve(np.eye(24) - a, b)
    mixer = BroydenMixer(0.1)

    def broyden(x, y):
        mixer.mix(y)
        return y

    k_broyden, x = iterations_to_converge(broyden, np.zeros((4, 6), dtype), a, b, 1000)
    k_simple, _ = iterations_to_converge(lambda x, y: x + 0.1 * (y - x), np.zeros((4, 6), dtype), a, b, 20000)
    assert k_broyden is not None and k_simple is not None
    assert k_broyden * 4 < k_simple, (k_broyden, k_simple)
    np.testing.assert_allclose(x.ravel(), exact, atol=1e-8)
    assert mixer.get_sloshing() < 1e-7


# An odd number of elements and more pairs than the complex kernels keep in registers
# (16) take their remainder paths.
@pytest.mark.parametrize("shape, nmaxold, steps", [((3, 2, 2), 3, 8), ((3, 13), 18, 24)])
@pytest.mark.parametrize("dtype", DTYPES)
def test_secant_condition_on_the_latest_step(dtype, shape, nmaxold, steps):
    rng = np.random.default_rng(3)
    size = int(np.prod(shape))
    a, b = linear_problem(rng, size, dtype, radius=0.7)
    mixer = BroydenBaseMixer(beta=0.3, nmaxold=nmaxold)
    mixer.initialize()
    x = np.zeros(shape, dtype)
    outputs = []
    for n in range(steps):
        y = (a @ x.ravel() + b).reshape(x.shape)
        mixer.mix(y)
        x = y
        outputs.append(x.copy().ravel())
        if n >= 2:
            h = mixer.beta * np.eye(size, dtype=dtype)
            for u, v in zip(mixer.u_p, mixer.v_p):
                h = h - np.outer(u.ravel(), v.ravel().conj())
            d_f = (mixer.dprs[1] - mixer.dprs[0]).ravel()
            d_x = outputs[-2] - outputs[-3]
            np.testing.assert_allclose(h @ d_f, -d_x, atol=1e-10)
            # The output is the previous one plus H applied to the newest residual.
            np.testing.assert_allclose(outputs[-1], outputs[-2] + h @ mixer.dprs[-1].ravel(), atol=1e-10)


@pytest.mark.parametrize("nmaxold", [1, 3, 6])
def test_history_never_exceeds_its_bound(nmaxold):
    rng = np.random.default_rng(1)
    mixer = BroydenMixer(0.2, nmaxold)
    inner = mixer.mixer
    x = random_array(rng, (5, 4), complex)
    for n in range(12):
        mixer.mix(x + 0.1 * random_array(rng, x.shape, complex))
        pairs = min(max(n - 1, 0), nmaxold)
        assert (len(inner.dprs), len(inner.prs)) == (min(n, 2), min(n + 1, 2))
        assert len(inner.u_p) == len(inner.v_p) == len(inner.c_p) == pairs
        assert inner.step == n + 1


def test_first_and_second_calls():
    rng = np.random.default_rng(2)
    mixer = BroydenMixer(0.25)
    assert mixer.get_sloshing() == 100 and mixer.mixer.dN == 100
    first = random_array(rng, (3, 3), complex)
    kept = first.copy()
    assert mixer.mix(first) is None
    np.testing.assert_array_equal(first, kept)
    assert mixer.get_sloshing() == 100 and mixer.mixer.step == 1
    first[:] = 0  # the mixer holds its own copy
    np.testing.assert_array_equal(mixer.mixer.prs[0], kept)
    second = random_array(rng, (3, 3), complex)
    target = second.copy()
    mixer.mix(second)
    np.testing.assert_allclose(second, kept + 0.25 * (target - kept), atol=1e-14)
    assert mixer.get_sloshing() == pytest.approx(np.abs(target - kept).sum())
    # With beta = 1 the second call returns its input.
    plain = BroydenMixer(1.0)
    plain.mix(kept.copy())
    out = target.copy()
    plain.mix(out)
    np.testing.assert_allclose(out, target, atol=1e-14)


def test_the_callers_array_changes_in_place():
    rng = np.random.default_rng(4)
    mixer = BroydenMixer(0.5)
    big = random_array(rng, (4, 6), float)
    mixer.mix(np.zeros((4, 3)))
    view = big[:, ::2]
    before = big.copy()
    mixer.mix(view)
    assert not np.array_equal(big[:, ::2], before[:, ::2])
    np.testing.assert_array_equal(big[:, 1::2], before[:, 1::2])
    assert not any(np.shares_memory(h, big) for h in mixer.mixer.prs + mixer.mixer.dprs)


def test_reset_starts_over_and_the_wrapper_forwards():
    rng = np.random.default_rng(5)
    mixer = BroydenMixer(0.3)
    for _ in range(4):
        mixer.mix(random_array(rng, 6, float))
    mixer.initialize()  # the wrapper's own attributes, not the inner mixer
    assert mixer.mixer.step == 4 and mixer.step == 0
    mixer.reset()
    assert mixer.get_sloshing() == 100 and mixer.mixer.step == 0
    x = random_array(rng, 6, float)
    kept = x.copy()
    mixer.mix(x)
    np.testing.assert_array_equal(x, kept)


def test_pickled_mixer_continues_identically():
    rng = np.random.default_rng(6)
    a, b = linear_problem(rng, 8, complex)
    mixer = BroydenMixer(0.2, 4)
    x = np.zeros(8, complex)
    for _ in range(5):
        x = a @ x + b
        mixer.mix(x)
    copy = pickle.loads(pickle.dumps(mixer, protocol=2))
    y1 = a @ x + b
    y2 = y1.copy()
    mixer.mix(y1)
    copy.mix(y2)
    np.testing.assert_array_equal(y1, y2)


def test_equal_residuals_do_not_poison_the_output():
    # Two equal successive residuals give no secant direction (a zero normaliser);
    # the call mixes with the pairs it has instead of dividing by zero.
    mixer = BroydenMixer(0.5)
    mixer.mix(np.zeros(4))
    first = np.ones(4)
    mixer.mix(first)                      # residual 1, output 0.5
    second = np.full(4, 1.5)              # residual 1 again
    mixer.mix(second)
    np.testing.assert_allclose(second, 1.0)
    assert mixer.mixer.v_p == [] and mixer.get_sloshing() == pytest.approx(4.0)
    third = np.full(4, 1.7)
    mixer.mix(third)
    assert np.all(np.isfinite(third)) and len(mixer.mixer.v_p) == 1


@pytest.mark.parametrize("bad, error, match", [
    (np.zeros((3, 4)), ValueError, "shape"),
    (np.zeros((3, 3), complex), ValueError, "dtype"),
    (np.array([[0, 0, 0], [0, np.nan, 0], [0, 0, 0]]), ValueError, "NaN"),
    (np.full((3, 3), np.inf), ValueError, "NaN"),
    ([[0.0] * 3] * 3, TypeError, "numpy array"),
    (np.zeros((3, 3), np.float32), TypeError, "float64"),
])
def test_bad_input_changes_nothing(bad, error, match):
    mixer = BroydenMixer(0.1)
    rng = np.random.default_rng(8)
    for _ in range(3):
        mixer.mix(rng.standard_normal((3, 3)))
    state = {k: (len(v) if isinstance(v, list) else v) for k, v in vars(mixer.mixer).items() if k != "eta_p"}
    with pytest.raises(error, match=match):
        mixer.mix(bad)
    assert state == {k: (len(v) if isinstance(v, list) else v) for k, v in vars(mixer.mixer).items() if k != "eta_p"}


@pytest.mark.parametrize("history", ["prs", "dprs", "v_p", "u_p"])
def test_a_history_that_does_not_match_is_refused(history):
    # Stored arrays enter element-wise sums with the new one; one of another size (changed
    # from outside, or loaded) must be refused rather than read past its end.
    mixer = BroydenMixer(0.1)
    rng = np.random.default_rng(9)
    for _ in range(4):
        mixer.mix(rng.standard_normal(6))
    getattr(mixer.mixer, history)[-1] = np.zeros(2)
    a = rng.standard_normal(6)
    before = a.copy()
    with pytest.raises(ValueError, match="reset"):
        mixer.mix(a)
    assert np.array_equal(a, before)


def test_read_only_and_uninitialised():
    mixer = BroydenMixer()
    a = np.zeros(3)
    a.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        mixer.mix(a)
    with pytest.raises(AttributeError):
        BroydenBaseMixer().mix(np.zeros(3))


# ----------------------------------------------------------------------------- split over processes

SPLIT = """
import numpy as np
from kovra import mpi
from kovra.transport.spectral_blend import BroydenMixer

rows, width = 11, 6
rng = np.random.default_rng(11)
n = rows * width
a = rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))
a *= 0.9 / np.abs(np.linalg.eigvals(a)).max()
b = rng.standard_normal(n) + 1j * rng.standard_normal(n)


def iterate(shares, rank, comm, steps):
    # The whole iterate on every process; each mixes its own rows.
    mine = slice(sum(shares[:rank]), sum(shares[:rank + 1]))
    mixer = BroydenMixer(0.3, 4)
    mixer.mixer.comm = comm
    x = np.zeros((rows, width), complex)
    history = []
    for _ in range(steps):
        y = (a @ x.ravel() + b).reshape(rows, width)
        part = y[mine].copy()
        mixer.mix(part)
        x = np.zeros_like(y)
        x[mine] = part
        comm.sum(x)
        history.append(x.copy())
    return history, mixer
"""


def test_a_split_array_alone_mixes_like_the_plain_mixer():
    space = {}
    exec(SPLIT, space)
    history, mixer = space["iterate"]([11], 0, mpi.serial_comm, 8)
    plain = BroydenMixer(0.3, 4)
    x = np.zeros((11, 6), complex)
    for step in range(8):
        y = (space["a"] @ x.ravel() + space["b"]).reshape(11, 6)
        plain.mix(y)
        x = y
        np.testing.assert_allclose(x, history[step], rtol=0, atol=1e-12)
    assert mixer.get_sloshing() == pytest.approx(np.abs(mixer.mixer.dprs[-1]).sum())


@pytest.mark.mpi
def test_split_over_three_processes_is_bitwise_the_one_process_result():
    from mpirun import run_mpi
    out = run_mpi(SPLIT + """
w = mpi.world
shares = [4, 0, 7]                       # uneven, one process without rows
split, split_mixer = iterate(shares, w.rank, w, 12)
whole, _ = iterate([rows], 0, mpi.serial_comm, 12)
assert all(np.array_equal(s, o) for s, o in zip(split, whole))
# dN is this process's share of the residual
assert np.isclose(split_mixer.get_sloshing(), np.abs(split_mixer.mixer.dprs[-1]).sum(), rtol=1e-12, atol=0)

# A bad share on one process: every process raises (none waits for the others), and no
# mixer changes.
mine = slice(sum(shares[:w.rank]), sum(shares[:w.rank + 1]))
nan = split[-1][mine].copy()
if w.rank == 2:
    nan[0, 0] = np.nan
fresh = BroydenMixer(0.3)
fresh.mixer.comm = w
narrow = np.zeros((4, 5) if w.rank == 0 else (shares[w.rank], 6), complex)
for name, mixer, part in (("nan", split_mixer, nan), ("width", fresh, narrow)):
    step = mixer.mixer.step
    try:
        mixer.mix(part)
    except ValueError as exc:
        print(w.rank, name, mixer.mixer.step == step, str(exc).replace(" ", "_")[:60], flush=True)
""", nprocs=3, timeout=60)
    lines = sorted(out.splitlines(), key=lambda line: line.split()[1])
    assert [line.split()[:3] for line in lines] == [[str(r), name, "True"] for name in ("nan", "width")
                                                    for r in range(3)], out
    assert "mix_failed_on_process_2" in lines[0] and "NaN" in lines[2]
    assert all("different_lengths" in line for line in lines[3:]), out
