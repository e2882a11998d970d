"""Rounds: how the processes of a job meet at the entry of a collective call of the
package, and how a process that leaves the script says so to those that wait for it.

A round is a non-blocking allgather of two numbers per process: whether the process is
in a call or gone, and a code of the call's name. Over the world it runs on a private
duplicate of the world (`Private`, made without waiting when `kovra.mpi` is imported),
so that it never meets a collective step that the script makes itself; over a
sub-communicator of the package, on that communicator. Every process of a collective
call starts the call with a round (`meet`, the entry of the call being `site`'s); when
every process is in a call of one name, that is all. Otherwise a second round exchanges
each process's whole entry (the call's name and where the script made it, or how the
process left the script), from which the caller words its refusal.

A process that leaves the script (at its end, by sys.exit, by an exception it did not
catch) takes part, from its exit (`leave`), in the rounds that the others start: over
the world and over every communicator of the package that it still holds, one round
after another, saying each time that it is gone, until every process of the world has
said so too. A process waiting in a call's round so meets it and refuses the call,
naming it; a process that comes to a call later meets it at that call's round. So no
collective call of the package waits for a process that has left the script. A process
that mpi4py ends with MPI_Abort after an uncaught exception (``-m mpi4py``) waits at
most `ABORT_GRACE` seconds for the others, so that the job still ends soon.

Rounds wait by polling: without a pause for 2 ms (each process's tests move the exchange
on), then with pauses growing to 2 ms, so that a process waiting for another leaves it
the core. A Ctrl-C that arrives meanwhile is held (`hold_interrupt`): a round is left
on every process alike, never by one alone.
"""
import atexit
import functools
import hashlib
import pickle
import sys
import threading
import time

import numpy as np

IN_CALL, GONE = 1, 2
# The bytes of a process's entry in a second round (longer texts are cut).
ENTRY_BYTES = 2048
# How long a process that ends by MPI_Abort waits for the others to meet it (seconds).
ABORT_GRACE = 5.0
# How long a process that leaves the script waits for the world's private duplicate to
# be made: every process of the job has imported the package (their starts differ by
# less); one that never does (a script that imports it on some processes only) is not
# waited for longer.
IMPORT_SKEW = 5.0
# Polling: tests without a pause for this long (every process's test moves the exchange
# on), then pauses doubling up to the longest.
_SPIN_SECONDS = 2e-3
_FIRST_PAUSE, _LONGEST_PAUSE, _LONGEST_PAUSE_AT_EXIT = 5e-5, 2e-3, 2e-2


class Private:
    """A duplicate of the mpi4py communicator `comm` for the rounds, made without waiting
    (MPI_Comm_idup): ready once every process of `comm` has asked for it."""

    def __init__(self, comm):
        self.comm, self.request = comm.Idup()

    def done(self):
        return self.request.Test()


def name_code(name):
    """A 63-bit code of a call's name, the same on every process."""
    return int.from_bytes(hashlib.blake2b(name.encode("utf-8", "replace"), digest_size=8).digest(), "little") >> 1


class Round:
    """One round over the mpi4py communicator `comm`, started at once: this process is in
    the call of `code` (`state` IN_CALL), or gone (GONE, code 0)."""

    def __init__(self, comm, state, code, entry):
        self.comm, self.entry = comm, entry
        self.mine = np.array([state, code], np.int64)
        self.every = np.empty((comm.Get_size(), 2), np.int64)
        self.request = comm.Iallgather(self.mine, self.every)
        self.second = None

    def done(self):
        """Test once: True when the round (and its second round, if one is needed) is
        complete on this process."""
        if self.second is None:
            if not self.request.Test():
                return False
            if self.agreed() or self.all_gone():
                return True
            record = _record(self.entry)
            self.entries = np.empty((self.comm.Get_size(), ENTRY_BYTES), np.uint8)
            self.second = self.comm.Iallgather(record, self.entries)
        return self.second.Test()

    def agreed(self):
        """Every process in a call of one name."""
        return bool((self.every[:, 0] == IN_CALL).all() and (self.every[:, 1] == self.every[0, 1]).all())

    def all_gone(self):
        return bool((self.every[:, 0] == GONE).all())

    def some_in_call(self):
        return bool((self.every[:, 0] == IN_CALL).any())

    def every_entry(self):
        """Every process's entry, by rank (after a second round)."""
        return [pickle.loads(bytes(row[2:2 + int.from_bytes(bytes(row[:2]), "little")])) for row in self.entries]


def _record(entry):
    """`entry` (a tuple of texts and numbers) pickled into ENTRY_BYTES bytes, its texts
    cut where it would not fit."""
    data, cut = pickle.dumps(entry, 4), 400
    while len(data) > ENTRY_BYTES - 2:
        entry = tuple(x[:cut] + "..." if isinstance(x, str) and len(x) > cut else x for x in entry)
        data, cut = pickle.dumps(entry, 4), cut // 2
    record = np.zeros(ENTRY_BYTES, np.uint8)
    record[:2] = np.frombuffer(len(data).to_bytes(2, "little"), np.uint8)
    record[2:2 + len(data)] = np.frombuffer(data, np.uint8)
    return record


def wait(rounds, hold_interrupt, deadline=None, at_exit=False):
    """Poll `rounds` (a list) until one is done; return it, or None at `deadline`
    (time.monotonic()). A KeyboardInterrupt meanwhile is given to `hold_interrupt` (None:
    raised, leaving the rounds)."""
    spin_until, pause, tests = time.monotonic() + _SPIN_SECONDS, _FIRST_PAUSE, 0
    longest = _LONGEST_PAUSE_AT_EXIT if at_exit else _LONGEST_PAUSE
    while True:
        try:
            for one in rounds:
                if one.done():
                    return one
            tests += 1
            if tests % 32:  # (the clock read only now and then while tests come fast)
                continue
            now = time.monotonic()
            if deadline is not None and now > deadline:
                return None
            if now < spin_until:
                continue
            time.sleep(pause)
            pause = min(2 * pause, longest)
            tests = -1
        except KeyboardInterrupt:
            if hold_interrupt is None:
                raise
            hold_interrupt()


def meet(comm, name, entry, hold_interrupt):
    """A call's round over `comm` (an mpi4py communicator, or a `Private` one, waited for
    first): None when every process is in a call named `name`; otherwise every process's
    entry, by rank (this one's `entry`; a process that left the script, the entry it left
    with: ("gone", how))."""
    if isinstance(comm, Private):
        wait([comm], hold_interrupt)
        comm = comm.comm
    one = Round(comm, IN_CALL, name_code(name), entry)
    wait([one], hold_interrupt)
    return None if one.agreed() else one.every_entry()


# ---- the entry a process brings to a round -----------------------------------------------------

def site(named):
    """(file, line, the call's text, its name) of where the script called into the
    package: the first frame outside it, and the source of the call it is making (the
    name only for a call that has none of its own, `named` False)."""
    try:
        frame = sys._getframe(2)
        while frame is not None and frame.f_globals.get("__name__", "").startswith("kovra."):
            frame = frame.f_back
        if frame is None:
            return ("", 0, "", None)
        code, line, text = frame.f_code, frame.f_lineno, ""
        positions = source_positions(code)
        at = positions[frame.f_lasti // 2] if 0 <= frame.f_lasti // 2 < len(positions) else None
        if at is not None and None not in at:
            import linecache

            lines = [linecache.getline(code.co_filename, n) for n in range(at[0], at[1] + 1)]
            if all(lines):
                lines[-1] = lines[-1][:at[3]]
                lines[0] = lines[0][at[2]:]
                text = " ".join(x.strip() for x in lines)
        return (code.co_filename, line, text, None if named else called(text))
    except Exception:  # where the call was made only helps the message
        return ("", 0, "", None)


@functools.lru_cache(maxsize=256)
def source_positions(code):
    """The source positions of a code object's instructions (Python 3.11 on; none before)."""
    return tuple(code.co_positions()) if hasattr(code, "co_positions") else ()


def called(text):
    """The name of the function a call's source text calls (``ins.collect(tp)``: collect)."""
    import ast

    try:
        node = ast.parse(text, mode="eval").body
    except (SyntaxError, ValueError):
        return None
    if isinstance(node, ast.Call):
        node = node.func
    return node.attr if isinstance(node, ast.Attribute) else node.id if isinstance(node, ast.Name) else None


# ---- leaving the script -------------------------------------------------------------------------

class Leaving:
    """How this process leaves the script, as far as it can tell: by an exception it did
    not catch (noted by sys.excepthook) or by sys.exit (noted by the package's sys.exit
    on the main thread); else at the script's end."""
    how = None
    error = False


def where_raised(traceback):
    """(file, line) of the script's own frame nearest to where an exception was raised:
    the innermost frame of the main module, else the innermost frame."""
    at = None
    while traceback is not None:
        frame = traceback.tb_frame
        if at is None or frame.f_globals.get("__name__") == "__main__":
            at = (frame.f_code.co_filename, traceback.tb_lineno)
        traceback = traceback.tb_next
    return at


def note_exception(cls, value, traceback):
    """Note an uncaught exception as how this process leaves the script."""
    try:
        text = str(value).strip().splitlines()[0][:240] if str(value).strip() else ""
    except Exception:  # noqa: BLE001 - an exception whose text fails: its class says enough
        text = ""
    at = where_raised(traceback)
    Leaving.how = f"by an uncaught {cls.__name__}{': ' + text if text else ''}" + \
        (f" ({at[0]}, line {at[1]})" if at else "")
    Leaving.error = True


def note_exit(status):
    """Note sys.exit(status) as how this process leaves the script."""
    frame = sys._getframe(2)
    code = "" if status is None else repr(status)
    Leaving.how = f"by sys.exit({code}) ({frame.f_code.co_filename}, line {frame.f_lineno})"
    Leaving.error = status is not None and status != 0


def aborts():
    """Whether this process's end aborts the job (mpi4py run as the program, ``-m mpi4py``,
    aborts it after an uncaught exception or a non-zero exit status)."""
    return Leaving.error and "mpi4py.run" in sys.modules


def leave(world, others):
    """Take part, as a process gone, in the rounds of the world (a `Private` communicator)
    and of `others` (mpi4py communicators this process is in) until every process of the
    world is gone; at most ABORT_GRACE seconds where this process's end aborts the job.
    Nothing when the world's duplicate is not made within IMPORT_SKEW seconds."""
    entry = ("gone", Leaving.how or "at its end (or by SystemExit)")
    deadline = time.monotonic() + ABORT_GRACE if aborts() else None
    try:
        ready = time.monotonic() + IMPORT_SKEW
        if wait([world], None, ready if deadline is None else min(ready, deadline), at_exit=True) is None:
            return
        rounds = [Round(comm, GONE, 0, entry) for comm in [world.comm] + list(others)]
        while rounds:
            one = wait(rounds, None, deadline, at_exit=True)
            if one is None:
                return
            rounds.remove(one)
            if one.some_in_call():  # met by a process in a call, which refuses it now: once more
                rounds.append(Round(one.comm, GONE, 0, entry))
            elif one.comm is world.comm:
                # Every process is gone: the rounds over the other communicators end with
                # it, but over one that some process no longer held.
                end = time.monotonic() + 0.2
                deadline = end if deadline is None else min(deadline, end)
    except KeyboardInterrupt:  # a Ctrl-C at the end: no more waiting
        return


def note_leaving(alive, world, others):
    """Note how this process leaves the script (an uncaught exception, seen by
    sys.excepthook; sys.exit, called on the main thread), and at its exit, before mpi4py
    ends MPI, meet the others' calls (`leave`) over the world (a `Private` communicator)
    and `others()`, while `alive()` (this process is the job's, MPI not ended)."""
    shown = sys.excepthook

    def excepthook(cls, value, traceback):
        note_exception(cls, value, traceback)
        return shown(cls, value, traceback)

    stop = sys.exit

    @functools.wraps(stop)
    def exit(status=None):
        if threading.current_thread() is threading.main_thread():
            note_exit(status)
        stop(status)

    def at_exit():
        if alive():
            leave(world, others())

    sys.excepthook, sys.exit = excepthook, exit
    atexit.register(at_exit)
