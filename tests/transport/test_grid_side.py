"""The grid side of the model calculator: grids and their layout, the density matrix on the
grids against closed-form Gaussian overlaps, the Hartree potential against its operator,
the bias potential along z, the atomic blocks and the lead calculations; the same grids
when the processes are split, and refused grid settings."""
import tracemalloc
from pathlib import Path

import numpy as np
import pytest
from ase import Atoms
from ase.units import Bohr, Hartree

from kovra.dft.poisson import PoissonSolver
from kovra.dft.utilities import unpack
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import Geometry, TBModel
from models import gaussian_overlap, molecule_device, multichannel_device, uniform_chain
from mpirun import run_mpi

HERE = Path(__file__).resolve().parent


def two_orbital_atoms():
    """Two channels on one atom per layer: an s and a p_x orbital on each of three atoms."""
    d = multichannel_device()
    atoms = Atoms("C3", positions=[[0, 0, 0.75], [0, 0, 2.25], [0, 0, 3.75]])
    geometry = Geometry(atoms, np.array([[0, 0], [0, 1], [1, 0], [1, 1], [2, 0], [2, 1]]),
                        [np.array([[0, 0], [0, 1]])] * 2, np.array([2, 2, 2]), [1.5, 1.5])
    return TBModel.from_device(d, geometry=geometry)


def gold_chain():
    """Six gold atoms from ASE atoms with the model's two-centre rule: 2 + 2 + 2."""
    a = 2.88
    atoms = Atoms("Au6", positions=[[4, 4, a / 2 + a * i] for i in range(6)], cell=[8, 8, 6 * a])
    return TBModel.from_atoms(atoms, [[0, 1], [4, 5]], [(8, 8, 2 * a)] * 2, [2, 3])


def spin_chain():
    """A chain whose two spins see different on-site energies (spin-polarised)."""
    d = uniform_chain()
    h = np.stack([d.h, d.h + 0.3 * np.eye(len(d.h))])[:, None]
    leads = [dict(h00=np.stack([l.h00, l.h00 + 0.3])[:, None], h01=l.h01, s00=l.s00, s01=l.s01, fermi=0.0)
             for l in d.leads]
    return TBModel(h, d.s, d.ll_index, leads)


MODELS = {"chain": lambda: TBModel.from_device(uniform_chain()),
          "molecule": lambda: TBModel.from_device(molecule_device()),
          "two-orbital atoms": two_orbital_atoms,
          "gold chain": gold_chain,
          "spin chain": spin_chain}


@pytest.fixture(scope="module", params=list(MODELS))
def tp(request):
    return Transport(MODELS[request.param](), txt=None)


def reference_overlap(basis, gd, images=(-1, 0, 1)):
    """Closed-form S of a toy basis on a cell periodic along z (nearest images)."""
    n = basis.Mmax
    L = gd.cell_cv[2, 2]
    S = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            A = basis.pos_av[basis.atom_M[i]]
            B = basis.pos_av[basis.atom_M[j]]
            S[i, j] = sum(gaussian_overlap(A, B + [0, 0, k * L], basis.width_a[basis.atom_M[i]],
                                           basis.width_a[basis.atom_M[j]], basis.axis_M[i], basis.axis_M[j])
                          for k in images)
    return S


def test_grids_layout_and_communicators(tp):
    gd, gd1, b0, b1 = tp.gd, tp.gd1, tp.bnc[0], tp.bnc[1]
    assert np.array_equal(gd1.N_c, gd.N_c + [0, 0, b0 + b1])
    assert np.allclose(gd1.h_cv, gd.h_cv)
    for coarse, fine in ((gd, tp.finegd), (gd1, tp.finegd1)):
        assert np.array_equal(fine.N_c, 2 * coarse.N_c) and np.allclose(fine.cell_cv, coarse.cell_cv)
    lengths = tp.model.geometry.layer_lengths
    assert tp.bnc == [round(L / Bohr / gd.h_cv[2, 2]) for L in lengths]
    for grid in (gd, gd1, tp.finegd, tp.finegd1, tp.wfs.gd, tp.extended_calc.wfs.gd,
                 tp.extended_calc.hamiltonian.gd, tp.extended_calc.hamiltonian.finegd,
                 *[c.gd for c in tp.lead_calculators]):
        assert grid.comm is tp.domain_comm
    assert tp.wfs.kd.comm is tp.kpt_comm and tp.extended_calc.wfs.kd.comm is tp.kpt_comm
    assert tp.extended_calc.wfs.gd is gd1 and tp.wfs.gd is gd
    ham, density = tp.extended_calc.hamiltonian, tp.density
    ns = tp.nspins
    assert density.nt_sG.shape == (ns,) + tuple(gd1.n_c)
    for a in (density.nt_sg, ham.vt_sg):
        assert a.shape == (ns,) + tuple(tp.finegd1.n_c)
    for a in (density.rhot_g, ham.vHt_g, ham.vbar_g):
        assert a.shape == tuple(tp.finegd1.n_c)
    assert ham.vt_sG.shape == (ns,) + tuple(gd1.n_c) and not ham.vbar_g.any()
    assert tp.fixed is False
    assert tp.wfs.dtype is tp.model.dtype and tp.wfs.basis_functions.Mmax == tp.nbmol
    assert tp.extended_calc.wfs.basis_functions.Mmax == tp.nbmol + sum(tp.nblead)
    assert [(k.s, k.q) for k in tp.wfs.kpt_u] == [(n // tp.my_npk, n % tp.my_npk) for n in range(len(tp.my_ks_map))]


@pytest.mark.parametrize("name", ["molecule", "gold chain"])
def test_extended_grid_is_the_device_plus_buffer_planes(name):
    tp = Transport(MODELS[name](), txt=None)
    dev = tp.wfs.basis_functions
    ext = tp.extended_calc.wfs.basis_functions
    b0 = tp.bnc[0]
    h = tp.gd.h_cv[2, 2]
    nb = tp.nbmol
    shift = ext.pos_av[ext.atom_M[:nb]] - dev.pos_av[dev.atom_M]
    assert np.allclose(shift, [0, 0, b0 * h])
    # A buffer orbital sits one principal layer beyond the device's outermost layer.
    for i, sign in ((0, -1), (1, 1)):
        outer = tp.model.ll_index[i][-1]
        L = tp.model.geometry.layer_lengths[i] / Bohr
        buffers = ext.pos_av[ext.atom_M[tp.ex_index[i]]]
        assert np.allclose(buffers, ext.pos_av[ext.atom_M[outer]] + [0, 0, sign * L])
    # The density of a central orbital (whose Gaussian lies inside the device) on the
    # device grid is the extended grid's between the buffer planes.
    M = np.zeros((nb, nb))
    central = tp.model.ll_index[0][0]
    inner = central[len(central) // 2]
    M[inner, inner] = 1.0
    on_device, on_extended = tp.gd.zeros(), tp.gd1.zeros()
    dev.construct_density(M, on_device)
    Mx = np.zeros((ext.Mmax, ext.Mmax))
    Mx[:nb, :nb] = M
    ext.construct_density(Mx, on_extended)
    assert on_device.max() > 0.01
    assert np.allclose(on_extended[..., b0:b0 + tp.gd.N_c[2]], on_device, atol=1e-12)
    assert np.abs(on_extended[..., :b0]).max() < 1e-12


def test_a_model_without_positions_lays_its_orbitals_and_grids_by_its_layers():
    # A strip's columns, whatever their width: one plane per column 2 Angstrom apart, and
    # grids as long as the columns are many, not as the orbitals are.
    import models

    lengths = []
    for width in (3, 6):
        dev = models.one_central_block(models.strip_device(width, 4, clean_ends=1))
        tp = Transport(TBModel.from_device(dev), txt=None)
        z = tp.model.geometry.orbital_positions[:, 2]
        central = dev.central_index
        columns = ([dev.ll_index[0][1]] + [central[c * width:(c + 1) * width] for c in range(len(central) // width)]
                   + [dev.ll_index[1][1]])
        assert all(np.ptp(z[c]) == 0 for c in columns)
        np.testing.assert_allclose(np.diff([z[c[0]] for c in columns]), 2.0, rtol=0, atol=1e-12)
        lengths.append(tp.gd1.N_c[2])
        assert np.all(np.isfinite(tp.density.nt_sG))
    assert lengths[0] == lengths[1]


def test_density_and_total_charge_follow_the_grid_overlap(tp):
    ext = tp.extended_calc.wfs.basis_functions
    S_grid = ext.overlap()
    S_ref = reference_overlap(ext, tp.gd1)
    assert np.abs(S_grid - S_ref).max() < 1e-6
    # a Gram matrix (the orbitals of one layer of a model without positions coincide)
    assert np.allclose(S_grid, S_grid.T) and np.linalg.eigvalsh(S_grid).min() > -1e-12
    electrons = np.zeros(tp.nspins)
    for n, (s, k) in enumerate(tp.my_ks_map):
        D = tp.hsd.D[n // tp.my_npk][n % tp.my_npk].recover(True)
        electrons[s] += 2 / tp.nspins * np.trace(D @ S_ref).real / tp.npk
    d = tp.density
    assert np.allclose(tp.gd1.integrate(d.nt_sG), electrons, atol=1e-6)
    assert np.allclose(tp.finegd1.integrate(d.nt_sg), electrons, atol=1e-6)
    valence = sum(s.Nv for s in tp.extended_calc.hamiltonian.setups)
    assert tp.finegd1.integrate(d.rhot_g) == pytest.approx(electrons.sum() - valence, abs=1e-6)


def test_hartree_potential_is_the_operators_inverse(tp):
    ham, rhot = tp.extended_calc.hamiltonian, tp.density.rhot_g
    back = tp.finegd1.zeros()
    ham.poisson.operators[0].apply(ham.vHt_g, back)
    assert np.abs(back - (rhot - rhot.mean())).max() < 1e-8
    assert ham.poisson.nn == 3


def test_poissonsolver_keyword_is_the_extended_solver():
    solver = PoissonSolver(nn=2, relax="GS")
    tp = Transport(TBModel.from_device(uniform_chain()), txt=None, poissonsolver=solver)
    ham = tp.extended_calc.hamiltonian
    assert ham.poisson is solver and solver.gd is tp.finegd1
    back = tp.finegd1.zeros()
    solver.operators[0].apply(ham.vHt_g, back)
    assert np.abs(back - (tp.density.rhot_g - tp.density.rhot_g.mean())).max() < 1e-8


def test_effective_potential_adds_the_bias_along_z():
    tp = Transport(gold_chain(), txt=None)
    tp.set_bias([0.3, -0.1])
    tp.update_density()
    ham = tp.extended_calc.hamiltonian
    phi = ham.vt_sg[0] - ham.vHt_g
    b0, b1 = 2 * tp.bnc[0], 2 * tp.bnc[1]
    # Buffer layers and the leads' device layers hold the lead's bias; phi varies along z only.
    assert np.allclose(phi[..., :b0], 0.3 / Hartree) and np.allclose(phi[..., -b1:], -0.1 / Hartree)
    assert np.allclose(phi, phi[:1, :1, :])
    assert np.all(np.diff(phi[0, 0]) <= 1e-15)      # a monotonic ramp between the leads
    # Coarse point i is fine point 2i.
    assert np.allclose(ham.vt_sG, ham.vt_sg[:, ::2, ::2, ::2], atol=1e-15)


GRIDS = [("density", "nt_sg"), ("density", "nt_sG"), ("density", "rhot_g"),
         ("hamiltonian", "vHt_g"), ("hamiltonian", "vt_sg"), ("hamiltonian", "vt_sG")]


def holder(tp, name):
    return tp.density if name == "density" else tp.extended_calc.hamiltonian


def test_grids_refilled_in_place_hold_the_new_density_alone():
    before = Transport(gold_chain(), txt=None, bias=[0.4, -0.4])
    grids = [getattr(holder(before, h), name) for h, name in GRIDS]
    for a in grids:  # what was written in place goes with the next update
        a[...] = 7.0
    before.set_bias([0.1, -0.2])
    fresh = Transport(gold_chain(), txt=None, bias=[0.1, -0.2])
    for (h, name), old in zip(GRIDS, grids):
        assert getattr(holder(before, h), name) is old, name
        np.testing.assert_allclose(old, getattr(holder(fresh, h), name), rtol=0, atol=1e-12, err_msg=name)


def test_writes_in_place_stay_until_the_next_update_and_reads_do_no_work(monkeypatch, tmp_path):
    from kovra.dft.lcao import GaussianBasisFunctions
    from kovra.transport import grid_side

    monkeypatch.chdir(tmp_path)
    tp = Transport(gold_chain(), txt=None, bias=[0.4, -0.4])
    density, ham = tp.density, tp.extended_calc.hamiltonian
    held = {name: getattr(holder(tp, h), name) for h, name in GRIDS}
    updated = {name: a.copy() for name, a in held.items()}
    work = []
    with monkeypatch.context() as patch:
        for owner, name in ((grid_side, "_update"), (GaussianBasisFunctions, "construct_density"),
                            (PoissonSolver, "solve")):
            patch.setattr(owner, name, lambda *a, _f=getattr(owner, name), _n=name, **k: (work.append(_n),
                                                                                           _f(*a, **k))[1])
        # a profile read plane by plane, as a script reads it: no update, no Gaussians, no
        # solve, and no array of a plane's size made
        tracemalloc.start()
        try:
            for z in range(held["rhot_g"].shape[2]):
                density.rhot_g[:, :, z].sum(), ham.vt_sg[0][:, :, z].sum()
            made = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert work == [] and made < held["rhot_g"][:, :, 0].nbytes
        for h, name in GRIDS:
            assert getattr(holder(tp, h), name) is held[name]
        # A write in place into one grid stays, and moves no other.
        ham.vt_sg[0][...] += 0.01
        density.rhot_g[...] = 0.5
        density.nt_sg[...] = 0.0
        ham.vHt_g[...] += 1.0
        np.testing.assert_array_equal(ham.vt_sg, updated["vt_sg"] + 0.01)
        assert np.all(density.rhot_g == 0.5) and not density.nt_sg.any()
        np.testing.assert_array_equal(ham.vHt_g, updated["vHt_g"] + 1.0)
        assert work == []
    # and the step's record reads what is held
    tp.initialize_analysis()
    tp.inspector.save_ele_step(tp)
    record = tp.inspector.data
    np.testing.assert_allclose(record["ele_0_vtg"][0], Hartree * (updated["vt_sg"][0] + 0.01).mean(axis=(0, 1)),
                               rtol=1e-13)
    np.testing.assert_allclose(record["ele_0_rho"], 0.5, rtol=1e-13)


def test_between_steps_only_the_grids_the_records_read_are_held():
    # The step records read nt_sg, rhot_g, vHt_g, vt_sg and vbar_g (zero, never written)
    # of the fine grid; no other array of half its size or more (an ion density, the
    # Poisson solver's transform or kernel) stays after an update.
    tp = Transport(gold_chain(), txt=None)
    density, ham = tp.density, tp.extended_calc.hamiltonian
    read = {id(a) for a in (density.nt_sg, density.rhot_g, ham.vHt_g, ham.vt_sg, ham.vbar_g)}
    half = 4 * int(np.prod(tp.finegd1.N_c))
    held, seen = set(), set()

    def walk(obj):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        if isinstance(obj, np.ndarray):
            if obj.nbytes >= half:
                held.add(id(obj))
        elif isinstance(obj, dict):
            for v in obj.values():
                walk(v)
        elif isinstance(obj, (list, tuple)):
            for v in obj:
                walk(v)
        elif hasattr(obj, "__dict__") and not isinstance(obj, type):
            walk(vars(obj))

    walk(tp)
    assert held == read


def test_the_grid_update_writes_the_progress_line(monkeypatch):
    import io
    import re

    from kovra.transport import _log

    monkeypatch.setattr(_log, "PROGRESS_INTERVAL", 0.0)  # a line at every step
    log = io.StringIO()
    tp = Transport(gold_chain(), txt=log)
    tp.density.nt_sg
    lines = log.getvalue().splitlines()
    grid = [re.fullmatch(r"grid side, densities and potentials: (\d)/4 steps, [.\d]+ s", line)
            for line in lines if line.startswith("grid side, densities")]
    done = [int(m.group(1)) for m in grid]
    assert done == sorted(done) and done[0] == 0 and done[-1] == 4
    assert any(re.fullmatch(r"density matrix, Green's functions: \d+/\d+ energies, [.\d]+ s", line)
               for line in lines)


@pytest.mark.parametrize("part", [None, 5])
def test_atomic_blocks_are_the_packed_onsite_matrices(part, monkeypatch):
    from kovra.transport import grid_side

    if part is not None:  # a long device's entries looked at a few at a time
        monkeypatch.setattr(grid_side._OnSiteBlocks, "_PART", part)
    tp = Transport(two_orbital_atoms(), txt=None)
    D = tp.hsd.D[0][0].recover(True)
    H = tp.hsd.H[0][0].recover(True)
    atom_M = tp.extended_calc.wfs.basis_functions.atom_M
    natoms = len(tp.extended_calc.hamiltonian.setups)
    assert natoms == 5 and sorted(tp.extended_D_asp) == list(range(natoms))
    assert sorted(tp.extended_calc.hamiltonian.dH_asp) == list(range(natoms))
    for a in range(natoms):
        M = np.flatnonzero(atom_M == a)
        assert np.allclose(unpack(tp.extended_D_asp[a][0]), D[np.ix_(M, M)])
        assert np.allclose(unpack(tp.extended_calc.hamiltonian.dH_asp[a][0]), H[np.ix_(M, M)] / Hartree)


def test_lead_calculators_carry_the_bulk_density(tp):
    for i, calc in enumerate(tp.lead_calculators):
        m = tp.nblead[i]
        assert calc.wfs.setups.nao == m and calc.wfs.nspins == tp.nspins
        assert calc.get_fermi_level() == tp.lead_fermi[i]
        assert np.array_equal(calc.gd.N_c, [tp.gd.N_c[0], tp.gd.N_c[1], tp.bnc[i]])
        assert np.array_equal(calc.finegd.N_c, 2 * calc.gd.N_c)
        assert calc.gd.cell_cv[2, 2] == pytest.approx(tp.model.geometry.layer_lengths[i] / Bohr)
        assert calc.wfs.kd.bzk_kc.shape == (tp.npk, 3) and calc.wfs.kd.comm is tp.kpt_comm
        basis = calc.wfs.basis_functions
        L = calc.gd.cell_cv[2, 2]
        outward = -L if i == 0 else L
        S00 = reference_overlap(basis, calc.gd, images=(0,))
        S01 = np.array([[gaussian_overlap(basis.pos_av[basis.atom_M[a]], basis.pos_av[basis.atom_M[b]]
                                          + [0, 0, outward], basis.width_a[basis.atom_M[a]],
                                          basis.width_a[basis.atom_M[b]], basis.axis_M[a], basis.axis_M[b])
                         for b in range(m)] for a in range(m)])
        electrons = np.zeros(tp.nspins)
        for n, (s, k) in enumerate(tp.my_ks_map):
            sl, ql = n // tp.my_npk, n % tp.my_npk
            d00 = tp.lead_hsd[i].D[sl][ql].recover()
            d01 = tp.lead_couple_hsd[i].D[sl][ql].recover()
            trace = np.trace(d00 @ S00 + d01 @ S01.T + d01.conj().T @ S01).real
            electrons[s] += 2 / tp.nspins * trace / tp.npk
        density, ham = calc.density, calc.hamiltonian
        assert np.allclose(calc.gd.integrate(density.nt_sG), electrons, atol=1e-6)
        assert np.allclose(calc.finegd.integrate(density.nt_sg), electrons, atol=1e-6)
        valence = sum(s.Nv for s in calc.wfs.setups)
        assert calc.finegd.integrate(density.rhot_g) == pytest.approx(electrons.sum() - valence, abs=1e-6)
        back = calc.finegd.zeros()
        ham.poisson.operators[0].apply(ham.vHt_g, back)
        assert np.abs(back - (density.rhot_g - density.rhot_g.mean())).max() < 1e-8
        assert np.array_equal(ham.vt_sg[0], ham.vHt_g) and np.array_equal(ham.vt_sG[0], ham.vHt_g[::2, ::2, ::2])
        for a in range(len(calc.wfs.setups)):
            M = np.ix_(*[np.flatnonzero(basis.atom_M == a)] * 2)
            for n, (s, k) in enumerate(tp.my_ks_map):
                sl, ql = n // tp.my_npk, n % tp.my_npk
                expected = tp.lead_hsd[i].D[sl][ql].recover()[M]
                assert np.allclose(unpack(density.D_asp[a][s]), expected)
                assert np.allclose(unpack(ham.dH_asp[a][s]), tp.lead_hsd[i].H[sl][ql].recover()[M] / Hartree)


@pytest.mark.parametrize("gpts", [(16, 16), (16, 16, 0), (16, 16, 2.5), "abc", (16, 16, -8)])
def test_bad_gpts_raise_value_error(gpts):
    with pytest.raises(ValueError, match="gpts"):
        Transport(TBModel.from_device(uniform_chain()), txt=None, gpts=gpts)


def test_gpts_set_the_point_counts():
    tp = Transport(gold_chain(), txt=None, gpts=(20, 20, 60))
    assert tuple(tp.gd.N_c) == (20, 20, 60)
    assert tp.bnc == [20, 20]                       # 2 of 6 atoms: a third of 60 planes
    assert tuple(tp.gd1.N_c) == (20, 20, 100)


def grid_digest(tp):
    """Whole grids of the extended calculation and of the lead calculations (collective).

    The device's density matrix is first set to a fixed matrix per spin: the contour is
    refined per k-point group, so the integrated one agrees between layouts only to
    the contour's tolerance.
    """
    from kovra.transport import grid_side

    nb = tp.nbmol
    for n, (s, k) in enumerate(tp.my_ks_map):
        a = np.random.default_rng(int(s)).normal(size=(nb, nb))
        tp.hsd.reset(n // tp.my_npk, n % tp.my_npk, 0.1 * (a + a.T) + 0.5 * np.eye(nb), "D")
    grid_side.update(tp)
    out = [tp.gd1.collect(tp.density.nt_sG, broadcast=True),
           tp.finegd1.collect(tp.density.rhot_g, broadcast=True),
           tp.finegd1.collect(tp.extended_calc.hamiltonian.vt_sg, broadcast=True)]
    for c in tp.lead_calculators:
        out += [c.gd.collect(c.density.nt_sG, broadcast=True), c.finegd.collect(c.hamiltonian.vHt_g, broadcast=True)]
    return out


@pytest.mark.mpi
@pytest.mark.parametrize("kpt_parallel", [1, 2])
def test_split_processes_give_the_serial_grids(kpt_parallel, tmp_path):
    reference = tmp_path / "serial.npz"
    np.savez(reference, *grid_digest(Transport(spin_chain(), txt=None)))
    out = run_mpi(f"""
        import sys
        sys.path[:0] = [{str(HERE)!r}]
        import numpy as np
        from kovra.mpi import world
        from kovra.transport.calculator import Transport
        from test_grid_side import spin_chain, grid_digest
        tp = Transport(spin_chain(), txt=None, kpt_parallel={kpt_parallel})
        assert (tp.kpt_comm.size, tp.domain_comm.size) == ({kpt_parallel}, {2 // kpt_parallel})
        assert tp.wfs.kd.comm is tp.kpt_comm and tp.extended_calc.wfs.kd.comm is tp.kpt_comm
        grids = [tp.gd, tp.finegd, tp.gd1, tp.finegd1] + [c.gd for c in tp.lead_calculators]
        assert all(g.comm is tp.domain_comm for g in grids)
        if world.rank == 0:
            assert tp.kpt_comm.rank == 0 and tp.domain_comm.rank == 0 and tp.gd.comm.rank == 0
        reference = np.load({str(reference)!r})
        for n, got in enumerate(grid_digest(tp)):
            assert np.allclose(got, reference["arr_%d" % n], atol=1e-12), n
        print("rank", world.rank, "ok")
    """, nprocs=2)
    assert "rank 0 ok" in out and "rank 1 ok" in out


@pytest.mark.mpi
def test_bad_gpts_raise_on_every_process():
    out = run_mpi("""
        import sys
        sys.path[:0] = [%r]
        from kovra.mpi import world
        from kovra.transport.calculator import Transport
        from kovra.transport.tbmodel import TBModel
        from models import uniform_chain
        try:
            Transport(TBModel.from_device(uniform_chain()), txt=None, gpts=(8, 8))
        except ValueError as e:
            print("rank", world.rank, "ValueError", e)
    """ % str(HERE.parent), nprocs=2)
    assert "rank 0 ValueError" in out and "rank 1 ValueError" in out


LEAD_KEYS = ["bzk_kc", "ibzk_kc", "ibzk_qc", "cell_cv", "parsize_c", "pbc_c", "N_c", "nao", "fine_N_c", "nspins",
             "fermi", "vt_sG", "nt_sG", "vt_sg", "nt_sg", "vHt_g", "rhot_g", "D_asp", "dH_asp"]


def check_lead_files(tp):
    """Read both lead files back (any process) and compare them with the lead calculations."""
    from kovra.transport.io import Transport_IO

    reader = Transport_IO(tp.kpt_comm, tp.domain_comm)
    for i, calc in enumerate(tp.lead_calculators):
        record = reader.read_data(filename=f"Lead_{i}", option="Lead")
        assert list(record) == LEAD_KEYS
        assert np.array_equal(record["N_c"], calc.gd.N_c) and np.array_equal(record["fine_N_c"], 2 * calc.gd.N_c)
        assert record["N_c"][2] == tp.bnc[i] and record["nao"] == tp.nblead[i]
        assert record["fermi"] == tp.lead_fermi[i] and record["nspins"] == tp.nspins
        assert np.allclose(record["cell_cv"], calc.gd.cell_cv)
        for key, gd, a in (("nt_sG", calc.gd, calc.density.nt_sG), ("vt_sg", calc.finegd, calc.hamiltonian.vt_sg),
                           ("rhot_g", calc.finegd, calc.density.rhot_g), ("vHt_g", calc.finegd, calc.hamiltonian.vHt_g)):
            assert np.allclose(record[key], gd.collect(a, broadcast=True), atol=1e-14), key
        natoms = len(calc.wfs.setups)
        assert len(record["D_asp"]) == len(record["dH_asp"]) == natoms
        mine = calc.density.atom_partition.my_indices
        for a in mine:
            assert np.array_equal(record["D_asp"][a], calc.density.D_asp[a])
            assert np.array_equal(record["dH_asp"][a], calc.hamiltonian.dH_asp[a])


def test_lead_files_hold_the_lead_calculations(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tp = Transport(two_orbital_atoms(), txt=None)
    tp.write_lead_files()
    assert sorted(p.name for p in (tmp_path / "temperary_data").iterdir()) == ["Lead_0", "Lead_1"]
    check_lead_files(tp)


@pytest.mark.mpi
@pytest.mark.parametrize("kpt_parallel", [1, 2])
def test_lead_files_from_split_processes(kpt_parallel, tmp_path):
    run_mpi(f"""
        import sys
        sys.path[:0] = [{str(HERE)!r}, {str(HERE.parent)!r}]
        from kovra.transport.calculator import Transport
        from test_grid_side import spin_chain, check_lead_files
        tp = Transport(spin_chain(), txt=None, kpt_parallel={kpt_parallel})
        tp.write_lead_files()
        check_lead_files(tp)
    """, nprocs=2, cwd=tmp_path)


def test_attached_surroundings_are_reset_before_the_hamiltonian_update():
    tp = Transport(TBModel.from_device(uniform_chain()), txt=None)
    ham = tp.extended_calc.hamiltonian
    seen = []

    class Recorder:
        def reset_bias(self, calc):
            seen.append((calc is tp, ham.vt_sg is None, ham.vt_sG is None))

    tp.surround = Recorder()
    tp.update_density()
    assert seen == []                                 # refilled when read
    vt = ham.vt_sg
    assert seen == [(True, True, True)]               # a fresh holder, before its first update
    assert vt is not None and ham.vt_sG is not None and len(seen) == 1
    tp.update_density()
    assert ham.vt_sg is vt and len(seen) == 2         # refilled in place
