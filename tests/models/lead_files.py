"""Hand-made lead files of the electrode surroundings (analytic fields on a lead cell's
grids, written as the package writes lead files) and a reference resampling along the
transport axis."""
from dataclasses import dataclass

import numpy as np


@dataclass
class HandMadeLead:
    """One electrode's lead cell for hand-made lead files: ``n_layers`` coarse layers of
    the transverse grid ``transverse`` (cell ``cell_xy``, Bohr) over ``length`` Bohr along
    z, ``nspins`` spins, and atoms with ``nao`` orbitals each."""
    n_layers: int
    length: float
    transverse: tuple = (3, 4)
    cell_xy: tuple = (2.1, 3.2)
    nspins: int = 2
    nao: tuple = (1, 4)
    fermi: float = -1.25

    @property
    def h(self):
        """Coarse spacing along z (Bohr)."""
        return self.length / self.n_layers


# Per field: an offset that keeps the fields apart (and the densities positive).
_FIELD_OFFSETS = {"vHt_g": 0.0, "vt_sg": 0.4, "nt_sg": 1.5, "rhot_g": 0.9, "vt_sG": 0.4, "nt_sG": 1.5}


def hand_made_field(name, lead_index, spin, x, y, z, lead):
    """An analytic field of a hand-made lead at points (x, y, z) (Bohr): smooth, periodic
    over the lead cell, different per field, per lead and per spin (z enters through its
    first and second harmonics, so any shift or mirror along z shows)."""
    Lx, Ly = lead.cell_xy
    phase = 2 * np.pi * z / lead.length
    return (_FIELD_OFFSETS[name] - 0.2 + 0.7 * lead_index + 0.05 * spin
            + (0.5 + 0.25 * lead_index) * np.cos(phase + 0.3 + 1.1 * lead_index)
            + (0.15 + 0.1 * spin) * np.sin(2 * phase + 0.2 * lead_index)
            + 0.1 * np.cos(2 * np.pi * x / Lx) + 0.07 * (1 + spin) * np.sin(2 * np.pi * y / Ly))


def hand_made_atomic_matrices(lead_index, lead, kind):
    """One distinct packed matrix per atom, (nspins, nao (nao + 1) / 2): kind 0 for D_asp,
    1 for dH_asp."""
    out = []
    for a, nao in enumerate(lead.nao):
        npack = nao * (nao + 1) // 2
        out.append(1000.0 * lead_index + 100.0 * a + 10.0 * np.arange(lead.nspins)[:, None] + kind
                   + 0.01 * np.arange(npack)[None, :])
    return out


class _Holder:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class HandMadeLeadCalculation:
    """What the lead-file writer (`Transport_IO.collect_lead_data`) reads of a lead's own
    calculation, for one process: its grids and the analytic fields on them."""

    def __init__(self, lead_index, lead):
        from kovra.dft.grid_descriptor import GridDescriptor
        from kovra.mpi import serial_comm

        N_c = (*lead.transverse, lead.n_layers)
        self.gd = GridDescriptor(N_c, (*lead.cell_xy, lead.length), True, serial_comm)
        self.finegd = self.gd.refine()
        ns = lead.nspins

        def field(name, gd, per_spin):
            x, y, z = np.meshgrid(*(gd.coords(c, global_array=True) for c in range(3)), indexing="ij")
            if per_spin:
                return np.array([hand_made_field(name, lead_index, s, x, y, z, lead) for s in range(ns)])
            return hand_made_field(name, lead_index, 0, x, y, z, lead)

        setups = [_Holder(nao=n) for n in lead.nao]
        part = _Holder(rank_a=np.zeros(len(lead.nao), int))
        D_asp = dict(enumerate(hand_made_atomic_matrices(lead_index, lead, 0)))
        dH_asp = dict(enumerate(hand_made_atomic_matrices(lead_index, lead, 1)))
        kd = _Holder(bzk_kc=np.zeros((1, 3)), ibzk_kc=np.zeros((1, 3)), ibzk_qc=np.zeros((1, 3)))
        self.wfs = _Holder(kd=kd, setups=_Holder(nao=sum(lead.nao)), nspins=ns)
        self.density = _Holder(nt_sG=field("nt_sG", self.gd, True), nt_sg=field("nt_sg", self.finegd, True),
                               rhot_g=field("rhot_g", self.finegd, False), D_asp=D_asp, setups=setups, nspins=ns,
                               gd=self.gd, atom_partition=part)
        self.hamiltonian = _Holder(vt_sG=field("vt_sG", self.gd, True), vt_sg=field("vt_sg", self.finegd, True),
                                   vHt_g=field("vHt_g", self.finegd, False), dH_asp=dH_asp, setups=setups,
                                   nspins=ns, gd=self.gd, atom_partition=part)
        self.fermi = lead.fermi

    def get_fermi_level(self):
        return self.fermi


# Two leads whose spacings differ from each other and from a device spacing of 0.3 Bohr:
# lead 0 has 6 layers of 0.2 Bohr (4 device layers), lead 1 4 layers of 0.45 Bohr (6).
HAND_MADE_LEADS = (HandMadeLead(6, 1.2), HandMadeLead(4, 1.8, fermi=-1.0))


def write_hand_made_lead_files(leads=HAND_MADE_LEADS):
    """Write temperary_data/Lead_0, Lead_1, ... in the working directory, one per lead, as
    the package writes lead files (`Transport_IO.save_data(option='Lead')`); test fixtures
    only, for a process that runs alone (the world of one process). Returns the leads."""
    from kovra.mpi import serial_comm
    from kovra.transport.io import Transport_IO

    tio = Transport_IO(serial_comm, serial_comm)
    for i, lead in enumerate(leads):
        tio.save_data(HandMadeLeadCalculation(i, lead), filename=f"Lead_{i}", option="Lead")
    return leads


def periodic_resample(a, h_in, h, direction):
    """Reference resampling along the last axis, independent of `interpolate_array`:
    numpy's periodic linear interpolation (period n_in h_in) at n_out = n_in h_in / h
    points of spacing h, the last one on the last input layer for "-", the first on the
    first for "+"."""
    a = np.asarray(a)
    n_in = a.shape[-1]
    L = n_in * h_in
    n_out = int(round(L / h))
    z = np.arange(n_in) * h_in
    z_out = np.arange(n_out) * h if direction == "+" else z[-1] - (n_out - 1 - np.arange(n_out)) * h
    lines = a.reshape(-1, n_in)
    out = np.array([np.interp(z_out, z, line.real, period=L) for line in lines])
    if np.iscomplexobj(a):
        out = out + 1j * np.array([np.interp(z_out, z, line.imag, period=L) for line in lines])
    return out.reshape(a.shape[:-1] + (n_out,))
