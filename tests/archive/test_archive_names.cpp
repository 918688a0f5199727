/* test_archive_names.cpp -- names in the archive interface (pyx_archive.h):
 * finding an entry by name, the name index built once under many threads, and
 * names as UTF-8. */
#include "archive_api.h"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

using namespace apitest;

/* ---- Names ----------------------------------------------------------------------------- */

struct LocateRow {
    // Becomes the last part of the test's name, so within the suite it must be unique and made of
    // letters, digits and underscores, as googletest demands.
    const char *name;
    // A std::string and not a C string, because a query may hold a zero byte; its size() is what
    // reaches pyx_locate.
    std::string query;
    uint32_t flags;
    int result;
    // Compared only when result is PYX_OK; the rows that expect an error carry a filler 0.
    uint64_t index;
};

class Names : public testing::TestWithParam<LocateRow> {};

// Every row asks the same six-entry archive. Entries 0, 1 and 2 differ only in case or not at all,
// so the index that comes back tells which of them won.
TEST_P(Names, LocateFindsTheFirstInDirectoryOrder) {
    // The length must be spelled out: built from the pointer alone, the string would stop at the
    // zero byte and equal entry 4, "nul".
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
    // No entry has index 99, so a call that returns PYX_OK without writing the index fails the
    // check below.
    uint64_t index = 99;
    EXPECT_EQ(pyx_locate(archive.get(), row.query.data(), row.query.size(), row.flags, &index),
              row.result);
    if (row.result == PYX_OK) {
        EXPECT_EQ(index, row.index);
    }
}

// With case ignored, entries 0, 1 and 2 are all the same name, so "dir/readme.txt" gives 0 where
// the exact search gives 1. UnknownFlag asks for a name that exists, so its error can come only
// from the flag.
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

// No lookup comes before the threads start, so their first calls can meet while the index is still
// unbuilt. Exact and case-ignoring lookups are mixed to put both ways of searching under the same
// contention.
TEST(NamesIndex, BuiltOnceWhenManyThreadsLookUpAtOnce) {
    std::vector<Zip64Entry> entries;
    for (int i = 0; i < 2000; ++i) {
        entries.push_back(zip64Entry("file" + std::to_string(i), ""));
    }
    MemoryArchive archive = openBytes(build(withEntries(std::move(entries))));
    ASSERT_TRUE(archive);
    // The threads only count their wrong answers; the one check after the joins reports them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Steps of 3 from four starting points: threads 0, 1 and 2 cover all the names between
            // them, and thread 3 asks again for those of thread 0 from 3 on, in capitals. Both
            // "file3" and "FILE3" must give index 3.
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
    // A function, so that the entry is built inside the running test and not when the rows are
    // registered.
    std::function<Zip64Entry()> entry;
    std::string utf8;
};

class NamesUtf8 : public testing::TestWithParam<Utf8Row> {};

/* The Info-ZIP Unicode Path field: version 1, the CRC-32 of the name it
 * stands for, the UTF-8 name. */
std::string unicodePath(const std::string &utf8, uint32_t crc) {
    return extraField(0x7075, std::string(1, '\1') + le32(crc) + utf8);
}

TEST_P(NamesUtf8, NameAsUtf8) {
    MemoryArchive archive = openBytes(build(withEntries({GetParam().entry()})));
    ASSERT_TRUE(archive);
    // Must hold the longest expected name and its terminator; the longest here is 8 bytes.
    char buffer[64];
    std::size_t length = 0;
    ASSERT_EQ(pyx_get_name_utf8(archive.get(), 0, buffer, sizeof buffer, &length), PYX_OK);
    // The length leaves out the terminator, which the next check finds right behind the name.
    EXPECT_EQ(std::string(buffer, length), GetParam().utf8);
    EXPECT_EQ(buffer[length], '\0');
    /* The length alone, and a buffer too small: cut and terminated, as
     * snprintf does, never past the buffer. */
    ASSERT_EQ(pyx_get_name_utf8(archive.get(), 0, nullptr, 0, &length), PYX_OK);
    EXPECT_EQ(length, GetParam().utf8.size());
    // Three bytes, of which the call is told of two; the third is a guard that must still be 'x'
    // afterwards.
    char small[3] = {'x', 'x', 'x'};
    ASSERT_EQ(pyx_get_name_utf8(archive.get(), 0, small, 2, &length), PYX_OK);
    const std::size_t kept = std::strlen(small);
    // Either 0 or 1 byte may be kept, so a name that starts with a two-byte character may be
    // dropped whole or split. "renamed" can keep its "r".
    EXPECT_LT(kept, 2u);
    EXPECT_EQ(std::string(small, kept), GetParam().utf8.substr(0, kept));
    EXPECT_EQ(small[2], 'x');
}

// In code page 437 the bytes 0x84 and 0xE1 are a-umlaut and sharp s. Each takes two bytes in
// UTF-8, so the 6 stored bytes of that row become 8.
INSTANTIATE_TEST_SUITE_P(
    Rows, NamesUtf8,
    testing::Values(Utf8Row{"FlaggedUtf8AsStored",
                            [] {
                                Zip64Entry e = zip64Entry("\xC3\xA4pfel", "");
                                // Bit 11 of the general purpose flags declares the name to be
                                // UTF-8; without it these bytes would be read as code page 437.
                                e.flags = 1u << 11;
                                return e;
                            },
                            "\xC3\xA4pfel"},
                    Utf8Row{"Cp437Translated", [] { return zip64Entry("\x84pfel\xE1", ""); },
                            "\xC3\xA4pfel\xC3\x9F"},
                    Utf8Row{"UnicodePathWhenItsCrcMatches",
                            [] {
                                Zip64Entry e = zip64Entry("?pfel", "");
                                // The CRC is taken over the stored name "?pfel", not over the
                                // UTF-8 name that the field carries.
                                e.centralExtra = unicodePath("\xC3\xA4pfel", crc32Of("?pfel"));
                                return e;
                            },
                            "\xC3\xA4pfel"},
                    Utf8Row{"StaleUnicodePathIgnored",
                            [] {
                                Zip64Entry e = zip64Entry("renamed", "");
                                // The field still holds the CRC of "?pfel" while the entry is
                                // called "renamed", so the two disagree and the stored name
                                // counts.
                                e.centralExtra = unicodePath("\xC3\xA4pfel", crc32Of("?pfel"));
                                return e;
                            },
                            "renamed"}),
    [](const testing::TestParamInfo<Utf8Row> &info) { return std::string(info.param.name); });

}  // namespace
