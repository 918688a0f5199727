// test_wrapper_contract.cpp -- what pyx.hpp promises beside reading: reader
// flags that a bool cannot pass for, error_code overloads that never throw,
// source failures that carry their errno, modified() for every NTFS time,
// memory handed over, a reader opened by name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "pyx.hpp"
#include "support/fixture.h"
#include "support/zip64.h"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

using namespace pyxtest;

// Checks the promises of pyx.hpp at compile time, through static_asserts on overloads and
// noexcept, and at run time, against archives built in memory. Most tests build bytes with
// buildZip64, open them through the wrapper and compare what a reader, an error or an entry
// reports with the input. Error paths are tried through the error_code overloads and through
// exceptions. twoEntries, readAll and kText are shared by the flag, memory and by-name tests, so
// changing them changes what those tests expect.
const std::string kText = sampleText(30000);

// b.txt must stay at index 1 and deflated (method 8): the flag tests open it by that index and
// expect raw output that differs from the text.
std::string twoEntries() {
    Zip64Archive archive;
    archive.entries = {zip64Entry("a.txt", "alpha"), zip64Entry("b.txt", kText, 8)};
    return buildZip64(archive).bytes;
}

// Collects whatever sizes read returns until it returns 0. With full reads, the 30000 bytes of
// kText take seven of 4096 (28672) and one of 1328.
std::string readAll(pyx::Reader &reader) {
    std::string out;
    char buffer[4096];
    for (std::size_t got; (got = reader.read(buffer, sizeof buffer)) != 0;) {
        out.append(buffer, got);
    }
    return out;
}

// ---- Reader flags, never a bool ------------------------------------------------------

template <typename A, typename = void>
struct OpensWith : std::false_type {};
// Chosen only when open(index, A) is well formed; otherwise the primary template answers false.
// std::declval<int>() is not a constant, so the int case tests the type and not just a literal 0.
template <typename A>
struct OpensWith<A, std::void_t<decltype(std::declval<const pyx::Archive &>().open(
                        std::uint64_t{0}, std::declval<A>()))>> : std::true_type {};

static_assert(OpensWith<decltype(PYX_READER_THREADS)>::value);
static_assert(OpensWith<int>::value, "open(i, 0) is the default reader");
// bool converts to integer types implicitly, so this holds only while the wrapper rejects it
// explicitly.
static_assert(!OpensWith<bool>::value, "a bool must not pass for a flag");

TEST(WrapperFlags, ThreadsFlagOpensADecodingReader) {
    const std::string bytes = twoEntries();
    const pyx::Archive zip = pyx::Archive::from_memory(bytes.data(), bytes.size());
    pyx::Reader threaded = zip.open(1, PYX_READER_THREADS);
    EXPECT_EQ(readAll(threaded), kText);
    // Raw output is the stored deflate stream, so the comparison needs zip64Entry to compress
    // exactly as deflateRaw does at its default level.
    pyx::Reader raw = zip.open(1, PYX_READER_RAW);
    EXPECT_EQ(readAll(raw), deflateRaw(kText));
    std::error_code ec;
    pyx::Reader flagged = zip.open(1, PYX_READER_THREADS, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(readAll(flagged), kText);
    // The flags may stand before or after the error_code; here they come after. An unknown bit
    // must be reported, not ignored, and leave an empty reader.
    pyx::Reader unknown = zip.open(1, ec, 1u << 30);
    EXPECT_EQ(ec, pyx::errc::invalid_argument);
    EXPECT_FALSE(unknown);
}

// ---- error_code overloads never throw ---------------------------------------------------

[[maybe_unused]] void errorCodeOverloadsAreNoexcept() {
    // Nothing here runs: noexcept does not evaluate its operand, so no archive is opened and
    // std::move leaves bytes alone. The locals only give the expressions the right types.
    std::error_code ec;
    const pyx::Archive archive;
    pyx::Reader reader;
    char buffer[16];
    const std::string path = "a.zip";
    std::string bytes;
    const auto readNothing = [](std::uint64_t, void *, std::size_t) -> std::int64_t { return 0; };
    // noexcept also covers argument conversions. A parameter that needed a std::string built from
    // the literal could throw, and would fail this line.
    static_assert(noexcept(pyx::Archive::open_path("a.zip", ec)), "a literal path");
    static_assert(noexcept(pyx::Archive::open_path(path, ec)));
    static_assert(noexcept(pyx::Archive::open_fd(0, ec)));
    static_assert(noexcept(pyx::Archive::open_memory(buffer, 0, ec)));
    static_assert(noexcept(pyx::Archive::open_memory(std::move(bytes), ec)));
    static_assert(noexcept(pyx::Archive::open_source(readNothing, 0, ec)));
    static_assert(noexcept(archive.entry(0, ec)));
    static_assert(noexcept(archive.find("a", pyx::Case::Exact, ec)));
    static_assert(noexcept(archive.open(0, ec)));
    static_assert(noexcept(archive.open(0, PYX_READER_RAW, ec)));
    static_assert(noexcept(archive.open("a.txt", ec)));
    static_assert(noexcept(reader.read(buffer, sizeof buffer, ec)));
    static_assert(noexcept(reader.seek(0, ec)));
    static_assert(noexcept(reader.close(ec)));
}

// ---- Source failures carry their errno ---------------------------------------------------

struct ErrnoRow {
    const char *name;
    std::string path;
    // The enumerators of std::errc have the values of the errno macros, which lets the test cast
    // this to the expected system_error.
    std::errc condition;
};

// The parameterised tests run as Rows/WrapperErrno and the plain TESTs below as WrapperErrno, so a
// filter of WrapperErrno.* selects only the latter.
class WrapperErrno : public testing::TestWithParam<ErrnoRow> {};

const TempFile &plainFile() {
    // Built on first use and kept until the program exits, so its path is valid both for the
    // parameter rows and for the tests that open it.
    static const TempFile file("plain text, no archive");
    return file;
}

TEST_P(WrapperErrno, OpenFailureComparesEqualToItsErrno) {
    const ErrnoRow &row = GetParam();
    std::error_code code;
    const pyx::Archive zip = pyx::Archive::open_path(row.path, code);
    EXPECT_FALSE(zip);
    // std::errc becomes an error_condition, so == asks the categories instead of matching raw
    // values. That is how a code can equal an errno condition while its category remains pyx's.
    EXPECT_EQ(code, row.condition);
    EXPECT_EQ(code, pyx::errc::open_failed);
    EXPECT_EQ(&code.category(), &pyx::category());
    try {
        pyx::Archive thrown(row.path);
        FAIL() << "no exception";
    } catch (const pyx::Error &error) {
        EXPECT_EQ(error.code(), row.condition);
        EXPECT_EQ(error.value(), PYX_E_OPEN_FAILED);
        EXPECT_EQ(error.detail().system_error, static_cast<int>(row.condition));
    }
}

// The second row uses a regular file as a directory, which path lookup refuses with ENOTDIR, so
// two different errno values must come through. Row names become test name suffixes and must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Rows, WrapperErrno,
    testing::Values(ErrnoRow{"Missing", "/nonexistent/archive.zip",
                             std::errc::no_such_file_or_directory},
                    ErrnoRow{"ThroughAFile", std::string(plainFile().path()) + "/a.zip",
                             std::errc::not_a_directory}),
    [](const testing::TestParamInfo<ErrnoRow> &info) { return std::string(info.param.name); });

TEST(WrapperErrno, LibraryCodesStayInTheirOwnCategory) {
    std::error_code code;
    // This file opens and reads without trouble but holds no archive, so the code must match no
    // errno condition and keep the library's own value.
    pyx::Archive::open_path(plainFile().path(), code);
    EXPECT_EQ(code, pyx::errc::not_zip);
    EXPECT_EQ(code.value(), PYX_E_NOT_ZIP);
    EXPECT_NE(code, std::errc::no_such_file_or_directory);
    EXPECT_NE(code, pyx::errc::open_failed);
}

TEST(WrapperErrno, AFailedReadComparesEqualToItsErrno) {
    // Random bytes hardly shrink under deflate, so plenty of entry data is still to be fetched
    // once the source starts failing.
    const std::string bytes = buildZip64([] {
                                  Zip64Archive a;
                                  a.entries = {zip64Entry("big.bin", randomBytes(60000), 8)};
                                  return a;
                              }())
                                  .bytes;
    // Captured by reference and switched on only after the archive and the reader are open, so the
    // failure hits the reads and not the opening.
    bool failing = false;
    const pyx::Archive zip = pyx::Archive::from_source(
        [&](std::uint64_t offset, void *out, std::size_t size) -> std::int64_t {
            if (failing) {
                // errno must be set before the -1 is returned, since it is the value the wrapper
                // is expected to carry to the caller.
                errno = EIO;
                return -1;
            }
            // A request that crosses the end gets a short count: with 100 bytes, offset 90 and
            // size 20 give 10.
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - offset);
            std::memcpy(out, bytes.data() + offset, n);
            return static_cast<std::int64_t>(n);
        },
        bytes.size());
    pyx::Reader r = zip.open(0);
    failing = true;
    std::error_code code;
    char chunk[4096];
    // A return of 0 may mean the end or a failure, so the code is checked after the loop to tell
    // which.
    while (r.read(chunk, sizeof chunk, code) != 0 && !code) {
    }
    EXPECT_EQ(code, std::errc::io_error);
    EXPECT_EQ(code, pyx::errc::read_failed);
    EXPECT_EQ(r.error_detail().system_error, EIO);
    // Closing overwrites code, so the next check proves that close reports the read failure again.
    r.close(code);
    EXPECT_EQ(code, std::errc::io_error);
    // A reader's open that cannot read the local header, likewise.
    const pyx::Reader none = zip.open(0, code);
    EXPECT_FALSE(none);
    EXPECT_EQ(code, std::errc::io_error);
    EXPECT_EQ(code, pyx::errc::read_failed);
}

TEST(WrapperErrno, ADamagedCentralHeaderSaysWhichEntry) {
    Zip64Archive a;
    for (const char *name : {"one", "two", "three"}) {
        a.entries.push_back(zip64Entry(name, name));
    }
    // Only the third header is damaged, so the error must name entry 2, counted from 0, and that
    // header's position in the built bytes.
    a.entries[2].centralSignature = 0;
    const Zip64Built built = buildZip64(a);
    try {
        pyx::Archive::from_memory(built.bytes.data(), built.bytes.size());
        FAIL() << "no exception";
    } catch (const pyx::Error &error) {
        EXPECT_EQ(error.code(), pyx::errc::bad_central_header);
        EXPECT_EQ(error.detail().entry, 2u);
        EXPECT_EQ(error.detail().offset, built.layout.centralHeader[2]);
    }
}

// ---- modified() for every NTFS time -----------------------------------------------------

// An NTFS field (0x000a) with the given modification time, in 100 ns units
// since 1601.
std::string ntfsTime(std::uint64_t units) {
    // The body is 4 + 2 + 2 + 24 = 32 bytes. The size 24 counts only the three 8-byte times, of
    // which the last two stay zero.
    return extraField(0x000A, le32(0) + le16(1) + le16(24) + le64(units) + le64(0) + le64(0));
}

constexpr std::uint64_t kUnitsPerSecond = 10000000;
// Seconds between the two epochs: 134774 days of 86400 seconds.
constexpr std::uint64_t k1601To1970 = 11644473600;

struct TimeRow {
    const char *name;
    std::uint64_t units;
    int clamp;  // -1: the clock's min(), 1: its max(), 0: exact
};

class WrapperModified : public testing::TestWithParam<TimeRow> {};

// The clamped rows assume a system_clock counting nanoseconds in 64 bits, which spans about 1677
// to 2262. A coarser clock could hold those times exactly and would need other rows.
TEST_P(WrapperModified, NeverOverflows) {
    Zip64Entry e = zip64Entry("t", "");
    e.centralExtra = ntfsTime(GetParam().units);
    Zip64Archive a;
    a.entries = {e};
    const std::string bytes = buildZip64(a).bytes;
    const pyx::Archive zip = pyx::Archive::from_memory(bytes.data(), bytes.size());
    const pyx::Entry entry = zip[0];
    // DOS times carry no zone, so this shows that the NTFS field was used before its value is
    // compared.
    ASSERT_TRUE(entry.time_is_utc());
    using clock = std::chrono::system_clock;
    const clock::time_point t = entry.modified();
    if (GetParam().clamp < 0) {
        EXPECT_EQ(t, clock::time_point::min());
    } else if (GetParam().clamp > 0) {
        EXPECT_EQ(t, clock::time_point::max());
    } else {
        const auto since = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
        EXPECT_EQ(since.count(), entry.raw().mtime);
    }
}

// Year2023 becomes 13344473600 seconds after 1601, or 133444736000000000 units, and must come back
// as 1700000000.
INSTANTIATE_TEST_SUITE_P(
    Rows, WrapperModified,
    testing::Values(TimeRow{"Year2023", (1700000000 + k1601To1970) * kUnitsPerSecond, 0},
                    TimeRow{"Year1650", (k1601To1970 - 10000000000u) * kUnitsPerSecond, -1},
                    TimeRow{"Year1601", 1, -1},
                    TimeRow{"Year3000", (32503680000u + k1601To1970) * kUnitsPerSecond, 1},
                    TimeRow{"LatestNtfsTime", UINT64_MAX, 1}),
    [](const testing::TestParamInfo<TimeRow> &info) { return std::string(info.param.name); });

// ---- Memory handed over, a reader by name ------------------------------------------------

TEST(WrapperMemory, HandedOverBytesOutliveTheArchiveForItsReaders) {
    pyx::Reader r;
    {
        // The temporary string is moved in and the archive dies with this block, so the reader
        // alone must keep the bytes alive.
        pyx::Archive zip = pyx::Archive::from_memory(twoEntries());
        r = zip.open("b.txt");
    }
    EXPECT_EQ(readAll(r), kText);
    std::error_code code;
    r.close(code);
    EXPECT_FALSE(code);
}

TEST(WrapperByName, OpensTheNamedEntry) {
    const pyx::Archive zip = pyx::Archive::from_memory(twoEntries());
    pyx::Reader a = zip.open("a.txt");
    EXPECT_EQ(readAll(a), "alpha");
    // The stored name is b.txt, so only the folding comparison can find it.
    pyx::Reader folded = zip.open("B.TXT", 0, pyx::Case::Fold);
    EXPECT_EQ(readAll(folded), kText);
    std::error_code code;
    pyx::Reader none = zip.open("c.txt", code);
    EXPECT_EQ(code, pyx::errc::not_found);
    EXPECT_FALSE(none);
    EXPECT_THROW(zip.open(std::string("c.txt")), pyx::Error);
}

}  // namespace
