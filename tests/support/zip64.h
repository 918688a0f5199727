/* zip64.h -- ZIP archives with ZIP64 records, written byte by byte for the
 * tests of the archive interface (pyx_archive.h).
 *
 * Like fixture.h, a plain struct of fields with sound defaults: a test says
 * only what its case changes.  Each entry chooses which of its central
 * fields travel in the ZIP64 extended information field (the header then
 * holds the all-ones marker), and whether its local header carries ZIP64
 * sizes; the archive chooses whether it ends with a ZIP64 end record and
 * locator.  Every field of the three end records can be overridden, and the
 * ZIP64 field's bytes given exactly, so hostile records are one line each.
 * Sizes and offsets are 64-bit throughout. */
#ifndef PYX_TEST_ZIP64_H
#define PYX_TEST_ZIP64_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/fixture.h"

namespace pyxtest {

std::string le64(uint64_t value);
/* One extra field: id, size, data. */
std::string extraField(uint32_t id, const std::string &data);

struct Zip64Entry {
    std::string name = "entry.txt";
    std::string content;   /* the uncompressed bytes */
    uint32_t method = 0;   /* 0: content stored; 8: content deflated; else data as given */
    Opt<std::string> data; /* the entry data exactly as written */
    uint32_t flags = 0;
    uint32_t versionMadeBy = 0x031E; /* Unix, 3.0 */
    uint32_t versionNeeded = 45;
    uint32_t dosDateTime = 0x5A8E6A2F;        /* 2025-04-14 13:17:30 */
    uint32_t externalAttributes = 0x81A40000; /* -rw-r--r-- */
    std::string centralExtra;                 /* fields after the ZIP64 field */
    std::string localExtra;
    std::string comment;

    /* Central fields written as the all-ones marker, their values in the
     * ZIP64 field, in its fixed order. */
    bool zip64Uncompressed = false, zip64Compressed = false, zip64Offset = false, zip64Disk = false;
    Opt<std::string> zip64Field; /* the central ZIP64 field's data, exactly */
    /* Local sizes as the marker, both sizes in a local ZIP64 field. */
    bool zip64Local = false;
    Opt<std::string> localZip64Field; /* the local ZIP64 field's data, exactly */
    /* Flag bit 3, zeros in the local header, a descriptor with its signature
     * after the data: 8-byte sizes when zip64Local, else 4-byte. */
    bool dataDescriptor = false;

    /* Overrides; unset ones follow the entry.  The recorded CRC and sizes go
     * to every place that records them (both headers, the descriptor); the
     * local ones change the local header's own 4-byte fields alone. */
    Opt<uint32_t> crc;
    Opt<uint64_t> compressedSize, uncompressedSize;
    Opt<std::string> localName;
    Opt<uint32_t> localSignature, localMethod, localCrc, localCompressed, localUncompressed;
    Opt<uint32_t> centralSignature, nameLength; /* the central name length */
    Opt<uint64_t> recordedOffset;               /* the central local header offset */
};

/* An entry with a name and content, stored (0) or deflated (8). */
inline Zip64Entry zip64Entry(std::string name, std::string content, uint32_t method = 0) {
    Zip64Entry e;
    e.name = std::move(name);
    e.content = std::move(content);
    e.method = method;
    return e;
}

/* The same entry with every central field in the ZIP64 field and ZIP64
 * sizes in its local header, as `zip -fz` and force_zip64 write them. */
inline Zip64Entry allZip64(Zip64Entry e) {
    e.zip64Uncompressed = e.zip64Compressed = e.zip64Offset = true;
    e.zip64Local = true;
    return e;
}

struct Zip64EndRecord {
    Opt<uint32_t> signature, versionMadeBy, versionNeeded, disk, directoryDisk;
    Opt<uint64_t> recordSize, entriesOnDisk, entries, directorySize, directoryOffset;
    std::string extensible; /* data after the fixed part */
};

struct Zip64Locator {
    Opt<uint32_t> signature, disk, diskCount;
    Opt<uint64_t> offset; /* recorded */
};

/* The classic end record; with ZIP64 end records its counts, size and
 * offset default to the all-ones markers. */
struct ClassicEndRecord {
    Opt<uint32_t> signature, disk, directoryDisk, entriesOnDisk, entries, directorySize,
        directoryOffset, commentLength;
};

struct Zip64Archive {
    std::string prefix; /* foreign data in front; recorded positions do not count it */
    std::vector<Zip64Entry> entries;
    std::string afterDirectory; /* between the directory and the end records */
    bool zip64End = false;      /* a ZIP64 end record and locator before the end record */
    Zip64EndRecord zip64Record;
    Zip64Locator locator;
    ClassicEndRecord end;
    std::string comment;
    std::string trailer; /* after the end record and its comment */
};

/* Actual positions of what buildZip64 wrote. */
struct Zip64Layout {
    std::vector<uint64_t> localHeader, data, centralHeader;
    uint64_t directory = 0, directorySize = 0, zip64EndRecord = 0, locator = 0, endRecord = 0;
};

struct Zip64Built {
    std::string bytes;
    Zip64Layout layout;
};

Zip64Built buildZip64(const Zip64Archive &archive);

}  // namespace pyxtest

#endif /* PYX_TEST_ZIP64_H */
