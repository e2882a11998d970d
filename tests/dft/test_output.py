"""The text-output base class and the empty wave-function placeholder of the DFT layer."""
import io

import numpy as np
import pytest

from kovra.dft.output import PAWTextOutput
from kovra.dft.wavefunctions.base import EmptyWaveFunctions
from mpirun import run_mpi


def test_set_txt_opens_the_log_anew_and_text_writes_one_line(tmp_path):
    log = tmp_path / "log.txt"
    log.write_text("old run\n")
    out = PAWTextOutput()
    out.set_txt(str(log))
    out.txt.write("a|b")
    out.text("x:", 1.5, np.arange(12).reshape(3, 4), np.array(2 + 1j), "end")
    # Line buffered: the finished line is on disk before the log is closed.
    assert log.read_text() == "a|bx: 1.5 [[ 0  1  2  3] [ 4  5  6  7] [ 8  9 10 11]] (2+1j) end\n"
    for name in ("inspector", "occupations", "gd", "selfenergies"):
        assert not hasattr(out, name)


def test_a_second_set_txt_closes_only_the_log_it_opened(tmp_path):
    out = PAWTextOutput()
    out.set_txt(str(tmp_path / "one.txt"))
    first = out.txt
    out.set_txt(str(tmp_path / "two.txt"))
    assert first.closed and not out.txt.closed
    mine = io.StringIO()
    out.txt = mine
    out.set_txt(str(tmp_path / "three.txt"))
    assert not mine.closed


def test_empty_wave_functions_is_one_shared_object_without_kd():
    assert not hasattr(EmptyWaveFunctions, "kd")
    wfs = EmptyWaveFunctions
    wfs.world = marker = object()
    from kovra.dft.wavefunctions.base import EmptyWaveFunctions as again
    assert again.world is marker


@pytest.mark.mpi
def test_only_world_rank_zero_writes_the_log(tmp_path):
    run_mpi("""
        from kovra.dft.output import PAWTextOutput
        from kovra.mpi import world
        out = PAWTextOutput()
        out.set_txt("log.txt")
        out.text("rank", world.rank)
        out.txt.write("done by %d\\n" % world.rank)
        world.barrier()
    """, nprocs=2, cwd=tmp_path)
    assert (tmp_path / "log.txt").read_text() == "rank 0\ndone by 0\n"
