"""Launcher of the configuration table generator of kovra.dft.atom.configurations.

    python tools/configurations_table.py           # print the table regenerated from data/atomic-reference
    python tools/configurations_table.py --write   # ... and write it into the module's C++ source
    python tools/configurations_table.py --check   # exit 1 if the C++ source is not what --write writes

A compiled module cannot be executed as the main program, so the generator is reached
through the function kovra.dft.atom.configurations._main(path=None). Its printed table,
with the eigenvalues of data/atomic-reference/reference/ in place of the computed ones,
is rendered as src/modules/dft/atom/configurations/element_rows.cpp.
"""
import argparse
import ast
import contextlib
import io
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "data" / "atomic-reference"
SOURCE = ROOT / "src" / "modules" / "dft" / "atom" / "configurations" / "element_rows.cpp"

HEAD = "# Computer generated code:\n\nconfigurations =  "


def generate(path=None):
    """The generator's printed text for the data directory `path` (default: the module's)."""
    from kovra.dft.atom import configurations

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        configurations._main(None if path is None else str(path).rstrip("/") + "/")
    return out.getvalue()


def parse(text):
    """The dictionary of the generator's printed text."""
    if not text.startswith(HEAD) or not text.endswith("\n\n"):
        raise ValueError("not the generator's output")
    return ast.literal_eval(text[len(HEAD):])


def reference_values(directory=DATA / "reference"):
    """{symbol: {label: eps}} of the reference files (five heading lines, then `label eps`)."""
    values = {}
    for path in sorted(Path(directory).iterdir()):
        symbol = path.name.lstrip("0123456789")
        lines = path.read_text().splitlines()[5:]
        values[symbol] = {label: float(eps) for label, eps in (line.split() for line in lines)}
    return values


def pin(table, references):
    """The table with each reference eigenvalue in place of the computed one."""
    labels = "spdf"
    pinned = {}
    for symbol, (z, nloe) in table.items():
        ref = references.get(symbol)
        if ref is not None:
            states = {f"{n}{labels[l]}" for n, l, _, _ in nloe}
            if states != set(ref):
                raise ValueError(f"{symbol}: reference shells {sorted(ref)} differ from the table's {sorted(states)}")
            nloe = [(n, l, occ, ref[f"{n}{labels[l]}"]) for n, l, occ, _ in nloe]
        pinned[symbol] = (z, nloe)
    return pinned


def render(table):
    """C++ source of the literal rows, in the table's order (the symbols' code-point order)."""
    out = ["// Computer generated code: written by tools/configurations_table.py --write from the",
           "// output of this module's table generator run on data/atomic-reference/, with the",
           "// eigenvalues of data/atomic-reference/reference/ in place of the computed ones.",
           "// Do not edit; regenerate.",
           '#include "tables.hpp"',
           "",
           "namespace kovra::atom {",
           "namespace {",
           ""]
    for symbol, (z, nloe) in table.items():
        out.append(f"const OrbitalRow {symbol}_[] = {{")
        for n, l, occ, eps in nloe:
            out.append(f"    {{{n}, {l}, {occ}, {eps!r}}},")
        out.append("};")
    out += ["", "}  // namespace", "", "const ElementRow element_rows[] = {"]
    for symbol, (z, nloe) in table.items():
        out.append(f'    {{"{symbol}", {z}, {symbol}_, {len(nloe)}}},')
    out += ["};", "", f"const std::size_t element_row_count = {len(table)};", "", "}  // namespace kovra::atom", ""]
    return "\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--write", action="store_true", help="write the module's C++ table source")
    group.add_argument("--check", action="store_true", help="compare the C++ table source with a new rendering")
    parser.add_argument("--data", type=Path, default=None, help="data directory (default: the module's)")
    args = parser.parse_args(argv)

    text = generate(args.data)
    if not (args.write or args.check):
        sys.stdout.write(text)
        return 0
    source = render(pin(parse(text), reference_values((args.data or DATA) / "reference")))
    if args.check:
        same = SOURCE.is_file() and SOURCE.read_text() == source
        print(f"{SOURCE.relative_to(ROOT)} is {'up to date' if same else 'out of date: run --write'}")
        return 0 if same else 1
    tmp = SOURCE.with_suffix(".tmp")
    tmp.write_text(source)
    tmp.replace(SOURCE)
    print(f"wrote {SOURCE.relative_to(ROOT)}: {len(source.splitlines())} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
