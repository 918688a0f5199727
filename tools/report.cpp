// report.cpp -- error lines, and opening an archive with a reason when it
// fails.  pyxOpen answers only "no"; to say why, the tool looks at the tail of
// the file itself: whether an end record stands in the last 64 KiB, whether
// it carries ZIP64 markers, whether it says the archive spans disks.
#include <sys/stat.h>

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

Tail inspectTail(std::FILE *file) {
    Tail tail;
    // The end record (22 bytes) starts within the last 22 + 65535 bytes; the
    // 20 bytes of a ZIP64 locator may stand right before it.
    constexpr long kWindow = 22 + 65535 + 20;
    if (std::fseek(file, 0, SEEK_END) != 0) {
        return tail;
    }
    const long size = std::ftell(file);
    if (size < 22) {
        return tail;
    }
    const long start = size > kWindow ? size - kWindow : 0;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size - start));
    if (std::fseek(file, start, SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        return tail;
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

}  // namespace

void complain(const std::string &archive, const std::string &entry, const std::string &message) {
    std::fflush(stdout);
    if (entry.empty()) {
        std::fprintf(stderr, "pyx: %s: %s\n", printable(archive).c_str(), message.c_str());
    } else {
        std::fprintf(stderr, "pyx: %s: %s: %s\n", printable(archive).c_str(), entry.c_str(),
                     message.c_str());
    }
}

std::optional<pyx::Archive> openArchive(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;  // fopen would open a directory; reading it then fails
        complain(path, "", std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        complain(path, "", std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    const Tail tail = inspectTail(file);
    std::fclose(file);
    if (tail.zip64) {
        complain(path, "", "ZIP64 archives are not supported");
        return std::nullopt;
    }
    try {
        return pyx::Archive(path);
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
