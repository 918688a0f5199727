/* test_directory.cpp -- decoding central headers (every field, the broken-down
 * DOS date, name, extra field and comment into bounded buffers) and walking
 * the directory entry by entry. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/fixture.h"

namespace {

using namespace pyxtest;
using pyxtest::operator<<;

constexpr uint64_t GiB4 = uint64_t{1} << 32;

Archive threeEntries() {
    Archive a;
    a.entries = {entry("a.txt", "alpha"), entry("b.txt", "bravo"), entry("c.txt", "charlie")};
    return a;
}

pyxEntryInfo filled(unsigned char byte) {
    pyxEntryInfo info;
    std::memset(&info, byte, sizeof info);
    return info;
}

bool sameInfo(const pyxEntryInfo &a, const pyxEntryInfo &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/* ---- Walking ---------------------------------------------------------------------- */

TEST(Directory, WalksEntriesInOrderAndStopsAtTheLast) {
    ArchiveFile file(threeEntries());
    Handle h(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(currentName(h), "a.txt");
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    EXPECT_EQ(currentName(h), "b.txt");
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    EXPECT_EQ(currentName(h), "c.txt");
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
    EXPECT_EQ(currentName(h), "c.txt") << "the last entry stays current";
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
    EXPECT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK) << "and valid";
    EXPECT_EQ(pyxGoToFirstFile(h), PYX_RESULT_OK);
    EXPECT_EQ(currentName(h), "a.txt");
}

/* The step to the next header uses all three variable lengths. */
TEST(Directory, WalkSkipsNameExtraAndComment) {
    Archive a = threeEntries();
    a.entries[0].centralExtra = std::string(17, 'x');
    a.entries[0].comment = "first comment";
    a.entries[1].name = std::string(300, 'n');
    a.entries[1].centralExtra = std::string(3, 'y');
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    EXPECT_EQ(currentName(h), "c.txt");
}

struct CountCase {
    const char *name;
    uint32_t recordedCount;
    int lastStep;   /* result of the step after the last one that succeeds */
    int validSteps; /* pyxGoToNextFile calls that succeed */
};

class EntryCount : public testing::TestWithParam<CountCase> {};

/* The walk compares the index with the recorded count for equality only. */
TEST_P(EntryCount, WalkFollowsRecordedCount) {
    Archive a = threeEntries();
    a.end.entriesOnDisk = GetParam().recordedCount;
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    for (int i = 0; i < GetParam().validSteps; ++i) {
        ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK) << "step " << i;
    }
    EXPECT_EQ(pyxGoToNextFile(h), GetParam().lastStep);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
}

INSTANTIATE_TEST_SUITE_P(
    Directory, EntryCount,
    testing::Values(CountCase{"Exact", 3, PYX_RESULT_END_OF_LIST, 2},
                    CountCase{"Smaller", 1, PYX_RESULT_END_OF_LIST, 0},
                    /* The fourth decode meets the end record's signature. */
                    CountCase{"Larger", 4, PYX_RESULT_BAD_ARCHIVE, 2},
                    CountCase{"ZeroWalksUntilDecodeFails", 0, PYX_RESULT_BAD_ARCHIVE, 2}),
    [](const testing::TestParamInfo<CountCase> &info) { return info.param.name; });

TEST(Directory, DamagedHeaderFailsAgainOnInfoAndBlocksTheWalk) {
    Archive a = threeEntries();
    a.entries[1].central.signature = 0x02014B00;
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_BAD_ARCHIVE);
    pyxEntryInfo info = filled(0xAB);
    EXPECT_EQ(pyxGetCurrentFileInfo(h, &info, nullptr, 0, nullptr, 0, nullptr, 0),
              PYX_RESULT_BAD_ARCHIVE);
    EXPECT_TRUE(sameInfo(info, filled(0xAB))) << "info written on failure";
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
    EXPECT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxGoToFirstFile(h), PYX_RESULT_OK);
    EXPECT_EQ(currentName(h), "a.txt");
    EXPECT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
}

/* A comment length pointing far past the end of the file puts the next header
 * where no bytes are: its signature reads as nothing and the decode fails. */
TEST(Directory, NextHeaderBeyondEndOfFileIsBadArchive) {
    Archive a = threeEntries();
    a.entries[0].central.commentLength = 60000;
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_BAD_ARCHIVE);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
}

/* A directory position that lands on other data (here the first local header). */
TEST(Directory, DirectoryOffsetOnOtherDataIsBadArchive) {
    Archive a = threeEntries();
    const Built built = build(a);
    a.end.directoryOffset = 0;
    a.end.directorySize = static_cast<uint32_t>(built.layout.endRecord);
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(pyxGoToFirstFile(h), PYX_RESULT_BAD_ARCHIVE);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
}

/* ---- Decoding -------------------------------------------------------------------------- */

TEST(Directory, DecodesEveryField) {
    Entry e = entry("dir/file.bin", sampleText(3000), 8);
    e.versionMadeBy = 0x0314;
    e.versionNeeded = 0x002D;
    e.flags = 0x0802;
    e.dosDateTime = 0x016970FD;
    e.centralExtra = "EXTRA!";
    e.localExtra = "local extra differs";
    e.comment = "comment";
    e.diskNumberStart = 3;
    e.internalAttributes = 1;
    e.externalAttributes = 0x81ED0020;
    Archive a;
    a.entries = {entry("zero", ""), e};
    const std::string deflated = deflateRaw(e.content);
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    pyxEntryInfo info = filled(0xAB);
    ASSERT_EQ(pyxGetCurrentFileInfo(h, &info, nullptr, 0, nullptr, 0, nullptr, 0), PYX_RESULT_OK);
    EXPECT_EQ(info.versionMadeBy, 0x0314u);
    EXPECT_EQ(info.versionNeeded, 0x002Du);
    EXPECT_EQ(info.flags, 0x0802u);
    EXPECT_EQ(info.compressionMethod, 8u);
    EXPECT_EQ(info.dosDateTime, 0x016970FDu);
    EXPECT_EQ(info.crc, crc32Of(e.content));
    EXPECT_EQ(info.compressedSize, deflated.size());
    EXPECT_EQ(info.uncompressedSize, 3000u);
    EXPECT_EQ(info.nameLength, 12u);
    EXPECT_EQ(info.extraLength, 6u);
    EXPECT_EQ(info.commentLength, 7u);
    EXPECT_EQ(info.diskNumberStart, 3u);
    EXPECT_EQ(info.internalAttributes, 1u);
    EXPECT_EQ(info.externalAttributes, 0x81ED0020u);
    EXPECT_EQ(info.modified.year, 1980u);
    EXPECT_EQ(info.modified.month, 10u);
    EXPECT_EQ(info.modified.day, 9u);
    EXPECT_EQ(info.modified.hour, 14u);
    EXPECT_EQ(info.modified.minute, 7u);
    EXPECT_EQ(info.modified.second, 58u);
}

struct DateCase {
    const char *name;
    uint32_t dosDateTime;
    pyxDateTime expected; /* second, minute, hour, day, month, year */
};

class DosDate : public testing::TestWithParam<DateCase> {};

TEST_P(DosDate, BreaksDown) {
    Entry e = entry("dated", "x");
    e.dosDateTime = GetParam().dosDateTime;
    Archive a;
    a.entries = {e};
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    pyxEntryInfo info{};
    ASSERT_EQ(pyxGetCurrentFileInfo(h, &info, nullptr, 0, nullptr, 0, nullptr, 0), PYX_RESULT_OK);
    const pyxDateTime &m = info.modified, &x = GetParam().expected;
    EXPECT_EQ(m.second, x.second);
    EXPECT_EQ(m.minute, x.minute);
    EXPECT_EQ(m.hour, x.hour);
    EXPECT_EQ(m.day, x.day);
    EXPECT_EQ(m.month, x.month);
    EXPECT_EQ(m.year, x.year);
}

INSTANTIATE_TEST_SUITE_P(
    Directory, DosDate,
    testing::Values(
        /* Year bits 0, month 11, day 9; hour 14, minute 7, second bits 29. */
        DateCase{"November1980", 0x016970FD, {58, 7, 14, 9, 10, 1980}},
        /* Nothing is range-checked: month 0 becomes 0xFFFFFFFF. */
        DateCase{"AllZero", 0, {0, 0, 0, 0, 0xFFFFFFFF, 1980}},
        DateCase{"AllBitsSet", 0xFFFFFFFF, {62, 63, 31, 31, 14, 2107}},
        DateCase{"April2025", 0x5A8E6A2F, {30, 17, 13, 14, 3, 2025}},
        DateCase{"LastDayOf2099",
                 (119u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u,
                 {58, 59, 23, 31, 11, 2099}}),
    [](const testing::TestParamInfo<DateCase> &info) { return info.param.name; });

/* ---- Name, extra field and comment into bounded buffers -------------------------------- */

const std::string kName = "twelve_bytes"; /* 12 bytes */
const std::string kExtra = "0123456789";  /* 10 bytes */
const std::string kComment = "a comment"; /* 9 bytes */

Archive variableParts() {
    Entry e = entry(kName, "data");
    e.centralExtra = kExtra;
    e.comment = kComment;
    Archive a;
    a.entries = {e, entry("next", "n")};
    return a;
}

/* A buffer of 32 bytes prefilled with '#', of which `size` are offered. */
struct Buffer {
    char bytes[32];
    Buffer() { std::memset(bytes, '#', sizeof bytes); }
    /* True when bytes from `from` on are untouched. */
    bool untouchedFrom(std::size_t from) const {
        for (std::size_t i = from; i < sizeof bytes; ++i) {
            if (bytes[i] != '#') {
                return false;
            }
        }
        return true;
    }
};

struct PartCase {
    const char *name;
    int part; /* 0 name, 1 extra, 2 comment: the part whose buffer varies */
    bool nullBuffer;
    uint32_t size; /* offered size of the varying buffer */
    std::size_t copied;
    bool terminated;
    bool othersRequested; /* the other two parts are requested in full too */
};

class VariablePart : public testing::TestWithParam<PartCase> {};

TEST_P(VariablePart, CopiesWithinBufferSize) {
    const PartCase &c = GetParam();
    ArchiveFile file(variableParts());
    Handle h(file);
    ASSERT_TRUE(h);
    Buffer parts[3];
    const std::string expected[3] = {kName, kExtra, kComment};
    char *pointers[3] = {nullptr, nullptr, nullptr};
    uint32_t sizes[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (i == c.part) {
            pointers[i] = c.nullBuffer ? nullptr : parts[i].bytes;
            sizes[i] = c.size;
        } else if (c.othersRequested) {
            pointers[i] = parts[i].bytes;
            sizes[i] = sizeof parts[i].bytes;
        }
    }
    pyxEntryInfo info = filled(0xAB);
    ASSERT_EQ(pyxGetCurrentFileInfo(h, &info, pointers[0], sizes[0], pointers[1], sizes[1],
                                    pointers[2], sizes[2]),
              PYX_RESULT_OK);
    EXPECT_EQ(info.nameLength, 12u);
    const Buffer &varied = parts[c.part];
    EXPECT_EQ(std::string(varied.bytes, c.copied), expected[c.part].substr(0, c.copied));
    if (c.terminated) {
        EXPECT_EQ(varied.bytes[c.copied], '\0');
    }
    EXPECT_TRUE(varied.untouchedFrom(c.copied + (c.terminated ? 1 : 0)))
        << "written beyond what was asked";
    if (c.othersRequested) {
        for (int i = 0; i < 3; ++i) {
            if (i == c.part) {
                continue;
            }
            EXPECT_EQ(std::string(parts[i].bytes, expected[i].size()), expected[i]) << "part " << i;
            /* Names and comments are terminated, the extra field never. */
            EXPECT_EQ(parts[i].bytes[expected[i].size()], i == 1 ? '#' : '\0') << "part " << i;
        }
    }
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK) << "decoding moved nothing";
    EXPECT_EQ(currentName(h), "next");
}

INSTANTIATE_TEST_SUITE_P(
    Directory, VariablePart,
    testing::Values(PartCase{"NameRoomForTerminator", 0, false, 13, 12, true, true},
                    PartCase{"NameExactFit", 0, false, 12, 12, false, true},
                    /* The other 7 name bytes are passed over by a forward seek. */
                    PartCase{"NameCut", 0, false, 5, 5, false, true},
                    PartCase{"NameSizeZero", 0, false, 0, 0, false, true},
                    PartCase{"NameNullBuffer", 0, true, 20, 0, false, true},
                    PartCase{"ExtraWhole", 1, false, 10, 10, false, true},
                    PartCase{"ExtraLargerBuffer", 1, false, 20, 10, false, true},
                    PartCase{"ExtraCut", 1, false, 4, 4, false, true},
                    PartCase{"ExtraNullBuffer", 1, true, 20, 0, false, true},
                    PartCase{"CommentRoomForTerminator", 2, false, 10, 9, true, true},
                    PartCase{"CommentExactFit", 2, false, 9, 9, false, true},
                    PartCase{"CommentCut", 2, false, 3, 3, false, true},
                    /* Only the comment: name and extra field are passed over at once. */
                    PartCase{"OnlyComment", 2, false, 20, 9, true, false},
                    PartCase{"OnlyExtra", 1, false, 20, 10, false, false},
                    PartCase{"OnlyName", 0, false, 20, 12, true, false}),
    [](const testing::TestParamInfo<PartCase> &info) { return info.param.name; });

TEST(Directory, EmptyNameIsTerminatedWithoutReading) {
    Archive a;
    a.entries = {entry("", "nameless")};
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    Buffer name;
    ASSERT_EQ(pyxGetCurrentFileInfo(h, nullptr, name.bytes, 4, nullptr, 0, nullptr, 0),
              PYX_RESULT_OK);
    EXPECT_EQ(name.bytes[0], '\0');
    EXPECT_TRUE(name.untouchedFrom(1));
}

TEST(Directory, NoOutputsRequestedSucceeds) {
    ArchiveFile file(threeEntries());
    Handle h(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(pyxGetCurrentFileInfo(h, nullptr, nullptr, 0, nullptr, 0, nullptr, 0), PYX_RESULT_OK);
}

/* A recorded length that the file cannot deliver fails only when that part is
 * requested; the walk requests none. */
TEST(Directory, PartRunningPastEndOfFileIsStreamError) {
    Archive a;
    a.entries = {entry("x", "data")};
    a.entries[0].comment = "c";
    a.entries[0].central.nameLength = 500;
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxGoToFirstFile(h), PYX_RESULT_OK);
    std::string name(600, '#');
    pyxEntryInfo info = filled(0xAB);
    EXPECT_EQ(pyxGetCurrentFileInfo(h, &info, &name[0], 600, nullptr, 0, nullptr, 0),
              PYX_RESULT_STREAM_ERROR);
    EXPECT_TRUE(sameInfo(info, filled(0xAB))) << "info written on failure";
    EXPECT_EQ(pyxGetCurrentFileInfo(h, &info, &name[0], 1, nullptr, 0, nullptr, 0), PYX_RESULT_OK);
    EXPECT_EQ(name[0], 'x');
    EXPECT_EQ(info.nameLength, 500u);
    Buffer comment;
    EXPECT_EQ(pyxGetCurrentFileInfo(h, nullptr, nullptr, 0, nullptr, 0, comment.bytes, 1),
              PYX_RESULT_STREAM_ERROR)
        << "the comment lies 500 bytes on, beyond the end";
}

/* ---- Positions beyond 32 bits (a sparse file) ---------------------------------------------- */

/* The archive sits just below 4 GiB and its first central header's comment
 * length steps the walk past 4 GiB - 1: a failed seek, not a wrap-around to the
 * start of the file, where a central header waits for a walk that wraps. */
TEST(Directory, WalkPastFourGiBIsStreamError) {
    Archive a = threeEntries();
    a.entries[0].central.commentLength = 0xFFFF;
    const Built built = build(a);
    const uint64_t prefix = GiB4 - 40000;
    const uint64_t next = prefix + built.layout.centralHeader[0] + 46 + 5 + 0xFFFF;
    ASSERT_GT(next, GiB4);
    const std::string decoy =
        built.bytes.substr(built.layout.centralHeader[1],
                           built.layout.centralHeader[2] - built.layout.centralHeader[1]);
    TempFile file(prefix + built.bytes.size(), {{prefix, built.bytes}, {next - GiB4, decoy}});
    Handle h(file.path());
    ASSERT_TRUE(h);
    EXPECT_EQ(currentName(h), "a.txt");
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_STREAM_ERROR);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
}

}  // namespace
