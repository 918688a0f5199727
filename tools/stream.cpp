// stream.cpp -- spooling streams, --salvage, and the warnings on bytes
// before an archive (see stream.hpp for the choices).
#include "stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace pyxtool {

namespace {

// Turns input that cannot simply be opened by path into an OpenArchive. openStream() copies a pipe
// into a nameless file, or duplicates the descriptor of a regular file on standard input, and
// hands the result of the library's opening to finishOpen(). That one returns the archive, refuses
// it, or, when salvageAsked() is set, lets salvage() walk the local headers and build a new
// archive from the entries that read whole. salvageAsked() must therefore be set before anything
// is opened. This status becomes 1 once a salvage loses something, and nothing here sets it back
// to 0.
int gSalvageStatus = 0;

// A file with no name, for reading and writing; -1 with errno set.
int namelessFile() {
    // An empty TMPDIR counts as unset; otherwise the name built below would lie in the root
    // directory.
    const char *dir = std::getenv("TMPDIR");
    const std::string where = dir != nullptr && *dir != '\0' ? dir : "/tmp";
#ifdef O_TMPFILE
    const int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
#endif
    // Where O_TMPFILE is not had: a name, gone at once.
    std::string name = where + "/.pyx-spool-XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs the string's own buffer. Once
    // unlinked, the file lives until its last descriptor is closed.
    const int made = ::mkostemp(name.data(), O_CLOEXEC);
    if (made >= 0) {
        ::unlink(name.c_str());
    }
    return made;
}

// write() may take fewer bytes than it is given, so this goes on from where it stopped. A size of
// 0 succeeds without a call.
bool writeAll(int fd, const unsigned char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies all of in to a nameless file; its descriptor, or -1 with errno set.
int spool(int in) {
    Fd out(namelessFile());
    if (out.get() < 0) {
        return -1;
    }
    std::vector<unsigned char> buffer(std::size_t{1} << 16);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (!writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
            return -1;
        }
    }
    // The file offset is left at the end of the copy, so readers must use pread() or seek first.
    return out.release();
}

// Whether the file starts with a local header signature.
bool startsWithLocalHeader(int fd) {
    unsigned char sig[4];
    // pread() leaves the file offset alone, and a file of fewer than 4 bytes gives false.
    return ::pread(fd, sig, sizeof sig, 0) == 4 && std::memcmp(sig, "PK\x03\x04", 4) == 0;
}

// Bits above the low 16 are dropped. le32() puts the low half first: 0x02014B50 becomes the bytes
// 50 4B 01 02.
std::string le16(std::uint32_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string le64(std::uint64_t v) {
    return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32));
}

// In a 32-bit field this value says that the real one is in the zip64 data, so a size or offset
// equal to it must go there too; hence the >= in the tests.
constexpr std::uint64_t kMarker32 = 0xFFFFFFFF;

// The central header of a kept entry, from its local facts.
std::string centralHeader(const pyx_forward_entry &e, std::uint64_t offset) {
    // Holds just the values whose 32-bit field has the marker, in the order zip64 fixes:
    // uncompressed size, compressed size, offset. With only the offset too big it is 8 bytes, and
    // extra is 12 with its id and length.
    std::string z64;
    const bool bigU = e.uncompressed_size >= kMarker32;
    const bool bigC = e.compressed_size >= kMarker32;
    const bool bigO = offset >= kMarker32;
    if (bigU) {
        z64 += le64(e.uncompressed_size);
    }
    if (bigC) {
        z64 += le64(e.compressed_size);
    }
    if (bigO) {
        z64 += le64(offset);
    }
    const std::string extra =
        z64.empty() ? "" : le16(1) + le16(static_cast<std::uint32_t>(z64.size())) + z64;
    const bool directory = e.name_length > 0 && e.name[e.name_length - 1] == '/';
    // A local header carries no comment or file attributes, so those fields are 0, but for the DOS
    // directory bit (0x10) when the name ends in '/'.
    std::string h = le32(0x02014B50) + le16(z64.empty() ? 20 : 45) + le16(e.version_needed) +
                    le16(e.flags) + le16(e.method) + le32(e.dos_time) + le32(e.crc32) +
                    le32(bigC ? kMarker32 : static_cast<std::uint32_t>(e.compressed_size)) +
                    le32(bigU ? kMarker32 : static_cast<std::uint32_t>(e.uncompressed_size)) +
                    le16(static_cast<std::uint32_t>(e.name_length)) +
                    le16(static_cast<std::uint32_t>(extra.size())) + le16(0) + le16(0) + le16(0) +
                    le32(directory ? 0x10 : 0) +
                    le32(bigO ? kMarker32 : static_cast<std::uint32_t>(offset));
    h.append(reinterpret_cast<const char *>(e.name), e.name_length);
    return h + extra;
}

// The end records of a directory of count entries at offset.
std::string endRecords(std::uint64_t count, std::uint64_t offset, std::uint64_t size) {
    std::string out;
    // One value too big for its field puts markers in all four fields of the last record, and the
    // zip64 record then carries all the real ones.
    const bool zip64 = count >= 0xFFFF || offset >= kMarker32 || size >= kMarker32;
    if (zip64) {
        // The zip64 record follows the directory at once: with offset 1000 and size 200 it is at
        // 1200, which the locator after it must name. Its own length field, 44, counts what comes
        // after that field.
        const std::uint64_t at = offset + size;
        out += le32(0x06064B50) + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(count) +
               le64(count) + le64(size) + le64(offset);
        out += le32(0x07064B50) + le32(0) + le64(at) + le32(1);
    }
    out +=
        le32(0x06054B50) + le16(0) + le16(0) +
        le16(zip64 ? 0xFFFF : static_cast<std::uint32_t>(count)) +
        le16(zip64 ? 0xFFFF : static_cast<std::uint32_t>(count)) +
        le32(zip64 ? static_cast<std::uint32_t>(kMarker32) : static_cast<std::uint32_t>(size)) +
        le32(zip64 ? static_cast<std::uint32_t>(kMarker32) : static_cast<std::uint32_t>(offset)) +
        le16(0);
    return out;
}

// Reads with pread() because salvage() calls it in the middle of a walk whose descriptor shares
// its file offset with from; a plain read() would move the walk. A file that ends before length
// bytes is a failure.
bool copyRange(int from, std::uint64_t at, std::uint64_t length, int to) {
    std::vector<unsigned char> buffer(std::size_t{1} << 16);
    while (length > 0) {
        const std::size_t want =
            length < buffer.size() ? static_cast<std::size_t>(length) : buffer.size();
        const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(at));
        if (n <= 0) {
            return false;
        }
        if (!writeAll(to, buffer.data(), static_cast<std::size_t>(n))) {
            return false;
        }
        at += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return true;
}

// Walks the local headers of the file at fd and keeps every entry that reads
// whole, in a nameless archive opened in its place.
std::optional<OpenArchive> salvage(const std::string &path, int fd) {
    // The duplicate is for the library to close, while fd stays usable for copyRange(). Both share
    // one offset, which spool() leaves at the end, so it is set to 0 before the walk.
    const int walkFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    Fd out(namelessFile());
    if (walkFd < 0 || out.get() < 0 || ::lseek(walkFd, 0, SEEK_SET) != 0) {
        if (walkFd >= 0) {
            ::close(walkFd);
        }
        complain(path, "", std::string("cannot salvage: ") + std::strerror(errno));
        return std::nullopt;
    }
    pyx_forward *forward = nullptr;
    if (pyx_forward_open_fd(walkFd, PYX_OPEN_CLOSE_FD | PYX_OPEN_FORWARD_RESYNC, &forward) !=
        PYX_OK) {
        complain(path, "", "cannot salvage: out of memory");
        return std::nullopt;
    }
    std::unique_ptr<pyx_forward, void (*)(pyx_forward *)> owner(forward, pyx_forward_close);
    std::vector<unsigned char> scratch(std::size_t{1} << 16);
    std::string directory;
    // written is both the size of the new archive so far and the offset of the next entry kept.
    std::uint64_t kept = 0, written = 0;
    bool lost = false;
    pyx_forward_entry e{};
    int rc = 0;
    while ((rc = pyx_forward_next(forward, &e)) == PYX_OK) {
        const std::string name(reinterpret_cast<const char *>(e.name), e.name_length);
        int64_t n = 0;
        // The data is read only to see whether it reads to its end; the bytes are thrown away.
        // Nothing of an entry is copied before that, so a bad one leaves no trace in out.
        while ((n = pyx_forward_read(forward, scratch.data(), scratch.size())) > 0) {
        }
        if (n == PYX_E_CUT_OFF) {
            complain(path, name, "cut off: the file ends inside it; it and all after it are lost");
            lost = true;
            // rc is still PYX_OK here, which the test after the loop lets pass, so the loss is not
            // reported twice.
            break;
        }
        if (n < 0) {
            complain(path, name, std::string("left out: ") + pyx_strerror(static_cast<int>(n)));
            lost = true;
            continue;
        }
        pyx_forward_entry after{};
        pyx_forward_info info{};
        // Fetched again now that the data is read: an entry with a data descriptor has its CRC and
        // sizes after the data, and the central header needs them.
        pyx_forward_get_entry(forward, &after);
        pyx_forward_get_info(forward, &info);
        // The entry is copied unchanged, from its local header to where the walk now stands. With
        // a header at 1000 and the position at 1600, 600 bytes are copied; if written was 400, the
        // entry is listed at 400 and the next one goes to 1000.
        const std::uint64_t length = info.position - after.local_header_offset;
        if (!copyRange(fd, after.local_header_offset, length, out.get())) {
            complain(path, "", std::string("cannot salvage: ") + std::strerror(errno));
            return std::nullopt;
        }
        directory += centralHeader(after, written);
        written += length;
        ++kept;
    }
    if (rc == PYX_E_CUT_SHORT) {
        complain(path, "",
                 "cut short: " + std::to_string(kept) + (kept == 1 ? " entry" : " entries") +
                     " read whole, and no directory after them to check them against");
        lost = true;
    } else if (rc != PYX_FORWARD_END && rc != PYX_OK) {
        complain(path, "", std::string("the walk stops: ") + pyx_strerror(rc));
        lost = true;
    }
    // The directory starts where the entries stop, so written is its offset. With nothing kept,
    // the end record of 22 bytes is the whole file.
    const std::string end = endRecords(kept, written, directory.size());
    if (!writeAll(out.get(), reinterpret_cast<const unsigned char *>(directory.data()),
                  directory.size()) ||
        !writeAll(out.get(), reinterpret_cast<const unsigned char *>(end.data()), end.size())) {
        complain(path, "", std::string("cannot salvage: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (lost) {
        gSalvageStatus = 1;
    }
    const int copy = ::fcntl(out.get(), F_DUPFD_CLOEXEC, 0);
    std::error_code ec;
    pyx::Archive archive = pyx::Archive::open_fd(copy, ec, PYX_OPEN_CLOSE_FD);
    if (ec) {
        complain(path, "", "cannot salvage: " + ec.message());
        return std::nullopt;
    }
    // The archive goes with out, not with the caller's fd: its offsets are those of the rebuilt
    // file.
    return OpenArchive{std::move(out), std::move(archive)};
}

}  // namespace

// Returns a reference, so the same call sets the flag and reads it.
bool &salvageAsked() {
    static bool asked = false;
    return asked;
}

int salvageStatus() { return gSalvageStatus; }

// "-" is a stream even when standard input is a regular file. A path that stat() cannot look at is
// not one, so tryOpen() gets it and reports the error.
bool isStream(const std::string &path) {
    struct stat st;
    return path == "-" ||
           (::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
}

std::optional<OpenArchive> openStream(const std::string &path) {
    int in = STDIN_FILENO;
    Fd opened;
    if (path != "-") {
        // Without O_NONBLOCK, opening a FIFO waits for a writer; with it, a read before any writer
        // came would look like the end of the data.
        opened = Fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
        in = opened.get();
    } else if (::isatty(STDIN_FILENO) != 0) {
        complain(path, "", "cannot open: standard input is a terminal, not an archive");
        return std::nullopt;
    }
    // Asks the open descriptor rather than the path, since what it is decides between duplicating
    // and spooling. When in is negative, errno is still that of open().
    struct stat st;
    if (in < 0 || ::fstat(in, &st) != 0) {
        complain(path, "", std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    // Standard input redirected from a file is read in place.
    Fd fd(S_ISREG(st.st_mode) ? ::fcntl(in, F_DUPFD_CLOEXEC, 0) : spool(in));
    if (fd.get() < 0) {
        complain(path, "", std::string("cannot read: ") + std::strerror(errno));
        return std::nullopt;
    }
    const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        complain(path, "", std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    std::error_code ec;
    // ec is not tested here, because finishOpen() may answer an error with a salvage.
    pyx::Archive archive = pyx::Archive::open_fd(copy, ec, PYX_OPEN_CLOSE_FD);
    return finishOpen(path, std::move(fd), std::move(archive), ec);
}

// Both ways of opening end here, tryOpen() and openStream(). When code is set, archive is not
// used, but fd still is, to salvage from.
std::optional<OpenArchive> finishOpen(const std::string &path, Fd fd, pyx::Archive archive,
                                      std::error_code code) {
    const bool local = startsWithLocalHeader(fd.get());
    pyx_archive_info info{};
    if (!code) {
        pyx_get_archive_info(archive.get(), &info);
    }
    // An archive that opens is salvaged as well when local headers seem to start before it: if a
    // cut-short archive ends with a stored inner one, the library finds the inner one's directory.
    // Any other archive that opens is returned as it is, even with --salvage.
    if (salvageAsked() && (code || (info.prefix_bytes > 0 && local))) {
        return salvage(path, fd.get());
    }
    if (code) {
        std::string message = code.message();
        if (code.value() == PYX_E_CUT_SHORT) {
            // Added at the end, because for a stream codeOfWords() finds the result code by
            // comparing the start of the message with the library's words.
            message += " (--salvage reads the entries it holds)";
        }
        complain(path, "", message);
        return std::nullopt;
    }
    if (info.prefix_bytes > 0) {
        const std::string count = std::to_string(info.prefix_bytes);
        if (local) {
            complain(path, "",
                     "warning: " + count +
                         " bytes before the archive begin with a local header: the file is "
                         "likely a cut-short archive holding this one (--salvage reads it from "
                         "its start)");
        } else {
            complain(path, "",
                     "warning: " + count +
                         " bytes before the archive (a stub or other "
                         "foreign data)");
        }
    }
    return OpenArchive{std::move(fd), std::move(archive)};
}

}  // namespace pyxtool
