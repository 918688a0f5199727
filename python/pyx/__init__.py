"""pyx: ZIP archives read with zipfile's names, at pyx's speed and safety.

    import pyx
    with pyx.ZipFile("data.zip") as zf:
        for info in zf:                      # one entry at a time
            print(info.filename, info.file_size)
        data = zf.read("docs/guide.txt")     # CRC-32 and sizes checked
        parts = zf.read_many(zf.namelist(), threads=4)

A ZipFile reads a path, a bytes-like object (in place) or a binary file
object; any number of threads may read one ZipFile at once, and every read
runs without the GIL.  A ZipFile pickles as its source and reopens where it
is unpickled; the streams open() gives do not cross a process.
"""
import io
import os
import stat

from ._pyx import (_KIND_SPECIAL, BadPassword, BadPasswordOrDamaged, BadZipFile,
                   PasswordRequired, ZipInfo, _Archive)
from ._pyx import version as __version__

__all__ = ["ZipFile", "ZipInfo", "ZipExtFile", "BadZipFile", "PasswordRequired", "BadPassword",
           "BadPasswordOrDamaged", "UnsafeEntryError", "ZIP_STORED", "ZIP_DEFLATED", "ZIP_BZIP2", "ZIP_LZMA",
           "is_zipfile"]

ZIP_STORED, ZIP_DEFLATED, ZIP_BZIP2, ZIP_LZMA = 0, 8, 12, 14


class UnsafeEntryError(BadZipFile):
    """extract() refused an entry: its name or link target would leave the
    target directory, or it would be written through a symbolic link.
    refused lists (name, why) for every entry refused."""

    def __init__(self, message, refused=()):
        super().__init__(message)
        self.refused = list(refused)
        self.code = None
        self.reason = message
        self.entry = self.refused[0][0] if self.refused else None


def _check_password(pwd):
    """pwd as zipfile takes it: bytes, or None (an empty password is none)."""
    if pwd and not isinstance(pwd, (bytes, bytearray)):
        raise TypeError("pwd: expected bytes, got %s" % type(pwd).__name__)
    return pwd or None


class ZipExtFile(io.BufferedIOBase):
    """One entry's data: readable and seekable.  Reading to the end checks the
    CRC-32 and the sizes; a damaged entry raises BadZipFile there.  A seek
    backwards decodes again from the nearest point pyx kept, never from the
    start of a long entry.  One thread at a time per stream is the rule of io;
    pyx's streams also take concurrent calls safely."""

    def __init__(self, reader, info):
        super().__init__()
        self._reader = reader
        self.name = info.filename
        self._size = info.file_size
        self.mode = "rb"

    def readable(self):
        self._checkClosed()
        return True

    def seekable(self):
        self._checkClosed()
        return True

    def read(self, n=-1):
        self._checkClosed()
        return self._reader.read(-1 if n is None else n)

    def read1(self, n=-1):
        return self.read(n)

    def readinto(self, b):
        self._checkClosed()
        return self._reader.readinto(b)

    readinto1 = readinto

    def peek(self, n=1):
        # The position is kept: a peek reads and seeks back.
        at = self.tell()
        data = self.read(max(n, 1) if n > 0 else 1)
        self._reader.seek(at)
        return data

    def tell(self):
        self._checkClosed()
        return self._reader.tell()

    def seek(self, offset, whence=os.SEEK_SET):
        self._checkClosed()
        if whence == os.SEEK_SET:
            target = offset
        elif whence == os.SEEK_CUR:
            target = self._reader.tell() + offset
        elif whence == os.SEEK_END:
            target = self._size + offset
        else:
            raise ValueError("whence must be os.SEEK_SET (0), os.SEEK_CUR (1) or os.SEEK_END (2)")
        if target < 0:
            raise ValueError("negative seek position %d" % target)
        return self._reader.seek(target)

    def close(self):
        if not self.closed:
            try:
                self._reader.close()
            finally:
                super().close()

    def __reduce_ex__(self, protocol):
        raise TypeError("a pyx stream cannot be pickled: readers stay in their process "
                        "(pickle the ZipFile and open the entry where it is unpickled)")

    def __repr__(self):
        return "<pyx.ZipExtFile name=%r%s>" % (self.name, " [closed]" if self.closed else "")


class ZipFile(_Archive):
    """An archive open for reading.

    file: a path (str or os.PathLike), a bytes-like object (read in place and
    kept alive, not copied: leave it unchanged while the ZipFile is open) or a
    binary file object with read and seek (called under a lock, from whichever
    thread reads).  pwd: the default password for encrypted entries, bytes
    (setpassword).  pyx only reads: mode must be "r".

    Encrypted entries (ZipCrypto, WinZip AES) read with a password: the
    default one, or pwd= of open, read, read_many, extract, extractall and
    testzip.  Without one they raise PasswordRequired; a password that the
    entry's check refuses raises BadPassword (both RuntimeErrors, as
    zipfile's); data that fails WinZip AES authentication raises BadZipFile.
    Data is unauthenticated until the read that reaches its end: act on it
    only once that read returned."""

    def __init__(self, file, pwd=None, *, mode="r"):
        if mode != "r":
            raise ValueError("pyx only reads archives: mode must be 'r', not %r" % (mode,))
        super().__init__(file)
        self.pwd = pwd
        self.filename = (os.fsdecode(self._source) if self._source_kind == 0
                         else getattr(file, "name", None))
        self.mode = "r"

    # -- zipfile's reading interface -------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    _pwd = None

    @property
    def pwd(self):
        """The default password (bytes or None); setting it is setpassword."""
        return self._pwd

    @pwd.setter
    def pwd(self, pwd):
        pwd = _check_password(pwd)
        pwd = None if pwd is None else bytes(pwd)
        if not self.closed:
            self._set_password(pwd)  # the library keeps its own copy, wiped when replaced
        self._pwd = pwd

    def setpassword(self, pwd):
        """The default password for encrypted entries (bytes; None or b""
        removes it)."""
        self.pwd = pwd

    def open(self, name, mode="r", pwd=None):
        """A binary stream of the entry's data (name: a str or a ZipInfo)."""
        if mode != "r":
            raise ValueError("pyx only reads archives: open() takes mode 'r', not %r" % (mode,))
        reader = self._open(name, _check_password(pwd))
        return ZipExtFile(reader, reader_info(self, name))

    def read(self, name, pwd=None):
        """The entry's data whole; BadZipFile when it is damaged."""
        return self._read(name, None if pwd is None else _check_password(pwd))

    def read_many(self, names, threads=None, pwd=None):
        """The data of each named entry, in the order named, read on up to
        `threads` threads of pyx's own (default: one per core)."""
        if threads is not None and threads < 1:
            raise ValueError("threads must be at least 1")
        return self._read_many(names, threads or 0, _check_password(pwd))

    def testzip(self, pwd=None):
        """The name of the first entry whose data is damaged, or None; a
        missing or refused password raises, as zipfile's testzip."""
        return self._testzip(_check_password(pwd))

    def extract(self, member, path=None, pwd=None, *, symlinks=False):
        """Writes one entry under path (default: the current directory) and
        returns the path written.  See extractall for the rules."""
        refused = []
        written = self._extract_into(member, os.getcwd() if path is None else os.fspath(path),
                                     pwd, symlinks, refused)
        if refused:
            raise UnsafeEntryError("%s: refused: %s" % refused[0], refused)
        return written

    def extractall(self, path=None, members=None, pwd=None, *, symlinks=False):
        """Writes the entries (all, or members: names or ZipInfos) under path.

        Nothing is written outside path: names that are absolute, hold a drive
        letter, a '..' component, a backslash or a zero byte, or are not valid
        UTF-8, are refused, and so is writing through a symbolic link that
        stands under path.  Each file is written under a temporary name and
        renamed into place only once its data checked out, so a damaged entry
        leaves no file.  Symbolic links are made only with symlinks=True, and
        only those whose target stays inside path; without it a link entry
        is written as a file holding its target, as zipfile writes it.  The
        entries refused are skipped; the others are written, and then
        UnsafeEntryError lists the refused ones."""
        root = os.getcwd() if path is None else os.fspath(path)
        refused = []
        for member in (self if members is None else members):
            self._extract_into(member, root, pwd, symlinks, refused)
        if refused:
            raise UnsafeEntryError("%d entr%s refused; the first: %s: %s" % (
                len(refused), "y" if len(refused) == 1 else "ies", *refused[0]), refused)

    def __repr__(self):
        if not hasattr(self, "mode") or self.closed:
            return "<pyx.ZipFile [closed]>"
        return "<pyx.ZipFile filename=%r entries=%d>" % (getattr(self, "filename", None),
                                                         len(self))

    # -- beyond one process -------------------------------------------------------------

    def __reduce__(self):
        if self.closed:
            raise ValueError("a closed ZipFile cannot be pickled")
        if self._source_kind == 0:
            source = os.fsdecode(self._source)
        elif self._source_kind == 1:
            source = bytes(self._source)
        else:
            raise TypeError("a ZipFile read from a file object cannot be pickled: open it "
                            "from a path or bytes to send it to another process")
        return (ZipFile, (source, self.pwd))

    # -- extraction -----------------------------------------------------------------

    def _extract_into(self, member, root, pwd, symlinks, refused):
        info = member if isinstance(member, ZipInfo) else self.getinfo(member)
        name = info.filename
        parts, why = _safe_parts(name)
        if why:
            refused.append((name, why))
            return None
        if not parts:
            return None
        root = os.path.abspath(root)
        os.makedirs(root, exist_ok=True)
        target = os.path.join(root, *parts)
        parent_parts = parts if info.is_dir() else parts[:-1]
        why = _make_dirs(root, parent_parts)
        if why:
            refused.append((name, why))
            return None
        if info.is_dir():
            return target
        if info._kind == _KIND_SPECIAL:
            refused.append((name, "a special file (FIFO, device or socket) is not made"))
            return None
        if info.is_symlink() and symlinks:
            link = self.read(info, pwd).decode("utf-8", "surrogateescape")
            why = _link_refusal(root, parts, link)
            if why:
                refused.append((name, why))
                return None
            if os.path.lexists(target):
                if os.path.isdir(target) and not os.path.islink(target):
                    refused.append((name, "a directory stands where the link would go"))
                    return None
                os.unlink(target)
            os.symlink(link, target)
            return target
        if os.path.isdir(target) and not os.path.islink(target):
            refused.append((name, "a directory stands where the file would go"))
            return None
        import tempfile
        fd, temporary = tempfile.mkstemp(prefix=".pyx-", dir=os.path.dirname(target))
        try:
            with os.fdopen(fd, "wb") as out, self.open(info, pwd=pwd) as data:
                buffer = bytearray(1 << 20)
                view = memoryview(buffer)
                while True:
                    n = data.readinto(view)
                    if not n:
                        break
                    out.write(view[:n])
                mode = (info.unix_mode or 0) & 0o777 or 0o666
                os.fchmod(out.fileno(), mode & ~_umask())
            seconds, nanoseconds = info._mtime
            try:
                os.utime(temporary, ns=(seconds * 10**9 + nanoseconds,) * 2)
            except (OverflowError, OSError):
                pass  # a time the file system cannot hold: the file keeps now
            # rename() replaces a symbolic link standing at target; it never follows it.
            os.replace(temporary, target)
        except BaseException:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            raise
        return target


def _modified(info):
    """The modification time: an aware datetime in UTC when the archive
    records one (NTFS or extended-timestamp field), else the DOS fields'
    wall-clock time, naive (its zone is unknown); None when out of range."""
    import datetime  # here, not at import: a listing never pays for it
    seconds, nanoseconds = info._mtime
    zone = datetime.timezone.utc if info.time_is_utc else None
    try:
        return (datetime.datetime(1970, 1, 1, tzinfo=zone)
                + datetime.timedelta(seconds=seconds, microseconds=nanoseconds // 1000))
    except OverflowError:
        return None


ZipInfo.modified = property(_modified)


def _zipinfo_repr(info):
    return "<pyx.ZipInfo filename=%r compress_type=%s file_size=%d compress_size=%d>" % (
        info.filename, info.method_name or info.compress_type, info.file_size,
        info.compress_size)


ZipInfo.__repr__ = _zipinfo_repr


def reader_info(zf, name):
    return name if isinstance(name, ZipInfo) else zf.getinfo(name)


def _umask():
    # Linux tells the mask without changing it; os.umask would, for every thread.
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


def _safe_parts(name):
    """The components of an entry's name, or the reason it is refused."""
    if "\0" in name:
        return None, "the name holds a zero byte"
    if any(0xDC80 <= ord(c) <= 0xDCFF for c in name):
        return None, "the name is not valid UTF-8"
    if "\\" in name:
        return None, "the name holds a backslash"
    if name.startswith("/"):
        return None, "the name is absolute"
    if len(name) >= 2 and name[1] == ":" and name[0].isascii() and name[0].isalpha():
        return None, "the name starts with a drive letter"
    parts = [p for p in name.split("/") if p not in ("", ".")]
    if ".." in parts:
        return None, "the name climbs out with '..'"
    return parts, None


def _make_dirs(root, parts):
    """Makes the directories under root, refusing to pass through a link."""
    here = root
    for part in parts:
        here = os.path.join(here, part)
        try:
            st = os.lstat(here)
        except FileNotFoundError:
            try:
                os.mkdir(here)
            except FileExistsError:
                pass
            st = os.lstat(here)
        if stat.S_ISLNK(st.st_mode):
            return "a symbolic link stands at %r" % os.path.relpath(here, root)
        if not stat.S_ISDIR(st.st_mode):
            return "a file stands where a directory must be (%r)" % os.path.relpath(here, root)
    return None


def _link_refusal(root, parts, link):
    """Why a link at root/parts to link may not be made, or None."""
    if not link or "\0" in link or link.startswith("/") or (
            len(link) >= 2 and link[1] == ":") or "\\" in link:
        return "the link's target %r is absolute or not a plain path" % link
    depth = parts[:-1]
    here = list(depth)
    for part in link.split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if not here:
                return "the link's target %r leads outside the target directory" % link
            here.pop()
            continue
        here.append(part)
        if os.path.islink(os.path.join(root, *here)):
            return "the link's target %r passes through a symbolic link" % link
    return None


def is_zipfile(filename):
    """True when pyx opens filename (a path, a bytes-like object or a file
    object) as a ZIP archive."""
    try:
        with ZipFile(filename):
            return True
    except (BadZipFile, OSError, ValueError):
        return False
