"""Model calculators for the contour: what `tp` gives the contour, computed densely.

SimplePoles
    calgfunc returns diag 1/(z - a_i): its integral along a path is a logarithm.
DeviceCalculator
    A `models.Device` (central region with principal layers of its leads) and the lead
    self-energies (closed form for chains, or the package's decimation). calgfunc returns
    the retarded Green's function of the device times the Fermi factors that the
    contour's paths need; `contour_density` assembles the density matrix from a refined
    contour, and `finite_density` / `bias_correction` give references.

Energies in eV. Conventions of the density-matrix contour:
    paths 1-3 ("eqInt")  G(z) f(z - mu_min)
    path 6    ("locInt") G(z) (f(z - mu_max) - f(z - mu_min))
    path 4    poles of f above mu_min and mu_max (residue -kT)
    path 5    the lower lead's share near the real axis:
              D -= 1/(2 pi) ∫ G Γ_low G† (f_max - f_min) dE
The leads' Fermi levels differ; their bands do not move (no potential drop is modelled).
"""
import numpy as np
import scipy.linalg as sla

from models import build_device, chain_lead, chain_self_energy, lead_slots


def fermi(z, mu, kt):
    """Fermi function 1/(1 + exp((z - mu)/kT)) of real or complex energies, without overflow."""
    x = np.asarray((np.asarray(z) - mu) / kt, dtype=complex)
    out = np.empty_like(x)
    upper = x.real > 0
    e = np.exp(-x[upper])
    out[upper] = e / (1 + e)
    out[~upper] = 1 / (1 + np.exp(x[~upper]))
    return out if out.ndim else out[()]


class SimplePoles:
    """calgfunc = diag 1/(z - a_i); keeps its calls."""

    def __init__(self, a):
        self.a = np.asarray(a, dtype=float)
        self.nbmol = len(self.a)
        self.calls = []

    def calgfunc(self, energy, calcutype, new):
        self.calls.append((energy, calcutype, new))
        return [np.diag(1.0 / (energy - self.a))], ("se", energy)


def chain_device(s=0.1, t=-1.0, onsite=(0.3, -0.5, 0.2, -3.5, 0.1)):
    """Central sites of a chain (hopping t, overlap s) with on-site energies `onsite`; by
    default the site at -3.5 eV holds a state bound below the band."""
    n = len(onsite)
    off = np.eye(n, k=1) + np.eye(n, k=-1)
    ends = [np.zeros((n, 1)), np.zeros((n, 1))]
    ends[0][0, 0] = ends[1][-1, 0] = 1.0
    lead = chain_lead(0.0, t, s)
    return build_device("chain with a bound state", np.diag(onsite) + t * off, np.eye(n) + s * off, [lead, lead],
                        [t * e for e in ends], [s * e for e in ends])


class DeviceCalculator:
    """The contour's calculator for a `models.Device`, with Fermi levels `fermi` per lead.

    ``selfenergy`` "closed" uses the closed-form chain self-energy (chain leads only),
    "decimation" the package's `LeadSelfEnergy`.
    """

    def __init__(self, device, kt=0.025, fermi=(0.0, 0.0), selfenergy="closed"):
        self.device = device
        self.h, self.s = device.h, device.s
        self.n = self.nbmol = len(device.h)
        self.kt = kt
        self.mu = tuple(fermi)
        self.outer = [device.layer_index(i, device.n_layers) for i in range(len(device.leads))]
        if selfenergy == "decimation":
            from kovra.transport.selfenergy import LeadSelfEnergy
            self._leads = [LeadSelfEnergy(*lead_slots(lead)) for lead in device.leads]
        elif selfenergy != "closed":
            raise ValueError(selfenergy)
        self.selfenergy = selfenergy
        self.calls = 0

    def sigmas(self, z):
        """Self-energy of every lead on its outermost device layer."""
        if self.selfenergy == "decimation":
            return [lead(z).mat for lead in self._leads]
        return [np.array([[chain_self_energy(z, lead.h00[0, 0], lead.h01[0, 0], lead.s01[0, 0])]])
                for lead in self.device.leads]

    # Entries of the density matrix that the calculator's Green's functions cover.
    @property
    def pattern(self):
        return np.ones((self.n, self.n), bool)

    def sigma_matrices(self, z):
        return self.sigmas(z)

    def dense_green(self, z, ses=None):
        """Retarded Green's function by a dense inverse; `ses` the self-energy matrices."""
        ses = self.sigma_matrices(z) if ses is None else ses
        g_inv = z * self.s - self.h
        for outer, se in zip(self.outer, ses):
            g_inv[np.ix_(outer, outer)] -= se
        return np.linalg.inv(g_inv)

    def dense_lead_share(self, z, lead):
        """G Γ_lead G† by dense products."""
        ses = self.sigma_matrices(z)
        g = self.dense_green(z, ses)
        o = self.outer[lead]
        gamma = 1j * (ses[lead] - ses[lead].conj().T)
        return g[:, o] @ gamma @ g[:, o].conj().T

    green = dense_green

    def lead_share(self, z, ses, lead):
        g = self.green(z, ses)
        o = self.outer[lead]
        gamma = 1j * (ses[lead] - ses[lead].conj().T)
        return g[:, o] @ gamma @ g[:, o].conj().T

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
            family = nid // 10 % 10
            x += -2j * np.pi * kt * (w + (family == 1)) * green(z, self.sigmas(z))
        d = 1j / (2 * np.pi) * (x - x.conj().T)
        # The lower lead's share of the bias window, just above the real axis.
        low = int(np.argmin(self.mu))
        _, ne_energies, ne_weights = contour.distribute_nodes(4)
        for z, w in zip(ne_energies, ne_weights):
            window = (fermi(z.real, hi, kt) - fermi(z.real, lo, kt)).real
            d -= w / (2 * np.pi) * window * self.lead_share(z, self.sigmas(z), low)
        return d

    # --- references -------------------------------------------------------------------------
    def finite_density(self, mu, nlead=200):
        """Density matrix of the device between `nlead` further principal layers of each
        lead, by diagonalisation with Fermi occupations."""
        dev = self.device
        blocks = [dev.h.shape[0]] + [lead.size * nlead for lead in dev.leads]
        size = sum(blocks)
        h = np.zeros((size, size), dev.h.dtype)
        s = np.zeros((size, size), dev.s.dtype)
        n = self.n
        h[:n, :n], s[:n, :n] = dev.h, dev.s
        start = n
        for outer, lead in zip(self.outer, dev.leads):
            m = lead.size
            previous = outer
            for j in range(nlead):
                layer = np.arange(start + j * m, start + (j + 1) * m)
                h[np.ix_(layer, layer)], s[np.ix_(layer, layer)] = lead.h00, lead.s00
                for big, c in ((h, lead.h01), (s, lead.s01)):
                    big[np.ix_(previous, layer)] = c
                    big[np.ix_(layer, previous)] = c.conj().T
                previous = layer
            start += m * nlead
        e, vec = sla.eigh(h, s)
        occ = fermi(e, mu, self.kt).real
        return (vec[:n] * occ) @ vec[:n].conj().T

    def bias_correction(self, lead, eta=1e-12):
        """1/(2 pi) ∫ G Γ_lead G† (f_max - f_min) dE on the real axis (adaptive quadrature)."""
        from scipy.integrate import quad_vec
        kt = self.kt
        lo, hi = min(self.mu), max(self.mu)

        def integrand(e):
            window = (fermi(e, hi, kt) - fermi(e, lo, kt)).real
            return window / (2 * np.pi) * self.dense_lead_share(e + 1j * eta, lead)

        value, _ = quad_vec(integrand, lo - 40 * kt, hi + 40 * kt, epsabs=1e-12, epsrel=1e-10)
        return value


class ContainerCalculator(DeviceCalculator):
    """The same calculator with the Green's functions from the package's containers:
    `Tp_Sparse_HSD.calculate_eq_green_function` and `calculate_ne_green_function` on the
    device's layers (results on the block pattern), the lead self-energies
    `LeadSelfEnergy` over the lead containers. The references stay dense."""

    def __init__(self, device, kt=0.025, fermi=(0.0, 0.0)):
        from models import device_containers
        super().__init__(device, kt, fermi, selfenergy="closed")
        self.containers = device_containers(device, buffers=False)
        self.hsd = self.containers.hsd
        self.hsd.s = self.hsd.pk = 0

    @property
    def pattern(self):
        """The layered block pattern: the central block, every layer and its couplings."""
        mask = np.zeros((self.n, self.n), bool)
        for layers in self.device.ll_index:
            for a, b in zip(layers[:-1], layers[1:]):
                for x, y in ((a, a), (a, b), (b, a), (b, b)):
                    mask[np.ix_(x, y)] = True
        return mask

    def sigmas(self, z):
        blocks = []
        for se in self.containers.selfenergies:
            se.s = se.pk = 0
            blocks.append(se(z))
        return blocks

    def sigma_matrices(self, z):
        return [block.mat for block in self.sigmas(z)]

    def green(self, z, ses=None):
        ses = self.sigmas(z) if ses is None else ses
        return self.hsd.calculate_eq_green_function(z, ses, ex=False)

    def lead_share(self, z, ses, lead):
        occupied = [1.0 if i == lead else 0.0 for i in range(len(ses))]
        return self.hsd.calculate_ne_green_function(z, ses, occupied, [0.0] * len(ses), ex=False)[0]
