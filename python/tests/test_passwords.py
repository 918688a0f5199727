"""Encrypted entries: ZipCrypto and WinZip AES archives made by zip, 7-Zip and
bsdtar, read with passwords given as zipfile takes them."""
import io
import os
import pickle
import shutil
import subprocess
import zipfile

import pytest

import pyx
from conftest import make_tree

PASSWORD = b"s3cret pass"

# name, tool, command ({out} the archive, {pw} the password), scheme, AES key bits.
MAKERS = [
    ("zip-P", "zip", "zip -q -r -P '{pw}' {out} .", "ZipCrypto", None),
    # To a pipe zip writes data descriptors: the check byte is the DOS time's
    # high byte.
    ("zip-P-streamed", "zip", "zip -q -r -P '{pw}' - . | cat > {out}", "ZipCrypto", None),
    ("7z-zipcrypto", "7z", "7z a -tzip -p'{pw}' -mem=ZipCrypto {out} .", "ZipCrypto", None),
    ("7z-aes128-deflate", "7z", "7z a -tzip -p'{pw}' -mem=AES128 {out} .", "WinZip AES", 128),
    ("7z-aes192-bzip2", "7z", "7z a -tzip -p'{pw}' -mem=AES192 -mm=BZip2 {out} .", "WinZip AES",
     192),
    ("7z-aes256-lzma", "7z", "7z a -tzip -p'{pw}' -mem=AES256 -mm=LZMA {out} .", "WinZip AES",
     256),
    ("7z-aes256-stored", "7z", "7z a -tzip -p'{pw}' -mem=AES256 -mx=0 {out} .", "WinZip AES",
     256),
    ("bsdtar-aes256", "bsdtar",
     "bsdtar --format zip --options zip:encryption=aes256 --passphrase '{pw}' -cf {out} .",
     "WinZip AES", 256),
    ("bsdtar-traditional", "bsdtar",
     "bsdtar --format zip --options zip:encryption=traditional --passphrase '{pw}' -cf {out} .",
     "ZipCrypto", None),
]

# The tools run as they are: a sanitizer's runtime preloaded for this
# interpreter is not for them.
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def run(command, cwd):
    subprocess.run(command, shell=True, cwd=cwd, check=True, env=TOOL_ENV,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def encrypted(tmp_path_factory):
    """maker name -> (path, {name: bytes} as a peer extracts them), made once."""
    made = {}

    def get(maker):
        name, tool, command, _, _ = maker
        if shutil.which(tool) is None:
            pytest.skip("%s is not installed" % tool)
        if name not in made:
            tmp = tmp_path_factory.mktemp(name)
            tree = make_tree(str(tmp))
            out = str(tmp / (name + ".zip"))
            run(command.format(out=out, pw=PASSWORD.decode()), tree)
            made[name] = (out, peer_contents(out, str(tmp / "peer")))
        return made[name]
    return get



def refused(path, name, stem=b"wrong"):
    """A wrong password that the check byte or verifier refuses outright: zip's
    header is random, and one wrong password in 256 passes ZipCrypto's check."""
    with pyx.ZipFile(path) as zf:
        for i in range(64):
            pwd = stem + (str(i).encode() if i else b"")
            try:
                zf.read(name, pwd=pwd)
            except pyx.BadPassword as e:
                if e.code == -60:
                    return pwd
    raise AssertionError("no refused password found")


def peer_contents(path, where):
    """The files of the archive as zipfile reads them (ZipCrypto), else as 7-Zip
    extracts them (zipfile has no AES)."""
    with zipfile.ZipFile(path) as zf:
        if not any(i.compress_type == 99 for i in zf.infolist()):
            return {i.filename: zf.read(i, pwd=PASSWORD) for i in zf.infolist()
                    if not i.is_dir()}
        names = [i.filename for i in zf.infolist() if not i.is_dir()]
    run("7z x -y -p'%s' -o%s %s" % (PASSWORD.decode(), where, path), os.path.dirname(path))
    contents = {}
    for name in names:
        with open(os.path.join(where, name), "rb") as f:
            contents[name] = f.read()
    return contents


@pytest.mark.parametrize("maker", MAKERS, ids=[m[0] for m in MAKERS])
def test_every_entry_reads_as_the_peer_reads_it(encrypted, maker, tmp_path):
    path, expected = encrypted(maker)
    scheme, bits = maker[3], maker[4]
    with pyx.ZipFile(path, pwd=PASSWORD) as zf:
        files = [i for i in zf.infolist() if not i.is_dir()]
        assert sorted(i.filename for i in files) == sorted(expected)
        for info in files:
            if info.encrypted or info.file_size or maker[1] != "bsdtar":  # bsdtar: empty, plain
                assert info.encrypted and info.encryption == scheme, info.filename
                assert info.aes_key_bits == bits
            assert zf.read(info) == expected[info.filename], info.filename
            with zf.open(info.filename) as stream:
                assert stream.read() == expected[info.filename]
                if info.file_size > 10:
                    stream.seek(info.file_size // 2)
                    assert stream.read(5) == expected[info.filename][info.file_size // 2:][:5]
        assert zf.read_many(files, threads=3) == [expected[i.filename] for i in files]
        assert zf.testzip() is None
        zf.extractall(tmp_path / "out")
    for name, data in expected.items():
        assert (tmp_path / "out" / name).read_bytes() == data


@pytest.mark.parametrize("maker", [MAKERS[0], MAKERS[6]], ids=["zipcrypto", "aes"])
def test_where_the_password_comes_from(encrypted, maker):
    path, expected = encrypted(maker)
    name = "hello.txt"
    wrong = refused(path, name)
    with pyx.ZipFile(path) as zf:
        assert zf.pwd is None
        for call in (lambda **k: zf.read(name, **k), lambda **k: zf.open(name, **k).read(),
                     lambda **k: zf.read_many([name], **k)[0]):
            with pytest.raises(pyx.PasswordRequired, match="password required for extraction"):
                call()
            with pytest.raises(pyx.BadPassword, match="Bad password for file 'hello.txt'"):
                call(pwd=wrong)
            assert call(pwd=PASSWORD) == expected[name]
        with pytest.raises(RuntimeError):  # zipfile's type for both
            zf.testzip()
        assert zf.testzip(pwd=PASSWORD) is None
        zf.setpassword(PASSWORD)
        assert zf.pwd == PASSWORD and zf.read(name) == expected[name]
        # A call's password overrides the default; an empty one is none, as zipfile's.
        with pytest.raises(pyx.BadPassword):
            zf.read(name, pwd=wrong)
        assert zf.read(name, pwd=b"") == expected[name]
        zf.pwd = bytearray(wrong)
        with pytest.raises(pyx.BadPassword):
            zf.testzip()
        zf.setpassword(None)
        with pytest.raises(pyx.PasswordRequired):
            zf.read(name)
        for bad in ("text", 12):
            with pytest.raises(TypeError):
                zf.read(name, pwd=bad)
            with pytest.raises(TypeError):
                zf.setpassword(bad)
    # The password given at open, kept by a pickle; from memory and a file object too.
    raw = open(path, "rb").read()
    for source in (path, raw, io.BytesIO(raw)):
        with pyx.ZipFile(source, PASSWORD) as zf:
            assert zf.read(name) == expected[name]
            if not isinstance(source, io.BytesIO):
                assert pickle.loads(pickle.dumps(zf)).read(name) == expected[name]


def test_the_errors_say_what_failed_and_never_the_password(encrypted):
    path, _ = encrypted(MAKERS[0])
    wrong = refused(path, "hello.txt", b"wrong pw")
    with pyx.ZipFile(path) as zf:
        for pwd, kind, code in ((None, pyx.PasswordRequired, -44),
                                (wrong, pyx.BadPassword, -60)):
            with pytest.raises(kind) as caught:
                zf.read("hello.txt", pwd=pwd)
            e = caught.value
            assert isinstance(e, RuntimeError) and not isinstance(e, zipfile.BadZipFile)
            assert (e.code, e.entry) == (code, "hello.txt") and e.reason
            assert "wrong pw" not in str(e) and "wrong pw" not in repr(e.args)


def flip_last_data_byte(path, name, out):
    """A copy of the archive with the entry's last stored byte changed: for
    WinZip AES, a byte of its authentication code."""
    raw = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo(name)
    offset = info.header_offset
    name_length = int.from_bytes(raw[offset + 26:offset + 28], "little")
    extra_length = int.from_bytes(raw[offset + 28:offset + 30], "little")
    end = offset + 30 + name_length + extra_length + info.compress_size
    raw[end - 1] ^= 0x40
    with open(out, "wb") as f:
        f.write(raw)
    return out


@pytest.mark.parametrize("name", ["hello.txt", "empty.txt"])
def test_aes_data_that_fails_its_authentication_is_damage(encrypted, tmp_path, name):
    path, _ = encrypted(MAKERS[6])
    forged = flip_last_data_byte(path, name, tmp_path / "forged.zip")
    with pyx.ZipFile(forged, pwd=PASSWORD) as zf:
        with pytest.raises(pyx.BadZipFile) as caught:
            zf.read(name)
        assert caught.value.code == -61 and not isinstance(caught.value, RuntimeError)
        assert "fails its authentication" in str(caught.value)
        with pytest.raises(pyx.BadZipFile):
            zf.open(name).read()
        assert zf.testzip() == name
        with pytest.raises(pyx.BadZipFile):
            zf.extract(name, tmp_path / "out")
    assert not (tmp_path / "out" / name).exists()


def test_a_wrong_password_past_the_check_byte_is_not_data(encrypted, tmp_path):
    # One wrong password in 256 passes ZipCrypto's check byte: the CRC-32
    # catches it, and the error is both a wrong password and damage.
    path, expected = encrypted(MAKERS[0])
    with pyx.ZipFile(path) as zf:
        for k in range(5000):
            pwd = b"guess %d" % k
            try:
                data = zf.read("big.bin", pwd=pwd)
            except pyx.BadPasswordOrDamaged as e:
                assert isinstance(e, pyx.BadPassword) and isinstance(e, pyx.BadZipFile)
                assert e.code == -64 and e.entry == "big.bin"
                break
            except pyx.BadPassword:
                continue
            pytest.fail("a wrong password read as data (%d bytes)" % len(data))
        else:
            pytest.fail("no guess passed the check byte")
        with pytest.raises(pyx.BadPasswordOrDamaged):
            zf.open("big.bin", pwd=pwd).read()
        zf.setpassword(pwd)
        with pytest.raises(pyx.BadPasswordOrDamaged):
            zf.extract("big.bin", tmp_path / "out")
    assert not (tmp_path / "out" / "big.bin").exists()
