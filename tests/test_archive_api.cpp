/* test_archive_api.cpp -- the archive interface (pyx_archive.h) along its main
 * paths, one suite per subsystem: the byte sources, the catalogue (end
 * records, ZIP64, foreign data), names, entries and readers.  Archives are
 * built byte by byte (support/zip64.h); each case states what it changes. */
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

namespace {

using namespace pyxtest;
using pyxtest::operator<<;

/* ---- Helpers --------------------------------------------------------------------------- */

struct ArchiveCloser {
    // A unique_ptr skips its deleter when it holds null, so a failed open that leaves the pointer
    // null ends without a pyx_close.
    void operator()(pyx_archive *archive) const { pyx_close(archive); }
};
using ArchivePtr = std::unique_ptr<pyx_archive, ArchiveCloser>;

struct ReaderCloser {
    // The code pyx_reader_close returns is dropped here. A test that wants that verdict calls
    // release() and passes the raw pointer to pyx_reader_close itself, which also keeps the reader
    // from being closed twice.
    void operator()(pyx_reader *reader) const { pyx_reader_close(reader); }
};
using ReaderPtr = std::unique_ptr<pyx_reader, ReaderCloser>;

/* An archive opened from memory, owning the bytes it reads (the interface
 * does not copy them). */
class MemoryArchive {
   public:
    // The bytes are copied to the heap before the open, and the archive is given the address of
    // that copy. Holding the string through a pointer keeps the address fixed when a MemoryArchive
    // is moved; a short string held directly would carry its characters inside the object and move
    // with it.
    MemoryArchive(const std::string &bytes, uint32_t flags, int *result)
        : bytes_(new std::string(bytes)) {
        pyx_archive *archive = nullptr;
        const int r = pyx_open_memory(bytes_->data(), bytes_->size(), flags, &archive);
        // Taken over whatever the code says: after a refused open the pointer is still null, which
        // is what operator bool reports.
        archive_.reset(archive);
        if (result != nullptr) {
            *result = r;
        }
    }
    pyx_archive *get() const { return archive_.get(); }
    explicit operator bool() const { return archive_ != nullptr; }

   private:
    // Must stay declared before archive_. Members are destroyed in reverse order, so the archive
    // is closed while the bytes it reads still exist.
    std::unique_ptr<std::string> bytes_;
    ArchivePtr archive_;
};

/* Opens a copy of bytes held in memory; the code lands in *result. */
MemoryArchive openBytes(const std::string &bytes, uint32_t flags = 0, int *result = nullptr) {
    return MemoryArchive(bytes, flags, result);
}

// Opens and closes in one statement: the temporary MemoryArchive dies at the semicolon, and the
// code has by then been copied out through the pointer. Meant for cases where the answer of the
// open is the whole test.
int openCode(const std::string &bytes, uint32_t flags = 0) {
    int result = 0;
    openBytes(bytes, flags, &result);
    return result;
}

// Returns an empty pointer when the open fails, so callers test the pointer first and look at
// *result if they need the reason.
ReaderPtr openReader(pyx_archive *archive, uint64_t index, uint32_t flags = 0,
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
std::string readAll(pyx_reader *reader, std::size_t chunk, int64_t *last = nullptr) {
    std::string out;
    std::vector<char> buffer(chunk);
    for (;;) {
        // A positive answer is a count of bytes and the loop goes on; zero is the end and a
        // negative value a code, and both stop it. Short reads are fine, since the count returned
        // decides how much is appended.
        const int64_t n = pyx_read(reader, buffer.data(), chunk);
        if (n <= 0) {
            if (last != nullptr) {
                *last = n;
            }
            return out;
        }
        // Guards the append below, which would otherwise read past the buffer. This exit leaves
        // *last as it was, which is why callers start it at 1: an unset value then cannot pass for
        // a clean end of 0.
        if (static_cast<std::size_t>(n) > chunk) {
            ADD_FAILURE() << "read returned " << n << " for a buffer of " << chunk;
            return out;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

std::string build(const Zip64Archive &archive) { return buildZip64(archive).bytes; }

Zip64Archive withEntries(std::vector<Zip64Entry> entries) {
    Zip64Archive a;
    a.entries = std::move(entries);
    return a;
}

/* Reads entry `index` whole, through a reader opened with `flags`. */
struct ReadResult {
    // The codes start at 0, the same value as success, and keep it when the open fails. So last
    // and close mean something after open has been seen to be PYX_OK, and not before.
    int open = 0;
    std::string data;
    int64_t last = 0;
    int close = 0;
};
ReadResult readEntry(pyx_archive *archive, uint64_t index, uint32_t flags = 0,
                     std::size_t chunk = 4096) {
    ReadResult r;
    pyx_reader *reader = nullptr;
    r.open = pyx_reader_open(archive, index, flags, &reader);
    if (r.open == PYX_OK) {
        r.data = readAll(reader, chunk, &r.last);
        // Closed by hand and not through a ReaderPtr, because the code of the close is part of the
        // result.
        r.close = pyx_reader_close(reader);
    }
    return r;
}

// 5000 bytes, so the default 4096-byte chunk of readEntry needs more than one call, while the 64
// KiB buffer of ReadersVerdict takes it in one. Later constants and tables in this file use it, so
// it has to be defined above them.
const std::string kText = sampleText(5000, 3);

/* One small archive every source kind opens: a stored and a raw-read
 * deflated entry. */
std::string sampleArchive() {
    return build(withEntries({zip64Entry("a.txt", kText), zip64Entry("b.txt", "bee", 8)}));
}

/* ---- Sources --------------------------------------------------------------------------- */

struct Callbacks {
    std::string bytes;
    // Counts the calls of callbackClose, so a test can tell a source that was closed twice, or not
    // at all, from one closed once.
    int closes = 0;
    long failAfter = -1; /* reads before read_at fails; -1 never */
};

// Serves reads out of c->bytes as it is at the moment of the call, not as it was when the archive
// was opened. A test can therefore shrink the string or set failAfter under an open reader and see
// the change at the next read.
int64_t callbackRead(void *context, uint64_t offset, void *buffer, size_t size) {
    auto *c = static_cast<Callbacks *>(context);
    if (c->failAfter == 0) {
        return -1;
    }
    // Counts down to 0 and stays there: with failAfter at 2, two reads succeed and the third and
    // later ones fail. The start value -1 passes both tests and is not changed.
    if (c->failAfter > 0) {
        --c->failAfter;
    }
    // Past the end the answer is 0, not an error. The check also keeps the subtraction below from
    // wrapping when the offset is larger than the string.
    if (offset >= c->bytes.size()) {
        return 0;
    }
    const std::size_t n = std::min<std::size_t>(size, c->bytes.size() - offset);
    std::memcpy(buffer, c->bytes.data() + offset, n);
    return static_cast<int64_t>(n);
}

void callbackClose(void *context) { ++static_cast<Callbacks *>(context)->closes; }

// The size is fixed here, at the time of the call. Changing c->bytes later leaves the recorded
// size behind, which is how a source that ends too early is staged. The context is a bare pointer,
// so *c has to outlive the archive.
pyx_source sourceOf(Callbacks *c) {
    return pyx_source{callbackRead, callbackClose, c, c->bytes.size()};
}

struct SourceRow {
    const char *name;
    // A row receives both a file and an in-memory copy of the same archive and uses the one its
    // kind needs, so a single test body serves the different kinds.
    std::function<int(const TempFile &, Callbacks *, pyx_archive **)> open;
};

class Sources : public testing::TestWithParam<SourceRow> {};

TEST_P(Sources, EachKindOpensTheSameArchive) {
    const std::string bytes = sampleArchive();
    TempFile file(bytes);
    // Declared before the archive so that it is destroyed after it: closing the archive calls
    // callbackClose on this object in the Callbacks row, and the Memory row reads its bytes
    // directly.
    Callbacks callbacks{bytes};
    pyx_archive *raw = nullptr;
    ASSERT_EQ(GetParam().open(file, &callbacks, &raw), PYX_OK);
    ArchivePtr archive(raw);
    EXPECT_EQ(pyx_entry_count(archive.get()), 2u);
    const ReadResult a = readEntry(archive.get(), 0);
    EXPECT_EQ(a.data, kText);
    EXPECT_EQ(a.last, 0);
    const ReadResult b = readEntry(archive.get(), 1, PYX_READER_RAW);
    EXPECT_EQ(b.data, deflateRaw("bee"));
    // A value that is no index of this two-entry archive, so a lookup that reports success without
    // storing anything is noticed.
    uint64_t index = 9;
    EXPECT_EQ(pyx_locate(archive.get(), "b.txt", 5, 0, &index), PYX_OK);
    EXPECT_EQ(index, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Sources,
    testing::Values(SourceRow{"Path",
                              [](const TempFile &f, Callbacks *, pyx_archive **out) {
                                  return pyx_open_path(f.path(), 0, out);
                              }},
                    SourceRow{"Descriptor",
                              [](const TempFile &f, Callbacks *, pyx_archive **out) {
                                  // The descriptor is not kept anywhere in the test, so
                                  // PYX_OPEN_CLOSE_FD hands it to the library; without the flag it
                                  // would leak.
                                  return pyx_open_fd(open(f.path(), O_RDONLY | O_CLOEXEC),
                                                     PYX_OPEN_CLOSE_FD, out);
                              }},
                    SourceRow{"Memory",
                              [](const TempFile &, Callbacks *c, pyx_archive **out) {
                                  return pyx_open_memory(c->bytes.data(), c->bytes.size(), 0, out);
                              }},
                    SourceRow{"Callbacks",
                              [](const TempFile &, Callbacks *c, pyx_archive **out) {
                                  // The struct is local to this lambda and gone when it returns,
                                  // while the archive is read afterwards. The row thus also shows
                                  // that the caller need not keep the pyx_source itself, just what
                                  // its context points to.
                                  const pyx_source source = sourceOf(c);
                                  return pyx_open_source(&source, 0, out);
                              }}),
    [](const testing::TestParamInfo<SourceRow> &info) { return std::string(info.param.name); });

/* What is not a regular file is refused at once: a FIFO with no writer
 * would block an open or read for ever. */
struct NotRegularRow {
    const char *name;
    std::function<std::string(const std::string &dir)> make; /* returns the path */
};

class NotRegular : public testing::TestWithParam<NotRegularRow> {};

TEST_P(NotRegular, IsRefusedWithoutWaiting) {
    // mkdtemp writes the name it chose over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/pyx-archive-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = GetParam().make(dir);
    pyx_archive *archive = nullptr;
    EXPECT_EQ(pyx_open_path(path.c_str(), 0, &archive), PYX_E_NOT_REGULAR_FILE);
    EXPECT_EQ(archive, nullptr);
    // O_NONBLOCK lets a read-only open of a FIFO without a writer return at once; without it the
    // test itself would hang here. The descriptor is then passed with no flags, so it still
    // belongs to the test and is closed below.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pyx_open_fd(fd, 0, &archive), PYX_E_NOT_REGULAR_FILE);
    close(fd);
    // Compares the front of the path with the directory plus a slash. The Fifo row matches. The
    // Directory row's path is the directory itself, one character shorter than that prefix, and
    // the Device row's lies elsewhere, so neither is unlinked.
    if (path.compare(0, dir.size() + 1, dir + "/") == 0) {
        unlink(path.c_str()); /* only what the row made in its own directory */
    }
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotRegular,
    testing::Values(NotRegularRow{"Fifo",
                                  [](const std::string &dir) {
                                      const std::string path = dir + "/fifo";
                                      // EXPECT and not ASSERT: a failed ASSERT does a plain
                                      // return, which does not compile in a function that returns
                                      // a string.
                                      EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
                                      return path;
                                  }},
                    NotRegularRow{"Directory", [](const std::string &dir) { return dir; }},
                    NotRegularRow{"Device",
                                  [](const std::string &) { return std::string("/dev/null"); }}),
    [](const testing::TestParamInfo<NotRegularRow> &info) { return std::string(info.param.name); });

// fcntl with F_GETFD fails with EBADF on a number that is not open, so that one error means
// closed. errno is looked at after a failure alone, since a successful call leaves an old value in
// it.
bool fdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(SourcesDescriptor, IsClosedOnlyWhenAsked) {
    TempFile file(sampleArchive());
    // Longer than the 22 bytes of the smallest end record, so the refusal comes from looking for
    // the record and not finding it, not from the length.
    TempFile notZip("not an archive at all, and long enough to be searched");
    const struct {
        const char *path;
        uint32_t flags;
        int result;
        bool stillOpen;
    } rows[] = {
        {file.path(), 0, PYX_OK, true},
        {file.path(), PYX_OPEN_CLOSE_FD, PYX_OK, false},
        {notZip.path(), 0, PYX_E_NOT_ZIP, true},
        {notZip.path(), PYX_OPEN_CLOSE_FD, PYX_E_NOT_ZIP, false},
    };
    for (const auto &row : rows) {
        const int fd = open(row.path, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        pyx_archive *archive = nullptr;
        EXPECT_EQ(pyx_open_fd(fd, row.flags, &archive), row.result);
        // In the PYX_E_NOT_ZIP rows no archive was produced and the pointer is still null here.
        // Closing before the check below lets one expectation serve both cases: the descriptor is
        // closed by pyx_close after a good open, and by the open itself after a refused one.
        pyx_close(archive);
        EXPECT_EQ(fdIsOpen(fd), row.stillOpen) << row.path << " flags " << row.flags;
        if (row.stillOpen) {
            close(fd);
        }
    }
}

TEST(SourcesDescriptor, ReadsWithoutMovingThePosition) {
    TempFile file(sampleArchive());
    const int fd = open(file.path(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A position other than 0, so that both a read that advances it and a rewind to the start
    // would show in the check after the reads.
    ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
    pyx_archive *raw = nullptr;
    ASSERT_EQ(pyx_open_fd(fd, 0, &raw), PYX_OK);
    ArchivePtr archive(raw);
    EXPECT_EQ(readEntry(archive.get(), 0).data, kText);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
    // Opened without PYX_OPEN_CLOSE_FD, the archive goes on using a descriptor it does not own, so
    // it is closed before the descriptor is.
    archive.reset();
    close(fd);
}

/* Arguments are checked before anything is opened or read. */
TEST(SourcesArguments, AreRefusedBeforeAnyWork) {
    const std::string bytes = sampleArchive();
    TempFile file(bytes);
    Callbacks c{bytes};
    const pyx_source source = sourceOf(&c);
    // A copy that keeps the close callback and the context, so the refusal of the missing read_at
    // can be told apart from the question of whether the source is still closed. The count of
    // closes after the loop answers that.
    pyx_source noRead = source;
    noRead.read_at = nullptr;
    pyx_archive *archive = nullptr;
    const struct {
        const char *name;
        std::function<int()> call;
    } rows[] = {
        {"PathNull", [&] { return pyx_open_path(nullptr, 0, &archive); }},
        {"PathNoOut", [&] { return pyx_open_path(file.path(), 0, nullptr); }},
        {"PathCloseFd", [&] { return pyx_open_path(file.path(), PYX_OPEN_CLOSE_FD, &archive); }},
        {"PathUnknownFlag", [&] { return pyx_open_path(file.path(), 1u << 3, &archive); }},
        {"FdNegative", [&] { return pyx_open_fd(-1, 0, &archive); }},
        {"MemoryNullWithSize", [&] { return pyx_open_memory(nullptr, 10, 0, &archive); }},
        {"MemoryUnknownFlag",
         [&] { return pyx_open_memory(bytes.data(), bytes.size(), 1u << 30, &archive); }},
        {"SourceNull", [&] { return pyx_open_source(nullptr, 0, &archive); }},
        {"SourceWithoutReadAt", [&] { return pyx_open_source(&noRead, 0, &archive); }},
    };
    for (const auto &row : rows) {
        // Cleared for every row, so that the null expected after the call cannot depend on the row
        // before. The row without an out pointer does not touch it.
        archive = nullptr;
        EXPECT_EQ(row.call(), PYX_E_INVALID_ARGUMENT) << row.name;
        EXPECT_EQ(archive, nullptr) << row.name;
    }
    EXPECT_EQ(c.closes, 1); /* the source without read_at was still closed */
    MemoryArchive opened = openBytes(bytes);
    ASSERT_TRUE(opened);
    pyx_reader *reader = nullptr;
    // The sample archive has entries 0 and 1, so 2 is the first index out of range.
    EXPECT_EQ(pyx_reader_open(opened.get(), 2, 0, &reader), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_reader_open(opened.get(), 0, 1u << 5, &reader), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(reader, nullptr);
}

TEST(SourcesPath, MissingFileIsOpenFailed) {
    pyx_archive *archive = nullptr;
    EXPECT_EQ(pyx_open_path("/nonexistent/pyx/archive.zip", 0, &archive), PYX_E_OPEN_FAILED);
    // The code says that the open failed; errno still holds the system's reason, and the caller
    // may rely on it right after the call.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(archive, nullptr);
}

TEST(SourcesCallbacks, CloseIsCalledOnceOnSuccessAndOnFailure) {
    Callbacks good{sampleArchive()};
    const pyx_source goodSource = sourceOf(&good);
    pyx_archive *archive = nullptr;
    ASSERT_EQ(pyx_open_source(&goodSource, 0, &archive), PYX_OK);
    // The source stays open as long as the archive does, since entry data is fetched from it
    // later.
    EXPECT_EQ(good.closes, 0);
    pyx_close(archive);
    EXPECT_EQ(good.closes, 1);

    Callbacks failing{sampleArchive()};
    // The very first read fails, so the open cannot succeed, yet the source has already been
    // handed over and must be closed by the library.
    failing.failAfter = 0;
    const pyx_source failingSource = sourceOf(&failing);
    EXPECT_EQ(pyx_open_source(&failingSource, 0, &archive), PYX_E_READ_FAILED);
    // The variable still held the address of the archive closed above, so null here shows that a
    // failed open clears the caller's pointer and does not merely leave it alone.
    EXPECT_EQ(archive, nullptr);
    EXPECT_EQ(failing.closes, 1);
}

TEST(SourcesCallbacks, FailedReadOfEntryDataIsReadFailed) {
    Callbacks c{sampleArchive()};
    const pyx_source source = sourceOf(&c);
    pyx_archive *raw = nullptr;
    ASSERT_EQ(pyx_open_source(&source, 0, &raw), PYX_OK);
    ArchivePtr archive(raw);
    ReaderPtr reader = openReader(archive.get(), 0);
    ASSERT_TRUE(reader);
    // Set after archive and reader are open, so the headers have been read without trouble and the
    // failure hits the entry's data.
    c.failAfter = 0;
    char buffer[64];
    EXPECT_EQ(pyx_read(reader.get(), buffer, sizeof buffer), PYX_E_READ_FAILED);
    EXPECT_EQ(pyx_read(reader.get(), buffer, sizeof buffer), PYX_E_READ_FAILED); /* sticky */
}

/* ---- Catalogue ------------------------------------------------------------------------- */

TEST(Catalogue, Zip64EndRecordsAndFieldsInASmallArchive) {
    Zip64Archive a = withEntries({allZip64(zip64Entry("one", "first")),
                                  allZip64(zip64Entry("two", kText)), zip64Entry("three", "3")});
    // allZip64 leaves the disk number in the ordinary header. Here it goes into the ZIP64 field
    // too, as the last value and with 4 bytes: entry two's field holds 8 + 8 + 8 + 4 = 28 bytes,
    // entry one's 24, and entry three has none.
    a.entries[1].zip64Disk = true;
    a.zip64End = true;
    a.comment = "archive comment";
    const Zip64Built built = buildZip64(a);
    int result = 0;
    MemoryArchive archive = openBytes(built.bytes, 0, &result);
    ASSERT_EQ(result, PYX_OK);
    pyx_archive_info info;
    ASSERT_EQ(pyx_get_archive_info(archive.get(), &info), PYX_OK);
    EXPECT_EQ(info.entry_count, 3u);
    EXPECT_EQ(info.zip64, 1);
    EXPECT_EQ(info.directory_offset, built.layout.directory);
    EXPECT_EQ(info.directory_size, built.layout.directorySize);
    EXPECT_EQ(info.prefix_bytes, 0u);
    // The comment comes as a pointer and a length, so the string is built from both and nothing
    // depends on a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.comment), info.comment_length),
              "archive comment");
    for (uint64_t i = 0; i < 3; ++i) {
        pyx_entry e;
        ASSERT_EQ(pyx_get_entry(archive.get(), i, &e), PYX_OK);
        EXPECT_EQ(e.local_header_offset, built.layout.localHeader[i]) << i;
        EXPECT_EQ(e.uncompressed_size, a.entries[i].content.size()) << i;
        // The entries are stored, so both sizes equal the length of the content, whether they came
        // from the header or from the ZIP64 field.
        EXPECT_EQ(e.compressed_size, a.entries[i].content.size()) << i;
        EXPECT_EQ(readEntry(archive.get(), i).data, a.entries[i].content) << i;
    }
}

/* Only the fields holding the marker are in the ZIP64 field, in the fixed
 * order: here the offset alone, then the compressed size and offset. */
TEST(Catalogue, Zip64FieldHoldsOnlyTheMarkedFields) {
    // This entry's ZIP64 field is 8 bytes, the offset alone. The next one's is 16: the compressed
    // size, then the offset. A parser that expected the uncompressed size first would take the
    // wrong value in both.
    Zip64Entry offsetOnly = zip64Entry("o", "offset only");
    offsetOnly.zip64Offset = true;
    Zip64Entry compressedAndOffset = zip64Entry("c", "compressed and offset");
    compressedAndOffset.zip64Compressed = compressedAndOffset.zip64Offset = true;
    const Zip64Built built = buildZip64(withEntries({offsetOnly, compressedAndOffset}));
    MemoryArchive archive = openBytes(built.bytes);
    ASSERT_TRUE(archive);
    pyx_entry e;
    ASSERT_EQ(pyx_get_entry(archive.get(), 1, &e), PYX_OK);
    EXPECT_EQ(e.local_header_offset, built.layout.localHeader[1]);
    // "compressed and offset" has 10 + 5 + 6 = 21 characters. The value is read from the first 8
    // bytes of the field, the offset from the next 8.
    EXPECT_EQ(e.compressed_size, 21u);
    EXPECT_EQ(readEntry(archive.get(), 0).data, "offset only");
    EXPECT_EQ(readEntry(archive.get(), 1).data, "compressed and offset");
}

TEST(Catalogue, Count65535WithoutLocatorIsAnOrdinaryArchive) {
    std::vector<Zip64Entry> entries;
    // 65535 is 0xFFFF, the same bits as the marker that sends a reader to the ZIP64 end record.
    // With no locator in front of the end record it has to be taken as a plain count.
    for (int i = 0; i < 65535; ++i) {
        entries.push_back(zip64Entry(std::to_string(i), ""));
    }
    MemoryArchive archive = openBytes(build(withEntries(std::move(entries))));
    ASSERT_TRUE(archive);
    pyx_archive_info info;
    ASSERT_EQ(pyx_get_archive_info(archive.get(), &info), PYX_OK);
    EXPECT_EQ(info.entry_count, 65535u);
    EXPECT_EQ(info.zip64, 0);
    uint64_t index = 0;
    // The last entry, so the lookup shows that the whole directory was taken in and not just that
    // the count was copied.
    EXPECT_EQ(pyx_locate(archive.get(), "65534", 5, 0, &index), PYX_OK);
    EXPECT_EQ(index, 65534u);
}

/* Writers without ZIP64 let a count beyond 65,535 wrap; with the headers
 * filling the directory, the directory is believed.  Any other shortfall
 * is a wrong count. */
TEST(Catalogue, WrappedClassicCountIsTakenFromTheDirectory) {
    std::vector<Zip64Entry> entries;
    for (int i = 0; i < 65536 + 2; ++i) {
        entries.push_back(zip64Entry(std::to_string(i), ""));
    }
    Zip64Archive wrapped = withEntries(std::move(entries));
    // 65538 entries in a 16-bit field leave 65538 - 65536 = 2. The builder is told so explicitly,
    // and the two real entries it names are the first of a directory with 65536 more.
    wrapped.end.entries = 2;
    MemoryArchive archive = openBytes(build(wrapped));
    ASSERT_TRUE(archive);
    EXPECT_EQ(pyx_entry_count(archive.get()), 65538u);
    uint64_t index = 0;
    EXPECT_EQ(pyx_locate(archive.get(), "65537", 5, 0, &index), PYX_OK);
    EXPECT_EQ(index, 65537u);

    Zip64Archive short1 = withEntries({zip64Entry("a", "a"), zip64Entry("b", "b")});
    // Two headers and a count of 1 differ by 1, not by a multiple of 65536, so no wrap explains it
    // and the archive is refused.
    short1.end.entries = 1;
    EXPECT_EQ(openCode(build(short1)), PYX_E_BAD_ENTRY_COUNT);
}

TEST(Catalogue, ForeignDataInFrontShiftsEveryPosition) {
    // Run with and without ZIP64 end records, since with them the locator holds one more recorded
    // position that does not count the prefix.
    for (const bool zip64 : {false, true}) {
        Zip64Archive a = withEntries({zip64Entry("x", "ex"), zip64Entry("y", kText)});
        // 30 bytes. The recorded offset of the first local header is 0 while it really lies at 30,
        // and every other recorded position is short by the same 30. The reported offsets are
        // compared with the layout, which gives the real ones.
        a.prefix = "#!/bin/sh\nexec something \"$0\"\n";
        a.zip64End = zip64;
        const Zip64Built built = buildZip64(a);
        MemoryArchive archive = openBytes(built.bytes);
        ASSERT_TRUE(archive) << zip64;
        pyx_archive_info info;
        ASSERT_EQ(pyx_get_archive_info(archive.get(), &info), PYX_OK);
        EXPECT_EQ(info.prefix_bytes, a.prefix.size()) << zip64;
        EXPECT_EQ(info.directory_offset, built.layout.directory) << zip64;
        uint64_t offset = 0, span = 0;
        // Entry 1 is asked for, not entry 0, so that a recorded offset other than 0 is added to
        // the shift. The span is the length of the data, here the whole stored text.
        ASSERT_EQ(pyx_get_data_offset(archive.get(), 1, &offset, &span), PYX_OK);
        EXPECT_EQ(offset, built.layout.data[1]) << zip64;
        EXPECT_EQ(span, kText.size()) << zip64;
        EXPECT_EQ(readEntry(archive.get(), 1).data, kText) << zip64;
    }
}

TEST(Catalogue, EmptyArchiveIsTheEndRecordAlone) {
    // Starts at 1 so that an open which stores no code cannot pass for a good one.
    int result = 1;
    MemoryArchive archive = openBytes(build(Zip64Archive{}), 0, &result);
    ASSERT_EQ(result, PYX_OK);
    EXPECT_EQ(pyx_entry_count(archive.get()), 0u);
    uint64_t index = 0;
    // A lookup in an empty directory has to end with a code of its own, also on the path that
    // folds case.
    EXPECT_EQ(pyx_locate(archive.get(), "a", 1, PYX_LOCATE_IGNORE_CASE, &index), PYX_E_NOT_FOUND);
    pyx_entry entry;
    EXPECT_EQ(pyx_get_entry(archive.get(), 0, &entry), PYX_E_INVALID_ARGUMENT);
    // One byte less than the 22 of an end record without a comment, so no position in the source
    // has room for one.
    EXPECT_EQ(openCode(std::string(21, '\0')), PYX_E_NOT_ZIP);
}

TEST(Catalogue, TrailingBytesAfterTheEndRecordAreTolerated) {
    Zip64Archive a = withEntries({zip64Entry("x", "ex")});
    // The end record gives a comment length of 0, so these bytes belong to nothing. The record has
    // to be found by searching backwards past them.
    a.trailer = std::string(100, '\0');
    MemoryArchive archive = openBytes(build(a));
    ASSERT_TRUE(archive);
    EXPECT_EQ(readEntry(archive.get(), 0).data, "ex");
}

/* Bad records: each row changes one thing and gets its own code. */
struct RefusedRow {
    const char *name;
    std::function<void(Zip64Archive &)> change;
    int result;
};

class CatalogueRefuses : public testing::TestWithParam<RefusedRow> {};

TEST_P(CatalogueRefuses, WithItsCode) {
    // One entry with ZIP64 fields and one without, under a ZIP64 end record and locator: with
    // these in place a row can damage a classic record, a ZIP64 record or either kind of header by
    // changing a single field. Unchanged, this archive has nothing that the rows are about.
    Zip64Archive a = withEntries({allZip64(zip64Entry("a", "aa")), zip64Entry("b", "bb")});
    a.zip64End = true;
    // Applied last, so that what a row sets is not overwritten by the setup.
    GetParam().change(a);
    EXPECT_EQ(openCode(build(a)), GetParam().result);
}

// The numbers sit just outside what is valid. A ZIP64 end record without extra data records a size
// of 44, so 43 is too small and 45 runs one byte into the locator. Entry a has three values in its
// ZIP64 field and needs 24 bytes, so 16 are too few. The field that is cut short announces 9 bytes
// and brings 4. The wrong signatures differ from the real ones by one in the lowest byte.
INSTANTIATE_TEST_SUITE_P(
    Rows, CatalogueRefuses,
    testing::Values(
        // It starts with a local header: most likely cut short.
        RefusedRow{"NoEndRecord", [](Zip64Archive &a) { a.end.signature = 0x06054B51; },
                   PYX_E_CUT_SHORT},
        RefusedRow{"CommentRunsPastTheFile", [](Zip64Archive &a) { a.end.commentLength = 10; },
                   PYX_E_BAD_END_RECORD},
        RefusedRow{"EndRecordOnDiskOne", [](Zip64Archive &a) { a.end.disk = 1; }, PYX_E_MULTI_DISK},
        RefusedRow{"LocatorNamesDiskTwo", [](Zip64Archive &a) { a.locator.diskCount = 2; },
                   PYX_E_MULTI_DISK},
        RefusedRow{"LocatorPointsPastItself",
                   [](Zip64Archive &a) { a.locator.offset = uint64_t{1} << 40; },
                   PYX_E_BAD_ZIP64_LOCATOR},
        RefusedRow{"Zip64RecordSignature",
                   [](Zip64Archive &a) { a.zip64Record.signature = 0x06064B51; },
                   PYX_E_BAD_ZIP64_END_RECORD},
        RefusedRow{"Zip64RecordSizeTooSmall",
                   [](Zip64Archive &a) { a.zip64Record.recordSize = 43; },
                   PYX_E_BAD_ZIP64_END_RECORD},
        RefusedRow{"Zip64RecordSizePastTheLocator",
                   [](Zip64Archive &a) { a.zip64Record.recordSize = 45; },
                   PYX_E_BAD_ZIP64_END_RECORD},
        RefusedRow{"DirectoryPastTheEndRecords",
                   [](Zip64Archive &a) { a.zip64Record.directoryOffset = 1000; },
                   PYX_E_BAD_DIRECTORY},
        RefusedRow{"CountCannotFitTheDirectory",
                   [](Zip64Archive &a) { a.zip64Record.entries = uint64_t{1} << 60; },
                   PYX_E_BAD_ENTRY_COUNT},
        RefusedRow{"CountBelowTheHeaders", [](Zip64Archive &a) { a.zip64Record.entries = 1; },
                   PYX_E_BAD_ENTRY_COUNT},
        RefusedRow{"CentralSignature",
                   [](Zip64Archive &a) { a.entries[1].centralSignature = 0x02014B51; },
                   PYX_E_BAD_CENTRAL_HEADER},
        RefusedRow{"NameRunsPastTheDirectory",
                   [](Zip64Archive &a) { a.entries[1].nameLength = 400; },
                   PYX_E_BAD_CENTRAL_HEADER},
        RefusedRow{"Zip64FieldTooShort",
                   [](Zip64Archive &a) { a.entries[0].zip64Field = std::string(16, '\0'); },
                   PYX_E_BAD_EXTRA_FIELD},
        RefusedRow{
            "ExtraFieldCutShort",
            [](Zip64Archive &a) { a.entries[1].centralExtra = le16(0x5455) + le16(9) + "\1abc"; },
            PYX_E_BAD_EXTRA_FIELD},
        RefusedRow{"LocalOffsetInTheDirectory",
                   [](Zip64Archive &a) { a.entries[1].recordedOffset = 150; }, PYX_E_BAD_OFFSET}),
    [](const testing::TestParamInfo<RefusedRow> &info) { return std::string(info.param.name); });

/* ---- Names ----------------------------------------------------------------------------- */

struct LocateRow {
    const char *name;
    std::string query;
    uint32_t flags;
    int result;
    // Compared when the result is PYX_OK; rows that expect a failure carry a 0 without meaning.
    uint64_t index;
};

class Names : public testing::TestWithParam<LocateRow> {};

TEST_P(Names, LocateFindsTheFirstInDirectoryOrder) {
    // The length is given because a string built from the literal alone would end at the zero byte
    // and come out as "nul", which is the name of another entry here.
    const std::string zeroName("nul\0byte", 8);
    MemoryArchive archive = openBytes(build(withEntries({
        zip64Entry("dir/Readme.TXT", "0"),
        zip64Entry("dir/readme.txt", "1"),
        zip64Entry("dir/Readme.TXT", "2"), /* a duplicate: the first wins */
        zip64Entry(zeroName, "3"),
        zip64Entry("nul", "4"),
        zip64Entry("\xC4pfel", "5"),
    })));
    ASSERT_TRUE(archive);
    const LocateRow &row = GetParam();
    // Outside the six entries, so a success that stores no index is caught.
    uint64_t index = 99;
    EXPECT_EQ(pyx_locate(archive.get(), row.query.data(), row.query.size(), row.flags, &index),
              row.result);
    if (row.result == PYX_OK) {
        EXPECT_EQ(index, row.index);
    }
}

// The folded lookup of "dir/readme.txt" finds entry 0 although entry 1 matches it exactly: with
// case ignored, the first in directory order wins. The row for ASCII folding asks for byte 0xE4
// where 0xC4 is stored. They differ by 0x20 like an ASCII letter pair, but must not be folded.
INSTANTIATE_TEST_SUITE_P(
    Rows, Names,
    testing::Values(
        LocateRow{"Exact", "dir/readme.txt", 0, PYX_OK, 1},
        LocateRow{"ExactDuplicate", "dir/Readme.TXT", 0, PYX_OK, 0},
        LocateRow{"ExactMissesOtherCase", "DIR/README.TXT", 0, PYX_E_NOT_FOUND, 0},
        LocateRow{"Folded", "DIR/README.TXT", PYX_LOCATE_IGNORE_CASE, PYX_OK, 0},
        LocateRow{"FoldedLowerCase", "dir/readme.txt", PYX_LOCATE_IGNORE_CASE, PYX_OK, 0},
        LocateRow{"FoldsAsciiOnly", "\xE4pfel", PYX_LOCATE_IGNORE_CASE, PYX_E_NOT_FOUND, 0},
        LocateRow{"NameWithZeroByte", std::string("nul\0byte", 8), 0, PYX_OK, 3},
        LocateRow{"PrefixBeforeZeroByte", "nul", 0, PYX_OK, 4},
        LocateRow{"Empty", "", 0, PYX_E_NOT_FOUND, 0},
        LocateRow{"UnknownFlag", "nul", 4, PYX_E_INVALID_ARGUMENT, 0}),
    [](const testing::TestParamInfo<LocateRow> &info) { return std::string(info.param.name); });

TEST(NamesIndex, BuiltOnceWhenManyThreadsLookUpAtOnce) {
    std::vector<Zip64Entry> entries;
    for (int i = 0; i < 2000; ++i) {
        entries.push_back(zip64Entry("file" + std::to_string(i), ""));
    }
    // No lookup is made before the threads start, so their first calls are the ones that meet a
    // name index not yet built.
    MemoryArchive archive = openBytes(build(withEntries(std::move(entries))));
    ASSERT_TRUE(archive);
    // The threads count their failures here and the main thread makes the one expectation after
    // joining them, which keeps thousands of lookups from printing a message apiece.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, since the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            // Threads 0, 1 and 2 together cover all the names. Thread 3 asks for 3, 6, 9 and so
            // on, as thread 0 does, but folded where thread 0 is exact, so both kinds of lookup
            // run at once and partly on the same entries.
            for (int i = t; i < 2000; i += 3) {
                const std::string name = (t % 2 ? "FILE" : "file") + std::to_string(i);
                uint64_t index = 0;
                const int r = pyx_locate(archive.get(), name.data(), name.size(),
                                         t % 2 ? PYX_LOCATE_IGNORE_CASE : 0, &index);
                if (r != PYX_OK || index != static_cast<uint64_t>(i)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

struct Utf8Row {
    const char *name;
    std::function<Zip64Entry()> entry;
    std::string utf8;
};

class NamesUtf8 : public testing::TestWithParam<Utf8Row> {};

/* The Info-ZIP Unicode Path field: version 1, the CRC-32 of the name it
 * stands for, the UTF-8 name. */
std::string unicodePath(const std::string &utf8, uint32_t crc) {
    // The leading byte is the field's version. The CRC ties the field to the stored name: if a
    // tool renames the entry and leaves the field in place, the CRC no longer fits and the field
    // must not be used.
    return extraField(0x7075, std::string(1, '\1') + le32(crc) + utf8);
}

TEST_P(NamesUtf8, NameAsUtf8) {
    MemoryArchive archive = openBytes(build(withEntries({GetParam().entry()})));
    ASSERT_TRUE(archive);
    char buffer[64];
    std::size_t length = 0;
    ASSERT_EQ(pyx_get_name_utf8(archive.get(), 0, buffer, sizeof buffer, &length), PYX_OK);
    EXPECT_EQ(std::string(buffer, length), GetParam().utf8);
    // With room to spare a zero follows the name, which the returned length does not count.
    EXPECT_EQ(buffer[length], '\0');
    /* The length alone, and a buffer too small: cut, unterminated. */
    ASSERT_EQ(pyx_get_name_utf8(archive.get(), 0, nullptr, 0, &length), PYX_OK);
    EXPECT_EQ(length, GetParam().utf8.size());
    // Three bytes are set up but a size of 2 is passed, so the third shows whether anything is
    // written past the limit, a terminator included.
    char small[3] = {'x', 'x', 'x'};
    ASSERT_EQ(pyx_get_name_utf8(archive.get(), 0, small, 2, &length), PYX_OK);
    EXPECT_EQ(std::string(small, 2), GetParam().utf8.substr(0, 2));
    EXPECT_EQ(small[2], 'x');
}

// In code page 437 byte 0x84 is the a with two dots, in UTF-8 C3 A4, and 0xE1 is the sharp s, C3
// 9F. So the translated name is two bytes longer than the stored one.
INSTANTIATE_TEST_SUITE_P(
    Rows, NamesUtf8,
    testing::Values(Utf8Row{"FlaggedUtf8AsStored",
                            [] {
                                Zip64Entry e = zip64Entry("\xC3\xA4pfel", "");
                                // Bit 11 of the flags declares the name to be UTF-8, so the bytes
                                // are passed on without translation.
                                e.flags = 1u << 11;
                                return e;
                            },
                            "\xC3\xA4pfel"},
                    Utf8Row{"Cp437Translated", [] { return zip64Entry("\x84pfel\xE1", ""); },
                            "\xC3\xA4pfel\xC3\x9F"},
                    Utf8Row{"UnicodePathWhenItsCrcMatches",
                            [] {
                                Zip64Entry e = zip64Entry("?pfel", "");
                                e.centralExtra = unicodePath("\xC3\xA4pfel", crc32Of("?pfel"));
                                return e;
                            },
                            "\xC3\xA4pfel"},
                    Utf8Row{"StaleUnicodePathIgnored",
                            [] {
                                Zip64Entry e = zip64Entry("renamed", "");
                                // The CRC is that of "?pfel" while the entry is now called
                                // "renamed", so the stored name has to win.
                                e.centralExtra = unicodePath("\xC3\xA4pfel", crc32Of("?pfel"));
                                return e;
                            },
                            "renamed"}),
    [](const testing::TestParamInfo<Utf8Row> &info) { return std::string(info.param.name); });

/* ---- Entries --------------------------------------------------------------------------- */

struct TimeRow {
    const char *name;
    std::string extra;
    int kind;
    int64_t mtime;
    uint32_t nanoseconds;
};

class EntriesTime : public testing::TestWithParam<TimeRow> {};

TEST_P(EntriesTime, FromTheBestFieldPresent) {
    Zip64Entry e = zip64Entry("t", "");
    // The date is the upper half, 0x5A8E: 45 years after 1980, month 4, day 14. The time is the
    // lower half, 0x6A2F: hour 13, minute 17 and 15 units of two seconds, hence second 30.
    e.dosDateTime = 0x5A8E6A2F; /* 2025-04-14 13:17:30 */
    e.centralExtra = GetParam().extra;
    MemoryArchive archive = openBytes(build(withEntries({e})));
    ASSERT_TRUE(archive);
    pyx_entry entry;
    ASSERT_EQ(pyx_get_entry(archive.get(), 0, &entry), PYX_OK);
    EXPECT_EQ(entry.time_kind, GetParam().kind);
    EXPECT_EQ(entry.mtime, GetParam().mtime);
    EXPECT_EQ(entry.mtime_nanoseconds, GetParam().nanoseconds);
    // The raw DOS value is reported as recorded, also in the rows where mtime comes from an extra
    // field.
    EXPECT_EQ(entry.dos_time, 0x5A8E6A2Fu);
}

/* 1700000000 is 2023-11-14 22:13:20 UTC; in NTFS units since 1601:
 * (1700000000 + 11644473600) * 10^7, plus 1234567 units (123456700 ns). */
const uint64_t kNtfs = (uint64_t{1700000000} + 11644473600u) * 10000000u + 1234567u;

// The first byte of field 0x5455 has a bit for each time: bit 0 is the modification time. So 2
// names the access time alone and the DOS time is used, while 3 names both and is still followed
// by one value, as is usual in a central header. The seconds are signed, hence the row a day
// before 1970. In the last row the two fields disagree, 5 against 1700000000, which shows the one
// chosen.
INSTANTIATE_TEST_SUITE_P(
    Rows, EntriesTime,
    testing::Values(
        TimeRow{"DosFieldsAsIfUtc", "", PYX_TIME_LOCAL, 1744636650, 0},
        TimeRow{"ExtendedTimestamp", extraField(0x5455, std::string(1, '\3') + le32(1700000000)),
                PYX_TIME_UTC, 1700000000, 0},
        TimeRow{"ExtendedTimestampBeforeEpoch",
                extraField(0x5455, std::string(1, '\1') + le32(static_cast<uint32_t>(-86400))),
                PYX_TIME_UTC, -86400, 0},
        TimeRow{"ExtendedTimestampWithoutModificationTime",
                extraField(0x5455, std::string(1, '\2') + le32(1700000000)), PYX_TIME_LOCAL,
                1744636650, 0},
        TimeRow{"Ntfs",
                extraField(0x000A, le32(0) + le16(1) + le16(24) + le64(kNtfs) + le64(0) + le64(0)),
                PYX_TIME_UTC, 1700000000, 123456700},
        TimeRow{
            "NtfsPreferredOverExtendedTimestamp",
            extraField(0x5455, std::string(1, '\1') + le32(5)) +
                extraField(0x000A, le32(0) + le16(1) + le16(24) + le64(kNtfs) + le64(0) + le64(0)),
            PYX_TIME_UTC, 1700000000, 123456700}),
    [](const testing::TestParamInfo<TimeRow> &info) { return std::string(info.param.name); });

struct KindRow {
    const char *name;
    std::string entryName;
    uint32_t versionMadeBy;
    uint32_t externalAttributes;
    int kind;
    uint32_t unixMode;
};

class EntriesKind : public testing::TestWithParam<KindRow> {};

TEST_P(EntriesKind, FromNameAndAttributes) {
    Zip64Entry e = zip64Entry(GetParam().entryName, "");
    e.versionMadeBy = GetParam().versionMadeBy;
    e.externalAttributes = GetParam().externalAttributes;
    MemoryArchive archive = openBytes(build(withEntries({e})));
    ASSERT_TRUE(archive);
    pyx_entry entry;
    ASSERT_EQ(pyx_get_entry(archive.get(), 0, &entry), PYX_OK);
    EXPECT_EQ(entry.kind, GetParam().kind);
    EXPECT_EQ(entry.unix_mode, GetParam().unixMode);
    EXPECT_EQ(entry.external_attributes, GetParam().externalAttributes);
}

// The high byte of version made by is the host: 3 is Unix, 0 is DOS. With Unix the upper 16 bits
// of the attributes are the mode, so 0x81A40000 gives 0x81A4, octal 100644. The last row has the
// same upper bits under host 10, so they are not taken as a mode and 0 is reported. In the DOS
// rows, 0x10 is the directory attribute.
INSTANTIATE_TEST_SUITE_P(
    Rows, EntriesKind,
    testing::Values(
        KindRow{"UnixFile", "f", 0x031E, 0x81A40000, PYX_KIND_FILE, 0100644},
        KindRow{"UnixDirectoryByMode", "d", 0x031E, 0x41ED0000, PYX_KIND_DIRECTORY, 040755},
        KindRow{"UnixSymlink", "l", 0x031E, 0xA1FF0000, PYX_KIND_SYMLINK, 0120777},
        KindRow{"DirectoryBySlash", "d/", 0x0014, 0, PYX_KIND_DIRECTORY, 0},
        KindRow{"SlashOutranksLinkMode", "l/", 0x031E, 0xA1FF0000, PYX_KIND_DIRECTORY, 0120777},
        KindRow{"DosDirectoryAttribute", "d", 0x0014, 0x10, PYX_KIND_DIRECTORY, 0},
        KindRow{"NoModeFromOtherHosts", "f", 0x0A14, 0x81A40020, PYX_KIND_FILE, 0}),
    [](const testing::TestParamInfo<KindRow> &info) { return std::string(info.param.name); });

TEST(Entries, FieldsAsRecorded) {
    // Placed second in the archive, so that its index and its local header offset are not 0 and
    // cannot be right by accident.
    Zip64Entry e = zip64Entry("name", kText);
    e.comment = "entry comment";
    e.centralExtra = extraField(0xCAFE, "xyz");
    e.flags = 1u << 11;
    const Zip64Built built = buildZip64(withEntries({zip64Entry("first", "1"), e}));
    MemoryArchive archive = openBytes(built.bytes);
    ASSERT_TRUE(archive);
    pyx_entry entry;
    ASSERT_EQ(pyx_get_entry(archive.get(), 1, &entry), PYX_OK);
    EXPECT_EQ(entry.index, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.name), entry.name_length), "name");
    // The extra data is handed out whole, with the id and size in front of each field: 2 + 2 + 3 =
    // 7 bytes here.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.extra), entry.extra_length),
              e.centralExtra);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.comment), entry.comment_length),
              "entry comment");
    EXPECT_EQ(entry.crc32, crc32Of(kText));
    EXPECT_EQ(entry.uncompressed_size, kText.size());
    EXPECT_EQ(entry.local_header_offset, built.layout.localHeader[1]);
    EXPECT_EQ(entry.utf8, 1);
    EXPECT_EQ(entry.version_made_by, 0x031Eu);
    EXPECT_EQ(entry.version_needed, 45u);
    // Two entries, so index 2 is one past the last.
    EXPECT_EQ(pyx_get_entry(archive.get(), 2, &entry), PYX_E_INVALID_ARGUMENT);
}

/* ---- Readers --------------------------------------------------------------------------- */

TEST(Readers, EntriesInCallsOfEverySize) {
    // Random bytes hardly shrink under deflate, so the compressed data is about as long as the
    // content and needs many fetches. The text below is the opposite case.
    const std::string content = randomBytes(70000, 5);
    const std::string text = sampleText(300000, 6); /* inflates from few fetched bytes */
    MemoryArchive archive =
        openBytes(build(withEntries({zip64Entry("s", content), zip64Entry("d", content, 8),
                                     zip64Entry("t", text, 8), zip64Entry("empty", "", 8)})));
    ASSERT_TRUE(archive);
    const std::vector<std::pair<uint64_t, std::string>> expected = {
        {0, content}, {1, content}, {2, text}, {3, ""}};
    for (const auto &[index, data] : expected) {
        // From one byte a call to 1 MiB, more than the longest entry holds. The sizes in between
        // are not divisors of 70000 or 300000 except 7, which divides 70000 evenly, so reads end
        // both on and off the end of the data.
        for (const std::size_t chunk : {1, 7, 4096, 65536, 1 << 20}) {
            ReaderPtr reader = openReader(archive.get(), index);
            ASSERT_TRUE(reader);
            int64_t last = 1;
            EXPECT_EQ(readAll(reader.get(), chunk, &last), data) << index << " " << chunk;
            EXPECT_EQ(last, 0) << index << " " << chunk;
            EXPECT_EQ(pyx_reader_tell(reader.get()), data.size());
            // A read of no bytes with no buffer at the end of the entry is answered like another
            // read at the end, not refused as a bad argument.
            EXPECT_EQ(pyx_read(reader.get(), nullptr, 0), 0);
            // release() gives up ownership first, so the code of the close can be checked and the
            // deleter does not close the reader again.
            EXPECT_EQ(pyx_reader_close(reader.release()), PYX_OK);
        }
    }
}

/* Each row damages one entry; the read that reaches the end says so, every
 * later read says it again, and so does close. */
struct DamageRow {
    const char *name;
    std::function<void(Zip64Entry &)> change;
    uint32_t openFlags;
    // With good data this is the number of bytes. With damaged data the code takes the place of
    // the count, even though bytes may have been decoded, so a caller cannot mistake the last
    // piece for good.
    int64_t first; /* the answer of the read that reaches the end */
    int verdict;   /* of every later read, and of close */
};

class ReadersVerdict : public testing::TestWithParam<DamageRow> {};

TEST_P(ReadersVerdict, OnTheReadThatReachesTheEnd) {
    Zip64Entry e = zip64Entry("e", kText);
    GetParam().change(e);
    MemoryArchive archive = openBytes(build(withEntries({e})), GetParam().openFlags);
    ASSERT_TRUE(archive);
    ReaderPtr reader = openReader(archive.get(), 0);
    ASSERT_TRUE(reader);
    // 65536 bytes for an entry of 5000, so the first read already reaches the end and has to bring
    // the verdict.
    std::vector<char> buffer(1 << 16);
    EXPECT_EQ(pyx_read(reader.get(), buffer.data(), buffer.size()), GetParam().first);
    EXPECT_EQ(pyx_read(reader.get(), buffer.data(), buffer.size()), GetParam().verdict);
    // Close repeats the verdict, so a caller who looks at nothing but the code of the close still
    // learns that the data was bad.
    EXPECT_EQ(pyx_reader_close(reader.release()), GetParam().verdict);
}

// Depends on kText, which is defined further up in the same file and is therefore initialised
// first. Signed, to match what pyx_read returns.
const int64_t kTextSize = static_cast<int64_t>(kText.size());

// A recorded size of 4999 or 5001 against 5000 real bytes gives the two length errors. With
// PYX_OPEN_NO_SIZE_CHECK the same 4999 is accepted and all 5000 bytes are delivered. The CRC rows
// flip one bit, the lowest in the stored entry and the highest in the deflated one.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadersVerdict,
    testing::Values(DamageRow{"Sound", [](Zip64Entry &) {}, 0, kTextSize, PYX_OK},
                    DamageRow{"CrcMismatch", [](Zip64Entry &e) { e.crc = crc32Of(kText) ^ 1; }, 0,
                              PYX_E_CRC_MISMATCH, PYX_E_CRC_MISMATCH},
                    DamageRow{"StoredBytesShorterThanRecorded",
                              [](Zip64Entry &e) { e.uncompressedSize = kText.size() + 1; }, 0,
                              PYX_E_TRUNCATED, PYX_E_TRUNCATED},
                    DamageRow{"StoredBytesLongerThanRecorded",
                              [](Zip64Entry &e) { e.uncompressedSize = kText.size() - 1; }, 0,
                              PYX_E_TOO_LONG, PYX_E_TOO_LONG},
                    DamageRow{"SizesUncheckedOnRequest",
                              [](Zip64Entry &e) { e.uncompressedSize = kText.size() - 1; },
                              PYX_OPEN_NO_SIZE_CHECK, kTextSize, PYX_OK},
                    DamageRow{"DeflatedSound", [](Zip64Entry &e) { e.method = 8; }, 0, kTextSize,
                              PYX_OK},
                    DamageRow{"DeflatedCrcMismatch",
                              [](Zip64Entry &e) {
                                  e.method = 8;
                                  e.crc = crc32Of(kText) ^ 0x80000000u;
                              },
                              0, PYX_E_CRC_MISMATCH, PYX_E_CRC_MISMATCH},
                    DamageRow{"DeflatedShorterThanRecorded",
                              [](Zip64Entry &e) {
                                  e.method = 8;
                                  e.uncompressedSize = kText.size() + 1;
                              },
                              0, PYX_E_TRUNCATED, PYX_E_TRUNCATED},
                    DamageRow{"DeflatedLongerThanRecorded",
                              [](Zip64Entry &e) {
                                  e.method = 8;
                                  e.uncompressedSize = kText.size() - 1;
                              },
                              0, PYX_E_TOO_LONG, PYX_E_TOO_LONG},
                    /* The stream ends with bytes of its recorded compressed size unused. */
                    DamageRow{"DeflatedStreamEndsEarly",
                              [](Zip64Entry &e) {
                                  e.method = 8;
                                  // The entry's data is the complete stream plus 9 more bytes, so
                                  // the decoder is finished before the compressed data is used up.
                                  e.data = deflateRaw(kText) + "left over";
                              },
                              0, PYX_E_TRAILING_DATA, PYX_E_TRAILING_DATA},
                    DamageRow{"DeflatedStreamCutShort",
                              [](Zip64Entry &e) {
                                  e.method = 8;
                                  const std::string whole = deflateRaw(kText);
                                  // Ten bytes are missing from the end, so the data runs out
                                  // before the stream has reported its end.
                                  e.data = whole.substr(0, whole.size() - 10);
                              },
                              0, PYX_E_TRUNCATED, PYX_E_TRUNCATED},
                    /* 0x07: a final block of the reserved type 3. */
                    DamageRow{"DeflatedDamaged",
                              [](Zip64Entry &e) {
                                  e.method = 8;
                                  e.data = std::string(16, '\x07');
                              },
                              0, PYX_E_DAMAGED, PYX_E_DAMAGED},
                    DamageRow{"DeflatedWithoutAnyStreamWhenEmpty",
                              [](Zip64Entry &e) {
                                  // Replaces the whole entry, so it has to come before the next
                                  // line. Data set to an empty string means no bytes at all,
                                  // whereas deflating an empty content would still give a short
                                  // stream.
                                  e = zip64Entry("e", "", 8);
                                  e.data = "";
                              },
                              0, 0, PYX_OK},
                    DamageRow{"DeflatedSizesUncheckedOnRequest",
                              [](Zip64Entry &e) {
                                  e.method = 8;
                                  e.uncompressedSize = kText.size() - 1;
                              },
                              PYX_OPEN_NO_SIZE_CHECK, kTextSize, PYX_OK}),
    [](const testing::TestParamInfo<DamageRow> &info) { return std::string(info.param.name); });

TEST(Readers, SourceEndingInsideTheDataIsTruncated) {
    /* The source shrinks under an open reader, as a file cut while read. */
    const std::string bytes = build(withEntries({zip64Entry("e", kText)}));
    Callbacks c{bytes};
    // The size is the full length and does not follow the string when it is cut below. There is no
    // close callback, which is allowed.
    const pyx_source source{callbackRead, nullptr, &c, bytes.size()};
    pyx_archive *raw = nullptr;
    ASSERT_EQ(pyx_open_source(&source, 0, &raw), PYX_OK);
    ArchivePtr viaCallbacks(raw);
    ReaderPtr reader = openReader(viaCallbacks.get(), 0);
    ASSERT_TRUE(reader);
    // The local header takes 30 bytes and the one-letter name 1, so the data starts at 31 and 69
    // of its 5000 bytes are left. From offset 100 on callbackRead answers 0, which the reader has
    // to report as missing data and not as the end of the entry.
    c.bytes.resize(100); /* the source now ends inside the data */
    int64_t last = 1;
    readAll(reader.get(), 4096, &last);
    EXPECT_EQ(last, PYX_E_TRUNCATED);
}

struct LocalRow {
    const char *name;
    std::function<void(Zip64Entry &)> change;
    uint32_t openFlags;
    int result;
};

class ReadersLocalHeader : public testing::TestWithParam<LocalRow> {};

TEST_P(ReadersLocalHeader, IsCheckedAgainstTheCentralOne) {
    Zip64Entry e = zip64Entry("dir/file.txt", kText);
    GetParam().change(e);
    // The second entry gives the first a neighbour, which the row whose data is recorded one byte
    // too long runs into. Opening succeeds in these rows because local headers are not compared
    // until an entry is used.
    MemoryArchive archive =
        openBytes(build(withEntries({e, zip64Entry("next", "n")})), GetParam().openFlags);
    ASSERT_TRUE(archive);
    const ReadResult r = readEntry(archive.get(), 0);
    EXPECT_EQ(r.open, GetParam().result);
    if (r.open == PYX_OK) {
        EXPECT_EQ(r.data, kText);
        EXPECT_EQ(r.last, 0);
    }
    uint64_t offset = 0, span = 0;
    // Asking for the data's position has to read the local header as well, so it gives the same
    // code as opening a reader.
    EXPECT_EQ(pyx_get_data_offset(archive.get(), 0, &offset, &span), GetParam().result);
}

// A local name with a backslash for the slash counts as the same name, while one more character or
// another word does not. With PYX_OPEN_NO_SIZE_CHECK the wrong local CRC and size pass, and the
// data still reads to a clean end because it is checked against the central values.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadersLocalHeader,
    testing::Values(
        LocalRow{"Agrees", [](Zip64Entry &) {}, 0, PYX_OK},
        LocalRow{"Signature", [](Zip64Entry &e) { e.localSignature = 0x04034B51; }, 0,
                 PYX_E_BAD_LOCAL_HEADER},
        LocalRow{"Method", [](Zip64Entry &e) { e.localMethod = 8; }, 0, PYX_E_BAD_LOCAL_HEADER},
        LocalRow{"OtherName", [](Zip64Entry &e) { e.localName = "dir/other.txt"; }, 0,
                 PYX_E_NAME_MISMATCH},
        LocalRow{"OtherNameLength", [](Zip64Entry &e) { e.localName = "dir/file.txt2"; }, 0,
                 PYX_E_NAME_MISMATCH},
        LocalRow{"OtherNameUncheckedOnRequest",
                 [](Zip64Entry &e) { e.localName = "dir/other.txt"; }, PYX_OPEN_NO_NAME_CHECK,
                 PYX_OK},
        LocalRow{"BackslashForSlash", [](Zip64Entry &e) { e.localName = "dir\\file.txt"; }, 0,
                 PYX_OK},
        LocalRow{"Zip64LocalSizes", [](Zip64Entry &e) { e = allZip64(e); }, 0, PYX_OK},
        LocalRow{"Zip64LocalSizesDisagree",
                 [](Zip64Entry &e) {
                     e = allZip64(e);
                     // Two sizes of 1 against the 5000 in the central header. Set after allZip64,
                     // whose result replaces the whole entry.
                     e.localZip64Field = le64(1) + le64(1);
                 },
                 0, PYX_E_BAD_LOCAL_HEADER},
        LocalRow{"Zip64LocalFieldMissing",
                 [](Zip64Entry &e) {
                     e = allZip64(e);
                     // A local ZIP64 field has to bring both sizes, 16 bytes; with 8 the second
                     // one is missing.
                     e.localZip64Field = std::string(8, '\0');
                 },
                 0, PYX_E_BAD_LOCAL_HEADER},
        LocalRow{"CrcUnlikeTheCentral", [](Zip64Entry &e) { e.localCrc = 1; }, 0,
                 PYX_E_BAD_LOCAL_HEADER},
        LocalRow{"CompressedSizeUnlikeTheCentral", [](Zip64Entry &e) { e.localCompressed = 1; }, 0,
                 PYX_E_BAD_LOCAL_HEADER},
        LocalRow{"UncompressedSizeUnlikeTheCentral", [](Zip64Entry &e) { e.localUncompressed = 1; },
                 0, PYX_E_BAD_LOCAL_HEADER},
        LocalRow{"LocalSizesUncheckedOnRequest",
                 [](Zip64Entry &e) {
                     e.localCrc = 1;
                     e.localUncompressed = 1;
                 },
                 PYX_OPEN_NO_SIZE_CHECK, PYX_OK},
        LocalRow{"DescriptorLeavesZerosInTheLocalHeader",
                 [](Zip64Entry &e) { e.dataDescriptor = true; }, 0, PYX_OK},
        LocalRow{"DescriptorWith8ByteSizes",
                 [](Zip64Entry &e) {
                     e = allZip64(e);
                     // Together with the ZIP64 local header this gives a descriptor with 8-byte
                     // sizes.
                     e.dataDescriptor = true;
                 },
                 0, PYX_OK},
        LocalRow{"DataRunsIntoTheNextEntry",
                 [](Zip64Entry &e) { e.compressedSize = e.uncompressedSize = kText.size() + 1; }, 0,
                 PYX_E_OVERLAP}),
    [](const testing::TestParamInfo<LocalRow> &info) { return std::string(info.param.name); });

/* The non-recursive zip bomb in small: two central entries share one local
 * header and its data. */
TEST(Readers, EntriesSharingALocalHeaderOverlap) {
    Zip64Archive a = withEntries({zip64Entry("a", kText), zip64Entry("b", "b")});
    Zip64Built first = buildZip64(a);
    // Points the second central entry at the local header of the first, which starts at 0. The
    // name, CRC and sizes set next agree with that header, so that nothing but the overlap is left
    // to object to.
    a.entries[1].recordedOffset = 0;
    a.entries[1].name = "a";
    a.entries[1].crc = crc32Of(kText);
    a.entries[1].compressedSize = a.entries[1].uncompressedSize = kText.size();
    const std::string bytes = build(a);
    for (const uint32_t flags : {0u, static_cast<uint32_t>(PYX_OPEN_NO_OVERLAP_CHECK)}) {
        MemoryArchive archive = openBytes(bytes, flags);
        ASSERT_TRUE(archive);
        // Both entries are refused, not just the second, since neither has the data to itself.
        // With the check switched off both read the same text.
        const int expected = flags == 0 ? PYX_E_OVERLAP : PYX_OK;
        for (uint64_t i = 0; i < 2; ++i) {
            const ReadResult r = readEntry(archive.get(), i);
            EXPECT_EQ(r.open, expected) << i << " flags " << flags;
            if (r.open == PYX_OK) {
                EXPECT_EQ(r.data, kText);
            }
        }
    }
}

/* Without the overlap check a recorded size may reach past the source and
 * past 2^64 with a seek: the data is cut short, never read from a wrapped
 * position. */
TEST(Readers, SizeBeyondEverySourceIsTruncated) {
    Zip64Entry e = allZip64(zip64Entry("huge", "small"));
    // 2^64 - 1, which fits because allZip64 puts the sizes into 8-byte fields.
    e.compressedSize = e.uncompressedSize = ~uint64_t{0};
    MemoryArchive archive =
        openBytes(build(withEntries({e})), PYX_OPEN_NO_OVERLAP_CHECK | PYX_OPEN_NO_SIZE_CHECK);
    ASSERT_TRUE(archive);
    // The second offset is 2^64 - 4. Added to the position of the data it passes 2^64: data
    // starting at 60, say, would give position 56, inside the header. The seek itself succeeds,
    // since the offset is below the recorded size, and the read after it has to notice.
    for (const uint64_t offset : {uint64_t{0}, ~uint64_t{0} - 3}) {
        ReaderPtr reader = openReader(archive.get(), 0);
        ASSERT_TRUE(reader);
        ASSERT_EQ(pyx_reader_seek(reader.get(), offset), PYX_OK);
        int64_t last = 1;
        readAll(reader.get(), 4096, &last);
        EXPECT_EQ(last, PYX_E_TRUNCATED) << offset;
    }
}

TEST(Readers, DataRunningIntoTheDirectoryOverlaps) {
    Zip64Entry e = zip64Entry("last", kText);
    // This is the last entry, so there is no local header to run into; the 10 extra bytes reach
    // into the central directory, which limits the data in the same way.
    e.compressedSize = e.uncompressedSize = kText.size() + 10;
    MemoryArchive archive = openBytes(build(withEntries({e})));
    ASSERT_TRUE(archive);
    EXPECT_EQ(readEntry(archive.get(), 0).open, PYX_E_OVERLAP);
}

TEST(Readers, RawReadsGiveTheStoredBytes) {
    const std::string content = sampleText(20000, 4);
    Zip64Entry encrypted = zip64Entry("secret", "");
    // Bit 0 marks the entry as encrypted. The 40 random bytes stand in for its data, since nothing
    // is going to decrypt them.
    encrypted.flags = 1;
    encrypted.data = randomBytes(40, 2);
    Zip64Entry unknown = zip64Entry("ppmd", "");
    unknown.method = 98;
    unknown.data = "whatever";
    MemoryArchive archive =
        openBytes(build(withEntries({zip64Entry("d", content, 8), encrypted, unknown})));
    ASSERT_TRUE(archive);
    const ReadResult raw = readEntry(archive.get(), 0, PYX_READER_RAW, 1000);
    EXPECT_EQ(raw.data, deflateRaw(content));
    EXPECT_EQ(raw.last, 0);
    // The refusal comes when the reader is opened and not at the first read. A raw reader on the
    // same entry works, because it hands over the bytes without interpreting them.
    EXPECT_EQ(readEntry(archive.get(), 1).open, PYX_E_ENCRYPTED);
    EXPECT_EQ(readEntry(archive.get(), 1, PYX_READER_RAW).data, *encrypted.data);
    EXPECT_EQ(readEntry(archive.get(), 2).open, PYX_E_UNSUPPORTED_METHOD);
    EXPECT_EQ(readEntry(archive.get(), 2, PYX_READER_RAW).data, "whatever");
}

TEST(Readers, SeekInAStoredEntry) {
    const std::string content = randomBytes(10000, 8);
    Zip64Entry damaged = zip64Entry("bad", content);
    damaged.crc = crc32Of(content) ^ 1;
    MemoryArchive archive = openBytes(build(withEntries({zip64Entry("good", content), damaged})));
    ASSERT_TRUE(archive);
    ReaderPtr reader = openReader(archive.get(), 0);
    ASSERT_TRUE(reader);
    char buffer[100];
    // Forward, back, close to the end and back to the start. From 9950 a request for 100 bytes
    // gets the remaining 50, which the min below allows for.
    for (const uint64_t offset : {5000u, 17u, 9950u, 0u}) {
        ASSERT_EQ(pyx_reader_seek(reader.get(), offset), PYX_OK);
        EXPECT_EQ(pyx_reader_tell(reader.get()), offset);
        const int64_t n = pyx_read(reader.get(), buffer, sizeof buffer);
        ASSERT_EQ(n, std::min<int64_t>(100, 10000 - offset));
        EXPECT_EQ(std::string(buffer, n), content.substr(offset, n)) << offset;
    }
    ASSERT_EQ(pyx_reader_seek(reader.get(), 1u << 30), PYX_OK);
    // A seek beyond the end stops at the end and is no error; the position reported is 10000, not
    // the 2^30 asked for.
    EXPECT_EQ(pyx_reader_tell(reader.get()), content.size());
    EXPECT_EQ(pyx_read(reader.get(), buffer, sizeof buffer), 0);

    /* A seek past bytes ends the CRC check; back at the start it begins
     * afresh. */
    ReaderPtr bad = openReader(archive.get(), 1);
    ASSERT_TRUE(bad);
    // The first 10 bytes are not read, so a CRC over the entry cannot be formed and the read to
    // the end below finishes with 0 although the recorded CRC is wrong.
    ASSERT_EQ(pyx_reader_seek(bad.get(), 10), PYX_OK);
    int64_t last = 1;
    EXPECT_EQ(readAll(bad.get(), 4096, &last), content.substr(10));
    EXPECT_EQ(last, 0);
    // Allowed after the end has been reached. All bytes are now read in order, and the wrong CRC
    // is found.
    ASSERT_EQ(pyx_reader_seek(bad.get(), 0), PYX_OK);
    readAll(bad.get(), 4096, &last);
    EXPECT_EQ(last, PYX_E_CRC_MISMATCH);
}

TEST(Readers, SeekInADeflatedEntryDecodesForward) {
    const std::string content = sampleText(200000, 11);
    Zip64Entry damaged = zip64Entry("bad", content, 8);
    damaged.crc = crc32Of(content) ^ 1;
    MemoryArchive archive =
        openBytes(build(withEntries({zip64Entry("good", content, 8), damaged})));
    ASSERT_TRUE(archive);
    ReaderPtr reader = openReader(archive.get(), 0);
    ASSERT_TRUE(reader);
    char buffer[100];
    // Steps back, such as from 150000 to 17, cannot be taken inside a deflate stream, so decoding
    // starts again from the beginning. Steps forward go on from where the reader is and discard
    // what lies between.
    for (const uint64_t offset : {150000u, 17u, 199950u, 0u, 70000u}) {
        ASSERT_EQ(pyx_reader_seek(reader.get(), offset), PYX_OK) << offset;
        EXPECT_EQ(pyx_reader_tell(reader.get()), offset);
        const int64_t n = pyx_read(reader.get(), buffer, sizeof buffer);
        ASSERT_EQ(n, std::min<int64_t>(100, 200000 - offset));
        EXPECT_EQ(std::string(buffer, n), content.substr(offset, n)) << offset;
    }
    ASSERT_EQ(pyx_reader_seek(reader.get(), 1u << 30), PYX_OK);
    EXPECT_EQ(pyx_reader_tell(reader.get()), content.size());
    EXPECT_EQ(pyx_read(reader.get(), buffer, sizeof buffer), 0);

    /* Decoding forward sees every byte, so the CRC is still checked. */
    ReaderPtr bad = openReader(archive.get(), 1);
    ASSERT_TRUE(bad);
    // The seek decodes to the end to carry out the request, so it meets the wrong CRC itself and
    // returns it, unlike a seek in a stored entry, which skips the bytes.
    EXPECT_EQ(pyx_reader_seek(bad.get(), 1u << 30), PYX_E_CRC_MISMATCH);
    EXPECT_EQ(pyx_reader_close(bad.release()), PYX_E_CRC_MISMATCH);
}

/* Entries of the library-decoded methods, written by real tools at test time,
 * larger than the reader asks of its codec at once: a read with room for the
 * whole entry delivers all of it in that one call, then 0 (the verdict), and
 * the same bytes as reads of 4 KiB.  A row whose tool or codec is missing
 * skips. */
struct ToolEntryRow {
    const char *name;
    const char *tool;
    const char *command; /* {out}: the archive; the file is "data" */
    uint32_t method;
    uint32_t flags; /* the readers' */
};

// The method is what the archive must contain for the row to count. With eos=off the LZMA stream
// has no end marker, so the decoder has to stop by the recorded size; the LZMA rows without that
// option leave the choice to the tool.
const ToolEntryRow toolEntryRows[] = {
    {"PythonBzip2", "python3",
     "python3 -c \"import zipfile; zipfile.ZipFile('{out}', 'w', "
     "zipfile.ZIP_BZIP2).write('data')\"",
     12, 0},
    {"PythonLzma", "python3",
     "python3 -c \"import zipfile; zipfile.ZipFile('{out}', 'w', zipfile.ZIP_LZMA).write('data')\"",
     14, 0},
    {"SevenZipBzip2", "7z", "7z a -bd -bso0 -tzip -mm=BZip2 {out} data", 12, 0},
    {"SevenZipLzmaNoMarker", "7z", "7z a -bd -bso0 -tzip -mm=LZMA:eos=off {out} data", 14, 0},
    {"SevenZipXz", "7z", "7z a -bd -bso0 -tzip -mm=xz {out} data", 95, 0},
    {"SevenZipDeflate64", "7z", "7z a -bd -bso0 -tzip -mm=Deflate64 {out} data", 9, 0},
    /* BZip2 on threads: a dozen blocks at level 1; the flag changes nothing for LZMA. */
    {"PythonBzip2Level1Threads", "python3",
     "python3 -c \"import zipfile; zipfile.ZipFile('{out}', 'w', zipfile.ZIP_BZIP2, "
     "compresslevel=1).write('data')\"",
     12, PYX_READER_THREADS},
    {"SevenZipBzip2Level1Threads", "7z", "7z a -bd -bso0 -tzip -mm=BZip2 -mx=1 {out} data", 12,
     PYX_READER_THREADS},
    {"SevenZipLzmaThreads", "7z", "7z a -bd -bso0 -tzip -mm=LZMA {out} data", 14,
     PYX_READER_THREADS},
};

class ToolEntries : public testing::TestWithParam<ToolEntryRow> {};

TEST_P(ToolEntries, ReadWholeInOneCall) {
    const ToolEntryRow &row = GetParam();
    if (!onPath(row.tool)) {
        GTEST_SKIP() << row.tool << " is not installed";
    }
    const std::filesystem::path work =
        std::filesystem::path(testing::TempDir()) / ("pyx-tool-entries-" + std::string(row.name));
    // Removes what an aborted run left behind. This matters for 7z, whose command a adds to an
    // archive that already exists instead of starting a new one.
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    /* Several of the reader's 256 KiB pieces and not a multiple of one; above
     * the 1 MiB from which BZip2 takes threads. */
    const std::string content = sampleText((1300u << 10) + 12345, 7);
    {
        std::FILE *f = std::fopen((work / "data").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        // The close is checked because buffered bytes may not be written until then, and the tool
        // has to find the complete file.
        ASSERT_EQ(std::fclose(f), 0);
    }
    const std::filesystem::path archivePath = work / "archive.zip";
    const std::string command = replaceAll(row.command, "{out}", archivePath.string());
    // Runs inside the work directory, since the commands name the file as plain "data". The tool's
    // output goes to the log and is shown if the command fails.
    ASSERT_EQ(runIn(work, command, work / "log.txt"), 0) << command << "\n"
                                                         << readFile(work / "log.txt");
    pyx_archive *opened = nullptr;
    ASSERT_EQ(pyx_open_path(archivePath.c_str(), 0, &opened), PYX_OK);
    ArchivePtr archive(opened);
    pyx_entry e{};
    ASSERT_EQ(pyx_get_entry(archive.get(), 0, &e), PYX_OK);
    // A tool may ignore an option and choose another method; without this check the row would pass
    // while testing something else.
    ASSERT_EQ(e.method, row.method) << "the tool wrote another method";
    ASSERT_EQ(e.uncompressed_size, content.size());
    int opening = PYX_OK;
    ReaderPtr whole = openReader(archive.get(), 0, row.flags, &opening);
    // Known from opening the reader, after the tool has run, because a codec may be left out of
    // the library when it is built. Other codes fall through to the assertion.
    if (opening == PYX_E_UNSUPPORTED_METHOD) {
        GTEST_SKIP() << "this build has no codec for method " << row.method;
    }
    ASSERT_TRUE(whole) << opening;
    // One byte more than the entry, so the read has room left when the data ends. It must return
    // the exact count, 1300 * 1024 + 12345 = 1343545, in that one call.
    std::string bytes(content.size() + 1, '\0');
    EXPECT_EQ(pyx_read(whole.get(), &bytes[0], bytes.size()), static_cast<int64_t>(content.size()));
    bytes.resize(content.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print more than a megabyte of text
    // twice.
    EXPECT_TRUE(bytes == content) << "decoded bytes differ";
    char one = 0;
    // The call before delivered the data and this one the verdict: 0 says that the checks at the
    // end passed.
    EXPECT_EQ(pyx_read(whole.get(), &one, 1), 0);
    EXPECT_EQ(pyx_reader_close(whole.release()), PYX_OK);

    ReaderPtr pieces = openReader(archive.get(), 0, row.flags);
    ASSERT_TRUE(pieces);
    int64_t last = 1;
    EXPECT_TRUE(readAll(pieces.get(), 4096, &last) == content) << "decoded bytes differ";
    EXPECT_EQ(last, 0);
    /* Back into the middle: decoded again from the start. */
    const uint64_t middle = content.size() / 2;
    // The reader is at the end by now, so this is a step back, to offset 671772.
    ASSERT_EQ(pyx_reader_seek(pieces.get(), middle), PYX_OK);
    char some[4096];
    ASSERT_EQ(pyx_read(pieces.get(), some, sizeof some), static_cast<int64_t>(sizeof some));
    EXPECT_EQ(std::string(some, sizeof some), content.substr(middle, sizeof some));
    // Reached when no assertion has ended the test before; after a failure or a skip the files
    // stay. The archive is still open, but nothing is read from it again.
    std::filesystem::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(Readers, ToolEntries, testing::ValuesIn(toolEntryRows),
                         [](const testing::TestParamInfo<ToolEntryRow> &info) {
                             return std::string(info.param.name);
                         });

TEST(Readers, KeepTheArchiveAliveAfterClose) {
    pyx_archive *archive = nullptr;
    // Has to outlive the reader, since opening from memory does not copy. It is declared earlier,
    // so it is destroyed later.
    const std::string bytes = sampleArchive();
    ASSERT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &archive), PYX_OK);
    ReaderPtr reader = openReader(archive, 0);
    ASSERT_TRUE(reader);
    // The caller's handle is gone from here on, so the reads below work on what the reader itself
    // keeps alive.
    pyx_close(archive);
    int64_t last = 1;
    EXPECT_EQ(readAll(reader.get(), 333, &last), kText);
    EXPECT_EQ(last, 0);
}

TEST(Readers, ManyThreadsShareOneArchive) {
    std::vector<Zip64Entry> entries;
    for (int i = 0; i < 64; ++i) {
        // Lengths run from 3000 to 65811 and stored entries alternate with deflated ones, so the
        // threads use both kinds of reader at the same time. Different lengths also make a mix-up
        // between entries visible.
        entries.push_back(
            zip64Entry("e" + std::to_string(i), sampleText(3000 + 997 * i, i), i % 2 == 0 ? 0 : 8));
    }
    // Passed as a copy, because the threads compare what they read with the content in entries.
    Zip64Archive a = withEntries(entries);
    a.zip64End = true;
    TempFile file(build(a));
    pyx_archive *raw = nullptr;
    ASSERT_EQ(pyx_open_path(file.path(), 0, &raw), PYX_OK);
    /* Each thread opens a reader on every entry; once all are open the
     * caller lets go of the archive, and the readers hold on to it. */
    std::atomic<int> wrong{0};
    std::atomic<int> opened{0};
    std::atomic<bool> closed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<ReaderPtr> readers;
            for (uint64_t i = 0; i < 64; ++i) {
                // Each thread opens all 64 entries but starts 16 further on than the one before,
                // so at a given step the threads tend to be at different entries of the one
                // archive.
                readers.push_back(openReader(raw, (i + 16 * t) % 64));
            }
            // Raised after the thread's last open. The main thread waits until it reaches 4, which
            // guarantees that no thread still uses raw when the archive is closed.
            ++opened;
            // Holds back the reads until the caller's handle is closed, so that the data is read
            // through archives kept alive by readers alone.
            while (!closed) {
                std::this_thread::yield();
            }
            for (uint64_t i = 0; i < 64; ++i) {
                int64_t last = 1;
                const std::string data =
                    readers[i] ? readAll(readers[i].get(), 1000 + t, &last) : "";
                // A reader that failed to open gives an empty string and leaves last at 1, so it
                // is counted here as well.
                if (last != 0 || data != entries[(i + 16 * t) % 64].content) {
                    ++wrong;
                }
            }
        });
    }
    while (opened < 4) {
        std::this_thread::yield();
    }
    // From here the readers share the archive among four threads, and the last of them to be
    // closed lets it go.
    pyx_close(raw);
    closed = true;
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Errors, EveryCodeHasWords) {
    // The range includes numbers that are no code, such as -5 below. They get words too, so a
    // caller can print the result without testing for null.
    for (int code = 0; code >= -60; --code) {
        ASSERT_NE(pyx_strerror(code), nullptr);
    }
    EXPECT_STREQ(pyx_strerror(PYX_E_CRC_MISMATCH),
                 "the data's CRC-32 differs from the recorded one");
    EXPECT_STREQ(pyx_strerror(-5), "unknown error");
    EXPECT_STREQ(pyx_strerror(12345), "unknown error");
}

TEST(Errors, MethodsHaveTheirNames) {
    EXPECT_STREQ(pyx_method_name(0), "Stored");
    EXPECT_STREQ(pyx_method_name(8), "Deflate");
    EXPECT_STREQ(pyx_method_name(9), "Deflate64");
    EXPECT_STREQ(pyx_method_name(12), "BZip2");
    EXPECT_STREQ(pyx_method_name(14), "LZMA");
    EXPECT_STREQ(pyx_method_name(93), "Zstandard");
    EXPECT_STREQ(pyx_method_name(95), "XZ");
    EXPECT_STREQ(pyx_method_name(98), "PPMd");
    // Unlike pyx_strerror, this returns null for a number without a name, so callers have to check
    // before printing.
    EXPECT_EQ(pyx_method_name(77), nullptr);  // a number the format does not name
}

}  // namespace
