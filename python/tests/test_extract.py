"""extract and extractall: nothing outside the target, no partial file,
links only when asked and only inside."""
import os
import shutil
import stat
import subprocess
import zipfile

import pytest

import pyx


def archive(tmp_path, entries):
    """entries: (name, data, unix mode or None)."""
    path = tmp_path / "a.zip"
    with zipfile.ZipFile(path, "w") as zf:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, (2021, 6, 15, 13, 45, 58))
            if mode is not None:
                info.create_system = 3
                info.external_attr = mode << 16
            zf.writestr(info, data)
    return path


@pytest.mark.parametrize("name, why", [
    ("../evil.txt", "'..'"),
    ("a/../../evil.txt", "'..'"),
    ("/etc/evil.txt", "absolute"),
    ("C:evil.txt", "drive letter"),
    ("a\\..\\evil.txt", "backslash"),
])
def test_unsafe_names_are_refused_and_the_rest_written(tmp_path, name, why):
    path = archive(tmp_path, [("ok.txt", b"fine", None), (name, b"bad", None)])
    out = tmp_path / "out"
    with pyx.ZipFile(path) as zf:
        with pytest.raises(pyx.UnsafeEntryError, match=why) as caught:
            zf.extractall(out)
        assert [n for n, _ in caught.value.refused] == [name]
        with pytest.raises(pyx.UnsafeEntryError):
            zf.extract(name, out)
    assert sorted(os.listdir(out)) == ["ok.txt"]
    assert not (tmp_path / "evil.txt").exists()


def test_files_dirs_times_and_modes(tmp_path):
    path = archive(tmp_path, [("d/", b"", 0o40755), ("d/x.sh", b"#!/bin/sh\n", 0o104755),
                              ("y.txt", b"y", None)])
    out = tmp_path / "out"
    with pyx.ZipFile(path) as zf:
        assert zf.extract("d/x.sh", out) == str(out / "d" / "x.sh")
        zf.extractall(out)
    st = os.stat(out / "d" / "x.sh")
    assert stat.S_IMODE(st.st_mode) & 0o7000 == 0  # never set-uid
    assert stat.S_IMODE(st.st_mode) & 0o100
    assert (out / "y.txt").read_bytes() == b"y"
    assert [f for f in os.listdir(out) if f.startswith(".pyx-")] == []


LINK = 0o120777


@pytest.mark.parametrize("target, made", [
    ("real.txt", True),
    ("sub/../real.txt", True),
    ("../outside", False),
    ("/etc/passwd", False),
])
def test_links_only_when_asked_and_inside(tmp_path, target, made):
    path = archive(tmp_path, [("real.txt", b"real", None), ("link", target.encode(), LINK)])
    with pyx.ZipFile(path) as zf:
        plain = tmp_path / "plain"
        zf.extractall(plain)
        assert not os.path.islink(plain / "link")
        assert (plain / "link").read_bytes() == target.encode()
        linked = tmp_path / "linked"
        if made:
            zf.extractall(linked, symlinks=True)
            assert os.readlink(linked / "link") == target
        else:
            with pytest.raises(pyx.UnsafeEntryError, match="link"):
                zf.extractall(linked, symlinks=True)
            assert not os.path.lexists(linked / "link")


def test_never_writes_through_a_link_under_the_target(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    os.symlink(outside, out / "d")
    os.symlink(outside / "f.txt", out / "f.txt")
    path = archive(tmp_path, [("d/x.txt", b"x", None), ("f.txt", b"f", None)])
    with pyx.ZipFile(path) as zf:
        with pytest.raises(pyx.UnsafeEntryError, match="symbolic link"):
            zf.extractall(out)
    assert os.listdir(outside) == []
    # The link that stood where a file goes is replaced, not followed.
    assert not os.path.islink(out / "f.txt") and (out / "f.txt").read_bytes() == b"f"


@pytest.mark.skipif(shutil.which("zip") is None, reason="zip is not installed")
def test_encrypted_entries(tmp_path):
    (tmp_path / "secret.txt").write_bytes(b"secret\n")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(["zip", "-q", "-P", "pw", "s.zip", "secret.txt"], cwd=tmp_path, check=True,
                   env=env)
    with pyx.ZipFile(tmp_path / "s.zip") as zf:
        info = zf.getinfo("secret.txt")
        assert info.encrypted and info.flag_bits & 1
        with pytest.raises(RuntimeError, match="password required"):
            zf.read("secret.txt")
        with pytest.raises(pyx.PasswordRequired):
            zf.extract("secret.txt", tmp_path / "out")
        with pytest.raises(TypeError):
            zf.read("secret.txt", pwd="pw")
        assert not os.path.exists(tmp_path / "out" / "secret.txt")
        with pytest.raises(pyx.BadPassword):
            zf.extract("secret.txt", tmp_path / "out", pwd=b"wrong")
        assert not os.path.exists(tmp_path / "out" / "secret.txt")
        zf.setpassword(b"pw")
        assert zf.read("secret.txt") == b"secret\n"
        zf.extract("secret.txt", tmp_path / "out")
    assert (tmp_path / "out" / "secret.txt").read_bytes() == b"secret\n"


def test_special_files_are_not_made(tmp_path):
    path = archive(tmp_path, [("fifo", b"", 0o10644), ("ok.txt", b"ok", None)])
    out = tmp_path / "out"
    with pyx.ZipFile(path) as zf:
        assert not zf.getinfo("fifo").is_dir() and not zf.getinfo("fifo").is_symlink()
        with pytest.raises(pyx.UnsafeEntryError, match="special file"):
            zf.extractall(out)
    assert os.listdir(out) == ["ok.txt"]
