"""NetCDF data files: the reader and the ETSF exporter against netCDF4 used directly.

Reference: the same reads and writes done straight with netCDF4 and numpy (complex
arrays recombined with x[..., 0] + 1j * x[..., 1]). A ratio near 1 means the data-file
classes add nothing noticeable to the library's own work.
"""
import os
import sys
import tempfile
import time
from types import SimpleNamespace

import netCDF4
import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _timing import Table, parse_args  # noqa: E402

from kovra.dft.io import _hdf5_checker  # noqa: E402
from kovra.dft.io.etsf import ETSFWriter  # noqa: E402
from kovra.dft.io.netcdf import Reader  # noqa: E402
from kovra.mpi import world  # noqa: E402


def data_file(path, nk, nbands, fmt="NETCDF3_64BIT_OFFSET"):
    rng = np.random.default_rng(7)
    with netCDF4.Dataset(path, "w", format=fmt) as ds:
        ds.energy = "0.25"
        ds.createDimension("k", nk)
        ds.createDimension("n", nbands)
        ds.createDimension("two", 2)
        ds.createVariable("z", "f8", ("k", "n", "n", "two"))[:] = rng.normal(size=(nk, nbands, nbands, 2))


def reference_get(path, *index):
    with netCDF4.Dataset(path) as ds:
        ds.set_auto_mask(False)
        x = ds["z"][index]
        return x[..., 0] + 1j * x[..., 1]


def ours_get(path, *index):
    reader = Reader(path, world)
    try:
        return reader.get("z", *index)
    finally:
        reader.close()


class Calculation:
    """A finished calculation as the exporter reads it (values made up)."""

    def __init__(self, nspins, nk, nbands, natoms=8):
        rng = np.random.default_rng(7)
        self.atoms = _Atoms(natoms)
        setups = _Setups([SimpleNamespace(symbol="Na", Z=11, Nv=1)] * natoms, ["Na"] * natoms)
        kd = SimpleNamespace(symmetry=None, nibzkpts=nk, ibzk_kc=rng.uniform(size=(nk, 3)),
                             weight_k=np.full(nk, 1.0 / nk))
        self.wfs = SimpleNamespace(setups=setups, bd=SimpleNamespace(nbands=nbands), kd=kd, nspins=nspins,
                                   gd=SimpleNamespace(cell_cv=np.eye(3) * 10), nvalence=natoms)
        self.occupations = SimpleNamespace(fermilevel=0.0, width=0.01)
        self.eps_skn = rng.normal(size=(nspins, nk, nbands))
        self.f_skn = rng.uniform(size=(nspins, nk, nbands))

    def get_eigenvalues(self, k, s):
        return self.eps_skn[s, k]

    def get_occupation_numbers(self, k, s):
        return self.f_skn[s, k]


class _Atoms:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def get_scaled_positions(self):
        return np.linspace(0, 1, 3 * self.n, endpoint=False).reshape(self.n, 3)


class _Setups(list):
    def __init__(self, setups, ids):
        super().__init__(setups)
        self.id_a = ids


def ours_export(path, calc):
    with open(os.devnull, "w") as sink:
        stdout, sys.stdout = sys.stdout, sink
        try:
            ETSFWriter(path).write(calc)
        finally:
            sys.stdout = stdout


def reference_export(path, calc):
    """The band tables, the bulk of the file, written with netCDF4 alone."""
    ns, nk, nb = calc.eps_skn.shape
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        for name, size in [("s", ns), ("k", nk), ("n", nb)]:
            ds.createDimension(name, size)
        eps = np.array([[calc.get_eigenvalues(k, s) / 27.211386 for k in range(nk)] for s in range(ns)])
        ds.createVariable("eigenvalues", "f8", ("s", "k", "n"))[:] = eps
        occ = np.array([[calc.get_occupation_numbers(k, s) / calc.wfs.kd.weight_k[k] for k in range(nk)]
                        for s in range(ns)])
        ds.createVariable("occupations", "f8", ("s", "k", "n"))[:] = occ


def main():
    args = parse_args(__doc__.splitlines()[0])
    nk, nbands = (8, 200) if args.quick else (16, 600)
    ns, nkpts, nb = (2, 64, 200) if args.quick else (2, 512, 800)
    repeat = args.repeat or (3 if args.quick else 5)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data.nc")
        data_file(path, nk, nbands)
        for warm in (ours_get, reference_get):  # first large allocations of the process
            warm(path)
        table = Table("netCDF4 direct", repeat=repeat)
        table.compare(f"get complex, whole ({nk}x{nbands}x{nbands})",
                      lambda: ours_get(path), lambda: reference_get(path))
        table.compare("get complex, one k-point", lambda: ours_get(path, 1), lambda: reference_get(path, 1))
        table.compare("open, read a parameter, close",
                      lambda: _parameter(path), lambda: _reference_parameter(path))
        # An HDF5 file is checked by the process's checker, a child interpreter started
        # at the first check (it loads numpy, h5py and netCDF4), which reads its layout and
        # opens it; a file unchanged since its check is not checked again.
        hdf5 = os.path.join(tmp, "data4.nc")
        data_file(hdf5, 2, 10, "NETCDF4")
        table.compare("NetCDF-4: the first open of a process",
                      lambda: _first_of_process(hdf5), lambda: _reference_parameter(hdf5), repeat=3)
        count = 200 if args.quick else 1000
        files = [os.path.join(tmp, f"many{i}.nc") for i in range(count)]
        for path in files:
            data_file(path, 2, 10, "NETCDF4")
        # Files changed within a moment of their check are checked at every open.
        time.sleep(max(0.0, _hdf5_checker._HDF5_SETTLED_SECONDS + os.stat(files[-1]).st_ctime - time.time() + 0.1))
        table.compare(f"NetCDF-4: {count:,} files, each checked",
                      lambda: _each_checked(files), lambda: [_reference_parameter(p) for p in files])
        table.compare(f"NetCDF-4: {count:,} files, unchanged since",
                      lambda: [_parameter(p) for p in files], lambda: [_reference_parameter(p) for p in files])
        # Each export goes to a new name: replacing an existing file costs the file system
        # a flush of the new one (ext4), the same for both and unrelated to the work compared.
        calc = Calculation(ns, nkpts, nb)
        names = iter(os.path.join(tmp, f"run{i}") for i in range(10**6))
        table.compare(f"ETSF export vs its band tables alone ({ns}x{nkpts}x{nb})",
                      lambda: ours_export(next(names), calc), lambda: reference_export(next(names) + ".nc", calc))


def _reference_parameter(path):
    with netCDF4.Dataset(path) as ds:
        float(ds.getncattr("energy"))


def _parameter(path):
    reader = Reader(path, world)
    reader["energy"]
    reader.close()


def _each_checked(files):
    _hdf5_checker._hdf5_checked.clear()  # as files never seen
    for path in files:
        _parameter(path)


def _first_of_process(path):
    _hdf5_checker._drop_checker()
    _hdf5_checker._hdf5_checked.clear()
    _parameter(path)


if __name__ == "__main__":
    main()
