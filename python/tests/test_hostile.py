"""Damaged and hostile archives (the fuzzers' seeds and the library's
fixtures), through every source: exceptions, never a crash or a hang."""
import glob
import io
import os
import zipfile

import pytest

import pyx
from conftest import SOURCE_DIR

FILES = sorted(glob.glob(os.path.join(SOURCE_DIR, "fuzz", "corpus", "*")) +
               [p for p in glob.glob(os.path.join(SOURCE_DIR, "tests", "fixtures", "*"))
                if not p.endswith(".md")])
# What a damaged, refused or unsupported archive may raise: zipfile's kinds.
EXPECTED = (zipfile.BadZipFile, NotImplementedError, RuntimeError, OSError)


def every_read(zf):
    for info in zf:
        for read in (lambda: zf.read(info), lambda: zf.open(info).read(),
                     lambda: zf.read_many([info, info], threads=2)):
            try:
                read()
            except EXPECTED:
                pass
    try:
        zf.testzip()
    except EXPECTED:
        pass


@pytest.mark.parametrize("source", ["path", "bytes", "file"])
def test_hostile_inputs_raise_cleanly(source):
    assert FILES, "no corpus found under " + SOURCE_DIR
    for path in FILES:
        raw = open(path, "rb").read()
        file = {"path": path, "bytes": raw, "file": io.BytesIO(raw)}[source]
        try:
            zf = pyx.ZipFile(file)
        except EXPECTED as e:
            assert str(e)
            continue
        with zf:
            every_read(zf)


def test_bad_zip_file_carries_the_library_words():
    with pytest.raises(pyx.BadZipFile) as caught:
        pyx.ZipFile(b"PK\x05\x06" + b"\xff" * 18)
    e = caught.value
    assert isinstance(e, zipfile.BadZipFile)
    assert isinstance(e.code, int) and e.code < 0 and e.reason in str(e) and e.entry is None


def damaged_crc(tmp_path):
    path = tmp_path / "crc.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("good.txt", b"good data\n")
        zf.writestr("bad.txt", b"original!\n")
    raw = bytearray(path.read_bytes())
    at = raw.index(b"original!")
    raw[at:at + 9] = b"tampered!"
    path.write_bytes(raw)
    return path


@pytest.mark.parametrize("how", ["read", "open", "read_many", "extract"])
def test_damaged_entry_raises_bad_zip_file_naming_it(tmp_path, how):
    with pyx.ZipFile(damaged_crc(tmp_path)) as zf:
        assert zf.read("good.txt") == b"good data\n"
        assert zf.testzip() == "bad.txt"
        run = {"read": lambda: zf.read("bad.txt"),
               "open": lambda: zf.open("bad.txt").read(),
               "read_many": lambda: zf.read_many(["good.txt", "bad.txt"]),
               "extract": lambda: zf.extract("bad.txt", tmp_path / "out")}[how]
        with pytest.raises(pyx.BadZipFile) as caught:
            run()
        assert caught.value.entry == "bad.txt" and caught.value.code == -46
        if how == "extract":
            assert os.listdir(tmp_path / "out") == []  # no partial file, no temporary


def with_method(tmp_path, method):
    """A stored entry relabelled with another method number, in both headers."""
    path = tmp_path / ("m%d.zip" % method)
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("x.bin", b"data")
    raw = bytearray(path.read_bytes())
    for signature, at in ((b"PK\x03\x04", 8), (b"PK\x01\x02", 10)):
        i = raw.index(signature)
        raw[i + at:i + at + 2] = method.to_bytes(2, "little")
    path.write_bytes(raw)
    return path


@pytest.mark.parametrize("method, name", [(98, "PPMd"), (97, "WavPack"), (250, "unnamed")])
def test_unsupported_method_names_it(tmp_path, method, name):
    with pyx.ZipFile(with_method(tmp_path, method)) as zf:
        assert zf.getinfo("x.bin").compress_type == method
        with pytest.raises(NotImplementedError, match="%s \\(method %d\\)" % (name, method)):
            zf.read("x.bin")
        with pytest.raises(NotImplementedError):
            zf.testzip()
