/* archive_api.h -- what the tests of the archive interface (pyx_archive.h)
 * share: archives opened from bytes in memory, readers closed by their
 * owners, whole-entry reads, and a caller's byte source over a string.
 * Archives are built byte by byte (support/zip64.h). */
#ifndef PYX_TESTS_ARCHIVE_API_H
#define PYX_TESTS_ARCHIVE_API_H

#include "pyx_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/interop.h"
#include "support/zip64.h"

namespace apitest {

using namespace pyxtest;
using pyxtest::operator<<;

struct ArchiveCloser {
    void operator()(pyx_archive *archive) const { pyx_close(archive); }
};
using ArchivePtr = std::unique_ptr<pyx_archive, ArchiveCloser>;

struct ReaderCloser {
    void operator()(pyx_reader *reader) const { pyx_reader_close(reader); }
};
using ReaderPtr = std::unique_ptr<pyx_reader, ReaderCloser>;

/* An archive opened from memory, owning the bytes it reads (the interface
 * does not copy them). */
class MemoryArchive {
   public:
    MemoryArchive(const std::string &bytes, uint32_t flags, int *result)
        : bytes_(new std::string(bytes)) {
        pyx_archive *archive = nullptr;
        const int r = pyx_open_memory(bytes_->data(), bytes_->size(), flags, &archive);
        archive_.reset(archive);
        if (result != nullptr) {
            *result = r;
        }
    }
    pyx_archive *get() const { return archive_.get(); }
    explicit operator bool() const { return archive_ != nullptr; }

   private:
    std::unique_ptr<std::string> bytes_;
    ArchivePtr archive_;
};

/* Opens a copy of bytes held in memory; the code lands in *result. */
inline MemoryArchive openBytes(const std::string &bytes, uint32_t flags = 0,
                               int *result = nullptr) {
    return MemoryArchive(bytes, flags, result);
}

inline int openCode(const std::string &bytes, uint32_t flags = 0) {
    int result = 0;
    openBytes(bytes, flags, &result);
    return result;
}

inline ReaderPtr openReader(pyx_archive *archive, uint64_t index, uint32_t flags = 0,
                            int *result = nullptr) {
    pyx_reader *reader = nullptr;
    const int r = pyx_reader_open(archive, index, flags, &reader);
    if (result != nullptr) {
        *result = r;
    }
    return ReaderPtr(reader);
}

/* Reads to the end in calls of `chunk` bytes; the last answer (0 or a code)
 * lands in *last. */
inline std::string readAll(pyx_reader *reader, std::size_t chunk, int64_t *last = nullptr) {
    std::string out;
    std::vector<char> buffer(chunk);
    for (;;) {
        const int64_t n = pyx_read(reader, buffer.data(), chunk);
        if (n <= 0) {
            if (last != nullptr) {
                *last = n;
            }
            return out;
        }
        if (static_cast<std::size_t>(n) > chunk) {
            ADD_FAILURE() << "read returned " << n << " for a buffer of " << chunk;
            return out;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

inline std::string build(const Zip64Archive &archive) { return buildZip64(archive).bytes; }

inline Zip64Archive withEntries(std::vector<Zip64Entry> entries) {
    Zip64Archive a;
    a.entries = std::move(entries);
    return a;
}

/* Reads entry `index` whole, through a reader opened with `flags`. */
struct ReadResult {
    int open = 0;
    std::string data;
    int64_t last = 0;
    int close = 0;
};
inline ReadResult readEntry(pyx_archive *archive, uint64_t index, uint32_t flags = 0,
                            std::size_t chunk = 4096) {
    ReadResult r;
    pyx_reader *reader = nullptr;
    r.open = pyx_reader_open(archive, index, flags, &reader);
    if (r.open == PYX_OK) {
        r.data = readAll(reader, chunk, &r.last);
        r.close = pyx_reader_close(reader);
    }
    return r;
}

inline const std::string kText = sampleText(5000, 3);

/* One small archive every source kind opens: a stored and a raw-read
 * deflated entry. */
inline std::string sampleArchive() {
    return build(withEntries({zip64Entry("a.txt", kText), zip64Entry("b.txt", "bee", 8)}));
}

/* A caller's byte source over a string, counting its closes, failing its
 * reads after failAfter of them when asked. */
struct Callbacks {
    std::string bytes;
    int closes = 0;
    long failAfter = -1; /* reads before read_at fails; -1 never */
};

inline int64_t callbackRead(void *context, uint64_t offset, void *buffer, size_t size) {
    auto *c = static_cast<Callbacks *>(context);
    if (c->failAfter == 0) {
        return -1;
    }
    if (c->failAfter > 0) {
        --c->failAfter;
    }
    if (offset >= c->bytes.size()) {
        return 0;
    }
    const std::size_t n = std::min<std::size_t>(size, c->bytes.size() - offset);
    std::memcpy(buffer, c->bytes.data() + offset, n);
    return static_cast<int64_t>(n);
}

inline void callbackClose(void *context) { ++static_cast<Callbacks *>(context)->closes; }

inline pyx_source sourceOf(Callbacks *c) {
    return pyx_source{callbackRead, callbackClose, c, c->bytes.size()};
}

}  // namespace apitest

#endif
