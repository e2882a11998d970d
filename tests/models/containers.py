"""A device in the package's containers: protocol doubles of the lead containers, the
containers and self-energies of a device in one call, and the stored files of the
calculator of stored matrices (a matrix sample and the lead matrices)."""
from dataclasses import dataclass

import numpy as np


# ----------------------------------------------------------------------------- protocol doubles


class Dense:
    """A stored dense block answering ``recover()`` with a fresh copy."""

    def __init__(self, mat):
        self.mat = np.array(mat)

    def recover(self):
        return self.mat.copy()


class Slots:
    """``S[k]``, ``H[s][k]``, ``D[s][k]`` of `Dense` blocks: the reading protocol of the
    lead containers, without the containers."""

    def __init__(self, s_k, h_sk, d_sk=None):
        self.S = [Dense(m) for m in s_k]
        self.H = [[Dense(m) for m in per_k] for per_k in h_sk]
        if d_sk is not None:
            self.D = [[Dense(m) for m in per_k] for per_k in d_sk]


def lead_slots(lead, ns=1, npk=1, density=None):
    """(on-site, coupling) protocol doubles of one lead, the same blocks at every spin
    and k-point; ``density`` = (d00, d01) adds density-matrix blocks."""
    onsite = Slots([lead.s00] * npk, [[lead.h00] * npk] * ns,
                   None if density is None else [[density[0]] * npk] * ns)
    couple = Slots([lead.s01] * npk, [[lead.h01] * npk] * ns,
                   None if density is None else [[density[1]] * npk] * ns)
    return onsite, couple


# ----------------------------------------------------------------------------- package containers

@dataclass
class Containers:
    """A device in the package's containers: ``hsd`` (`Tp_Sparse_HSD`), per lead the
    on-site container (`Banded_Sparse_HSD`), the coupling container (`CP_Sparse_HSD`)
    and the lead self-energy (`LeadSelfEnergy` over those two)."""
    hsd: object
    lead_hsd: list
    lead_couple_hsd: list
    selfenergies: list


def device_containers(device, buffers=True):
    """Wrap `device` in the package's containers, in one call.

    H, S and a zero density matrix of one spin and one k-point go into a
    `Tp_Sparse_HSD` laid out by ``device.ll_index``; with ``buffers`` one more principal
    layer of every lead is attached to them, at basis positions after the device's.
    The lead self-energies read the lead containers. A device with sparse ``h`` and
    ``s`` gets H and S only, block by block, and a work matrix ready for
    abstract_sub_green_matrix.
    """
    from kovra.transport.layer_blocks import Banded_Sparse_HSD, CP_Sparse_HSD, Tp_Sparse_HSD
    from kovra.transport.selfenergy import LeadSelfEnergy

    import scipy.sparse as sp

    real = all(np.isrealobj(m) for m in (device.h, device.s))
    dtype = float if real else complex
    tag = "float64" if real else "complex128"
    hsd = Tp_Sparse_HSD(dtype, 1, 1, device.ll_index, ex=buffers)
    if sp.issparse(device.h):
        # Block by block: a long device is not held densely (no density matrix then).
        if buffers:
            raise ValueError("device_containers: buffer layers need a dense device")
        hsd.S[0] = layered_blocks(dtype, device.ll_index, device.s)
        hsd.H[0][0] = layered_blocks(dtype, device.ll_index, device.h)
        # the work matrix's blocks, which abstract_sub_green_matrix refills
        hsd.G.reset_from_others(hsd.S[0], hsd.H[0][0], 0, -1, init=True)
    else:
        hsd.reset(0, 0, np.asarray(device.s, dtype), "S", init=True)
        hsd.reset(0, 0, np.asarray(device.h, dtype), "H", init=True)
        hsd.reset(0, 0, np.zeros_like(device.h, dtype), "D", init=True)
    lead_hsd, lead_couple_hsd = [], []
    for lead in device.leads:
        onsite, couple = Banded_Sparse_HSD(tag, 1, 1), CP_Sparse_HSD(tag, 1, 1)
        for flag, x00, x01 in (("S", lead.s00, lead.s01), ("H", lead.h00, lead.h01),
                               ("D", np.zeros_like(lead.h00), np.zeros_like(lead.h01))):
            onsite.reset(0, 0, np.asarray(x00, dtype), flag, init=True)
            couple.reset(0, 0, np.asarray(x01, dtype), flag, init=True)
        lead_hsd.append(onsite)
        lead_couple_hsd.append(couple)
    if buffers:
        start, ex_index = len(device.h), []
        for lead in device.leads:
            ex_index.append(np.arange(start, start + lead.size))
            start += lead.size
        hsd.append_lead_as_buffer(lead_hsd, lead_couple_hsd, ex_index)
    selfenergies = [LeadSelfEnergy(a, b) for a, b in zip(lead_hsd, lead_couple_hsd)]
    return Containers(hsd, lead_hsd, lead_couple_hsd, selfenergies)


def layered_blocks(dtype, ll_index, m):
    """A `Tp_Layer_Blocks` of the layout ``ll_index`` (no buffer layers) holding the blocks
    of the SciPy sparse matrix `m`, cut block by block."""
    from kovra.transport.layer_blocks import Block_Matrix, Tp_Layer_Blocks

    m = m.tocsr()

    def block(rows, cols):
        # column-ordered, as the containers cut their blocks
        b = Block_Matrix(dtype)
        b.mat = np.asfortranarray(m[rows][:, cols].toarray(), dtype)
        return b

    out = Tp_Layer_Blocks(dtype, ll_index, ex=False)
    out.mol_h = block(ll_index[0][0], ll_index[0][0])
    for i, layers in enumerate(ll_index):
        for j in range(1, len(layers)):
            out.diag_h[i][j - 1] = block(layers[j], layers[j])
            out.upc_h[i][j - 1] = block(layers[j - 1], layers[j])
            out.dwnc_h[i][j - 1] = block(layers[j], layers[j - 1])
    return out


# ----------------------------------------------------------------------------- stored model files

def write_lead_hs_matrices(device, directory=".", leading_axes=0, sequence=tuple):
    """Write ``lead_hs_matrix0`` and ``lead_hs_matrix1`` into `directory`: per lead of
    `device`, the four float64 arrays (S00, S01, H00, H01) in the lead's own orientation
    (couplings from one principal layer to the next one outward, as `LeadSelfEnergy`
    reads them), each with `leading_axes` extra leading axes of length 1 (spin, k-point),
    stored as a `sequence` (tuple or list), pickle protocol 2. Nothing in the package
    writes these files; the model calculator `kovra.transport.virtual` reads them."""
    import os
    import pickle

    for i, lead in enumerate(device.leads[:2]):
        arrays = [np.asarray(m, np.float64).reshape((1,) * leading_axes + np.shape(m))
                  for m in (lead.s00, lead.s01, lead.h00, lead.h01)]
        with open(os.path.join(directory, f"lead_hs_matrix{i}"), "wb") as f:
            pickle.dump(sequence(arrays), f, 2)


def matrix_sample(hsd):
    """What a transport run's recording stores as its matrix sample: a complex
    `Tp_Layer_Blocks` on ``hsd.ll_index`` (extended) holding 1 x S[0] - 1j x H[0][0]."""
    from kovra.transport.layer_blocks import Tp_Layer_Blocks

    sample = Tp_Layer_Blocks(complex, hsd.ll_index)
    sample.reset_from_others(hsd.S[0], hsd.H[0][0], 1, -1j, init=True)
    return sample


def write_model_files(device, directory=".", sample=None, **lead_file_options):
    """The three files of the model calculator in `directory`: ``matrix_sample``
    (`matrix_sample` of the device's containers with buffer layers, unless `sample` is
    given; pickle protocol 2) and the lead files of `write_lead_hs_matrices`. Returns
    the sample written."""
    import os
    import pickle

    if sample is None:
        sample = matrix_sample(device_containers(device).hsd)
    with open(os.path.join(directory, "matrix_sample"), "wb") as f:
        pickle.dump(sample, f, 2)
    write_lead_hs_matrices(device, directory, **lead_file_options)
    return sample
