"""Damaged data files: the tar, incremental and NetCDF readers refuse them with their own
errors; they never hang, crash or allocate for a size the file cannot hold. Seeded
damaged copies of every kind, and a FIFO or a socket in place of a data file.

Every damaged file is read in a child process under a 4 GiB address-space limit and a
time limit per file, so that a hang or a crash is seen as such and a huge allocation
fails there instead of swapping this machine. Crafted tar and NetCDF files are in
test_damaged_tar_files.py and test_damaged_netcdf_files.py.
"""
import os
import random
import struct

import pytest

from damaged import ALLOWED, cut, damaged_tar, flip, kind_of, read_in_children, refused


def test_intact_files_read_in_the_child(intact):
    # The harness itself: every intact file reads without error under the limits.
    outcomes = read_in_children([(kind_of(k), p) for k, p in intact.items()])
    assert outcomes == [{"ok": True}] * len(intact)


SPECIAL_WORDS = [0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x10000]


def damaged_netcdf(rng, path, fmt):
    data = path.read_bytes()
    choice = rng.randrange(4)
    if fmt == "NETCDF4":
        if choice == 0:
            return cut(rng, data)
        if choice == 3:  # an 8-byte word (sizes, addresses) of the first kilobytes
            at = rng.randrange(0, min(len(data), 4096) - 8)
            return data[:at] + struct.pack("<Q", rng.choice([0, 1 << 40, (1 << 64) - 1, rng.getrandbits(64)])) + \
                data[at + 8:]
        return flip(rng, data, 0, 4096 if choice == 1 else None)
    end = min(len(data), 512)  # the header of these small files, and some data
    if choice == 0:
        return cut(rng, data, [4, 8, 12, end // 2, end])
    if choice == 1:
        return flip(rng, data, 0, end)
    if choice == 2:  # the record count
        width = 8 if fmt == "NETCDF3_64BIT_DATA" else 4
        value = rng.choice([0, 1, 4, 6, 1000, (1 << 8 * width) - 1, (1 << 8 * width) - 2, 1 << (8 * width - 1)])
        return data[:4] + value.to_bytes(width, "big") + data[4 + width:]
    # a 4-byte word of the header (counts, lengths, offsets, types)
    at = rng.randrange(4, end - 4, 4)
    return data[:at] + struct.pack(">I", rng.choice(SPECIAL_WORDS + [rng.getrandbits(32)])) + data[at + 4:]


COPIES = {"tar": 90, "iter": 90, "CLASSIC": 30, "NETCDF3_64BIT_OFFSET": 30, "NETCDF3_64BIT_DATA": 30,
          "NETCDF4": 60}


def test_seeded_damaged_copies_are_refused_cleanly(intact, tmp_path):
    rng = random.Random(20240611)
    jobs = []
    for name, count in COPIES.items():
        for k in range(count):
            if name in ("tar", "iter"):
                data = damaged_tar(rng, intact[name])
            else:
                data = damaged_netcdf(rng, intact[name], name)
            path = tmp_path / f"{name}-{k:03d}{intact[name].suffix}"
            path.write_bytes(data)
            jobs.append((kind_of(name), path))
    outcomes = read_in_children(jobs)
    faults = []
    for (_, path), outcome in zip(jobs, outcomes):
        if "ok" in outcome:
            continue
        if outcome.get("error") not in ALLOWED:
            faults.append(f"{path.name}: {outcome}")
        elif path.name not in outcome["message"]:
            faults.append(f"{path.name}: the message does not name the file: {outcome}")
    assert not faults, "\n".join(faults)
    # The damage is real: most copies are refused.
    assert sum("error" in o for o in outcomes) > 0.6 * len(outcomes)


def _socket(path):
    import socket

    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))


@pytest.mark.parametrize("what, make", [("a FIFO", os.mkfifo), ("a socket", _socket)])
def test_a_fifo_or_socket_in_place_of_a_data_file_is_refused_naming_it(tmp_path, child, what, make):
    # Each reader opened a FIFO by name and waited for a writer for ever; a socket cannot
    # be opened at all, and the system's words for that do not say what stands there.
    path = tmp_path / "data.nc"
    make(path)
    for kind in ("tar", "iter", "netcdf"):
        refused(child.read(kind, path), path, "builtins.OSError", f"data.nc' is {what}, not a regular file")
