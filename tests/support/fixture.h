/* fixture.h -- ZIP archives written byte by byte for the tests.
 *
 * An Archive is a plain struct of fields with sound defaults: a test fills in
 * its entries and changes only the fields its case is about.  Every field of
 * the three records (local header, central header, end record) can be
 * overridden, signatures, lengths, counts, offsets and disk numbers included;
 * an unset override takes the value the entry implies.  The result is written
 * to a temporary file that is removed when its owner goes out of scope, since
 * pyx opens archives by path. */
#ifndef PYX_TEST_FIXTURE_H
#define PYX_TEST_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pyx.h"

namespace pyxtest {

template <typename T>
using Opt = std::optional<T>;

/* Table rows print as their name (brought into a test file's namespace with
 * `using pyxtest::operator<<;`), which keeps test names readable. */
template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype(row.name, os) {
    return os << row.name;
}

/* ---- Bytes ------------------------------------------------------------------ */

std::string le16(uint32_t value);
std::string le32(uint32_t value);
uint32_t crc32Of(const std::string &bytes);
/* Raw deflate data (no zlib header or trailer), as ZIP stores it. */
std::string deflateRaw(const std::string &bytes, int level = 6);
/* Text that compresses well, and bytes that do not; both reproducible. */
std::string sampleText(std::size_t size, uint32_t seed = 1);
std::string randomBytes(std::size_t size, uint32_t seed = 1);

/* ---- The records ------------------------------------------------------------- */

/* Overrides of an entry's local header; unset fields follow the entry. */
struct LocalHeader {
    Opt<uint32_t> signature, versionNeeded, flags, method, dosDateTime, crc, compressedSize,
        uncompressedSize, nameLength, extraLength;
    Opt<std::string> name; /* the name bytes written, when they differ from the entry's */
};

/* Overrides of an entry's central header; unset fields follow the entry. */
struct CentralHeader {
    Opt<uint32_t> signature, versionMadeBy, versionNeeded, flags, method, dosDateTime, crc,
        compressedSize, uncompressedSize, nameLength, extraLength, commentLength, diskNumberStart,
        internalAttributes, externalAttributes, localOffset;
    Opt<std::string> name;
};

struct Entry {
    std::string name = "entry.txt";
    std::string content;   /* the uncompressed bytes */
    uint32_t method = 0;   /* 0: content stored; 8: content deflated; else content as is */
    Opt<std::string> data; /* the entry data exactly as written, instead of content encoded */
    uint32_t flags = 0;
    uint32_t versionMadeBy = 0x031E; /* Unix, 3.0 */
    uint32_t versionNeeded = 20;
    uint32_t dosDateTime = 0x5A8E6A2F; /* 2025-04-14 13:17:30 */
    uint32_t diskNumberStart = 0;
    uint32_t internalAttributes = 0;
    uint32_t externalAttributes = 0x81A40000; /* -rw-r--r-- */
    std::string localExtra;
    std::string centralExtra;
    std::string comment;
    /* Flags bit 3 in both headers, zeros for CRC and sizes in the local header,
     * and a data descriptor (with its signature) after the data. */
    bool dataDescriptor = false;
    LocalHeader local;
    CentralHeader central;
};

/* An entry with a name and content, stored (method 0) or deflated (8). */
inline Entry entry(std::string name, std::string content, uint32_t method = 0) {
    Entry e;
    e.name = std::move(name);
    e.content = std::move(content);
    e.method = method;
    return e;
}

/* Overrides of the end record; unset fields follow the archive. */
struct EndRecord {
    Opt<uint32_t> signature, thisDisk, directoryDisk, entriesOnDisk, entriesTotal, directorySize,
        directoryOffset, commentLength;
    std::string comment;
};

struct Archive {
    std::string prefix; /* foreign data in front; recorded positions do not count it */
    std::vector<Entry> entries;
    std::string beforeDirectory; /* bytes between the last entry's data and the directory */
    std::string afterDirectory;  /* bytes between the directory and the end record */
    EndRecord end;
    std::string trailer; /* bytes after the end record and its comment */
};

/* Actual file positions of what build() wrote. */
struct Layout {
    std::vector<uint64_t> localHeader, data, centralHeader;
    uint64_t directory = 0;
    uint64_t endRecord = 0;
};

struct Built {
    std::string bytes;
    Layout layout;
};

Built build(const Archive &archive);

/* ---- Files --------------------------------------------------------------------- */

/* A temporary file, removed by the destructor. */
class TempFile {
   public:
    explicit TempFile(const std::string &bytes);
    /* A sparse file of `size` bytes, zero but for the given pieces. */
    TempFile(uint64_t size, const std::vector<std::pair<uint64_t, std::string>> &pieces);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    const char *path() const { return path_.c_str(); }
    void rewrite(const std::string &bytes) const;
    void truncate(uint64_t size) const;

   private:
    std::string path_;
};

/* An archive built and written to a temporary file. */
class ArchiveFile {
   public:
    explicit ArchiveFile(const Archive &archive);
    const char *path() const { return file_.path(); }
    const std::string &bytes() const { return built_.bytes; }
    const Layout &layout() const { return built_.layout; }
    const TempFile &file() const { return file_; }

   private:
    Built built_;
    TempFile file_;
};

/* Owns a pyxArchive and closes it at the end of the scope. */
class Handle {
   public:
    explicit Handle(const char *path) : archive_(pyxOpen(path)) {}
    explicit Handle(const ArchiveFile &file) : Handle(file.path()) {}
    ~Handle() {
        if (archive_ != nullptr) {
            pyxClose(archive_);
        }
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    pyxArchive get() const { return archive_; }
    operator pyxArchive() const { return archive_; }
    explicit operator bool() const { return archive_ != nullptr; }
    /* Closes now and reports pyxClose's result. */
    int close() {
        const int result = pyxClose(archive_);
        archive_ = nullptr;
        return result;
    }

   private:
    pyxArchive archive_;
};

/* ---- Reading helpers ------------------------------------------------------------- */

/* The current entry's name, through pyxGetCurrentFileInfo. */
std::string currentName(pyxArchive archive);

/* Reads the open entry with calls of `chunk` bytes until one returns 0 or a
 * negative code, which is stored in *last when given. */
std::string readAll(pyxArchive archive, uint32_t chunk, int *last = nullptr);

}  // namespace pyxtest

#endif /* PYX_TEST_FIXTURE_H */
