/* test_lookup.cpp -- name comparison and finding an entry by name: the search
 * starts at the first entry, stops at the first match, and leaves the handle
 * exactly as it was when it fails. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/seams.h"

namespace {

using namespace pyxtest;
using pyxtest::operator<<;

/* ---- Comparison ---------------------------------------------------------------------- */

struct CompareCase {
    const char *name;
    std::string name1, name2;
    int caseSensitivity;
    int expected;
};

class NameCompare : public testing::TestWithParam<CompareCase> {};

TEST_P(NameCompare, OrdersAsTheLookupDoes) {
    const CompareCase &c = GetParam();
    EXPECT_EQ(pyxStringFileNameCompare(c.name1.c_str(), c.name2.c_str(), c.caseSensitivity),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, NameCompare,
    testing::Values(CompareCase{"DefaultIgnoresCase", "abc", "ABD", 0, -1},
                    CompareCase{"DefaultEqualAcrossCase", "Docs/README", "docs/readme", 0, 0},
                    CompareCase{"InsensitiveEqualAcrossCase", "MiXeD.TxT", "mixed.txt", 2, 0},
                    CompareCase{"LongerOrdersAfter", "ab", "a", 2, 1},
                    CompareCase{"ShorterOrdersBefore", "a", "ab", 2, -1},
                    CompareCase{"BothEmpty", "", "", 2, 0},
                    CompareCase{"EmptyFirst", "", "a", 0, -1},
                    CompareCase{"EmptySecond", "a", "", 0, 1},
                    /* Results are exactly -1 and 1, however far apart the bytes are. */
                    CompareCase{"FarApartIsMinusOne", "A", "z", 2, -1},
                    CompareCase{"FarApartIsOne", "~", "!", 2, 1},
                    /* 0xE9 is negative as a signed byte, and not folded. */
                    CompareCase{"HighByteBeforeLetter", "\xE9", "e", 0, -1},
                    CompareCase{"HighByteBeforeUpperLetter", "\xE9", "E", 2, -1},
                    CompareCase{"HighBytesCompareSigned", "\x80", "\xFF", 2, -1},
                    CompareCase{"HighBytesNotFolded", "\xE9", "\xC9", 2, 1},
                    /* Letters fold to upper case: _ (0x5F) is above B (0x42) ... */
                    CompareCase{"UnderscoreAfterFoldedLetter", "a_", "aB", 2, 1},
                    /* ... and [ (0x5B) above A (0x41), ` (0x60) above A too. */
                    CompareCase{"BracketAfterFoldedLetter", "[", "a", 2, 1},
                    CompareCase{"BacktickAfterFoldedLetter", "`", "a", 2, 1},
                    /* Only a-z fold: @ and ` are not letters. */
                    CompareCase{"AtSignNotFolded", "@", "`", 2, -1},
                    CompareCase{"OtherValuesAreInsensitive", "abc", "ABC", 7, 0},
                    CompareCase{"NegativeValueIsInsensitive", "abc", "ABC", -1, 0},
                    CompareCase{"SensitiveEqual", "Docs/README", "Docs/README", 1, 0}),
    [](const testing::TestParamInfo<CompareCase> &info) { return info.param.name; });

/* The value itself, not only its sign (computed at run time: a compiler may
 * fold strcmp of literals to -1 or 1). */
TEST(Lookup, SensitiveIsStrcmpUnchanged) {
    const std::string pairs[][2] = {{"abc", "abd"}, {"b", "a"}, {"a", "abc"},
                                    {"\xE9", "e"},  {"x", "X"}, {"abc", "ABC"}};
    for (const auto &p : pairs) {
        EXPECT_EQ(pyxStringFileNameCompare(p[0].c_str(), p[1].c_str(), PYX_CASE_SENSITIVE),
                  std::strcmp(p[0].c_str(), p[1].c_str()))
            << p[0] << " vs " << p[1];
    }
}

TEST(Lookup, IdenticalNamesEqualUnderEveryCaseSensitivity) {
    for (int cs : {0, 1, 2, 3, -7, 1000}) {
        EXPECT_EQ(pyxStringFileNameCompare("same/Name.TXT", "same/Name.TXT", cs), 0) << cs;
    }
}

/* ---- Locate --------------------------------------------------------------------------- */

Archive fiveEntries() {
    Archive a;
    a.entries = {entry("one.txt", "1"), entry("Docs/README", "upper"),
                 entry("docs/readme", "lower"), entry("four.bin", "4"), entry("five", "5")};
    return a;
}

/* The tuple that names the current entry, as far as the interface shows it. */
struct Snapshot {
    int infoResult;
    pyxEntryInfo info;
    std::string name;
};

Snapshot snapshot(pyxArchive h) {
    Snapshot s{};
    char name[300] = {0};
    s.infoResult = pyxGetCurrentFileInfo(h, &s.info, name, sizeof name - 1, nullptr, 0, nullptr, 0);
    s.name = name;
    return s;
}

void expectSame(const Snapshot &a, const Snapshot &b) {
    EXPECT_EQ(a.infoResult, b.infoResult);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(std::memcmp(&a.info, &b.info, sizeof a.info), 0);
}

struct LocateCase {
    const char *name;
    std::string requested;
    int caseSensitivity;
    int result;
    const char *found; /* current name afterwards, when found */
};

class Locate : public testing::TestWithParam<LocateCase> {};

TEST_P(Locate, FindsFirstMatchOrLeavesHandle) {
    const LocateCase &c = GetParam();
    ArchiveFile file(fiveEntries());
    Handle h(file);
    ASSERT_TRUE(h);
    /* Start from the fourth entry: the search begins at the first. */
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    const Snapshot before = snapshot(h);
    ASSERT_EQ(pyxLocateFile(h, c.requested.c_str(), c.caseSensitivity), c.result);
    if (c.result == PYX_RESULT_OK) {
        EXPECT_EQ(currentName(h), c.found);
    } else {
        expectSame(snapshot(h), before);
        EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
        EXPECT_EQ(currentName(h), "five");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, Locate,
    testing::Values(LocateCase{"FirstEntry", "one.txt", 0, 0, "one.txt"},
                    LocateCase{"CurrentEntry", "four.bin", 1, 0, "four.bin"},
                    LocateCase{"LastEntry", "FIVE", 0, 0, "five"},
                    /* Two names equal without case: the earlier one wins. */
                    LocateCase{"DefaultFindsEarlierOfTwo", "DOCS/README", 0, 0, "Docs/README"},
                    LocateCase{"InsensitiveFindsEarlierOfTwo", "docs/readme", 2, 0, "Docs/README"},
                    LocateCase{"SensitiveFindsExact", "docs/readme", 1, 0, "docs/readme"},
                    LocateCase{"SensitiveRefusesOtherCase", "DOCS/README", 1, -100, nullptr},
                    LocateCase{"NoMatch", "missing", 0, -100, nullptr},
                    LocateCase{"PrefixIsNoMatch", "one", 0, -100, nullptr},
                    LocateCase{"EmptyNameNoMatch", "", 0, -100, nullptr},
                    /* No normalisation of separators or leading ./ */
                    LocateCase{"NoPathNormalisation", "./one.txt", 0, -100, nullptr},
                    LocateCase{"NoSeparatorFolding", "Docs\\README", 0, -100, nullptr},
                    LocateCase{"Name255IsSearched", std::string(255, 'q'), 0, -100, nullptr},
                    LocateCase{"Name256IsBadParameter", std::string(256, 'q'), 0, -102, nullptr}),
    [](const testing::TestParamInfo<LocateCase> &info) { return info.param.name; });

TEST(Lookup, NameOf255BytesIsFound) {
    Archive a = fiveEntries();
    a.entries.push_back(entry(std::string(255, 'L'), "long"));
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(pyxLocateFile(h, std::string(255, 'l').c_str(), 0), PYX_RESULT_OK);
    EXPECT_EQ(currentName(h), std::string(255, 'L'));
}

/* An empty name (or one that starts with a zero byte) is a name like any
 * other: an empty request finds the first such entry, in either index. */
TEST(Lookup, EmptyNameIsFoundByEmptyRequest) {
    Archive a;
    a.entries = {entry(std::string("\0x", 2), "zero first"), entry("", "empty"),
                 entry("after", "a")};
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    for (int cs : {0, 1}) {
        ASSERT_EQ(pyxLocateFile(h, "", cs), PYX_RESULT_OK) << cs;
        pyxEntryInfo info{};
        ASSERT_EQ(pyxGetCurrentFileInfo(h, &info, nullptr, 0, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(info.nameLength, 2u) << "the first entry whose name ends at once";
        EXPECT_EQ(pyxLocateFile(h, "after", cs), PYX_RESULT_OK) << cs;
    }
}

/* A stored name of 300 bytes arrives as its first 256: it never equals a
 * requested name, which is at most 255 bytes long. */
TEST(Lookup, StoredNameOf300BytesNeverMatches) {
    Archive a;
    a.entries = {entry(std::string(300, 'n'), "long"), entry("after", "a")};
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(pyxLocateFile(h, std::string(255, 'n').c_str(), 1), PYX_RESULT_END_OF_LIST);
    EXPECT_EQ(pyxLocateFile(h, "after", 1), PYX_RESULT_OK) << "and the walk goes past it";
}

/* Names are compared as zero-terminated strings: a stored a\0b is found as a. */
TEST(Lookup, StoredNameWithZeroByteComparesUpToIt) {
    Archive a;
    a.entries = {entry("other", "o"), entry(std::string("a\0b", 3), "zero inside"),
                 entry(std::string("long\0", 5) + std::string(300, 'x'), "long tail")};
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(pyxLocateFile(h, "ab", 0), PYX_RESULT_END_OF_LIST);
    ASSERT_EQ(pyxLocateFile(h, "a", 0), PYX_RESULT_OK);
    pyxEntryInfo info{};
    ASSERT_EQ(pyxGetCurrentFileInfo(h, &info, nullptr, 0, nullptr, 0, nullptr, 0), PYX_RESULT_OK);
    EXPECT_EQ(info.nameLength, 3u);
    /* A name longer than 255 bytes is still found through a zero byte early in it. */
    for (int cs : {0, 1}) {
        ASSERT_EQ(pyxLocateFile(h, "long", cs), PYX_RESULT_OK) << cs;
        ASSERT_EQ(pyxGetCurrentFileInfo(h, &info, nullptr, 0, nullptr, 0, nullptr, 0),
                  PYX_RESULT_OK);
        EXPECT_EQ(info.nameLength, 305u);
    }
}

/* After a failed lookup, info, walking and opening behave as before it. */
TEST(Lookup, FailedLookupLeavesHandleForEveryOperation) {
    ArchiveFile file(fiveEntries());
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    const Snapshot before = snapshot(h);
    ASSERT_EQ(pyxLocateFile(h, "not there", 0), PYX_RESULT_END_OF_LIST);
    expectSame(snapshot(h), before);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    EXPECT_EQ(readAll(h, 64), "upper");
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    EXPECT_EQ(currentName(h), "docs/readme");
}

TEST(Lookup, FoundEntryIsFullyCurrent) {
    ArchiveFile file(fiveEntries());
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxLocateFile(h, "docs/readme", 1), PYX_RESULT_OK);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    EXPECT_EQ(readAll(h, 64), "lower");
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    EXPECT_EQ(currentName(h), "four.bin");
}

/* With no valid current entry there is no search, even for a name that exists. */
TEST(Lookup, InvalidCurrentEntryIsEndOfList) {
    Archive a = fiveEntries();
    a.entries[2].central.signature = 0;
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_BAD_ARCHIVE);
    EXPECT_EQ(pyxLocateFile(h, "one.txt", 0), PYX_RESULT_END_OF_LIST);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST) << "still not valid";
}

TEST(Lookup, Name256LeavesHandle) {
    ArchiveFile file(fiveEntries());
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    const Snapshot before = snapshot(h);
    EXPECT_EQ(pyxLocateFile(h, std::string(300, 'x').c_str(), 0), PYX_RESULT_BAD_PARAMETER);
    expectSame(snapshot(h), before);
}

/* A header that fails to decode during the walk ends it with that result, and
 * the handle is put back; a match before it is still found. */
TEST(Lookup, DecodeFailureDuringWalkEndsLookup) {
    Archive a = fiveEntries();
    a.entries[3].central.signature = 0x12345678;
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    const Snapshot before = snapshot(h);
    EXPECT_EQ(pyxLocateFile(h, "five", 0), PYX_RESULT_BAD_ARCHIVE);
    expectSame(snapshot(h), before);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK) << "the current entry is still valid";
    EXPECT_EQ(currentName(h), "docs/readme");
    EXPECT_EQ(pyxLocateFile(h, "docs/readme", 1), PYX_RESULT_OK);
}

/* The last candidate's recorded name length runs past the end of the file, so
 * re-reading its name fails.  The lookup ends with that failure rather than
 * comparing what the failed read left in its buffer: here the bytes that
 * follow, which would match the second request. */
TEST(Lookup, CandidateNameReadFailureEndsLookup) {
    Archive a;
    a.entries = {entry("a", "1"), entry("b", "2"), entry("x", "3")};
    a.entries[2].central.nameLength = 300;
    ArchiveFile file(a);
    /* Also with no memory at all, which leaves the lookup nothing but its walk. */
    for (long limit : {-1L, 0L}) {
        Handle h(file);
        ASSERT_TRUE(h);
        AllocationLimit noMemory(limit);
        ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
        const Snapshot before = snapshot(h);
        EXPECT_EQ(pyxLocateFile(h, "zzz", 0), PYX_RESULT_STREAM_ERROR) << limit;
        expectSame(snapshot(h), before);
        EXPECT_EQ(pyxLocateFile(h, "xPK\x05\x06", 1), PYX_RESULT_STREAM_ERROR) << limit;
        expectSame(snapshot(h), before);
        EXPECT_EQ(pyxLocateFile(h, "a", 0), PYX_RESULT_OK) << "earlier entries are still found";
    }
}

}  // namespace

namespace {

using namespace pyxtest;

/* Many lookups on one handle, of both kinds, mixed with walking: each answers
 * as a fresh walk from the first entry would. */
TEST(Lookup, RepeatedLookupsOnOneHandle) {
    ArchiveFile file(fiveEntries());
    Handle h(file);
    ASSERT_TRUE(h);
    struct Step {
        const char *name;
        int caseSensitivity;
        int result;
        const char *current; /* current entry afterwards */
    };
    const Step steps[] = {
        {"docs/readme", 1, 0, "docs/readme"},
        {"DOCS/README", 0, 0, "Docs/README"},
        {"DOCS/README", 1, -100, "Docs/README"},
        {"five", 2, 0, "five"},
        {"missing", 0, -100, "five"},
        {"docs/readme", 1, 0, "docs/readme"},
        {"ONE.TXT", 0, 0, "one.txt"},
        {"one.txt", 1, 0, "one.txt"},
        {"Docs/README", 1, 0, "Docs/README"},
        {"docs/README", 0, 0, "Docs/README"},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(pyxLocateFile(h, s.name, s.caseSensitivity), s.result)
            << s.name << " / " << s.caseSensitivity;
        EXPECT_EQ(currentName(h), s.current) << s.name << " / " << s.caseSensitivity;
    }
    ASSERT_EQ(pyxLocateFile(h, "four.bin", 0), PYX_RESULT_OK);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    EXPECT_EQ(currentName(h), "five");
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
}

/* Lookups on one handle as its directory's walk ends differently. */
struct WalkEndCase {
    const char *name;
    void (*change)(Archive &);
    const char *reachable;   /* found before the walk ends */
    const char *unreachable; /* an entry the walk never reaches */
    int endResult;           /* what a lookup that finds nothing answers */
};

class LookupWalkEnd : public testing::TestWithParam<WalkEndCase> {};

TEST_P(LookupWalkEnd, AnswersAsTheWalkEnds) {
    const WalkEndCase &c = GetParam();
    Archive a = fiveEntries();
    a.entries[3].name = "docs/readme2";
    c.change(a);
    ArchiveFile file(a);
    for (long limit : {-1L, 0L}) {
        Handle h(file);
        ASSERT_TRUE(h);
        AllocationLimit noMemory(limit);
        for (int round = 0; round < 2; ++round) {
            for (int cs : {0, 1}) {
                ASSERT_EQ(pyxGoToFirstFile(h), PYX_RESULT_OK);
                EXPECT_EQ(pyxLocateFile(h, "missing", cs), c.endResult) << cs;
                EXPECT_EQ(currentName(h), "one.txt") << "restored";
                EXPECT_EQ(pyxLocateFile(h, c.unreachable, cs), c.endResult) << cs;
                EXPECT_EQ(pyxLocateFile(h, c.reachable, cs), PYX_RESULT_OK) << cs;
                EXPECT_EQ(pyxStringFileNameCompare(currentName(h).c_str(), c.reachable, cs), 0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, LookupWalkEnd,
    testing::Values(WalkEndCase{"CountSmallerThanDirectory",
                                [](Archive &a) { a.end.entriesOnDisk = 3; }, "docs/readme",
                                "docs/readme2", PYX_RESULT_END_OF_LIST},
                    /* With a count of 0 the walk runs into the end record. */
                    WalkEndCase{"CountZero", [](Archive &a) { a.end.entriesOnDisk = 0; }, "five",
                                "sixth", PYX_RESULT_BAD_ARCHIVE},
                    WalkEndCase{"DamagedFourthHeader",
                                [](Archive &a) { a.entries[3].central.signature = 0x02014B00; },
                                "docs/readme", "docs/readme2", PYX_RESULT_BAD_ARCHIVE}),
    [](const testing::TestParamInfo<WalkEndCase> &info) { return info.param.name; });

/* A valid current entry is asked for on every lookup, also after earlier ones. */
TEST(Lookup, InvalidCurrentEntryAfterEarlierLookups) {
    Archive a = fiveEntries();
    a.entries[4].central.signature = 0;
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxLocateFile(h, "four.bin", 0), PYX_RESULT_OK);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_BAD_ARCHIVE);
    EXPECT_EQ(pyxLocateFile(h, "one.txt", 0), PYX_RESULT_END_OF_LIST);
    EXPECT_EQ(pyxLocateFile(h, "one.txt", 1), PYX_RESULT_END_OF_LIST);
    ASSERT_EQ(pyxGoToFirstFile(h), PYX_RESULT_OK);
    EXPECT_EQ(pyxLocateFile(h, "four.bin", 1), PYX_RESULT_OK);
}

/* Lookups need no memory of their own: with every allocation failing they
 * still answer correctly. */
TEST(Lookup, LookupsWorkWithoutMemory) {
    ArchiveFile file(fiveEntries());
    Handle h(file);
    ASSERT_TRUE(h);
    for (long count : {0L, 1L, 2L}) {
        AllocationLimit limit(count);
        EXPECT_EQ(pyxLocateFile(h, "DOCS/README", 0), PYX_RESULT_OK) << count;
        EXPECT_EQ(currentName(h), "Docs/README");
        EXPECT_EQ(pyxLocateFile(h, "missing", 1), PYX_RESULT_END_OF_LIST) << count;
        EXPECT_EQ(currentName(h), "Docs/README");
        EXPECT_EQ(pyxLocateFile(h, "five", 1), PYX_RESULT_OK) << count;
    }
}

}  // namespace

namespace {

using namespace pyxtest;

/* Equality as the lookup defines it: a-z fold to A-Z, nothing else folds. */
bool equalAsLookup(const std::string &stored, const std::string &requested, int cs) {
    const std::string s = stored.substr(0, stored.find('\0'));
    if (cs == PYX_CASE_SENSITIVE) {
        return s == requested;
    }
    if (s.size() != requested.size()) {
        return false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; };
        if (fold(s[i]) != fold(requested[i])) {
            return false;
        }
    }
    return true;
}

/* Every byte value in a name, looked up in both cases and all three modes:
 * the entry found is the first that equals the request. */
TEST(Lookup, EveryByteValueFindsFirstEqualEntry) {
    Archive a;
    std::vector<std::string> names;
    for (int b = 1; b < 256; ++b) {
        names.push_back(std::string("n") + static_cast<char>(b) + "-");
        a.entries.push_back(entry(names.back(), std::to_string(b)));
    }
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    for (int b = 1; b < 256; ++b) {
        for (const char *lead : {"n", "N"}) {
            const std::string requested = std::string(lead) + static_cast<char>(b) + "-";
            for (int cs : {0, 1, 2, 7}) {
                std::size_t first = 0;
                while (first < names.size() && !equalAsLookup(names[first], requested, cs)) {
                    ++first;
                }
                const int result = pyxLocateFile(h, requested.c_str(), cs);
                if (first == names.size()) {
                    EXPECT_EQ(result, PYX_RESULT_END_OF_LIST) << "byte " << b << lead << cs;
                } else {
                    ASSERT_EQ(result, PYX_RESULT_OK) << "byte " << b << lead << cs;
                    EXPECT_EQ(currentName(h), names[first]) << "byte " << b << lead << cs;
                }
            }
        }
    }
}

}  // namespace
