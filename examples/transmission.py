"""Transmission and density of states of a molecule between two leads.

A non-orthogonal tight-binding molecule sits between two multi-orbital leads (the
models of tests/models.py). For every energy of a grid the script forms
G(E) = [(E + i eta) S - H - Sigma_0 - Sigma_1]^-1 through Tp_Sparse_HSD's entry points
(the lead self-energies from LeadSelfEnergy, one buffer layer per lead attached) and
computes

    T(E)   = Re Tr[Gamma_0 G(E_0, E_1) Gamma_1 G(E_0, E_1)^H]   (abstract_sub_green_matrix)
    DOS(E) = -Im Tr[G S] / pi                                  (calculate_eq_green_function)

with Gamma_i = i (Sigma_i - Sigma_i^H), and the same for a perfect wire of each lead,
whose transmission counts the lead's open channels. It writes demo_output/transmission.png,
demo_output/dos.png and demo_output/transmission.npz.
"""
import argparse
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import models  # noqa: E402


def spectra(device, energies, eta, label):
    """T(E), total DOS and the DOS projected on the central region, through the containers."""
    c = models.device_containers(device, buffers=True)
    hsd, leads = c.hsd, c.selfenergies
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
    args = parser.parse_args()

    device = models.molecule_device(n_mol=6, n_lead=4, n_layers=2, overlap=True)
    energies = np.linspace(-3.5, 3.5, args.points)
    print(f"{device.name}: {len(device.central_index)} molecular orbitals, leads of "
          f"{device.leads[0].size} orbitals per principal layer, {len(device.h)} basis functions, "
          f"{len(energies)} energies from {energies[0]} to {energies[-1]} eV", flush=True)
    t, dos, pdos = spectra(device, energies, args.eta, "molecule junction")
    channels = []
    for i, lead in enumerate(device.leads):
        wire = models.wire_device(lead)
        channels.append(spectra(wire, energies, args.eta, f"perfect wire of lead {i}")[0])

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    np.savez(out / "transmission.npz", energies=energies, transmission=t, dos=dos, dos_molecule=pdos,
             channels_lead0=channels[0], channels_lead1=channels[1], eta=args.eta)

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
    print(f"wrote {out / 'transmission.png'}, {out / 'dos.png'} and {out / 'transmission.npz'}")


if __name__ == "__main__":
    main()
