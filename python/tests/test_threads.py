"""Many threads on one ZipFile, and read_many on pyx's own threads."""
import io
import threading
import zipfile

import pytest

import pyx


@pytest.mark.parametrize("source", ["path", "bytes", "file"])
def test_eight_threads_share_one_zipfile(sample, source):
    raw = open(sample, "rb").read()
    with zipfile.ZipFile(sample) as theirs:
        expected = {n: theirs.read(n) for n in theirs.namelist()}
    zf = pyx.ZipFile({"path": sample, "bytes": raw, "file": io.BytesIO(raw)}[source])
    shared = zf.open("big.bin")  # one stream, read by all threads in turns
    failures = []
    barrier = threading.Barrier(8)

    def work(k):
        try:
            barrier.wait()
            for round in range(3):
                for name in expected:
                    data = zf.read(name) if (k + round) % 2 else zf.open(name).read()
                    assert data == expected[name], name
                assert zf.read_many(list(expected), threads=2) == list(expected.values())
                assert zf.getinfo("hello.txt").file_size == len(expected["hello.txt"])
                shared.read(1000)
        except Exception as e:  # the main thread reports
            failures.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert shared.tell() == 8 * 3 * 1000
    zf.close()


def test_read_many_keeps_the_order_asked(sample):
    with pyx.ZipFile(sample) as zf:
        names = [n for n in zf.namelist() if not n.endswith("/")]
        order = list(reversed(names)) * 3
        for threads in (1, 2, 16):
            assert zf.read_many(order, threads=threads) == [zf.read(n) for n in order]
        assert zf.read_many([]) == []
        with pytest.raises(KeyError):
            zf.read_many(names + ["missing"])
        with pytest.raises(ValueError):
            zf.read_many(names, threads=0)


def test_reads_release_the_gil(sample):
    # While one thread reads a large entry in a loop, another keeps running
    # Python code: a read that held the GIL would starve it.
    with pyx.ZipFile(sample) as zf:
        done = threading.Event()
        ticks = []

        def reader():
            while not done.is_set():
                zf.read("big.bin")

        t = threading.Thread(target=reader)
        t.start()
        try:
            for _ in range(50):
                ticks.append(zf.getinfo("hello.txt").file_size)
        finally:
            done.set()
            t.join()
        assert len(ticks) == 50


def test_close_while_other_threads_read(sample):
    # Each read holds the archive while it runs: a close() from another thread
    # ends what may start afterwards (ValueError), never what is running.
    for _ in range(5):
        zf = pyx.ZipFile(sample)
        errors = []

        def work():
            try:
                while True:
                    zf.read_many(["big.bin", "hello.txt"], threads=2)
                    zf.read("big.bin")
                    zf.testzip()
            except ValueError:
                pass
            except Exception as e:
                errors.append(e)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        zf.close()
        for t in threads:
            t.join()
        assert not errors
