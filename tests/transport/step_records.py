"""Step records made by hand for the exchange-file tests.

Known whole arrays of one bias step are split over a grid of k-point ranks by domain
ranks as the bias-step recording splits them: the k-point ranks hold consecutive runs
of the spin-major (spin, k-point) pairs, the domain ranks contiguous shares of the plot
energies and of each pair's contour-path energies (np.array_split) and their own grid
domains. `expected_step_file` is what the merge must write, computed from the whole
arrays and the records, and `reassemble` joins pieces by the reader's rule (domain ranks
along the last axis, k-point ranks stacked, the dimension tuple read row-major).
"""
import numpy as np

NB, NBEXT, NLP, NF, NSCAT, MAXN = 3, 5, 2, 2, 2, 4
PROFILES = ("vt", "vtx", "vty", "nt", "ntx", "nty")
SYSTEM = ("lead_fermi", "bias", "gate", "charge", "magmom", "local_magmom", "contour", "force")
KT = 0.025


class Whole:
    """Whole-system arrays of one bias step (seeded)."""

    def __init__(self, ns, npk, ne, seed=7, nb=NB):
        rng = np.random.default_rng(seed)
        self.ns, self.npk, self.ne, self.nb = ns, npk, ne, nb
        self.energies = np.linspace(-2.0, 2.0, ne) + 1e-3j
        self.arrays = {name: rng.random((ns, npk, n, ne)) for name, n in
                       (("tc", NLP), ("dos", nb), ("all_dos", nb), ("occupied_dos", nb), ("unoccupied_dos", nb),
                        ("PIDOS", NSCAT), ("PIODOS", NSCAT), ("PIUODOS", NSCAT))}
        self.fc = {"PIC": rng.random((ns, npk, NF, NLP)) + 1j * rng.random((ns, npk, NF, NLP)),
                   "PIDC": rng.random((ns, npk, NF, NLP))}
        self.sc_current = rng.random((ns, npk, NLP))
        self.charge_k = rng.random((ns, npk, NBEXT))
        self.paths = {member: [[rng.random(2 + (s + q) % 3) + 1j for q in range(npk)] for s in range(ns)]
                      for member in ("eq", "ne", "loc")}
        self.realspace_dos = rng.random((1, ns, 2, 2, 3))

    def charge(self):
        """[ns, NBEXT] summed over every k-point: what a one-process run stores."""
        return self.charge_k.sum(axis=1)

    def contour(self):
        return {m: {f"{s}{q}": self.paths[m][s][q] for s in range(self.ns) for q in range(self.npk)}
                for m in self.paths}


def pairs_of(whole, kpt_size, k):
    """Spins and k-points of k-point rank k: a rectangular block of the spin-major pairs."""
    pairs = [(s, q) for s in range(whole.ns) for q in range(whole.npk)]
    n = len(pairs) // kpt_size
    mine = pairs[k * n:(k + 1) * n]
    spins, kpts = sorted({s for s, _ in mine}), sorted({q for _, q in mine})
    assert len(pairs) % kpt_size == 0 and len(mine) == len(spins) * len(kpts), "not a rectangular share"
    return mine, spins, kpts


def record(whole, layout, k, d, options):
    """The step record of the process of k-point rank k and domain rank d.

    options: subset of {"tc", "all_dos", "fc", "debug", "sc", "realspace_dos",
    "contour", "force", "plot_info"}.
    """
    kpt_size, domain_size = layout
    mine, spins, kpts = pairs_of(whole, kpt_size, k)
    block = np.ix_(spins, kpts)
    energies = np.array_split(np.arange(whole.ne), domain_size)[d]
    rng = np.random.default_rng([k, d, 11])
    data = {"ele_0_vt": rng.random(3), "lead_pairs": np.array([[0, 1], [1, 0]])}
    if "tc" in options:
        data["tc"] = whole.arrays["tc"][block][..., energies]
        data["dos"] = whole.arrays["dos"][block][..., energies]
        data["current"] = np.array([k + 1j * d, 0.5])
    if "all_dos" in options:
        for name in ("all_dos", "occupied_dos", "unoccupied_dos"):
            data[name] = whole.arrays[name][block][..., energies]
    if "realspace_dos" in options:
        data["realspace_dos"] = whole.realspace_dos
    # Grid profiles of this process's domain, one per spin along the first axis.
    for name in PROFILES:
        shape = (whole.ns, 4) if name in ("vt", "nt") else (whole.ns, 3, 4)
        data[name] = rng.random(shape)
    data.update(lead_fermi=np.array([0.1, -0.1]), bias=np.array([0.1, -0.1]), gate=np.array(0.0),
                charge=whole.charge_k[block].sum(axis=1), magmom=np.array(0.0), local_magmom=np.zeros(3))
    # The path energies of each pair are spread over the domain ranks like the plot energies.
    data["contour"] = ({m: {f"{s}{q}": np.array_split(whole.paths[m][s][q], domain_size)[d] for s, q in mine}
                        for m in whole.paths} if "contour" in options else None)
    data["force"] = np.arange(9.0).reshape(3, 3) if "force" in options else None
    data.update(kpt_rank=k, kpt_size=kpt_size, domain_rank=d, domain_parpos=np.array([d, 0, 0]),
                domain_parsize=np.array([domain_size, 1, 1]),
                transmission_dimension=(whole.ns, whole.npk, NLP, whole.ne),
                dos_dimension=(whole.ns, whole.npk, whole.nb, whole.ne))
    if "plot_info" in options:
        data["plot_info"] = (whole.energies, whole.energies[energies], KT)
    if "fc" in options:
        data["PIC"] = whole.fc["PIC"][block]  # summed over the energy communicator: alike on every domain rank
        data["PIDC"] = whole.fc["PIDC"][block]
        data["PIC_dimension"] = (whole.ns, whole.npk, NF, NLP)
        data["EPIC_dimension"] = (whole.ns, whole.npk, NF, NLP, MAXN)
        if "debug" in options:
            for name in ("EPIC", "EEP", "EGAMMA"):
                data[name] = rng.random((len(spins), len(kpts), NF, NLP, MAXN))
    if "sc" in options:
        data["PIC"] = whole.sc_current[block]
        for name in ("PIDOS", "PIODOS", "PIUODOS"):
            data[name] = whole.arrays[name][block][..., energies]
        data["PIC_dimension"] = (whole.ns, whole.npk, NLP)
        data["PIDOS_dimension"] = (whole.ns, whole.npk, whole.ne)
    data["my_special"] = "not carried"
    return data


PIECES = ("tc", "dos", "current", "all_dos", "occupied_dos", "unoccupied_dos",
          "PIC", "PIDC", "EPIC", "EEP", "EGAMMA", "PIDOS", "PIODOS", "PIUODOS")


def expected_step_file(whole, layout, options):
    """The step file's entries: every process's pieces, and the whole-system entries."""
    kpt_size, domain_size = layout
    out = {}
    for k in range(kpt_size):
        for d in range(domain_size):
            rec = record(whole, layout, k, d, options)
            out[f"K_{k}D_{d}_parpos"] = rec["domain_parpos"]
            for name in PIECES:
                if name in rec:
                    out[f"K_{k}D_{d}_{name}"] = rec[name]
            if k == 0:
                for name in PROFILES:
                    out[f"K_0D_{d}_{name}"] = rec[name]
    first = record(whole, layout, 0, 0, options)
    for name in SYSTEM + ("domain_parsize", "kpt_size", "transmission_dimension", "dos_dimension",
                          "realspace_dos", "PIC_dimension", "EPIC_dimension", "PIDOS_dimension", "plot_info"):
        if name in first:
            out[name] = first[name]
    out["newform"] = True
    out["charge"] = whole.charge()
    out["contour"] = whole.contour() if "contour" in options else None
    return out


def reassemble(step, name, dimension):
    """The whole array of a piece name by the reader's rule."""
    stacked = []
    for k in range(step["kpt_size"]):
        parts = [step[f"K_{k}D_{d}_{name}"] for d in range(int(np.prod(step["domain_parsize"])))]
        stacked.append(np.concatenate(parts, axis=-1))
    return np.array(stacked).reshape(dimension)


def assert_same(got, expected, path="step file"):
    """Equal structure, types and values (the summed charge to rounding)."""
    if isinstance(expected, dict):
        assert isinstance(got, dict) and set(got) == set(expected), \
            f"{path}: keys differ: extra {sorted(set(got) - set(expected))}, missing {sorted(set(expected) - set(got))}"
        for key in expected:
            assert_same(got[key], expected[key], f"{path}[{key!r}]")
    elif isinstance(expected, (tuple, list)):
        assert type(got) is type(expected) and len(got) == len(expected), path
        for i, (g, e) in enumerate(zip(got, expected)):
            assert_same(g, e, f"{path}[{i}]")
    elif isinstance(expected, np.ndarray):
        assert isinstance(got, np.ndarray) and (got.dtype, got.shape) == (expected.dtype, expected.shape), path
        if path.endswith("['charge']"):
            np.testing.assert_allclose(got, expected, rtol=1e-13, err_msg=path)
        else:
            assert np.array_equal(got, expected), path
    else:
        assert type(got) is type(expected) and got == expected, path


class Recorder:
    """Holds a step record as the analysis object does (`data`)."""

    def __init__(self, data):
        self.data = data


def grid_comms(kpt_size, domain_size):
    """k-point and domain communicators tiling the world: world rank r is k-point rank
    r // domain_size and domain rank r % domain_size."""
    from kovra.mpi import serial_comm, world
    assert kpt_size * domain_size == world.size
    if world.size == 1:
        return serial_comm, serial_comm
    k, d = divmod(world.rank, domain_size)
    kpt_comm = world.new_communicator([q * domain_size + d for q in range(kpt_size)])
    domain_comm = world.new_communicator([k * domain_size + e for e in range(domain_size)])
    return kpt_comm, domain_comm


# Runs of the merge: records of each option set, merged as bias steps 0, 1, ...
OPTION_SETS = [
    {"tc", "all_dos", "fc", "debug", "realspace_dos", "contour", "force", "plot_info"},
    {"tc", "sc", "contour", "plot_info"},
    {"plot_info"},  # analysis list without "tc" or "all_dos", no photocurrent, analysis mode
]


def merge_runs(layout, dims):
    """On every process: merge one bias step per option set and check each step file on
    world rank 0 against the whole arrays. Returns the checked file names (rank 0)."""
    import os
    import pickle

    from kovra.mpi import raise_if_any, world
    from kovra.transport.io import Transport_IO

    kpt_comm, domain_comm = grid_comms(*layout)
    k, d = kpt_comm.rank, domain_comm.rank
    tio = Transport_IO(kpt_comm, domain_comm)
    def files():
        return sorted(os.path.relpath(os.path.join(r, f), "temperary_data")
                      for r, _, fs in os.walk("temperary_data") for f in fs)

    stale = ["old/KC_9_DC_0AD_bias_12", "KC_0_DC_0AD_bias_99"]  # of earlier steps and runs: deleted
    if world.rank == 0:
        os.makedirs("analysis_data/ionic_step_0", exist_ok=True)
        os.makedirs("temperary_data/old", exist_ok=True)
        kept = ["Lead_0", "Lead_AD1", "notes_AD.txt", "old/KC_0_DC_0AD_bias_1.bak", ".KC_0_DC_0AD_bias_1.swp"]
        for name in kept + stale:
            if not os.path.exists(f"temperary_data/{name}"):
                with open(f"temperary_data/{name}", "wb") as f:
                    pickle.dump({"kept": name}, f, protocol=2)
        kept = [name for name in files() if name not in stale]
    world.barrier()
    checked = []
    for step, options in enumerate(OPTION_SETS):
        whole = Whole(*dims)
        analysis_mode = "tc" not in options
        tio.save_data(Recorder(record(whole, layout, k, d, options)), bias_step=step)
        tio.arrange_analysis_data(step, 0, analysis_mode)
        error = None
        if world.rank == 0:
            try:
                name = f"analysis_data/ionic_step_0/{'abias' if analysis_mode else 'bias'}_step_{step}"
                with open(name, "rb") as f:
                    step_file = pickle.load(f)
                assert_same(step_file, expected_step_file(whole, layout, options))
                for piece, dimension in (("tc", "transmission_dimension"), ("dos", "dos_dimension"),
                                         ("all_dos", "dos_dimension"), ("PIDOS", None)):
                    if f"K_0D_0_{piece}" in step_file:
                        shape = step_file[dimension] if dimension else whole.arrays[piece].shape
                        assert np.array_equal(reassemble(step_file, piece, shape), whole.arrays[piece]), piece
                assert files() == kept, files()
                checked.append(name)
            except Exception as exc:
                error = exc
        raise_if_any(error, world)
    return checked
