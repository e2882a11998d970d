"""Transmission at one energy through the lead-column route (Tp_Layer_Blocks.inv_ne)
against a dense numpy inverse of the same matrix and against ASE's TransportCalculator.

Device: a molecule (central block) between two leads of layers x orbitals. Every route
forms zS - H - Sigma and returns T = Re Tr[Gamma_0 G(E_0, E_1) Gamma_1 G(E_0, E_1)^H].
Against the dense inverse the self-energies are computed once, outside the timing (the
comparison is of the inversions); against ASE, which computes its self-energies at
every energy, ours computes them too, with ASE's own LeadSelfEnergy. BLAS runs on one
thread unless OPENBLAS_NUM_THREADS says otherwise.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from ase.transport.calculators import TransportCalculator  # noqa: E402
from ase.transport.selfenergy import LeadSelfEnergy  # noqa: E402

from _timing import Table, parse_args  # noqa: E402

from kovra.transport.layer_blocks import Tp_Layer_Blocks  # noqa: E402


def device(mol, nlayer, pl, seed=1):
    """Chain of identical principal layers on both sides of a molecule (dense h, s and ASE's leads)."""
    rng = np.random.default_rng(seed)

    def sym(n, scale):
        a = rng.normal(scale=scale, size=(n, n))
        return (a + a.T) / 2

    h00, t = sym(pl, 1.0), rng.normal(scale=0.4, size=(pl, pl))
    s00, st = np.eye(pl) + sym(pl, 0.02), rng.normal(scale=0.01, size=(pl, pl))
    n = mol + 2 * nlayer * pl
    h, s = np.zeros((n, n)), np.zeros((n, n))
    left = [np.arange(k * pl, (k + 1) * pl) for k in range(nlayer)]              # outermost first
    m = np.arange(nlayer * pl, nlayer * pl + mol)
    right = [np.arange(nlayer * pl + mol + k * pl, nlayer * pl + mol + (k + 1) * pl) for k in range(nlayer)]
    h[np.ix_(m, m)], s[np.ix_(m, m)] = sym(mol, 1.0), np.eye(mol) + sym(mol, 0.02)
    chain = left + right
    for idx in chain:
        h[np.ix_(idx, idx)], s[np.ix_(idx, idx)] = h00, s00
    for a, b in list(zip(left[:-1], left[1:])) + list(zip(right[:-1], right[1:])):
        h[np.ix_(a, b)], h[np.ix_(b, a)] = t, t.T
        s[np.ix_(a, b)], s[np.ix_(b, a)] = st, st.T
    for a, b in ((left[-1], m), (m, right[0])):
        v = rng.normal(scale=0.3, size=(len(a), len(b)))
        h[np.ix_(a, b)], h[np.ix_(b, a)] = v, v.T
    ll = [[m] + left[::-1], [m] + right]
    lead_h, lead_s = np.block([[h00, t], [t.T, h00]]), np.block([[s00, st], [st.T, s00]])
    return h, s, ll, lead_h, lead_s


def main():
    args = parse_args(__doc__)
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    cases = [(100, 50, 20)] if not args.quick else [(50, 10, 20)]
    energy, eta = 0.3, 1e-5
    for mol, nlayer, pl in cases:
        h, s, ll, lead_h, lead_s = device(mol, nlayer, pl)
        nbf = len(h)
        label = f"molecule {mol}, 2x{nlayer} layers of {pl}"
        hc1, sc1 = np.zeros((pl, nbf)), np.zeros((pl, nbf))
        hc1[:, :pl], sc1[:, :pl] = lead_h[:pl, pl:], lead_s[:pl, pl:]
        hc2, sc2 = np.zeros((pl, nbf)), np.zeros((pl, nbf))
        hc2[:, -pl:], sc2[:, -pl:] = lead_h[pl:, :pl], lead_s[pl:, :pl]
        leads = [LeadSelfEnergy((lead_h[:pl, :pl], lead_s[:pl, :pl]), (lead_h[:pl, pl:], lead_s[:pl, pl:]),
                                (hc1, sc1), eta),
                 LeadSelfEnergy((lead_h[pl:, pl:], lead_s[pl:, pl:]), (lead_h[pl:, :pl], lead_s[pl:, :pl]),
                                (hc2, sc2), eta)]
        corners = [(slice(0, pl), slice(0, pl)), (slice(nbf - pl, nbf), slice(nbf - pl, nbf))]

        def sigmas():
            out = []
            for lead, corner in zip(leads, corners):
                lead.energy = None
                out.append(lead.retarded(energy)[corner].copy())
            return out

        S = Tp_Layer_Blocks(float, ll, s, ex=False)
        H = Tp_Layer_Blocks(float, ll, h, ex=False)
        G = Tp_Layer_Blocks(complex, ll, ex=False)
        z = energy + 1j * eta

        class Block:
            def __init__(self, mat):
                self.mat = mat

        fixed = sigmas()

        def ours(sig=None):
            sig = sig or sigmas()
            G.reset_from_others(S, H, z, -1.0, init=True)
            G.substract_sigma([Block(x) for x in sig])
            g = G.inv_ne()[1][0][-1]
            g0, g1 = (1j * (x - x.conj().T) for x in sig)
            return np.trace(g0 @ g @ g1 @ g.conj().T).real

        def dense(sig=None):
            sig = sig or sigmas()
            a = z * s - h
            a[corners[0]] -= sig[0]
            a[corners[1]] -= sig[1]
            g = np.linalg.inv(a)[corners[0][0], corners[1][1]]
            g0, g1 = (1j * (x - x.conj().T) for x in sig)
            return np.trace(g0 @ g @ g1 @ g.conj().T).real

        calc = TransportCalculator(h=h, s=s, h1=lead_h, s1=lead_s, h2=lead_h, s2=lead_s,
                                   energies=[energy], eta=eta, eta1=eta, eta2=eta, logfile=None)

        def ase():
            calc.initialized = calc.uptodate = False
            return calc.get_transmission()[0]

        t = (ours(), dense(), ase())
        print(f"{label}: T = {t[0]:.10f} (dense {t[1]:.10f}, ASE {t[2]:.10f})")
        assert np.allclose(t, t[0], rtol=1e-7, atol=1e-10)
        Table("dense numpy inverse", repeat=args.repeat or 3).compare(label, lambda: ours(fixed),
                                                                      lambda: dense(fixed))
        Table("ASE TransportCalculator", repeat=args.repeat or 3).compare(label, ours, ase)


if __name__ == "__main__":
    main()
