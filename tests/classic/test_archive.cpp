/* test_archive.cpp -- opening an archive: the backward search for the end
 * record, its checks, foreign data in front, the archive comment, and closing. */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/fixture.h"
#include "support/seams.h"

namespace {

using namespace pyxtest;
using pyxtest::operator<<;

constexpr uint64_t GiB4 = uint64_t{1} << 32;

/* Open file descriptors of this process: a failed open must close its file. */
std::size_t openDescriptors() {
    std::size_t count = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++count;
    }
    return count;
}

Archive twoEntries() {
    Archive a;
    a.entries = {entry("first.txt", "one"), entry("second.txt", sampleText(500), 8)};
    return a;
}

TEST(EndRecord, OpensAndReportsGlobalInfo) {
    Archive a = twoEntries();
    a.end.comment = "archive comment";
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    pyxArchiveInfo info{99, 99};
    EXPECT_EQ(pyxGetGlobalInfo(h, &info), PYX_RESULT_OK);
    EXPECT_EQ(info.entryCount, 2u);
    EXPECT_EQ(info.commentLength, 15u);
    EXPECT_EQ(currentName(h), "first.txt") << "open ends on the first entry";
    EXPECT_EQ(h.close(), PYX_RESULT_OK);
}

TEST(EndRecord, MissingFileIsNull) {
    EXPECT_EQ(pyxOpen((testing::TempDir() + "pyx-no-such-file.zip").c_str()), nullptr);
}

TEST(EndRecord, DirectoryPathIsNull) { EXPECT_EQ(pyxOpen(testing::TempDir().c_str()), nullptr); }

/* Every way an open can fail closes the file it opened; pyxClose closes it too. */
TEST(EndRecord, FilesAreClosed) {
    Archive bad = twoEntries();
    bad.end.thisDisk = 1;
    ArchiveFile badFile(bad);
    ArchiveFile goodFile(twoEntries());
    TempFile noRecord(randomBytes(3000, 8));
    const std::size_t before = openDescriptors();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pyxOpen(badFile.path()), nullptr);
        EXPECT_EQ(pyxOpen(noRecord.path()), nullptr);
        {
            AllocationLimit limit(0);
            EXPECT_EQ(pyxOpen(goodFile.path()), nullptr);
        }
        pyxArchive h = pyxOpen(goodFile.path());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
        EXPECT_EQ(pyxClose(h), PYX_RESULT_OK);
    }
    EXPECT_EQ(openDescriptors(), before);
}

/* ---- Files that hold no usable end record ------------------------------------- */

struct RawCase {
    const char *name;
    std::string bytes;
};

class UnopenableFile : public testing::TestWithParam<RawCase> {};

TEST_P(UnopenableFile, IsNull) {
    TempFile file(GetParam().bytes);
    EXPECT_EQ(pyxOpen(file.path()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    EndRecord, UnopenableFile,
    testing::Values(RawCase{"EmptyFile", ""}, RawCase{"OneByte", "P"},
                    /* A file of 4 bytes or fewer is not scanned at all. */
                    RawCase{"FourByteSignatureOnly", "PK\x05\x06"},
                    RawCase{"NoSignature", randomBytes(5000, 3)},
                    RawCase{"LocalHeaderWithoutEndRecord", build([] {
                                                               Archive a = twoEntries();
                                                               a.end.signature = 0x06054B51;
                                                               return a;
                                                           }())
                                                               .bytes}),
    [](const testing::TestParamInfo<RawCase> &info) { return info.param.name; });

/* ---- Empty archives ----------------------------------------------------------------- */

struct EmptyCase {
    const char *name;
    std::string bytes;
};

class EmptyArchive : public testing::TestWithParam<EmptyCase> {};

/* An end record with no entries is a valid empty archive, whether it stands at
 * file position 0 (what zip tools write) or after foreign data. */
TEST_P(EmptyArchive, OpensWithNoValidEntry) {
    TempFile file(GetParam().bytes);
    Handle h(file.path());
    ASSERT_TRUE(h);
    pyxArchiveInfo info{99, 99};
    ASSERT_EQ(pyxGetGlobalInfo(h, &info), PYX_RESULT_OK);
    EXPECT_EQ(info.entryCount, 0u);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
    EXPECT_EQ(pyxLocateFile(h, "anything", 0), PYX_RESULT_END_OF_LIST);
    EXPECT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_BAD_PARAMETER);
    /* The first central header read meets the end record's own signature. */
    EXPECT_EQ(pyxGetCurrentFileInfo(h, nullptr, nullptr, 0, nullptr, 0, nullptr, 0),
              PYX_RESULT_BAD_ARCHIVE);
    EXPECT_EQ(pyxGoToFirstFile(h), PYX_RESULT_BAD_ARCHIVE);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
}

Archive emptyWith(std::string prefix, std::string comment) {
    Archive a;
    a.prefix = std::move(prefix);
    a.end.comment = std::move(comment);
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    EndRecord, EmptyArchive,
    testing::Values(
        EmptyCase{"AtPositionZero", build(emptyWith("", "")).bytes},
        EmptyCase{"AtPositionZeroWithComment", build(emptyWith("", "made by zip")).bytes},
        /* The last search window starts at 0 and overlaps the one before it. */
        EmptyCase{"AtPositionZeroLongComment", build(emptyWith("", std::string(1500, 'c'))).bytes},
        EmptyCase{"AfterForeignData", build(emptyWith(randomBytes(100, 5), "")).bytes},
        /* Missing fields read as 0: an end record cut after its signature is empty. */
        EmptyCase{"CutAfterSignature", std::string(10, 'x') + "PK\x05\x06"},
        EmptyCase{"CutAfterSignatureAtZero", std::string("PK\x05\x06\x00", 5)}),
    [](const testing::TestParamInfo<EmptyCase> &info) { return info.param.name; });

/* ---- Foreign data in front ---------------------------------------------------------- */

TEST(EndRecord, ForeignDataInFrontShiftsEveryPosition) {
    Archive a = twoEntries();
    a.prefix = std::string(100, '#');
    a.entries[1].comment = "second comment";
    a.end.comment = "global";
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(currentName(h), "first.txt");
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    char name[32] = {0}, comment[32] = {0};
    ASSERT_EQ(
        pyxGetCurrentFileInfo(h, nullptr, name, sizeof name, nullptr, 0, comment, sizeof comment),
        PYX_RESULT_OK);
    EXPECT_STREQ(name, "second.txt");
    EXPECT_STREQ(comment, "second comment");
    char global[16] = {0};
    EXPECT_EQ(pyxGetGlobalComment(h, global, sizeof global), 6);
    EXPECT_STREQ(global, "global");
    EXPECT_EQ(pyxLocateFile(h, "FIRST.TXT", 0), PYX_RESULT_OK);
}

/* ---- End record checks -------------------------------------------------------------- */

struct CheckCase {
    const char *name;
    void (*change)(Archive &);
    bool opens;
};

class EndRecordCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(EndRecordCheck, OpensOrIsNull) {
    Archive a = twoEntries();
    GetParam().change(a);
    ArchiveFile file(a);
    pyxArchive h = pyxOpen(file.path());
    EXPECT_EQ(h != nullptr, GetParam().opens);
    if (h != nullptr) {
        EXPECT_EQ(currentName(h), "first.txt");
        pyxClose(h);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EndRecord, EndRecordCheck,
    testing::Values(
        CheckCase{"ThisDiskNotZero", [](Archive &a) { a.end.thisDisk = 1; }, false},
        CheckCase{"DirectoryDiskNotZero", [](Archive &a) { a.end.directoryDisk = 1; }, false},
        CheckCase{"BothDisksOne",
                  [](Archive &a) {
                      a.end.thisDisk = 1;
                      a.end.directoryDisk = 1;
                  },
                  false},
        CheckCase{"EntryCountsDiffer", [](Archive &a) { a.end.entriesTotal = 3; }, false},
        CheckCase{"DirectoryEndsOneByteBeyondEndRecord",
                  [](Archive &a) {
                      a.afterDirectory = "";
                      a.end.directorySize = static_cast<uint32_t>(build(a).layout.endRecord -
                                                                  build(a).layout.directory + 1);
                  },
                  false},
        CheckCase{"DirectoryOffsetBeyondEndRecord",
                  [](Archive &a) { a.end.directoryOffset = 0x10000; }, false},
        /* 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which lies before the
         * end record: the check must not let the wrapped sum pass. */
        CheckCase{"DirectoryEndWrapsAround32Bits",
                  [](Archive &a) {
                      a.end.directoryOffset = 0xFFFFFFF0;
                      a.end.directorySize = 0x20;
                  },
                  false},
        CheckCase{"DirectorySizeWrapsAround32Bits",
                  [](Archive &a) { a.end.directorySize = 0xFFFFFFFF; }, false},
        /* What the end record is not checked for. */
        CheckCase{"BytesAfterEndRecordAccepted", [](Archive &a) { a.trailer = "trailing"; }, true},
        CheckCase{"CommentLengthBeyondFileAccepted", [](Archive &a) { a.end.commentLength = 900; },
                  true},
        CheckCase{"EntryCountNotComparedWithSize",
                  [](Archive &a) {
                      a.end.entriesOnDisk = 7;
                      a.end.entriesTotal = 7;
                  },
                  true}),
    [](const testing::TestParamInfo<CheckCase> &info) { return info.param.name; });

/* ---- The backward search ------------------------------------------------------------ */

struct SearchCase {
    const char *name;
    std::size_t commentLength;
    bool opens;
};

class EndRecordSearch : public testing::TestWithParam<SearchCase> {};

/* The comment pushes the end record back from the end of the file: it is found
 * when it starts within the last 65535 bytes, wherever the search windows
 * (1028 bytes long, 1024 apart) cut it. */
TEST_P(EndRecordSearch, FindsRecordStartingWithinLast65535Bytes) {
    Archive a = twoEntries();
    a.end.comment = std::string(GetParam().commentLength, 'c');
    ArchiveFile file(a);
    pyxArchive h = pyxOpen(file.path());
    ASSERT_EQ(h != nullptr, GetParam().opens);
    if (h != nullptr) {
        pyxArchiveInfo info{};
        EXPECT_EQ(pyxGetGlobalInfo(h, &info), PYX_RESULT_OK);
        EXPECT_EQ(info.entryCount, 2u);
        EXPECT_EQ(info.commentLength, GetParam().commentLength);
        EXPECT_EQ(currentName(h), "first.txt");
        pyxClose(h);
    }
}

INSTANTIATE_TEST_SUITE_P(EndRecord, EndRecordSearch,
                         testing::Values(SearchCase{"NoComment", 0, true},
                                         SearchCase{"ShortComment", 1, true},
                                         /* The first window covers the last 1028 bytes. */
                                         SearchCase{"InFirstWindowOnly", 1005, true},
                                         SearchCase{"InFirstTwoWindows", 1006, true},
                                         SearchCase{"InSecondWindowOnly", 1007, true},
                                         SearchCase{"StraddlesFirstWindowStart", 1008, true},
                                         SearchCase{"StraddlesSecondWindowStart", 2032, true},
                                         SearchCase{"ManyWindowsBack", 40000, true},
                                         /* 22 + 65513 = 65535: the farthest start examined. */
                                         SearchCase{"StartsExactly65535FromEnd", 65513, true},
                                         SearchCase{"StartsOneByteTooFarBack", 65514, false},
                                         SearchCase{"LongestComment", 65535, false}),
                         [](const testing::TestParamInfo<SearchCase> &info) {
                             return info.param.name;
                         });

/* One end record inside the other's comment: the one nearer the end is used. */
TEST(EndRecord, SignatureNearerTheEndWins) {
    Archive inner;
    inner.end.comment = "xyz";
    Archive a = twoEntries();
    a.end.comment = "<" + build(inner).bytes + ">";
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    pyxArchiveInfo info{99, 99};
    ASSERT_EQ(pyxGetGlobalInfo(h, &info), PYX_RESULT_OK);
    EXPECT_EQ(info.entryCount, 0u);
    EXPECT_EQ(info.commentLength, 3u);
    char comment[8] = {0};
    EXPECT_EQ(pyxGetGlobalComment(h, comment, sizeof comment), 3);
    EXPECT_STREQ(comment, "xyz");
}

/* ---- Archive comment ----------------------------------------------------------------- */

struct CommentCase {
    const char *name;
    uint32_t bufferSize;
    int result;
    bool terminated;
};

class GlobalComment : public testing::TestWithParam<CommentCase> {};

TEST_P(GlobalComment, CopiesAtMostBufferSize) {
    const CommentCase &c = GetParam();
    Archive a = twoEntries();
    a.prefix = "foreign"; /* the comment's position is an actual one */
    a.end.comment = "0123456789";
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(pyxGetGlobalComment(h, buffer, c.bufferSize), c.result);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(c.result)),
              std::string("0123456789").substr(0, static_cast<std::size_t>(c.result)));
    const std::size_t firstUntouched = static_cast<std::size_t>(c.result) + (c.terminated ? 1 : 0);
    if (c.terminated) {
        EXPECT_EQ(buffer[c.result], '\0');
    }
    for (std::size_t i = firstUntouched; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], '#') << "byte " << i << " written";
    }
}

INSTANTIATE_TEST_SUITE_P(EndRecord, GlobalComment,
                         testing::Values(CommentCase{"RoomForTerminator", 11, 10, true},
                                         CommentCase{"ExactFitNoTerminator", 10, 10, false},
                                         CommentCase{"CutToBuffer", 4, 4, false},
                                         CommentCase{"ZeroSize", 0, 0, false},
                                         CommentCase{"LargeBuffer", 32, 10, true}),
                         [](const testing::TestParamInfo<CommentCase> &info) {
                             return info.param.name;
                         });

TEST(EndRecord, CommentNullBufferWithSizeZero) {
    Archive a = twoEntries();
    a.end.comment = "abc";
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(pyxGetGlobalComment(h, nullptr, 0), 0);
}

TEST(EndRecord, EmptyCommentIsTerminated) {
    ArchiveFile file(twoEntries());
    Handle h(file);
    ASSERT_TRUE(h);
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(pyxGetGlobalComment(h, buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
}

/* The comment length is not checked at open; asking for more than the file
 * holds is a stream error, asking for what it holds works. */
TEST(EndRecord, CommentCutShortByEndOfFile) {
    Archive a = twoEntries();
    a.end.comment = "12345";
    a.end.commentLength = 20;
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    pyxArchiveInfo info{};
    ASSERT_EQ(pyxGetGlobalInfo(h, &info), PYX_RESULT_OK);
    EXPECT_EQ(info.commentLength, 20u);
    char buffer[32] = {0};
    EXPECT_EQ(pyxGetGlobalComment(h, buffer, sizeof buffer), PYX_RESULT_STREAM_ERROR);
    EXPECT_EQ(pyxGetGlobalComment(h, buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "12345");
}

/* ---- Damaged first entry, null handles, allocation ---------------------------------- */

TEST(EndRecord, DamagedFirstCentralHeaderStillOpens) {
    Archive a = twoEntries();
    a.entries[0].central.signature = 0x02014B51;
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    pyxArchiveInfo info{};
    EXPECT_EQ(pyxGetGlobalInfo(h, &info), PYX_RESULT_OK);
    EXPECT_EQ(info.entryCount, 2u);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
    EXPECT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxLocateFile(h, "second.txt", 0), PYX_RESULT_END_OF_LIST);
    EXPECT_EQ(pyxGetCurrentFileInfo(h, nullptr, nullptr, 0, nullptr, 0, nullptr, 0),
              PYX_RESULT_BAD_ARCHIVE);
}

/* Missing bytes read as 0: a central header of which only the signature is
 * in the file (its last 4 bytes) decodes without failure, every field 0. */
TEST(EndRecord, HeaderCutAfterSignatureDecodesAsZeros) {
    Archive a = twoEntries();
    a.trailer = "PK\x01\x02";
    const Built plain = build(a);
    const uint64_t trailerPos = plain.bytes.size() - 4;
    const uint64_t second = plain.layout.centralHeader[1];
    /* The second entry's comment length steps the walk onto the trailer. */
    a.entries[1].central.commentLength = static_cast<uint32_t>(trailerPos - (second + 46 + 10));
    a.end.entriesOnDisk = 3;
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    pyxEntryInfo info;
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(pyxGetCurrentFileInfo(h, &info, nullptr, 0, nullptr, 0, nullptr, 0), PYX_RESULT_OK);
    EXPECT_EQ(info.versionMadeBy, 0u);
    EXPECT_EQ(info.compressionMethod, 0u);
    EXPECT_EQ(info.crc, 0u);
    EXPECT_EQ(info.compressedSize, 0u);
    EXPECT_EQ(info.uncompressedSize, 0u);
    EXPECT_EQ(info.nameLength, 0u);
    EXPECT_EQ(info.externalAttributes, 0u);
    EXPECT_EQ(info.modified.month, 0xFFFFFFFFu);
    EXPECT_EQ(info.modified.year, 1980u);
    EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
}

TEST(EndRecord, NullHandleIsBadParameter) {
    pyxArchiveInfo info{};
    pyxEntryInfo entryInfo{};
    char buffer[8];
    EXPECT_EQ(pyxClose(nullptr), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxGetGlobalInfo(nullptr, &info), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxGetGlobalComment(nullptr, buffer, sizeof buffer), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxGoToFirstFile(nullptr), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxGoToNextFile(nullptr), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxGetCurrentFileInfo(nullptr, &entryInfo, buffer, sizeof buffer, buffer,
                                    sizeof buffer, buffer, sizeof buffer),
              PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxLocateFile(nullptr, "a", 0), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxOpenCurrentFile(nullptr), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxCloseCurrentFile(nullptr), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxReadCurrentFile(nullptr, buffer, sizeof buffer), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxtell(nullptr), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxeof(nullptr), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxGetLocalExtrafield(nullptr, buffer, sizeof buffer), PYX_RESULT_BAD_PARAMETER);
}

/* Every allocation of the open can fail; each failure gives null and leaks
 * nothing (the sanitizer build checks the leaks). */
TEST(EndRecord, AllocationFailureInOpenIsNull) {
    ArchiveFile file(twoEntries());
    long succeededAt = -1;
    for (long count = 0; count < 16 && succeededAt < 0; ++count) {
        AllocationLimit limit(count);
        pyxArchive h = pyxOpen(file.path());
        if (h != nullptr) {
            succeededAt = count;
            EXPECT_EQ(currentName(h), "first.txt");
            pyxClose(h);
        }
    }
    EXPECT_GT(succeededAt, 0) << "an open with no allocation at all cannot succeed";
}

TEST(EndRecord, BannerNamesTheLibrary) { EXPECT_NE(std::strstr(pyxBanner, "pyx"), nullptr); }

/* ---- Files beyond 32 bits (sparse, so they cost no disk) ---------------------------- */

/* The end record itself lies beyond 4 GiB - 1: no 32-bit position reaches it. */
TEST(EndRecord, EndRecordBeyond4GiBIsNull) {
    const std::string record = build(Archive{}).bytes;
    TempFile file(GiB4 + 100, {{GiB4 + 50, record}});
    EXPECT_EQ(pyxOpen(file.path()), nullptr);
}

/* The file is larger than 4 GiB but the archive ends below: the search works
 * with the real file size, and every position fits. */
TEST(EndRecord, ArchiveBelow4GiBInLargerFileOpens) {
    Archive a = twoEntries();
    a.end.comment = "big";
    const Built built = build(a);
    const uint64_t start = GiB4 - 4096;
    TempFile file(GiB4 + 5000, {{start, built.bytes}});
    Handle h(file.path());
    ASSERT_TRUE(h);
    pyxArchiveInfo info{};
    ASSERT_EQ(pyxGetGlobalInfo(h, &info), PYX_RESULT_OK);
    EXPECT_EQ(info.entryCount, 2u);
    EXPECT_EQ(currentName(h), "first.txt");
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    EXPECT_EQ(currentName(h), "second.txt");
    char comment[8] = {0};
    EXPECT_EQ(pyxGetGlobalComment(h, comment, sizeof comment), 3);
    EXPECT_STREQ(comment, "big");
}

}  // namespace
