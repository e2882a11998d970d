import matplotlib.pyplot as plt
import numpy as np
from ase.units import _e, _hplanck
from kovra import mpi
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import LeadModel, TBModel

t, c = -1.0, -0.3                            # hopping along the leads, contacts of the molecule (eV)
h = np.array([[0, t, 0, 0, 0, 0],            # lead 0's layer: orbitals 0, 1
              [t, 0, c, 0, 0, 0],
              [0, c, 0, -0.4, 0, 0],         # the molecule: orbitals 2, 3
              [0, 0, -0.4, 0, c, 0],
              [0, 0, 0, c, 0, t],            # lead 1's layer: orbitals 4, 5
              [0, 0, 0, 0, t, 0]])
h01 = np.array([[0, 0], [t, 0]])             # lead 1: rows its layer, columns the next layer outward (+z)
lead1 = LeadModel(h00=h[4:, 4:], s00=np.eye(2), h01=h01, s01=np.zeros((2, 2)), fermi=0.0)
lead0 = LeadModel(h00=h[:2, :2], s00=np.eye(2), h01=h01.T, s01=np.zeros((2, 2)), fermi=0.0)  # outward: -z
model = TBModel(h, np.eye(6), [[[2, 3], [0, 1]], [[2, 3], [4, 5]]], [lead0, lead1])  # H, S, layout, leads
tp = Transport(model, kt=0.025, contour=dict(plot_eta=1e-6))  # log on the terminal; see "Broadenings"
tp.initialize_analysis()                     # the analysis object tp.inspector (writes analysis_data/ here)
ins, world = tp.inspector, mpi.world
energies = np.linspace(-2.5, 2.5, 400)       # real energies: the retarded limit
mine = slice(world.rank, None, world.size)   # this process's share of them
T, dos = np.zeros(energies.size), np.zeros(energies.size)
tc, d = ins.collect_transmission_and_dos(tp, energies[mine])  # [spin, k, lead pair, E], [spin, k, orbital, E]
T[mine], dos[mine] = tc[0, 0, 0], d[0, 0, 2:4].sum(axis=0)   # the DOS of the molecule's orbitals
world.sum(T)                                 # every process gets the whole arrays
world.sum(dos)
T_n = ins.get_left_channels(tp, 0.4, 0, 0)[0]                 # eigen-transmissions at 0.4 eV
tp.set_bias([0.5, -0.5])                     # 1 V: lead 0's levels up by 0.5 eV, lead 1's down
tc_path, _ = ins.collect_transmission_and_dos(tp)             # this process's share of the plot path
landauer = ins.calculate_current(tp, tc_path).real.sum()     # eV, this process's energies, each spin
current = world.sum(landauer) * tp.spin_degeneracy * 1e6 * _e**2 / _hplanck  # uA, every spin once
if world.rank == 0:
    for e, x, y in zip(energies[::40], T[::40], dos[::40]):
        print(f"E = {e:+.4f} eV   T = {x:.6f}   DOS = {y:.6f} /eV")
    print(f"eigen-transmissions at 0.4 eV: {T_n[:2].round(6)}   current at 1 V: {current:.3f} uA")
    plt.plot(energies, T)
    plt.xlabel("E (eV)"), plt.ylabel("T(E)"), plt.savefig("transmission.png")
