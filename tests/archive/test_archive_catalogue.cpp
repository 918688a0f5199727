/* test_archive_catalogue.cpp -- the catalogue of the archive interface
 * (pyx_archive.h): end records, ZIP64 records and fields, counts, foreign data
 * in front, and the archives refused with their codes. */
#include "archive_api.h"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

using namespace apitest;

/* ---- Catalogue ------------------------------------------------------------------------- */

TEST(Catalogue, Zip64EndRecordsAndFieldsInASmallArchive) {
    // The first two entries go through allZip64 and the third does not, so the reader has to cope
    // with ZIP64 and classic headers side by side in one directory. The sizes are tiny, so ZIP64
    // is recognised by the records themselves and not by an archive too large for the classic
    // fields.
    Zip64Archive a = withEntries({allZip64(zip64Entry("one", "first")),
                                  allZip64(zip64Entry("two", kText)), zip64Entry("three", "3")});
    // The second entry's ZIP64 field also carries the disk number, so its field differs from the
    // first entry's and both forms must parse in the same walk.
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
    // The comment is compared through its length, because it comes as a pointer and a count;
    // nothing here relies on a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.comment), info.comment_length),
              "archive comment");
    // Both sizes are compared with the content size, which holds because these entries are stored
    // uncompressed. Reading the data as well proves that the reported local header offset leads to
    // the right bytes.
    for (uint64_t i = 0; i < 3; ++i) {
        pyx_entry e;
        ASSERT_EQ(pyx_get_entry(archive.get(), i, &e), PYX_OK);
        EXPECT_EQ(e.local_header_offset, built.layout.localHeader[i]) << i;
        EXPECT_EQ(e.uncompressed_size, a.entries[i].content.size()) << i;
        EXPECT_EQ(e.compressed_size, a.entries[i].content.size()) << i;
        EXPECT_EQ(readEntry(archive.get(), i).data, a.entries[i].content) << i;
    }
}

/* Only the fields holding the marker are in the ZIP64 field, in the fixed
 * order: here the offset alone, then the compressed size and offset. */
TEST(Catalogue, Zip64FieldHoldsOnlyTheMarkedFields) {
    // With the offset alone marked, its eight bytes come first in the field. A parser that assumed
    // fixed slots for the two sizes would look for the offset 16 bytes too far on.
    Zip64Entry offsetOnly = zip64Entry("o", "offset only");
    offsetOnly.zip64Offset = true;
    Zip64Entry compressedAndOffset = zip64Entry("c", "compressed and offset");
    // The uncompressed size stays in the classic header, so the field starts with the compressed
    // size and the offset follows at byte 8.
    compressedAndOffset.zip64Compressed = compressedAndOffset.zip64Offset = true;
    const Zip64Built built = buildZip64(withEntries({offsetOnly, compressedAndOffset}));
    MemoryArchive archive = openBytes(built.bytes);
    ASSERT_TRUE(archive);
    pyx_entry e;
    ASSERT_EQ(pyx_get_entry(archive.get(), 1, &e), PYX_OK);
    EXPECT_EQ(e.local_header_offset, built.layout.localHeader[1]);
    // The text "compressed and offset" is 21 bytes long and stored as it is, so the compressed
    // size from the ZIP64 field must be 21.
    EXPECT_EQ(e.compressed_size, 21u);
    EXPECT_EQ(readEntry(archive.get(), 0).data, "offset only");
    EXPECT_EQ(readEntry(archive.get(), 1).data, "compressed and offset");
}

TEST(Catalogue, Count65535WithoutLocatorIsAnOrdinaryArchive) {
    std::vector<Zip64Entry> entries;
    // 65535 is 0xFFFF, the value that in a classic end record can also mean that the real count is
    // in the ZIP64 record. With no ZIP64 locator in front of the end record it has to be taken
    // literally, as the largest count the classic field can hold.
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
    // The names are the decimal indexes, so finding "65534" at index 65534 shows that the last
    // entry was catalogued and that the order was kept.
    EXPECT_EQ(pyx_locate(archive.get(), "65534", 5, 0, &index), PYX_OK);
    EXPECT_EQ(index, 65534u);
}

/* Writers without ZIP64 let a count beyond 65,535 wrap; with the headers
 * filling the directory, the directory is believed.  Any other shortfall
 * is a wrong count. */
TEST(Catalogue, WrappedClassicCountIsTakenFromTheDirectory) {
    std::vector<Zip64Entry> entries;
    // 65536 + 2 entries make 65538, which leaves 2 in a 16-bit count.
    for (int i = 0; i < 65536 + 2; ++i) {
        entries.push_back(zip64Entry(std::to_string(i), ""));
    }
    Zip64Archive wrapped = withEntries(std::move(entries));
    // This is what a wrapping writer records: 65538 modulo 65536 is 2. The headers found exceed
    // the recorded count by exactly 65536, so the open succeeds and reports 65538.
    wrapped.end.entries = 2;
    MemoryArchive archive = openBytes(build(wrapped));
    ASSERT_TRUE(archive);
    EXPECT_EQ(pyx_entry_count(archive.get()), 65538u);
    uint64_t index = 0;
    EXPECT_EQ(pyx_locate(archive.get(), "65537", 5, 0, &index), PYX_OK);
    EXPECT_EQ(index, 65537u);

    Zip64Archive short1 = withEntries({zip64Entry("a", "a"), zip64Entry("b", "b")});
    // Two headers against a count of 1 differ by 1, which is no multiple of 65536, so wrapping
    // cannot explain it and the open is refused.
    short1.end.entries = 1;
    EXPECT_EQ(openCode(build(short1)), PYX_E_BAD_ENTRY_COUNT);
}

TEST(Catalogue, ForeignDataInFrontShiftsEveryPosition) {
    // Both forms run because a prefix displaces the ZIP64 end record and the locator's target as
    // well as the directory and the local headers.
    for (const bool zip64 : {false, true}) {
        Zip64Archive a = withEntries({zip64Entry("x", "ex"), zip64Entry("y", kText)});
        a.prefix = "#!/bin/sh\nexec something \"$0\"\n";
        a.zip64End = zip64;
        const Zip64Built built = buildZip64(a);
        MemoryArchive archive = openBytes(built.bytes);
        ASSERT_TRUE(archive) << zip64;
        pyx_archive_info info;
        ASSERT_EQ(pyx_get_archive_info(archive.get(), &info), PYX_OK);
        // The prefix is the 30 bytes of script, and it is reported apart from the positions. The
        // directory and data offsets below are positions in the whole source with those 30 bytes
        // included, so a caller can seek to them without adding anything.
        EXPECT_EQ(info.prefix_bytes, a.prefix.size()) << zip64;
        EXPECT_EQ(info.directory_offset, built.layout.directory) << zip64;
        uint64_t offset = 0, span = 0;
        ASSERT_EQ(pyx_get_data_offset(archive.get(), 1, &offset, &span), PYX_OK);
        EXPECT_EQ(offset, built.layout.data[1]) << zip64;
        // The entry is stored, so the span of its data in the source equals the length of its
        // text.
        EXPECT_EQ(span, kText.size()) << zip64;
        EXPECT_EQ(readEntry(archive.get(), 1).data, kText) << zip64;
    }
}

TEST(Catalogue, EmptyArchiveIsTheEndRecordAlone) {
    int result = 1;
    MemoryArchive archive = openBytes(build(Zip64Archive{}), 0, &result);
    ASSERT_EQ(result, PYX_OK);
    EXPECT_EQ(pyx_entry_count(archive.get()), 0u);
    uint64_t index = 0;
    EXPECT_EQ(pyx_locate(archive.get(), "a", 1, PYX_LOCATE_IGNORE_CASE, &index), PYX_E_NOT_FOUND);
    pyx_entry entry;
    // With no entries even index 0 is out of range; that is an invalid argument, whereas a name
    // that is not there gives the not-found code.
    EXPECT_EQ(pyx_get_entry(archive.get(), 0, &entry), PYX_E_INVALID_ARGUMENT);
    // An end record without a comment takes 22 bytes, so 21 bytes are one too few to hold even an
    // empty archive.
    EXPECT_EQ(openCode(std::string(21, '\0')), PYX_E_NOT_ZIP);
}

TEST(Catalogue, TrailingBytesAfterTheEndRecordAreTolerated) {
    Zip64Archive a = withEntries({zip64Entry("x", "ex")});
    // The zeros are added as a trailer and not as the comment, so the end record does not finish
    // at the last byte and has to be found by searching backwards past them.
    a.trailer = std::string(100, '\0');
    MemoryArchive archive = openBytes(build(a));
    ASSERT_TRUE(archive);
    EXPECT_EQ(readEntry(archive.get(), 0).data, "ex");
}

/* Bad records: each row changes one thing and gets its own code. */
struct RefusedRow {
    const char *name;
    // Runs on the description before it is built, so the builder writes the altered value into an
    // archive that is otherwise laid out as usual.
    std::function<void(Zip64Archive &)> change;
    int result;
};

class CatalogueRefuses : public testing::TestWithParam<RefusedRow> {};

// The base archive has one ZIP64 entry, one classic entry and a ZIP64 end record, so a row can
// damage either kind of header or any of the end records. A new row should alter a single field,
// or another check may answer first with a different code.
TEST_P(CatalogueRefuses, WithItsCode) {
    Zip64Archive a = withEntries({allZip64(zip64Entry("a", "aa")), zip64Entry("b", "bb")});
    a.zip64End = true;
    GetParam().change(a);
    EXPECT_EQ(openCode(build(a)), GetParam().result);
}

// The ZIP64 record's size field leaves out its first 12 bytes, so the 56-byte record gives 44: 43
// is too small, and 45 would reach one byte into the locator. A count of 2^60 cannot fit because a
// central header takes at least 46 bytes. The 16-byte ZIP64 field holds two eight-byte values,
// fewer than entry 0 needs, and the cut extra field announces 9 bytes but brings 4. The altered
// signatures are one above the real values.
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

}  // namespace
