// Hostile ZIP64 records, many threads on one archive, and allocation
// failures, through the archive interface (pyx_archive.h).
//
// The archives are built here byte by byte: a sound ZIP64 archive (every
// classic size, offset and count at its all-ones marker, the real values in
// the 0x0001 fields, the ZIP64 end record and its locator), then one field
// of the locator, the ZIP64 end record or an extra field made wrong per row.
// Each row gives its code from the header; none may crash, hang or allocate
// by an unchecked recorded number, which the address-space limit around
// every row shows (an allocation sized by a forged count fails under it and
// turns into PYX_E_NO_MEMORY, which no row expects).

#include "pyx_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/seams.h"

namespace {

using pyxtest::operator<<;

// ---- A ZIP64 archive, byte by byte ---------------------------------------------

void put16(std::string &b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 2; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put32(std::string &b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string &b, uint64_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
std::string le64(uint64_t v) {
    std::string s(8, '\0');
    put64(s, 0, v);
    return s;
}

// Which central fields of an entry hold their all-ones marker, the real value
// then being in the 0x0001 field, in this order.
enum Marker : unsigned {
    kUncompressed = 1,
    kCompressed = 2,
    kOffset = 4,
    kDisk = 8,
    kAllMarkers = 15,
};

struct Item {
    std::string name;
    std::string content;
    uint32_t method = 0;  // 0 stored, 8 deflated
};

struct Options {
    std::vector<Item> items = {{"first.txt", pyxtest::sampleText(3000), 8},
                               {"second.bin", pyxtest::randomBytes(500), 0}};
    std::string prefix;  // foreign data in front, not counted by offsets
    unsigned firstMarkers = kAllMarkers;
    std::optional<std::string> firstCentralExtra;  // instead of the first 0x0001 field
    std::string z64Extensible;                     // data after the ZIP64 end record's fixed part
    bool classicValues = false;                    // the end record holds real values, not markers
};

// Positions in the bytes (prefix included), for the rows' patches.
struct Layout {
    std::vector<uint64_t> local, localExtra, central, centralExtra;
    uint64_t directory = 0, directorySize = 0, end64 = 0, locator = 0, end = 0, size = 0;
};

std::string zip64Field(const Item &item, uint64_t packedSize, uint64_t offset, unsigned markers) {
    std::string body;
    if (markers & kUncompressed) body += le64(item.content.size());
    if (markers & kCompressed) body += le64(packedSize);
    if (markers & kOffset) body += le64(offset);
    if (markers & kDisk) body += pyxtest::le32(0);
    return pyxtest::le16(1) + pyxtest::le16(static_cast<uint32_t>(body.size())) + body;
}

std::string build(const Options &o, Layout *layout) {
    using pyxtest::le16;
    using pyxtest::le32;
    std::string out = o.prefix, central;
    const uint64_t base = o.prefix.size();
    for (size_t i = 0; i < o.items.size(); ++i) {
        const Item &item = o.items[i];
        const std::string packed =
            item.method == 8 ? pyxtest::deflateRaw(item.content) : item.content;
        const uint32_t crc = pyxtest::crc32Of(item.content);
        const uint64_t offset = out.size() - base;
        layout->local.push_back(out.size());
        layout->localExtra.push_back(out.size() + 30 + item.name.size());
        // The local header: sizes at their markers, the real ones in its 0x0001 field.
        const std::string localExtra =
            zip64Field(item, packed.size(), 0, kUncompressed | kCompressed);
        out += le32(0x04034B50) + le16(45) + le16(0) + le16(item.method) + le32(0x5A8E6A2F) +
               le32(crc) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF) +
               le16(static_cast<uint32_t>(item.name.size())) +
               le16(static_cast<uint32_t>(localExtra.size())) + item.name + localExtra + packed;
        const unsigned markers = i == 0 ? o.firstMarkers : kAllMarkers;
        const std::string extra = i == 0 && o.firstCentralExtra
                                      ? *o.firstCentralExtra
                                      : zip64Field(item, packed.size(), offset, markers);
        layout->central.push_back(central.size());
        layout->centralExtra.push_back(central.size() + 46 + item.name.size());
        const auto field = [&](unsigned m, uint64_t v) {
            return (markers & m) != 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
        };
        central += le32(0x02014B50) + le16(0x031E) + le16(45) + le16(0) + le16(item.method) +
                   le32(0x5A8E6A2F) + le32(crc) + le32(field(kCompressed, packed.size())) +
                   le32(field(kUncompressed, item.content.size())) +
                   le16(static_cast<uint32_t>(item.name.size())) +
                   le16(static_cast<uint32_t>(extra.size())) + le16(0) +
                   le16((markers & kDisk) != 0 ? 0xFFFF : 0) + le16(0) + le32(0x81A40000) +
                   le32(field(kOffset, offset)) + item.name + extra;
    }
    layout->directory = out.size();
    for (uint64_t &c : layout->central) c += out.size();
    for (uint64_t &c : layout->centralExtra) c += out.size();
    layout->directorySize = central.size();
    out += central;
    layout->end64 = out.size();
    const uint64_t count = o.items.size();
    out += le32(0x06064B50) + le64(44 + o.z64Extensible.size()) + le16(0x031E) + le16(45) +
           le32(0) + le32(0) + le64(count) + le64(count) + le64(central.size()) +
           le64(layout->directory - base) + o.z64Extensible;
    layout->locator = out.size();
    out += le32(0x07064B50) + le32(0) + le64(layout->end64 - base) + le32(1);
    layout->end = out.size();
    if (o.classicValues) {
        out += le32(0x06054B50) + le16(0) + le16(0) + le16(static_cast<uint32_t>(count)) +
               le16(static_cast<uint32_t>(count)) + le32(static_cast<uint32_t>(central.size())) +
               le32(static_cast<uint32_t>(layout->directory - base)) + le16(0);
    } else {
        out += le32(0x06054B50) + le16(0) + le16(0) + le16(0xFFFF) + le16(0xFFFF) +
               le32(0xFFFFFFFF) + le32(0xFFFFFFFF) + le16(0);
    }
    layout->size = out.size();
    return out;
}

// ---- The address-space limit ------------------------------------------------------

// Lowers the soft address-space limit to what the process maps now plus
// 1 GiB, for its scope: an allocation sized by a forged count fails.
class AddressSpaceLimit {
   public:
    AddressSpaceLimit() {
        std::ifstream status("/proc/self/status");
        std::string line;
        uint64_t kib = 0;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0) {
                kib = std::stoull(line.substr(7));
            }
        }
        if (kib == 0 || getrlimit(RLIMIT_AS, &saved_) != 0) {
            return;
        }
        struct rlimit lowered = saved_;
        const uint64_t limit = kib * 1024 + (uint64_t{1} << 30);
        if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < limit) {
            return;
        }
        lowered.rlim_cur = limit;
        active_ = setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceLimit() {
        if (active_) {
            setrlimit(RLIMIT_AS, &saved_);
        }
    }
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

   private:
    struct rlimit saved_ {};
    bool active_ = false;
};

// GCC says a sanitizer is on by a macro, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PYX_TEST_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PYX_TEST_SANITIZER_ALLOCATOR 1
#endif
#endif

// The limit does what the rows rely on: an allocation of 4 GiB fails under
// it.  (Sanitizers abort on a failed allocation rather than answer null.)
TEST(AddressSpaceLimit, RefusesAnAllocationOfFourGiB) {
#ifdef PYX_TEST_SANITIZER_ALLOCATOR
    GTEST_SKIP() << "a sanitizer's allocator aborts instead of answering null";
#else
    static void *volatile escaped;  // so that the allocation cannot be left out
    {
        AddressSpaceLimit limit;
        escaped = std::malloc(size_t{4} << 30);
    }
    EXPECT_EQ(escaped, nullptr);
    std::free(escaped);
#endif
}

struct ArchiveCloser {
    void operator()(pyx_archive *a) const { pyx_close(a); }
};
using ArchivePtr = std::unique_ptr<pyx_archive, ArchiveCloser>;

// ---- The rows ------------------------------------------------------------------------

enum class Stage {
    Open,    // pyx_open_* gives the code
    Reader,  // the open succeeds; pyx_reader_open of entry 0 gives it
    Read,    // the reader opens; reading entry 0 to its end gives it
};

struct Row {
    const char *name;
    void (*setup)(Options &);                      // null: the defaults
    void (*patch)(std::string &, const Layout &);  // null: as built
    Stage stage;
    int code;
};

void none(Options &) {}

const Row kRows[] = {
    // The sound archive, and variations every reader accepts.
    {"Sound", nullptr, nullptr, Stage::Read, PYX_OK},
    {"ForeignDataInFront", [](Options &o) { o.prefix = "#!/bin/sh\nexit 0\n"; }, nullptr,
     Stage::Read, PYX_OK},
    {"EndRecordWithRealValues", [](Options &o) { o.classicValues = true; }, nullptr, Stage::Read,
     PYX_OK},
    {"ExtensibleDataAfterEndRecord64", [](Options &o) { o.z64Extensible = std::string(12, 'x'); },
     nullptr, Stage::Read, PYX_OK},
    // Only the marked fields are in the 0x0001 field, in their fixed order.
    {"OnlySizesMarked", [](Options &o) { o.firstMarkers = kUncompressed | kCompressed; }, nullptr,
     Stage::Read, PYX_OK},
    {"OnlyOffsetMarked", [](Options &o) { o.firstMarkers = kOffset; }, nullptr, Stage::Read,
     PYX_OK},
    {"OnlyUncompressedMarked", [](Options &o) { o.firstMarkers = kUncompressed; }, nullptr,
     Stage::Read, PYX_OK},
    // Python's zipfile writes 1 total disk, some writers 0: both mean one disk.
    {"LocatorZeroDisks", nullptr, [](std::string &b, const Layout &l) { put32(b, l.locator + 16, 0); },
     Stage::Read, PYX_OK},

    // The locator: 4 signature, 4 disk of the ZIP64 end record, 8 its offset, 4 disks.
    // Without its signature there is no locator, and the markers are no directory.
    {"LocatorSignature", nullptr,
     [](std::string &b, const Layout &l) { put32(b, l.locator, 0x07064B51); }, Stage::Open,
     PYX_E_BAD_DIRECTORY},
    {"LocatorDiskOfEndRecord", nullptr,
     [](std::string &b, const Layout &l) { put32(b, l.locator + 4, 1); }, Stage::Open,
     PYX_E_MULTI_DISK},
    {"LocatorTwoDisks", nullptr, [](std::string &b, const Layout &l) { put32(b, l.locator + 16, 2); },
     Stage::Open, PYX_E_MULTI_DISK},
    // Pointing before the record is what foreign data in front does: the
    // record is then looked for where writers put it, right before the locator.
    {"LocatorPointsBeforeRecord", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.locator + 8, l.end64 - 1); }, Stage::Read,
     PYX_OK},
    // ... but a record with extensible data does not end there.
    {"LocatorPointsBeforeLongerRecord", [](Options &o) { o.z64Extensible = std::string(12, 'x'); },
     [](std::string &b, const Layout &l) { put64(b, l.locator + 8, l.end64 - 1); }, Stage::Open,
     PYX_E_BAD_ZIP64_END_RECORD},
    // The record would run into the locator.
    {"LocatorPointsAfterRecord", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.locator + 8, l.end64 + 1); }, Stage::Open,
     PYX_E_BAD_ZIP64_LOCATOR},
    {"LocatorPointsOutsideFile", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.locator + 8, uint64_t{1} << 40); },
     Stage::Open, PYX_E_BAD_ZIP64_LOCATOR},
    {"LocatorPointsAtLastBytes", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.locator + 8, l.size - 10); }, Stage::Open,
     PYX_E_BAD_ZIP64_LOCATOR},
    {"LocatorOffsetAllOnes", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.locator + 8, UINT64_MAX); }, Stage::Open,
     PYX_E_BAD_ZIP64_LOCATOR},

    // The ZIP64 end record: 4 signature, 8 size of the rest, 2 + 2 versions,
    // 4 disk, 4 directory disk, 8 entries here, 8 entries, 8 directory size,
    // 8 directory offset.
    {"EndRecord64Signature", nullptr,
     [](std::string &b, const Layout &l) { put32(b, l.end64, 0x06064B51); }, Stage::Open,
     PYX_E_BAD_ZIP64_END_RECORD},
    {"EndRecord64SizeTooSmall", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.end64 + 4, 10); }, Stage::Open,
     PYX_E_BAD_ZIP64_END_RECORD},
    {"EndRecord64SizeIntoLocator", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.end64 + 4, 44 + 8); }, Stage::Open,
     PYX_E_BAD_ZIP64_END_RECORD},
    {"EndRecord64SizeHuge", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.end64 + 4, uint64_t{1} << 62); }, Stage::Open,
     PYX_E_BAD_ZIP64_END_RECORD},
    {"EndRecord64SizeAllOnes", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.end64 + 4, UINT64_MAX); }, Stage::Open,
     PYX_E_BAD_ZIP64_END_RECORD},
    {"EndRecord64Disk", nullptr, [](std::string &b, const Layout &l) { put32(b, l.end64 + 16, 1); },
     Stage::Open, PYX_E_MULTI_DISK},
    {"EndRecord64DirectoryDisk", nullptr,
     [](std::string &b, const Layout &l) { put32(b, l.end64 + 20, 1); }, Stage::Open,
     PYX_E_MULTI_DISK},
    // Entries on this disk and in all differ: the archive spans disks.
    {"EntriesHereDifferFromTotal", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.end64 + 24, 1); }, Stage::Open,
     PYX_E_MULTI_DISK},
    {"EntriesHuge", nullptr,
     [](std::string &b, const Layout &l) {
         put64(b, l.end64 + 24, uint64_t{1} << 40);
         put64(b, l.end64 + 32, uint64_t{1} << 40);
     },
     Stage::Open, PYX_E_BAD_ENTRY_COUNT},
    {"EntriesAllOnes", nullptr,
     [](std::string &b, const Layout &l) {
         put64(b, l.end64 + 24, UINT64_MAX);
         put64(b, l.end64 + 32, UINT64_MAX);
     },
     Stage::Open, PYX_E_BAD_ENTRY_COUNT},
    // 3 would fit in the directory's bytes (3 x 46), but it holds 2 headers:
    // the directory is used up before the count.
    {"EntriesMoreThanHeaders", nullptr,
     [](std::string &b, const Layout &l) {
         put64(b, l.end64 + 24, 3);
         put64(b, l.end64 + 32, 3);
     },
     Stage::Open, PYX_E_BAD_ENTRY_COUNT},
    {"EntriesFewerThanHeaders", nullptr,
     [](std::string &b, const Layout &l) {
         put64(b, l.end64 + 24, 1);
         put64(b, l.end64 + 32, 1);
     },
     Stage::Open, PYX_E_BAD_ENTRY_COUNT},
    {"EntriesZero", nullptr,
     [](std::string &b, const Layout &l) {
         put64(b, l.end64 + 24, 0);
         put64(b, l.end64 + 32, 0);
     },
     Stage::Open, PYX_E_BAD_ENTRY_COUNT},
    // The directory's last header runs past its recorded size.
    {"DirectorySizeShort", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.end64 + 40, l.directorySize - 1); },
     Stage::Open, PYX_E_BAD_CENTRAL_HEADER},
    {"DirectorySizeOverEndRecords", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.end64 + 40, l.directorySize + 30); },
     Stage::Open, PYX_E_BAD_DIRECTORY},
    {"DirectorySizeHuge", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.end64 + 40, uint64_t{1} << 62); },
     Stage::Open, PYX_E_BAD_DIRECTORY},
    {"DirectoryOffsetOutsideFile", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.end64 + 48, uint64_t{1} << 33); },
     Stage::Open, PYX_E_BAD_DIRECTORY},
    {"DirectoryOffsetIntoEndRecords", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.end64 + 48, l.directory + 40); },
     Stage::Open, PYX_E_BAD_DIRECTORY},
    // Offset and size that wrap around 2^64 when added.
    {"DirectoryEndWraps", nullptr,
     [](std::string &b, const Layout &l) {
         put64(b, l.end64 + 48, UINT64_MAX - 8);
         put64(b, l.end64 + 40, 64);
     },
     Stage::Open, PYX_E_BAD_DIRECTORY},

    // The first entry's 0x0001 field, its classic fields all at their
    // markers.  Without the field the markers are values: an offset of
    // 0xFFFFFFFF lies beyond the directory, sizes of 0xFFFFFFFF differ from
    // the local header's.
    {"ExtraMissing", [](Options &o) { o.firstCentralExtra = std::string(); }, nullptr,
     Stage::Open, PYX_E_BAD_OFFSET},
    {"ExtraOtherFieldOnly",
     [](Options &o) { o.firstCentralExtra = pyxtest::le16(0x7875) + pyxtest::le16(2) + "ab"; },
     nullptr, Stage::Open, PYX_E_BAD_OFFSET},
    {"ExtraMissingSizesMarked",
     [](Options &o) {
         o.firstMarkers = kUncompressed | kCompressed;
         o.firstCentralExtra = std::string();
     },
     nullptr, Stage::Reader, PYX_E_BAD_LOCAL_HEADER},
    // Sizes only, though the offset and disk are marked too.
    {"ExtraMissingOffset",
     [](Options &o) {
         o.firstCentralExtra = pyxtest::le16(1) + pyxtest::le16(16) + le64(3000) + le64(100);
     },
     nullptr, Stage::Open, PYX_E_BAD_EXTRA_FIELD},
    // Uncompressed size only, the compressed size marked too.
    {"ExtraMissingCompressedSize",
     [](Options &o) {
         o.firstMarkers = kUncompressed | kCompressed;
         o.firstCentralExtra = pyxtest::le16(1) + pyxtest::le16(8) + le64(3000);
     },
     nullptr, Stage::Open, PYX_E_BAD_EXTRA_FIELD},
    // Everything but the 4-byte disk number, which is marked.
    {"ExtraMissingDisk",
     [](Options &o) {
         o.firstCentralExtra =
             pyxtest::le16(1) + pyxtest::le16(24) + le64(3000) + le64(100) + le64(0);
     },
     nullptr, Stage::Open, PYX_E_BAD_EXTRA_FIELD},
    // The field's length runs past the header's extra field.
    {"ExtraLengthPastHeader", nullptr,
     [](std::string &b, const Layout &l) { put16(b, l.centralExtra[0] + 2, 200); }, Stage::Open,
     PYX_E_BAD_EXTRA_FIELD},
    // 3 bytes after the 0x0001 field, too few for a field header: padding
    // some writers leave, let be.
    {"ExtraTailShorterThanFieldHeader",
     [](Options &o) {
         const Item &first = o.items[0];
         const std::string packed = pyxtest::deflateRaw(first.content);
         o.firstCentralExtra = zip64Field(first, packed.size(), 0, kAllMarkers) + "\x75\x78\x01";
     },
     nullptr, Stage::Read, PYX_OK},
    {"ExtraOffsetBeyondDirectory", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.centralExtra[0] + 4 + 16, uint64_t{1} << 36); },
     Stage::Open, PYX_E_BAD_OFFSET},
    {"ExtraOffsetAllOnes", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.centralExtra[0] + 4 + 16, UINT64_MAX); },
     Stage::Open, PYX_E_BAD_OFFSET},
    // A compressed size beyond the file, in both headers: the data would run
    // into the next entry.
    {"CompressedSizeBeyondFile", nullptr,
     [](std::string &b, const Layout &l) {
         put64(b, l.centralExtra[0] + 4 + 8, uint64_t{1} << 44);
         put64(b, l.localExtra[0] + 4 + 8, uint64_t{1} << 44);
     },
     Stage::Reader, PYX_E_OVERLAP},
    // The local header's ZIP64 sizes unlike the central ones.
    {"LocalZip64SizeUnlikeCentral", nullptr,
     [](std::string &b, const Layout &l) { put64(b, l.centralExtra[0] + 4 + 8, 1000); },
     Stage::Reader, PYX_E_BAD_LOCAL_HEADER},
    // A stored entry (the second) recorded as 2^60 bytes long: its data ends first.
    {"StoredUncompressedSizeHuge", [](Options &o) { std::swap(o.items[0], o.items[1]); },
     [](std::string &b, const Layout &l) {
         put64(b, l.centralExtra[0] + 4, uint64_t{1} << 60);
         put64(b, l.localExtra[0] + 4, uint64_t{1} << 60);
     },
     Stage::Read, PYX_E_TRUNCATED},
    // A deflated entry recorded as 2^60 bytes long: its stream ends first.
    {"DeflatedUncompressedSizeHuge", nullptr,
     [](std::string &b, const Layout &l) {
         put64(b, l.centralExtra[0] + 4, uint64_t{1} << 60);
         put64(b, l.localExtra[0] + 4, uint64_t{1} << 60);
     },
     Stage::Read, PYX_E_TRUNCATED},
    // The local header's extra length runs past the room before the next entry.
    {"LocalExtraLengthHuge", nullptr,
     [](std::string &b, const Layout &l) { put16(b, l.local[0] + 28, 0xFFFF); }, Stage::Reader,
     PYX_E_BAD_LOCAL_HEADER},
    {"LocalSignature", nullptr, [](std::string &b, const Layout &l) { put32(b, l.local[0], 0); },
     Stage::Reader, PYX_E_BAD_LOCAL_HEADER},
};

// Runs a row's archive through one source and checks its code at its stage.
void checkRow(const Row &row, pyx_archive *archive, int opened, const Options &options) {
    if (row.stage == Stage::Open) {
        EXPECT_EQ(opened, row.code) << pyx_strerror(opened);
        EXPECT_EQ(archive, nullptr);
        return;
    }
    ASSERT_EQ(opened, PYX_OK) << pyx_strerror(opened);
    ASSERT_EQ(pyx_entry_count(archive), options.items.size());
    pyx_reader *reader = nullptr;
    const int rc = pyx_reader_open(archive, 0, 0, &reader);
    if (row.stage == Stage::Reader) {
        EXPECT_EQ(rc, row.code) << pyx_strerror(rc);
        EXPECT_EQ(reader, nullptr);
        if (reader != nullptr) {
            pyx_reader_close(reader);
        }
        return;
    }
    ASSERT_EQ(rc, PYX_OK) << pyx_strerror(rc);
    std::string got;
    std::vector<char> buffer(1 << 16);
    int64_t n = 0;
    while ((n = pyx_read(reader, buffer.data(), buffer.size())) > 0 && got.size() < (64u << 20)) {
        got.append(buffer.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(n, row.code) << pyx_strerror(static_cast<int>(n));
    EXPECT_EQ(pyx_reader_close(reader), row.code);
    if (row.code == PYX_OK) {
        EXPECT_TRUE(got == options.items[0].content) << "entry 0 reads back otherwise";
        // Every entry reads back.
        for (uint64_t i = 1; i < options.items.size(); ++i) {
            ASSERT_EQ(pyx_reader_open(archive, i, 0, &reader), PYX_OK);
            got.clear();
            while ((n = pyx_read(reader, buffer.data(), buffer.size())) > 0) {
                got.append(buffer.data(), static_cast<size_t>(n));
            }
            EXPECT_EQ(n, 0);
            EXPECT_EQ(pyx_reader_close(reader), PYX_OK);
            EXPECT_TRUE(got == options.items[i].content) << "entry " << i;
        }
        pyx_archive_info info{};
        ASSERT_EQ(pyx_get_archive_info(archive, &info), PYX_OK);
        EXPECT_EQ(info.zip64, 1);
        EXPECT_EQ(info.prefix_bytes, options.prefix.size());
    }
}

// read_at over a std::string, for the caller's-callbacks source.
int64_t readBytes(void *context, uint64_t offset, void *buffer, size_t size) {
    const std::string &bytes = *static_cast<const std::string *>(context);
    if (offset >= bytes.size()) {
        return 0;
    }
    const size_t n = std::min<uint64_t>(size, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, n);
    return static_cast<int64_t>(n);
}

class Zip64Hostile : public ::testing::TestWithParam<Row> {};

TEST_P(Zip64Hostile, GivesItsCode) {
    const Row &row = GetParam();
    Options options;
    (row.setup != nullptr ? row.setup : none)(options);
    Layout layout;
    std::string bytes = build(options, &layout);
    if (row.patch != nullptr) {
        row.patch(bytes, layout);
    }
    {
        SCOPED_TRACE("from memory");
        AddressSpaceLimit limit;
        pyx_archive *archive = nullptr;
        const int rc = pyx_open_memory(bytes.data(), bytes.size(), 0, &archive);
        ArchivePtr owner(archive);
        checkRow(row, archive, rc, options);
    }
    {
        SCOPED_TRACE("by path");
        pyxtest::TempFile file(bytes);
        AddressSpaceLimit limit;
        pyx_archive *archive = nullptr;
        const int rc = pyx_open_path(file.path(), 0, &archive);
        ArchivePtr owner(archive);
        checkRow(row, archive, rc, options);
    }
    {
        SCOPED_TRACE("through callbacks");
        AddressSpaceLimit limit;
        const pyx_source source{readBytes, nullptr, &bytes, bytes.size()};
        pyx_archive *archive = nullptr;
        const int rc = pyx_open_source(&source, 0, &archive);
        ArchivePtr owner(archive);
        checkRow(row, archive, rc, options);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, Zip64Hostile, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

// A classic end record that says 65,535 entries with no locator is an
// ordinary archive of 65,535 entries (no ZIP64 records to look for).
TEST(Zip64Counts, Exactly65535EntriesWithoutLocator) {
    pyxtest::Archive a;
    for (int i = 0; i < 65535; ++i) {
        a.entries.push_back(pyxtest::entry("f" + std::to_string(i), ""));
    }
    const pyxtest::Built built = pyxtest::build(a);
    pyx_archive *archive = nullptr;
    ASSERT_EQ(pyx_open_memory(built.bytes.data(), built.bytes.size(), 0, &archive), PYX_OK);
    ArchivePtr owner(archive);
    EXPECT_EQ(pyx_entry_count(archive), 65535u);
    pyx_archive_info info{};
    ASSERT_EQ(pyx_get_archive_info(archive, &info), PYX_OK);
    EXPECT_EQ(info.zip64, 0);
    uint64_t index = 0;
    ASSERT_EQ(pyx_locate(archive, "f65534", 6, 0, &index), PYX_OK);
    EXPECT_EQ(index, 65534u);
}

// ---- Many threads, one archive -------------------------------------------------------

// 96 entries, deflated and stored, of a few sizes; built once.
const Options &sharedOptions() {
    static const Options options = [] {
        Options o;
        o.items.clear();
        for (int i = 0; i < 96; ++i) {
            Item item;
            item.name = "dir" + std::to_string(i % 7) + "/Entry-" + std::to_string(i) + ".dat";
            item.content = i % 3 == 0 ? pyxtest::randomBytes(100 + 307 * i, i)
                                      : pyxtest::sampleText(10 + 401 * i, i);
            item.method = i % 2 == 0 ? 8 : 0;
            o.items.push_back(item);
        }
        return o;
    }();
    return options;
}

const std::string &sharedBytes() {
    static const std::string bytes = [] {
        Layout layout;
        return build(sharedOptions(), &layout);
    }();
    return bytes;
}

// Starts `count` threads at once on body(thread number) and joins them.
void together(int count, const std::function<void(int)> &body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < count) {
                std::this_thread::yield();
            }
            body(t);
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
}

enum class Source { Memory, Path, Callbacks };

struct SourceRow {
    const char *name;
    Source source;
};

// pread through the caller's callbacks: safe from any thread.
int64_t preadAt(void *context, uint64_t offset, void *buffer, size_t size) {
    const ssize_t n = pread(*static_cast<int *>(context), buffer, size, static_cast<off_t>(offset));
    return n < 0 ? -1 : n;
}

class Threads : public ::testing::TestWithParam<SourceRow> {
   protected:
    void SetUp() override { file_ = std::make_unique<pyxtest::TempFile>(sharedBytes()); }
    void TearDown() override {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    ArchivePtr open() {
        pyx_archive *archive = nullptr;
        int rc = PYX_E_INVALID_ARGUMENT;
        switch (GetParam().source) {
            case Source::Memory:
                rc = pyx_open_memory(sharedBytes().data(), sharedBytes().size(), 0, &archive);
                break;
            case Source::Path:
                rc = pyx_open_path(file_->path(), 0, &archive);
                break;
            case Source::Callbacks: {
                if (fd_ < 0) {
                    fd_ = ::open(file_->path(), O_RDONLY | O_CLOEXEC);
                }
                const pyx_source source{preadAt, nullptr, &fd_, sharedBytes().size()};
                rc = pyx_open_source(&source, 0, &archive);
                break;
            }
        }
        EXPECT_EQ(rc, PYX_OK) << pyx_strerror(rc);
        return ArchivePtr(archive);
    }

    std::unique_ptr<pyxtest::TempFile> file_;
    int fd_ = -1;
};

// Eight threads share one archive, each reading and checking every entry,
// each with its own read sizes and order.
TEST_P(Threads, EightReadersShareOneArchive) {
    ArchivePtr archive = open();
    ASSERT_NE(archive.get(), nullptr);
    const Options &o = sharedOptions();
    std::atomic<int> failures{0};
    together(8, [&](int t) {
        std::vector<char> buffer(1 + 4099 * t);
        for (size_t k = 0; k < o.items.size(); ++k) {
            const uint64_t i = (k * 5 + static_cast<size_t>(t) * 11) % o.items.size();
            pyx_entry entry{};
            pyx_reader *reader = nullptr;
            if (pyx_get_entry(archive.get(), i, &entry) != PYX_OK ||
                entry.uncompressed_size != o.items[i].content.size() ||
                pyx_reader_open(archive.get(), i, 0, &reader) != PYX_OK) {
                failures.fetch_add(1);
                continue;
            }
            std::string got;
            int64_t n = 0;
            while ((n = pyx_read(reader, buffer.data(), buffer.size())) > 0) {
                got.append(buffer.data(), static_cast<size_t>(n));
            }
            if (pyx_reader_close(reader) != PYX_OK || n != 0 || got != o.items[i].content) {
                failures.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

// Lookups from eight threads on fresh archives: the name index is built
// lazily, under contention, for both kinds of lookup at once.
TEST_P(Threads, FirstLookupsOnAFreshArchive) {
    const Options &o = sharedOptions();
    for (int round = 0; round < 8; ++round) {
        ArchivePtr archive = open();
        ASSERT_NE(archive.get(), nullptr);
        std::atomic<int> failures{0};
        together(8, [&](int t) {
            const uint32_t flags = t % 2 == 0 ? 0 : PYX_LOCATE_IGNORE_CASE;
            for (size_t k = 0; k < o.items.size(); ++k) {
                const size_t i = (k + static_cast<size_t>(t) * 13) % o.items.size();
                std::string name = o.items[i].name;
                if (flags != 0) {
                    for (char &c : name) {
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    }
                }
                uint64_t index = UINT64_MAX;
                if (pyx_locate(archive.get(), name.data(), name.size(), flags, &index) != PYX_OK ||
                    index != i) {
                    failures.fetch_add(1);
                }
            }
        });
        EXPECT_EQ(failures.load(), 0) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, Threads,
                         ::testing::Values(SourceRow{"Memory", Source::Memory},
                                           SourceRow{"Path", Source::Path},
                                           SourceRow{"Callbacks", Source::Callbacks}),
                         [](const ::testing::TestParamInfo<SourceRow> &info) {
                             return std::string(info.param.name);
                         });

// ---- Allocation failures -----------------------------------------------------------------

// Counts the caller's source closes, so a failing open shows it released the source.
struct CountedSource {
    const std::string *bytes;
    int closes = 0;
    static int64_t readAt(void *context, uint64_t offset, void *buffer, size_t size) {
        const CountedSource *s = static_cast<CountedSource *>(context);
        if (offset >= s->bytes->size()) {
            return 0;
        }
        const size_t n = std::min<uint64_t>(size, s->bytes->size() - offset);
        std::memcpy(buffer, s->bytes->data() + offset, n);
        return static_cast<int64_t>(n);
    }
    static void close(void *context) { ++static_cast<CountedSource *>(context)->closes; }
};

constexpr long kAllocationLoopEnd = 10000;  // far more allocations than an open makes

class AllocationFailure : public ::testing::TestWithParam<SourceRow> {};

// Every allocation of open fails in turn: each failure is PYX_E_NO_MEMORY
// with nothing kept (the sanitizer build sees any leak), until open succeeds.
TEST_P(AllocationFailure, AtEveryAllocationOfOpen) {
    const std::string &bytes = sharedBytes();
    pyxtest::TempFile file(bytes);
    long limit = 0;
    for (; limit < kAllocationLoopEnd; ++limit) {
        pyx_archive *archive = nullptr;
        int rc = PYX_E_INVALID_ARGUMENT;
        CountedSource counted{&bytes};
        {
            pyxtest::AllocationLimit allocations(limit);
            switch (GetParam().source) {
                case Source::Memory:
                    rc = pyx_open_memory(bytes.data(), bytes.size(), 0, &archive);
                    break;
                case Source::Path:
                    rc = pyx_open_path(file.path(), 0, &archive);
                    break;
                case Source::Callbacks: {
                    const pyx_source source{CountedSource::readAt, CountedSource::close, &counted,
                                            bytes.size()};
                    rc = pyx_open_source(&source, 0, &archive);
                    break;
                }
            }
        }
        if (rc == PYX_OK) {
            EXPECT_EQ(pyx_entry_count(archive), sharedOptions().items.size());
            pyx_close(archive);
            if (GetParam().source == Source::Callbacks) {
                EXPECT_EQ(counted.closes, 1);
            }
            break;
        }
        ASSERT_EQ(rc, PYX_E_NO_MEMORY) << "allocation " << limit << ": " << pyx_strerror(rc);
        EXPECT_EQ(archive, nullptr);
        if (GetParam().source == Source::Callbacks) {
            EXPECT_EQ(counted.closes, 1) << "allocation " << limit;
        }
    }
    EXPECT_LT(limit, kAllocationLoopEnd);
}

// A descriptor given with PYX_OPEN_CLOSE_FD is closed by a failing open too.
TEST(AllocationFailureFd, ClosesTheDescriptorWhenOpenFails) {
    const std::string &bytes = sharedBytes();
    pyxtest::TempFile file(bytes);
    for (long limit = 0; limit < kAllocationLoopEnd; ++limit) {
        const int fd = ::open(file.path(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        pyx_archive *archive = nullptr;
        int rc = 0;
        {
            pyxtest::AllocationLimit allocations(limit);
            rc = pyx_open_fd(fd, PYX_OPEN_CLOSE_FD, &archive);
        }
        if (rc == PYX_OK) {
            pyx_close(archive);
            EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "pyx_close left the descriptor open";
            return;
        }
        ASSERT_EQ(rc, PYX_E_NO_MEMORY) << "allocation " << limit;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "allocation " << limit << ": descriptor left open";
    }
    FAIL() << "open never succeeded";
}

// Every allocation of a reader's open and of its reads fails in turn, for a
// deflated and a stored entry, a raw reader too; the entry reads back whole
// once they succeed.
TEST(AllocationFailureReader, AtEveryAllocationOfReaderOpenAndRead) {
    const std::string &bytes = sharedBytes();
    pyx_archive *archive = nullptr;
    ASSERT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &archive), PYX_OK);
    ArchivePtr owner(archive);
    const Options &o = sharedOptions();
    for (uint64_t index : {uint64_t{2}, uint64_t{3}}) {
        for (uint32_t flags : {0u, uint32_t{PYX_READER_RAW}}) {
            SCOPED_TRACE("entry " + std::to_string(index) + (flags != 0 ? ", raw" : ""));
            bool done = false;
            for (long limit = 0; limit < kAllocationLoopEnd && !done; ++limit) {
                pyx_reader *reader = nullptr;
                pyxtest::AllocationLimit allocations(limit);
                const int rc = pyx_reader_open(archive, index, flags, &reader);
                if (rc != PYX_OK) {
                    ASSERT_EQ(rc, PYX_E_NO_MEMORY) << "allocation " << limit;
                    EXPECT_EQ(reader, nullptr);
                    continue;
                }
                std::string got;
                char buffer[7000];
                int64_t n = 0;
                while ((n = pyx_read(reader, buffer, sizeof buffer)) > 0) {
                    got.append(buffer, static_cast<size_t>(n));
                }
                const int verdict = pyx_reader_close(reader);
                if (n == PYX_E_NO_MEMORY) {
                    EXPECT_EQ(verdict, PYX_E_NO_MEMORY);
                    continue;
                }
                ASSERT_EQ(n, 0) << "allocation " << limit << ": "
                                << pyx_strerror(static_cast<int>(n));
                EXPECT_EQ(verdict, PYX_OK);
                if (flags == 0) {
                    EXPECT_TRUE(got == o.items[index].content);
                }
                done = true;
            }
            EXPECT_TRUE(done);
        }
    }
}

// The first lookup of each kind builds its index: every allocation of that
// fails in turn, as PYX_E_NO_MEMORY, and a later lookup still finds the name.
TEST(AllocationFailureLookup, AtEveryAllocationOfTheFirstLookup) {
    const std::string &bytes = sharedBytes();
    const Options &o = sharedOptions();
    const std::string &name = o.items[41].name;
    for (uint32_t flags : {0u, uint32_t{PYX_LOCATE_IGNORE_CASE}}) {
        bool done = false;
        for (long limit = 0; limit < kAllocationLoopEnd && !done; ++limit) {
            pyx_archive *archive = nullptr;
            ASSERT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &archive), PYX_OK);
            ArchivePtr owner(archive);
            uint64_t index = UINT64_MAX;
            int rc = 0;
            {
                pyxtest::AllocationLimit allocations(limit);
                rc = pyx_locate(archive, name.data(), name.size(), flags, &index);
            }
            if (rc == PYX_OK) {
                EXPECT_EQ(index, 41u);
                done = true;
                continue;
            }
            ASSERT_EQ(rc, PYX_E_NO_MEMORY) << "allocation " << limit;
            // Nothing half-built is left behind: the next lookup builds it whole.
            ASSERT_EQ(pyx_locate(archive, name.data(), name.size(), flags, &index), PYX_OK);
            EXPECT_EQ(index, 41u);
        }
        EXPECT_TRUE(done);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, AllocationFailure,
                         ::testing::Values(SourceRow{"Memory", Source::Memory},
                                           SourceRow{"Path", Source::Path},
                                           SourceRow{"Callbacks", Source::Callbacks}),
                         [](const ::testing::TestParamInfo<SourceRow> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
