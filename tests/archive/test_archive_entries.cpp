/* test_archive_entries.cpp -- entries of the archive interface
 * (pyx_archive.h): their times from the best field present, their kind from
 * name and attributes, and their fields as recorded. */
#include "archive_api.h"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

using namespace apitest;

/* ---- Entries --------------------------------------------------------------------------- */

struct TimeRow {
    const char *name;
    // Placed in the central directory record only. The empty string leaves the MS-DOS date and
    // time as the one source.
    std::string extra;
    int kind;
    int64_t mtime;
    // The part of the time below one second, 0 in each row except those read from an NTFS field.
    uint32_t nanoseconds;
};

// One entry per row, all with the same MS-DOS time, so a different answer can come only from the
// extra field.
class EntriesTime : public testing::TestWithParam<TimeRow> {};

TEST_P(EntriesTime, FromTheBestFieldPresent) {
    Zip64Entry e = zip64Entry("t", "");
    // The high half is the date and the low half the time: 0x5A8E >> 9 is 45 years after 1980, and
    // the low five bits of 0x6A2F are 15, counted in steps of two seconds, hence 30.
    e.dosDateTime = 0x5A8E6A2F; /* 2025-04-14 13:17:30 */
    e.centralExtra = GetParam().extra;
    MemoryArchive archive = openBytes(build(withEntries({e})));
    ASSERT_TRUE(archive);
    pyx_entry entry;
    ASSERT_EQ(pyx_get_entry(archive.get(), 0, &entry), PYX_OK);
    EXPECT_EQ(entry.time_kind, GetParam().kind);
    EXPECT_EQ(entry.mtime, GetParam().mtime);
    EXPECT_EQ(entry.mtime_nanoseconds, GetParam().nanoseconds);
    // The raw MS-DOS value is reported unchanged even when an extra field supplied mtime.
    EXPECT_EQ(entry.dos_time, 0x5A8E6A2Fu);
}

/* 1700000000 is 2023-11-14 22:13:20 UTC; in NTFS units since 1601:
 * (1700000000 + 11644473600) * 10^7, plus 1234567 units (123456700 ns). */
const uint64_t kNtfs = (uint64_t{1700000000} + 11644473600u) * 10000000u + 1234567u;

// Field 0x5455 starts with a flag byte whose bit 0 announces a modification time: '\3' has it,
// '\2' does not and falls back to the MS-DOS time. Its time is signed: -86400 is stored as
// 0xFFFEAE80 and must come back negative. In field 0x000A, attribute 1 holds 24 bytes, three
// 8-byte times with modification first. The last row puts the 0x5455 field in front, so the order
// of the fields does not decide.
INSTANTIATE_TEST_SUITE_P(
    Rows, EntriesTime,
    testing::Values(
        TimeRow{"DosFieldsAsIfUtc", "", PYX_TIME_LOCAL, 1744636650, 0},
        TimeRow{"ExtendedTimestamp", extraField(0x5455, std::string(1, '\3') + le32(1700000000)),
                PYX_TIME_UTC, 1700000000, 0},
        TimeRow{"ExtendedTimestampBeforeEpoch",
                extraField(0x5455, std::string(1, '\1') + le32(static_cast<uint32_t>(-86400))),
                PYX_TIME_UTC, -86400, 0},
        TimeRow{"ExtendedTimestampWithoutModificationTime",
                extraField(0x5455, std::string(1, '\2') + le32(1700000000)), PYX_TIME_LOCAL,
                1744636650, 0},
        TimeRow{"Ntfs",
                extraField(0x000A, le32(0) + le16(1) + le16(24) + le64(kNtfs) + le64(0) + le64(0)),
                PYX_TIME_UTC, 1700000000, 123456700},
        TimeRow{
            "NtfsPreferredOverExtendedTimestamp",
            extraField(0x5455, std::string(1, '\1') + le32(5)) +
                extraField(0x000A, le32(0) + le16(1) + le16(24) + le64(kNtfs) + le64(0) + le64(0)),
            PYX_TIME_UTC, 1700000000, 123456700}),
    [](const testing::TestParamInfo<TimeRow> &info) { return std::string(info.param.name); });

struct KindRow {
    const char *name;
    std::string entryName;
    uint32_t versionMadeBy;
    uint32_t externalAttributes;
    int kind;
    // Expected st_mode bits, 0 where the host that made the entry records none.
    uint32_t unixMode;
};

class EntriesKind : public testing::TestWithParam<KindRow> {};

TEST_P(EntriesKind, FromNameAndAttributes) {
    Zip64Entry e = zip64Entry(GetParam().entryName, "");
    e.versionMadeBy = GetParam().versionMadeBy;
    e.externalAttributes = GetParam().externalAttributes;
    MemoryArchive archive = openBytes(build(withEntries({e})));
    ASSERT_TRUE(archive);
    pyx_entry entry;
    ASSERT_EQ(pyx_get_entry(archive.get(), 0, &entry), PYX_OK);
    EXPECT_EQ(entry.kind, GetParam().kind);
    EXPECT_EQ(entry.unix_mode, GetParam().unixMode);
    // The attributes come back whole, whatever kind and mode were drawn from them.
    EXPECT_EQ(entry.external_attributes, GetParam().externalAttributes);
}

// The high byte of versionMadeBy is the host: 0x031E is Unix (3), whose mode sits in the upper
// half of the attributes, so 0x81A40000 >> 16 is 0100644. In the slash-and-link row the name
// settles the kind, yet unix_mode still reports 0120777. The last row carries the same upper half
// under host 10, where it must not be read as a mode.
INSTANTIATE_TEST_SUITE_P(
    Rows, EntriesKind,
    testing::Values(
        KindRow{"UnixFile", "f", 0x031E, 0x81A40000, PYX_KIND_FILE, 0100644},
        KindRow{"UnixDirectoryByMode", "d", 0x031E, 0x41ED0000, PYX_KIND_DIRECTORY, 040755},
        KindRow{"UnixSymlink", "l", 0x031E, 0xA1FF0000, PYX_KIND_SYMLINK, 0120777},
        KindRow{"DirectoryBySlash", "d/", 0x0014, 0, PYX_KIND_DIRECTORY, 0},
        KindRow{"SlashOutranksLinkMode", "l/", 0x031E, 0xA1FF0000, PYX_KIND_DIRECTORY, 0120777},
        KindRow{"DosDirectoryAttribute", "d", 0x0014, 0x10, PYX_KIND_DIRECTORY, 0},
        KindRow{"NoModeFromOtherHosts", "f", 0x0A14, 0x81A40020, PYX_KIND_FILE, 0}),
    [](const testing::TestParamInfo<KindRow> &info) { return std::string(info.param.name); });

TEST(Entries, FieldsAsRecorded) {
    Zip64Entry e = zip64Entry("name", kText);
    e.comment = "entry comment";
    e.centralExtra = extraField(0xCAFE, "xyz");
    e.flags = 1u << 11;
    // The entry under test comes second, so its index is 1 and its local header lies behind the
    // first entry; an answer taken from entry 0 would not match.
    const Zip64Built built = buildZip64(withEntries({zip64Entry("first", "1"), e}));
    MemoryArchive archive = openBytes(built.bytes);
    ASSERT_TRUE(archive);
    pyx_entry entry;
    ASSERT_EQ(pyx_get_entry(archive.get(), 1, &entry), PYX_OK);
    EXPECT_EQ(entry.index, 1u);
    // Name, extra field and comment are given as pointer and length, so they are compared by
    // length and no terminator is relied on.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.name), entry.name_length), "name");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.extra), entry.extra_length),
              e.centralExtra);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.comment), entry.comment_length),
              "entry comment");
    EXPECT_EQ(entry.crc32, crc32Of(kText));
    EXPECT_EQ(entry.uncompressed_size, kText.size());
    EXPECT_EQ(entry.local_header_offset, built.layout.localHeader[1]);
    EXPECT_EQ(entry.utf8, 1);
    EXPECT_EQ(entry.version_made_by, 0x031Eu);
    // 45 stands for version 4.5 of the format, the one that brought Zip64.
    EXPECT_EQ(entry.version_needed, 45u);
    // Two entries make 1 the last valid index.
    EXPECT_EQ(pyx_get_entry(archive.get(), 2, &entry), PYX_E_INVALID_ARGUMENT);
}

}  // namespace
