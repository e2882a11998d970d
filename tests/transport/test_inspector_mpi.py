"""kovra.transport.inspector under mpiexec: energy shares, the current summed over them and
its plot path's check, parameter shares, and a directory failure on world rank 0 reaching
every process."""
import json
import os

import numpy as np
import pytest

import models
from mpirun import run_mpi
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.tbmodel import TBModel

pytestmark = pytest.mark.mpi

CURRENT = """
import json, sys
import numpy as np
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.tbmodel import TBModel

out = {}
for points in (201, 10):
    tp = Transport(TBModel.from_device(models.molecule_device(n_layers=1)), txt=None, kt=0.1,
                   bias=[0.4, -0.4], contour=dict(plot_energy_point_num=points))
    ins = Transport_Inspector(tp)
    tc = np.zeros((1, 1, 1, len(ins.my_energies)))
    for n, (e, nid) in enumerate(zip(ins.my_energies, ins.my_nids)):
        tc[0, 0, :, n] = ins.calculate_transmission(tp, 0, 0, e, nid)
    current = ins.calculate_current(tp, tc)
    share = np.zeros(world.size)
    share[world.rank] = len(ins.my_energies)
    world.sum(share)
    world.sum(current)
    out[points] = dict(share=share.tolist(), current=[current[0].real, current[0].imag, abs(current[1])],
                       first=int(ins.my_nids[0]) if len(ins.my_nids) else None)
if world.rank == 0:
    print("RESULT", json.dumps(out))
"""


def serial_current(points):
    tp = Transport(TBModel.from_device(models.molecule_device(n_layers=1)), txt=None, kt=0.1,
                   bias=[0.4, -0.4], contour=dict(plot_energy_point_num=points))
    ins = Transport_Inspector(tp)
    tc = np.array([ins.calculate_transmission(tp, 0, 0, e, n) for e, n in zip(ins.my_energies, ins.my_nids)])
    return ins.calculate_current(tp, tc.T[None, None])


def test_shares_and_current_over_three_processes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    out = run_mpi(CURRENT, nprocs=3, cwd=tmp_path)
    result = json.loads(out.split("RESULT", 1)[1].strip().splitlines()[0])
    assert result["201"]["share"] == [67, 67, 67]
    assert result["10"]["share"] == [4, 3, 3]
    for points in (201, 10):
        serial = serial_current(points)
        real, imag, spin1 = result[str(points)]["current"]
        assert real == pytest.approx(serial[0].real, rel=1e-12, abs=1e-15)
        assert imag == pytest.approx(serial[0].imag, rel=1e-9, abs=1e-15)
        assert spin1 == 0 and serial[0].real > 0


PARAMETERS = """
from kovra.mpi import world
import models
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.tbmodel import TBModel

tp = Transport(TBModel.from_device(models.impurity_chain()), txt=None, lead_fermi=[-2.0, -2.0],
               analysis_parameters=dict(eig_trans_channel_energies=[0.0],
                                        dos_realspace_energies=[0.0, 0.1, 0.2, 0.3, 0.4]))
ins = Transport_Inspector(tp)
print(world.rank, [complex(x) for x in ins.my_eig_trans_channel_energies],
      [int(x) for x in ins.my_eig_trans_channel_nids], [int(x) for x in ins.my_dos_realspace_nids],
      len(ins.my_energies))
"""


def test_parameter_shares_over_two_processes(tmp_path):
    lines = run_mpi(PARAMETERS, nprocs=2, cwd=tmp_path).split("\n")
    assert lines[0] == "0 [(-2+0.0001j)] [0] [0, 1, 2] 101"
    assert lines[1] == "1 [] [] [3, 4] 100"


DIRECTORY = """
from kovra.mpi import world
import models
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.tbmodel import TBModel

tp = Transport(TBModel.from_device(models.impurity_chain()), txt=None)
if world.rank == 0:
    open("analysis_data", "w").write("a plain file")
world.barrier()
try:
    Transport_Inspector(tp)
except OSError as e:
    print("rank", world.rank, type(e).__name__, e)
else:
    print("rank", world.rank, "no error")
"""


def test_plain_file_fails_on_every_process(tmp_path):
    # Rank 0 fails to make the directory: every process must hear of it, none may be
    # left waiting at the barrier (run_mpi fails the test on a hang).
    lines = run_mpi(DIRECTORY, nprocs=2, timeout=60, cwd=tmp_path).strip().split("\n")
    assert lines[0] == "rank 0 NotADirectoryError [Errno 20] Not a directory: 'analysis_data'"
    assert lines[1] == "rank 1 NotADirectoryError [Errno 20] Not a directory: 'analysis_data'"


PLOT_PATH = """
import json, sys
from kovra.mpi import world
sys.path.insert(0, {here!r})
import test_inspector_mpi as t

for name in t.PLOT_PATH_CASES:
    for whole in (False, True):
        print("SAID", json.dumps([name, whole, world.rank, t.plot_path_said(name, whole)]), flush=True)
"""

PLOT_PATH_CASES = {  # device, lead levels, bias, kT
    "point contact": (lambda: models.constriction_device(6, 9, 2, disorder=0.0), -3.825, 0.1, 0.05),
    "p-n strip": (lambda: models.pn_strip(4, 3, 0.5), -3.14, 0.1, 0.05),
    "Aharonov-Bohm ring": (models.ab_ring, -0.1, 0.05, 0.025),
}


def plot_path_said(name, whole=False):
    """What calculate_current (asked to check the whole current, `whole`) says of the plot
    path of a case, on this process: the figure of each warning."""
    import re
    import warnings

    make, fermi, bias, kt = PLOT_PATH_CASES[name]
    tp = Transport(TBModel.from_device(make()), txt=None, kt=kt, lead_fermi=[fermi, fermi], bias=[bias / 2, -bias / 2])
    ins = Transport_Inspector(tp)
    tc, _ = ins.collect_transmission_and_dos(tp)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ins.calculate_current(tp, tc, check_whole=whole)
    return [re.search(r"off by (.*?) \(", str(w.message)).group(1) for w in caught
            if "plot_energy_point_num" in str(w.message)]


@pytest.mark.parametrize("nprocs", [2, pytest.param(3, marks=pytest.mark.slow), pytest.param(4, marks=pytest.mark.slow)])
def test_the_plot_path_check_says_the_same_at_any_process_count(tmp_path, monkeypatch, nprocs):
    """The check of the plot path compares the whole current's estimated error with the
    whole current: a point contact and a p-n junction whose Fermi level lies just below the
    band edge where T sets in (the current 1.6 % and 1.8 % off on this plot path, against a
    path 32 times finer) are silent on 1 to 4 processes, where 2 and 4 said that of the
    share below the edge, whose current is near zero ("off by 87303 %", "off by 10453 %");
    a ring whose resonance the path does not resolve is said alike, with the same figure,
    where every process asks for the whole current's check (check_whole=True). Without it,
    on several processes, calculate_current judges nothing: no share is judged alone."""
    monkeypatch.chdir(tmp_path)
    alone = {name: plot_path_said(name) for name in PLOT_PATH_CASES}
    assert alone["point contact"] == alone["p-n strip"] == [] and len(alone["Aharonov-Bohm ring"]) == 1
    assert {name: plot_path_said(name, True) for name in PLOT_PATH_CASES} == alone
    said = {}
    script = PLOT_PATH.format(here=os.path.dirname(os.path.abspath(__file__)))
    for line in run_mpi(script, nprocs=nprocs, timeout=120, cwd=tmp_path).splitlines():
        if line.startswith("SAID "):
            name, whole, rank, words = json.loads(line[len("SAID "):])
            said[name, whole, rank] = words
    assert len(said) == 2 * len(PLOT_PATH_CASES) * nprocs, said
    for (name, whole, rank), words in said.items():
        assert words == (alone[name] if whole else []), (name, whole, nprocs, rank, words)
