import numpy as np
import pytest

from _kovra import indfill, mpom


def call_mpom(Cp, rp, G, tmp):
    return mpom(None, rp, None, None, None, Cp, None, 0, 0, G, tmp)


def test_mpom_fills_the_values_times_the_phase_of_rp_and_G():
    Cp = np.array([1.0, -2.0 + 1j, 0.5j])
    rp = np.array([0.3, -1.2, 2.0])
    G = np.array([[0.7, 0.1, -0.4]])
    tmp = np.zeros(3, dtype=complex)
    assert call_mpom(Cp, rp, G, tmp) is None
    np.testing.assert_allclose(tmp, Cp * np.exp(1j * (rp @ G.ravel())), rtol=1e-15)


@pytest.mark.parametrize("Cp, rp, G, tmp, exc", [
    (np.ones(3), np.zeros(3), np.zeros(3), np.zeros(3), TypeError),                    # real work vector
    (np.ones(3), np.zeros(3), np.zeros(3), np.zeros((3, 1), complex), ValueError),    # not 1-D
    (np.ones(2), np.zeros(3), np.zeros(3), np.zeros(3, complex), ValueError),          # too few values
    (np.ones(3), np.zeros(2), np.zeros(3), np.zeros(3, complex), ValueError),          # rp vs G
    (np.ones(3), np.zeros(3), np.zeros(3), np.zeros(6, complex)[::2], ValueError),     # strided
    (np.ones(3), np.zeros(3), np.zeros(3), [0j, 0j, 0j], TypeError),                   # not an array
    (np.ones(3), np.zeros(3), "abc", np.zeros(3, complex), ValueError),               # G not numbers
    (np.array([object()] * 3), np.zeros(3), np.zeros(3), np.zeros(3, complex), TypeError),
])
def test_mpom_refuses_what_it_cannot_fill(Cp, rp, G, tmp, exc):
    with pytest.raises(exc):
        call_mpom(Cp, rp, G, tmp)


def test_mpom_refuses_a_read_only_work_vector():
    tmp = np.zeros(2, complex)
    tmp.flags.writeable = False
    with pytest.raises(ValueError):
        call_mpom(np.ones(2), np.zeros(1), np.zeros(1), tmp)


def test_indfill_gathers_phases_by_flat_index_up_to_n():
    FF = np.exp(1j * np.arange(6.0)).reshape(2, 3)
    pfsind = np.array([5, 0, 3, 3])
    PFS = np.zeros(5, complex)
    assert indfill(FF, pfsind, 3, PFS) is None
    np.testing.assert_array_equal(PFS, [FF.flat[5], FF.flat[0], FF.flat[3], 0, 0])


@pytest.mark.parametrize("pfsind, n, PFS, exc", [
    (np.array([6]), 1, np.zeros(1, complex), IndexError),         # beyond FF
    (np.array([-1]), 1, np.zeros(1, complex), IndexError),
    (np.array([0, 1]), 3, np.zeros(3, complex), ValueError),       # n beyond pfsind
    (np.array([0, 1]), 2, np.zeros(1, complex), ValueError),       # n beyond PFS
    (np.array([0.0, 1.0]), 2, np.zeros(2, complex), TypeError),    # not integers
    (np.array([[0, 1]]), 1, np.zeros(2, complex), ValueError),     # not 1-D
    (np.array([0, 1]), 2, np.zeros(2), TypeError),                 # real PFS
    (np.array([0, 1]), 2**70, np.zeros(2, complex), OverflowError),
])
def test_indfill_refuses_bad_indices(pfsind, n, PFS, exc):
    with pytest.raises(exc):
        indfill(np.ones((2, 3), complex), pfsind, n, PFS)
