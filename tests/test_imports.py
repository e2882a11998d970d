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
