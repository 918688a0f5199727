/* test_archive_contract.cpp -- what pyx_archive.h promises beyond reading:
 * how long each source must live and how it is handed over, where a failure
 * lies (errno, entry, offset), names cut as snprintf cuts, a reader opened
 * by name, and the version.  Archives are built byte by byte
 * (support/zip64.h). */
#include "pyx_archive.h"

/* pyx_archive.h alone gives the version macros. */
#if !defined(PYX_VERSION_MAJOR) || !defined(PYX_VERSION_NUMBER) || !defined(PYX_VERSION_STRING)
#error "pyx_archive.h does not give the version"
#endif

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/zip64.h"

namespace {

using namespace pyxtest;
using pyxtest::operator<<;

// Lets a unique_ptr close the archive on every way out of a test, including a failed ASSERT, which
// returns early. unique_ptr skips the call when it holds null.
struct ArchiveCloser {
    void operator()(pyx_archive *archive) const { pyx_close(archive); }
};
using ArchivePtr = std::unique_ptr<pyx_archive, ArchiveCloser>;

// The result of pyx_reader_close is dropped here, so tests that check it close their readers by
// hand.
struct ReaderCloser {
    void operator()(pyx_reader *reader) const { pyx_reader_close(reader); }
};
using ReaderPtr = std::unique_ptr<pyx_reader, ReaderCloser>;

const std::string kText = sampleText(20000);

/* Two entries: a.txt stored, b.txt deflated. */
std::string twoEntries() {
    // The order matters: tests open index 1 to get the deflated entry, whose data must be kText.
    // Method 8 is deflate in the ZIP format.
    Zip64Archive archive;
    archive.entries = {zip64Entry("a.txt", "alpha"), zip64Entry("b.txt", kText, 8)};
    return buildZip64(archive).bytes;
}

// Reads until pyx_read returns 0 for the end or a negative code for a failure, and passes that
// final value out through last. Bytes that came before a failure are still returned, so a caller
// that must tell a full read from a broken one has to look at last.
std::string readAll(pyx_reader *reader, int64_t *last = nullptr) {
    std::string out;
    char buffer[4096];
    int64_t got = 0;
    while ((got = pyx_read(reader, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(got));
    }
    if (last != nullptr) {
        *last = got;
    }
    return out;
}

/* ---- Lifetimes: a source lives until the last reader closes ---------------------------- */

/* Memory handed over: the release callback counts its calls and frees the
 * bytes, so ASan sees any read after it. */
struct Handed {
    // Set to null on release, so the pointer shows whether the block is still held.
    char *bytes = nullptr;
    int released = 0;
};

// Clearing the pointer makes a second release free null, which does nothing, so a double release
// shows up as a count of 2 in the test instead of as a crash in the allocator.
void releaseHanded(void *context) {
    auto *handed = static_cast<Handed *>(context);
    std::free(handed->bytes);
    handed->bytes = nullptr;
    ++handed->released;
}

// The block comes from malloc because releaseHanded frees it with free. The struct is returned by
// value, so the context given to the library must be the address of the caller's own variable,
// which has to outlive the archive and its readers.
Handed handOver(const std::string &bytes) {
    Handed handed;
    handed.bytes = static_cast<char *>(std::malloc(bytes.size()));
    std::memcpy(handed.bytes, bytes.data(), bytes.size());
    return handed;
}

// The archive is closed first and the readers one after the other, with the count checked in
// between. It must stay 0 while either reader is open and reach 1 with the second close, so the
// bytes depend on the archive and both readers together.
TEST(Lifetimes, HandedOverMemoryIsReleasedAfterTheLastReader) {
    const std::string bytes = twoEntries();
    Handed handed = handOver(bytes);
    pyx_archive *archive = nullptr;
    ASSERT_EQ(pyx_open_memory_owned(handed.bytes, bytes.size(), releaseHanded, &handed, 0, &archive,
                                    nullptr),
              PYX_OK);
    pyx_reader *first = nullptr;
    pyx_reader *second = nullptr;
    // Both readers are on the same deflated entry. The second is read only after the first has
    // closed, which would fail if closing one reader took anything the other needs.
    ASSERT_EQ(pyx_reader_open(archive, 1, 0, &first), PYX_OK);
    ASSERT_EQ(pyx_reader_open(archive, 1, 0, &second), PYX_OK);
    pyx_close(archive);
    EXPECT_EQ(handed.released, 0);  // the readers still read the bytes
    int64_t last = 0;
    EXPECT_EQ(readAll(first, &last), kText);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(pyx_reader_close(first), PYX_OK);
    EXPECT_EQ(handed.released, 0);
    EXPECT_EQ(readAll(second, &last), kText);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(pyx_reader_close(second), PYX_OK);
    EXPECT_EQ(handed.released, 1);
}

TEST(Lifetimes, HandedOverMemoryWithoutReadersIsReleasedByClose) {
    const std::string bytes = twoEntries();
    Handed handed = handOver(bytes);
    pyx_archive *archive = nullptr;
    ASSERT_EQ(pyx_open_memory_owned(handed.bytes, bytes.size(), releaseHanded, &handed, 0, &archive,
                                    nullptr),
              PYX_OK);
    // A successful open must not release anything by itself, for instance after making a copy; the
    // release belongs to pyx_close.
    EXPECT_EQ(handed.released, 0);
    pyx_close(archive);
    EXPECT_EQ(handed.released, 1);
}

/* A failed open releases what was handed over, once, and leaves out null. */
struct FailedHandOverRow {
    const char *name;
    std::string bytes;
    uint32_t flags;
    // True passes null in place of the out pointer; there is then nothing to set to null, and only
    // the release is checked.
    bool nullOut;
    int code;
};

class FailedHandOver : public testing::TestWithParam<FailedHandOverRow> {};

// Ownership passes to the library with the call and not with its success, so the test never frees
// the bytes itself. An open that returned early without the callback would leave the count at 0.
TEST_P(FailedHandOver, ReleasesOnce) {
    const FailedHandOverRow &row = GetParam();
    // An empty row still gets one allocated byte, so the handed pointer has a real block behind it
    // while the size passed on stays 0.
    Handed handed = handOver(row.bytes.empty() ? std::string(1, 'x') : row.bytes);
    // It starts as a non-null pointer, so the null check below passes only if the failed call
    // wrote to it.
    pyx_archive *archive = reinterpret_cast<pyx_archive *>(&handed);  // overwritten
    EXPECT_EQ(pyx_open_memory_owned(handed.bytes, row.bytes.size(), releaseHanded, &handed,
                                    row.flags, row.nullOut ? nullptr : &archive, nullptr),
              row.code);
    EXPECT_EQ(handed.released, 1);
    if (!row.nullOut) {
        EXPECT_EQ(archive, nullptr);
    }
}

// The rows fail at different depths: the first only after the bytes were examined, the other two
// on their arguments alone. The release is due in all three, even when there is no out pointer to
// report through.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailedHandOver,
    testing::Values(FailedHandOverRow{"NotZip", "plain text, no archive", 0, false, PYX_E_NOT_ZIP},
                    FailedHandOverRow{"UnknownFlag", twoEntries(), 1u << 30, false,
                                      PYX_E_INVALID_ARGUMENT},
                    FailedHandOverRow{"NullOut", twoEntries(), 0, true, PYX_E_INVALID_ARGUMENT}),
    [](const testing::TestParamInfo<FailedHandOverRow> &info) {
        // The row name becomes part of the test name, so it must be unique within the suite and
        // made of letters and digits.
        return std::string(info.param.name);
    });

// F_GETFD changes nothing and fails on a descriptor that is not open. The number can be reused by
// a later open, so the answer means something only when asked straight after the close in
// question.
bool fdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Lifetimes, AHandedOverDescriptorIsClosedAfterTheLastReader) {
    const TempFile file(twoEntries());
    const int fd = ::open(file.path(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pyx_archive *archive = nullptr;
    // PYX_OPEN_CLOSE_FD hands the descriptor over, so the test must not close it; it stays open
    // through pyx_close because the reader still reads from it.
    ASSERT_EQ(pyx_open_fd(fd, PYX_OPEN_CLOSE_FD, &archive), PYX_OK);
    pyx_reader *reader = nullptr;
    ASSERT_EQ(pyx_reader_open(archive, 1, 0, &reader), PYX_OK);
    pyx_close(archive);
    EXPECT_TRUE(fdOpen(fd));
    EXPECT_EQ(readAll(reader), kText);
    EXPECT_EQ(pyx_reader_close(reader), PYX_OK);
    EXPECT_FALSE(fdOpen(fd));
}

TEST(Lifetimes, ACallersDescriptorIsNeverClosed) {
    const TempFile file(twoEntries());
    const int fd = ::open(file.path(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pyx_archive *archive = nullptr;
    // Without the flag the descriptor remains the caller's. It must still be open after both the
    // archive and the reader are gone, and the test closes it itself.
    ASSERT_EQ(pyx_open_fd(fd, 0, &archive), PYX_OK);
    pyx_reader *reader = nullptr;
    ASSERT_EQ(pyx_reader_open(archive, 1, 0, &reader), PYX_OK);
    pyx_close(archive);
    EXPECT_EQ(readAll(reader), kText);
    EXPECT_EQ(pyx_reader_close(reader), PYX_OK);
    EXPECT_TRUE(fdOpen(fd));
    ::close(fd);
}

/* A caller's callbacks: close comes once, after the last reader. */
struct CountedSource {
    // The callbacks read straight from this string, so the struct has to stay in place until the
    // last reader closes.
    std::string bytes;
    int closed = 0;
};

TEST(Lifetimes, CallbacksAreClosedAfterTheLastReader) {
    CountedSource counted{twoEntries()};
    pyx_source source{};
    // Follows the contract of a positioned read: it copies what is there and returns the number of
    // bytes. The offset must not lie beyond the end, since the subtraction is unsigned and would
    // wrap to a huge remainder.
    source.read_at = [](void *c, uint64_t offset, void *buffer, std::size_t size) -> int64_t {
        const std::string &bytes = static_cast<CountedSource *>(c)->bytes;
        // Near the end the count is cut: with 100 bytes in all, a request for 64 at offset 80
        // yields 20.
        const std::size_t n = std::min<std::size_t>(size, bytes.size() - offset);
        std::memcpy(buffer, bytes.data() + offset, n);
        return static_cast<int64_t>(n);
    };
    source.close = [](void *c) { ++static_cast<CountedSource *>(c)->closed; };
    source.context = &counted;
    source.size = counted.bytes.size();
    pyx_archive *archive = nullptr;
    ASSERT_EQ(pyx_open_source(&source, 0, &archive), PYX_OK);
    pyx_reader *reader = nullptr;
    ASSERT_EQ(pyx_reader_open(archive, 1, 0, &reader), PYX_OK);
    pyx_close(archive);
    // The reader still needs read_at, so closing the archive alone must not call close.
    EXPECT_EQ(counted.closed, 0);
    EXPECT_EQ(readAll(reader), kText);
    EXPECT_EQ(pyx_reader_close(reader), PYX_OK);
    EXPECT_EQ(counted.closed, 1);
}

/* ---- Where a failure lies -------------------------------------------------------------- */

constexpr pyx_error_detail kUnfilled = {12345, 12345, 12345, 12345};

struct PathFailureRow {
    const char *name;
    std::string path;
    int code;
    // Zero for failures the library finds itself, where no system call failed.
    int systemError;
};

class PathFailure : public testing::TestWithParam<PathFailureRow> {};

// The detail starts out as kUnfilled, so a field the call forgot would still hold 12345 and fail
// its check. No entry is involved in these failures, so entry and offset must carry their "none"
// values and not 0, which would name the first entry.
TEST_P(PathFailure, CarriesItsErrno) {
    const PathFailureRow &row = GetParam();
    pyx_error_detail detail = kUnfilled;
    pyx_archive *archive = nullptr;
    EXPECT_EQ(pyx_open_path_detail(row.path.c_str(), 0, &archive, &detail), row.code);
    EXPECT_EQ(archive, nullptr);
    EXPECT_EQ(detail.code, row.code);
    EXPECT_EQ(detail.system_error, row.systemError);
    EXPECT_EQ(detail.entry, PYX_NO_ENTRY);
    EXPECT_EQ(detail.offset, PYX_NO_OFFSET);
}

// A function-local static is created on first use and lives until the program ends. The rows keep
// only its path, so the file has to exist both when the rows are made and when the tests run.
const TempFile &plainFile() {
    static const TempFile file("plain text, no archive");
    return file;
}

// A missing path gives ENOENT, and a path that goes through a regular file gives ENOTDIR. The root
// directory exists but is refused for its type, and the plain file for its content, so those two
// rows carry no errno.
INSTANTIATE_TEST_SUITE_P(
    Rows, PathFailure,
    testing::Values(PathFailureRow{"Missing", "/nonexistent/archive.zip", PYX_E_OPEN_FAILED,
                                   ENOENT},
                    PathFailureRow{"ThroughAFile", std::string(plainFile().path()) + "/a.zip",
                                   PYX_E_OPEN_FAILED, ENOTDIR},
                    PathFailureRow{"Directory", "/", PYX_E_NOT_REGULAR_FILE, 0},
                    PathFailureRow{"NotZip", plainFile().path(), PYX_E_NOT_ZIP, 0}),
    [](const testing::TestParamInfo<PathFailureRow> &info) {
        return std::string(info.param.name);
    });

/* A damaged central header: which entry, and where its header starts. */
struct DamageRow {
    const char *name;
    std::function<void(Zip64Archive &)> damage;
    int code;
    // Index of the damaged entry in directory order, counted from 0; it also picks the expected
    // offset from the layout.
    uint64_t entry;
};

class DirectoryDamage : public testing::TestWithParam<DamageRow> {};

// Four sound entries are described, one is damaged, and the builder's layout then gives the true
// position of its central header. The reported offset must match it with the 7 prefix bytes
// included.
TEST_P(DirectoryDamage, NamesTheEntryAndItsOffset) {
    Zip64Archive archive;
    archive.prefix = "#!stub\n";  // offsets are actual positions in the source
    for (const char *name : {"one", "two", "three", "four"}) {
        archive.entries.push_back(zip64Entry(name, name));
    }
    GetParam().damage(archive);
    const Zip64Built built = buildZip64(archive);
    const TempFile file(built.bytes);
    pyx_error_detail detail = kUnfilled;
    pyx_archive *out = nullptr;
    EXPECT_EQ(pyx_open_path_detail(file.path(), 0, &out, &detail), GetParam().code);
    EXPECT_EQ(detail.code, GetParam().code);
    EXPECT_EQ(detail.system_error, 0);
    EXPECT_EQ(detail.entry, GetParam().entry);
    // Stops a row with a wrong index before it reads past the end of the layout's vector in the
    // next check.
    ASSERT_LT(GetParam().entry, built.layout.centralHeader.size());
    EXPECT_EQ(detail.offset, built.layout.centralHeader[GetParam().entry]);
}

// The damaged indexes are 2, 0, 1 and 3, so a reader that always named the first or last entry
// would fail. The offset row reports the central header that holds the bad value, not the place
// the value points to.
INSTANTIATE_TEST_SUITE_P(
    Rows, DirectoryDamage,
    testing::Values(DamageRow{"ThirdSignature",
                              [](Zip64Archive &a) { a.entries[2].centralSignature = 0x02014b51; },
                              PYX_E_BAD_CENTRAL_HEADER, 2},
                    DamageRow{"FirstSignature",
                              [](Zip64Archive &a) { a.entries[0].centralSignature = 0; },
                              PYX_E_BAD_CENTRAL_HEADER, 0},
                    DamageRow{"SecondExtraFieldCut",
                              [](Zip64Archive &a) {
                                  // The field announces 9 bytes of data and only 2 follow, so it
                                  // runs past the end of the extra area.
                                  a.entries[1].centralExtra = le16(0x1234) + le16(9) + "ab";
                              },
                              PYX_E_BAD_EXTRA_FIELD, 1},
                    DamageRow{"FourthOffsetPastTheDirectory",
                              [](Zip64Archive &a) { a.entries[3].recordedOffset = 0x7fffffff; },
                              PYX_E_BAD_OFFSET, 3}),
    [](const testing::TestParamInfo<DamageRow> &info) { return std::string(info.param.name); });

// A caller may reuse one record across calls, so success has to overwrite what an earlier failure
// left there.
TEST(ErrorDetail, ASoundOpenClearsTheRecord) {
    const TempFile file(twoEntries());
    pyx_error_detail detail = kUnfilled;
    pyx_archive *archive = nullptr;
    ASSERT_EQ(pyx_open_path_detail(file.path(), 0, &archive, &detail), PYX_OK);
    pyx_close(archive);
    EXPECT_EQ(detail.code, PYX_OK);
    EXPECT_EQ(detail.system_error, 0);
    EXPECT_EQ(detail.entry, PYX_NO_ENTRY);
    EXPECT_EQ(detail.offset, PYX_NO_OFFSET);
}

/* A callback source that fails with EIO from `failFrom` on. */
struct FailingSource {
    std::string bytes;
    // The default never fails, because no 64-bit sum can exceed UINT64_MAX.
    uint64_t failFrom = UINT64_MAX;
};

// Works like an ordinary positioned read until a request reaches past failFrom. Since context
// points to the struct, a test can change failFrom while the archive and its readers are open.
int64_t readFailing(void *context, uint64_t offset, void *buffer, std::size_t size) {
    const auto *source = static_cast<const FailingSource *>(context);
    // The end of the request decides, not its start: with failFrom at 100, 10 bytes from offset 90
    // succeed, while 11 bytes from there fail as a whole with nothing copied.
    if (offset + size > source->failFrom) {
        errno = EIO;
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(size, source->bytes.size() - offset);
    std::memcpy(buffer, source->bytes.data() + offset, n);
    return static_cast<int64_t>(n);
}

TEST(ErrorDetail, AFailedSourceReadCarriesItsErrno) {
    // A limit of 0 makes any read of at least one byte fail, so the very first access during the
    // open hits EIO.
    FailingSource failing{twoEntries(), 0};
    // The second member is the close callback; it is null because the struct on the stack needs no
    // release.
    const pyx_source source{readFailing, nullptr, &failing, failing.bytes.size()};
    pyx_error_detail detail = kUnfilled;
    pyx_archive *archive = nullptr;
    EXPECT_EQ(pyx_open_source_detail(&source, 0, &archive, &detail), PYX_E_READ_FAILED);
    EXPECT_EQ(detail.system_error, EIO);
}

TEST(ErrorDetail, AReadersFailureNamesItsEntryErrnoAndData) {
    /* Data too large to come with the reader's open. */
    Zip64Archive built;
    // Random bytes hardly compress, so the deflated data stays near 50000 bytes and much of it is
    // still unread once the reader is open.
    built.entries = {zip64Entry("a.txt", "alpha"), zip64Entry("b.bin", randomBytes(50000), 8)};
    const Zip64Built zip = buildZip64(built);
    FailingSource failing{zip.bytes};
    const pyx_source source{readFailing, nullptr, &failing, failing.bytes.size()};
    pyx_archive *opened = nullptr;
    ASSERT_EQ(pyx_open_source(&source, 0, &opened), PYX_OK);
    ArchivePtr archive(opened);
    pyx_reader *raw = nullptr;
    ASSERT_EQ(pyx_reader_open(archive.get(), 1, 0, &raw), PYX_OK);
    // Declared after the archive and the failing source, so it is destroyed before them and never
    // outlives the bytes it reads.
    ReaderPtr reader(raw);
    pyx_error_detail detail = kUnfilled;
    // Asking a healthy reader is allowed and gives PYX_OK, which shows that the failure found
    // later comes from the read.
    ASSERT_EQ(pyx_reader_error(reader.get(), &detail), PYX_OK);
    EXPECT_EQ(detail.code, PYX_OK);
    // Set only now, because the opens above need the directory, which lies behind the data and
    // would already be out of reach.
    failing.failFrom = zip.layout.data[1] + 100;  // the data fails from here on
    int64_t last = 0;
    readAll(reader.get(), &last);
    EXPECT_EQ(last, PYX_E_READ_FAILED);
    ASSERT_EQ(pyx_reader_error(reader.get(), &detail), PYX_OK);
    EXPECT_EQ(detail.code, PYX_E_READ_FAILED);
    EXPECT_EQ(detail.system_error, EIO);
    EXPECT_EQ(detail.entry, 1u);
    // The offset is where the entry's data begins, not the byte at which the read failed; the
    // limit sits 100 bytes further on.
    EXPECT_EQ(detail.offset, zip.layout.data[1]);
    EXPECT_EQ(pyx_reader_error(nullptr, &detail), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_reader_error(reader.get(), nullptr), PYX_E_INVALID_ARGUMENT);
}

/* A reader's open that fails: the entry, its local header, a read's errno. */
struct ReaderOpenRow {
    const char *name;
    bool badSignature;  // else the source fails (EIO) at the local header
    int code;
    int systemError;
};

class ReaderOpenFailure : public testing::TestWithParam<ReaderOpenRow> {};

TEST_P(ReaderOpenFailure, NamesTheEntryAndItsLocalHeader) {
    const ReaderOpenRow &row = GetParam();
    Zip64Archive built;
    built.entries = {zip64Entry("a.txt", "alpha"), zip64Entry("b.txt", kText, 8)};
    if (row.badSignature) {
        // One above the real local signature. The central header stays sound, so the archive opens
        // and the damage shows only when this entry is read.
        built.entries[1].localSignature = 0x04034b51;
    }
    const Zip64Built zip = buildZip64(built);
    FailingSource failing{zip.bytes};
    const pyx_source source{readFailing, nullptr, &failing, failing.bytes.size()};
    pyx_archive *opened = nullptr;
    ASSERT_EQ(pyx_open_source(&source, 0, &opened), PYX_OK);
    ArchivePtr archive(opened);
    if (!row.badSignature) {
        // Set after the archive is open, since the directory lies beyond this point and its reads
        // would fail too. From here any read that touches the second local header fails.
        failing.failFrom = zip.layout.localHeader[1];
    }
    pyx_error_detail detail = kUnfilled;
    pyx_reader *reader = nullptr;
    EXPECT_EQ(pyx_reader_open_detail(archive.get(), 1, 0, &reader, &detail), row.code);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(detail.code, row.code);
    EXPECT_EQ(detail.system_error, row.systemError);
    EXPECT_EQ(detail.entry, 1u);
    EXPECT_EQ(detail.offset, zip.layout.localHeader[1]);
    // With the source working again, the other entry must open through the same archive: one
    // failed reader leaves the archive usable, and the success clears the reused detail.
    failing.failFrom = UINT64_MAX;
    ASSERT_EQ(pyx_reader_open_detail(archive.get(), 0, 0, &reader, &detail), PYX_OK);
    ReaderPtr sound(reader);
    EXPECT_EQ(detail.code, PYX_OK);
    EXPECT_EQ(detail.entry, PYX_NO_ENTRY);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReaderOpenFailure,
    testing::Values(ReaderOpenRow{"BadLocalSignature", true, PYX_E_BAD_LOCAL_HEADER, 0},
                    ReaderOpenRow{"SourceFails", false, PYX_E_READ_FAILED, EIO}),
    [](const testing::TestParamInfo<ReaderOpenRow> &info) { return std::string(info.param.name); });

/* ---- Names cut as snprintf cuts -------------------------------------------------------- */

struct CutRow {
    const char *name;
    std::string stored;  // flagged UTF-8, so delivered as stored
    // The buffer size passed to the call, terminator included, so at most size - 1 bytes of the
    // name can be kept.
    std::size_t size;
    std::string kept;
};

class NameCut : public testing::TestWithParam<CutRow> {};

TEST_P(NameCut, TerminatesAndNeverSplitsACharacter) {
    const CutRow &row = GetParam();
    Zip64Entry e = zip64Entry(row.stored, "");
    // Bit 11 of the ZIP flags marks the name as UTF-8, which keeps it from being converted from
    // another character set.
    e.flags = 1u << 11;
    Zip64Archive built;
    built.entries = {e};
    const std::string bytes = buildZip64(built).bytes;
    pyx_archive *opened = nullptr;
    ASSERT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &opened), PYX_OK);
    ArchivePtr archive(opened);
    // Four extra bytes of '#' stand behind the size the call is told about, so a write past the
    // limit changes one of them and is reported with its index.
    std::vector<char> buffer(row.size + 4, '#');
    std::size_t length = 0;
    ASSERT_EQ(pyx_get_name_utf8(archive.get(), 0, buffer.data(), row.size, &length), PYX_OK);
    // As with snprintf, the length is that of the whole name even when it was cut, so a caller can
    // tell that the buffer was too small and how large it must be.
    EXPECT_EQ(length, row.stored.size());
    EXPECT_EQ(std::string(buffer.data()), row.kept);
    for (std::size_t i = row.size; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], '#') << "written past the buffer at " << i;
    }
}

// With a, C3, A9, z and size 3 there is room for two bytes, but C3 alone would be half a
// character, so only "a" stays; size 4 lets the pair in. A four-byte character does not fit into
// three bytes and leaves an empty string. Bytes that form no valid sequence count singly, so a,
// FF, FE at size 3 keeps "a" and FF.
INSTANTIATE_TEST_SUITE_P(
    Rows, NameCut,
    testing::Values(CutRow{"OneByteHoldsTheTerminator", "abc", 1, ""},
                    CutRow{"AsciiCutAtSizeLessOne", "abcdef", 4, "abc"},
                    CutRow{"FitsExactlyWithTheTerminator", "abc", 4, "abc"},
                    CutRow{"TwoByteCharacterNotSplit", "a\xC3\xA9z", 3, "a"},
                    CutRow{"TwoByteCharacterWhole", "a\xC3\xA9z", 4, "a\xC3\xA9"},
                    CutRow{"ThreeByteCharacterNotSplitAfterOne", "x\xE2\x82\xACy", 3, "x"},
                    CutRow{"ThreeByteCharacterNotSplitAfterTwo", "x\xE2\x82\xACy", 4, "x"},
                    CutRow{"ThreeByteCharacterWhole", "x\xE2\x82\xACy", 5, "x\xE2\x82\xAC"},
                    CutRow{"FourByteCharacterNotSplit", "\xF0\x9F\x98\x80!", 4, ""},
                    CutRow{"InvalidBytesCountOneByOne", "a\xFF\xFE", 3, "a\xFF"},
                    CutRow{"StrayContinuationBytesKept", "a\xA9\xA9\xA9", 4, "a\xA9\xA9"}),
    [](const testing::TestParamInfo<CutRow> &info) { return std::string(info.param.name); });

/* ---- A reader by name in one call ------------------------------------------------------ */

struct ByNameRow {
    const char *name;
    std::string wanted;
    uint32_t locateFlags;
    uint32_t readerFlags;
    int code;
    // Expected bytes for rows that succeed; not looked at when code is an error.
    std::string data;
};

class ReaderByName : public testing::TestWithParam<ByNameRow> {};

TEST_P(ReaderByName, LocatesAndOpens) {
    const ByNameRow &row = GetParam();
    const std::string bytes = twoEntries();
    pyx_archive *opened = nullptr;
    ASSERT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &opened), PYX_OK);
    ArchivePtr archive(opened);
    // Starts as a non-null pointer, so the null check for failing rows proves that the call
    // cleared it.
    pyx_reader *raw = reinterpret_cast<pyx_reader *>(opened);  // overwritten
    EXPECT_EQ(pyx_reader_open_name(archive.get(), row.wanted.data(), row.wanted.size(),
                                   row.locateFlags, row.readerFlags, &raw),
              row.code);
    // Taking ownership before the code is looked at is fine for failing rows too, since a null
    // pointer is never passed to the closer.
    ReaderPtr reader(raw);
    if (row.code != PYX_OK) {
        EXPECT_EQ(raw, nullptr);
        return;
    }
    int64_t last = 0;
    EXPECT_EQ(readAll(reader.get(), &last), row.data);
    EXPECT_EQ(last, 0);
}

// The raw row compares with a fresh deflateRaw of the same text, so it relies on the archive
// builder compressing with the same result. The same unknown bit is tried once in each flag word,
// because the locate flags and the reader flags are separate arguments and both have to be
// checked.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReaderByName,
    testing::Values(
        ByNameRow{"Stored", "a.txt", 0, 0, PYX_OK, "alpha"},
        ByNameRow{"Deflated", "b.txt", 0, 0, PYX_OK, kText},
        ByNameRow{"RawGivesTheStoredBytes", "b.txt", 0, PYX_READER_RAW, PYX_OK, deflateRaw(kText)},
        ByNameRow{"CaseFolded", "B.TXT", PYX_LOCATE_IGNORE_CASE, 0, PYX_OK, kText},
        ByNameRow{"CaseMatters", "B.TXT", 0, 0, PYX_E_NOT_FOUND, ""},
        ByNameRow{"Missing", "c.txt", 0, 0, PYX_E_NOT_FOUND, ""},
        ByNameRow{"UnknownReaderFlag", "a.txt", 0, 1u << 30, PYX_E_INVALID_ARGUMENT, ""},
        ByNameRow{"UnknownLocateFlag", "a.txt", 1u << 30, 0, PYX_E_INVALID_ARGUMENT, ""}),
    [](const testing::TestParamInfo<ByNameRow> &info) { return std::string(info.param.name); });

// Each call leaves out one pointer: the archive, the out pointer, then the name. The last two use
// a sound archive and valid lengths, so the null is the only reason left to refuse.
TEST(ReaderByName, RefusesNullArguments) {
    pyx_reader *reader = nullptr;
    EXPECT_EQ(pyx_reader_open_name(nullptr, "a", 1, 0, 0, &reader), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(reader, nullptr);
    const std::string bytes = twoEntries();
    pyx_archive *opened = nullptr;
    ASSERT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &opened), PYX_OK);
    ArchivePtr archive(opened);
    EXPECT_EQ(pyx_reader_open_name(archive.get(), "a.txt", 5, 0, 0, nullptr),
              PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_reader_open_name(archive.get(), nullptr, 5, 0, 0, &reader),
              PYX_E_INVALID_ARGUMENT);
}

/* ---- The version ----------------------------------------------------------------------- */

TEST(Version, TheLinkedLibraryAgreesWithTheHeader) {
    // The macros were fixed when this test was compiled, while the functions answer from the
    // library it is linked with; a header and library from different builds would differ here.
    EXPECT_STREQ(pyx_version(), PYX_VERSION_STRING);
    EXPECT_EQ(pyx_version_number(), static_cast<uint32_t>(PYX_VERSION_NUMBER));
    char joined[64];
    // The number packs the version as major * 10000 + minor * 100 + patch, so 10203 reads as
    // 1.2.3. This works only while minor and patch stay below 100.
    std::snprintf(joined, sizeof joined, "%d.%d.%d", PYX_VERSION_NUMBER / 10000,
                  PYX_VERSION_NUMBER / 100 % 100, PYX_VERSION_NUMBER % 100);
    EXPECT_STREQ(joined, PYX_VERSION_STRING);
}

}  // namespace
