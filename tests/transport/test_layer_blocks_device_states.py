"""What the dense analysis of the Green's functions takes for a state of the device at a
real energy: orbitals removed by a huge on-site energy are none, several states that
couple to no lead at one energy are left out together, whatever OpenBLAS kernel the
linear algebra runs on. Against numpy's dense inverse of the device without them.
"""
import warnings

import numpy as np
import pytest

import models
from child import run_child
from faults import calls_noted


def strip_with(width=3, length=4, removed=(), lone=(), seed=11):
    """A disordered strip `width` wide and `length` columns long between perfect strips, its
    central sites (column-major) with on-site energies `removed` {site: energy} added, and
    `lone` atoms (their levels, eV) that nothing reaches. Also the same strip without the
    removed sites and the lone atoms: the device they leave."""
    lead = models.strip_lead(width)
    n = width * length
    rng = np.random.default_rng(seed)
    h = np.kron(np.eye(length), lead.h00) + np.kron(np.eye(length, k=1), lead.h01) + np.kron(np.eye(length, k=-1),
                                                                                             lead.h01.T)
    h += np.diag(0.4 * rng.standard_normal(n))
    couple = [np.zeros((n, width)), np.zeros((n, width))]
    couple[0][:width] = lead.h01.T
    couple[1][-width:] = lead.h01
    left = models.Lead(lead.h00, lead.s00, lead.h01.T, lead.s01.T, lead.fermi)

    def device(h, couple, name):
        return models.build_device(name, h, None, [left, lead], couple, n_layers=2)

    kept = np.setdiff1d(np.arange(n), list(removed))
    without = device(h[np.ix_(kept, kept)], [c[kept] for c in couple], "strip without them")
    h = h.copy()
    for site, energy in dict(removed).items():
        h[site, site] += energy
    m = n + len(lone)
    full = np.zeros((m, m))
    full[:n, :n] = h
    full[n:, n:] = np.diag(lone)
    return device(full, [np.vstack([c, np.zeros((len(lone), width))]) for c in couple], "strip"), without, kept


def against_dense(removed=(), lone=(), energies=(0.3, -0.9, 1.7), monkeypatch=None):
    """(T, DOS of the strip's orbitals) of the calculator at real energies against numpy's
    dense inverse of the device without the removed sites and the lone atoms, largest
    differences; and the warnings' texts. With `monkeypatch`, also the names of the entry
    points to G that only a dense solve or a whole column of G gives, each time called."""
    device, without, kept = strip_with(removed=removed, lone=lone)
    tp, ins = models.analysis(device)
    dense = [] if monkeypatch is None else calls_noted(
        monkeypatch, ((ins, "calculate_green_function_of_k_point"), (tp.hsd, "calculate_ne_green_function"),
                      (tp.hsd, "_end_layer_green_column"), (tp.hsd, "abstract_sub_green_matrix")))
    central = device.central_index
    errors = [0.0, 0.0]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for e in energies:
            sigma = [s.mat for s in ins.calculate_sigma(tp, 0, 0, e)]
            t = ins.calculate_transmission(tp, 0, 0, e)[0]
            dos = np.asarray(ins.calculate_dos(tp, 0, 0, e))[central[kept]]
            g = models.dense_green(without, complex(e), sigma)
            reference = -np.diag(g).imag[without.central_index] / np.pi
            errors[0] = max(errors[0], abs(t - models.caroli_transmission(without, complex(e), sigma)))
            errors[1] = max(errors[1], float(np.abs(dos - reference).max() / np.abs(reference).max()))
    texts = [str(w.message) for w in caught]
    return (errors, texts) if monkeypatch is None else (errors, texts, dense)


@pytest.mark.parametrize("energy", [3e9, 1e10, 1e12, 1e15])
def test_a_site_removed_by_a_huge_on_site_energy_is_no_state_of_the_device(energy, monkeypatch, in_tmp_path):
    # Two sites at 1e10 eV and more: the device without them, no state warned of (the
    # analysis's scale was their on-site energy, so that every direction passed for a
    # state: T was 0 on this strip from 1e10 eV on). Their pivots, some 1e-10 of the
    # largest, sent T and the DOS to a dense analysis of the device (1,000 ordinary calls
    # on 1,230 orbitals): the layered sweeps tell that no direction of the device is
    # singular on its couplings' scale, and give both.
    (t_error, dos_error), texts, dense = against_dense(removed={4: energy, 7: -energy}, monkeypatch=monkeypatch)
    assert not texts and not dense
    assert t_error < 1e-9 and dos_error < 1e-9


def test_several_states_that_couple_to_no_lead_at_one_energy(in_tmp_path):
    # Three lone atoms at 0.3 eV: three exact zero singular values of the device at 0.3,
    # its null space of three directions taken out together; T and the strip's DOS are
    # those of the strip without them (a lone atom's regular part is 0).
    (t_error, dos_error), texts = against_dense(lone=(0.3, 0.3, 0.3), energies=(0.3,))
    assert texts and all("couples to no lead" in text for text in texts)
    assert t_error < 1e-10 and dos_error < 1e-10


# OpenBLAS's kernels for x86-64 (the names OPENBLAS_CORETYPE takes) and the instructions
# each needs: those of this machine are run.
KERNELS = {"Prescott": {"pni"}, "Core2": {"ssse3"}, "Nehalem": {"sse4_2"}, "SandyBridge": {"avx"},
           "Haswell": {"avx2", "fma"}, "Zen": {"avx2", "fma"},
           "SkylakeX": {"avx512f", "avx512cd", "avx512bw", "avx512dq", "avx512vl"},
           "Cooperlake": {"avx512f", "avx512bw", "avx512vl", "avx512_bf16"}}


def machine_kernels():
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    except OSError:
        return []
    return [name for name, need in KERNELS.items() if need <= set(flags)]


@pytest.mark.parametrize("kernel", machine_kernels() or [pytest.param("none", marks=pytest.mark.skip)])
def test_device_states_under_every_openblas_kernel(kernel, tmp_path, monkeypatch):
    # The null space of a device with several zero singular values (three lone atoms at
    # one energy), and sites removed by 1e12 eV, on each kernel of this machine. And a
    # lone atom 9.9998e-13 eV from the energy, inside the threshold of a state (1e-12 of
    # the device's scale, 1 eV) by 2e-5 of it: its singular value is known to some eps
    # times the largest (2e-4 of it), and the kernel decided whether it was a state (not
    # under Haswell and SandyBridge) until the Rayleigh quotient judged it there.
    monkeypatch.setenv("OPENBLAS_CORETYPE", kernel)
    out = run_child("""
        import ctypes
        import warnings

        import models
        from test_inspector_device_states import strip_with_a_lone_atom
        from test_layer_blocks_device_states import against_dense

        blas = ctypes.CDLL("libopenblas.so.0")
        blas.openblas_get_corename.restype = ctypes.c_char_p
        print(blas.openblas_get_corename().decode().lower())
        for removed, lone, energies in (({}, (0.3, 0.3, 0.3), (0.3,)), ({4: 1e12, 7: -1e12}, (), (0.3, -0.9))):
            (t, dos), texts = against_dense(removed, lone, energies)
            print(t, dos, len(texts), sum("couples to no lead" in text for text in texts))
        tp, ins = models.analysis(strip_with_a_lone_atom())
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, 0.3 + 1e-12)[0]
        print(t, sum("lies at 0.3 eV, 1e-12 eV from this energy" in str(w.message) for w in caught))
    """, tmp_path, timeout=120)
    core, states, removed, beside = out.strip().split("\n")[-4:]
    assert core == kernel.lower()
    t, named = (float(x) for x in beside.split())
    assert t == pytest.approx(3.0, abs=1e-10) and named == 1
    t, dos, warned, of_states = (float(x) for x in states.split())
    assert t < 1e-10 and dos < 1e-10 and warned == of_states > 0
    t, dos, warned, _ = (float(x) for x in removed.split())
    assert t < 1e-9 and dos < 1e-9 and warned == 0
