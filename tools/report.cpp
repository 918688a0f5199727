// report.cpp -- output lines, and opening an archive with a reason when it
// fails.  Every line passes through escape() here, whatever it names.
// pyxOpen answers only "no"; to say why, the tool looks at the tail of the
// file itself: whether an end record stands in the last 64 KiB, whether it
// carries ZIP64 markers, whether it says the archive spans disks.  Before any
// of that the file must be a regular one: a FIFO or a device would block
// the reads or never end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool.hpp"

namespace pyxtool {

namespace {

// What the tail of the file says about its end record.
struct Tail {
    bool found = false;
    bool zip64 = false;      // a ZIP64 locator before it, or 0xFFFFFFFF in its size or offset
    bool multiDisk = false;  // a disk number other than 0, or per-disk and total counts differ
};

std::uint32_t le(const unsigned char *p, int width) {
    std::uint32_t v = 0;
    for (int k = width - 1; k >= 0; --k) {
        v = (v << 8) | p[k];
    }
    return v;
}

Tail inspectTail(int fd, off_t size) {
    Tail tail;
    // The end record (22 bytes) starts within the last 22 + 65535 bytes; the
    // 20 bytes of a ZIP64 locator may stand right before it.
    constexpr off_t kWindow = 22 + 65535 + 20;
    if (size < 22) {
        return tail;
    }
    const off_t start = size > kWindow ? size - kWindow : 0;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size - start));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + got, bytes.size() - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return tail;
        }
        got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = bytes.size() - 22 + 1; i-- > 0;) {
        const unsigned char *p = &bytes[i];
        if (le(p, 4) != 0x06054B50u) {
            continue;
        }
        tail.found = true;
        tail.zip64 = le(p + 12, 4) == 0xFFFFFFFFu || le(p + 16, 4) == 0xFFFFFFFFu ||
                     (i >= 20 && le(p - 20, 4) == 0x07064B50u);
        tail.multiDisk = le(p + 4, 2) != 0 || le(p + 6, 2) != 0 || le(p + 8, 2) != le(p + 10, 2);
        break;
    }
    return tail;
}

// What a file that is not a regular one is, for the message refusing it.
const char *kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

bool refuseUnlessRegular(const std::string &path, const struct stat &st) {
    if (S_ISREG(st.st_mode)) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        complain(path, "", std::string("cannot open: ") + std::strerror(EISDIR));
    } else {
        complain(path, "",
                 std::string("cannot open: it is ") + kindOf(st.st_mode) + ", not a regular file");
    }
    return true;
}

}  // namespace

void complain(const std::string &archive, const std::string &entry, const std::string &message) {
    std::fflush(stdout);
    std::string line = "pyx: " + archive + ": ";
    if (!entry.empty()) {
        line += entry + ": ";
    }
    line += message;
    std::fprintf(stderr, "%s\n", escape(line).c_str());
}

void say(const std::string &line) { std::printf("%s\n", escape(line).c_str()); }

std::optional<OpenArchive> openArchive(const std::string &path) {
    // Looked at before it is opened, and again once open (it may have been
    // swapped): opening a FIFO for reading would wait for a writer, though
    // O_NONBLOCK does not.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        complain(path, "", std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (refuseUnlessRegular(path, st)) {
        return std::nullopt;
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        complain(path, "", std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (::fstat(fd.get(), &st) != 0) {
        complain(path, "", std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (refuseUnlessRegular(path, st)) {
        return std::nullopt;
    }
    const Tail tail = inspectTail(fd.get(), st.st_size);
    if (tail.zip64) {
        complain(path, "", "ZIP64 archives are not supported");
        return std::nullopt;
    }
    // pyx opens by path: through /proc it opens the very file checked above.
    std::string handlePath = "/proc/self/fd/" + std::to_string(fd.get());
    struct stat again;
    if (::stat(handlePath.c_str(), &again) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino) {
        handlePath = path;
    }
    try {
        OpenArchive open{pyx::Archive(handlePath), handlePath, std::move(fd)};
        return open;
    } catch (const pyx::Error &) {
        if (!tail.found) {
            complain(path, "",
                     "no ZIP end record in the last 64 KiB: not a ZIP archive, or one cut short");
        } else if (tail.multiDisk) {
            complain(path, "", "archives spanning several disks are not supported");
        } else {
            complain(path, "",
                     "the end record is damaged: the central directory it describes does not fit");
        }
        return std::nullopt;
    }
}

}  // namespace pyxtool
