"""Which collective call: how the processes of a collective call of the package agree on
the call they are in, and on its settings, before anything else (`collective_call`).

The bookkeeping is per thread. Each thread of a process keeps its own depth of
collective calls, its own outermost call not yet agreed on, its own user code and its
own settings' digest, so that two threads, each driving collective calls over
communicators of its own, agree each over its own and never count the other's calls.
The main thread (the script's own) meets over the world where its call's communicator
holds every process, so that a call over an energy communicator of all processes meets
one over the world; another thread meets over the communicator of its call alone (no
thread can tell which of another process's threads stands for it over the world).
Two threads in calls over one communicator at once are not supported: MPI itself does
not order their collectives.

A Ctrl-C arrives on the main thread and is held by its calls (`hold_interrupt`,
`on_interrupt`); the other threads never hold one.

`kovra.mpi` gives the world (`bind`) and the public names (`collective_call`,
`in_collective_call`, `interruption_point`); the rounds themselves are kovra._rounds'.
"""
import functools
import os
import threading

from kovra import _rounds
from kovra._digest import digest
from kovra._reports import differences_text, ranks_text

__all__ = ["collective_call", "in_collective_call", "interruption_point", "user_code", "bind"]

# The process this module was loaded in: a process forked from it has another id.
LOADED_IN = os.getpid()


class _Calls:
    """One thread's: the depth of the package's collective calls, whether a Ctrl-C arrived
    inside one and waits to be raised, the depth at which user code called from inside
    them runs (`user_code`), and the outermost call that the processes have not agreed
    on yet (`entry`: see `collective_call`) with what each call's entry replaced."""
    __slots__ = ("depth", "pending", "user", "entry", "saved", "held")

    def __init__(self):
        self.depth = 0
        self.pending = False
        self.user = 0
        self.entry = None
        self.saved = []
        self.held = (None, None)  # the settings of the last call that gave them, and their digest


_threads = threading.local()


def _calls():
    """This thread's `_Calls` (a plain object, read once per step: an attribute of a
    thread-local object costs three times one of an ordinary one)."""
    try:
        return _threads.calls
    except AttributeError:
        _threads.calls = calls = _Calls()
        return calls


class _World:
    """What `kovra.mpi` gives (`bind`): the communicator of every process, and the class of
    its communicators that meet in rounds (kovra._rounds) over `rounds`."""
    comm = None
    meeting = ()


def bind(world, meeting):
    """Agree over `world` (its size: whether there is anything to agree on), meeting in
    rounds over communicators of class `meeting`."""
    _World.comm, _World.meeting = world, meeting


def _world_size():
    return getattr(_World.comm, "size", 1)


def _main_thread():
    return threading.current_thread() is threading.main_thread()


class collective_call:
    """Marks a collective call of the package: every process of the communicators involved
    runs it. Use as ``with collective_call(name, comm):`` or as a decorator
    (``@collective_call(over=lambda self, *args, **kwargs: self.world)``: the communicator
    from the call's arguments; the name is the function's qualified name). Inside one (see
    `in_collective_call`), values that the model calculator computes on demand are computed
    together with the other processes; outside, by the reading process alone. A Ctrl-C that
    arrives inside is held (see kovra.mpi); when the outermost call ends, one still held is
    raised there as KeyboardInterrupt.

    Which call it is. The processes first agree on which call they are in: an outermost
    call (not made from inside another) given its communicator exchanges its name with
    the other processes of it before anything else; one without (a compiled module's
    entry point, whose communicators are its arguments' attributes) does so at its first
    collective step over more than one process, over the world (in a thread other than
    the main one, over that step's communicator). Where the names differ, every process
    raises RuntimeError naming each process's call and where the script made it, so that
    a call made on some processes while the others are in another call of the package
    ends on every process instead of waiting for ever (or pairing collectives of two
    different calls). A process that has left the script takes part in the others' calls
    from its exit, as a process gone: every process that waits in a call for it raises
    RuntimeError naming it and how it left. Processes that are in the script's own code
    meanwhile take part in nothing, and nothing can tell. A decorated call given
    ``settings`` (of its arguments: {name: value} that every process must hold alike, as
    a calculator's settings; the same mapping again is not digested again) sends their
    digest with its name; where the digests differ, a second exchange names them, and
    every process raises ValueError before the call."""

    def __init__(self, name=None, over=None, settings=None):
        self.name, self.over, self.settings = name, over, settings

    def __enter__(self):
        _enter(self.name, self.over)
        return self

    def __exit__(self, cls, exc, traceback):
        return _leave(exc)

    def __call__(self, function):
        name, over, settings = self.name or function.__qualname__, self.over, self.settings

        @functools.wraps(function)
        def call(*args, **kwargs):
            held = None if settings is None else functools.partial(settings, *args, **kwargs)
            _enter(name, None if over is None else over(*args, **kwargs), held)
            try:
                result = function(*args, **kwargs)
            except BaseException as exc:
                _leave(exc)
                raise
            _leave(None)
            return result
        return call


def _enter(name, comm, settings=None):
    """Enter a collective call named `name` over `comm` (None: not known), whose
    processes hold alike what `settings()` returns (None: nothing)."""
    calls = _calls()
    outermost = calls.depth == calls.user
    saved = calls.entry
    calls.depth += 1
    calls.saved.append((outermost, saved))
    try:
        several = _world_size() > 1
        if outermost:
            # (alone in the job nothing is agreed on: where the call was made is not needed)
            held, prints = (None, None) if settings is None or comm is None or not several else \
                _read_settings(settings)
            calls.entry = (name,) + _rounds.site(name is not None) + (prints,) if several else None
            if comm is not None:
                # Over the world where every process is in the call's communicator (an energy
                # communicator of all of them), so that every call meets every other.
                over = _World.comm if _main_thread() and getattr(comm, "size", 1) == _world_size() else comm
                if _agree_on_entry(over) is not None:
                    _agree_on_settings(name, held, over)
        elif saved is not None and comm is not None and getattr(comm, "size", 1) > 1:
            # the first collective step of a call without a communicator
            _agree_on_entry(_World.comm if _main_thread() else comm)
    except BaseException:
        calls.depth -= 1
        calls.saved.pop()
        calls.entry = saved
        raise


def _leave(exc):
    if _pop_call():
        _calls().pending = False
        if not isinstance(exc, KeyboardInterrupt):
            raise KeyboardInterrupt from exc
    return False


def _pop_call():
    """Leave the innermost call; True when it was the outermost and a Ctrl-C is held."""
    calls = _calls()
    calls.depth -= 1
    outermost, saved = calls.saved.pop() if calls.saved else (False, None)
    if outermost:
        calls.entry = saved
    return calls.depth == 0 and calls.pending


def _agree_on_entry(comm):
    """The processes of `comm` agree on which call they are in (see `collective_call`):
    None when they do; every process's entry when they are in one call whose settings
    differ (`_agree_on_settings`); RuntimeError otherwise."""
    calls = _calls()
    entry, calls.entry = calls.entry, None
    if entry is None or getattr(comm, "size", 1) == 1 or not hasattr(comm, "allgather_object"):
        return None
    if os.getpid() != LOADED_IN:
        # A process forked from the job: the others are not there to agree with it (the
        # package's calls refuse it at once, alone).
        return None

    def name(e):
        return e[0] or e[4] or "a call of a compiled module"

    def key(e):  # the call and what its processes hold alike (the digest of its settings)
        return name(e) + ("\0" + e[5].hex() if len(e) > 5 and e[5] else "")

    if isinstance(comm, _World.meeting):
        every = _rounds.meet(comm.rounds, key(entry), entry, hold_interrupt)
        if every is None:
            return None
    else:
        every = comm.allgather_object(entry)
        if all(key(e) == key(every[0]) for e in every):
            return None

    def where(e):
        return f"{name(e)} ({e[3] + ', ' if e[3] else ''}{e[1]}, line {e[2]})" if e[1] else name(e)

    groups = {}
    for r, e in enumerate(every):
        if len(e) != 2:  # (a process that left the script: ("gone", how))
            groups.setdefault(name(e), []).append(r)
    gone = [f"process {r} has left the script {e[1]}" for r, e in enumerate(every) if len(e) == 2]
    if not gone and len(groups) == 1:
        return every  # one call, whose processes hold other settings (`_agree_on_settings`)

    def parts(verbs):
        return "; ".join(f"process{'es' if len(ranks) > 1 else ''} {ranks_text(ranks)} {verbs[len(ranks) > 1]} "
                         f"{where(every[ranks[0]])}" for ranks in groups.values())

    rule = (f"Every process must make the package's collective calls together, in the same order "
            f"(this one is collective over {comm.size} processes)")
    if gone:
        raise RuntimeError(f"{name(entry)}: {'; '.join(gone)}, while {parts(('is in', 'are in'))}: the call "
                           f"cannot be made. {rule}")
    raise RuntimeError(f"{name(entry)}: the processes are in different calls of the package: {parts(('in', 'in'))}. "
                       f"{rule}")


def hold_interrupt():
    """A Ctrl-C while the processes meet: held (see kovra.mpi), so that every process
    leaves the round alike."""
    _calls().pending = True


def _read_settings(settings):
    """(what `settings()` says the processes hold alike, its digest: once for the same
    mapping given again); one that cannot be read here differs from every other's."""
    try:
        held = settings()
    except Exception as exc:  # noqa: BLE001 - said in the agreement
        held = {f"(not read here: {type(exc).__name__}: {exc})": True}
    calls = _calls()
    if held is not calls.held[0]:
        calls.held = (held, digest(held))
    return calls.held


def _agree_on_settings(name, held, comm):
    """After the processes of `comm` met in the call `name` holding other settings (their
    digests differ), a second exchange names them (`held` here), and every process raises."""
    theirs = comm.allgather_object({key: digest(value) for key, value in held.items()})
    keys = list(dict.fromkeys(k for d in theirs for k in d))
    differ = {k: [r for r, d in enumerate(theirs) if d.get(k) != theirs[0].get(k)] for k in keys}
    differ = {k: ranks for k, ranks in differ.items() if ranks}
    raise ValueError(f"{name}: " + differences_text(
        differ, theirs, ("the setting", "the settings"),
        "every process must hold the same settings when a collective call begins (a setting written on some "
        "processes only, as under `if rank == 0:`, is refused here): write it on every process"))


def in_collective_call():
    """True inside a collective call of the package (`collective_call`, or a compiled
    module's collective entry point) in this thread, unless in user code that one calls
    (`user_code`)."""
    calls = _calls()
    return calls.depth > calls.user


def in_outermost_call():
    """True in this thread's outermost collective call itself (not in one it made)."""
    calls = _calls()
    return calls.depth == calls.user + 1


class user_code:
    """Runs user code that the package calls from inside a collective call on one process
    (a log stream's ``write``, a warnings hook): inside, `in_collective_call` is False
    until the code enters a collective call of its own, so that what it reads of the
    calculator is computed by this process alone and never waits for processes that do
    not call it. A Ctrl-C is still held as inside the call that called it."""

    def __enter__(self):
        calls = _calls()
        self.saved = calls.user
        calls.user = calls.depth
        return self

    def __exit__(self, cls, exc, traceback):
        _calls().user = self.saved
        return False


def take_interrupt():
    """Whether a Ctrl-C is held on this thread (no longer held once taken)."""
    calls = _calls()
    if calls.pending:
        calls.pending = False
        return True
    return False


def interruption_point():
    """Raise KeyboardInterrupt when a Ctrl-C is held on this process. Only for steps whose
    failure is agreed on (inside the try of a `raise_if_any`), so that the others learn."""
    if take_interrupt():
        raise KeyboardInterrupt


def enter_compiled_call():
    """Enter a compiled module's collective call: its name and communicators are not known
    here, so its processes agree on it at its first collective step (a call on one process
    alone, as a read outside the collective calls makes, has none)."""
    _enter(None, None)


def leave_compiled_call():
    """Leave a compiled module's collective call; True when an interrupt held inside is to
    be raised now (the caller asks Python to run the SIGINT handler again)."""
    return _calls().depth > 0 and _pop_call()


def on_interrupt(signum, frame):
    """The SIGINT handler under mpiexec (on the main thread): see kovra.mpi."""
    calls = _calls()
    if calls.depth > 0 and not calls.pending:
        calls.pending = True
        return
    # Outside a collective call, or a second Ctrl-C while one is held (a call that never
    # reaches its next agreement): raised at once.
    calls.pending = False
    raise KeyboardInterrupt
