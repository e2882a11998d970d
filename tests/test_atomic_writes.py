"""Atomic writes, the shared C++ helper every writer of the package's files uses (reached
through the test-only module): a write that fails or is killed leaves the earlier file
and nothing under the real name, one that fails part way names its file, and a write
removes the hidden files of writers that are gone, and only those. Failures of the
system's calls are made through the package's one hook (tests/system_calls.py), for the
atomic writer and the tar data file's writer alike."""
import errno
import os
import pickle
import signal
import stat
import subprocess
import sys
import textwrap
import time
import tracemalloc
import types
from collections import OrderedDict
from pathlib import Path

import numpy as np
import pytest

from child import run_child
from crafted import FailsHalfway
from kovra import _core_testing as ct
from kovra.dft.io.tar import Reader, Writer
from system_calls import SystemCalls, installed, nth

TESTS = Path(__file__).resolve().parent


# ---- atomic writes -----------------------------------------------------------------------------

@pytest.mark.parametrize("earlier", [None, {"earlier": np.arange(3)}])
@pytest.mark.parametrize("failure", ["reduce", "interrupt"])
def test_failed_write_keeps_the_earlier_file_and_leaves_no_temporary(tmp_path, earlier, failure):
    path = tmp_path / "step"
    if earlier is not None:
        ct.atomic_pickle_dump(earlier, path)
    if failure == "reduce":
        # The first megabytes are out before the pickler meets the bad value.
        with pytest.raises(ValueError, match="cannot pickle this"):
            ct.atomic_pickle_dump({"big": np.zeros(10**6), "bad": FailsHalfway()}, path)
    else:
        def write(f):
            f.write(b"\x80\x02partial")
            raise KeyboardInterrupt
        with pytest.raises(KeyboardInterrupt):
            ct.atomic_write(path, write)
    assert os.listdir(tmp_path) == ([] if earlier is None else ["step"])
    if earlier is not None:
        with open(path, "rb") as f:
            assert np.array_equal(pickle.load(f)["earlier"], earlier["earlier"])


def test_write_replaces_with_protocol_2_and_plain_permissions(tmp_path):
    path = tmp_path / "lead"
    ct.atomic_pickle_dump({"a": 1}, str(path))
    ct.atomic_pickle_dump({"b": np.ones(2)}, path)
    data = path.read_bytes()
    assert data[:2] == b"\x80\x02"
    assert list(pickle.loads(data)) == ["b"] and os.listdir(tmp_path) == ["lead"]
    (tmp_path / "plain").write_bytes(b"")
    assert stat.S_IMODE(path.stat().st_mode) == stat.S_IMODE((tmp_path / "plain").stat().st_mode)



def _step_like(n):
    shared = np.arange(6.0).reshape(2, 3)
    return {"tc": np.linspace(0, 1, 7)[None], "dos": np.ones((1, 1, 5, 4), complex) * (1 - 2j),
            "again": shared, "also": shared, "plot_info": (np.arange(3), [0.1, -0.0, 1e300], 0.025),
            "counts": list(range(2500)), "names": {f"K_{i}D_0_vt": np.int64(i) for i in range(1100)},
            "flags": (True, None, "s", b"b", 2**70, "\u00e9\U0001f600"), "big": np.random.default_rng(3).random(n)}


@pytest.mark.parametrize("record", [
    _step_like(10**4),                                           # small: pickled whole in memory
    _step_like(10**6),                                           # large arrays: streamed
    [_step_like(10), OrderedDict(a=1), types.SimpleNamespace(x=[1.5])],   # objects of other kinds: streamed
    [0.5 * i for i in range(50000)],                             # many small objects
], ids=["small", "large", "other kinds", "many small"])
def test_a_written_file_holds_the_bytes_of_pickle_dump(tmp_path, record):
    # Readers and stored files rely on the bytes pickle.dump gives (a step record's shape:
    # arrays of several types, shared objects, nested lists and tuples, more items than
    # one batch of the pickler), whichever pickler writes them.
    path = tmp_path / "step"
    ct.atomic_pickle_dump(record, path)
    assert path.read_bytes() == pickle.dumps(record, 2)


def test_a_large_record_is_written_without_its_whole_pickle_in_memory(tmp_path):
    # 16 arrays of 512 KiB: the writer holds what the arrays' reductions make (pickle's
    # memo keeps them), never the 8 MiB pickle that pickle.dumps holds until its end.
    record = {f"a{i}": np.full(2**16, float(i)) for i in range(16)}

    def peak(write):
        tracemalloc.start()
        try:
            write()
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    whole = pickle.dumps(record, 2)
    ours = peak(lambda: ct.atomic_pickle_dump(record, tmp_path / "step"))
    assert ours < peak(lambda: pickle.dumps(record, 2)) - len(whole) // 2, ours
    assert (tmp_path / "step").read_bytes() == whole


def test_a_write_failing_part_way_names_its_file_and_publishes_nothing(tmp_path):
    # A file-size limit fails the writes as a full disk does (EFBIG instead of ENOSPC),
    # after the first 64 KiB of each file are out.
    out = run_child(f"""
        import os, resource, signal
        import numpy as np
        from kovra import _core_testing as ct
        from kovra.dft.io.tar import Writer
        from kovra.dft.io._netcdf_file import NetCDFFile
        d = {str(tmp_path)!r}
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))

        def tar():
            w = Writer(os.path.join(d, "big.dat"))
            w.dimension("n", 10**5)
            w.add("a", ("n",), np.ones(10**5))
            w.close()

        def netcdf_data():
            f = NetCDFFile(os.path.join(d, "data.nc"), "w")
            f.createDimension("n", 10**5)
            f.createVariable("v", "d", ("n",))[:] = np.ones(10**5)
            f.close()

        def netcdf_header():
            f = NetCDFFile(os.path.join(d, "header.nc"), "w")
            f.title = "x" * 10**5
            f.close()

        cases = [("step", lambda: ct.atomic_pickle_dump({{"a": np.ones(10**5)}}, os.path.join(d, "step"))),
                 ("big.dat", tar), ("data.nc", netcdf_data), ("header.nc", netcdf_header)]
        for name, write in cases:
            try:
                write()
            except Exception as e:
                print(name, type(e).__name__, os.path.join(d, name) in str(e), flush=True)
            else:
                print(name, "no error", flush=True)
        import gc
        gc.collect()  # a writer given up is dropped here: the library must not close it again
        print("listing", sorted(os.listdir(d)))
        # Within the limit, the same names are written (nothing left behind takes them).
        ct.atomic_pickle_dump({{"a": np.ones(1000)}}, os.path.join(d, "step"))
        w = Writer(os.path.join(d, "big.dat"))
        w.dimension("n", 1000)
        w.add("a", ("n",), np.ones(1000))
        w.close()
        print("then", sorted(os.listdir(d)))
    """, tmp_path, timeout=60)
    lines = out.splitlines()
    assert lines[:4] == ["step OSError True", "big.dat OSError True", "data.nc RuntimeError True",
                         "header.nc OSError True"], out
    assert lines[4:] == ["listing []", "then ['big.dat', 'step']"], out


def test_missing_directory_is_named(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        ct.atomic_pickle_dump({}, tmp_path / "analysis_data" / "ionic_step_3" / "bias_step_0")
    assert info.value.filename == str(tmp_path / "analysis_data" / "ionic_step_3")
    # A directory where the file should go: the system's error, naming the file.
    (tmp_path / "taken").mkdir()
    with pytest.raises(IsADirectoryError) as info:
        ct.atomic_pickle_dump({}, tmp_path / "taken")
    assert info.value.filename == str(tmp_path / "taken")
    assert sorted(os.listdir(tmp_path)) == ["taken"]


# ---- failures of the system's calls ------------------------------------------------------------

def _pickle_file(path, value):
    ct.atomic_pickle_dump({"value": value}, path)


def _tar_file(path, value):
    w = Writer(path)
    w.dimension("n", 3)
    w["tag"] = value
    w.add("a", ("n",), np.arange(3.0) + len(value))
    w.close()


def _read(kind, path):
    if not os.path.exists(path):
        return "absent"
    if kind == "pickle":
        return ct.safe_load(path)["value"]
    r = Reader(path)
    try:
        assert list(r.get("a")) == list(np.arange(3.0) + len(r["tag"]))
        return r["tag"]
    finally:
        r.close()


WRITERS = {"pickle": _pickle_file, "tar": _tar_file}


@pytest.mark.parametrize("call, error", [("create", errno.ENOSPC), ("write", errno.ENOSPC),
                                          ("write", errno.EIO), ("write", errno.EFBIG), ("rename", errno.ENOSPC)])
@pytest.mark.parametrize("kind", list(WRITERS))
def test_a_failed_system_call_names_the_file_and_keeps_the_earlier_one(tmp_path, kind, call, error):
    # The writer's hidden file goes before the error is raised (the tar writer's stayed,
    # and with it the space that every later write of the name then lacked).
    path = str(tmp_path / "out")
    WRITERS[kind](path, "earlier")
    calls = SystemCalls()
    setattr(calls, call, nth(1, error))
    with installed(calls), pytest.raises(OSError) as info:
        WRITERS[kind](path, "new")
    assert info.value.errno == error and info.value.filename == path
    assert _read(kind, path) == "earlier"
    assert os.listdir(tmp_path) == ["out"]
    WRITERS[kind](path, "later")
    assert _read(kind, path) == "later"


def test_a_tar_writer_given_up_writes_nothing_more(tmp_path):
    path = str(tmp_path / "out.dat")
    w = Writer(path)
    w.dimension("n", 3)
    calls = SystemCalls()
    calls.write = nth(2, errno.EIO)  # the member's data, after its header
    with installed(calls), pytest.raises(OSError):
        w.add("a", ("n",), np.arange(3.0))
    assert os.listdir(tmp_path) == []
    for call in (lambda: w.fill(np.ones(3)), lambda: w.add("b", ("n",), np.ones(3)), w.close):
        with pytest.raises(ValueError, match="out.dat: the data file was given up when a write into it failed"):
            call()
    assert os.listdir(tmp_path) == []


def test_a_writer_killed_at_any_change_leaves_the_earlier_file_or_the_new_one(tmp_path):
    # Killed right before each change to the file system in turn (its file made, each
    # write, each link, each rename), the real name holds the earlier file whole or the
    # new one. (The tar writer moved the earlier file to its backup name and then the new
    # one in: killed between, it left no file under the name.)
    out = run_child(f"""
        import os, signal
        import test_atomic_writes as t
        from kovra import _core_testing as ct
        CHANGES = ("create", "write", "link", "rename", "unlink")
        for kind, write in t.WRITERS.items():
            path = os.path.join({str(tmp_path)!r}, kind + ".dat")
            write(path, "earlier")
            for kill_at in range(1, 100):
                pid = os.fork()
                if pid == 0:
                    made = [0]
                    def change(call, path):
                        made[0] += call in CHANGES
                        if made[0] == kill_at:
                            os.kill(os.getpid(), signal.SIGKILL)
                    ct._set_system_hook(change)
                    write(path, "new")
                    os._exit(0)
                status = os.waitpid(pid, 0)[1]
                print(kind, kill_at, t._read(kind, path), flush=True)
                if not os.WIFSIGNALED(status):
                    break
                write(path, "earlier")
    """, tmp_path, timeout=60)
    seen = {}
    for line in out.splitlines():
        kind, kill_at, content = line.split()
        seen.setdefault(kind, []).append(content)
    # The last run was not killed; every change of the others was a kill point.
    assert {kind: contents[-1] for kind, contents in seen.items()} == {"pickle": "new", "tar": "new"}
    assert len(seen["pickle"]) >= 4 and len(seen["tar"]) >= 9
    for contents in seen.values():
        assert contents[:-1] == ["earlier"] * (len(contents) - 1), out


def test_kills_at_random_moments_of_rewrites_leave_a_whole_file_under_its_name(tmp_path):
    # A restart or recorded file rewritten 50 times, each rewrite killed at a random moment
    # of its course: the name holds a whole file after every kill, the earlier one or the
    # new. (On ext4 the writer's move of the earlier file to its backup name waited for
    # the new file's data, and 2 kills in 3 fell between that move and the new file's.)
    out = run_child(f"""
        import os, random, signal, time
        import numpy as np
        from kovra.dft.io.tar import Reader, Writer

        path = os.path.join({str(tmp_path)!r}, "restart.dat")

        def rewrite(tag):
            w = Writer(path)
            w["tag"] = tag
            w.dimension("n", 1 << 19)
            w.add("values", ("n",), np.full(1 << 19, float(tag)))
            w.close()

        rewrite(0)
        start = time.perf_counter()
        rewrite(0)
        took = time.perf_counter() - start
        rng = random.Random(7)
        for trial in range(1, 51):
            ready, go = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.write(go, b"!")
                while True:
                    rewrite(trial)
            os.read(ready, 1)
            os.close(ready)
            os.close(go)
            time.sleep(rng.uniform(0, 2 * took))
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            try:
                r = Reader(path)
                tag, values = r["tag"], r.get("values")
                r.close()
                print("whole" if tag in (0, trial - 1, trial) and np.all(values == tag) else f"mixed {{tag}}")
            except Exception as e:
                print(type(e).__name__, e)
            rewrite(trial)
    """, tmp_path, timeout=120)
    assert out.splitlines() == ["whole"] * 50, out


# ---- hidden files of killed writers --------------------------------------------------------------

def _hidden(directory):
    return sorted(name for name in os.listdir(directory) if name.endswith(".incomplete"))


def test_killed_writer_leaves_no_hidden_file_after_a_clean_rerun(in_tmp_path):
    # A transport run killed while it writes a temporary file: the hidden file stays, the
    # real name never appears; the rerun's write of that file removes it.
    from kovra.mpi import serial_comm
    from kovra.transport.io import Transport_IO

    marker = in_tmp_path / "stalled"
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        from types import SimpleNamespace
        from crafted import StallsHalfway
        from kovra.mpi import serial_comm
        from kovra.transport.io import Transport_IO
        record = {{"big": bytes(10**6), "x": StallsHalfway({str(marker)!r})}}
        Transport_IO(serial_comm, serial_comm).save_data(SimpleNamespace(data=record))
        """)], env=dict(os.environ, KOVRA_NO_MPI="1", PYTHONPATH=os.pathsep.join([str(TESTS), os.environ.get(
            "PYTHONPATH", "")])))
    try:
        for _ in range(600):
            if marker.exists() or child.poll() is not None:
                break
            time.sleep(0.1)
        assert marker.exists(), "the writer never reached the stalling object"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    directory = in_tmp_path / "temperary_data"
    assert len(_hidden(directory)) == 1 and os.listdir(directory) == _hidden(directory)

    tio = Transport_IO(serial_comm, serial_comm)
    tio.save_data(types.SimpleNamespace(data={"a": np.arange(3)}))
    assert np.array_equal(tio.read_data()["a"], np.arange(3))
    assert os.listdir(directory) == ["KC_0_DC_0AD_bias_0"]


def _start(pid):
    """When process `pid` started, in clock ticks after boot."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


@pytest.mark.parametrize("kind", list(WRITERS))
def test_a_write_removes_only_the_hidden_files_of_gone_writers(tmp_path, kind):
    # This machine's tag, taken from a writer caught in the act.
    seen = []
    ct.atomic_write(tmp_path / "lead", lambda f: seen.extend(_hidden(tmp_path)))
    host = seen[0].split(".")[2].split("-")[0]
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True).stdout.strip()
    gone = format(int(gone), "x")
    live = format(os.getpid(), "x")
    mine, init = _start(os.getpid()), _start(1)
    hour_ago = time.time() - 3700
    files = [  # (name, modified long ago, stays)
        (f".lead.{host}-{gone}-1.incomplete", False, False),      # its writer is gone
        (f".lead.{host}-{live}-2.incomplete", False, True),       # a write still going on
        (f".lead.{host}-{live}-{mine:x}-d.incomplete", False, True),
        (f".lead.{host}-{live}-{mine + 1:x}-e.incomplete", False, False),  # this process's id, an earlier one's
        (f".lead.{host}-1-3.incomplete", False, True),            # a live process (init)
        (f".lead.{host}-1-{init:x}-f.incomplete", False, True),
        (f".lead.{host}-1-{init + 1:x}-4.incomplete", False, False),       # init's id, given to it later
        (".lead.77-5-6.incomplete", False, True),                 # another machine's: asked of nobody ...
        (".lead.77-5-7.incomplete", True, False),                 # ... until it is an hour old
        (".lead.5-8.incomplete", False, True),                    # an earlier version's tag
        (".lead.5-9.incomplete", True, False),
        (f".lead.x.{host}-{gone}-a.incomplete", True, True),     # the hidden files of other targets
        (f".lead_1.{host}-{gone}-b.incomplete", True, True),
        (".lead.not-a-tag.incomplete", True, True),               # not a writer's name
    ]
    for name, old, _ in files:
        (tmp_path / name).write_bytes(b"partial")
        if old:
            os.utime(tmp_path / name, (hour_ago, hour_ago))
    (tmp_path / f".lead.{host}-{gone}-c.incomplete").mkdir()      # not a file
    WRITERS[kind](str(tmp_path / "lead"), "new")
    assert _hidden(tmp_path) == sorted([name for name, _, stays in files if stays] +
                                       [f".lead.{host}-{gone}-c.incomplete"])
    assert _read(kind, str(tmp_path / "lead")) == "new"


@pytest.mark.parametrize("kind", list(WRITERS))
def test_a_write_short_of_space_frees_what_gone_writers_left_and_names_the_rest(tmp_path, kind):
    # Leftovers of gone writers go before the write begins (they held the space it
    # needed, and went only after a write that succeeded); what stays is named.
    path = str(tmp_path / "out")
    seen = []
    ct.atomic_write(path, lambda f: seen.extend(_hidden(tmp_path)))
    host, pid = seen[0].split(".")[2].split("-")[:2]
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True).stdout.strip()
    left = f".out.{host}-{int(gone):x}-1.incomplete"
    at_work = f".out.{host}-{pid}-{_start(os.getpid()):x}-2.incomplete"
    (tmp_path / left).write_bytes(bytes(1000))
    (tmp_path / at_work).write_bytes(bytes(3000))
    calls = SystemCalls()
    calls.write = nth(1, errno.ENOSPC)
    with installed(calls), pytest.raises(OSError) as info:
        WRITERS[kind](path, "new")
    assert info.value.errno == errno.ENOSPC and info.value.filename == path
    assert (f"beside it stands {str(tmp_path / at_work)!r}, 3000 bytes, of a writer of this file still at work, "
            f"process {os.getpid()})") in str(info.value)
    assert sorted(os.listdir(tmp_path)) == sorted([at_work, "out"])


STALLED_TAR_WRITER = """
import signal, sys
import numpy as np
from kovra.dft.io.tar import Writer
w = Writer(sys.argv[1])
w.dimension("n", 120000)
w.add("a", ("n",), dtype=float)
w.fill(np.ones(110000))
print("stalled", flush=True)
signal.pause()
"""


def test_a_rewrite_on_a_full_file_system_leaves_the_space_to_the_next(tmp_path):
    # A file system of 1 MiB: a rewrite that does not fit, and a writer killed while the
    # file system is nearly full, leave nothing that keeps out a later write of 8 kB.
    fs = tmp_path / "fs"
    fs.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(fs)],
                                           capture_output=True).returncode != 0:
        pytest.skip("needs a tmpfs of its own (root)")
    try:
        (tmp_path / "stalled.py").write_text(STALLED_TAR_WRITER)
        out = run_child(f"""
            import os, subprocess, sys
            import numpy as np
            from kovra import _core_testing as ct
            from kovra.dft.io.tar import Writer
            d = {str(fs)!r}

            def tar(n):
                w = Writer(os.path.join(d, "f.dat"))
                w.dimension("n", n)
                w.add("a", ("n",), np.ones(n))
                w.close()

            for name, write in [("f.dat", lambda: tar(200000)),
                                ("step", lambda: ct.atomic_pickle_dump(np.ones(200000), os.path.join(d, "step")))]:
                try:
                    write()
                except OSError as e:
                    print(name, e.errno == 28, sorted(os.listdir(d)), flush=True)
            writer = subprocess.Popen([sys.executable, "stalled.py", os.path.join(d, "f.dat")],
                                      stdout=subprocess.PIPE, text=True)
            assert writer.stdout.readline().strip() == "stalled"
            writer.kill()
            writer.wait()
            print("left", len(os.listdir(d)), flush=True)
            tar(1000)
            ct.atomic_pickle_dump(np.ones(1000), os.path.join(d, "step"))
            print("then", sorted(os.listdir(d)), flush=True)
        """, tmp_path, timeout=60)
    finally:
        subprocess.run(["umount", str(fs)], check=True)
    assert out.splitlines() == ["f.dat True []", "step True []", "left 1", "then ['f.dat', 'step']"], out


@pytest.mark.parametrize("kind", list(WRITERS))
def test_a_file_of_a_long_name_is_written_and_its_leftovers_found(tmp_path, kind):
    # A name of 230 bytes and more (of at most 255) could not be written: its hidden name,
    # the name with the writer's tag, was too long ("File name too long", naming the file).
    for name in ("x" * 230, "\u00e9" * 125):  # (the second cut within its two-byte characters)
        path = str(tmp_path / name)
        WRITERS[kind](path, "earlier")
        seen = []
        ct.atomic_write(path, lambda f: seen.extend(_hidden(tmp_path)))
        left = os.path.join(tmp_path, seen[0].replace(seen[0].split(".")[-2], "1-2-3"))  # another machine's
        open(left, "wb").close()
        os.utime(left, (time.time() - 3700,) * 2)  # an hour old: gone
        WRITERS[kind](path, "new")
        assert _read(kind, path) == "new"
        assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []
        os.remove(path)
