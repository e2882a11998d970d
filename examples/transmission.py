"""Transmission, density of states and orbital charges of a molecule between two leads.

Which device each figure shows: transmission.png, dos.png and charges.png a
non-orthogonal six-orbital molecule between two multi-orbital leads (examples/models.py
molecule_device); iv.png, current_map.png and pdos.png a three-atom molecule between
wide-band chains (trimer_junction); photocurrent.png the photodiode; eigenchannels.png
and mode_transmission.png a molecule between two ribbons (ribbon_junction).

Transmission, density of states and charges: a non-orthogonal tight-binding molecule
sits between two multi-orbital leads (the models of examples/models.py), held by the model
transport calculator
(kovra.transport.calculator.Transport). For every energy of a grid the script forms
G(E) = [(E + i eta) S - H - Sigma_0 - Sigma_1]^-1 through the calculator's
Tp_Sparse_HSD entry points (its lead self-energies, one buffer layer per lead) and
computes

    T(E)   = Re Tr[Gamma_0 G(E_0, E_1) Gamma_1 G(E_0, E_1)^H]   (abstract_sub_green_matrix)
    DOS(E) = -Im Tr[G S] / pi                                  (calculate_eq_green_function)

with Gamma_i = i (Sigma_i - Sigma_i^H), and the same for a perfect wire of each lead,
whose transmission counts the lead's open channels. Then the calculator integrates the
density matrix on its complex contour at zero and at a finite bias, and the Mulliken
charges Re diag(D S) of every orbital are compared. It writes demo_output/transmission.png,
demo_output/dos.png, demo_output/charges.png and demo_output/transmission.npz.

Current-voltage curve, current map and the atoms' densities of states: a three-atom
molecule weakly coupled between two wide-band chain leads (examples/models.py
trimer_junction: orbital levels at -0.25, 0.35 and 1.8 eV, resonances 0.15, 0.21 and
0.05 eV wide, leads' band 16 eV wide, both Fermi levels at 0 between the first two
levels, kT = --iv-kt). The bias V = 0 ... 1 V in 0.1 V steps is applied as
tp.set_bias([V/2, -V/2]) and the current found by two routes:

- direct: at each bias the analysis object (tp.inspector, kovra.transport.inspector)
  computes the transmission on a plot path of --iv-points energies over E_F -+ 2.5 eV
  and the Landauer current I = (e^2/h) sum over spins of int T(E) [f(E - mu_0) -
  f(E - mu_1)] dE (calculate_current, summed over the energy shares; both spins
  counted). As a check of its own, the small-bias conductance of that route,
  [I(+dV) + I(-dV)] / 2 dV, is printed beside (2e^2/h) int T(E) (-df/dE) dE integrated
  directly with SciPy.
- recorded: a second calculator records the same sweep with its sweep() (a bias step
  each: density matrix, save_bias_step) on the default plot path (201 energies on
  E_F -+ 5 eV) in demo_output/iv_sweep/, and a Transport_Plotter opened there reads
  the I-V curve back from the step files (iv). The largest relative difference of the
  two curves is printed (the two grids differ; they agree to about 3e-4).

demo_output/iv.png shows both curves with the linear response G V and the
transmission under bias; the current is linear at small bias and rises where the
levels at -0.25 and 0.35 eV enter the bias window (V = 0.5 and 0.7 V, dotted), then
levels off. The resonances are as narrow as the 0.05 eV spacing of the default plot
path allows for currents right to 1e-3, so at that width and kT the two steps merge
into one rise. The Transport_Plotter's current map of the zero-bias step (diamond: the
zero-bias transmission summed over windows of every bias and centre) is
demo_output/current_map.png: current in uA over bias (V) and gate (the window's
centre, eV), its edges running diagonally from the three resonances, V = 2|gate -
level| (dashed), with the low-current diamonds between neighbouring levels. Its
partial_dos per molecule atom at 0 V is demo_output/pdos.png: the end atoms carry
every level, the middle atom none of the 0.35 eV one (the antisymmetric orbital has a
node there). Arrays: iv.npz, current_map.npz, pdos.npz (the direct route's analysis
directory analysis_data/ lies in demo_output too).

Photocurrent: the photodiode model of examples/models.py (site A below the Fermi level on
lead 0, site B above it on lead 1, a weak A-B hopping) at zero bias, lit by light
polarised along the transport axis that couples the molecule's two states
(kovra.transport.photo_lowest.Vuzo, lowest order in the coupling). The light-induced
current Re(C - DC) against the photon energy has one resonance at the spacing of the
molecule's two levels (marked) and is positive: electrons are pumped from lead 0 to
lead 1, the direction of the dark current's sign convention. Both are shown per photon,
beside the self-consistent photon calculation (kovra.transport.photo_iterated.Vuzo) at a
few photon energies in weak light with cold leads, whose light-induced current per photon
is Hartree times photo_lowest's (its unit convention; shown divided by Hartree). It
writes demo_output/photocurrent.png and demo_output/photocurrent.npz.

Transport channels: for a molecule between two ribbons three orbitals wide
(examples/models.py ribbon_junction, up to three channels per lead), on the plot path of
the analysis object (E + i plot_eta) the eigen-transmissions T_n(E) from lead 0 into
lead 1 (get_left_channels: the channels of the transmission matrix in the
orthogonalised basis) beside the Caroli transmission they add up to
(calculate_transmission); and the transmission of every incoming mode of lead 0 into
lead 1, sum_n |t[1][0][n, m]|^2, from
the scattering states (central_scattering_states, the solve of cal_sstates), with
cal_sstates' t_all (their sum), the Caroli transmission and the number of lead 0's
incoming modes (each mode labelled by its transverse subband). The match takes every
lead's decaying modes with its outgoing ones, so it is exact where a ribbon's channel is
closed as well (the largest relative residual is printed); the band edges themselves,
where a mode has no group velocity (and counts as closed, with a warning), are left out
of the energy grid. It writes
demo_output/eigenchannels.png, demo_output/mode_transmission.png and
demo_output/channels.npz.
"""
import argparse
import os
import shutil
import time
from pathlib import Path

import numpy as np
from ase.units import Hartree

import models  # examples/models.py, beside this script
from kovra.transport.calculator import Transport

ROOT = Path(__file__).resolve().parent.parent


def orbital_charges(tp):
    """Mulliken charge Re diag(D S) of every device orbital (the buffers' overlap counted)."""
    d = tp.hsd.D[0][0].recover(True)
    s = tp.hsd.S[0].recover(True)
    return np.einsum("ab,ba->a", d, s).real[:tp.nbmol]


def calculator(device, **settings):
    """The model transport calculator of a device (quiet: the script prints its own progress)."""
    return Transport(models.tb_model(device), txt=None, **settings)


def spectra(device, energies, eta, label, tp=None):
    """T(E), total DOS and the DOS projected on the central region, through the
    calculator's containers and self-energies."""
    tp = calculator(device) if tp is None else tp
    hsd, leads = tp.hsd, tp.selfenergies
    s_dense = device.s
    central = device.central_index
    t = np.empty(len(energies))
    dos = np.empty(len(energies))
    pdos = np.empty(len(energies))
    start, step = time.perf_counter(), max(1, len(energies) // 10)
    for n, e in enumerate(energies):
        z = e + 1j * eta
        sigma = [lead(z) for lead in leads]
        hsd.s = hsd.pk = 0
        g01, _ = hsd.abstract_sub_green_matrix(z, sigma, 0, 1)
        gamma = [1j * (x.mat - x.mat.conj().T) for x in sigma]
        t[n] = np.trace(gamma[0] @ g01 @ gamma[1] @ g01.conj().T).real
        g = hsd.calculate_eq_green_function(z, sigma, ex=False)
        gs = g @ s_dense
        dos[n] = -np.trace(gs).imag / np.pi
        pdos[n] = -np.trace(gs[np.ix_(central, central)]).imag / np.pi
        if (n + 1) % step == 0 or n + 1 == len(energies):
            print(f"  {label}: {n + 1}/{len(energies)} energies, {time.perf_counter() - start:.1f} s", flush=True)
    return t, dos, pdos


# e^2/h in microampere per volt: the current of one spin channel per eV of T(E) window.
MICROAMPERE_PER_EV = 1e6 * 1.602176634e-19 ** 2 / 6.62607015e-34


def bias_current(tp, v):
    """Current (uA, both spins) at bias V: tp.set_bias([V/2, -V/2]), the transmission of
    every plot-path energy of this process, calculate_current, summed over the processes
    sharing the energies and the k-points. Returns (current, T of this process's energies)."""
    tp.set_bias([v / 2, -v / 2])
    if getattr(tp, "inspector", None) is None:
        tp.initialize_analysis()
    else:
        tp.inspector.initialize(tp)  # the new bias brought a new contour and plot path
    ins = tp.inspector
    tc = np.zeros((tp.my_nspins, tp.my_npk, len(ins.lead_pairs), len(ins.my_energies)))
    for s in range(tp.my_nspins):
        for k in range(tp.my_npk):
            for n, (z, nid) in enumerate(zip(ins.my_energies, ins.my_nids)):
                tc[s, k, :, n] = ins.calculate_transmission(tp, s, k, z, nid)
    current = ins.calculate_current(tp, tc)  # eV, per spin, this process's energies
    tp.contour.comm.sum(current)
    tp.kpt_comm.sum(current)
    # One spin in the model means two degenerate ones, unless its orbitals carry the spin.
    return MICROAMPERE_PER_EV * tp.spin_degeneracy * float(np.sum(current.real)), tc[:, :, 0].sum(axis=(0, 1))


def linear_response(tp):
    """(2e^2/h) int T(E) (-df/dE) dE at zero bias in uA/V, T from calculate_transmission at
    E + i plot_eta, integrated by SciPy's adaptive quadrature."""
    from scipy.integrate import quad

    tp.set_bias([0.0] * tp.lead_num)
    tp.inspector.initialize(tp)
    ins, mu, kt, eta = tp.inspector, tp.lead_fermi[0], tp.kt, tp.contour.plot_eta

    def integrand(e):
        t = sum(ins.calculate_transmission(tp, s, k, e + 1j * eta)[0]
                for s in range(tp.my_nspins) for k in range(tp.my_npk)) / tp.npk
        return t / (4 * kt * np.cosh((e - mu) / (2 * kt)) ** 2)

    value, _ = quad(integrand, mu - 40 * kt, mu + 40 * kt, epsabs=1e-12, epsrel=1e-10, limit=400)
    return MICROAMPERE_PER_EV * (2 / tp.nspins) * value


def current_voltage(device, kt, fermi, voltages, points, width):
    """The current-voltage curve of `device` through the analysis object (the direct
    route) on a plot path of `points` energies over E_F -+ `width`; returns its arrays."""
    tp = calculator(device, kt=kt, lead_fermi=[fermi, fermi],
                    contour=dict(plot_energy_range=[-width, width], plot_energy_point_num=points))
    path = tp.contour
    print(f"current-voltage curve of the {device.name}: Fermi level {fermi} eV, kT = {kt} eV, "
          f"{path.plot_energy_point_num} plot energies from {fermi + path.plot_energy_range[0]} to "
          f"{fermi + path.plot_energy_range[1]} eV per bias", flush=True)
    currents, transmissions = [], []
    start = time.perf_counter()
    for v in voltages:
        i, t = bias_current(tp, v)
        currents.append(i)
        transmissions.append(t)
        print(f"  V = {v:.1f} V: I = {i:10.4f} uA  ({time.perf_counter() - start:.1f} s)", flush=True)
    dv = 1e-3
    g_route = (bias_current(tp, dv)[0] + bias_current(tp, -dv)[0]) / (2 * dv)
    g_direct = linear_response(tp)
    diff = abs(g_route - g_direct) / abs(g_direct)
    print(f"  small-bias conductance: {g_route:.6f} uA/V from [I(+1 mV) + I(-1 mV)] / 2 mV on the plot path, "
          f"{g_direct:.6f} uA/V from (2e^2/h) int T(E)(-df/dE) dE (SciPy quad); relative difference {diff:.1e}",
          flush=True)
    return dict(voltages=voltages, current=np.array(currents), energies=np.real(tp.inspector.energies),
                transmission=np.array(transmissions), conductance=g_route, conductance_scipy=g_direct,
                fermi=fermi, kt=kt, levels=np.linalg.eigvalsh(device.h_central))


def recorded_sweep(device, kt, fermi, voltages, workdir):
    """The same bias sweep recorded by the model calculator's `sweep` (a bias step each:
    density matrix, save_bias_step) in `workdir`, then read back there by a
    Transport_Plotter: its I-V curve (iv), the current map of the zero-bias step
    (diamond) and the densities of states of the molecule's atoms (partial_dos)."""
    import matplotlib

    from kovra.transport.inspector import Transport_Plotter

    shutil.rmtree(workdir, ignore_errors=True)  # no step file of an earlier run is read back
    workdir.mkdir(parents=True)
    here = os.getcwd()
    os.chdir(workdir)
    try:
        tp = Transport(models.tb_model(device), txt=None, kt=kt, lead_fermi=[fermi, fermi])
        tp.initialize_analysis()
        print(f"bias sweep recorded by tp.sweep in {workdir}", flush=True)
        start = time.perf_counter()
        for n, v in enumerate(voltages):
            tp.sweep([[v / 2, -v / 2]])
            print(f"  bias step {n}: V = {v:.1f} V recorded ({time.perf_counter() - start:.1f} s)", flush=True)
        with matplotlib.rc_context():  # the reader sets its own plot style: not for this script's figures
            p = Transport_Plotter()
        v_read, i_read = p.iv(len(voltages))
        plot_energies = np.real(p.get_info("plot_info", 0)[0])
        currents = p.diamond(0)
        transmission = p.tc(0)
        atoms = sorted(set(tp.orbital_indices[device.central_index, 0]))
        pdos = np.array([p.partial_dos(0, atom_indices=[a]) for a in atoms])
        dos_total = p.partial_dos(0)
    finally:
        os.chdir(here)
    return dict(voltages=v_read, current=i_read[:, 0], plot_energies=plot_energies, current_map=currents,
                transmission=transmission, atoms=np.array(atoms), pdos=pdos, dos_total=dos_total)


def current_map_axes(energies, shape):
    """Bias (V) of the map's rows and gate (window centre, eV) of its columns: row j sums
    2j grid steps, column i is centred between grid points i + nb - 1 and i + nb."""
    nb, ng = shape
    de = (energies[-1] - energies[0]) / (len(energies) * (nb // 30) - 1)
    return 2 * de * np.arange(nb), energies[0] + de * (np.arange(ng) + nb - 0.5), de


def plot_current_voltage(data, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    v, i = data["voltages"], data["current"]
    fig, (ax, bx) = plt.subplots(1, 2, figsize=(10, 4.2), gridspec_kw=dict(width_ratios=[1.2, 1]))
    fine = np.linspace(0, v[-1], 50)
    top = 1.15 * max(i.max(), 1e-9)
    line = data["conductance"] * fine
    ax.plot(fine[line < top], line[line < top], ls="--", color="0.5", lw=1, label="linear response G V")
    ax.plot(v, i, "o-", color="k", ms=4, lw=1.5, label="direct: calculate_current on the plot path")
    ax.plot(data["voltages_reader"], data["current_reader"], "s", color="tab:red", mfc="none", ms=8, mew=1.2,
            label="read back: Transport_Plotter.iv of the step files")
    e, mu = data["energies"], float(data["fermi"])
    for level in data["levels"]:
        if 0 < 2 * abs(level - mu) <= v[-1]:
            ax.axvline(2 * abs(level - mu), color="tab:blue", ls=":", lw=1)
    ax.text(0.98, 0.04, "dotted: V = 2|level - E_F|, a level at a bias window edge",
            transform=ax.transAxes, ha="right", fontsize=7.5, color="tab:blue")
    ax.set_xlabel("bias V (V)")
    ax.set_ylabel("current (uA)")
    ax.set_ylim(0, top)
    ax.set_title("Current-voltage curve of the three-atom molecule")
    ax.legend(loc="upper left", fontsize=8)
    for n, color in ((0, "k"), (len(v) // 2, "tab:blue"), (len(v) - 1, "tab:red")):
        bx.plot(e - mu, data["transmission"][n], color=color, lw=1.2 if n == 0 else 1, label=f"T(E) at {v[n]:.1f} V")
    bx.axvspan(-v[-1] / 2, v[-1] / 2, color="0.92", zorder=0, label=f"bias window at {v[-1]:.1f} V")
    bx.set_xlim(-1.2, 2.2)
    bx.set_xlabel("E - E_F (eV)")
    bx.set_ylabel("transmission")
    bx.set_title("Transmission under bias (lead 0 up, lead 1 down by V/2)", fontsize=10)
    bx.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "iv.png", dpi=120)
    plt.close(fig)


def plot_current_map(data, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    currents, bias, gate, de = data["current_map"], data["bias"], data["gate"], float(data["spacing"])
    mu = float(data["fermi"])
    fig, ax = plt.subplots(figsize=(8, 4.6))
    mesh = ax.pcolormesh(np.r_[gate - de / 2, gate[-1] + de / 2] - mu, np.r_[bias - de, bias[-1] + de], currents,
                         cmap="viridis", shading="flat")
    fig.colorbar(mesh, ax=ax, label="current (uA)")
    g = np.linspace(gate[0], gate[-1], 400) - mu
    for n, level in enumerate(data["levels"]):
        edge = 2 * np.abs(g - (level - mu))
        ax.plot(g, edge, color="w", ls="--", lw=0.9, label="V = 2|gate - level|" if n == 0 else None)
    ax.axvline(0, color="tab:red", ls=":", lw=1.2, label="gate = E_F: the I-V's column (rigid zero-bias T)")
    ax.set_ylim(0, bias[-1] + de)
    ax.set_xlim(gate[0] - mu, gate[-1] - mu)
    ax.set_xlabel("gate: centre of the bias window - E_F (eV)")
    ax.set_ylabel("bias V (V)")
    ax.set_title("Current map of the three-atom molecule (diamond of the zero-bias step)", fontsize=10)
    ax.legend(loc="upper right", fontsize=7.5, framealpha=0.85)
    fig.tight_layout()
    fig.savefig(out / "current_map.png", dpi=120)
    plt.close(fig)


def plot_pdos(data, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    e, mu = data["energies"] - float(data["fermi"]), float(data["fermi"])
    names = ["end atom on lead 0's side", "middle atom", "end atom on lead 1's side"]
    styles = [dict(color="tab:blue", lw=2.2, alpha=0.6), dict(color="tab:orange", lw=1.3),
              dict(color="k", lw=0.9, ls="--")]
    fig, ax = plt.subplots(figsize=(7, 4.2))
    for n, (a, d) in enumerate(zip(data["atoms"], data["pdos"])):
        ax.plot(e, d, label=f"atom {a}: {names[n] if len(data['atoms']) == 3 else ''}", **styles[n % 3])
    for level in data["levels"]:
        ax.axvline(level - mu, color="0.6", ls=":", lw=1)
    ax.set_xlim(-1.0, 2.3)
    ax.set_yscale("log")
    ax.set_ylim(1e-3, None)
    ax.set_xlabel("E - E_F (eV)")
    ax.set_ylabel("density of states (1/eV)")
    ax.set_title("Densities of states of the molecule's atoms at 0 V (partial_dos; levels dotted)", fontsize=10)
    ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "pdos.png", dpi=120)
    plt.close(fig)


def self_consistent_photocurrent(device, photon_energies, power=100):
    """(C(P) - C(0)) / photon number of the photodiode at zero bias from the self-consistent
    photon calculator, at a few photon energies in weak light (cold leads, kT = 5 meV)."""
    from types import SimpleNamespace

    from kovra.transport.photo_iterated import Vuzo as SelfConsistent

    def run(p, omega):
        tp = Transport(models.tb_model(device), txt=None, kt=0.005)
        models.light_on_central_region(tp.PM)
        tp.pvt_kwargs = dict(power=p, frequency=omega, energy_point_number=1000, eta=1e-7, energy_region=[-1.2, 1.2],
                             se_diff=1e-12, gf_diff=1e-9)
        tp.inspector = SimpleNamespace(lead_pairs=[[0, 1]])  # the pair (0, 1), without the analysis object
        v = SelfConsistent(tp)
        v.text = lambda *a: None
        v.photonic_scf()
        return v.C[0, 0, 0], v.photon_number, len(v.dos)

    start = time.perf_counter()
    values = []
    for omega in photon_energies:
        dark, _, _ = run(0, omega)
        lit, n_photon, steps = run(power, omega)
        values.append((lit - dark) / n_photon)
        print(f"  self-consistent at {omega:.2f} eV: {steps} steps, light-induced current per photon "
              f"{values[-1]:.5g}", flush=True)
    print(f"  {len(photon_energies)} self-consistent photon energies in {time.perf_counter() - start:.2f} s", flush=True)
    return np.asarray(photon_energies, float), np.asarray(values)


def photocurrent(out, photon_energies, density):
    """Re(C - DC) of the photodiode at zero bias against the photon energy."""
    from kovra.transport.photo_lowest import Vuzo

    device = models.photodiode()
    tp = Transport(models.tb_model(device), txt=None)
    models.light_on_central_region(tp.PM)
    tp.pvt_kwargs = dict(light_normalized_vector=[0, 0, 1], frequencies=list(photon_energies),
                         energy_point_density=density)
    levels = np.linalg.eigvalsh(device.h_central)
    print(f"photocurrent of the {device.name}: molecular levels {levels[0]:.4f} and {levels[1]:.4f} eV, "
          f"{len(photon_energies)} photon energies, {density} points per eV", flush=True)
    start = time.perf_counter()
    v = Vuzo(tp)
    v.calculate_current()
    light = np.real(v.C - v.DC)[0, 0, :, 0]
    print(f"  {len(photon_energies)} photon energies in {time.perf_counter() - start:.2f} s; largest light-induced "
          f"current {light.max():.4g} at {photon_energies[np.argmax(light)]:.4f} eV "
          f"(level spacing {levels[1] - levels[0]:.4f} eV)", flush=True)
    # Per photon: photo_lowest's photon number power * area * NP_coff / (omega c).
    n_lowest = v.power * v.unit_area * Vuzo.NP_coff / (np.asarray(photon_energies) / Hartree * Vuzo.c)
    sc_energies, sc_per_photon = self_consistent_photocurrent(device, [0.4, 0.5, 0.6, 0.7, 0.8])
    np.savez(out / "photocurrent.npz", photon_energies=photon_energies, light_current=light,
             current=v.C[0, 0, :, 0], dark_current=v.DC[0, 0, :, 0], levels=levels,
             light_current_per_photon=light / n_lowest, sc_photon_energies=sc_energies,
             sc_light_current_per_photon=sc_per_photon)

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.2))
    ax.plot(photon_energies, light / n_lowest, "k-", lw=1.4, label="photo_lowest: Re(C - DC) per photon")
    ax.plot(sc_energies, sc_per_photon / Hartree, "o", color="tab:blue", ms=6,
            label="photo_iterated (self-consistent, weak light): (C(P) - C(0)) per photon / Hartree")
    ax.axvline(levels[1] - levels[0], color="tab:red", ls="--", lw=1,
               label=f"level spacing {levels[1] - levels[0]:.3f} eV")
    ax.axhline(0, color="0.6", lw=0.8)
    ax.set_xlabel("photon energy (eV)")
    ax.set_ylabel("light-induced current per photon (photo_lowest units)")
    ax.text(0.98, 0.6, "photo_iterated works in Hartree throughout: its current\n"
            f"per photon is Hartree = {Hartree:.3f} times photo_lowest's\n(shown divided by it)",
            transform=ax.transAxes, fontsize=7.5, va="top", ha="right")
    ax.set_title("Photocurrent of a two-level photodiode at zero bias")
    ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "photocurrent.png", dpi=120)
    plt.close(fig)
    print(f"wrote {out / 'photocurrent.png'} and {out / 'photocurrent.npz'}")


def eigen_channels(points):
    """T_n(E) of get_left_channels and the Caroli T on the plot path of the analysis
    object, for the molecule between two three-orbital ribbons (up to three channels)."""
    device = models.ribbon_junction()
    nchan = device.leads[0].size
    tp = calculator(device, contour=dict(plot_energy_range=[-2.6, 2.6], plot_energy_point_num=points))
    tp.initialize_analysis()
    ins = tp.inspector
    z = ins.my_energies
    t_n = np.empty((len(z), nchan))
    caroli = np.empty(len(z))
    start = time.perf_counter()
    for n, e in enumerate(z):
        t_n[n] = ins.get_left_channels(tp, e, 0, 0)[0][:nchan]
        caroli[n] = ins.calculate_transmission(tp, 0, 0, e)[0]
    print(f"eigen-channels of the ribbon junction at {len(z)} plot energies in {time.perf_counter() - start:.2f} s: "
          f"largest |sum T_n - T| = {np.abs(t_n.sum(axis=1) - caroli).max():.1e}", flush=True)
    return np.real(z), t_n, caroli


def mode_transmission(points):
    """Per incoming mode of lead 0, its transmission into lead 1 from the scattering
    states of a molecule between two three-orbital ribbons, with cal_sstates' t_all."""
    device = models.ribbon_junction()
    tp = calculator(device)
    tp.initialize_analysis()
    ins = tp.inspector
    lead = device.leads[0]
    width = lead.size
    # The ribbon's modes are its transverse subbands (h01 = t I commutes with h00): a mode
    # of wave vector k at E belongs to the subband of transverse energy E - 2t cos(2 pi k).
    transverse = np.linalg.eigvalsh(lead.h00)
    hop = lead.h01[0, 0].real
    # A subband's edges (transverse -+ 2|t|) have a mode without group velocity: off the grid.
    edges = np.concatenate([transverse - 2 * abs(hop), transverse + 2 * abs(hop)])
    energies = np.linspace(-2.3, 2.3, points)
    energies = energies[np.min(np.abs(energies[:, None] - edges[None, :]), axis=1) > 1e-6]
    points = len(energies)
    per_mode = np.full((points, width), np.nan)
    residual = np.zeros(points)
    caroli = np.empty(points)
    start = time.perf_counter()
    t_lead_all, t_all = ins.cal_sstates(tp, energies, 0, 0)
    for n, e in enumerate(energies):
        t, vc, k, vl = ins.central_scattering_states(tp, e, 0, 0)
        # Lead 0 is real: its incoming modes (the columns of t[1][0]) are the
        # outgoing ones reversed, k_in[m] = -k[0][m].
        for m, kk in enumerate(-np.real(k[0])):
            q = np.argmin(np.abs(e - 2 * hop * np.cos(2 * np.pi * kk) - transverse))
            per_mode[n, q] = np.sum(np.abs(t[1][0][:, m]) ** 2)
        residual[n] = ins.scattering_residual.max(initial=0.0)
        caroli[n] = ins.calculate_transmission(tp, 0, 0, e)[0]
    n_open = np.sum(~np.isnan(per_mode), axis=1)
    print(f"mode-resolved transmission of the ribbon junction at {points} energies in "
          f"{time.perf_counter() - start:.2f} s: largest relative residual of the match {residual.max():.1e}, "
          f"largest |t_all - T| = {np.abs(t_all[:, 1, 0] - caroli).max():.1e} (Caroli T at the same real energies), "
          f"largest |sum over modes - t_all| = {np.abs(np.nansum(per_mode, axis=1) - t_all[:, 1, 0]).max():.1e}",
          flush=True)
    return energies, per_mode, t_all[:, 1, 0], caroli, n_open, residual, transverse


def plot_channels(out, eig, modes):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    e, t_n, caroli = eig
    fig, ax = plt.subplots(figsize=(7, 4.2))
    for c in range(t_n.shape[1]):
        ax.plot(e, t_n[:, c], lw=1.1, label=f"T_{c + 1}")
    ax.plot(e, caroli, color="k", lw=2.2, alpha=0.35, label="Caroli transmission")
    ax.plot(e, t_n.sum(axis=1), color="k", lw=0.9, ls="--", label="sum of the channels")
    ax.set_xlabel("energy (eV)")
    ax.set_ylabel("transmission")
    ax.set_title("Eigen-channels of a molecule between two ribbons (lead 0 into lead 1)")
    ax.set_ylim(0, 1.55)
    ax.legend(loc="upper right", fontsize=8, ncol=2)
    fig.tight_layout()
    fig.savefig(out / "eigenchannels.png", dpi=120)
    plt.close(fig)

    e, per_mode, t_all, caroli, n_open, residual, transverse = modes
    fig, (ax, bx) = plt.subplots(2, 1, figsize=(7, 5.6), sharex=True, gridspec_kw=dict(height_ratios=[3, 1]))
    for m in range(per_mode.shape[1]):
        ax.plot(e, per_mode[:, m], lw=1.1, label=f"incoming mode of lead 0 in subband {m + 1} "
                f"(transverse {round(transverse[m], 2) + 0.0:+.2f} eV)")
    ax.plot(e, caroli, color="k", lw=2.2, alpha=0.3, label="Caroli transmission")
    ax.plot(e, t_all, color="k", lw=0.9, ls="--", label="t_all (cal_sstates)")
    ax.set_ylabel("transmission")
    ax.set_ylim(0, 1.6)
    ax.set_title("Mode-resolved transmission of a molecule between two ribbons", fontsize=10)
    ax.legend(loc="upper right", fontsize=7, ncol=2)
    bx.step(e, n_open, where="mid", color="tab:blue")
    bx.set_ylabel("open modes")
    bx.set_yticks(range(0, per_mode.shape[1] + 1))
    bx.set_xlabel("energy (eV)")
    fig.tight_layout()
    fig.savefig(out / "mode_transmission.png", dpi=120)
    plt.close(fig)
    np.savez(out / "channels.npz", energies=eig[0], eigen_transmissions=eig[1], transmission=eig[2],
             mode_energies=e, mode_transmission=per_mode, t_all=t_all, mode_caroli=caroli, open_modes=n_open,
             residual=residual, transverse_energies=transverse)
    print(f"wrote {out / 'eigenchannels.png'}, {out / 'mode_transmission.png'} and {out / 'channels.npz'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=601, help="energies on the grid")
    parser.add_argument("--eta", type=float, default=1e-4, help="broadening of the central region (eV)")
    parser.add_argument("--out", default=str(ROOT / "demo_output"), help="output directory")
    parser.add_argument("--bias", type=float, default=0.8, help="finite bias of the charge plot (V)")
    parser.add_argument("--kt", type=float, default=0.05, help="temperature kT of the charges (eV)")
    parser.add_argument("--iv-kt", type=float, default=0.025, help="temperature kT of the I-V sweep (eV)")
    parser.add_argument("--iv-points", type=int, default=1001,
                        help="plot-path energies of the direct I-V route (over E_F -+ 2.5 eV)")
    parser.add_argument("--photon-points", type=int, default=81, help="photon energies of the photocurrent")
    parser.add_argument("--channel-points", type=int, default=281, help="energies of the channel plots")
    parser.add_argument("--photon-density", type=float, default=400, help="chain points per eV of the photocurrent")
    args = parser.parse_args()

    device = models.molecule_device(n_mol=6, n_lead=4, n_layers=2, overlap=True)
    # Every orbital of the molecule couples to both leads: where they sit tells the bias
    # ramp how the potential falls across the molecule.
    device.positions = models.stacked_positions(device)
    energies = np.linspace(-3.5, 3.5, args.points)
    print(f"{device.name}: {len(device.central_index)} molecular orbitals, leads of "
          f"{device.leads[0].size} orbitals per principal layer, {len(device.h)} basis functions, "
          f"{len(energies)} energies from {energies[0]} to {energies[-1]} eV", flush=True)
    tp = calculator(device, kt=args.kt)
    t, dos, pdos = spectra(device, energies, args.eta, "molecule junction", tp)
    channels = []
    for i, lead in enumerate(device.leads):
        wire = models.wire_device(lead)
        channels.append(spectra(wire, energies, args.eta, f"perfect wire of lead {i}")[0])

    charges = {0.0: orbital_charges(tp)}
    v = args.bias
    start = time.perf_counter()
    tp.set_bias([v / 2, -v / 2])
    tp.update_density()
    charges[v] = orbital_charges(tp)
    for bias, q in charges.items():
        print(f"  density matrix at {bias} V: {q.sum():.6f} electrons per spin in the device "
              f"({q[device.central_index].sum():.6f} on the molecule)", flush=True)
    print(f"  contour density matrix at {v} V in {time.perf_counter() - start:.2f} s", flush=True)

    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    np.savez(out / "transmission.npz", energies=energies, transmission=t, dos=dos, dos_molecule=pdos,
             channels_lead0=channels[0], channels_lead1=channels[1], eta=args.eta,
             charges_0=charges[0.0], charges_bias=charges[v], bias=v)

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def plot(curves, ylabel, title, name):
        fig, ax = plt.subplots(figsize=(7, 4.2))
        for y, style in curves:
            ax.plot(energies, y, **style)
        ax.set_xlabel("energy (eV)")
        ax.set_ylabel(ylabel)
        ax.set_title(title)
        ax.legend(loc="upper right", fontsize=8)
        fig.tight_layout()
        fig.savefig(out / name, dpi=120)
        plt.close(fig)

    wires = [(ch, dict(ls="--", lw=1, label=f"perfect wire of lead {i} (open channels)"))
             for i, ch in enumerate(channels)]
    plot(wires + [(t, dict(color="k", lw=1.5, label="molecule junction"))],
         "transmission", "Transmission of a molecule between two leads", "transmission.png")
    plot([(dos, dict(color="k", lw=1.2, label="device (molecule and lead layers)")),
          (pdos, dict(color="tab:red", lw=1.2, label="projected on the molecule"))],
         "density of states (1/eV)", "Density of states", "dos.png")
    # Orbitals in their order along the device: lead 0 (outermost first), molecule, lead 1.
    order = np.concatenate([device.layer_index(0, j) for j in range(device.n_layers, 0, -1)]
                           + [device.central_index]
                           + [device.layer_index(1, j) for j in range(1, device.n_layers + 1)])
    fig, (ax, bx) = plt.subplots(2, 1, figsize=(7, 5.6), sharex=True, gridspec_kw=dict(height_ratios=[2, 1]))
    x = np.arange(len(order))
    ax.plot(x, charges[0.0][order], "o-", color="k", ms=4, lw=1, label="0 V")
    ax.plot(x, charges[v][order], "s-", color="tab:red", ms=4, lw=1, label=f"{v} V (lead 0 at +{v / 2} V)")
    bx.bar(x, charges[v][order] - charges[0.0][order], color="tab:blue")
    mol = np.isin(order, device.central_index)
    for a in (ax, bx):
        a.axvspan(x[mol][0] - 0.5, x[mol][-1] + 0.5, color="0.92", zorder=0)
    ax.set_ylabel("Mulliken charge per spin")
    ax.set_title("Orbital charges of the junction (molecule shaded)")
    ax.legend(loc="upper right", fontsize=8)
    bx.axhline(0, color="0.5", lw=0.8)
    bx.set_ylabel("change with bias")
    bx.set_xlabel("orbital along the device (lead 0, molecule, lead 1)")
    fig.tight_layout()
    fig.savefig(out / "charges.png", dpi=120)
    plt.close(fig)
    print(f"wrote {out / 'transmission.png'}, {out / 'dos.png'}, {out / 'charges.png'} and "
          f"{out / 'transmission.npz'}")

    # Current-voltage curve, current map and atoms' densities of states: the three-atom
    # molecule between wide-band chains. The direct route's analysis object keeps its
    # analysis_data/ in the output directory, the recorded sweep works in its own.
    iv_device = models.trimer_junction()
    voltages = np.round(np.arange(11) * 0.1, 10)
    fermi = iv_device.leads[0].fermi
    here = os.getcwd()
    os.chdir(out)
    try:
        iv = current_voltage(iv_device, args.iv_kt, fermi, voltages, args.iv_points, 2.5)
    finally:
        os.chdir(here)
    sweep = recorded_sweep(iv_device, args.iv_kt, fermi, voltages, out / "iv_sweep")
    nonzero = voltages != 0
    worst = np.max(np.abs(sweep["current"][nonzero] - iv["current"][nonzero]) / np.abs(iv["current"][nonzero]))
    print(f"  I-V read back through the reader against the direct route: largest relative difference {worst:.1e}",
          flush=True)
    iv.update(voltages_reader=sweep["voltages"], current_reader=sweep["current"], reader_difference=worst)
    np.savez(out / "iv.npz", **iv)
    plot_current_voltage(iv, out)
    print(f"wrote {out / 'iv.png'} and {out / 'iv.npz'}")

    bias, gate, de = current_map_axes(sweep["plot_energies"], sweep["current_map"].shape)
    cmap = dict(current_map=sweep["current_map"], bias=bias, gate=gate, spacing=de, fermi=fermi,
                levels=iv["levels"], energies=sweep["plot_energies"], transmission=sweep["transmission"])
    np.savez(out / "current_map.npz", **cmap)
    plot_current_map(cmap, out)
    pdos = dict(energies=sweep["plot_energies"], atoms=sweep["atoms"], pdos=sweep["pdos"],
                dos_total=sweep["dos_total"], fermi=fermi, levels=iv["levels"])
    np.savez(out / "pdos.npz", **pdos)
    plot_pdos(pdos, out)
    print(f"  current map of the zero-bias step: {len(bias)} biases from 0 to {bias[-1]:.2f} V x {len(gate)} gates "
          f"from {gate[0] - fermi:.3f} to {gate[-1] - fermi:.3f} eV, largest current {cmap['current_map'].max():.2f} uA",
          flush=True)
    print(f"wrote {out / 'current_map.png'}, {out / 'current_map.npz'}, {out / 'pdos.png'} and "
          f"{out / 'pdos.npz'}")

    photocurrent(out, np.linspace(0.2, 1.0, args.photon_points), args.photon_density)

    os.chdir(out)
    try:
        eig = eigen_channels(args.channel_points)
        modes = mode_transmission(args.channel_points)
    finally:
        os.chdir(here)
    plot_channels(out, eig, modes)


if __name__ == "__main__":
    main()
