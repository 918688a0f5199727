// test_wrapper.cpp -- pyx.hpp, the C++ layer: ownership of the handle, the
// walk and its values, find, the entry reader's borrow and CRC verdict, and
// errors as pyx::Error with the C code.  The C behaviour underneath is
// tested elsewhere; these tests check what the layer adds or might lose.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "pyx.hpp"
#include "support/fixture.h"

namespace {

using pyxtest::ArchiveFile;

// Runs f and returns the code of the pyx::Error it throws (0 when none).
template <typename F>
int codeOf(F &&f) {
    // Only pyx::Error is caught here. Any other exception passes through to gtest and fails the
    // test, so a wrong exception type is never mistaken for a code.
    try {
        f();
    } catch (const pyx::Error &error) {
        return error.code();
    }
    return 0;
}

// The tests address these entries by position, so their order matters: 0 is a deflated file with
// an extra field and a comment, 1 a directory, 2 a file with a non-ASCII name. New entries belong
// at the end, and the checks that expect a count of 3 must then change too.
pyxtest::Archive threeEntries() {
    pyxtest::Archive a;
    a.entries.push_back(pyxtest::entry("README.txt", "read me\n", 8));
    // The explicit length is needed because the bytes contain NULs: built from the bare literal,
    // the string would end after three bytes instead of nine.
    a.entries.back().centralExtra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
    a.entries.back().comment = "the entry comment";
    a.entries.push_back(pyxtest::entry("dir/", ""));
    // The Unix mode sits in the upper 16 bits of the external attributes: 0040755 is 0x41ED, which
    // becomes 0x41ED0000. unix_mode() has to give the same octal value back.
    a.entries.back().externalAttributes = 0040755u << 16;
    // C3 AF is the UTF-8 form of one accented letter, and the escape ends there because 'v' is no
    // hex digit. The content starts with a NUL, so it too needs its length spelled out.
    a.entries.push_back(pyxtest::entry("na\xC3\xAFve.bin", std::string("\0\1\2", 3)));
    // Bit 11 of the general purpose flags says that the name is UTF-8. The other two entries leave
    // it alone, and the walk test expects utf8() to be false for the first.
    a.entries.back().flags = 0x800;
    a.entries.back().versionMadeBy = 0x0014;  // MS-DOS: no Unix mode
    a.end.comment = "archive comment";
    return a;
}

// These are checked while compiling. A copied Archive would mean two owners closing one handle,
// and a copied reader two owners of one open entry.
static_assert(!std::is_copy_constructible_v<pyx::Archive>, "Archive owns its handle");
static_assert(std::is_nothrow_move_constructible_v<pyx::Archive>, "Archive moves");
static_assert(!std::is_copy_constructible_v<pyx::EntryReader>, "a reader is one open entry");

TEST(Wrapper, OpenFailureThrowsErrorWithItsCode) {
    const int code = codeOf([] { pyx::Archive zip("/nonexistent/archive.zip"); });
    EXPECT_EQ(code, pyx::kOpenFailed);
    try {
        // The handler names the standard base class, so this also shows that a caller who knows
        // only std::runtime_error still gets the library's text from what().
        pyx::Archive zip("/nonexistent/archive.zip");
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), pyx::describe(pyx::kOpenFailed));
    }
}

TEST(Wrapper, EveryCodeHasItsOwnWords) {
    const std::vector<int> codes = {PYX_RESULT_OK,
                                    PYX_RESULT_STREAM_ERROR,
                                    PYX_RESULT_END_OF_LIST,
                                    PYX_RESULT_BAD_PARAMETER,
                                    PYX_RESULT_BAD_ARCHIVE,
                                    PYX_RESULT_NO_MEMORY,
                                    PYX_RESULT_CRC_MISMATCH,
                                    -2,
                                    -3,
                                    -4,
                                    -5,
                                    -6,
                                    pyx::kOpenFailed};
    std::vector<std::string> words;
    for (const int code : codes) {
        const std::string text = pyx::describe(code);
        EXPECT_NE(text, "unknown result code") << code;
        // words holds the texts of the codes already visited, so a count of 1 means that two codes
        // share a description. A code added to the list needs a text of its own to pass.
        EXPECT_EQ(std::count(words.begin(), words.end(), text), 0) << code << ": " << text;
        words.push_back(text);
        EXPECT_EQ(pyx::Error(code).what(), text);
    }
    // This pins the fallback text. Without it, a reworded fallback would let the check against
    // "unknown result code" in the loop pass for codes that have no text.
    EXPECT_STREQ(pyx::describe(-101), "unknown result code");
}

TEST(Wrapper, WalkYieldsEveryEntryWithItsRecord) {
    const ArchiveFile file(threeEntries());
    pyx::Archive zip(file.path());
    EXPECT_EQ(zip.entry_count(), 3u);
    EXPECT_EQ(zip.comment(), "archive comment");

    std::vector<pyx::Entry> seen;
    // Each entry is copied out, because the checks below look at all three after the walk has
    // ended.
    for (const pyx::Entry &entry : zip) {
        seen.push_back(entry);
    }
    ASSERT_EQ(seen.size(), 3u);
    const pyx::Entry &readme = seen[0];
    EXPECT_EQ(readme.name, "README.txt");
    EXPECT_EQ(readme.comment, "the entry comment");
    EXPECT_EQ(readme.extra,
              (std::vector<unsigned char>{0x55, 0x54, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(readme.method, 8u);
    EXPECT_EQ(readme.uncompressed_size, 8u);
    // The expected size and CRC are computed from the same text by the fixture's helpers, so they
    // need no change when the compressor's output does.
    EXPECT_EQ(readme.compressed_size, pyxtest::deflateRaw("read me\n").size());
    EXPECT_EQ(readme.crc, pyxtest::crc32Of("read me\n"));
    EXPECT_EQ(readme.unix_mode(), 0100644u);
    EXPECT_FALSE(readme.is_directory());
    EXPECT_FALSE(readme.utf8());
    // The fixture's time: 2025-04-14 13:17:30.
    EXPECT_EQ(readme.modified.year, 2025);
    EXPECT_EQ(readme.modified.month, 4);
    EXPECT_EQ(readme.modified.day, 14);
    EXPECT_EQ(readme.modified.hour, 13);
    EXPECT_EQ(readme.modified.minute, 17);
    EXPECT_EQ(readme.modified.second, 30);
    // as_utc() reads the fields as UTC, whatever the machine's time zone. 2025-04-14 is 1744588800
    // at midnight, and 13:17:30 adds 47850 seconds, which makes 1744636650.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(readme.modified.as_utc()), 1744636650);

    EXPECT_TRUE(seen[1].is_directory());
    EXPECT_EQ(seen[1].unix_mode(), 0040755u);
    EXPECT_EQ(seen[2].name, std::string("na\xC3\xAFve.bin"));
    EXPECT_TRUE(seen[2].utf8());
    // The external attributes hold a Unix mode only if the entry was made on Unix. The high byte
    // of versionMadeBy is 0 here, so the answer is 0 and not whatever the upper bits contain.
    EXPECT_EQ(seen[2].unix_mode(), 0u);

    // A second walk starts afresh.
    std::size_t again = 0;
    for (const pyx::Entry &entry : zip) {
        (void)entry;
        ++again;
    }
    EXPECT_EQ(again, 3u);
}

TEST(Wrapper, EmptyArchiveHasNoEntries) {
    const ArchiveFile file(pyxtest::Archive{});
    pyx::Archive zip(file.path());
    EXPECT_EQ(zip.entry_count(), 0u);
    // With nothing to yield, begin() must already equal end(), so a range-for over an empty
    // archive runs no pass and throws nothing.
    EXPECT_EQ(zip.begin(), zip.end());
    EXPECT_EQ(zip.comment(), "");
}

// With a recorded count of 0 nothing else marks the directory's end: the walk
// stops at the first header that does not decode instead of throwing.
TEST(Wrapper, ZeroEntryCountWalksToTheEndOfTheDirectory) {
    pyxtest::Archive a = threeEntries();
    // Both counts are cleared while the three headers stay in the directory, so the walk must find
    // them without help from the end record.
    a.end.entriesOnDisk = 0;
    a.end.entriesTotal = 0;
    const ArchiveFile file(a);
    pyx::Archive zip(file.path());
    std::vector<std::string> names;
    for (const pyx::Entry &entry : zip) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names.size(), 3u);
}

TEST(Wrapper, DamagedDirectoryThrowsDuringTheWalk) {
    pyxtest::Archive a = threeEntries();
    // A central header starts with 0x02014B50, so this is off by one in its lowest byte. The
    // recorded count is still 3, which makes the bad header an error here and not the end of the
    // list.
    a.entries[1].central.signature = 0x02014B51;
    const ArchiveFile file(a);
    // Opening stands outside codeOf and must succeed: the damage shows only when the walk steps to
    // the second entry, after README.txt has been delivered.
    pyx::Archive zip(file.path());
    std::vector<std::string> names;
    const int code = codeOf([&] {
        for (const pyx::Entry &entry : zip) {
            names.push_back(entry.name);
        }
    });
    EXPECT_EQ(code, PYX_RESULT_BAD_ARCHIVE);
    EXPECT_EQ(names, std::vector<std::string>{"README.txt"});
}

TEST(Wrapper, FindHonoursCaseAndRefusesLongNames) {
    const ArchiveFile file(threeEntries());
    pyx::Archive zip(file.path());
    // Without a second argument the search ignores case, and the Entry it returns carries the name
    // as stored, not as asked for.
    const std::optional<pyx::Entry> found = zip.find("readme.TXT");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "README.txt");
    EXPECT_EQ(zip.read_current(), "read me\n");  // find makes the entry current
    EXPECT_FALSE(zip.find("readme.TXT", pyx::Case::Sensitive).has_value());
    EXPECT_TRUE(zip.find("README.txt", pyx::Case::Sensitive).has_value());
    EXPECT_FALSE(zip.find("missing").has_value());
    // A name of 256 characters is a bad parameter and throws, whereas a name that is merely absent
    // gives an empty optional.
    EXPECT_EQ(codeOf([&] { zip.find(std::string(256, 'a')); }), PYX_RESULT_BAD_PARAMETER);
}

TEST(Wrapper, ReadCurrentGivesTheBytesOrThrowsOnCrcMismatch) {
    pyxtest::Archive a = threeEntries();
    // The central and local CRC are changed alike, so the two headers agree with each other and
    // only the data contradicts them.
    a.entries[2].central.crc = 0xDEADBEEF;
    a.entries[2].local.crc = 0xDEADBEEF;
    const ArchiveFile file(a);
    pyx::Archive zip(file.path());
    ASSERT_TRUE(zip.find("README.txt"));
    EXPECT_EQ(zip.read_current(), "read me\n");
    ASSERT_TRUE(zip.find("na\xC3\xAFve.bin"));
    EXPECT_EQ(codeOf([&] { zip.read_current(); }), PYX_RESULT_CRC_MISMATCH);
}

TEST(Wrapper, ReaderStreamsAndReportsTheVerdictFromClose) {
    pyxtest::Archive a;
    const std::string text = pyxtest::sampleText(50000);
    a.entries.push_back(pyxtest::entry("big.txt", text, 8));
    a.entries.back().localExtra = "LOCALX";
    const ArchiveFile file(a);
    pyx::Archive zip(file.path());
    // No find() comes first: a newly opened archive already has its first entry as the current
    // one.
    pyx::EntryReader reader = zip.open_current();
    EXPECT_TRUE(reader.is_open());
    EXPECT_EQ(reader.local_extra(), (std::vector<unsigned char>{'L', 'O', 'C', 'A', 'L', 'X'}));
    std::string got;
    char buffer[1000];
    // A return of 0 ends the loop. The text is 50 times the buffer's size, so it has to be pieced
    // together from many reads.
    while (const std::size_t n = reader.read(buffer, sizeof buffer)) {
        got.append(buffer, n);
    }
    EXPECT_EQ(got, text);
    EXPECT_TRUE(reader.eof());
    EXPECT_EQ(reader.tell(), 50000u);
    reader.close();
    EXPECT_FALSE(reader.is_open());
    // A closed reader throws instead of returning 0, so a late read can't be taken for the end of
    // the data.
    EXPECT_EQ(codeOf([&] { reader.read(buffer, 1); }), PYX_RESULT_BAD_PARAMETER);
}

TEST(Wrapper, ReaderThrowsOnDamagedData) {
    pyxtest::Archive a;
    a.entries.push_back(pyxtest::entry("bad.txt", "content", 8));
    // The data is replaced after entry() has filled in the headers, so they still describe
    // "content". The low three bits of 0xff announce a deflate block of the reserved type 3, which
    // the inflater rejects on the first read, while opening still succeeds.
    a.entries.back().data = std::string("\xff\xff\xff", 3);
    const ArchiveFile file(a);
    pyx::Archive zip(file.path());
    pyx::EntryReader reader = zip.open_current();
    char buffer[64];
    EXPECT_EQ(codeOf([&] { reader.read(buffer, sizeof buffer); }), -3);  // Z_DATA_ERROR
}

TEST(Wrapper, UnsupportedMethodIsRefusedWhenOpened) {
    pyxtest::Archive a;
    a.entries.push_back(pyxtest::entry("x.bz2", "not really bzip2", 12));
    const ArchiveFile file(a);
    pyx::Archive zip(file.path());
    // The refusal comes from open_current() itself, so a caller never holds a reader for a method
    // that can't be decoded.
    EXPECT_EQ(codeOf([&] { zip.open_current(); }), PYX_RESULT_BAD_ARCHIVE);
}

// One entry is open per archive: a second open closes the first reader, whose
// destructor must then leave the second one alone.
TEST(Wrapper, OpeningAnotherEntryClosesTheFirstReader) {
    const ArchiveFile file(threeEntries());
    pyx::Archive zip(file.path());
    ASSERT_TRUE(zip.find("README.txt"));
    // The optional lets the test destroy the first reader by hand while the second is still open.
    std::optional<pyx::EntryReader> first(zip.open_current());
    ASSERT_TRUE(zip.find("na\xC3\xAFve.bin"));
    pyx::EntryReader second = zip.open_current();
    EXPECT_FALSE(first->is_open());
    char buffer[16];
    EXPECT_EQ(codeOf([&] { first->read(buffer, sizeof buffer); }), PYX_RESULT_BAD_PARAMETER);
    first.reset();  // must not close `second`
    EXPECT_TRUE(second.is_open());
    // Reading all three bytes proves that the entry is really still open below, not just that the
    // second reader believes so.
    EXPECT_EQ(second.read(buffer, sizeof buffer), 3u);
    second.close();
}

TEST(Wrapper, MovesTransferOwnershipAndReadersFollow) {
    const ArchiveFile file(threeEntries());
    pyx::Archive zip(file.path());
    pyx::EntryReader reader = zip.open_current();

    // The reader was opened through zip and must go on working after the handle has moved to
    // another Archive object, as the read through `taken` shows.
    pyx::Archive moved(std::move(zip));
    EXPECT_FALSE(zip);  // NOLINT(bugprone-use-after-move): a moved-from Archive owns nothing
    EXPECT_EQ(zip.get(), nullptr);
    ASSERT_TRUE(moved);
    pyx::EntryReader taken(std::move(reader));
    EXPECT_FALSE(reader.is_open());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(taken.is_open());
    char buffer[64];
    EXPECT_EQ(taken.read(buffer, sizeof buffer), 8u);
    taken.close();

    // A default-constructed Archive owns nothing and tests false, but it can receive a handle by
    // move assignment.
    pyx::Archive assigned;
    EXPECT_FALSE(assigned);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.entry_count(), 3u);
}

TEST(Wrapper, ClosingTheArchiveClosesItsReader) {
    const ArchiveFile file(threeEntries());
    pyx::Archive zip(file.path());
    pyx::EntryReader reader = zip.open_current();
    zip.close();
    EXPECT_FALSE(zip);
    EXPECT_FALSE(reader.is_open());
    // Even a plain query such as eof() throws once the archive is closed. The reader is destroyed
    // after zip.close(), so its destructor must cope with a handle that is gone.
    EXPECT_EQ(codeOf([&] { reader.eof(); }), PYX_RESULT_BAD_PARAMETER);
}

struct DateRow {
    const char *name;
    pyxDateTime in;
    bool valid;
};

// Rows print as their names (gtest would dump their bytes, padding included).
void PrintTo(const DateRow &row, std::ostream *os) { *os << row.name; }

class WrapperDate : public ::testing::TestWithParam<DateRow> {};

// The raw month counts from 0 and DateTime's from 1. A stored month of 0 therefore arrives as
// 0xFFFFFFFF, one below zero in unsigned arithmetic, and must be invalid, as must 12, the
// thirteenth month. 2100 divides by 100 but not by 400, so it has no 29 February.
TEST_P(WrapperDate, ValidOnlyForARealDateAndTime) {
    EXPECT_EQ(pyx::DateTime::from(GetParam().in).valid(), GetParam().valid);
}

// pyxDateTime fields: second, minute, hour, day, month (0 = January), year.
INSTANTIATE_TEST_SUITE_P(
    Rows, WrapperDate,
    ::testing::Values(DateRow{"Ordinary", {30, 17, 13, 14, 3, 2025}, true},
                      DateRow{"LeapDay", {0, 0, 0, 29, 1, 2024}, true},
                      DateRow{"LeapDayOfACommonYear", {0, 0, 0, 29, 1, 2023}, false},
                      DateRow{"CenturyNotLeap", {0, 0, 0, 29, 1, 2100}, false},
                      DateRow{"MonthFieldZero", {0, 0, 0, 1, 0xFFFFFFFFu, 1980}, false},
                      DateRow{"MonthThirteen", {0, 0, 0, 1, 12, 1980}, false},
                      DateRow{"DayZero", {0, 0, 0, 0, 0, 1980}, false},
                      DateRow{"April31", {0, 0, 0, 31, 3, 1999}, false},
                      DateRow{"Hour24", {0, 0, 24, 1, 0, 1980}, false},
                      DateRow{"Minute60", {0, 60, 0, 1, 0, 1980}, false},
                      DateRow{"Second60", {60, 0, 0, 1, 0, 1980}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// These are the two ends of the DOS range: the year is 1980 plus at most 127, and seconds are
// stored in steps of two, hence 58. The later value, 4354819198, is above 2^32, so a conversion
// through 32 bits would fail here.
TEST(Wrapper, DosTimeAsUtc) {
    const pyx::DateTime first = pyx::DateTime::from({0, 0, 0, 1, 0, 1980});
    EXPECT_EQ(std::chrono::system_clock::to_time_t(first.as_utc()), 315532800);
    const pyx::DateTime last = pyx::DateTime::from({58, 59, 23, 31, 11, 2107});
    EXPECT_EQ(std::chrono::system_clock::to_time_t(last.as_utc()), 4354819198);
}

}  // namespace
