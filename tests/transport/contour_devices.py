"""Model calculators for the contour: what `tp` gives the contour, computed densely.

SimplePoles
    calgfunc returns diag 1/(z - a_i): its integral along a path is a logarithm.
ChainDevice
    A tight-binding central region (on-site energies, nearest-neighbour hopping and
    overlap) between two semi-infinite chains, with the closed-form chain self-energy.
    calgfunc returns the retarded Green's function times the Fermi factors the
    contour's paths need; `contour_density` assembles the density matrix from a refined
    contour, and `finite_density` / `bias_correction` give the reference.

Energies in eV. Conventions of the density-matrix contour:
    paths 1-3 ("eqInt")  G(z) f(z - mu_min)
    path 6    ("locInt") G(z) (f(z - mu_max) - f(z - mu_min))
    path 4    poles of f above mu_min and mu_max (residue -kT)
    path 5    the lower lead's share near the real axis:
              D -= 1/(2 pi) ∫ G Γ_low G† (f_max - f_min) dE
"""
import numpy as np
import scipy.linalg as sla


def fermi(z, mu, kt):
    """Fermi function 1/(1 + exp((z - mu)/kT)) of real or complex energies, without overflow."""
    x = np.asarray((np.asarray(z) - mu) / kt, dtype=complex)
    out = np.empty_like(x)
    upper = x.real > 0
    e = np.exp(-x[upper])
    out[upper] = e / (1 + e)
    out[~upper] = 1 / (1 + np.exp(x[~upper]))
    return out if out.ndim else out[()]


def chain_surface(z, eps, t, s):
    """Surface Green's function of a semi-infinite chain (on-site eps, hopping t, overlap s).

    g solves tau² g² - (z - eps) g + 1 = 0 with tau = z s - t; the decaying root (|tau g| < 1)
    is the retarded one, and on the real axis inside the band the one with Im g < 0.
    """
    alpha = z - eps
    tau = z * s - t
    root = np.sqrt(alpha * alpha - 4 * tau * tau + 0j)
    g1 = (alpha + root) / (2 * tau * tau)
    g2 = (alpha - root) / (2 * tau * tau)
    a1, a2 = abs(tau * g1), abs(tau * g2)
    if abs(a1 - a2) < 1e-10:
        return g1 if g1.imag < 0 else g2
    return g1 if a1 < a2 else g2


class SimplePoles:
    """calgfunc = diag 1/(z - a_i); counts its calls."""

    def __init__(self, a):
        self.a = np.asarray(a, dtype=float)
        self.nbmol = len(self.a)
        self.calls = []

    def calgfunc(self, energy, calcutype, new):
        self.calls.append((energy, calcutype, new))
        return [np.diag(1.0 / (energy - self.a))], ("se", energy)


class ChainDevice:
    """Central sites with on-site energies `onsite` in a chain (hopping t, overlap s, lead on-site eps).

    Lead 0 is attached to the first site, lead 1 to the last; `mu` holds their Fermi levels.
    """

    def __init__(self, onsite, t=-1.0, s=0.0, eps=0.0, kt=0.025, mu=(0.0, 0.0)):
        n = len(onsite)
        self.n = self.nbmol = n
        self.t, self.s, self.eps, self.kt = t, s, eps, kt
        off = np.eye(n, k=1) + np.eye(n, k=-1)
        self.H = np.diag(np.asarray(onsite, dtype=float)) + t * off
        self.S = np.eye(n) + s * off
        self.mu = tuple(mu)
        self.calls = 0

    def sigmas(self, z):
        tau = z * self.s - self.t
        se = tau * tau * chain_surface(z, self.eps, self.t, self.s)
        left = np.zeros((self.n, self.n), complex)
        right = np.zeros((self.n, self.n), complex)
        left[0, 0] = se
        right[-1, -1] = se
        return [left, right]

    def green(self, z, ses=None):
        ses = self.sigmas(z) if ses is None else ses
        return np.linalg.inv(z * self.S - self.H - ses[0] - ses[1])

    def calgfunc(self, energy, calcutype, new):
        self.calls += 1
        ses = self.sigmas(energy)
        g = self.green(energy, ses)
        lo, hi = min(self.mu), max(self.mu)
        if calcutype == "eqInt":
            g = g * fermi(energy, lo, self.kt)
        elif calcutype == "locInt":
            g = g * (fermi(energy, hi, self.kt) - fermi(energy, lo, self.kt))
        else:
            raise ValueError(f"no {calcutype} integrand in this model")
        return [g], ses

    # --- density from a refined contour -------------------------------------------------
    def contour_density(self, contour, green=None):
        """Density matrix from the sorted nodes, the pole path and the near-axis path.

        `green(z, ses)` computes the Green's function at a node (default: densely here).
        """
        green = green or self.green
        kt, md = self.kt, contour.maxdepth
        lo, hi = min(self.mu), max(self.mu)
        nids, energies, weights, ses = contour.sort_contour(self.nbmol)
        x = np.zeros((self.n, self.n), complex)
        for nid, z, w, se in zip(nids, energies, weights, ses):
            if nid // 10**md == 6:
                f = fermi(z, hi, kt) - fermi(z, lo, kt)
            else:
                f = fermi(z, lo, kt)
            x += w * f * green(z, se)
        # Residues of the Fermi functions: -kT each; the equilibrium part takes the poles
        # above mu_min, the bias window those above mu_max minus those above mu_min.
        pole_ids, pole_energies, pole_weights = contour.distribute_nodes(3)
        for nid, z, w in zip(pole_ids, pole_energies, pole_weights):
            g = green(z, self.sigmas(z))
            family = nid // 10 % 10
            x += -2j * np.pi * kt * (w + (family == 1)) * g
        d = 1j / (2 * np.pi) * (x - x.conj().T)
        # The lower lead's share of the bias window, just above the real axis.
        low = int(np.argmin(self.mu))
        _, ne_energies, ne_weights = contour.distribute_nodes(4)
        for z, w in zip(ne_energies, ne_weights):
            se = self.sigmas(z)
            g = green(z, se)
            gamma = 1j * (se[low] - se[low].conj().T)
            window = (fermi(z.real, hi, kt) - fermi(z.real, lo, kt)).real
            d -= w / (2 * np.pi) * window * (g @ gamma @ g.conj().T)
        return d

    # --- references -------------------------------------------------------------------------
    def finite_density(self, mu, nlead=200):
        """Central block of the density matrix of the device in chains of `nlead` sites each
        side, by diagonalisation with Fermi occupations."""
        n, size = self.n, self.n + 2 * nlead
        idx = np.arange(size - 1)
        h = np.diag(np.full(size, self.eps))
        s = np.eye(size)
        h[idx, idx + 1] = h[idx + 1, idx] = self.t
        s[idx, idx + 1] = s[idx + 1, idx] = self.s
        c = slice(nlead, nlead + n)
        h[c, c] = self.H
        s[c, c] = self.S
        e, vec = sla.eigh(h, s)
        occ = fermi(e, mu, self.kt).real
        return (vec[c] * occ) @ vec[c].T

    def bias_correction(self, lead, eta=1e-12):
        """1/(2 pi) ∫ G Γ_lead G† (f_max - f_min) dE on the real axis (adaptive quadrature)."""
        from scipy.integrate import quad_vec
        kt = self.kt
        lo, hi = min(self.mu), max(self.mu)

        def integrand(e):
            se = self.sigmas(e + 1j * eta)
            g = self.green(e + 1j * eta, se)
            gamma = 1j * (se[lead] - se[lead].conj().T)
            window = (fermi(e, hi, kt) - fermi(e, lo, kt)).real
            return window / (2 * np.pi) * (g @ gamma @ g.conj().T)

        value, _ = quad_vec(integrand, lo - 40 * kt, hi + 40 * kt, epsabs=1e-12, epsrel=1e-10)
        return value
