"""Throughput of tar data files against numpy's raw tofile/fromfile of the same bytes.

A complex array (200 MB; 20 MB with --quick) is written whole with Writer.add and read
back whole with Reader.get, then read again through a reference, one leading-index
block at a time. The reference does the least any format can: numpy writes the raw
bytes to a file and reads them back. A ratio near 1 means the data file costs nothing
beyond the bytes themselves.

--dir chooses the directory (default: the system's temporary directory); a
memory-backed one (/dev/shm) takes the disk out of the comparison.
"""
import os
import tempfile

import numpy as np

from _timing import Table, parse_args
from kovra.dft.io.tar import Reader, Writer


def main():
    args = parse_args(__doc__.splitlines()[0],
                      lambda p: p.add_argument("--dir", default=None, help="where the files are written"))
    megabytes = 20 if args.quick else 200
    rows = 100
    cols = megabytes * 2**20 // 16 // rows
    rng = np.random.default_rng(7)
    data = rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols))
    nbytes = data.nbytes

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        ours, raw = os.path.join(tmp, "data.tar"), os.path.join(tmp, "data.raw")

        # Each write makes a new file, for both: replacing a file that the previous round
        # has just written would time the file system's flush of that file instead.
        def remove(path):
            if os.path.exists(path):
                os.remove(path)

        def write_ours():
            remove(ours)
            w = Writer(ours)
            w.dimension("rows", rows)
            w.dimension("cols", cols)
            w["note"] = "benchmark"
            w.add("z", ("rows", "cols"), data)
            w.close()

        def write_raw():
            remove(raw)
            data.tofile(raw)

        def read_ours():
            r = Reader(ours)
            z = r.get("z")
            r.close()
            return z

        def read_raw():
            return np.fromfile(raw, dtype=np.complex128).reshape(rows, cols)

        def read_ours_by_rows():
            r = Reader(ours)
            ref = r.get_reference("z", [])
            total = sum(ref[k][0] for k in range(rows))
            r.close()
            return total

        def read_raw_by_rows():
            total = 0
            with open(raw, "rb") as f:
                for k in range(rows):
                    f.seek(k * cols * 16)
                    total += np.fromfile(f, dtype=np.complex128, count=cols)[0]
            return total

        repeat = args.repeat or (10 if args.quick else 5)
        print(f"complex128 array of {nbytes / 2**20:.0f} MiB ({rows} x {cols}); best of {repeat}")
        table = Table("numpy raw", repeat=repeat)
        table.compare("write whole array", write_ours, write_raw)
        write_ours()
        write_raw()
        assert np.array_equal(read_ours(), read_raw())
        table.compare("read whole array", read_ours, read_raw)
        table.compare(f"read {rows} rows through a reference", read_ours_by_rows, read_raw_by_rows)
        print()
        for case, t_ours, t_ref, ratio in table.rows:
            print(f"{case:<40} ours {nbytes / t_ours / 2**30:6.2f} GiB/s   numpy {nbytes / t_ref / 2**30:6.2f} GiB/s"
                  f"   ratio {ratio:.2f}")


if __name__ == "__main__":
    main()
