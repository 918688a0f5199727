"""Sources: file objects that fail, give short reads or close; buffers kept
alive; paths that are missing or not files."""
import errno
import gc
import io
import os
import zipfile

import pytest

import pyx


class Flaky(io.RawIOBase):
    """A file object over raw, misbehaving as told: fail raises after `after`
    reads; short gives at most 7 bytes a read; lies returns more than asked."""

    def __init__(self, raw, fail=None, after=0, short=False, readinto=True, lies=False):
        self.raw, self.pos, self.fail, self.after = raw, 0, fail, after
        self.short, self.lies, self.reads = short, lies, 0
        if not readinto:
            self.readinto = None

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        self.pos = {0: 0, 1: self.pos, 2: len(self.raw)}[whence] + offset
        return self.pos

    def tell(self):
        return self.pos

    def read(self, n=-1):
        self.reads += 1
        if self.fail is not None and self.reads > self.after:
            raise self.fail
        n = len(self.raw) - self.pos if n is None or n < 0 else n
        if self.short:
            n = min(n, 7)
        data = self.raw[self.pos:self.pos + n]
        self.pos += len(data)
        return data + (b"x" * 10 if self.lies else b"")


def test_short_reads_are_taken_whole(sample):
    raw = open(sample, "rb").read()
    for readinto in (True, False):
        source = Flaky(raw, short=True)
        if not readinto:
            source = Flaky(raw, short=True, readinto=False)
        with pyx.ZipFile(source) as zf, pyx.ZipFile(raw) as whole:
            assert zf.read("hello.txt") == whole.read("hello.txt")


@pytest.mark.parametrize("fail, kind", [
    (OSError(errno.EIO, "disk on fire"), OSError),
    (PermissionError(errno.EACCES, "no"), PermissionError),
    (ValueError("I/O operation on closed file."), OSError),
    (RuntimeError("odd"), OSError),
])
@pytest.mark.parametrize("after", [0, 3])
def test_failing_file_object_raises_its_error(sample, fail, kind, after):
    raw = open(sample, "rb").read()
    source = Flaky(raw, fail=fail, after=after, readinto=False)
    with pytest.raises(kind) as caught:
        with pyx.ZipFile(source) as zf:
            for name in zf.namelist():
                zf.read(name)
    e = caught.value
    assert e is fail or e.__cause__ is fail
    assert e.errno is not None


def test_file_object_closed_after_open(sample):
    f = open(sample, "rb")
    zf = pyx.ZipFile(f)
    f.close()
    with pytest.raises(OSError) as caught:
        zf.read("big.bin")
    assert isinstance(caught.value.__cause__, ValueError)


def test_file_object_reading_too_much_is_an_error(sample):
    with pytest.raises(OSError):
        with pyx.ZipFile(Flaky(open(sample, "rb").read(), lies=True, readinto=False)) as zf:
            zf.read("hello.txt")


def test_cut_file_object_gives_bad_zip_file(sample):
    raw = open(sample, "rb").read()
    with pyx.ZipFile(raw) as whole:
        big = whole.getinfo("big.bin")
    source = Flaky(raw)
    zf = pyx.ZipFile(source)
    source.raw = raw[:big.header_offset + 100]  # the file shrinks under the archive
    with pytest.raises((pyx.BadZipFile, OSError)):
        zf.read("big.bin")


def test_buffer_is_kept_alive_and_not_copied(sample):
    data = bytearray(open(sample, "rb").read())
    zf = pyx.ZipFile(data)
    with pytest.raises(BufferError):
        data.extend(b"more")  # exported: the ZipFile reads it in place
    stream = zf.open("hello.txt")
    zf.close()
    del data
    gc.collect()
    assert stream.read().startswith(b"Line 0")  # the stream holds the bytes still


@pytest.mark.parametrize("make, kind", [
    (lambda d: os.path.join(d, "missing.zip"), FileNotFoundError),
    (lambda d: d, IsADirectoryError),
    (lambda d: os.path.join(d, "a\0b"), ValueError),
    (lambda d: 42, TypeError),
])
def test_bad_paths(tmp_path, make, kind):
    with pytest.raises(kind):
        pyx.ZipFile(make(str(tmp_path)))


def test_closed_zipfile_refuses_use_but_streams_live_on(sample):
    zf = pyx.ZipFile(sample)
    stream = zf.open("hello.txt")
    with zipfile.ZipFile(sample) as theirs:
        expected = theirs.getinfo("hello.txt")
    infos = [zf.getinfo("hello.txt"), zf.infolist()[0], next(iter(zf))]
    zf.close()
    gc.collect()
    # ZipInfos keep the archive's facts, those fetched on use too.
    info = infos[0]
    assert (info.filename, info.header_offset, info.internal_attr, info.create_system,
            info.extract_version, info.date_time) == (
        expected.filename, expected.header_offset, expected.internal_attr,
        expected.create_system, expected.extract_version, expected.date_time)
    assert info.modified is not None and infos[1].filename == infos[2].filename
    for use in (zf.namelist, lambda: zf.read("hello.txt"), lambda: zf.getinfo("hello.txt")):
        with pytest.raises(ValueError):
            use()
    assert stream.read(4) == b"Line"
    stream.close()
    with pytest.raises(ValueError):
        stream.read()
