"""Archives from real writers, read through zipfile and pyx, entry by entry."""
import io
import zipfile
import zlib

import pytest

import pyx
from conftest import MAKERS

FIELDS = ["filename", "file_size", "compress_size", "CRC", "date_time", "compress_type",
          "external_attr", "internal_attr", "flag_bits", "create_system", "create_version",
          "extract_version", "header_offset", "comment", "extra"]


def zipfile_data(zf, info):
    """zipfile's bytes of the entry, or None for a method it cannot decode."""
    try:
        return zf.read(info)
    except NotImplementedError:
        return None


@pytest.mark.parametrize("maker", MAKERS, ids=[m[0] for m in MAKERS])
def test_listing_and_data_agree_with_zipfile(archives, maker):
    path = archives(maker)
    with zipfile.ZipFile(path) as theirs, pyx.ZipFile(path) as ours:
        assert ours.comment == theirs.comment
        assert ours.namelist() == theirs.namelist()
        assert len(ours) == len(theirs.infolist())
        for a, b in zip(theirs.infolist(), ours.infolist()):
            assert {f: getattr(a, f) for f in FIELDS} == {f: getattr(b, f) for f in FIELDS}
            assert a.is_dir() == b.is_dir()
            assert ours.getinfo(a.filename).index == b.index
            data = ours.read(b)
            assert len(data) == b.file_size and zlib.crc32(data) == b.CRC
            expected = zipfile_data(theirs, a)
            if expected is not None:
                assert data == expected
            with ours.open(a.filename) as stream:
                assert stream.read() == data
        assert ours.testzip() is None
        assert [i.filename for i in ours] == theirs.namelist()


@pytest.mark.parametrize("source", ["path", "pathlike", "bytes", "bytearray", "memoryview",
                                    "file", "bytesio"])
def test_every_source_reads_the_same(sample, source):
    import pathlib
    raw = open(sample, "rb").read()
    file = {"path": lambda: sample, "pathlike": lambda: pathlib.Path(sample),
            "bytes": lambda: raw, "bytearray": lambda: bytearray(raw),
            "memoryview": lambda: memoryview(raw), "file": lambda: open(sample, "rb"),
            "bytesio": lambda: io.BytesIO(raw)}[source]()
    with zipfile.ZipFile(sample) as theirs, pyx.ZipFile(file) as ours:
        assert ours.read_many(ours.namelist(), threads=3) == [
            theirs.read(n) for n in theirs.namelist()]


def test_times_and_modes_beyond_zipfile(archives):
    # Info-ZIP records the UTC time (extended timestamp) and the Unix mode.
    path = archives(MAKERS[0])
    with pyx.ZipFile(path) as zf:
        hello = zf.getinfo("hello.txt")
        assert hello.time_is_utc
        assert hello.modified.tzinfo is not None
        assert hello.modified.timestamp() == 1623764759
        assert hello.unix_mode & 0o170000 == 0o100000
        assert hello.method_name == "Stored" and not hello.encrypted and not hello.zip64
        assert zf.getinfo("dir/").is_dir() and not hello.is_symlink()


def test_seeking_stream_matches_the_data(archives):
    path = archives(MAKERS[2])
    with pyx.ZipFile(path) as zf:
        data = zf.read("big.bin")
        with zf.open("big.bin") as s:
            assert isinstance(s, io.BufferedIOBase) and s.seekable() and s.readable()
            for offset, whence, start in [(500_000, 0, 500_000), (-100, 2, len(data) - 100),
                                          (1000, 0, 1000), (-500, 1, 1000 + 16 + 16 - 500),
                                          (len(data) + 5, 0, len(data))]:
                if whence == 1:
                    s.read(16)
                assert s.seek(offset, whence) == start
                assert s.read(16) == data[start:start + 16]
            s.seek(0)
            buffer = bytearray(4096)
            assert s.readinto(buffer) == 4096 and bytes(buffer) == data[:4096]
            assert s.read() == data[4096:]
        with zf.open("hello.txt") as s:
            assert io.TextIOWrapper(s, encoding="ascii").readlines()[-1].startswith("Line 59")
