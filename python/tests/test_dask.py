"""The entries of one archive read on the worker processes of Dask's
distributed scheduler: the ZipFile travels as its path and reopens there."""
import os
import zlib

import pytest

import pyx

# Skipped where Dask is absent (or with -m "not dask"); CI sets PYX_REQUIRE_DASK,
# so there a missing Dask fails the test rather than skipping it.
pytestmark = pytest.mark.dask
if os.environ.get("PYX_REQUIRE_DASK"):
    import dask.bag as dask_bag
    import distributed
else:
    distributed = pytest.importorskip("distributed")
    dask_bag = pytest.importorskip("dask.bag")


def entry_sums(zf, names):
    return [(n, os.getpid(), zlib.crc32(zf.read(n)), len(zf.read(n))) for n in names]


def test_entries_spread_over_worker_processes(archives, tmp_path):
    from conftest import MAKERS
    path = archives(MAKERS[2])
    with pyx.ZipFile(path) as zf:
        names = zf.namelist()
        expected = [(n, zlib.crc32(zf.read(n)), len(zf.read(n))) for n in names]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=None, worker_dashboard_address=None,
                                  local_directory=str(tmp_path)) as cluster, \
            distributed.Client(cluster) as client:
        zf = pyx.ZipFile(path)
        bag = dask_bag.from_sequence(names, npartitions=4)
        got = bag.map_partitions(lambda part, zf=zf: entry_sums(zf, part)).compute()
        # The same with futures, the ZipFile scattered once to every worker.
        remote = client.scatter(zf, broadcast=True)
        futures = [client.submit(lambda z, n: zlib.crc32(z.read(n)), remote, n) for n in names]
        crcs = client.gather(futures)
    assert [(n, crc, size) for n, _, crc, size in got] == expected
    assert crcs == [crc for _, crc, _ in expected]
    assert {pid for _, pid, _, _ in got} - {os.getpid()}  # read in other processes
