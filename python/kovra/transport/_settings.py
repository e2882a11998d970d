"""The model calculator's settings and model as given: keywords and values checked before
anything is built, the messages that name the closest accepted name, and the agreement
of the settings and the model over the processes.
"""
import copy
import dataclasses
import difflib
import numbers

import numpy as np
from ase.units import Hartree

from kovra import mpi
from kovra.dft.occupations import FermiDirac

# Keywords of the DFT calculator that the model takes.
DFT_KEYWORDS = ("gpts", "xc", "basis", "kpts", "occupations", "poissonsolver", "mixer", "guess_steps",
                "pl_atoms", "pl_cells", "pl_kpts", "alpha", "edge_atoms", "mol_atoms")
MODEL_KEYWORDS = ("lead_fermi", "bias", "gate", "kt", "kpt_parallel", "contour", "txt",
                  "analysis_parameters", "analysis_mode", "analysis_data_list")
# Keywords of the transport set-up, not of a DFT calculation: kept out of nlv_kwargs.
TRANSPORT_ONLY = ("pl_atoms", "pl_cells", "mol_atoms", "edge_atoms", "guess_steps", "pl_kpts", "alpha")
# DFT keywords that mean nothing to the model and only reach nlv_kwargs.
_IGNORED = ("xc", "mixer", "guess_steps", "alpha", "edge_atoms", "basis")

# Settings of kovra.transport.contour.Contour that the calculator does not set itself.
CONTOUR_KEYWORDS = ("maxdepth", "neint", "plot_eta", "neintstep", "eqinttol", "eta", "min_energy",
                    "plot_energy_range", "plot_energy_point_num")
# The analysis parameters the analysis object takes (the keys of its
# set_default_analysis_parameters()).
ANALYSIS_PARAMETERS = ("energies", "lead_pairs", "dos_project_atoms", "project_molecular_levels",
                       "project_equal_atoms", "isolate_atoms", "dos_project_orbital", "trans_project_orbital",
                       "eig_trans_channel_energies", "eig_trans_channel_num", "dos_realspace_energies")


def _edits(a, b):
    """Edits (insertions, deletions, substitutions, swaps of neighbours) from a to b."""
    d = [[i + j if i * j == 0 else 0 for j in range(len(b) + 1)] for i in range(len(a) + 1)]
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1]))
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                d[i][j] = min(d[i][j], d[i - 2][j - 2] + 1)
    return d[-1][-1]


def closest(name, accepted):
    """" (did you mean 'x'?)" for the accepted name closest to `name`, else "".

    A name that differs only in case wins; then the fewest typing edits (a swap of two
    neighbouring letters is one: 'bais' is 'bias', not 'basis'), the nearest length and
    difflib's similarity; a name more than a third edits is no match."""
    name, accepted = str(name), [str(a) for a in accepted]
    folded = [a for a in accepted if a.lower() == name.lower()]
    if folded:
        return f" (did you mean {folded[0]!r}?)"
    low = name.lower()

    def rank(a):
        return (_edits(low, a.lower()), abs(len(a) - len(name)),
                -difflib.SequenceMatcher(None, low, a.lower()).ratio())

    near = [a for a in accepted if _edits(low, a.lower()) <= max(1, len(name) // 3)]
    near += [a for a in difflib.get_close_matches(name, accepted, n=3) if a not in near]
    return f" (did you mean {min(near, key=rank)!r}?)" if near else ""


def unknown(name, accepted, what, noun="setting"):
    return f"{what}: unknown {noun} {name!r}{closest(name, accepted)}; accepted: {', '.join(accepted)}"


def check_kt(kt, what=""):
    """kT of the leads' Fermi functions: a finite number > 0 (eV), whatever route gave it."""
    if not (np.isfinite(kt) and kt > 0):
        raise ValueError(f"Transport: kt{what} must be a finite number > 0 (eV; kt=0.025 is room "
                         f"temperature), got {kt}")


def unknown_keyword(name):
    """The message for a keyword that `Transport` does not take: the closest of its own
    keywords, or the dictionary keyword where a setting of the contour or of the analysis
    belongs."""
    homes = (("contour", CONTOUR_KEYWORDS), ("analysis_parameters", ANALYSIS_PARAMETERS))
    for home, keys in homes:
        if name in keys:
            return (f"Transport: {name!r} is a setting of the {home.split('_')[0]}, not a keyword of its own: "
                    f"give it as {home}=dict({name}=...)")
    own = DFT_KEYWORDS + MODEL_KEYWORDS
    every = own + CONTOUR_KEYWORDS + ANALYSIS_PARAMETERS
    hint = closest(name, every)
    for home, keys in homes:
        for key in keys:
            if hint == f" (did you mean {key!r}?)":
                hint = f" (did you mean {home}=dict({key}=...)?)"
    return f"Transport: unknown keyword {name!r}{hint}; its keywords: {', '.join(own)}"


def real(value, name):
    """A finite real number (TypeError for what is no real number, ValueError for inf and NaN)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: expected a real number, got {value!r}")
    value = float(value) + 0.0  # (-0.0 is 0: a zero bias is said and stored as 0)
    if not np.isfinite(value):
        raise ValueError(f"{name}: expected a finite number, got {value}")
    return value


def check_analysis_keys(keys, keywords):
    names = ANALYSIS_PARAMETERS
    for key in keys:
        if key not in names:
            if keywords:
                raise TypeError(f"set_analysis_parameters: unexpected keyword {key!r}{closest(key, names)}; "
                                f"accepted: {', '.join(names)}")
            raise KeyError(unknown(key, names, "analysis_parameters", "parameter"))


def check(settings):
    """What can be checked of the keywords of `Transport` before anything is made (the
    counts per lead are checked once the model gives the number of leads)."""
    unknown_names = [k for k in settings if k not in DFT_KEYWORDS + MODEL_KEYWORDS]
    if unknown_names:
        raise TypeError(unknown_keyword(unknown_names[0]))
    contour = settings.get("contour")
    if contour is not None:
        if not hasattr(contour, "keys"):
            raise TypeError(f"contour: expected a dictionary of Contour settings, got {contour!r}")
        for key in contour:
            if key not in CONTOUR_KEYWORDS:
                raise KeyError(unknown(key, CONTOUR_KEYWORDS, "contour"))
    parameters = settings.get("analysis_parameters")
    if parameters:
        if not hasattr(parameters, "keys"):
            raise TypeError(f"analysis_parameters: expected a dictionary of analysis parameters, "
                            f"got {parameters!r}")
        check_analysis_keys(parameters, keywords=False)
    if "gate" in settings:
        real(settings["gate"], "gate")
    if "kt" in settings:
        check_kt(real(settings["kt"], "kt"))


def occupations_and_kt(settings):
    """(occupations, kT in eV): the keyword's occupations, whose width (Hartree) gives kT,
    else ``FermiDirac(kt)`` of the keyword ``kt`` (default 0.1 eV)."""
    occupations = settings.get("occupations")
    if occupations is not None:
        width = float(getattr(occupations, "width"))
        kt = width * Hartree
        if "kt" in settings and abs(float(settings["kt"]) - kt) > 1e-12 * max(1.0, kt):
            raise ValueError(f"Transport: kt = {settings['kt']} eV disagrees with the occupations' "
                             f"width {width} Hartree = {kt} eV")
        if not hasattr(occupations, "magmom"):
            occupations.magmom = 0.0
        check_kt(kt, " (the occupations' width in eV)")
        return occupations, kt
    kt = float(settings.get("kt", 0.1))
    occupations = FermiDirac(kt)
    check_kt(kt)
    return occupations, kt


def nlv_kwargs(settings):
    """The keywords of the DFT calculator of the isolated molecule: the DFT keywords given
    but those of the transport set-up, always with ``basis`` and ``txt``."""
    kwargs = {k: settings[k] for k in DFT_KEYWORDS if k in settings and k not in TRANSPORT_ONLY}
    kwargs.setdefault("basis", "sz")
    txt = settings.get("txt", "-")
    kwargs["txt"] = txt if isinstance(txt, str) else "-"
    return kwargs


def ignored(settings):
    """The log's lines on the keywords that mean nothing to the model."""
    s = settings
    lines = []
    names = [k for k in _IGNORED if k in s]
    for k in ("kpts", "pl_kpts"):
        if k in s and s[k] is not None and np.prod(np.asarray(s[k]).ravel()[:2 if k == "pl_kpts" else 3]) > 1:
            names.append(k)
    if names:
        lines.append("keywords the model ignores: " + ", ".join(names))
    if "basis" in s:
        lines.append(f"basis {s['basis']!r} is not used: the model uses one s-type orbital per atom, "
                     "whatever was requested")
    kpoints = [f"{k} {s[k]!r}" for k in ("kpts", "pl_kpts") if k in s]
    if kpoints:
        lines.append(" and ".join(kpoints) + " not used: the model from atoms is Gamma only across the "
                     "device, and the leads' k-points along z are replaced by the decimation of the lead "
                     "self-energies")
    return lines


def kpt_parallel(settings, nprocs):
    """The number of k-point groups, which must divide the `nprocs` processes."""
    groups = settings.get("kpt_parallel", 1)
    if not isinstance(groups, numbers.Integral) or groups < 1 or nprocs % groups:
        raise ValueError(f"Transport: kpt_parallel = {groups!r} does not divide the {nprocs} processes")
    return groups


def agree(settings, kt, world):
    """Every setting but the log (``txt``, the master's alone) must be the same on every
    process: one that differs, or that some processes give and others do not, raises
    ValueError on every process naming it and the processes whose value is not
    process 0's. kT is compared as the model takes it (`kt`) of either keyword, or the
    default."""
    if world.size == 1:
        return
    mine = {name: value for name, value in settings.items() if name not in ("txt", "kt", "occupations")}
    mine["kt"] = kt
    mpi.agree(mine, world, ("Transport: the setting", "Transport: the settings"),
              "every process must give the calculator the same settings and model (only txt, the log, is rank "
              "0's alone)")


def per_lead(values, name, n):
    """One finite real number per lead (`n` leads) of the setting `name`."""
    if isinstance(values, numbers.Number):
        raise ValueError(f"{name}: expected one value per lead ({n}), got a single number")
    if isinstance(values, (str, bytes)) or not hasattr(values, "__len__"):
        raise TypeError(f"{name}: expected one number per lead ({n}), got {values!r}")
    values = [real(v, f"{name}[{i}] (lead {i})") for i, v in enumerate(values)]
    if len(values) != n:
        raise ValueError(f"{name}: expected {n} values (one per lead), got {len(values)}")
    return values


def model_of_atoms(model, settings, atoms):
    """(the model that `set_atoms` sets with these `settings` while the calculator holds
    `model`, or None when the atoms only replace ``atoms``; the log's lines on it, each a
    tuple of values)."""
    if model is not None and model.source is None:
        if len(atoms) != len(model.geometry.atoms):
            raise ValueError(f"set_atoms: {len(atoms)} atoms for a model of "
                             f"{len(model.geometry.atoms)} atoms")
        return None, []
    if model is not None and model.source is not None:
        old = model.source.atoms
        if (len(old) == len(atoms) and np.array_equal(old.positions, atoms.positions)
                and old.get_chemical_symbols() == atoms.get_chemical_symbols()):
            return None, []
    from kovra.transport.tbmodel import TBModel

    s = settings
    missing = [k for k in ("pl_atoms", "pl_cells", "mol_atoms") if s.get(k) is None]
    if missing:
        raise ValueError(f"set_atoms: a model from atoms needs the keywords {', '.join(missing)}")
    model = TBModel.from_atoms(atoms.copy(), s["pl_atoms"], s["pl_cells"], s["mol_atoms"])
    src = model.source
    lines = [("model from atoms: one s orbital per atom, two-centre parameters fitted to nothing:",)]
    for sym in sorted(set(atoms.get_chemical_symbols()[a] for a in src.basis_atoms)):
        lines.append(("  ", sym, ", ".join(f"{k}={v}" for k, v in src.params[sym].items())))
    return model, lines


def model_parts(model):
    """A model's parts as process 0's and every other process's must agree (`set_model`):
    H and S as the sparse matrices of the nonzeros that the model holds, whether they
    were given dense or sparse (compared by value, so that an entry of rounding size on
    one process where another holds none agrees)."""
    parts = {"H": [m for row in model._h_nz for m in row], "S": list(model._s_nz),
             "spin_in_orbitals": np.bool_(model.spin_in_orbitals),
             "layers": [[np.asarray(x) for x in lead] for lead in model.ll_index]}
    for i, lead in enumerate(model.leads):
        parts[f"lead {i}"] = (lead.h00, lead.s00, lead.h01, lead.s01, np.float64(lead.fermi))
    g = model.geometry
    parts["geometry"] = (np.asarray(g.atoms.positions, float), np.asarray(g.atoms.numbers),
                         np.asarray(g.orbital_indices), np.bool_(g.from_layout),
                         *[np.asarray(x) for x in g.lead_orbital_indices])
    return parts


def _negative_zeros(a):
    return a is not None and any(np.any(np.signbit(x) & (x == 0)) for x in ((a.real, a.imag) if a.dtype.kind == "c"
                                                                           else (a,)))


def agreed_model(model, parts, agreed):
    """`model`, or a shallow copy of it holding the parts of `agreed` (process 0's) that
    are not the objects of `parts` (this process's). A dense H or S that holds -0.0
    (where the nonzeros hold nothing) is dropped too, so that every process reads the
    dense matrices made from the same nonzeros."""
    import scipy.sparse as sp

    from kovra.transport.tbmodel import read_only

    changed = {name for name in parts if agreed[name] is not parts[name]}
    signed = [name for name in ("_h_dense", "_s_dense") if _negative_zeros(model.__dict__.get(name))]
    if not changed and not signed:
        return model
    model = copy.copy(model)
    for name in signed:
        setattr(model, name, None)

    def matrices(entries):
        return [sp.csr_array(m) for m in entries]

    if "H" in changed:
        h = matrices(agreed["H"])
        npk = model.npk
        model._h_nz = [h[i:i + npk] for i in range(0, len(h), npk)]
        model._h_dense = None
    if "S" in changed:
        model._s_nz = matrices(agreed["S"])
        model._s_dense = None
    if {"H", "S"} & changed:  # the layers of couplings of process 0's matrices
        model.__dict__.pop("_coupling_walk", None)
    model.leads = list(model.leads)
    for i, lead in enumerate(model.leads):
        if f"lead {i}" in changed:
            h00, s00, h01, s01 = (read_only(np.array(x)) for x in agreed[f"lead {i}"][:4])
            model.leads[i] = dataclasses.replace(lead, h00=h00, s00=s00, h01=h01, s01=s01,
                                                 fermi=float(agreed[f"lead {i}"][4]))
    if "geometry" in changed:
        atoms = model.geometry.atoms.copy()
        atoms.positions = agreed["geometry"][0]
        model.geometry = dataclasses.replace(model.geometry, atoms=atoms)
    model._h_blocks = model._h_nz if model._h_dense is None else model._h_dense
    model._s_blocks = model._s_nz if model._s_dense is None else model._s_dense
    model.dtype = complex if any(m.dtype.kind == "c" for m in [x for row in model._h_nz for x in row] + model._s_nz) \
        or any(np.iscomplexobj(getattr(lead, x)) for lead in model.leads for x in ("h00", "h01", "s00", "s01")) \
        else float
    return model
