"""Transmission, density of states and orbital charges of a molecule between two leads.

A non-orthogonal tight-binding molecule sits between two multi-orbital leads (the
models of tests/models.py), held by the model transport calculator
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
"""
import argparse
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import models  # noqa: E402

from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402


def orbital_charges(tp):
    """Mulliken charge Re diag(D S) of every device orbital (the buffers' overlap counted)."""
    d = tp.hsd.D[0][0].recover(True)
    s = tp.hsd.S[0].recover(True)
    return np.einsum("ab,ba->a", d, s).real[:tp.nbmol]


def calculator(device, **settings):
    """The model transport calculator of a device (quiet: the script prints its own progress)."""
    return Transport(TBModel.from_device(device), txt=None, **settings)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=601, help="energies on the grid")
    parser.add_argument("--eta", type=float, default=1e-4, help="broadening of the central region (eV)")
    parser.add_argument("--out", default=str(ROOT / "demo_output"), help="output directory")
    parser.add_argument("--bias", type=float, default=0.8, help="finite bias of the charge plot (V)")
    parser.add_argument("--kt", type=float, default=0.05, help="temperature kT of the charges (eV)")
    args = parser.parse_args()

    device = models.molecule_device(n_mol=6, n_lead=4, n_layers=2, overlap=True)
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

    out = Path(args.out)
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


if __name__ == "__main__":
    main()
