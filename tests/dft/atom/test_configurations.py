"""kovra.dft.atom.configurations: configuration table, parameter tables, core_states,
AtomicData, module loading and the table generator."""
import ast
import ctypes
import importlib
import importlib.util
import io
import pickle
import subprocess
import sys
import types
from contextlib import redirect_stdout
from pathlib import Path

import pytest

import kovra.dft.atom.configurations as cfg

NAME = "kovra.dft.atom.configurations"
ROOT = Path(__file__).resolve().parents[3]
DATA = ROOT / "data" / "atomic-reference"
LETTERS = "spdf"


def _load_tool(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


table_tool = _load_tool("configurations_table_tool", ROOT / "tools" / "configurations_table.py")
REFERENCES = table_tool.reference_values()
DERIVED = ["Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No"]
NOBLE_GASES = {"He": 1, "Ne": 3, "Ar": 5, "Kr": 8, "Xe": 11, "Rn": 15}


def labels(symbol):
    return [f"{n}{LETTERS[l]}" for n, l, _, _ in cfg.configurations[symbol][1]]


# ------------------------------------------------------------------ configuration table

def test_first_rows():
    assert cfg.configurations["H"] == (1, [(1, 0, 1, -0.233471)])
    assert cfg.configurations["He"] == (2, [(1, 0, 2, -0.570425)])


def test_keys_and_iteration_order():
    from ase.data import chemical_symbols

    keys = list(cfg.configurations)
    assert len(keys) == 102
    assert keys[:92] == sorted(chemical_symbols[1:93])
    assert keys[92:] == DERIVED
    assert (keys[0], keys[91], keys[92], keys[-1]) == ("Ac", "Zr", "Np", "No")
    # the atomic numbers agree with an independent table
    assert all(cfg.configurations[s][0] == chemical_symbols.index(s) for s in keys)


def test_every_row_is_well_formed():
    for symbol, entry in cfg.configurations.items():
        assert type(entry) is tuple and len(entry) == 2
        z, nloe = entry
        assert type(z) is int and type(nloe) is list
        assert sum(occ for _, _, occ, _ in nloe) == z, symbol
        assert len({(n, l) for n, l, _, _ in nloe}) == len(nloe), symbol
        for state in nloe:
            n, l, occ, eps = state
            assert type(state) is tuple and len(state) == 4
            assert (type(n), type(l), type(occ), type(eps)) == (int, int, int, float)
            assert 1 <= n <= 7 and 0 <= l < n and 0 <= occ <= 2 * (2 * l + 1)
            assert -3689.355141 <= eps <= -0.076176 and round(eps, 6) == eps
            if z <= 92:
                assert occ >= 1, symbol


@pytest.mark.parametrize("symbol, count, tail", [
    ("Pd", 9, ["4d"]),
    ("Cr", 7, ["3d", "4s"]),
    ("Cu", 7, ["3d", "4s"]),
    ("Sc", 7, ["3d", "4s"]),
    *[(gas, count, None) for gas, count in NOBLE_GASES.items()],
])
def test_row_lengths_and_order(symbol, count, tail):
    assert len(cfg.configurations[symbol][1]) == count
    if tail:
        assert labels(symbol)[-len(tail):] == tail


def test_order_is_not_by_energy():
    sc = dict(zip(labels("Sc"), cfg.configurations["Sc"][1]))
    assert sc["3d"][3] > sc["4s"][3]          # 3d is listed first although it lies higher
    assert [s[2] for s in cfg.configurations["Cr"][1][-2:]] == [5, 1]
    assert [s[2] for s in cfg.configurations["Cu"][1][-2:]] == [10, 1]
    assert "5s" not in labels("Pd")


@pytest.mark.parametrize("symbols, position, before", [
    (["Hf", "Ta", "W", "Hg"], 9, "4d"),
    (["Re", "Os", "Ir", "Pt"], 10, "5s"),
    (["Ce", "Lu", "Au", "Tl", "U"], 11, "5p"),
])
def test_position_of_4f(symbols, position, before):
    for symbol in symbols:
        assert labels(symbol).index("4f") == position, symbol
        assert labels(symbol)[position - 1] == before, symbol


def test_noble_gas_prefixes():
    # Each row starting with a noble-gas core repeats that gas's states in its order.
    assert labels("Fe")[:5] == labels("Ar")
    assert labels("Au")[:11] == labels("Xe")
    assert labels("U")[:15] == labels("Rn")
    assert labels("W")[:8] == labels("Kr")


@pytest.mark.parametrize("symbol", sorted(REFERENCES))
def test_reference_eigenvalues_are_held_verbatim(symbol):
    z, nloe = cfg.configurations[symbol]
    assert {f"{n}{LETTERS[l]}": eps for n, l, _, eps in nloe} == REFERENCES[symbol]


def test_some_fixed_eigenvalues():
    u = cfg.configurations["U"][1]
    assert (u[0], u[11], u[17]) == ((1, 0, 2, -3689.355141), (4, 3, 14, -15.02746), (7, 0, 2, -0.130948))
    assert cfg.configurations["Cu"][1][5] == (3, 2, 10, -0.202272)
    assert cfg.configurations["Fe"][1][6] == (4, 0, 2, -0.197978)
    assert cfg.configurations["Li"][1] == [(1, 0, 2, -1.878564), (2, 0, 1, -0.10554)]


def test_eigenvalues_are_physically_ordered():
    # Independent of how they were computed: 1s deepens with Z, and for each l the
    # eigenvalue rises with n.
    by_z = sorted((z, nloe) for z, nloe in cfg.configurations.values() if z <= 92)
    one_s = [nloe[0][3] for _, nloe in by_z]
    assert all(a > b for a, b in zip(one_s, one_s[1:]))
    for z, nloe in by_z:
        for l in range(4):
            eps = [e for n, ll, _, e in sorted(nloe) if ll == l]
            assert eps == sorted(eps), z


@pytest.mark.parametrize("symbol, z, occ_5f, occ_6d", [
    ("Np", 93, 4, 1), ("Pu", 94, 6, 0), ("Am", 95, 7, 0), ("Cm", 96, 7, 1), ("Bk", 97, 9, 0),
    ("Cf", 98, 10, 0), ("Es", 99, 11, 0), ("Fm", 100, 12, 0), ("Md", 101, 13, 0), ("No", 102, 14, 0),
])
def test_derived_rows(symbol, z, occ_5f, occ_6d):
    uranium = cfg.configurations["U"][1]
    zz, nloe = cfg.configurations[symbol]
    assert zz == z and len(nloe) == 18
    assert nloe[15] == (5, 3, occ_5f, -0.366543)
    assert nloe[16] == (6, 2, occ_6d, -0.14319)
    assert nloe[:15] == uranium[:15] and nloe[17] == uranium[17]
    assert [(n, l, e) for n, l, _, e in nloe] == [(n, l, e) for n, l, _, e in uranium]


def test_each_row_has_a_list_of_its_own():
    lists = [nloe for _, nloe in cfg.configurations.values()]
    assert len({id(x) for x in lists}) == 102
    pu, u, am = cfg.configurations["Pu"][1], cfg.configurations["U"][1], cfg.configurations["Am"][1]
    saved = (pu[0], u[0])
    try:
        pu[0] = (1, 0, 2, -1.0)
        assert u[0] == saved[1] and am[0] == saved[1]
        u[0] = (1, 0, 2, -2.0)
        assert pu[0] == (1, 0, 2, -1.0) and am[0] == saved[1]
        # the module hands out its own objects: the change is visible to every reader
        assert importlib.import_module(NAME).configurations["U"][1][0] == (1, 0, 2, -2.0)
    finally:
        pu[0], u[0] = saved


# ------------------------------------------------------------------ parameter tables

def _all_values(obj):
    yield obj
    if isinstance(obj, dict):
        for value in obj.values():
            yield from _all_values(value)
    elif isinstance(obj, (list, tuple)):
        for value in obj:
            yield from _all_values(value)


KEY_ORDER = ["name", "core", "rcut", "vbar", "rcutcomp", "filter", "empty_states", "extra"]
CORES = {"[He]", "[He]2s", "[Ne]", "[Ne]3s", "[Ar]", "[Ar]3d", "[Ar]3d4s", "[Kr]", "[Kr]4d", "[Kr]4d4f",
         "[Kr]4d5s4f", "[Kr]4d4f5s", "[Xe]4f", "[Xe]4f5d"}


@pytest.mark.parametrize("table, count", [("parameters", 69), ("parameters_extra", 36), ("tf_parameters", 9)])
def test_parameter_tables_types_and_key_order(table, count):
    entries = getattr(cfg, table)
    assert len(entries) == count
    for symbol, entry in entries.items():
        assert symbol in cfg.configurations
        assert list(entry) == [k for k in KEY_ORDER if k in entry], symbol
        rcut = entry["rcut"]
        assert type(rcut) is float or (type(rcut) is list and len(rcut) in (2, 3)
                                        and all(type(x) is float for x in rcut))
        for key, kind in [("core", str), ("name", str), ("empty_states", str), ("rcutcomp", float),
                          ("vbar", tuple), ("filter", tuple), ("extra", dict)]:
            if key in entry:
                assert type(entry[key]) is kind, (symbol, key)
        if "vbar" in entry:
            assert type(entry["vbar"][0]) is str and type(entry["vbar"][1]) is float
        if "filter" in entry:
            a, b = entry["filter"]
            assert type(a) is float and 0.37 <= a <= 0.64 and type(b) is float and 1.65 <= b <= 1.83
        for key, values in entry.get("extra", {}).items():
            assert key in (1, 2) and type(values) is list and all(type(x) is float for x in values)
        if "core" in entry:
            assert entry["core"] in CORES
            assert entry["core"][1:3] in NOBLE_GASES


def test_no_two_entries_share_a_list_or_dictionary():
    containers = [v for table in (cfg.parameters, cfg.parameters_extra, cfg.tf_parameters)
                  for v in _all_values(table) if isinstance(v, (list, dict))]
    assert len({id(c) for c in containers}) == len(containers)
    cd, in_ = cfg.parameters_extra["Cd"], cfg.parameters_extra["In"]
    assert cd == in_
    cd["rcut"].append(9.0)
    try:
        assert in_["rcut"] == [2.1, 2.5, 2.0]
    finally:
        cd["rcut"].pop()


def test_parameters_key_statistics():
    p = cfg.parameters
    with_vbar = [s for s, e in p.items() if "vbar" in e]
    assert len(with_vbar) == 40
    assert all(p[s]["vbar"][0] == "f" and "rcutcomp" in p[s] and len(p[s]["rcut"]) == 3 for s in with_vbar)
    assert sorted(s for s, e in p.items() if "filter" in e) == sorted(set(with_vbar) - {"Ti"})
    for key in ("rcutcomp", "filter", "empty_states"):
        assert all("vbar" in e for e in p.values() if key in e)
    assert sum("empty_states" in e for e in p.values()) == 23
    assert {e["empty_states"] for e in p.values() if "empty_states" in e} == {"3p", "4p", "5p", "6p"}
    assert [s for s, e in p.items() if "extra" in e] == ["Ba"]
    assert p["Ba"]["extra"] == {1: [0.0], 2: [0.0, 1.0]}
    assert p["H"] == {"rcut": 0.9} and p["He"] == {"rcut": 1.5}
    assert {e["core"] for e in p.values() if "core" in e} == CORES
    keys = list(p)
    assert keys.index("Au") < keys.index("Pt")
    assert p["Se"]["rcut"] == [1.6, 1.9] and p["Cs"]["rcut"] == [2.2, 2.0]
    assert p["Ti"] == {"core": "[Ne]", "rcut": [2.4, 2.0, 2.0], "vbar": ("f", 1.8), "rcutcomp": 2.3,
                       "empty_states": "4p"}
    assert p["N"] == {"core": "[He]", "rcut": [1.14, 1.0, 1.09], "vbar": ("f", 1.12), "rcutcomp": 1.09,
                      "filter": (0.37, 1.8)}


ABSENT = ["Tc", "Po", "At", "Fr", "Ra", "Ce", "Gd", "Lu", "Ac", "U", "No"]


@pytest.mark.parametrize("symbol", ABSENT)
def test_elements_without_parameters(symbol):
    assert symbol in cfg.configurations
    with pytest.raises(KeyError):
        cfg.parameters[symbol]


def test_parameters_extra():
    x = cfg.parameters_extra
    assert all("filter" not in e and "empty_states" not in e for e in x.values())
    assert [s for s, e in x.items() if "core" not in e] == ["H", "Li"]
    assert x["H"] == {"name": "single", "rcut": 0.9, "extra": {}}
    assert x["Li"]["extra"] == {1: [-0.0413]} and x["Sr"]["extra"] == {1: [0.0], 2: [0.0]}
    assert x["O"] == {"name": "hard", "core": "[He]", "rcut": 1.2}
    assert x["Pt"] == {"name": "soft", "core": "[Xe]4f", "rcut": [2.5, 2.7, 2.3], "rcutcomp": 2.5}
    assert x["V"]["vbar"] == ("poly", 2.3) and x["Ir"]["vbar"] == ("poly", 2.1)
    assert [s for s, e in x.items() if "rcutcomp" in e] == ["V", "Ir", "Pt"]
    keys = list(x)
    assert keys[keys.index("N") + 1] == "O" and keys[keys.index("Ir") + 1] == "Pt"
    assert [s for s, e in x.items() if type(e["rcut"]) is list and len(e["rcut"]) == 2] == ["Mg", "Ca", "Sc"]


def test_variant_names_in_digits_count_valence_electrons():
    # name = Z less the electrons of the core, counted from the configuration table
    checked = 0
    for symbol, entry in cfg.parameters_extra.items():
        if not entry["name"].isdigit():
            continue
        core = entry["core"]
        z, nloe = cfg.configurations[symbol]
        gas = core[1:3]
        shells = {core[i:i + 2] for i in range(4, len(core), 2)}
        core_electrons = sum(occ for *_, occ, _ in cfg.configurations[gas][1])
        core_electrons += sum(occ for n, l, occ, _ in nloe if f"{n}{LETTERS[l]}" in shells)
        assert int(entry["name"]) == z - core_electrons, symbol
        checked += 1
    assert checked == 16


def test_tf_parameters():
    assert list(cfg.tf_parameters) == ["B", "Be", "C", "F", "He", "Li", "N", "Ne", "O"]
    assert all(e == {"rcut": 1.2} and type(e["rcut"]) is float for e in cfg.tf_parameters.values())


# ------------------------------------------------------------------ core_states

@pytest.mark.parametrize("symbol, count", [
    ("H", 0), ("He", 0), ("Li", 1), ("Na", 2), ("Al", 3), ("Ni", 4), ("Fe", 5), ("Kr", 6), ("Pd", 7),
    ("Cd", 8), ("Xe", 9), ("Hf", 10), ("Re", 11), ("Hg", 11), ("Au", 12), ("Rn", 13),
])
def test_core_states(symbol, count):
    result = cfg.core_states(symbol)
    assert result == count and type(result) is int


def test_core_states_are_the_leading_closed_shells():
    # Across the two tables: the first core_states(symbol) states of an element's own row are
    # its noble gas's states and the shells its core names, all fully occupied.
    for symbol, entry in cfg.parameters.items():
        core = entry.get("core", "")
        count = cfg.core_states(symbol)
        leading = cfg.configurations[symbol][1][:count]
        expected = labels(core[1:3]) + [core[i:i + 2] for i in range(4, len(core), 2)] if core else []
        assert sorted(f"{n}{LETTERS[l]}" for n, l, _, _ in leading) == sorted(expected), symbol
        assert all(occ == 2 * (2 * l + 1) for _, l, occ, _ in leading), symbol


def test_core_states_reads_parameters_not_the_variants():
    assert cfg.parameters_extra["Na"]["core"] == "[Ne]"
    assert cfg.core_states("Na") == 2


@pytest.mark.parametrize("call, error", [
    (lambda f: f("Tc"), KeyError),
    (lambda f: f("fe"), KeyError),
    (lambda f: f(symbol="Fe"), TypeError),
    (lambda f: f(), TypeError),
    (lambda f: f("Fe", "Fe"), TypeError),
])
def test_core_states_argument_errors(call, error):
    with pytest.raises(error):
        call(cfg.core_states)


@pytest.mark.parametrize("core, result", [
    ("[Ar", ValueError),           # no closing bracket: one piece
    ("[Ar]]3d", ValueError),       # two closing brackets: three pieces
    ("[Xx]3d", KeyError),          # no such element
    ("3d4s5", 2),                  # no bracket: only characters count, an odd one adds nothing
    ("[Ne]4s3d", 5),               # shell labels are counted, never looked up
    ("", 0),
])
def test_core_notation(monkeypatch, core, result):
    monkeypatch.setattr(cfg, "parameters", {"Q": {"core": core}})
    if isinstance(result, int):
        assert cfg.core_states("Q") == result
    else:
        with pytest.raises(result):
            cfg.core_states("Q")


def test_core_states_looks_names_up_at_each_call(monkeypatch):
    monkeypatch.setattr(cfg, "configurations", [("X", "")])
    with pytest.raises(TypeError):
        cfg.core_states("Fe")
    assert cfg.core_states("He") == 0
    monkeypatch.delattr(cfg, "parameters")
    with pytest.raises(NameError):
        cfg.core_states("Fe")


def test_core_states_documentation():
    assert cfg.core_states.__doc__ == "Method returning the number of core states for given element."


# ------------------------------------------------------------------ AtomicData

def test_atomic_data_stores_the_objects_passed():
    args = [object(), 26, [55.845], {"r": 1.26}, cfg.configurations["Fe"]]
    names = ["name", "Z", "mass", "radius", "configuration"]
    by_position = cfg.AtomicData(*args)
    by_keyword = cfg.AtomicData(**dict(zip(names, args)))
    mixed = cfg.AtomicData(args[0], args[1], radius=args[3], mass=args[2], configuration=args[4])
    for record in (by_position, by_keyword, mixed):
        assert list(vars(record)) == names
        assert all(getattr(record, n) is a for n, a in zip(names, args))
    assert by_position != by_keyword and by_position is not by_keyword
    assert cfg.AtomicData(*args) != by_position


@pytest.mark.parametrize("args, kwargs", [
    ((1, 2, 3, 4), {}),
    ((1, 2, 3, 4, 5, 6), {}),
    ((1, 2, 3, 4), {"config": 5}),
    ((1, 2, 3, 4, 5), {"name": 1}),
])
def test_atomic_data_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        cfg.AtomicData(*args, **kwargs)


def test_atomic_data_is_a_plain_class():
    cls = cfg.AtomicData
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    assert cls.__module__ == NAME and cls.__qualname__ == "AtomicData"
    assert [k for k, v in vars(cls).items() if callable(v)] == ["__init__"]
    record = cls("Fe", 26, 55.845, 1.26, None)
    assert repr(record).startswith(f"<{NAME}.AtomicData object at")
    assert record.__init__(1, 2, 3, 4, 5) is None and record.Z == 2
    copy = pickle.loads(pickle.dumps(record, protocol=2))
    assert type(copy) is cls and vars(copy) == vars(record)


# ------------------------------------------------------------------ loading

def _run_python(code):
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout



def test_module_names_in_binding_order():
    # in a fresh process, so that no other test's changes count
    out = _run_python(f"""
import {NAME} as m
print(*[k for k in vars(m) if not (k.startswith("__") and k.endswith("__"))])
""")
    assert out.split() == ["copy", "configurations", "parameters", "parameters_extra", "tf_parameters",
                           "AtomicData", "core_states", "_main"]
    assert cfg.copy is importlib.import_module("copy")
    for generator_name in ("get_occupations", "Ztable", "dftdata", "spdf", "path", "pprint"):
        assert not hasattr(cfg, generator_name)
    assert type(cfg.configurations) is dict


def test_second_import_yields_the_first_module():
    tables = (cfg.configurations, cfg.parameters, cfg.parameters_extra, cfg.tf_parameters)
    assert importlib.import_module(NAME) is cfg
    saved = sys.modules.pop(NAME)
    try:
        again = importlib.import_module(NAME)
        assert again is cfg
        assert (again.configurations, again.parameters, again.parameters_extra, again.tf_parameters) == tables
        assert all(a is b for a, b in zip(tables, (again.configurations, again.parameters,
                                                     again.parameters_extra, again.tf_parameters)))
        assert importlib.reload(again) is cfg and cfg.configurations is tables[0]
    finally:
        sys.modules[NAME] = saved


def test_initialising_another_module_object_is_refused():
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(cfg)
    assert definition
    other = types.ModuleType(NAME)
    with pytest.raises(RuntimeError, match="second initialisation is refused"):
        api.PyModule_ExecDef(other, definition)
    assert not hasattr(other, "configurations")
    assert api.PyModule_ExecDef(cfg, definition) == 0   # the first object: returns at once
    assert cfg.configurations["H"] == (1, [(1, 0, 1, -0.233471)])


def test_a_failed_load_keeps_no_module():
    out = _run_python(f"""
import sys
copy = __import__("copy")
sys.modules["copy"] = None          # the body's first statement fails
try:
    import {NAME}
except ImportError:
    print("failed")
assert "{NAME}" not in sys.modules
sys.modules["copy"] = copy
import {NAME} as m
print(len(m.configurations), m.copy is copy)
""")
    assert out.split() == ["failed", "102", "True"]


def test_executed_as_main_program():
    # A module object named "__main__" runs the generator at the end of the body and keeps
    # its working data, with `configurations` rebound to the token lists.
    out = _run_python(f"""
import importlib.util, sys
spec = importlib.util.find_spec("{NAME}")
m = importlib.util.module_from_spec(spec)
m.__name__ = "__main__"
spec.loader.exec_module(m)
print("###", type(m.configurations).__name__, m.Ztable["U"], m.symbol, m.Z, m.get_occupations("He"),
      m.core_states("H"))
try:
    m.core_states("Fe")
except TypeError:
    print("### TypeError")
""")
    text, _, tail = out.partition("###")
    assert text.startswith(table_tool.HEAD)
    assert table_tool.parse(text)["Fe"][0] == 26
    assert tail.split() == ["list", "92", "U", "92", "[('1s',", "2)]", "0", "###", "TypeError"]


# ------------------------------------------------------------------ generator

def run_generator(path):
    out = io.StringIO()
    with redirect_stdout(out):
        assert cfg._main(str(path)) is None
    return out.getvalue()


def test_generator_on_the_project_data():
    out = io.StringIO()
    with redirect_stdout(out):
        cfg._main()
    text = out.getvalue()
    lines = text.split("\n")
    assert lines[:2] == ["# Computer generated code:", ""]
    assert lines[2].startswith("configurations =  {'Ac': (89,")
    assert text.endswith(")])}\n\n")
    table = table_tool.parse(text)
    keys = list(table)
    assert keys == sorted(keys) and len(keys) == 92
    assert keys.index("Ac") < keys.index("Ag") and keys.index("B") < keys.index("Ba")
    for symbol, (z, nloe) in table.items():
        mz, mnloe = cfg.configurations[symbol]
        assert z == mz and len(nloe) == len(mnloe)
        if symbol in REFERENCES:
            assert [s[:3] for s in nloe] == [s[:3] for s in mnloe]
            assert max(abs(a[3] - b[3]) for a, b in zip(nloe, mnloe)) < 1e-5
        else:
            assert nloe == mnloe, symbol


def test_module_source_is_the_regenerated_table():
    assert table_tool.main(["--check"]) == 0


def test_launcher_prints_the_generator_output():
    result = subprocess.run([sys.executable, str(ROOT / "tools" / "configurations_table.py")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("# Computer generated code:\n\nconfigurations =  {'Ac'")


HEADING = ["heading 1", "heading 2", "heading 3", "heading 4", "heading 5"]


def make_data(root, config_lines, eigen):
    """A data directory: the configuration list and eigenvalue files {name: {label: eps}}."""
    (root / "LDA" / "neutrals").mkdir(parents=True)
    (root / "configurations").write_text("".join(line + "\n" for line in config_lines))
    for name, values in eigen.items():
        body = values if isinstance(values, str) else "".join(f"{k} {v}\n" for k, v in values.items())
        (root / "LDA" / "neutrals" / name).write_text("\n".join(HEADING) + "\n" + body)
    return root


IRON = [
    "Configurations of a few elements",
    "",
    "# 1 a comment opened by a mark and a blank",
    " 1 He 1s-2",
    "02 Ne [He] 2s:2 2p:6",
    "03 Ar [Ne] 3s_2 3p_6",
    "04 Fe [Ar] 3d^6 4s^2",
]
IRON_EPS = {
    "01He": {"1s": -0.5},
    "02Ne": {"1s": -30.0, "2s": -1.3, "2p": -0.5},
    "03Ar": {"1s": -114.0, "2s": -10.8, "2p": -8.4, "3s": -0.88, "3p": -0.38},
    "04Fe": {"1s": -254.2, "2s": -29.5, "2p": -25.5, "3s": -3.3, "3p": -2.1, "3d": -0.29, "4s": -0.19,
             "5g": -9.9},
}


def test_generator_reads_the_documented_layout(tmp_path):
    text = run_generator(make_data(tmp_path, IRON, IRON_EPS))
    table = table_tool.parse(text)
    assert list(table) == ["Ar", "Fe", "He", "Ne"]
    z, nloe = table["Fe"]
    assert z == 4
    assert nloe == [(1, 0, 2, -254.2), (2, 0, 2, -29.5), (2, 1, 6, -25.5), (3, 0, 2, -3.3), (3, 1, 6, -2.1),
                    (3, 2, 6, -0.29), (4, 0, 2, -0.19)]
    assert table["He"] == (1, [(1, 0, 2, -0.5)])


def test_generator_reads_44_columns(tmp_path):
    lines = [
        " 1 H  1s^1".ljust(44) + "2s^1",        # a token beyond column 44 is not read
        " 2 Cu".ljust(40) + "3d^10",            # one crossing it is cut: 3d^1
    ]
    eigen = {"01H": {"1s": -0.2}, "02Cu": {"3d": -0.3}}
    table = table_tool.parse(run_generator(make_data(tmp_path, lines, eigen)))
    assert table["H"] == (1, [(1, 0, 1, -0.2)])
    assert table["Cu"] == (2, [(3, 2, 1, -0.3)])


def test_generator_numbering_and_file_names(tmp_path):
    # 100 kept lines: the first reads 01E1, the hundredth 100E100; a symbol on two lines is
    # built once, with the number and tokens of its later line.
    lines = [f"{z:2d} E{z} 1s^1" for z in range(1, 100)] + ["99 E5 1s^2"]
    eigen = {f"{z:02d}E{z}": {"1s": -float(z)} for z in range(1, 100)}
    eigen["100E5"] = {"1s": -100.0}
    table = table_tool.parse(run_generator(make_data(tmp_path, lines, eigen)))
    assert len(table) == 99
    assert table["E1"] == (1, [(1, 0, 1, -1.0)])
    assert table["E5"] == (100, [(1, 0, 2, -100.0)])
    assert table["E99"] == (99, [(1, 0, 1, -99.0)])


def test_generator_skips_five_heading_lines_and_keeps_the_last_duplicate(tmp_path):
    data = make_data(tmp_path, [" 1 H 1s^1"], {})
    (data / "LDA" / "neutrals" / "01H").write_text("1s -1.0\n" * 5 + "1s -0.3\n2p -0.1\n1s -0.25\n")
    assert table_tool.parse(run_generator(data))["H"] == (1, [(1, 0, 1, -0.25)])


def test_generator_nested_cores(tmp_path):
    lines = [" 1 A 1s^2", " 2 B [A] 2s^1", " 3 C [B] 2p^3 3s^1", " 4 D [C] 3p^12"]
    eps = {"1s": -9.0, "2s": -1.0, "2p": -0.5, "3s": -0.2, "3p": -0.1}
    eigen = {f"0{z}{s}": eps for z, s in enumerate("ABCD", 1)}
    nloe = table_tool.parse(run_generator(make_data(tmp_path, lines, eigen)))["D"][1]
    assert nloe == [(1, 0, 2, -9.0), (2, 0, 1, -1.0), (2, 1, 3, -0.5), (3, 0, 1, -0.2), (3, 1, 12, -0.1)]


GOOD = [" 1 A 1s^2", " 2 B [A] 2s^1"]
GOOD_EPS = {"01A": {"1s": -1.0}, "02B": {"1s": -2.0, "2s": -0.2}}


@pytest.mark.parametrize("lines, eigen, error", [
    (GOOD, {"01A": {"1s": -1.0}}, FileNotFoundError),                         # missing eigenvalue file
    ([" 1"] + GOOD, GOOD_EPS, IndexError),                                    # kept line of one field
    ([" 1 A"], {"01A": {}}, IndexError),                                      # no token after the symbol
    ([" 1 A [X] 1s^1"], {"01A": {"1s": -1.0}}, KeyError),                     # unknown core reference
    ([" 1 A [A] 1s^1"], {"01A": {"1s": -1.0}}, RecursionError),               # core refers to itself
    ([" 1 A [B] 1s^1", " 2 B [A] 2s^1"], GOOD_EPS, RecursionError),           # a loop through two
    ([" 1 A 1s^x"], {"01A": {"1s": -1.0}}, ValueError),                       # occupation not a number
    ([" 1 A 1s^"], {"01A": {"1s": -1.0}}, ValueError),                        # token of three characters
    ([" 1 A 1s^1 [B]"], {"01A": {"1s": -1.0}}, ValueError),                   # bracket not first
    ([" 1 A xs^1"], {"01A": {"xs": -1.0}}, ValueError),                       # label not opened by a digit
    ([" 1 A 1x^1"], {"01A": {"1x": -1.0}}, KeyError),                         # unknown angular letter
    ([" 1 A 1s^1"], {"01A": "1s -1.0 extra\n"}, ValueError),                  # three fields
    ([" 1 A 1s^1"], {"01A": "1s -1.0\n\n"}, ValueError),                      # blank line
    ([" 1 A 1s^1"], {"01A": "1s minus-one\n"}, ValueError),                   # not a number
    ([" 1 A 1s^1 2s^1"], {"01A": {"1s": -1.0}}, KeyError),                    # shell without a line
])
def test_generator_errors(tmp_path, capsys, lines, eigen, error):
    data = make_data(tmp_path, lines, eigen)
    with pytest.raises(error):
        cfg._main(str(data) + "/")
    assert capsys.readouterr().out == ""


def test_generator_missing_directory_and_list(tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        cfg._main(str(tmp_path / "absent") + "/")
    (tmp_path / "LDA").mkdir()
    with pytest.raises(FileNotFoundError):
        cfg._main(str(tmp_path) + "/")
    assert capsys.readouterr().out == ""


def test_core_loop_ends_promptly(tmp_path):
    data = make_data(tmp_path, [" 1 A [B] 1s^1", " 2 B [A] 2s^1"], GOOD_EPS)
    with pytest.raises(RecursionError, match=r"\[A\]"):
        cfg._main(str(data) + "/")
    # the module is untouched by a run, failed or not
    assert type(cfg.configurations) is dict and not hasattr(cfg, "Ztable")
