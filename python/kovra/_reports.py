"""A failure of one process as the others learn of it (`kovra.mpi.raise_if_any`): one
line of its class and message, the built-in class the others raise for it, and the
reports of all processes carried through one in-place sum where a communicator offers
nothing else; and the line that names what differs between processes."""
import numpy as np

# A failure's report is one line of at most this many bytes (UTF-8), so that the
# communicators that offer only `sum` carry it in a fixed row of bytes.
REPORT_BYTES = 240
KEY_BYTES = 32  # the longest built-in exception name has 25 characters


def error_line(error):
    """The report's line of `error`: "<Class>: <text>", its first line, at most
    `REPORT_BYTES` bytes."""
    try:
        text = str(error)
    except BaseException:  # an own __str__ that fails must not keep this process out of the collective
        text = "<message not printable>"
    line = f"{type(error).__name__}: {text}" if text else type(error).__name__
    line = (line.splitlines() or [""])[0]
    return line.encode()[:REPORT_BYTES].decode(errors="ignore")


def shared_class_key(cls):
    """Name of the class that the other processes raise for a failure of class ``cls``.

    The nearest class in its method resolution order that is numpy's LinAlgError or a
    built-in exception other than Exception and BaseException, and takes one message;
    "" (RuntimeError) when there is none.
    """
    import builtins
    for base in cls.__mro__:
        if base is np.linalg.LinAlgError:
            return "LinAlgError"
        if base in (Exception, BaseException, object):
            break
        if getattr(builtins, base.__name__, None) is base:
            try:
                base("")
            except Exception:
                continue
            return base.__name__
    return ""


def shared_class(key):
    """The class of `shared_class_key`'s name."""
    import builtins
    if key == "LinAlgError":
        return np.linalg.LinAlgError
    return getattr(builtins, key) if key else RuntimeError


def sum_reports(comm, report):
    """The reports of all processes through one in-place sum: each fills its own row."""
    rows = np.zeros((comm.size, 1 + KEY_BYTES + REPORT_BYTES), np.uint8)
    if report is not None:
        key, text = report
        row = rows[comm.rank]
        row[0] = 1
        row[1:1 + len(key)] = np.frombuffer(key.encode(), np.uint8)
        encoded = text.encode()
        row[1 + KEY_BYTES:1 + KEY_BYTES + len(encoded)] = np.frombuffer(encoded, np.uint8)
    comm.sum(rows)
    reports = []
    for row in rows:
        if not row[0]:
            reports.append(None)
            continue
        key = bytes(row[1:1 + KEY_BYTES]).rstrip(b"\0").decode()
        text = bytes(row[1 + KEY_BYTES:]).rstrip(b"\0").decode(errors="replace")
        reports.append((key, text))
    return reports


def differences_text(differ, every, what, rule):
    """What differs between processes, in one line: `differ` is {name: the ranks whose value
    is not process 0's}, `every` by rank what each process holds ({name: its digest}), `what` (the singular, the
    plural) of what the names are and `rule` what must hold."""
    parts = []
    for name, ranks in differ.items():
        text = f"process{'es' if len(ranks) > 1 else ''} {ranks_text(ranks)} {'have' if len(ranks) > 1 else 'has'}"
        absent = [r for r in [0] + ranks if name not in every[r]]
        if not absent:
            text += " another value than process 0"
        elif absent == [0]:
            text += " a value, process 0 none"
        elif len(absent) == len(ranks):
            text += " none, process 0 a value"
        else:
            text += f" another value than process 0 (none on {ranks_text(absent)})"
        parts.append((name, text))
    if len(parts) == 1:
        name, text = parts[0]
        head = f"{what[0]} {name} differs" if name else f"{what[0]} differs"
        head += f" between processes: {text}"
    else:
        head = (f"{what[1]} {ranks_text([n for n, _ in parts])} differ between processes: "
                + "; ".join(f"{n}: {t}" for n, t in parts))
    return f"{head} (of {len(every)}); {rule}"


def ranks_text(ranks):
    """Ranks (or names) as a list in words: "1, 2 and 4"."""
    ranks = [str(r) for r in ranks]
    return ranks[0] if len(ranks) == 1 else ", ".join(ranks[:-1]) + " and " + ranks[-1]
