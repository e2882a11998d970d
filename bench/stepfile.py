"""Cost of a bias step's exchange files against plain pickling of the same record.

One process's step record of a realistic run (2 spins, 8 k-points, 400 orbitals, 201
plot energies, with the "all_dos" family: about 60 MB; a quarter of the orbitals with
--quick) goes through Transport_IO.save_data + arrange_analysis_data (temporary file
written atomically, read back by the safe unpickler, step file written atomically,
temporary file deleted) and, as the reference, through one plain pickle.dump +
pickle.load of the same dictionary in the same directory. The merge writes the data
twice and reads it once, so a ratio near 0.5 means the files cost nothing beyond that.
Then the safe unpickler (read_data) against plain pickle.load of the same file: a
ratio near 1 means the allow-list costs nothing. Last, the reader's whole density of
states (Transport_Plotter.get_info("dos"): the step file loaded safely, the pieces
joined into one array) against plain pickle.load of the merged step file.

Then the file writer alone (the package's atomic pickle writer against pickle.dump to a
file in the same directory, the same bytes): the step file of the README's device
(examples/own_device.py swept to 1 V), a record of many small objects (a list of 50,000
floats, a dict of 5,000 small tuples) and the large step record above.

--dir chooses the directory (default: the system's temporary directory); a
memory-backed one (/dev/shm) takes the disk out of the comparison.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pickle  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

from _timing import Table, parse_args  # noqa: E402
from kovra import _core_testing  # noqa: E402
from kovra.mpi import serial_comm  # noqa: E402
from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.tbmodel import LeadModel, TBModel  # noqa: E402
from kovra.transport.inspector import Transport_Plotter  # noqa: E402
from kovra.transport.io import Transport_IO  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "transport"))
from step_records import Recorder, Whole, record  # noqa: E402


def readme_step_record():
    """The step record of the README's device (examples/own_device.py) swept to 1 V,
    written in the working directory."""
    t, c = -1.0, -0.3
    h = np.array([[0, t, 0, 0, 0, 0], [t, 0, c, 0, 0, 0], [0, c, 0, -0.4, 0, 0],
                  [0, 0, -0.4, 0, c, 0], [0, 0, 0, c, 0, t], [0, 0, 0, 0, t, 0]])
    h01 = np.array([[0, 0], [t, 0]])
    lead1 = LeadModel(h00=h[4:, 4:], s00=np.eye(2), h01=h01, s01=np.zeros((2, 2)), fermi=0.0)
    lead0 = LeadModel(h00=h[:2, :2], s00=np.eye(2), h01=h01.T, s01=np.zeros((2, 2)), fermi=0.0)
    model = TBModel(h, np.eye(6), [[[2, 3], [0, 1]], [[2, 3], [4, 5]]], [lead0, lead1])
    tp = Transport(model, kt=0.025, contour=dict(plot_eta=1e-6), txt=None)
    tp.initialize_analysis()
    tp.sweep([[0.5, -0.5]])
    with open("analysis_data/ionic_step_0/bias_step_0", "rb") as f:
        return pickle.load(f)


def main():
    args = parse_args(__doc__.splitlines()[0],
                      lambda p: p.add_argument("--dir", default=None, help="where the files are written"))
    nb = 100 if args.quick else 400
    data = record(Whole(2, 8, 201, nb=nb), (1, 1), 0, 0, {"tc", "all_dos", "contour", "force", "plot_info"})
    megabytes = len(pickle.dumps(data, protocol=2)) / 2**20
    print(f"step record: 2 spins, 8 k-points, {nb} orbitals, 201 energies, all_dos: {megabytes:.0f} MB")

    table = Table("plain pickle", repeat=3 if args.quick else 5)
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        here = os.getcwd()
        os.chdir(tmp)
        try:
            os.makedirs("analysis_data/ionic_step_0")
            tio = Transport_IO(serial_comm, serial_comm)
            holder = Recorder(data)
            step_file = "analysis_data/ionic_step_0/bias_step_0"

            # Every round makes new files, for both: each bias step has a step file of
            # its own, and replacing a file just written would time its flush.
            def ours():
                if os.path.exists(step_file):
                    os.remove(step_file)
                tio.save_data(holder, bias_step=0)
                tio.arrange_analysis_data(0, 0, False)

            def plain():
                if os.path.exists("plain"):
                    os.remove("plain")
                with open("plain", "wb") as f:
                    pickle.dump(data, f, protocol=2)
                with open("plain", "rb") as f:
                    pickle.load(f)

            table.compare("save_data + arrange_analysis_data", ours, plain)

            tio.save_data(holder, bias_step=1)

            def plain_load():
                with open("temperary_data/KC_0_DC_0AD_bias_1", "rb") as f:
                    return pickle.load(f)

            table.compare("read_data (safe unpickler)", lambda: tio.read_data(bias_step=1), plain_load)

            with open("analysis_overhead", "wb") as f:
                pickle.dump((None, {}, {}), f, protocol=2)
            reader = Transport_Plotter()

            def plain_step():
                with open(step_file, "rb") as f:
                    return pickle.load(f)

            table.compare('Transport_Plotter.get_info("dos")', lambda: reader.get_info("dos", 0), plain_step)

            records = {"README device's step file": readme_step_record(),
                       "50,000 floats": [0.1 * i for i in range(50000)],
                       "5,000 small tuples": {f"k{i}": (i, 0.5 * i, [i, -i], f"s{i}") for i in range(5000)},
                       "the step record above": data}
            for case, rec in records.items():
                def ours(rec=rec):
                    _core_testing.atomic_pickle_dump(rec, "ours")

                def plain_dump(rec=rec):
                    with open("plain", "wb") as f:
                        pickle.dump(rec, f, protocol=2)

                table.compare(f"file writer: {case}", ours, plain_dump)
        finally:
            os.chdir(here)


if __name__ == "__main__":
    main()
