"""The package's import graph, read from its Python files and from the C++ sources of
its compiled modules: no module leads back to itself through the others, at module level
or inside a function (a module that the calculator imports takes nothing back from the
calculator)."""
import ast
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# A module named in C++: py::module_::import("kovra.mpi"), import_from(m, "kovra.dft.io", ...)
_NAMED = re.compile(r'"(_kovra|kovra(?:\.\w+)*)"')
_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def python_modules(root):
    package = root / "python" / "kovra"
    return {".".join(("kovra",) + p.relative_to(package).with_suffix("").parts).removesuffix(".__init__"): p
            for p in package.rglob("*.py")}


def compiled_modules(root):
    """Each extension module's own sources, as CMakeLists.txt's kovra_add_module finds them."""
    names = re.findall(r"^\s*kovra_add_module\((\S+)\)", (root / "CMakeLists.txt").read_text(), re.M)
    return {name: sorted((root / "src" / "modules" / name.removeprefix("kovra.").replace(".", "/")).rglob("*.[ch]pp"))
            for name in names}


def _python_imports(path):
    """(imports at module level, imports inside functions) of one Python file."""
    top, inner = set(), set()
    tree = ast.parse(path.read_text())
    nested = {id(n) for f in ast.walk(tree) if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef))
              for n in ast.walk(f) if n is not f}
    for node in ast.walk(tree):
        found = inner if id(node) in nested else top
        if isinstance(node, ast.Import):
            found.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            found.add(node.module)
            found.update(f"{node.module}.{a.name}" for a in node.names)
    return top, inner


def _compiled_imports(sources, src):
    """The modules named by a compiled module's sources and by the shared C++ (src/pyutil,
    src/core) they include, header and source alike."""
    seen, todo, found = set(), list(sources), set()
    while todo:
        path = todo.pop()
        if path in seen or not path.exists():
            continue
        seen.add(path)
        text = path.read_text()
        found.update(_NAMED.findall(text))
        for name in _INCLUDE.findall(text):
            for header in (src / name, path.parent / name):
                if header.exists():
                    todo += [header, header.with_suffix(".cpp")]
    return found


# The one dependency back that the design sets: the layered-matrix containers call the
# transport helpers' collect_lead_mat to fill their buffer layers, and it returns the
# blocks as the layered matrices' own Block_Matrix, imported when it is called.
_CALL_TIME_BACK = {("kovra.transport.tools", "kovra.transport.layer_blocks")}


def import_graph(root):
    python, compiled = python_modules(root), compiled_modules(root)
    known = set(python) | set(compiled)
    graph = {}
    for name, path in python.items():
        top, inner = _python_imports(path)
        graph[name] = top | {m for m in inner if (name, m) not in _CALL_TIME_BACK}
    for name, sources in compiled.items():
        graph.setdefault(name, set()).update(_compiled_imports(sources, root / "src"))
    return {name: {m for m in found if m in known and m != name} for name, found in graph.items()}


def circles(graph):
    def circle(start):
        stack, seen = [(start, [start])], set()
        while stack:
            here, path = stack.pop()
            for there in sorted(graph.get(here, ())):
                if there == start:
                    return path + [start]
                if there not in seen:
                    seen.add(there)
                    stack.append((there, path + [there]))
        return None
    return [c for c in map(circle, sorted(graph)) if c]


def test_the_package_has_no_import_circle():
    graph = import_graph(ROOT)
    # the graph sees the compiled modules' imports, direct and through the shared C++
    assert "kovra.transport.selfenergy" in graph["kovra.transport.inspector"]
    assert "kovra.mpi" in graph["kovra.dft.io.tar"]
    found = circles(graph)
    assert not found, "import circles: " + "; ".join(" -> ".join(c) for c in found)


def test_a_circle_through_a_compiled_module_is_found(tmp_path):
    """A Python module importing a compiled one that imports it back, in C++ directly or
    through a shared helper it includes, or at module level where only a call-time import
    is allowed."""
    (tmp_path / "python" / "kovra" / "transport").mkdir(parents=True)
    (tmp_path / "python" / "kovra" / "__init__.py").write_text("")
    (tmp_path / "python" / "kovra" / "transport" / "__init__.py").write_text("")
    (tmp_path / "python" / "kovra" / "transport" / "calculator.py").write_text(
        "def f():\n    from kovra.transport.inspector import Transport_Inspector\n")
    (tmp_path / "python" / "kovra" / "mpi.py").write_text("import kovra.transport.layer_blocks\n")
    (tmp_path / "CMakeLists.txt").write_text("kovra_add_module(kovra.transport.inspector)\n"
                                             "kovra_add_module(kovra.transport.layer_blocks)\n")
    inspector = tmp_path / "src" / "modules" / "transport" / "inspector"
    blocks = tmp_path / "src" / "modules" / "transport" / "layer_blocks"
    pyutil = tmp_path / "src" / "pyutil"
    for d in (inspector, blocks, pyutil):
        d.mkdir(parents=True)
    (inspector / "module.cpp").write_text(
        'py::object tp = py::module_::import("kovra.transport.calculator").attr("Transport");\n')
    (blocks / "module.cpp").write_text('#include "pyutil/agree.hpp"\n'
                                       'auto tools = py::module_::import("kovra.transport.tools");\n')
    # the call-time import that the design allows is no allowance at module level
    (tmp_path / "python" / "kovra" / "transport" / "tools.py").write_text(
        "from kovra.transport.layer_blocks import Block_Matrix\n")
    (pyutil / "agree.hpp").write_text("void agree();\n")
    (pyutil / "agree.cpp").write_text('void agree() { py::module_::import("kovra.mpi"); }\n')
    found = {tuple(c) for c in circles(import_graph(tmp_path))}
    assert ("kovra.transport.calculator", "kovra.transport.inspector", "kovra.transport.calculator") in found
    assert ("kovra.mpi", "kovra.transport.layer_blocks", "kovra.mpi") in found
    assert ("kovra.transport.tools", "kovra.transport.layer_blocks", "kovra.transport.tools") in found


# The floors, lowest first (ARCHITECTURE.md): the platform the deliverables stand on (the
# stand-ins of the MPI and DFT layers and of the many-body objects, the compiled kernels
# of _kovra), the deliverables (the transport's compiled modules), the model calculator.
def platform(name, compiled):
    return (name in {"kovra", "_kovra", "kovra.mpi", "kovra.units", "kovra.utilities", "kovra.manybody.kobj"}
            or name.startswith("kovra.dft") or (name.startswith("kovra._") and name not in compiled))


def above_platform(name, compiled):
    return name == "kovra.transport.calculator" or (name in compiled and name.startswith("kovra.transport."))


def reached(graph, name):
    seen, todo = set(), [name]
    while todo:
        for there in graph.get(todo.pop(), ()):
            if there not in seen:
                seen.add(there)
                todo.append(there)
    return seen


def floor_breaches(root):
    graph, compiled = import_graph(root), set(compiled_modules(root))
    return {name: sorted(m for m in reached(graph, name) if above_platform(m, compiled))
            for name in graph if platform(name, compiled) and any(above_platform(m, compiled)
                                                                  for m in reached(graph, name))}


def include_breaches(root):
    """Includes that climb a floor of the C++: src/core includes core alone (and no pybind11),
    src/pyutil core and pyutil, a module's sources those and its own folder (no module
    builds on another). A name found nowhere in src (a generated header) is passed over."""
    src, found = (root / "src").resolve(), []
    modules = [(src / "modules" / n.removeprefix("kovra.").replace(".", "/")) for n in compiled_modules(root)]
    for path in sorted(src.rglob("*.[ch]pp")):
        text, floor = path.read_text(), path.relative_to(src).parts[0]
        own = next((m for m in modules if m in path.parents), None)
        allowed = [src / "core"] + ([src / "pyutil"] if floor != "core" else []) + ([own] if own else [])
        for name in _INCLUDE.findall(text):
            at = next((c.resolve() for c in (path.parent / name, (own or src) / name, src / name) if c.exists()), None)
            if at is not None and not any(d in at.parents for d in allowed):
                found.append(f"{path.relative_to(src.parent)}: {name}")
        if floor == "core" and re.search(r"#\s*include\s*[<\"](pybind11/|Python\.h)", text):
            found.append(f"{path.relative_to(src.parent)}: Python")
    return found


def test_no_import_runs_back_up_a_floor():
    assert not floor_breaches(ROOT)
    assert not include_breaches(ROOT)


def test_an_import_back_up_a_floor_is_found(tmp_path):
    (tmp_path / "python" / "kovra" / "dft").mkdir(parents=True)
    (tmp_path / "python" / "kovra" / "transport").mkdir()
    for name in ("__init__", "dft/__init__", "transport/__init__"):
        (tmp_path / "python" / "kovra" / f"{name}.py").write_text("")
    # the DFT stand-in reaching a deliverable through a helper of the calculator's, at call time
    (tmp_path / "python" / "kovra" / "dft" / "atoms.py").write_text("def f():\n    import kovra.transport.model\n")
    (tmp_path / "python" / "kovra" / "transport" / "model.py").write_text("import kovra.transport.layer_blocks\n")
    (tmp_path / "CMakeLists.txt").write_text("kovra_add_module(kovra.transport.layer_blocks)\n"
                                             "kovra_add_module(kovra.transport.io)\n")
    core, io = tmp_path / "src" / "core", tmp_path / "src" / "modules" / "transport" / "io"
    blocks, pyutil = tmp_path / "src" / "modules" / "transport" / "layer_blocks", tmp_path / "src" / "pyutil"
    for d in (core, io, blocks, pyutil):
        d.mkdir(parents=True)
    (pyutil / "numpy.hpp").write_text('#include "core/sweep.hpp"\n')
    (core / "sweep.cpp").write_text('#include "core/sweep.hpp"\n#include "pyutil/numpy.hpp"\n')
    (core / "sweep.hpp").write_text("#include <pybind11/pybind11.h>\n")
    (blocks / "common.hpp").write_text('#include "core/sweep.hpp"\n')
    (io / "module.cpp").write_text('#include "common.hpp"\n#include "../layer_blocks/common.hpp"\n')
    (io / "common.hpp").write_text("")
    assert floor_breaches(tmp_path) == {"kovra.dft.atoms": ["kovra.transport.layer_blocks"]}
    assert include_breaches(tmp_path) == ["src/core/sweep.cpp: pyutil/numpy.hpp", "src/core/sweep.hpp: Python",
                                          "src/modules/transport/io/module.cpp: ../layer_blocks/common.hpp"]
