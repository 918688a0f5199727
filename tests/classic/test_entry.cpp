/* test_entry.cpp -- opening, reading and closing entries: the local header
 * check, stored and deflated data in calls of every size, the CRC verdict at
 * close, data that ends early or is damaged, and the reader's lifecycle. */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "support/fixture.h"
#include "support/seams.h"

namespace {

using namespace pyxtest;
using pyxtest::operator<<;

Archive single(Entry e) {
    Archive a;
    a.entries = {std::move(e)};
    return a;
}

/* ---- Whole entries in calls of every size ---------------------------------------------- */

constexpr uint32_t kWhole = 1u << 20; /* one call larger than any entry here */

std::string contentOf(std::size_t size) {
    /* Random bytes keep deflated data about as long as the entry, so that it
     * too crosses the 16384-byte fetch boundary; 100000 bytes of text inflate
     * from a few fetched bytes into many calls. */
    return size == 300 || size == 100000 ? sampleText(size, 9) : randomBytes(size, 9);
}

using ReadParam = std::tuple<uint32_t /*method*/, std::size_t /*size*/, uint32_t /*chunk*/>;

class ReadWhole : public testing::TestWithParam<ReadParam> {};

TEST_P(ReadWhole, DeliversEntryAndMatchesCrc) {
    const uint32_t method = std::get<0>(GetParam());
    const std::size_t size = std::get<1>(GetParam());
    const uint32_t chunk = std::get<2>(GetParam());
    const std::string content = contentOf(size);
    ArchiveFile file(single(entry("data.bin", content, method)));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    EXPECT_EQ(pyxtell(h), 0);
    EXPECT_EQ(pyxeof(h), size == 0 ? 1 : 0);
    std::string out;
    std::vector<char> buffer(chunk);
    int n = 0;
    int calls = 0;
    while ((n = pyxReadCurrentFile(h, buffer.data(), chunk)) > 0) {
        ASSERT_LE(static_cast<uint32_t>(n), chunk);
        out.append(buffer.data(), static_cast<std::size_t>(n));
        ++calls;
        ASSERT_EQ(pyxtell(h), static_cast<int32_t>(out.size()));
        ASSERT_LE(out.size(), size) << "more than the entry";
        if (out.size() < size) {
            /* A call returns early only when its buffer is full. */
            ASSERT_EQ(static_cast<uint32_t>(n), chunk);
        }
    }
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(out == content) << "delivered " << out.size() << " of " << size << " bytes";
    if (chunk == kWhole) {
        EXPECT_LE(calls, 1) << "one large read delivers the whole entry";
    }
    EXPECT_EQ(pyxeof(h), 1);
    EXPECT_EQ(pyxtell(h), static_cast<int32_t>(size));
    EXPECT_EQ(pyxReadCurrentFile(h, buffer.data(), chunk), 0) << "nothing after the end";
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
}

INSTANTIATE_TEST_SUITE_P(
    EntryReader, ReadWhole,
    testing::Combine(testing::Values(0u, 8u),
                     testing::Values(std::size_t{0}, std::size_t{300}, std::size_t{16384},
                                     std::size_t{16385}, std::size_t{40000}, std::size_t{100000}),
                     testing::Values(1u, 7u, 16384u, kWhole)),
    [](const testing::TestParamInfo<ReadParam> &info) {
        const uint32_t chunk = std::get<2>(info.param);
        return std::string(std::get<0>(info.param) == 0 ? "Stored" : "Deflated") + "_" +
               std::to_string(std::get<1>(info.param)) + "Bytes_" +
               (chunk == kWhole ? std::string("OneCall") : "Chunk" + std::to_string(chunk));
    });

TEST(EntryReader, StoredShorterThanLengthThenZero) {
    const std::string content = sampleText(300);
    ArchiveFile file(single(entry("s", content)));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    EXPECT_EQ(pyxeof(h), 0);
    char buffer[500];
    ASSERT_EQ(pyxReadCurrentFile(h, buffer, 500), 300);
    EXPECT_EQ(std::string(buffer, 300), content);
    EXPECT_EQ(pyxeof(h), 1);
    EXPECT_EQ(pyxtell(h), 300);
    EXPECT_EQ(pyxReadCurrentFile(h, buffer, 500), 0);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
}

TEST(EntryReader, ZeroLengthReadChangesNothing) {
    const std::string content = sampleText(1000);
    for (uint32_t method : {0u, 8u}) {
        ArchiveFile file(single(entry("z", content, method)));
        Handle h(file);
        ASSERT_TRUE(h);
        ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
        char buffer[10];
        ASSERT_EQ(pyxReadCurrentFile(h, buffer, 10), 10);
        EXPECT_EQ(pyxReadCurrentFile(h, buffer, 0), 0);
        EXPECT_EQ(pyxtell(h), 10);
        EXPECT_EQ(pyxeof(h), 0);
        EXPECT_EQ(content.substr(0, 10) + readAll(h, 333), content) << "method " << method;
        EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
    }
}

/* A length beyond 2^31 - 1 is lowered, to what is left of the entry here: the
 * count comes back positive and nothing is written beyond the entry's size. */
TEST(EntryReader, HugeLengthIsLowered) {
    const std::string content = sampleText(3000, 5);
    for (uint32_t method : {0u, 8u}) {
        ArchiveFile file(single(entry("huge", content, method)));
        Handle h(file);
        ASSERT_TRUE(h);
        ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
        std::vector<char> buffer(content.size());
        ASSERT_EQ(pyxReadCurrentFile(h, buffer.data(), 0xFFFFFFFFu), 3000) << method;
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), content);
        EXPECT_EQ(pyxReadCurrentFile(h, buffer.data(), 0x80000000u), 0);
        EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
    }
}

/* Two handles on one file share nothing. */
TEST(EntryReader, TwoHandlesAreIndependent) {
    Archive a;
    a.entries = {entry("one", randomBytes(50000, 1), 8), entry("two", randomBytes(50000, 2))};
    ArchiveFile file(a);
    Handle first(file), second(file);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_EQ(pyxGoToNextFile(second), PYX_RESULT_OK);
    ASSERT_EQ(pyxOpenCurrentFile(first), PYX_RESULT_OK);
    ASSERT_EQ(pyxOpenCurrentFile(second), PYX_RESULT_OK);
    std::string out1, out2;
    std::vector<char> buffer(7000);
    for (;;) {
        const int n1 = pyxReadCurrentFile(first, buffer.data(), 7000);
        ASSERT_GE(n1, 0);
        out1.append(buffer.data(), static_cast<std::size_t>(n1));
        const int n2 = pyxReadCurrentFile(second, buffer.data(), 6000);
        ASSERT_GE(n2, 0);
        out2.append(buffer.data(), static_cast<std::size_t>(n2));
        if (n1 == 0 && n2 == 0) {
            break;
        }
    }
    EXPECT_TRUE(out1 == a.entries[0].content);
    EXPECT_TRUE(out2 == a.entries[1].content);
    EXPECT_EQ(pyxCloseCurrentFile(first), PYX_RESULT_OK);
    EXPECT_EQ(pyxCloseCurrentFile(second), PYX_RESULT_OK);
}

/* ---- The CRC verdict -------------------------------------------------------------------- */

enum class Reading { None, Part, Whole };

struct VerdictCase {
    const char *name;
    Entry entry;
    Reading reading;
    int closeResult;
};

class CrcVerdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(CrcVerdict, ComesOnlyAfterFullDelivery) {
    const VerdictCase &c = GetParam();
    ArchiveFile file(single(c.entry));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    char buffer[5];
    if (c.reading == Reading::Part) {
        ASSERT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), 5);
    } else if (c.reading == Reading::Whole) {
        int last = 1;
        EXPECT_EQ(readAll(h, 4096, &last), c.entry.content);
        EXPECT_EQ(last, 0);
    }
    EXPECT_EQ(pyxCloseCurrentFile(h), c.closeResult);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_BAD_PARAMETER) << "closed in every case";
}

Entry withCrc(Entry e, uint32_t crc) {
    e.central.crc = crc;
    e.local.crc = crc;
    return e;
}

const std::string kText = sampleText(5000, 4);
const uint32_t kWrongCrc = crc32Of(kText) ^ 0x00010000;

INSTANTIATE_TEST_SUITE_P(
    EntryReader, CrcVerdict,
    testing::Values(
        VerdictCase{"StoredMatch", entry("s", kText), Reading::Whole, 0},
        VerdictCase{"DeflatedMatch", entry("d", kText, 8), Reading::Whole, 0},
        VerdictCase{"StoredMismatch", withCrc(entry("s", kText), kWrongCrc), Reading::Whole,
                    PYX_RESULT_CRC_MISMATCH},
        VerdictCase{"DeflatedMismatch", withCrc(entry("d", kText, 8), kWrongCrc), Reading::Whole,
                    PYX_RESULT_CRC_MISMATCH},
        VerdictCase{"MismatchUnread", withCrc(entry("d", kText, 8), kWrongCrc), Reading::None, 0},
        VerdictCase{"MismatchPartlyRead", withCrc(entry("s", kText), kWrongCrc), Reading::Part, 0},
        /* Nothing to deliver: the verdict is there right after the open. */
        VerdictCase{"EmptyCrcZero", entry("e", ""), Reading::None, 0},
        VerdictCase{"EmptyCrcNotZero", withCrc(entry("e", ""), 0x12345678), Reading::None,
                    PYX_RESULT_CRC_MISMATCH},
        VerdictCase{"EmptyDeflatedCrcNotZero", withCrc(entry("e", "", 8), 1), Reading::None,
                    PYX_RESULT_CRC_MISMATCH}),
    [](const testing::TestParamInfo<VerdictCase> &info) { return info.param.name; });

/* ---- Recorded sizes that disagree with the data ----------------------------------------- */

Entry withSizes(Entry e, Opt<uint32_t> compressed, Opt<uint32_t> uncompressed) {
    e.central.compressedSize = e.local.compressedSize = compressed;
    e.central.uncompressedSize = e.local.uncompressedSize = uncompressed;
    return e;
}

/* A deflate stream that ends before the recorded size: the call that meets
 * its end returns what it produced, later calls 0, and pyxeof stays 0; the
 * entry has given all it can, so closing gives the CRC verdict. */
TEST(EntryReader, DeflateStreamEndingEarlyGetsVerdict) {
    const std::string whole = sampleText(1000, 6);
    const std::string part = whole.substr(0, 600);
    for (bool crcOfPart : {false, true}) {
        Entry e = entry("early", whole, 8);
        e.data = deflateRaw(part);
        e = withCrc(e, crc32Of(crcOfPart ? part : whole));
        ArchiveFile file(single(e));
        Handle h(file);
        ASSERT_TRUE(h);
        ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
        std::vector<char> buffer(4096);
        ASSERT_EQ(pyxReadCurrentFile(h, buffer.data(), 4096), 600);
        EXPECT_EQ(std::string(buffer.data(), 600), part);
        EXPECT_EQ(pyxReadCurrentFile(h, buffer.data(), 4096), 0);
        EXPECT_EQ(pyxReadCurrentFile(h, buffer.data(), 4096), 0);
        EXPECT_EQ(pyxeof(h), 0);
        EXPECT_EQ(pyxtell(h), 600);
        EXPECT_EQ(pyxCloseCurrentFile(h), crcOfPart ? PYX_RESULT_OK : PYX_RESULT_CRC_MISMATCH)
            << (crcOfPart ? "CRC of what was delivered" : "CRC of the whole, never delivered");
    }
}

TEST(EntryReader, DeflateStreamEndingEarlyInSmallChunks) {
    const std::string whole = sampleText(1000, 6);
    Entry e = entry("early", whole, 8);
    e.data = deflateRaw(whole.substr(0, 600));
    ArchiveFile file(single(e));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    int last = 1;
    EXPECT_EQ(readAll(h, 7, &last), whole.substr(0, 600));
    EXPECT_EQ(last, 0);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_CRC_MISMATCH);
}

/* Delivery stops at the recorded size; the verdict covers what was delivered. */
TEST(EntryReader, RecordedSizeSmallerThanStream) {
    const std::string whole = sampleText(1000, 6);
    for (uint32_t method : {0u, 8u}) {
        for (bool crcOfPart : {true, false}) {
            Entry e = entry("small", whole, method);
            e = withCrc(e, crc32Of(crcOfPart ? whole.substr(0, 600) : whole));
            e.central.uncompressedSize = e.local.uncompressedSize = 600;
            ArchiveFile file(single(e));
            Handle h(file);
            ASSERT_TRUE(h);
            ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
            int last = 1;
            EXPECT_EQ(readAll(h, 256, &last), whole.substr(0, 600)) << "method " << method;
            EXPECT_EQ(last, 0);
            EXPECT_EQ(pyxeof(h), 1);
            EXPECT_EQ(pyxCloseCurrentFile(h), crcOfPart ? PYX_RESULT_OK : PYX_RESULT_CRC_MISMATCH);
        }
    }
}

struct ShortCase {
    const char *name;
    uint32_t method;
    std::size_t dataKept; /* bytes of entry data present and recorded as compressed size */
    uint32_t chunk;
};

class DataEndsEarly : public testing::TestWithParam<ShortCase> {};

/* The recorded compressed size is too small for the recorded uncompressed
 * size: once nothing more can be delivered, every read answers -5, never a
 * 0 that would look like a clean end; no verdict is given. */
TEST_P(DataEndsEarly, ReadsAnswerBufferErrorRepeatedly) {
    const ShortCase &c = GetParam();
    const std::string content = c.method == 0 ? randomBytes(30000, 2) : sampleText(30000, 2);
    Entry e = entry("short", content, c.method);
    const std::string full = c.method == 0 ? content : deflateRaw(content);
    ASSERT_LT(c.dataKept, full.size());
    e.data = full.substr(0, c.dataKept);
    e = withSizes(e, static_cast<uint32_t>(c.dataKept), static_cast<uint32_t>(content.size()));
    e = withCrc(e, crc32Of(content));
    ArchiveFile file(single(e));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    int last = 1;
    const std::string out = readAll(h, c.chunk, &last);
    EXPECT_EQ(last, Z_BUF_ERROR);
    EXPECT_LT(out.size(), content.size());
    EXPECT_TRUE(out == content.substr(0, out.size())) << "delivered bytes are the entry's";
    if (c.method == 0) {
        EXPECT_EQ(out.size(), c.dataKept) << "every stored byte present is delivered";
        EXPECT_EQ(pyxtell(h), static_cast<int32_t>(out.size()));
    } else {
        /* The call in which the inflater stalls answers -5 instead of a count,
         * though the bytes it inflated before stalling count in pyxtell. */
        EXPECT_GE(pyxtell(h), static_cast<int32_t>(out.size()));
    }
    std::vector<char> buffer(c.chunk);
    EXPECT_EQ(pyxReadCurrentFile(h, buffer.data(), c.chunk), Z_BUF_ERROR);
    EXPECT_EQ(pyxReadCurrentFile(h, buffer.data(), c.chunk), Z_BUF_ERROR);
    EXPECT_EQ(pyxeof(h), 0);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
}

INSTANTIATE_TEST_SUITE_P(EntryReader, DataEndsEarly,
                         testing::Values(ShortCase{"StoredOneCall", 0, 100, kWhole},
                                         ShortCase{"StoredByteByByte", 0, 100, 1},
                                         ShortCase{"StoredAcrossFetches", 0, 20000, kWhole},
                                         ShortCase{"StoredAcrossFetchesChunk7", 0, 20000, 7},
                                         ShortCase{"StoredNoDataAtAll", 0, 0, 64},
                                         ShortCase{"DeflatedOneCall", 8, 400, kWhole},
                                         ShortCase{"DeflatedChunk7", 8, 400, 7},
                                         ShortCase{"DeflatedNoDataAtAll", 8, 0, 64}),
                         [](const testing::TestParamInfo<ShortCase> &info) {
                             return info.param.name;
                         });

/* Recorded sizes far beyond what the file holds: the first chunk cannot be
 * fetched whole, so nothing is placed and every read reports -1. */
TEST(EntryReader, RecordedSizeBeyondEndOfFileIsStreamError) {
    for (uint32_t method : {0u, 8u}) {
        for (uint32_t length : {4096u, 2000000u}) {
            Entry e = entry("huge", sampleText(1000), method);
            e = withSizes(e, 1000000, 1000000);
            ArchiveFile file(single(e));
            Handle h(file);
            ASSERT_TRUE(h);
            ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
            std::vector<char> buffer(length);
            EXPECT_EQ(pyxReadCurrentFile(h, buffer.data(), length), PYX_RESULT_STREAM_ERROR)
                << method << " " << length;
            EXPECT_EQ(pyxReadCurrentFile(h, buffer.data(), length), PYX_RESULT_STREAM_ERROR);
            EXPECT_EQ(pyxtell(h), 0);
            EXPECT_EQ(pyxeof(h), 0);
            EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
        }
    }
}

/* A short entry whose data the end of the file cuts: its one chunk cannot be
 * fetched whole, whatever length the read asks for. */
TEST(EntryReader, ShortEntryDataCutByEndOfFile) {
    Archive a;
    a.entries = {entry("real", "r"), entry("cut", sampleText(500, 3))};
    const Built plain = build(a);
    const uint64_t local = plain.layout.localHeader[1];
    /* A copy of the second local header and 100 of its 500 data bytes end the
     * file, and the central header points there. */
    a.trailer = plain.bytes.substr(local, plain.layout.data[1] - local + 100);
    a.entries[1].central.localOffset = static_cast<uint32_t>(plain.bytes.size());
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxLocateFile(h, "cut", 1), PYX_RESULT_OK);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    char buffer[4096];
    EXPECT_EQ(pyxReadCurrentFile(h, buffer, 50), PYX_RESULT_STREAM_ERROR);
    EXPECT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), PYX_RESULT_STREAM_ERROR);
    EXPECT_EQ(pyxtell(h), 0);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
}

TEST(EntryReader, DamagedDeflateDataIsDataError) {
    Entry e = entry("bad", sampleText(100), 8);
    e.data = std::string("\x07") + randomBytes(50); /* block type 3 does not exist */
    ArchiveFile file(single(e));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    char buffer[256];
    EXPECT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), Z_DATA_ERROR);
    EXPECT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), Z_DATA_ERROR) << "the entry stays bad";
    EXPECT_EQ(pyxtell(h), 0);
    EXPECT_EQ(pyxeof(h), 0);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK) << "not delivered to its end: no verdict";
}

/* ---- The local header check ---------------------------------------------------------------- */

struct HeaderCase {
    const char *name;
    void (*change)(Entry &);
    int openResult;
};

class LocalHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(LocalHeader, AgreesWithCentralRecord) {
    const HeaderCase &c = GetParam();
    Entry e = entry("entry.txt", sampleText(2000, 8), 8);
    c.change(e);
    ArchiveFile file(single(e));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), c.openResult);
    if (c.openResult == PYX_RESULT_OK) {
        /* CRC and sizes always come from the central directory. */
        EXPECT_EQ(readAll(h, 1000), e.content);
        EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
    } else {
        char buffer[4];
        EXPECT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), PYX_RESULT_BAD_PARAMETER);
        EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_BAD_PARAMETER) << "no entry is open";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EntryReader, LocalHeader,
    testing::Values(
        HeaderCase{"Consistent", [](Entry &) {}, 0},
        HeaderCase{"SignatureWrong", [](Entry &e) { e.local.signature = 0x04034B51; }, -103},
        HeaderCase{"CentralSignatureInstead", [](Entry &e) { e.local.signature = 0x02014B50; },
                   -103},
        HeaderCase{"MethodDiffers", [](Entry &e) { e.local.method = 0; }, -103},
        HeaderCase{"Method12", [](Entry &e) { e.method = 12; }, -103},
        HeaderCase{"Method1", [](Entry &e) { e.method = 1; }, -103},
        HeaderCase{"CrcDiffers", [](Entry &e) { e.local.crc = 0xDEADBEEF; }, -103},
        HeaderCase{"CompressedSizeDiffers", [](Entry &e) { e.local.compressedSize = 1; }, -103},
        HeaderCase{"UncompressedSizeDiffers", [](Entry &e) { e.local.uncompressedSize = 1; }, -103},
        HeaderCase{"NameLengthDiffers", [](Entry &e) { e.local.name = "entry.tx"; }, -103},
        HeaderCase{"NameLengthDiffersWithDescriptorFlag",
                   [](Entry &e) {
                       e.local.name = "entry.txt2";
                       e.local.flags = 8;
                   },
                   -103},
        /* The local flags bit 3 relaxes the CRC and size checks ... */
        HeaderCase{"DescriptorFlagRelaxesCrcAndSizes",
                   [](Entry &e) {
                       e.local.flags = 8;
                       e.local.crc = 0;
                       e.local.compressedSize = 0;
                       e.local.uncompressedSize = 7;
                   },
                   0},
        /* ... the central one does not. */
        HeaderCase{"CentralDescriptorFlagDoesNotRelax",
                   [](Entry &e) {
                       e.central.flags = 8;
                       e.local.crc = 0;
                   },
                   -103},
        /* Only the name length is compared, not the name bytes. */
        HeaderCase{"NameBytesDiffer", [](Entry &e) { e.local.name = "ENTRY.TXT"; }, 0},
        HeaderCase{"VersionAndTimeNotCompared",
                   [](Entry &e) {
                       e.local.versionNeeded = 63;
                       e.local.dosDateTime = 0;
                   },
                   0},
        HeaderCase{"LocalExtraDiffersFromCentral",
                   [](Entry &e) {
                       e.localExtra = std::string(37, 'L');
                       e.centralExtra = "C";
                   },
                   0},
        HeaderCase{"LocalHeaderBeyondEndOfFile",
                   [](Entry &e) { e.central.localOffset = 0x00100000; }, -103},
        HeaderCase{"LocalHeaderFarBeyondEndOfFile",
                   [](Entry &e) { e.central.localOffset = 0x7FFFFFFF; }, -103}),
    [](const testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

/* A recorded local position + the foreign data's length beyond 32 bits is a
 * failed seek, never a wrap-around: 0xFFFFFFC0 + 100 would wrap to 36, where
 * a local header that agrees with the central one waits. */
TEST(EntryReader, LocalPositionBeyond32BitsIsBadArchive) {
    const Entry e = entry("wrap.txt", "wrapped data");
    const Built decoy = build(single(e));
    std::string prefix(36, '#');
    prefix += decoy.bytes.substr(0, decoy.layout.centralHeader[0]);
    prefix.resize(100, '#');
    Archive a = single(e);
    a.prefix = prefix;
    a.entries[0].central.localOffset = 0xFFFFFFC0;
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_BAD_ARCHIVE);
}

TEST(EntryReader, DataDescriptorEntriesReadWithCentralValues) {
    for (uint32_t method : {0u, 8u}) {
        Entry e = entry("described", randomBytes(20000, 5) + sampleText(20000, 5), method);
        e.dataDescriptor = true;
        Archive a = single(e);
        a.entries.push_back(entry("after", "after the descriptor"));
        ArchiveFile file(a);
        Handle h(file);
        ASSERT_TRUE(h);
        ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK) << "method " << method;
        EXPECT_TRUE(readAll(h, 5000) == e.content) << "method " << method;
        EXPECT_EQ(pyxeof(h), 1);
        EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
        ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
        ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
        EXPECT_EQ(readAll(h, 100), "after the descriptor");
        EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
    }
}

/* Data and local extra field lie at their recorded positions + the length of
 * the foreign data. */
TEST(EntryReader, ForeignDataInFront) {
    Archive a;
    a.prefix = "#!/bin/sh\nexec unzip \"$0\"\n" + randomBytes(300, 11);
    a.entries = {entry("stored", sampleText(20000, 1)), entry("deflated", sampleText(20000, 2), 8)};
    a.entries[1].localExtra = "local-extra";
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    for (const Entry &e : a.entries) {
        ASSERT_EQ(pyxLocateFile(h, e.name.c_str(), 1), PYX_RESULT_OK);
        ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
        char extra[32] = {0};
        EXPECT_EQ(pyxGetLocalExtrafield(h, extra, sizeof extra),
                  static_cast<int>(e.localExtra.size()));
        EXPECT_EQ(std::string(extra, e.localExtra.size()), e.localExtra);
        EXPECT_TRUE(readAll(h, 4096) == e.content) << e.name;
        EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
    }
}

/* ---- Lifecycle ----------------------------------------------------------------------------------
 */

Archive goodThenOther(void (*change)(Entry &)) {
    Archive a;
    a.entries = {entry("good", sampleText(3000, 3), 8), entry("other", "other data")};
    change(a.entries[1]);
    return a;
}

TEST(EntryReader, SecondOpenRestartsTheEntry) {
    ArchiveFile file(goodThenOther([](Entry &) {}));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    char buffer[100];
    ASSERT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), 100);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    EXPECT_EQ(pyxtell(h), 0);
    EXPECT_EQ(readAll(h, 512), sampleText(3000, 3));
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
}

/* A refused open for want of a valid current entry leaves the open entry open. */
TEST(EntryReader, BadParameterOpenLeavesOpenEntryOpen) {
    ArchiveFile file(goodThenOther([](Entry &e) { e.central.signature = 0; }));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    char buffer[100];
    ASSERT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), 100);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_BAD_ARCHIVE);
    EXPECT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxtell(h), 100);
    EXPECT_EQ(std::string(buffer, 100) + readAll(h, 512), sampleText(3000, 3));
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
}

/* An open refused for the archive's sake has closed the entry that was open. */
TEST(EntryReader, BadArchiveOpenClosesOpenEntry) {
    ArchiveFile file(goodThenOther([](Entry &e) { e.local.signature = 0; }));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    char buffer[100];
    ASSERT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), 100);
    ASSERT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
    EXPECT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_BAD_ARCHIVE);
    EXPECT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxtell(h), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxeof(h), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxGetLocalExtrafield(h, nullptr, 0), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_BAD_PARAMETER);
}

TEST(EntryReader, NoEntryOpenIsBadParameter) {
    ArchiveFile file(goodThenOther([](Entry &) {}));
    Handle h(file);
    ASSERT_TRUE(h);
    char buffer[8];
    EXPECT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxReadCurrentFile(h, buffer, 0), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxtell(h), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxeof(h), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxGetLocalExtrafield(h, buffer, sizeof buffer), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxGetLocalExtrafield(h, nullptr, 0), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_BAD_PARAMETER);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), PYX_RESULT_BAD_PARAMETER);
}

/* pyxClose releases an entry still open (the sanitizer build checks leaks). */
TEST(EntryReader, ArchiveCloseReleasesOpenEntry) {
    for (uint32_t method : {0u, 8u}) {
        ArchiveFile file(single(entry("open", sampleText(50000, 3), method)));
        pyxArchive h = pyxOpen(file.path());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
        char buffer[100];
        ASSERT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), 100);
        EXPECT_EQ(pyxClose(h), PYX_RESULT_OK);
    }
}

/* The reader keeps its own position: walking, lookups, info, comments and the
 * local extra field between two reads do not disturb the data. */
TEST(EntryReader, OtherOperationsBetweenReadsDoNotDisturbData) {
    Archive a;
    a.entries = {entry("big", randomBytes(30000, 1) + sampleText(30000, 1), 8),
                 entry("small", "small one")};
    a.entries[0].localExtra = "extra field";
    a.entries[1].comment = "comment of small";
    a.end.comment = "global comment";
    ArchiveFile file(a);
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    std::string out;
    std::vector<char> buffer(5000);
    char scratch[64];
    while (true) {
        const int n = pyxReadCurrentFile(h, buffer.data(), 5000);
        ASSERT_GE(n, 0);
        if (n == 0) {
            break;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
        EXPECT_EQ(pyxGoToFirstFile(h), PYX_RESULT_OK);
        EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_OK);
        EXPECT_EQ(pyxGoToNextFile(h), PYX_RESULT_END_OF_LIST);
        EXPECT_EQ(pyxGetCurrentFileInfo(h, nullptr, scratch, sizeof scratch, scratch,
                                        sizeof scratch, scratch, sizeof scratch),
                  PYX_RESULT_OK);
        EXPECT_EQ(pyxLocateFile(h, "missing", 0), PYX_RESULT_END_OF_LIST);
        EXPECT_EQ(pyxLocateFile(h, "BIG", 0), PYX_RESULT_OK);
        EXPECT_EQ(pyxGetGlobalComment(h, scratch, sizeof scratch), 14);
        EXPECT_EQ(pyxGetLocalExtrafield(h, scratch, sizeof scratch), 11);
        EXPECT_EQ(std::string(scratch, 11), "extra field");
    }
    EXPECT_TRUE(out == a.entries[0].content);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
    ASSERT_EQ(pyxLocateFile(h, "small", 0), PYX_RESULT_OK);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    EXPECT_EQ(readAll(h, 3), "small one");
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
}

/* ---- Local extra field --------------------------------------------------------------------- */

TEST(EntryReader, LocalExtraFieldFromItsStart) {
    Entry e = entry("x", sampleText(100), 8);
    e.localExtra = "ABCDEFGHIJKLMNOPQRST"; /* 20 bytes */
    e.centralExtra = "central";
    ArchiveFile file(single(e));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    EXPECT_EQ(pyxGetLocalExtrafield(h, nullptr, 0), 20);
    EXPECT_EQ(pyxGetLocalExtrafield(h, nullptr, 64), 20);
    char buffer[64];
    for (int round = 0; round < 2; ++round) {
        std::memset(buffer, '#', sizeof buffer);
        ASSERT_EQ(pyxGetLocalExtrafield(h, buffer, 8), 8);
        EXPECT_EQ(std::string(buffer, 9), "ABCDEFGH#") << "round " << round;
    }
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(pyxGetLocalExtrafield(h, buffer, sizeof buffer), 20);
    EXPECT_EQ(std::string(buffer, 21), "ABCDEFGHIJKLMNOPQRST#") << "no terminator";
    EXPECT_EQ(pyxGetLocalExtrafield(h, buffer, 0), 0);
    EXPECT_EQ(readAll(h, 64), e.content);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
}

TEST(EntryReader, NoLocalExtraField) {
    ArchiveFile file(single(entry("x", "data")));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    char buffer[8] = {'#'};
    EXPECT_EQ(pyxGetLocalExtrafield(h, nullptr, 0), 0);
    EXPECT_EQ(pyxGetLocalExtrafield(h, buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], '#');
}

/* A local extra length that runs past the end of the file fails only when read. */
TEST(EntryReader, LocalExtraFieldPastEndOfFileIsStreamError) {
    Entry e = entry("x", "data");
    e.local.extraLength = 60000;
    ArchiveFile file(single(e));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    EXPECT_EQ(pyxGetLocalExtrafield(h, nullptr, 0), 60000);
    std::vector<char> buffer(60000);
    EXPECT_EQ(pyxGetLocalExtrafield(h, buffer.data(), 60000), PYX_RESULT_STREAM_ERROR);
    EXPECT_EQ(pyxGetLocalExtrafield(h, buffer.data(), 4), 4);
}

/* ---- Stream failures while fetching --------------------------------------------------------- */

/* The file shrinks under an open entry: the fetch of its second chunk fails.
 * The call that had already placed bytes returns them; the next one reports
 * -1; once the file is whole again the same chunk is fetched and nothing is
 * lost or repeated (the CRC checks it). */
TEST(EntryReader, FetchFailureAfterBytesPlacedReturnsCount) {
    for (uint32_t method : {0u, 8u}) {
        const std::string content = randomBytes(40000, 13);
        ArchiveFile file(single(entry("shrinks", content, method)));
        Handle h(file);
        ASSERT_TRUE(h);
        ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
        std::vector<char> buffer(content.size());
        ASSERT_EQ(pyxReadCurrentFile(h, buffer.data(), 100), 100);
        std::string out(buffer.data(), 100);
        file.file().truncate(file.layout().data[0] + 16384 + 10);
        const int placed = pyxReadCurrentFile(h, buffer.data(), 40000);
        ASSERT_GT(placed, 0) << "method " << method;
        ASSERT_LT(placed, 40000);
        out.append(buffer.data(), static_cast<std::size_t>(placed));
        EXPECT_EQ(pyxtell(h), static_cast<int32_t>(out.size()));
        EXPECT_EQ(pyxReadCurrentFile(h, buffer.data(), 40000), PYX_RESULT_STREAM_ERROR);
        EXPECT_EQ(pyxtell(h), static_cast<int32_t>(out.size()));
        file.file().rewrite(file.bytes());
        int last = 1;
        out += readAll(h, 40000, &last);
        EXPECT_EQ(last, 0);
        EXPECT_TRUE(out == content) << "method " << method << ": " << out.size() << " bytes";
        EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
    }
}

/* Stored data cut by the end of the file under an open entry, read with
 * calls of every size: data is fetched in 16 KiB chunks, and a chunk the file
 * cannot deliver whole is a failed fetch, so exactly the whole chunks before
 * the cut arrive (many at once into a large buffer, or one at a time through
 * the reader's own), then -1.  Once the file is whole again the rest follows
 * and the CRC agrees.  Every chunk and remainder here is larger than the
 * read-ahead's direct limit, so the cut file is what the fetches see. */
struct CutCase {
    const char *name;
    std::size_t size;    /* the stored entry's size */
    std::size_t cut;     /* entry data left in the file */
    uint32_t call;       /* bytes asked for per call */
    std::size_t arrived; /* bytes delivered before the -1 */
};

class StoredDataCut : public testing::TestWithParam<CutCase> {};

TEST_P(StoredDataCut, WholeChunksArriveThenStreamError) {
    const CutCase &c = GetParam();
    const std::string content = randomBytes(c.size, 21);
    ArchiveFile file(single(entry("cut", content)));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    file.file().truncate(file.layout().data[0] + c.cut);
    int last = 1;
    std::string out = readAll(h, c.call, &last);
    EXPECT_EQ(last, PYX_RESULT_STREAM_ERROR);
    EXPECT_EQ(out.size(), c.arrived);
    EXPECT_EQ(pyxtell(h), static_cast<int32_t>(c.arrived));
    file.file().rewrite(file.bytes());
    out += readAll(h, c.call, &last);
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(out == content) << out.size() << " bytes";
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
}

constexpr std::size_t kChunk = 16384;

INSTANTIATE_TEST_SUITE_P(
    EntryReader, StoredDataCut,
    testing::Values(
        /* One whole chunk and a 12 KiB remainder. */
        CutCase{"RemainderCutOneCall", kChunk + 12288, 20000, kWhole, kChunk},
        CutCase{"RemainderCutChunkCalls", kChunk + 12288, 20000, 16384, kChunk},
        CutCase{"RemainderCutOddCalls", kChunk + 12288, 20000, 20000, kChunk},
        CutCase{"RemainderCutSmallCalls", kChunk + 12288, 20000, 100, kChunk},
        CutCase{"CutAtChunkEdge", kChunk + 12288, kChunk, kWhole, kChunk},
        CutCase{"CutInFirstChunk", kChunk + 12288, 100, kWhole, 0},
        CutCase{"CutInFirstChunkSmallCalls", kChunk + 12288, 100, 100, 0},
        /* Five whole chunks and a remainder, cut in the fourth chunk. */
        CutCase{"ManyChunksOneCall", 5 * kChunk + 12288, 3 * kChunk + 5, kWhole, 3 * kChunk},
        CutCase{"ManyChunksTwoChunkCalls", 5 * kChunk + 12288, 3 * kChunk + 5, 2 * kChunk,
                3 * kChunk},
        CutCase{"ManyChunksSmallCalls", 5 * kChunk + 12288, 3 * kChunk + 5, 7, 3 * kChunk},
        CutCase{"ManyChunksCutInRemainder", 5 * kChunk + 12288, 5 * kChunk + 12000, kWhole,
                5 * kChunk}),
    [](const testing::TestParamInfo<CutCase> &info) { return info.param.name; });

/* ---- Allocation failures --------------------------------------------------------------------- */

/* Each allocation of the open may fail: -104, no entry open, nothing leaked
 * (the sanitizer build checks that); the first limit at which the open
 * succeeds is the one whose inflater setup failed, and its reads answer -2
 * without driving the inflater.  Later limits may fail inside inflate itself,
 * which passes zlib's code through. */
TEST(EntryReader, AllocationFailuresInOpen) {
    for (uint32_t method : {0u, 8u}) {
        const std::string content = sampleText(40000, 21);
        ArchiveFile file(single(entry("alloc", content, method)));
        Handle h(file);
        ASSERT_TRUE(h);
        bool opened = false;
        for (long count = 0; count < 12; ++count) {
            AllocationLimit limit(count);
            const int result = pyxOpenCurrentFile(h);
            if (result == PYX_RESULT_NO_MEMORY) {
                ASSERT_FALSE(opened) << "fewer allocations failed, yet the open failed";
                char buffer[4];
                EXPECT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), PYX_RESULT_BAD_PARAMETER);
                continue;
            }
            ASSERT_EQ(result, PYX_RESULT_OK) << "limit " << count;
            std::vector<char> buffer(4096);
            if (!opened && method == 8) {
                EXPECT_EQ(pyxReadCurrentFile(h, buffer.data(), 4096), Z_STREAM_ERROR)
                    << "inflater not set up, limit " << count;
                EXPECT_EQ(pyxReadCurrentFile(h, buffer.data(), 4096), Z_STREAM_ERROR);
                EXPECT_EQ(pyxtell(h), 0);
            }
            opened = true;
            int last = 1;
            const std::string out = readAll(h, 4096, &last);
            if (last == 0) {
                EXPECT_TRUE(out == content) << "limit " << count;
            } else {
                EXPECT_LT(last, 0);
            }
            EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK) << "limit " << count;
        }
        EXPECT_TRUE(opened);
        /* Without a limit everything works again. */
        ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
        EXPECT_TRUE(readAll(h, 4096) == content);
        EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_OK);
    }
}

TEST(EntryReader, NoMemoryOpenClosesOpenEntry) {
    ArchiveFile file(single(entry("alloc", sampleText(1000), 8)));
    Handle h(file);
    ASSERT_TRUE(h);
    ASSERT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_OK);
    {
        AllocationLimit limit(0);
        EXPECT_EQ(pyxOpenCurrentFile(h), PYX_RESULT_NO_MEMORY);
    }
    char buffer[4];
    EXPECT_EQ(pyxReadCurrentFile(h, buffer, sizeof buffer), PYX_RESULT_BAD_PARAMETER);
    EXPECT_EQ(pyxCloseCurrentFile(h), PYX_RESULT_BAD_PARAMETER);
}

}  // namespace
