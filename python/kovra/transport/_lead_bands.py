"""A perfect lead from its Bloch bands: its Fermi level (`lead_fermi_level`), its bulk
density matrix (`bulk_density`) and its lowest band energy (`lead_band_bottom`), from
H(k) = h00 + h01 e^ik + h01^H e^-ik and S(k) alike on uniform k-grids."""
import numpy as np

from kovra.transport.tools import fermidistribution


def lead_fermi_level(h00, s00, h01, s01, electrons, nk=2048):
    """Zero-temperature Fermi level (eV) of a perfect lead holding ``electrons`` per
    principal layer, two per state (one spin channel of the model per spin), from its
    Bloch bands on a uniform k-grid: midway between the highest occupied and the lowest
    empty level."""
    k = 2 * np.pi * (np.arange(nk) + 0.5) / nk
    ph = np.exp(1j * k)[:, None, None]
    hk = h00[None] + h01[None] * ph + h01.conj().T[None] * ph.conj()
    sk = s00[None] + s01[None] * ph + s01.conj().T[None] * ph.conj()
    L = np.linalg.cholesky(sk)
    Li = np.linalg.inv(L)
    e = np.sort(np.linalg.eigvalsh(Li @ hk @ np.swapaxes(Li.conj(), -1, -2)).ravel())
    n = int(round(0.5 * electrons * nk))
    if n <= 0:
        return float(e[0])
    if n >= e.size:
        return float(e[-1])
    return float(0.5 * (e[n - 1] + e[n]))


def bulk_density(h00, s00, h01, s01, mu, kt, nk=None):
    """Density matrix of a perfect periodic lead from its Bloch bands.

    Returns (d00, d01, emin): the on-site block, the block between a layer (rows) and the
    next one outward (columns), and the lowest band energy. With H(k) = h00 + h01 e^ik +
    h01^H e^-ik (S alike), states c normalised by c^H S(k) c = 1 and D(k) = sum f(e) c c^H,
    D_{0,n} = (1/2pi) int D(k) e^{-ikn} dk, on a uniform k-grid (a periodic integrand:
    the error falls exponentially with the number of points, set from kT and the bandwidth).
    """
    m = h00.shape[0]
    if nk is None:
        nk = _lead_k_count(h00, s00, h01, s01, kt)
    k = 2 * np.pi * (np.arange(nk) + 0.5) / nk
    d00 = np.zeros((m, m), complex)
    d01 = np.zeros((m, m), complex)
    emin = np.inf
    # k-points in runs: the work arrays of a run, not of the whole grid
    for kr in _runs(k, m):
        e, c = _bloch_levels(h00, s00, h01, s01, kr)
        f = fermidistribution(e - mu, kt).real
        dk = np.einsum("kan,kn,kbn->kab", c, f, c.conj(), optimize=True)
        d00 += dk.sum(axis=0)
        d01 += np.einsum("kab,k->ab", dk, np.exp(-1j * kr))
        emin = min(emin, float(e.min(initial=np.inf)))
    d00, d01 = d00 / nk, d01 / nk
    if not (np.iscomplexobj(h00) or np.iscomplexobj(h01) or np.iscomplexobj(s00) or np.iscomplexobj(s01)):
        d00, d01 = d00.real, d01.real
    return d00, d01, emin if m else 0.0


# A run of k-points holds about this many entries per work array.
_RUN_ENTRIES = 2 ** 18


def _runs(k, m):
    """The k-points `k` in consecutive runs whose work arrays (one m x m block per
    k-point) hold about `_RUN_ENTRIES` entries."""
    size = max(1, _RUN_ENTRIES // max(1, m * m))
    return [k[i:i + size] for i in range(0, len(k), size)]


def _lead_k_count(h00, s00, h01, s01, kt):
    """The number of k-points of `bulk_density`'s grid: from kT and the bandwidth."""
    e_probe = _bloch_levels(h00, s00, h01, s01, np.linspace(0, 2 * np.pi, 64, endpoint=False))[0]
    width = max(float(np.ptp(e_probe)), 1e-3)
    return int(min(40000, max(128, np.ceil(16 * width / kt))))


def lead_band_bottom(h00, s00, h01, s01, kt):
    """The lowest band energy of a perfect lead on `bulk_density`'s k-grid (its third
    result, bit for bit)."""
    if h00.shape[0] == 0:
        return 0.0
    nk = _lead_k_count(h00, s00, h01, s01, kt)
    k = 2 * np.pi * (np.arange(nk) + 0.5) / nk
    m = h00.shape[0]
    return min(float(_bloch_levels(h00, s00, h01, s01, kr)[0].min()) for kr in _runs(k, m))


def _bloch_levels(h00, s00, h01, s01, k):
    """(levels, states c normalised by c^H S(k) c = 1) of the lead at the k-points `k`."""
    ph = np.exp(1j * k)[:, None, None]
    hk = h00[None] + h01[None] * ph + h01.conj().T[None] * ph.conj()
    if not np.any(s01) and np.array_equal(s00, np.eye(len(s00))):
        # S(k) = 1: the levels and states of its Cholesky factor's route (the identity,
        # exactly), without it
        return np.linalg.eigh(hk)
    sk = s00[None] + s01[None] * ph + s01.conj().T[None] * ph.conj()
    try:
        L = np.linalg.cholesky(sk)
    except np.linalg.LinAlgError:
        raise ValueError("a lead's Bloch overlap S(k) is not positive definite") from None
    Linv = np.linalg.inv(L)
    a = Linv @ hk @ np.swapaxes(Linv.conj(), -1, -2)
    e, u = np.linalg.eigh(a)
    c = np.swapaxes(Linv.conj(), -1, -2) @ u
    return e, c
