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


def patched(tmp_path, name, data, edit):
    """A one-entry archive by zipfile, its headers then changed by edit(raw, local, central)."""
    path = tmp_path / "p.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr(name, data)
    raw = bytearray(path.read_bytes())
    edit(raw, raw.index(b"PK\x03\x04"), raw.index(b"PK\x01\x02"))
    path.write_bytes(raw)
    return path


def claim_size(size):
    def edit(raw, local, central):
        raw[local + 22:local + 26] = size.to_bytes(4, "little")
        raw[central + 24:central + 28] = size.to_bytes(4, "little")
    return edit


CLAIM = """
import resource, sys
import pyx
zf = pyx.ZipFile(sys.argv[1])
assert zf.getinfo("x.bin").file_size == 0xFFFFFFF0
# Room for the interpreter, not for the 4 GiB the entry claims.
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, hard))
read = {"read": lambda: zf.read("x.bin"), "stream": lambda: zf.open("x.bin").read(),
        "read_many": lambda: zf.read_many(["x.bin"])}[sys.argv[2]]
try:
    read()
except pyx.BadZipFile as e:
    print(e.code)
"""


@pytest.mark.skipif("LD_PRELOAD" in os.environ, reason="a sanitizer reserves more address space")
@pytest.mark.parametrize("how", ["read", "stream", "read_many"])
def test_a_claimed_size_is_not_allocated_before_the_data_shows_it(tmp_path, how):
    # Four bytes of data that claim 4 GiB: cut short (truncated), in bounded memory.
    import subprocess
    import sys
    path = patched(tmp_path, "x.bin", b"data", claim_size(0xFFFFFFF0))
    done = subprocess.run([sys.executable, "-c", CLAIM, str(path), how], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "-47"


def test_names_read_as_code_page_437_are_found_by_their_text(tmp_path):
    def unflag(raw, local, central):
        for at in (local + 6, central + 8):
            raw[at + 1] &= ~0x08  # bit 11: the name is no longer marked UTF-8
    path = patched(tmp_path, "café/Größe.txt", b"x", unflag)
    with zipfile.ZipFile(path) as theirs, pyx.ZipFile(path) as ours:
        assert ours.namelist() == theirs.namelist()
        name = theirs.namelist()[0]
        assert ours.getinfo(name).filename == name and ours.read(name) == b"x"
        with pytest.raises(KeyError):
            ours.getinfo("café/Größe.txt")
