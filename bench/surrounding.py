"""The electrode surroundings' grid work against the same pastes written with numpy slicing.

A two-spin extended grid of 64 x 64 x 400 coarse points (128 x 128 x 800 fine; a quarter
of the points, 32 x 32 x 400, with --quick) with boundary regions of 20 coarse layers per
side: `reset_bias` (the combination: whole grids on the master, the boundary layers
shifted by the bias, the extra potential and its density through the Poisson solver's
finite-difference operator) and one call of each per-iteration method (`combine_vHt_g`,
`combine_nt_sG`, `refresh_vt_sG`, `combine_dH_asp`), each timed beside a numpy version
of the same steps on the same grid descriptors in the same process. The combination is
also timed with an operator that costs nothing, so that the row shows the pastes alone.
Ratios are numpy / ours (above 1: ours faster); the work is copying, bound by memory.

Under ``mpiexec -n 2`` it runs the module's calls once and prints the peak memory of
every rank instead: whole grids live on rank 0 only.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import sys  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
from ase.units import Hartree  # noqa: E402

from _timing import Table, parse_args  # noqa: E402
from kovra.dft.poisson import PoissonSolver  # noqa: E402
from kovra.dft.utilities.memory import maxrss  # noqa: E402
from kovra.mpi import world  # noqa: E402
from kovra.transport.tools import distribute_atomic_matrices  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "transport"))
from surround_cases import atoms_held, calculator_double, hand_built_surrounding  # noqa: E402

WIDTHS = (20, 20)


class NoOperator:
    """An operator that writes zeros: the combination without the Poisson stencil."""

    def apply(self, a, b):
        b[...] = 0.0


# ---- the same steps with numpy slicing -----------------------------------------------------------

def numpy_capsule(s, tp, nn, loc_in_array, in_cap_array, gd, gd0):
    cap = gd.collect(in_cap_array)
    inner = gd0.collect(loc_in_array)
    local = gd.zeros(tp.nspins) if loc_in_array.ndim == 4 else gd.zeros()
    if gd.comm.rank == 0:
        cap[..., nn[0]:-nn[1]] = inner
    gd.distribute(cap, local)
    return local


def numpy_uncapsule(s, tp, nn, in_array, gd, gd0):
    local = gd0.zeros(tp.nspins, dtype=in_array.dtype) if in_array.ndim == 4 else gd0.zeros(dtype=in_array.dtype)
    whole = gd.collect(in_array)
    cut = whole[..., nn[0]:whole.shape[-1] - nn[1]].copy() if gd.comm.rank == 0 else None
    gd0.distribute(cut, local)
    return local


def numpy_combine(s, tp):
    nn = s.nn * 2
    ham = tp.extended_calc.hamiltonian
    s0, s1 = s.bias_index["-"] / Hartree, s.bias_index["+"] / Hartree
    left, right = s.sides["-"], s.sides["+"]
    vHt_g = extra = nt_sg = nt_sG = None
    if tp.gd.comm.rank == 0:
        vHt_g = ham.finegd.zeros(global_array=True)
        extra = ham.finegd.zeros(global_array=True)
        nt_sg = ham.finegd.zeros(tp.nspins, global_array=True)
        nt_sG = ham.gd.zeros(tp.nspins, global_array=True)
        vHt_g[..., :nn[0]] = left.boundary_vHt_g + s0
        vHt_g[..., -nn[1]:] = right.boundary_vHt_g + s1
        m = np.min(nn)
        extra[..., nn[0] - m:nn[0]] = s0 + left.boundary_vHt_g[..., -m:] - right.boundary_vHt_g1[..., -m:]
        stop = extra.shape[-1] - nn[1] + m
        extra[..., -nn[1]:stop] = s1 + right.boundary_vHt_g[..., :m] - left.boundary_vHt_g1[..., :m]
        nt_sg[..., :nn[0]] = left.boundary_nt_sg
        nt_sg[..., -nn[1]:] = right.boundary_nt_sg
        nn = nn // 2
        nt_sG[..., :nn[0]] = left.boundary_nt_sG
        nt_sG[..., -nn[1]:] = right.boundary_nt_sG
    loc_extra = ham.finegd.zeros()
    s.nt_sg = ham.finegd.zeros(tp.nspins)
    s.nt_sG = ham.gd.zeros(tp.nspins)
    ham.gd.distribute(nt_sG, s.nt_sG)
    ham.finegd.distribute(nt_sg, s.nt_sg)
    ham.finegd.distribute(vHt_g, ham.vHt_g)
    ham.finegd.distribute(extra, loc_extra)
    s.ws.rhot_g = tp.finegd1.zeros()
    s.operator.apply(loc_extra, s.ws.rhot_g)
    s.extra_rhot_g = numpy_uncapsule(s, tp, s.nn * 2, s.ws.rhot_g, tp.finegd1, tp.finegd)


def numpy_refresh_vt_sG(s, tp):
    gd = tp.extended_calc.gd
    ham = tp.extended_calc.hamiltonian
    whole = gd.collect(ham.vt_sG)
    if gd.comm.rank == 0:
        whole[..., :s.nn[0]] = s.sides["-"].boundary_vt_sG + s.bias_index["-"] / Hartree
        whole[..., -s.nn[1]:] = s.sides["+"].boundary_vt_sG + s.bias_index["+"] / Hartree
    gd.distribute(whole, ham.vt_sG)


def numpy_combine_dH_asp(s, tp, dH_asp):
    ham = tp.extended_calc.hamiltonian
    every = list(dH_asp) + list(s.sides["-"].dH_asp) + list(s.sides["+"].dH_asp)
    ham.dH_asp = {a: np.zeros_like(D) for a, D in tp.extended_D_asp.items()}
    distribute_atomic_matrices(every, ham.dH_asp, ham.setups)


# ---- set-up --------------------------------------------------------------------------------------

def setup(quick, comm=None):
    n = 32 if quick else 64
    N = (n, n, 400 - sum(WIDTHS))
    tp = calculator_double(comm, bias=(0.2, -0.2), bnc=WIDTHS, N=N)
    poisson = PoissonSolver(nn=3)
    poisson.set_grid_descriptor(tp.finegd1)
    tp.extended_calc.hamiltonian.poisson.operators = poisson.operators
    s, _ = hand_built_surrounding(tp, WIDTHS)
    rng = np.random.default_rng(1)
    inputs = {"vHt_g": rng.normal(size=tuple(tp.finegd.n_c)), "nt_sG": rng.random((2, *tp.gd.n_c)),
              "dH_asp": [rng.normal(size=(2, 3)) for _ in range(2)]}
    tp.extended_D_asp = atoms_held(tp.gd.comm, 2)
    return tp, s, inputs


def ours(s, tp, inputs):
    s.reset_bias(tp)
    s.combine_vHt_g(tp, inputs["vHt_g"])
    s.combine_nt_sG(tp, inputs["nt_sG"])
    s.refresh_vt_sG(tp)
    s.combine_dH_asp(tp, inputs["dH_asp"])


def with_numpy(s, tp, inputs):
    numpy_combine(s, tp)
    ham = tp.extended_calc.hamiltonian
    ham.vHt_g = numpy_capsule(s, tp, s.nn * 2, inputs["vHt_g"], ham.vHt_g, tp.finegd1, tp.finegd)
    s.nt_sG = numpy_capsule(s, tp, s.nn, inputs["nt_sG"], s.nt_sG, tp.gd1, tp.gd)
    numpy_refresh_vt_sG(s, tp)
    numpy_combine_dH_asp(s, tp, inputs["dH_asp"])


def same_results(s, tp, inputs):
    """Both versions leave the same grids."""
    ham = tp.extended_calc.hamiltonian
    names = ("vHt_g", "vt_sG")
    ours(s, tp, inputs)
    mine = [getattr(ham, n).copy() for n in names] + [s.nt_sG.copy(), s.extra_rhot_g.copy()]
    with_numpy(s, tp, inputs)
    theirs = [getattr(ham, n) for n in names] + [s.nt_sG, s.extra_rhot_g]
    return all(np.array_equal(a, b) for a, b in zip(mine, theirs))


def memory_report(quick):
    tp, s, inputs = setup(quick, world)
    base = maxrss()
    ours(s, tp, inputs)
    peaks = world.gather_object((base, maxrss()), root=0)
    if world.rank == 0:
        for r, (before, after) in enumerate(peaks):
            print(f"rank {r}: peak resident memory {after / 2**20:8.0f} MiB "
                  f"({(after - before) / 2**20:.0f} MiB above the set-up)")


def main():
    args = parse_args(__doc__.splitlines()[0])
    if world.size > 1:
        memory_report(args.quick)
        return
    tp, s, inputs = setup(args.quick)
    print(f"extended grid {tuple(tp.gd1.N_c.tolist())} coarse, {tuple(tp.finegd1.N_c.tolist())} fine, 2 spins, "
          f"boundary widths {WIDTHS}")
    assert same_results(s, tp, inputs), "the module and the numpy version disagree"
    table = Table("numpy", repeat=3 if args.quick else 5)
    ham = tp.extended_calc.hamiltonian
    table.compare("reset_bias (combine, extra density)", lambda: s.reset_bias(tp), lambda: numpy_combine(s, tp))
    operator = s.operator
    s.operator = NoOperator()
    table.compare("reset_bias, pastes only", lambda: s.reset_bias(tp), lambda: numpy_combine(s, tp))
    s.operator = operator
    table.compare("combine_vHt_g", lambda: s.combine_vHt_g(tp, inputs["vHt_g"]),
                  lambda: setattr(ham, "vHt_g", numpy_capsule(s, tp, s.nn * 2, inputs["vHt_g"], ham.vHt_g,
                                                              tp.finegd1, tp.finegd)))
    table.compare("combine_nt_sG", lambda: s.combine_nt_sG(tp, inputs["nt_sG"]),
                  lambda: setattr(s, "nt_sG", numpy_capsule(s, tp, s.nn, inputs["nt_sG"], s.nt_sG, tp.gd1, tp.gd)))
    table.compare("refresh_vt_sG", lambda: s.refresh_vt_sG(tp), lambda: numpy_refresh_vt_sG(s, tp))
    table.compare("combine_dH_asp", lambda: s.combine_dH_asp(tp, inputs["dH_asp"]),
                  lambda: numpy_combine_dH_asp(s, tp, inputs["dH_asp"]))
    table.compare("all of them", lambda: ours(s, tp, inputs), lambda: with_numpy(s, tp, inputs))
    print(f"peak resident memory of this process: {maxrss() / 2**20:.0f} MiB")


if __name__ == "__main__":
    main()
