// Archive ends the format allows in more than one shape: end records whose
// every field defers to the ZIP64 end record, a locator's signature that is
// really the last name's bytes, ZIP64 end records moved by foreign data,
// end records in comments, and files that end before their end record.
// Each case is built byte by byte and read through pyx_archive.h.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pyx_archive.h"
#include "support/zip64.h"

namespace {

using namespace pyxtest;
using pyxtest::operator<<;

struct ArchiveCloser {
    void operator()(pyx_archive *a) const { pyx_close(a); }
};
using ArchivePtr = std::unique_ptr<pyx_archive, ArchiveCloser>;

/* Every entry read whole: PYX_OK when each one's bytes are its content. */
int readAll(pyx_archive *archive, const std::vector<std::string> &contents) {
    if (pyx_entry_count(archive) != contents.size()) {
        return PYX_E_BAD_ENTRY_COUNT;
    }
    for (uint64_t i = 0; i < contents.size(); ++i) {
        pyx_reader *reader = nullptr;
        int rc = pyx_reader_open(archive, i, 0, &reader);
        if (rc != PYX_OK) {
            return rc;
        }
        std::string got;
        char buffer[4096];
        int64_t n = 0;
        while ((n = pyx_read(reader, buffer, sizeof buffer)) > 0) {
            got.append(buffer, static_cast<size_t>(n));
        }
        rc = pyx_reader_close(reader);
        if (n < 0 || rc != PYX_OK) {
            return n < 0 ? static_cast<int>(n) : rc;
        }
        if (got != contents[i]) {
            return PYX_E_DAMAGED;
        }
    }
    return PYX_OK;
}

/* The name of 21 bytes whose last 20 look like a ZIP64 locator: disk, the
 * recorded offset of a ZIP64 end record, disks. */
std::string locatorLikeName(uint32_t disk, uint64_t offset, uint32_t disks) {
    return "n" + le32(0x07064B50) + le32(disk) + le64(offset) + le32(disks);
}

struct EndRow {
    const char *name;
    std::function<std::string()> bytes;
    int open;                          /* pyx_open_memory's answer */
    std::vector<std::string> contents; /* when it opens: every entry's bytes */
    uint64_t prefix;                   /* when it opens: the foreign bytes in front */
};

Zip64Archive twoEntries() {
    Zip64Archive a;
    a.entries = {zip64Entry("a.txt", "alpha"), zip64Entry("b.txt", "beta beta beta", 8)};
    return a;
}

/* Every classic field the marker, the disk numbers too, as 3MF writers end. */
Zip64Archive allMarked() {
    Zip64Archive a = twoEntries();
    a.zip64End = true;
    a.end.disk = 0xFFFF;
    a.end.directoryDisk = 0xFFFF;
    return a;
}

Zip64Archive lastNameLikeLocator(uint32_t disk, uint64_t offset, uint32_t disks) {
    Zip64Archive a = twoEntries();
    a.entries.push_back(zip64Entry(locatorLikeName(disk, offset, disks), "gamma"));
    return a;
}

const std::vector<std::string> kTwo = {"alpha", "beta beta beta"};
const std::vector<std::string> kThree = {"alpha", "beta beta beta", "gamma"};

const EndRow kEndRows[] = {
    {"EveryClassicFieldMarked", [] { return buildZip64(allMarked()).bytes; }, PYX_OK, kTwo, 0},
    {"EveryClassicFieldMarkedWithForeignDataInFront",
     [] {
         Zip64Archive a = allMarked();
         a.prefix = "#!/bin/sh\nexit 0\n";
         return buildZip64(a).bytes;
     },
     PYX_OK, kTwo, 17},
    // A marker is a number when nothing follows to defer to.
    {"MarkedDiskWithoutZip64",
     [] {
         Zip64Archive a = twoEntries();
         a.end.disk = 0xFFFF;
         return buildZip64(a).bytes;
     },
     PYX_E_MULTI_DISK,
     {},
     0},
    // Only a real disk number makes a split archive.
    {"MarkedClassicDisksRealZip64Disk",
     [] {
         Zip64Archive a = allMarked();
         a.zip64Record.disk = 1;
         return buildZip64(a).bytes;
     },
     PYX_E_MULTI_DISK,
     {},
     0},
    {"RealClassicDiskBesideZip64",
     [] {
         Zip64Archive a = allMarked();
         a.end.directoryDisk = 2;
         return buildZip64(a).bytes;
     },
     PYX_E_MULTI_DISK,
     {},
     0},
    {"CountMarkedOnThisDiskOnly",
     [] {
         Zip64Archive a = allMarked();
         a.end.entries = 2;
         return buildZip64(a).bytes;
     },
     PYX_OK, kTwo, 0},

    // The last name ends in a locator's signature and 16 bytes, just before
    // an unmarked end record whose directory ends there: it is a name.
    {"LocatorInLastNamePointingPastItself",
     [] { return buildZip64(lastNameLikeLocator(0, uint64_t{1} << 40, 1)).bytes; }, PYX_OK, kThree,
     0},
    {"LocatorInLastNamePointingAtData",
     [] { return buildZip64(lastNameLikeLocator(0, 10, 1)).bytes; }, PYX_OK, kThree, 0},
    {"LocatorInLastNameNamingDisks", [] { return buildZip64(lastNameLikeLocator(3, 0, 7)).bytes; },
     PYX_OK, kThree, 0},
    {"LocatorInLastNameWithForeignDataInFront",
     [] {
         Zip64Archive a = lastNameLikeLocator(0, 10, 1);
         a.prefix = std::string(40, 'x');
         return buildZip64(a).bytes;
     },
     PYX_OK, kThree, 40},
    // With the end record marked, the locator is needed and wrong.
    {"LocatorInLastNameBeforeMarkedEndRecord",
     [] {
         Zip64Archive a = lastNameLikeLocator(0, 10, 1);
         a.end.directorySize = 0xFFFFFFFF;
         return buildZip64(a).bytes;
     },
     PYX_E_BAD_ZIP64_END_RECORD,
     {},
     0},
    // A directory whose recorded size does not fit before the end record.
    {"LocatorInLastNameDirectoryNotFitting",
     [] {
         Zip64Archive a = lastNameLikeLocator(0, 10, 1);
         const Zip64Built built = buildZip64(a);
         a.end.directorySize = static_cast<uint32_t>(built.layout.directorySize + 1);
         return buildZip64(a).bytes;
     },
     PYX_E_BAD_ZIP64_END_RECORD,
     {},
     0},

    // A ZIP64 end record with extensible data, foreign data in front: not
    // where the locator says, nor right before the locator.
    {"Zip64ExtensibleDataWithForeignDataInFront",
     [] {
         Zip64Archive a = allMarked();
         a.prefix = std::string(100, 'p');
         a.zip64Record.extensible = le16(0x0001) + le32(8) + "\x01\x02\x03\x04\x05\x06\x07\x08";
         return buildZip64(a).bytes;
     },
     PYX_OK, kTwo, 100},
    {"Zip64ExtensibleDataWithoutForeignData",
     [] {
         Zip64Archive a = allMarked();
         a.zip64Record.extensible = std::string(30, 'e');
         return buildZip64(a).bytes;
     },
     PYX_OK, kTwo, 0},

    // An end record in the comment whose directory is not there: the one
    // before it is the archive's.
    {"EndRecordInCommentLeadingNowhere",
     [] {
         Zip64Archive a = twoEntries();
         a.comment = le32(0x06054B50) + le16(0) + le16(0) + le16(1) + le16(1) + le32(46) + le32(0) +
                     le16(0);
         return buildZip64(a).bytes;
     },
     PYX_OK, kTwo, 0},
    {"EndRecordInCommentLeadingOutside",
     [] {
         Zip64Archive a = twoEntries();
         a.comment = le32(0x06054B50) + le16(0) + le16(0) + le16(1) + le16(1) + le32(46) +
                     le32(1u << 30) + le16(0);
         return buildZip64(a).bytes;
     },
     PYX_OK, kTwo, 0},
    // A damaged directory where the record says is damage, not a reason to
    // look further back.
    {"DirectoryThereButDamaged",
     [] {
         Zip64Archive a = twoEntries();
         a.entries[0].content = le32(0x06054B50) + std::string(18, '\0');
         a.entries[1].nameLength = 200;
         return buildZip64(a).bytes;
     },
     PYX_E_BAD_CENTRAL_HEADER,
     {},
     0},

    // No end record at all.
    {"CutShort",
     [] {
         const std::string whole = buildZip64(twoEntries()).bytes;
         return whole.substr(0, whole.size() / 2);
     },
     PYX_E_CUT_SHORT,
     {},
     0},
    {"CutInsideTheFirstHeader",
     [] { return buildZip64(twoEntries()).bytes.substr(0, 12); },
     PYX_E_CUT_SHORT,
     {},
     0},
    {"NoEndRecordNoLocalHeader",
     [] {
         const std::string whole = buildZip64(twoEntries()).bytes;
         return "MZ" + whole.substr(0, whole.size() / 2);
     },
     PYX_E_NOT_ZIP,
     {},
     0},
};

class ArchiveEnds : public testing::TestWithParam<EndRow> {};

TEST_P(ArchiveEnds, OpenAsTheirShapeAllows) {
    const EndRow &row = GetParam();
    const std::string bytes = row.bytes();
    pyx_archive *raw = nullptr;
    ASSERT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &raw), row.open)
        << pyx_strerror(row.open);
    ArchivePtr archive(raw);
    if (row.open != PYX_OK) {
        return;
    }
    pyx_archive_info info{};
    ASSERT_EQ(pyx_get_archive_info(archive.get(), &info), PYX_OK);
    EXPECT_EQ(info.prefix_bytes, row.prefix);
    EXPECT_EQ(readAll(archive.get(), row.contents), PYX_OK);
    if (row.contents.size() == 3) {  // the locator's bytes stay the last name's
        pyx_entry entry{};
        ASSERT_EQ(pyx_get_entry(archive.get(), 2, &entry), PYX_OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(entry.name), 5),
                  "n" + le32(0x07064B50));
        EXPECT_EQ(entry.name_length, 21u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ArchiveEnds, testing::ValuesIn(kEndRows));

TEST(ArchiveEnds, CutShortSaysSo) {
    EXPECT_STREQ(pyx_strerror(PYX_E_CUT_SHORT),
                 "starts like a ZIP archive but has no end record: it may be cut short");
}

// A local extra field is taken apart as the central one is: a field that
// claims more than the extra length holds is damage in the local header; a
// tail of 1 to 3 bytes after the last field is padding.
struct LocalExtraRow {
    const char *name;
    std::string localExtra;
    int read;
};

const LocalExtraRow kLocalExtraRows[] = {
    {"FieldClaimsMoreThanItHolds", le16(0x5455) + le16(9) + "\x01\x02\x03\x04\x05",
     PYX_E_BAD_LOCAL_HEADER},
    {"SecondFieldRunsPast", le16(0xCAFE) + le16(2) + "ok" + le16(0x7875) + le16(11) + "\x01\x04",
     PYX_E_BAD_LOCAL_HEADER},
    {"LongFieldRunsPast", le16(0xCAFE) + le16(300) + std::string(200, 'x'), PYX_E_BAD_LOCAL_HEADER},
    {"FieldsFitExactly", le16(0xCAFE) + le16(2) + "ok", PYX_OK},
    {"PaddingAfterTheLastField", le16(0xCAFE) + le16(2) + "ok" + std::string(3, '\0'), PYX_OK},
    {"LongFieldsFit", le16(0xCAFE) + le16(300) + std::string(300, 'x'), PYX_OK},
};

class LocalExtra : public testing::TestWithParam<LocalExtraRow> {};

TEST_P(LocalExtra, FieldsFitTheHeader) {
    Zip64Archive a = twoEntries();
    a.entries[1].localExtra = GetParam().localExtra;
    const std::string bytes = buildZip64(a).bytes;
    pyx_archive *raw = nullptr;
    ASSERT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &raw), PYX_OK);
    ArchivePtr archive(raw);
    pyx_reader *reader = nullptr;
    const int rc = pyx_reader_open(archive.get(), 1, 0, &reader);
    EXPECT_EQ(rc, GetParam().read);
    pyx_reader_close(reader);
    uint64_t offset = 0, span = 0;
    EXPECT_EQ(pyx_get_data_offset(archive.get(), 1, &offset, &span), GetParam().read);
    EXPECT_EQ(readAll(archive.get(), kTwo), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(Rows, LocalExtra, testing::ValuesIn(kLocalExtraRows));

}  // namespace
