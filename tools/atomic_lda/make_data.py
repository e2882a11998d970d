"""Compute the neutral-atom eigenvalue files of data/atomic-reference with atomic_lda.

    python tools/atomic_lda/make_data.py            # write LDA/neutrals/<ZZ><Sym> for Z = 1..92
    python tools/atomic_lda/make_data.py --check    # compare with the files under reference/
    python tools/atomic_lda/make_data.py --verify   # recompute and compare with the files written

The configurations come from the data directory's "configurations" list; the solver is the
executable atomic_lda beside this script (built by `make build`).
"""
import argparse
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
DATA = ROOT / "data" / "atomic-reference"
SOLVER = HERE / "atomic_lda"

#: Tolerance on every eigenvalue and total energy against the reference values, Hartree.
TOLERANCE = 1e-5

HEADING = ("Kohn-Sham LDA (Slater exchange, VWN correlation), neutral atom, "
           "non-relativistic, spherical")


def read_configurations(path):
    """[(Z, symbol, [(label, occupation), ...])] from a configuration list file.

    A line counts when its second character is a digit; of it only the first 44
    characters are read: a number, the symbol, then shells such as 3d^6, of which the
    first may be a core reference [X] to an earlier element.
    """
    elements = []
    shells_of = {}
    with open(path) as f:
        for line in f:
            if len(line) < 2 or not line[1].isdigit():
                continue
            fields = line[:44].split()
            symbol, tokens = fields[1], fields[2:]
            shells = []
            if tokens and tokens[0].startswith("["):
                shells = list(shells_of[tokens[0][1:-1]])
                tokens = tokens[1:]
            shells += [(t[:2], int(t[3:])) for t in tokens]
            shells_of[symbol] = shells
            elements.append((len(elements) + 1, symbol, shells))
    return elements


def solve(z, shells, solver=SOLVER, options=()):
    """Total energy and {label: eigenvalue} of the atom, from the solver's output."""
    if not Path(solver).is_file():
        raise FileNotFoundError(f"{solver} not found: build it with `make build`")
    args = [str(solver), "--quiet", *options, str(z)] + [f"{label}{occ}" for label, occ in shells]
    run = subprocess.run(args, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"atomic_lda failed for Z = {z}: {run.stderr.strip()}")
    etot = None
    eps = {}
    for line in run.stdout.splitlines():
        key, value = line.split()
        if key == "Etot":
            etot = float(value)
        else:
            eps[key] = float(value)
    return etot, eps


def read_eigenvalue_file(path):
    """(Etot or None, {label: eigenvalue}) of a file: five heading lines, then `label value`."""
    with open(path) as f:
        lines = f.read().splitlines()
    etot = None
    for line in lines[:5]:
        if line.startswith("Etot ="):
            etot = float(line.split("=")[1])
    eps = {}
    for line in lines[5:]:
        label, value = line.split()
        eps[label] = float(value)
    return etot, eps


def eigenvalue_text(z, symbol, shells, etot, eps):
    from ase.data import atomic_names

    lines = [f"{atomic_names[z]} (Z = {z})", HEADING,
             "Units: Hartree; computed with tools/atomic_lda (see ../../SOURCE.md)",
             f"Etot = {etot:.6f}", "# state eigenvalue"]
    lines += [f"{label} {eps[label]:.6f}" for label, _ in shells]
    return "\n".join(lines) + "\n"


def file_name(z, symbol):
    return f"{z:02d}{symbol}"


def _solve_all(elements, jobs):
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(solve, z, shells) for z, _, shells in elements]
        for (z, symbol, shells), fut in zip(elements, futures):
            etot, eps = fut.result()
            print(f"{z:3d} {symbol:2s} Etot {etot:.6f}", file=sys.stderr)
            yield z, symbol, shells, etot, eps


def compare(etot, eps, ref_etot, ref_eps):
    """Largest absolute difference over the reference's values, and its label."""
    worst = (0.0, None)
    if ref_etot is not None:
        worst = max(worst, (abs(etot - ref_etot), "Etot"))
    for label, value in ref_eps.items():
        worst = max(worst, (abs(eps[label] - value), label))
    return worst


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=DATA, help="data directory (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--check", action="store_true", help="compare with reference/ and write nothing")
    parser.add_argument("--verify", action="store_true",
                        help="compare with the eigenvalue files already written and write nothing")
    parser.add_argument("elements", nargs="*", help="symbols to compute (default: all)")
    args = parser.parse_args(argv)

    elements = read_configurations(args.data / "configurations")
    if args.elements:
        unknown = set(args.elements) - {s for _, s, _ in elements}
        if unknown:
            parser.error(f"unknown elements: {sorted(unknown)}")
        elements = [e for e in elements if e[1] in args.elements]

    if args.check:
        refs = {p.name: p for p in sorted((args.data / "reference").iterdir())}
        elements = [e for e in elements if file_name(e[0], e[1]) in refs]
        overall = 0.0
        for z, symbol, shells, etot, eps in _solve_all(elements, args.jobs):
            diff, label = compare(etot, eps, *read_eigenvalue_file(refs[file_name(z, symbol)]))
            overall = max(overall, diff)
            print(f"{symbol:2s} largest difference {diff:.2e} Ha ({label})")
        print(f"largest difference over all reference values: {overall:.2e} Ha")
        return 0 if overall <= TOLERANCE else 1

    out = args.data / "LDA" / "neutrals"
    failures = 0
    for z, symbol, shells, etot, eps in _solve_all(elements, args.jobs):
        text = eigenvalue_text(z, symbol, shells, etot, eps)
        target = out / file_name(z, symbol)
        if args.verify:
            if not target.is_file() or target.read_text() != text:
                print(f"{target} differs from a new computation", file=sys.stderr)
                failures += 1
            continue
        out.mkdir(parents=True, exist_ok=True)
        tmp = target.with_suffix(".tmp")
        tmp.write_text(text)
        os.replace(tmp, target)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
