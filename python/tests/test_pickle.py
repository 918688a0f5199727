"""A ZipFile pickles as its source; streams stay in their process."""
import io
import pickle

import pytest

import pyx


@pytest.mark.parametrize("source", ["path", "bytes", "memoryview"])
def test_zipfile_pickles_as_its_source(sample, source):
    raw = open(sample, "rb").read()
    zf = pyx.ZipFile({"path": sample, "bytes": raw, "memoryview": memoryview(raw)}[source],
                     pwd=b"secret")
    again = pickle.loads(pickle.dumps(zf))
    assert again.namelist() == zf.namelist() and again.pwd == b"secret"
    assert again.read("big.bin") == zf.read("big.bin")


@pytest.mark.parametrize("what", ["stream", "file-source", "closed"])
def test_what_does_not_pickle(sample, what):
    zf = pyx.ZipFile(open(sample, "rb") if what == "file-source" else sample)
    target = zf.open("hello.txt") if what == "stream" else zf
    if what == "closed":
        zf.close()
    with pytest.raises((TypeError, ValueError)):
        pickle.dumps(target)
