"""Crafted tar and incremental data files: every header form reads back; negative sizes,
huge extended headers, compressed archives that expand past their bound and descriptions
beyond their bounds are refused naming the file, before they cost their claimed size.
"""
import gzip
import io
import os
import random
import struct
import tarfile

import numpy as np
import pytest

from damaged import (ALLOWED, COMPRESS, MIB, ONE_BUCKET, base256, cut, damaged_tar, flip, read_in_children, refused,
                     rebuilt_with_description, set_size_field, tar_headers)
from kovra.dft.io.tar import Reader, Writer


def repacked(path, fmt, mode="w"):
    """The archive of `path` written again in another header format (or compressed)."""
    out = io.BytesIO()
    with tarfile.open(path) as src, tarfile.open(fileobj=out, mode=mode, format=fmt) as dst:
        for info in src.getmembers():
            dst.addfile(info, src.extractfile(info))
    return out.getvalue()


# A name of 101 characters with a slash: a ustar header splits it into prefix and name,
# GNU puts it in a long-name block, POSIX in an extended header; and a name beyond ASCII.
HEADER_NAMES = ["d" * 40 + "/" + "n" * 60, "énergie_totale"]


@pytest.mark.parametrize("fmt, mode", [(tarfile.PAX_FORMAT, "w"), (tarfile.GNU_FORMAT, "w"),
                                       (tarfile.USTAR_FORMAT, "w"), (tarfile.PAX_FORMAT, "w:gz"),
                                       (tarfile.PAX_FORMAT, "w:bz2"), (tarfile.PAX_FORMAT, "w:xz")],
                         ids=["pax", "gnu", "ustar", "gzip", "bzip2", "xz"])
def test_every_header_form_reads_back(tmp_path, fmt, mode):
    source = tmp_path / "written.dat"
    w = Writer(str(source))
    w.dimension("n", 3)
    w["label"] = "forms"
    for k, name in enumerate(HEADER_NAMES):
        w.add(name, ("n",), np.arange(3.0) + k)
    w.dimension("none", 0)
    w.add("empty", ("none", "n"), np.zeros((0, 3)))
    w.close()
    path = tmp_path / "repacked.dat"
    path.write_bytes(repacked(source, fmt, mode))
    r = Reader(str(path))
    # The reader lists the members itself, as the archive module does for a sound archive.
    listing = lambda members: [(m.name, m.size, m.mtime, m.offset, m.offset_data) for m in members]  # noqa: E731
    with tarfile.open(path) as tar:
        assert listing(r.tar.getmembers()) == listing(tar.getmembers())
    assert r["label"] == "forms"
    for k, name in enumerate(HEADER_NAMES):
        assert r.get(name).tolist() == [k, k + 1.0, k + 2.0]
        assert r.get_reference(name, [])[1].item() == k + 1.0
    assert r.get("empty").shape == (0, 3)
    r.close()


@pytest.mark.parametrize("fmt", [tarfile.PAX_FORMAT, tarfile.GNU_FORMAT], ids=["pax", "gnu"])
def test_member_beyond_8_gib_is_listed_and_read(tmp_path, fmt):
    # Sizes of 8 GiB and more do not fit the octal size field: an extended header (POSIX)
    # or the base-256 form (GNU) carries them. The file is sparse: its data are a hole.
    n = (1 << 30) + 1
    xml = ('<nolv_io version="0.1" endianness="little">\n  <array name="big" type="float">\n'
           f'    <dimension length="{n}" name="n"/>\n  </array>\n  <array name="tail" type="float">\n'
           '  </array>\n</nolv_io>\n').encode()
    path = tmp_path / "big.dat"
    with open(path, "wb") as f:
        big = tarfile.TarInfo("big")
        big.size = 8 * n
        f.write(big.tobuf(fmt))
        data_at = f.tell()
        f.seek(data_at + 8 * n + -(8 * n) % 512)
        for name, data in [("tail", struct.pack("<d", -2.5)), ("info.xml", xml)]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            f.write(info.tobuf(fmt) + data + bytes(-len(data) % 512))
        f.write(bytes(1024))
    if os.stat(path).st_blocks * 512 > 1 << 20:
        pytest.skip("the file system here does not keep holes")
    if not np.little_endian:
        pytest.skip("the description is that of a little-endian machine")
    r = Reader(str(path))
    assert r.shapes["big"] == [n]
    assert r.get("big", n - 1) == 0.0
    assert r.get("tail") == -2.5
    r.close()


@pytest.mark.parametrize("kind", ["tar", "iter"])
@pytest.mark.parametrize("target", ["itself", "an earlier header"])
def test_negative_member_size_is_refused_instead_of_listing_for_ever(intact, tmp_path, child, kind, target):
    # The archive module, told that the description member has -512 bytes, reads its
    # header again and again; told a size that leads back to the first header, it lists
    # the archive round and round.
    data = intact[kind].read_bytes()
    headers = tar_headers(data)
    last = headers[-1]
    size = -512 if target == "itself" else -(last + 512 - headers[1])
    path = tmp_path / "negative.dat"
    path.write_bytes(set_size_field(data, last, base256(size)))
    refused(child.read(kind, path), path, "tarfile.ReadError", f"negative size {size}", f"byte {last}")


@pytest.mark.parametrize("kind", ["tar", "iter"])
@pytest.mark.parametrize("type_", [tarfile.GNUTYPE_LONGNAME, tarfile.XHDTYPE])
def test_long_name_block_of_8_gib_is_refused_before_it_is_read(intact, tmp_path, child, kind, type_):
    block = tarfile.TarInfo("././@LongLink")
    block.type = type_
    header = block.tobuf(tarfile.GNU_FORMAT)
    path = tmp_path / "longname.dat"
    path.write_bytes(set_size_field(header, 0, base256(8 << 30)) + intact[kind].read_bytes())
    refused(child.read(kind, path), path, "tarfile.ReadError", "extended header of 8589934592 bytes")


@pytest.mark.parametrize("compress", ["gz", "bz2", "xz"])
def test_compressed_archive_headers_are_checked_before_the_archive_module_reads_one(intact, tmp_path, child,
                                                                                  compress):
    # A compressed archive whose first header is an extended header of 32 MiB (zeros,
    # which compress to almost nothing): the archive module reads its first header itself,
    # the whole size it states into memory, before any check (1.59 GB from 1.5 MB of
    # gzip), so the reader checks the headers first.
    size = 32 << 20
    block = tarfile.TarInfo("././@PaxHeader")
    block.type = tarfile.XHDTYPE
    header = set_size_field(block.tobuf(tarfile.GNU_FORMAT), 0, base256(size))
    raw = header + bytes(size) + intact["tar"].read_bytes()
    module = {"gz": "gzip", "bz2": "bz2", "xz": "lzma"}[compress]
    path = tmp_path / f"pax.dat.{compress}"
    path.write_bytes(__import__(module).compress(raw))
    refused(child.read("tar", path), path, "tarfile.ReadError", f"extended header of {size} bytes")


def test_partition_block_claiming_more_than_its_parts_is_refused(intact, tmp_path, child):
    # The block of W says x has 2e9 entries, a later block says 2: the parts follow the
    # later one, and the whole array must not be allocated from the first (45 GiB).
    xml = tarfile.open(intact["iter"]).extractfile("info.xml").read().decode()
    xml = xml.replace('<dimension length="2" name="x"/>', '<dimension length="2000000000" name="x"/>', 1)
    xml = xml.replace("</nolv_io>", '  <array name="y" type="float">\n    <dimension length="2" name="x"/>\n'
                                    '  </array>\n</nolv_io>')
    path = tmp_path / "redefined.dat"
    path.write_bytes(rebuilt_with_description(intact["iter"], xml.encode()))
    refused(child.read("iter", path), path, "builtins.ValueError", "partition 'W'", "48000000000 bytes")


@pytest.fixture(scope="module")
def zeros_16mib():
    """16 MiB of zeros, compressed once by each compressor; streams of one kind joined
    decompress as one (a few hundred bytes for every 16 MiB with bz2)."""
    return {kind: compress(bytes(16 * MIB)) for kind, compress in COMPRESS.items()}


def archive_of_zeros(kind, zeros, pieces, declared, tail):
    """A compressed archive: a member declaring `declared` bytes of which `pieces` x 16 MiB
    of zeros follow, then the archive `tail`."""
    info = tarfile.TarInfo("zeros")
    info.size = declared
    return COMPRESS[kind](info.tobuf(tarfile.GNU_FORMAT)) + zeros[kind] * pieces + COMPRESS[kind](tail)


@pytest.mark.parametrize("kind", ["gz", "bz2", "xz"])
@pytest.mark.parametrize("pieces, declared", [(4, 64 * MIB), (1, 51 * 10**9)], ids=["64 MiB", "51 GB"])
def test_compressed_archive_expanding_past_its_bound_is_refused_before_it_is_decompressed(
        intact, tmp_path, child, zeros_16mib, kind, pieces, declared):
    # The archive may expand to 64 times its compressed bytes (at least 16 MiB): the
    # member reaching further is refused from its header, naming the file, before the
    # stream is decompressed that far (decompressed whole, a 1.7 kB bz2 file costs 9.4 s,
    # one of 139 kB with 51 GB of zeros minutes).
    path = tmp_path / f"zeros.dat.{kind}"
    path.write_bytes(archive_of_zeros(kind, zeros_16mib, pieces, declared, intact["tar"].read_bytes()))
    refused(child.read("tar", path), path, "tarfile.ReadError", "member 'zeros' reaches byte",
            f"{16 * MIB} bytes read of a compressed file", "decompress it first")


def test_compressed_archive_within_its_bound_reads(tmp_path):
    # 24 MiB of floats, beyond the least bound of 16 MiB: gzip makes a few MiB of them,
    # and 64 times that reads.
    source = tmp_path / "floats.dat"
    values = np.linspace(0.0, 1.0, 3 * MIB)
    w = Writer(str(source))
    w.dimension("n", values.size)
    w.add("x", ("n",), values)
    w.close()
    path = tmp_path / "floats.dat.gz"
    path.write_bytes(gzip.compress(source.read_bytes(), compresslevel=1))
    assert path.stat().st_size * 64 > source.stat().st_size > 16 * MIB
    r = Reader(str(path))
    assert np.array_equal(r.get("x"), values)
    r.close()


def description_with(intact, body):
    xml = tarfile.open(intact["tar"]).extractfile("info.xml").read()
    return rebuilt_with_description(intact["tar"], xml.replace(b"</nolv_io>", body + b"</nolv_io>"))


@pytest.mark.parametrize("body, words", [
    (b'  <parameter name="p" value="' + b"a" * (MIB + 1) + b'"/>\n', "an attribute value of more than 1048576 bytes"),
    (b"<!--" + b"c" * (2 * MIB) + b"-->\n", "markup of more than 2097152 bytes"),
    (b'  <parameter name="p" value="1"/>\n' * (4 * MIB // 34 + 1), "more than the 4 MiB a data file's description"),
], ids=["attribute", "comment", "description"])
@pytest.mark.parametrize("compress", [None, "bz2"])
def test_description_beyond_its_bounds_is_refused_before_it_is_parsed(intact, tmp_path, child, body, words,
                                                                     compress):
    # The parser's time grows faster than the length of one token (a 64 MB attribute of a
    # 477-byte bz2 file did not open in 10 s); a description takes kilobytes.
    data = description_with(intact, body)
    path = tmp_path / ("long.dat" + ("." + compress if compress else ""))
    path.write_bytes(COMPRESS[compress](data) if compress else data)
    refused(child.read("tar", path), path, "builtins.ValueError", "member 'info.xml'", words)


def compressed_copies(rng, intact, zeros, count):
    """Damaged archives, compressed: copies damaged as in damaged_tar, some with bytes of
    the compressed stream changed or cut, some led by a member of zeros declaring up to
    twice what follows."""
    for _ in range(count):
        name = rng.choice(["tar", "iter"])
        kind = rng.choice(list(COMPRESS))
        choice = rng.randrange(4)
        if choice == 3:
            pieces = rng.randrange(1, 3)
            declared = rng.choice([pieces * 16 * MIB, rng.randrange(1, 2 * pieces * 16 * MIB)])
            data = archive_of_zeros(kind, zeros, pieces, declared, intact[name].read_bytes())
        else:
            data = COMPRESS[kind](damaged_tar(rng, intact[name]) if choice < 2 else intact[name].read_bytes())
            if choice == 2:
                data = flip(rng, data) if rng.random() < 0.5 else cut(rng, data)
        assert len(data) <= MIB
        yield name, kind, data


def test_seeded_damaged_compressed_copies_read_or_fail_within_bounds(intact, tmp_path, zeros_16mib):
    # Each read in full (every array, parameter and reference) or refused within 2 s, in a
    # process that may map 256 MiB beyond its modules.
    rng = random.Random(65)
    jobs = []
    for k, (name, kind, data) in enumerate(compressed_copies(rng, intact, zeros_16mib, 300)):
        path = tmp_path / f"{name}-{k:03d}.dat.{kind}"
        path.write_bytes(data)
        jobs.append((name, path))
    outcomes = read_in_children(jobs, extra=256 * MIB, seconds=2)
    faults = [f"{path.name}: {outcome}" for (_, path), outcome in zip(jobs, outcomes)
              if "ok" not in outcome and (outcome.get("error") not in ALLOWED or path.name not in outcome["message"])]
    assert not faults, "\n".join(faults)
    assert sum("error" in o for o in outcomes) > 0.3 * len(outcomes)


def _description(params):
    """A description holding the parameter texts `params` {name: text}."""
    lines = "".join(f'  <parameter name="{name}" value="{text}"/>\n' for name, text in params.items())
    return f'<nolv_io version="0.1" endianness="little">\n{lines}</nolv_io>\n'.encode()


_LAUGHS = (b'<!DOCTYPE nolv_io [<!ENTITY a "aaaaaaaaaa">'
           + b"".join(b"<!ENTITY %c \"%s\">" % (98 + i, b"&%c;" % (97 + i) * 10) for i in range(8)) + b"]>\n")


def _tar_cases(intact):
    """{name: (description or archive bytes, the kind of compression)} of crafted tars."""
    xml = tarfile.open(intact["tar"]).extractfile("info.xml").read()
    laughs = xml.replace(b"<nolv_io", _LAUGHS + b"<nolv_io", 1).replace(
        b"</nolv_io>", b'  <parameter name="x" value="&i;"/>\n</nolv_io>')
    sums = _description({f"p{k}": "1+" * 30_000 + "1" for k in range(60)})
    return {"document type": (laughs, None), "document type, bz2": (laughs, "bz2"),
            "sums for the parser, bz2": (sums, "bz2"),
            "keys of one bucket": (_description({"table": ONE_BUCKET}), None)}


@pytest.mark.parametrize("case, outcome, words", [
    ("document type", "builtins.ValueError", "declares a document type"),
    ("document type, bz2", "builtins.ValueError", "declares a document type"),
    ("sums for the parser, bz2", "builtins.ValueError", "that need Python's parser"),
    ("keys of one bucket", "ok", None),
])
def test_descriptions_that_expand_or_cost_time_are_refused_or_read_within_bounds(intact, tmp_path, case, outcome,
                                                                                words):
    # Read as they stand, a DTD's entities expand 307 bytes of bz2 to 1.9 GB, 60 texts of
    # sums cost Python's parser 0.2 s each, and integer keys of one bucket 9.9 s for
    # 0.96 MB. Here each is refused or read in a process that may map 256 MiB beyond its
    # modules, within 2 s.
    description, compress = _tar_cases(intact)[case]
    data = rebuilt_with_description(intact["tar"], description)
    path = tmp_path / ("case.dat" + ("." + compress if compress else ""))
    path.write_bytes(COMPRESS[compress](data) if compress else data)
    answer = read_in_children([("tar", path)], workers=1, extra=256 * MIB, seconds=2)[0]
    if outcome == "ok":
        assert answer == {"ok": True}, answer
    else:
        refused(answer, path, outcome, "member 'info.xml'", words)


@pytest.mark.parametrize("kind", ["gz", "xz"])
def test_compressed_archive_cut_in_its_last_bytes_reads_or_is_refused_naming_it(intact, tmp_path, kind):
    # The end-of-archive marker lies before the padding: a stream cut there lists every
    # member, while the archive module's own first read past the marker raises EOFError
    # naming no file; the reader reads the file or refuses it naming it.
    data = COMPRESS[kind](intact["tar"].read_bytes())
    jobs = []
    for cut in range(1, 41):
        path = tmp_path / f"cut{cut}.dat.{kind}"
        path.write_bytes(data[:-cut])
        jobs.append(("tar", path))
    outcomes = read_in_children(jobs)
    wrong = [(path.name, o) for (_, path), o in zip(jobs, outcomes)
             if o != {"ok": True} and (o.get("error") != "tarfile.ReadError" or path.name not in o["message"])]
    assert not wrong, wrong
    assert {"ok": True} in outcomes
