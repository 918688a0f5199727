/* test_archive_readers.cpp -- readers of the archive interface
 * (pyx_archive.h): entries read in calls of every size, the verdict on the
 * read that reaches the end, local headers checked against central ones,
 * overlaps, raw reads, seeks, entries other tools write, and readers that
 * outlive their archive or share it between threads. */
#include "archive_api.h"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

using namespace apitest;

/* ---- Readers --------------------------------------------------------------------------- */

TEST(Readers, EntriesInCallsOfEverySize) {
    // 70000 bytes are more than the 65536-byte calls below and fewer than the 1 MiB ones, so the
    // entry is read both across several calls and within a single one.
    const std::string content = randomBytes(70000, 5);
    const std::string text = sampleText(300000, 6); /* inflates from few fetched bytes */
    MemoryArchive archive =
        openBytes(build(withEntries({zip64Entry("s", content), zip64Entry("d", content, 8),
                                     zip64Entry("t", text, 8), zip64Entry("empty", "", 8)})));
    ASSERT_TRUE(archive);
    // Entries 0 and 1 hold the same content, stored and deflated, so both ways of reading are held
    // to the same bytes.
    const std::vector<std::pair<uint64_t, std::string>> expected = {
        {0, content}, {1, content}, {2, text}, {3, ""}};
    for (const auto &[index, data] : expected) {
        for (const std::size_t chunk : {1, 7, 4096, 65536, 1 << 20}) {
            ReaderPtr reader = openReader(archive.get(), index);
            ASSERT_TRUE(reader);
            // Starts at 1, which is not the expected end, so a value that readAll never wrote
            // cannot pass for the final 0.
            int64_t last = 1;
            EXPECT_EQ(readAll(reader.get(), chunk, &last), data) << index << " " << chunk;
            EXPECT_EQ(last, 0) << index << " " << chunk;
            // At the end the position counts decoded bytes: for the deflated entries it is the
            // content's size, not the size of the compressed data.
            EXPECT_EQ(pyx_reader_tell(reader.get()), data.size());
            // Asking for nothing is allowed with a null buffer, and after the end it still gives
            // 0.
            EXPECT_EQ(pyx_read(reader.get(), nullptr, 0), 0);
            // release() gives up ownership first, so the reader is closed once, here, where the
            // result of the close can be checked.
            EXPECT_EQ(pyx_reader_close(reader.release()), PYX_OK);
        }
    }
}

/* Each row damages one entry; the read that reaches the end says so, every
 * later read says it again, and so does close. */
struct DamageRow {
    const char *name;
    // Applied after the entry is made and before the archive is built, so what it changes ends up
    // in the bytes that are opened.
    std::function<void(Zip64Entry &)> change;
    uint32_t openFlags;
    // Either the number of bytes delivered or an error. A damaged entry gives the error in place
    // of the count, even where its bytes could be decoded.
    int64_t first; /* the answer of the read that reaches the end */
    // PYX_OK also serves as the plain 0 that a read at the end returns, so one value covers both
    // later reads and the close.
    int verdict;   /* of every later read, and of close */
};

class ReadersVerdict : public testing::TestWithParam<DamageRow> {};

// Three calls in a fixed order: the read that reaches the end, one more read, and the close. The
// second read shows that the verdict is remembered and not worked out from the empty rest.
TEST_P(ReadersVerdict, OnTheReadThatReachesTheEnd) {
    Zip64Entry e = zip64Entry("e", kText);
    GetParam().change(e);
    MemoryArchive archive = openBytes(build(withEntries({e})), GetParam().openFlags);
    ASSERT_TRUE(archive);
    ReaderPtr reader = openReader(archive.get(), 0);
    ASSERT_TRUE(reader);
    // 64 KiB has to be more than kText, since the first read is expected to take the entry whole
    // and reach its end in one call.
    std::vector<char> buffer(1 << 16);
    EXPECT_EQ(pyx_read(reader.get(), buffer.data(), buffer.size()), GetParam().first);
    EXPECT_EQ(pyx_read(reader.get(), buffer.data(), buffer.size()), GetParam().verdict);
    EXPECT_EQ(pyx_reader_close(reader.release()), GetParam().verdict);
}

// Signed, because pyx_read returns byte counts and errors in the same int64_t.
const int64_t kTextSize = static_cast<int64_t>(kText.size());

// The stored and the deflated rows form pairs: the same wrong CRC or wrong size must give the same
// error whichever way the data is kept. The rows after them damage the deflate stream itself.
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
                                  // Turning over a single bit, here the top one, is enough to make
                                  // the recorded CRC differ from the true one for certain.
                                  e.crc = crc32Of(kText) ^ 0x80000000u;
                              },
                              0, PYX_E_CRC_MISMATCH, PYX_E_CRC_MISMATCH},
                    DamageRow{"DeflatedShorterThanRecorded",
                              [](Zip64Entry &e) {
                                  e.method = 8;
                                  // The stream is whole but decodes to one byte fewer than
                                  // recorded, and that counts as truncated just like a stream that
                                  // stops in the middle.
                                  e.uncompressedSize = kText.size() + 1;
                              },
                              0, PYX_E_TRUNCATED, PYX_E_TRUNCATED},
                    DamageRow{"DeflatedLongerThanRecorded",
                              [](Zip64Entry &e) {
                                  e.method = 8;
                                  // Here the stream still has one byte to give when the recorded
                                  // size is reached; the reader reports this and does not quietly
                                  // stop there.
                                  e.uncompressedSize = kText.size() - 1;
                              },
                              0, PYX_E_TOO_LONG, PYX_E_TOO_LONG},
                    /* The stream ends with bytes of its recorded compressed size unused. */
                    DamageRow{"DeflatedStreamEndsEarly",
                              [](Zip64Entry &e) {
                                  e.method = 8;
                                  e.data = deflateRaw(kText) + "left over";
                              },
                              0, PYX_E_TRAILING_DATA, PYX_E_TRAILING_DATA},
                    DamageRow{"DeflatedStreamCutShort",
                              [](Zip64Entry &e) {
                                  e.method = 8;
                                  const std::string whole = deflateRaw(kText);
                                  // The last 10 bytes are dropped, so the input runs out before
                                  // the final block is complete.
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
                                  // Replaces the whole entry, so the size and CRC are those of
                                  // empty content and agree with what is read.
                                  e = zip64Entry("e", "", 8);
                                  // Not even the short stream that deflate writes for empty input
                                  // is present. With a recorded size of 0 the reader accepts this
                                  // and gives 0 at once.
                                  e.data = "";
                              },
                              0, 0, PYX_OK},
                    DamageRow{"DeflatedSizesUncheckedOnRequest",
                              [](Zip64Entry &e) {
                                  e.method = 8;
                                  // The same wrong size as in DeflatedLongerThanRecorded; with the
                                  // size check off, all the bytes of kText are delivered and the
                                  // read succeeds.
                                  e.uncompressedSize = kText.size() - 1;
                              },
                              PYX_OPEN_NO_SIZE_CHECK, kTextSize, PYX_OK}),
    [](const testing::TestParamInfo<DamageRow> &info) { return std::string(info.param.name); });

TEST(Readers, SourceEndingInsideTheDataIsTruncated) {
    /* The source shrinks under an open reader, as a file cut while read. */
    const std::string bytes = build(withEntries({zip64Entry("e", kText)}));
    // Declared before the archive and the reader, so it is destroyed after them; the source holds
    // a pointer to it for as long as they may read.
    Callbacks c{bytes};
    // The size is fixed here from the full bytes, so after the cut below the source still claims
    // its old length while its callback can no longer deliver it.
    const pyx_source source{callbackRead, nullptr, &c, bytes.size()};
    pyx_archive *raw = nullptr;
    ASSERT_EQ(pyx_open_source(&source, 0, &raw), PYX_OK);
    ArchivePtr viaCallbacks(raw);
    ReaderPtr reader = openReader(viaCallbacks.get(), 0);
    ASSERT_TRUE(reader);
    c.bytes.resize(100); /* the source now ends inside the data */
    int64_t last = 1;
    // What was read before the cut does not matter here, only how the reading ended.
    readAll(reader.get(), 4096, &last);
    EXPECT_EQ(last, PYX_E_TRUNCATED);
}

struct LocalRow {
    const char *name;
    std::function<void(Zip64Entry &)> change;
    uint32_t openFlags;
    // Expected both from opening a reader and from asking for the data's offset.
    int result;
};

class ReadersLocalHeader : public testing::TestWithParam<LocalRow> {};

// Each row sets the local header apart from the central one, or leaves it, and then goes two ways
// to the data. Both have to read the local header first, so both must give the same answer.
TEST_P(ReadersLocalHeader, IsCheckedAgainstTheCentralOne) {
    Zip64Entry e = zip64Entry("dir/file.txt", kText);
    GetParam().change(e);
    MemoryArchive archive =
        openBytes(build(withEntries({e, zip64Entry("next", "n")})), GetParam().openFlags);
    ASSERT_TRUE(archive);
    const ReadResult r = readEntry(archive.get(), 0);
    EXPECT_EQ(r.open, GetParam().result);
    // A row that opens must also deliver the right bytes, which shows that the data was found
    // behind the local header as it really is, for example behind one with a ZIP64 field.
    if (r.open == PYX_OK) {
        EXPECT_EQ(r.data, kText);
        EXPECT_EQ(r.last, 0);
    }
    uint64_t offset = 0, span = 0;
    // Asked without any reader, so the check cannot belong to the opening of readers alone.
    EXPECT_EQ(pyx_get_data_offset(archive.get(), 0, &offset, &span), GetParam().result);
}

// The second entry, "next", is there for the last row: one byte too many in the recorded sizes
// makes the first entry's data run into the header of its neighbour.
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
                     // Two 8-byte sizes, both 1, in a field that is well formed but disagrees with
                     // the central sizes.
                     e.localZip64Field = le64(1) + le64(1);
                 },
                 0, PYX_E_BAD_LOCAL_HEADER},
        LocalRow{"Zip64LocalFieldMissing",
                 [](Zip64Entry &e) {
                     e = allZip64(e);
                     // Eight bytes have room for one size, while an entry with both sizes in ZIP64
                     // form needs sixteen.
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
                     // The flag that lifts the size check covers the local CRC too: both of these
                     // values are refused in the rows above when they stand alone.
                     e.localCrc = 1;
                     e.localUncompressed = 1;
                 },
                 PYX_OPEN_NO_SIZE_CHECK, PYX_OK},
        LocalRow{"DescriptorLeavesZerosInTheLocalHeader",
                 [](Zip64Entry &e) { e.dataDescriptor = true; }, 0, PYX_OK},
        LocalRow{"DescriptorWith8ByteSizes",
                 [](Zip64Entry &e) {
                     // In ZIP64 form the descriptor behind the data carries 8-byte sizes where it
                     // otherwise has 4-byte ones, so the entry takes up more room before the next
                     // one.
                     e = allZip64(e);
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
    // Offset 0 is the local header of entry "a", which is written first.
    a.entries[1].recordedOffset = 0;
    // Name, CRC and sizes are made to agree with the shared header. Otherwise a mismatch would be
    // reported and the overlap would never be what refuses the entry.
    a.entries[1].name = "a";
    a.entries[1].crc = crc32Of(kText);
    a.entries[1].compressedSize = a.entries[1].uncompressedSize = kText.size();
    const std::string bytes = build(a);
    for (const uint32_t flags : {0u, static_cast<uint32_t>(PYX_OPEN_NO_OVERLAP_CHECK)}) {
        MemoryArchive archive = openBytes(bytes, flags);
        ASSERT_TRUE(archive);
        // With the check off, both entries open and give the same kText, which proves that the
        // overlap was the only objection.
        const int expected = flags == 0 ? PYX_E_OVERLAP : PYX_OK;
        // Both entries are refused, not just the second: neither has the data to itself.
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
    // The ZIP64 form is needed to record the size below, which does not fit a 4-byte field.
    Zip64Entry e = allZip64(zip64Entry("huge", "small"));
    e.compressedSize = e.uncompressedSize = ~uint64_t{0};
    MemoryArchive archive =
        openBytes(build(withEntries({e})), PYX_OPEN_NO_OVERLAP_CHECK | PYX_OPEN_NO_SIZE_CHECK);
    ASSERT_TRUE(archive);
    // The second offset is 2^64 - 4, inside the recorded size of 2^64 - 1. Added to where the data
    // starts it passes 2^64: with a start of 50 the sum would wrap to 46, a position inside the
    // file.
    for (const uint64_t offset : {uint64_t{0}, ~uint64_t{0} - 3}) {
        ReaderPtr reader = openReader(archive.get(), 0);
        ASSERT_TRUE(reader);
        // The seek succeeds because the offset lies within the recorded size; that the source is
        // too short shows only when bytes are asked for.
        ASSERT_EQ(pyx_reader_seek(reader.get(), offset), PYX_OK);
        int64_t last = 1;
        readAll(reader.get(), 4096, &last);
        EXPECT_EQ(last, PYX_E_TRUNCATED) << offset;
    }
}

TEST(Readers, DataRunningIntoTheDirectoryOverlaps) {
    Zip64Entry e = zip64Entry("last", kText);
    // There is no next entry to run into, so the limit for the last entry's data is the start of
    // the central directory, and ten bytes too many cross it.
    e.compressedSize = e.uncompressedSize = kText.size() + 10;
    MemoryArchive archive = openBytes(build(withEntries({e})));
    ASSERT_TRUE(archive);
    EXPECT_EQ(readEntry(archive.get(), 0).open, PYX_E_OVERLAP);
}

TEST(Readers, RawReadsGiveTheStoredBytes) {
    const std::string content = sampleText(20000, 4);
    Zip64Entry encrypted = zip64Entry("secret", "");
    // Bit 0 of the general purpose flags marks the entry as encrypted. The data is random, since
    // no read here decrypts it.
    encrypted.flags = 1;
    encrypted.data = randomBytes(40, 2);
    Zip64Entry unknown = zip64Entry("ppmd", "");
    // A method the reader has no decoder for; its bytes can be anything, as they are only compared
    // raw.
    unknown.method = 98;
    unknown.data = "whatever";
    MemoryArchive archive =
        openBytes(build(withEntries({zip64Entry("d", content, 8), encrypted, unknown})));
    ASSERT_TRUE(archive);
    const ReadResult raw = readEntry(archive.get(), 0, PYX_READER_RAW, 1000);
    // Compressing the same content again gives the same bytes, so the raw read can be checked
    // against a fresh deflateRaw.
    EXPECT_EQ(raw.data, deflateRaw(content));
    EXPECT_EQ(raw.last, 0);
    // The refusal comes on opening, before any byte is read; the same entry opens with the raw
    // flag because nothing needs decoding then.
    EXPECT_EQ(readEntry(archive.get(), 1).open, PYX_E_ENCRYPTED);
    EXPECT_EQ(readEntry(archive.get(), 1, PYX_READER_RAW).data, *encrypted.data);
    EXPECT_EQ(readEntry(archive.get(), 2).open, PYX_E_UNSUPPORTED_METHOD);
    EXPECT_EQ(readEntry(archive.get(), 2, PYX_READER_RAW).data, "whatever");
}

// In a stored entry an offset in the content is also an offset in the data, so a seek can go
// either way without reading what lies between.
TEST(Readers, SeekInAStoredEntry) {
    const std::string content = randomBytes(10000, 8);
    Zip64Entry damaged = zip64Entry("bad", content);
    damaged.crc = crc32Of(content) ^ 1;
    MemoryArchive archive = openBytes(build(withEntries({zip64Entry("good", content), damaged})));
    ASSERT_TRUE(archive);
    ReaderPtr reader = openReader(archive.get(), 0);
    ASSERT_TRUE(reader);
    char buffer[100];
    // The order mixes jumps forward and back. At 9950 only 50 of the 10000 bytes are left, so the
    // read of 100 must give 50.
    for (const uint64_t offset : {5000u, 17u, 9950u, 0u}) {
        ASSERT_EQ(pyx_reader_seek(reader.get(), offset), PYX_OK);
        EXPECT_EQ(pyx_reader_tell(reader.get()), offset);
        const int64_t n = pyx_read(reader.get(), buffer, sizeof buffer);
        ASSERT_EQ(n, std::min<int64_t>(100, 10000 - offset));
        EXPECT_EQ(std::string(buffer, n), content.substr(offset, n)) << offset;
    }
    ASSERT_EQ(pyx_reader_seek(reader.get(), 1u << 30), PYX_OK);
    // A seek beyond the end stops at the end: the position is 10000 and not 2^30, and the next
    // read gives 0 with no error.
    EXPECT_EQ(pyx_reader_tell(reader.get()), content.size());
    EXPECT_EQ(pyx_read(reader.get(), buffer, sizeof buffer), 0);

    /* A seek past bytes ends the CRC check; back at the start it begins
     * afresh. */
    ReaderPtr bad = openReader(archive.get(), 1);
    ASSERT_TRUE(bad);
    ASSERT_EQ(pyx_reader_seek(bad.get(), 10), PYX_OK);
    int64_t last = 1;
    EXPECT_EQ(readAll(bad.get(), 4096, &last), content.substr(10));
    // The recorded CRC is wrong, yet the reading ends with 0: without the first 10 bytes there is
    // no sum to compare it with.
    EXPECT_EQ(last, 0);
    ASSERT_EQ(pyx_reader_seek(bad.get(), 0), PYX_OK);
    readAll(bad.get(), 4096, &last);
    // The same reader now sees the content from its first byte to its last, so the wrong CRC is
    // found.
    EXPECT_EQ(last, PYX_E_CRC_MISMATCH);
}

// A deflate stream can be entered only at its start, so a seek forward decodes and drops the bytes
// between, and a seek backward starts over.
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
    // From 150000 back to 17 the stream has to be begun again, and so it is for the step to 0; the
    // steps to 199950 and to 70000 go on from where the last read stopped.
    for (const uint64_t offset : {150000u, 17u, 199950u, 0u, 70000u}) {
        ASSERT_EQ(pyx_reader_seek(reader.get(), offset), PYX_OK) << offset;
        EXPECT_EQ(pyx_reader_tell(reader.get()), offset);
        const int64_t n = pyx_read(reader.get(), buffer, sizeof buffer);
        ASSERT_EQ(n, std::min<int64_t>(100, 200000 - offset));
        EXPECT_EQ(std::string(buffer, n), content.substr(offset, n)) << offset;
    }
    // This seek decodes up to the end, so it also gives the entry's verdict; PYX_OK here means
    // that the CRC matched.
    ASSERT_EQ(pyx_reader_seek(reader.get(), 1u << 30), PYX_OK);
    EXPECT_EQ(pyx_reader_tell(reader.get()), content.size());
    EXPECT_EQ(pyx_read(reader.get(), buffer, sizeof buffer), 0);

    /* Decoding forward sees every byte, so the CRC is still checked. */
    ReaderPtr bad = openReader(archive.get(), 1);
    ASSERT_TRUE(bad);
    // The seek reports the mismatch itself, with no read in between, and the close repeats it.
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
    // Checked against the entry before it is read, so a row cannot pass on a method other than the
    // one it is about.
    uint32_t method;
    uint32_t flags; /* the readers' */
};

// The commands run in the test's own directory, which is why they can name the input plainly as
// data. Between them the rows cover methods 9, 12, 14 and 95, each from a writer outside this
// project.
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
    // Asked before anything is created, so a skipped row leaves no directory behind.
    if (!onPath(row.tool)) {
        GTEST_SKIP() << row.tool << " is not installed";
    }
    /* A directory of its own: builds and runs of the suite share the temporary
     * directory. */
    std::string pattern = testing::TempDir() + "pyx-tool-entries-" + row.name + "-XXXXXX";
    // mkdtemp writes the final name over the six X's in place, so it needs a string that may be
    // changed, and the path can be taken from it only afterwards.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    const std::filesystem::path work = pattern;
    /* Several of the reader's 256 KiB pieces and not a multiple of one; above
     * the 1 MiB from which BZip2 takes threads. */
    const std::string content = sampleText((1300u << 10) + 12345, 7);
    {
        std::FILE *f = std::fopen((work / "data").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        // Closed before the tool starts, since bytes still in the stdio buffer would be missing
        // from what the tool reads. A failure of the last write also shows up here.
        ASSERT_EQ(std::fclose(f), 0);
    }
    const std::filesystem::path archivePath = work / "archive.zip";
    const std::string command = replaceAll(row.command, "{out}", archivePath.string());
    // The tool's output goes to a log, which is read back into the message when the command fails.
    ASSERT_EQ(runIn(work, command, work / "log.txt"), 0) << command << "\n"
                                                         << readFile(work / "log.txt");
    pyx_archive *opened = nullptr;
    ASSERT_EQ(pyx_open_path(archivePath.c_str(), 0, &opened), PYX_OK);
    ArchivePtr archive(opened);
    pyx_entry e{};
    ASSERT_EQ(pyx_get_entry(archive.get(), 0, &e), PYX_OK);
    ASSERT_EQ(e.method, row.method) << "the tool wrote another method";
    ASSERT_EQ(e.uncompressed_size, content.size());
    int opening = PYX_OK;
    ReaderPtr whole = openReader(archive.get(), 0, row.flags, &opening);
    // Only this one error means that the codec is absent and skips the row; any other failure to
    // open fails the test below.
    if (opening == PYX_E_UNSUPPORTED_METHOD) {
        GTEST_SKIP() << "this build has no codec for method " << row.method;
    }
    ASSERT_TRUE(whole) << opening;
    // One byte more than the content, so the read has room left when the entry ends. The 1343545
    // bytes are five pieces of 256 KiB and 32825 bytes, and a reader that returned after the first
    // piece would be caught by the count.
    std::string bytes(content.size() + 1, '\0');
    EXPECT_EQ(pyx_read(whole.get(), &bytes[0], bytes.size()), static_cast<int64_t>(content.size()));
    bytes.resize(content.size());
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings, over a megabyte
    // each, when they differ.
    EXPECT_TRUE(bytes == content) << "decoded bytes differ";
    char one = 0;
    EXPECT_EQ(pyx_read(whole.get(), &one, 1), 0);
    EXPECT_EQ(pyx_reader_close(whole.release()), PYX_OK);

    // A second reader on the same entry starts at its beginning, whatever the first one has read.
    ReaderPtr pieces = openReader(archive.get(), 0, row.flags);
    ASSERT_TRUE(pieces);
    int64_t last = 1;
    EXPECT_TRUE(readAll(pieces.get(), 4096, &last) == content) << "decoded bytes differ";
    EXPECT_EQ(last, 0);
    /* Back into the middle: decoded again from the start. */
    const uint64_t middle = content.size() / 2;
    // The reader stands at the end after readAll, so this seek goes backward, to 671772, and the
    // codec has to be set up a second time on the same reader.
    ASSERT_EQ(pyx_reader_seek(pieces.get(), middle), PYX_OK);
    char some[4096];
    ASSERT_EQ(pyx_read(pieces.get(), some, sizeof some), static_cast<int64_t>(sizeof some));
    EXPECT_EQ(std::string(some, sizeof some), content.substr(middle, sizeof some));
    // The archive and a reader are still open at this point; POSIX allows a file in use to be
    // removed.
    std::filesystem::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(Readers, ToolEntries, testing::ValuesIn(toolEntryRows),
                         [](const testing::TestParamInfo<ToolEntryRow> &info) {
                             return std::string(info.param.name);
                         });

// The archive is held by a plain pointer and not by ArchivePtr, since it is closed by hand in the
// middle of the test and must not be closed again at its end.
TEST(Readers, KeepTheArchiveAliveAfterClose) {
    pyx_archive *archive = nullptr;
    const std::string bytes = sampleArchive();
    ASSERT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &archive), PYX_OK);
    ReaderPtr reader = openReader(archive, 0);
    ASSERT_TRUE(reader);
    pyx_close(archive);
    int64_t last = 1;
    // Every byte is read after the close, in small calls, so the reader has to go back to the
    // archive's source without the caller's handle.
    EXPECT_EQ(readAll(reader.get(), 333, &last), kText);
    EXPECT_EQ(last, 0);
}

TEST(Readers, ManyThreadsShareOneArchive) {
    std::vector<Zip64Entry> entries;
    for (int i = 0; i < 64; ++i) {
        // The sizes grow from 3000 to 65811 bytes and the methods alternate, so neighbouring
        // entries differ in length, content and way of decoding.
        entries.push_back(
            zip64Entry("e" + std::to_string(i), sampleText(3000 + 997 * i, i), i % 2 == 0 ? 0 : 8));
    }
    // The entries are copied and not moved, because the threads compare what they read with them
    // later.
    Zip64Archive a = withEntries(entries);
    a.zip64End = true;
    TempFile file(build(a));
    pyx_archive *raw = nullptr;
    ASSERT_EQ(pyx_open_path(file.path(), 0, &raw), PYX_OK);
    /* Each thread opens a reader on every entry; once all are open the
     * caller lets go of the archive, and the readers hold on to it. */
    std::atomic<int> wrong{0};
    // This counter and the flag after it order the work in two steps: no thread may still be
    // opening readers when the archive is closed, and none may read before that.
    std::atomic<int> opened{0};
    std::atomic<bool> closed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<ReaderPtr> readers;
            for (uint64_t i = 0; i < 64; ++i) {
                // Each thread starts 16 entries further on, at 0, 16, 32 or 48, so at any moment
                // the threads tend to work on different entries, yet each goes through all 64.
                readers.push_back(openReader(raw, (i + 16 * t) % 64));
            }
            ++opened;
            while (!closed) {
                std::this_thread::yield();
            }
            for (uint64_t i = 0; i < 64; ++i) {
                int64_t last = 1;
                // A reader that failed to open leaves last at 1 and so counts as wrong, without a
                // null pointer being read from. The call size differs for each thread, from 1000
                // to 1003.
                const std::string data =
                    readers[i] ? readAll(readers[i].get(), 1000 + t, &last) : "";
                if (last != 0 || data != entries[(i + 16 * t) % 64].content) {
                    ++wrong;
                }
            }
        });
    }
    // Waits until all four threads have their readers, 256 in total. Closing earlier would let
    // openReader run on a handle that has been given up.
    while (opened < 4) {
        std::this_thread::yield();
    }
    pyx_close(raw);
    // Set only after pyx_close has returned, so every read in the threads happens on an archive
    // its caller has already closed.
    closed = true;
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
