/* catalogue.cpp -- opening: the end record, the ZIP64 locator and end record,
 * and the central directory, read once and kept whole.  Every recorded number
 * is checked against the bytes that hold it before it sizes anything: the
 * directory must lie inside the file before the end records, and the entry
 * count must fit in it at 46 bytes a header.  The table kept per entry is one
 * position into the directory; everything else is decoded from the kept
 * bytes when asked. */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "archive.h"
#include "decryption.h"

namespace {

using pyxlocal::le16;
using pyxlocal::le32;
using pyxlocal::le64;

/* The end record and what it leads to, as found at open. */
struct EndFacts {
    uint64_t endRecordAt = 0; /* actual */
    uint64_t entries = 0;
    uint64_t directorySize = 0;
    uint64_t directoryOffset = 0; /* recorded */
    uint64_t directoryEnd = 0;    /* actual: where the end records begin */
    uint32_t commentLength = 0;
    bool zip64 = false;
    /* Some classic field holds its ZIP64 marker: the values are elsewhere. */
    bool marked = false;
};

/* The last 64 KiB + 22 bytes of the source, where the end record starts
 * (its comment is at most 65,535 bytes). */
struct Tail {
    unsigned char *bytes = nullptr;
    std::size_t length = 0;
    uint64_t start = 0; /* its position in the source */

    Tail() = default;
    Tail(const Tail &) = delete;
    Tail &operator=(const Tail &) = delete;
    ~Tail() { pyxlocal::release(bytes); }
};

int readTail(const pyxlocal::ByteSource &source, Tail *tail) {
    const uint64_t size = source.calls.size;
    const uint64_t span = PYX_END_SEARCH_WINDOW + PYX_END_RECORD_SIZE;
    tail->length = static_cast<std::size_t>(size < span ? size : span);
    tail->start = size - tail->length;
    tail->bytes = static_cast<unsigned char *>(pyxlocal::allocate(tail->length + 1));
    if (tail->bytes == nullptr) {
        return PYX_E_NO_MEMORY;
    }
    return pyxlocal::readExact(source, tail->start, tail->bytes, tail->length, PYX_E_READ_FAILED);
}

/* The end record nearest the end whose comment fits in the file, among those
 * starting before *before (an index into the tail; lowered to the one
 * found, so that the next call finds the one before it).  A signature whose
 * comment runs past the file is not taken. */
int findEndRecord(const Tail &tail, std::size_t *before, EndFacts *facts,
                  unsigned char (*record)[PYX_END_RECORD_SIZE]) {
    if (tail.length < PYX_END_RECORD_SIZE) {
        return PYX_E_NOT_ZIP;
    }
    bool signatureSeen = false;
    std::size_t i = tail.length - PYX_END_RECORD_SIZE + 1;
    if (*before < i) {
        i = *before;
    }
    while (i-- > 0) {
        if (le32(tail.bytes + i) != PYX_SIG_END_RECORD) {
            continue;
        }
        signatureSeen = true;
        const uint32_t comment = le16(tail.bytes + i + PYX_END_COMMENT_LENGTH);
        if (i + PYX_END_RECORD_SIZE + comment <= tail.length) {
            facts->endRecordAt = tail.start + i;
            facts->commentLength = comment;
            std::memcpy(*record, tail.bytes + i, PYX_END_RECORD_SIZE);
            *before = i;
            return PYX_OK;
        }
    }
    /* Only records whose comment runs past the end of the file. */
    return signatureSeen ? PYX_E_BAD_END_RECORD : PYX_E_NOT_ZIP;
}

/* A classic directory, where no field is marked, fits where it says: it ends
 * exactly at the end record and starts with a central header (or is empty).
 * Then a locator's signature just before the end record may be the last
 * name's bytes. */
bool classicFits(const pyxlocal::ByteSource &source, const EndFacts &facts) {
    uint64_t recordedEnd = 0;
    if (facts.marked ||
        !pyxlocal::addSize(facts.directoryOffset, facts.directorySize, &recordedEnd) ||
        recordedEnd > facts.endRecordAt) {
        return false;
    }
    if (facts.entries == 0) {
        return facts.directorySize == 0;
    }
    unsigned char signature[4];
    return facts.directorySize >= PYX_CENTRAL_HEADER_SIZE &&
           pyxlocal::readExact(source, facts.endRecordAt - facts.directorySize, signature,
                               sizeof signature, PYX_E_READ_FAILED) == PYX_OK &&
           le32(signature) == PYX_SIG_CENTRAL_HEADER;
}

/* A ZIP64 end record with extensible data, moved by foreign data in front:
 * looked for within 64 KiB before the locator, accepted only where its size
 * ends it exactly at the locator and the directory it records ends where the
 * locator says it starts (writers put it right after the directory). */
bool findShiftedZip64(const pyxlocal::ByteSource &source, uint64_t locatorAt, uint64_t recorded,
                      uint64_t *found) {
    const uint64_t lowest = locatorAt - PYX_ZIP64_END_RECORD_SIZE;
    const std::size_t span =
        static_cast<std::size_t>(lowest < PYX_END_SEARCH_WINDOW ? lowest : PYX_END_SEARCH_WINDOW);
    const std::size_t length = span + PYX_ZIP64_END_RECORD_SIZE;
    auto *bytes = static_cast<unsigned char *>(pyxlocal::allocate(length));
    if (bytes == nullptr) {
        return false;
    }
    const uint64_t start = lowest - span;
    bool hit = false;
    if (pyxlocal::readExact(source, start, bytes, length, PYX_E_READ_FAILED) == PYX_OK) {
        for (std::size_t i = span + 1; i-- > 0 && !hit;) {
            const unsigned char *r = bytes + i;
            uint64_t recordedEnd = 0;
            hit = le32(r + PYX_Z64END_SIGNATURE) == PYX_SIG_ZIP64_END_RECORD &&
                  le64(r + PYX_Z64END_RECORD_SIZE) == locatorAt - (start + i) - 12 &&
                  pyxlocal::addSize(le64(r + PYX_Z64END_DIRECTORY_OFFSET),
                                    le64(r + PYX_Z64END_DIRECTORY_SIZE), &recordedEnd) &&
                  recordedEnd == recorded;
            if (hit) {
                *found = start + i;
            }
        }
    }
    pyxlocal::release(bytes);
    return hit;
}

/* The ZIP64 locator lies just before the end record; without it the classic
 * record's values are taken as they are, all-ones counts included (65,535
 * entries is an ordinary archive).  A locator counts only where it leads to
 * a ZIP64 end record with its signature; one that does not, before a
 * classic record that is not marked and whose directory fits where it says,
 * is taken for what it then is: the last name's bytes.  The ZIP64 end
 * record's values replace the classic ones. */
int readZip64(const pyxlocal::ByteSource &source, EndFacts *facts) {
    if (facts->endRecordAt < PYX_ZIP64_LOCATOR_SIZE) {
        return PYX_OK;
    }
    const uint64_t locatorAt = facts->endRecordAt - PYX_ZIP64_LOCATOR_SIZE;
    unsigned char locator[PYX_ZIP64_LOCATOR_SIZE];
    int result = pyxlocal::readExact(source, locatorAt, locator, sizeof locator, PYX_E_READ_FAILED);
    if (result != PYX_OK) {
        return result;
    }
    if (le32(locator + PYX_Z64LOC_SIGNATURE) != PYX_SIG_ZIP64_LOCATOR) {
        return PYX_OK;
    }
    const uint32_t disk = le32(locator + PYX_Z64LOC_END_RECORD_DISK);
    const uint32_t disks = le32(locator + PYX_Z64LOC_DISK_COUNT);
    /* The record must fit between the start of the file and the locator. */
    const uint64_t recorded = le64(locator + PYX_Z64LOC_END_RECORD_OFFSET);
    if (locatorAt < PYX_ZIP64_END_RECORD_SIZE || recorded > locatorAt - PYX_ZIP64_END_RECORD_SIZE) {
        if (classicFits(source, *facts)) {
            return PYX_OK;
        }
        return disk != 0 || disks > 1 ? PYX_E_MULTI_DISK : PYX_E_BAD_ZIP64_LOCATOR;
    }
    /* Foreign data in front shifts the record too: when it is not where the
     * locator says, it is looked for where writers put it, right before the
     * locator (or, with extensible data, further back). */
    unsigned char z64[PYX_ZIP64_END_RECORD_SIZE];
    uint64_t at = recorded;
    result = pyxlocal::readExact(source, at, z64, sizeof z64, PYX_E_READ_FAILED);
    if (result == PYX_OK && le32(z64 + PYX_Z64END_SIGNATURE) != PYX_SIG_ZIP64_END_RECORD) {
        at = locatorAt - PYX_ZIP64_END_RECORD_SIZE;
        result = pyxlocal::readExact(source, at, z64, sizeof z64, PYX_E_READ_FAILED);
        const bool fixed = result == PYX_OK &&
                           le32(z64 + PYX_Z64END_SIGNATURE) == PYX_SIG_ZIP64_END_RECORD &&
                           le64(z64 + PYX_Z64END_RECORD_SIZE) == PYX_ZIP64_END_RECORD_SIZE - 12;
        if (result == PYX_OK && !fixed) {
            if (findShiftedZip64(source, locatorAt, recorded, &at)) {
                result = pyxlocal::readExact(source, at, z64, sizeof z64, PYX_E_READ_FAILED);
            } else if (classicFits(source, *facts)) {
                return PYX_OK;
            } else {
                return disk != 0 || disks > 1 ? PYX_E_MULTI_DISK : PYX_E_BAD_ZIP64_END_RECORD;
            }
        }
    }
    if (result != PYX_OK) {
        return result;
    }
    facts->zip64 = true;
    if (disk != 0 || disks > 1) {
        return PYX_E_MULTI_DISK;
    }
    /* The size counts what follows its own field: at least the fixed 44
     * bytes, and no further than the locator. */
    const uint64_t recordSize = le64(z64 + PYX_Z64END_RECORD_SIZE);
    if (recordSize < PYX_ZIP64_END_RECORD_SIZE - 12 || recordSize > locatorAt - at - 12) {
        return PYX_E_BAD_ZIP64_END_RECORD;
    }
    /* Version 6.2 and later with a record of version 2 (28 bytes more):
     * PKWARE's strong encryption of the central directory, whose counts and
     * offsets are masked.  That is an encryption pyx lacks, not a split. */
    if ((le16(z64 + PYX_Z64END_VERSION_NEEDED) & 0xFF) >= 62 &&
        recordSize >= PYX_ZIP64_END_RECORD_SIZE - 12 + 28) {
        return PYX_E_UNSUPPORTED_ENCRYPTION;
    }
    if (le32(z64 + PYX_Z64END_DISK) != 0 || le32(z64 + PYX_Z64END_DIRECTORY_DISK) != 0 ||
        le64(z64 + PYX_Z64END_ENTRIES_ON_DISK) != le64(z64 + PYX_Z64END_ENTRIES)) {
        return PYX_E_MULTI_DISK;
    }
    facts->entries = le64(z64 + PYX_Z64END_ENTRIES);
    facts->directorySize = le64(z64 + PYX_Z64END_DIRECTORY_SIZE);
    facts->directoryOffset = le64(z64 + PYX_Z64END_DIRECTORY_OFFSET);
    facts->directoryEnd = at;
    return PYX_OK;
}

/* The classic record's fields, each either a value or, with ZIP64 end
 * records, the marker that defers it to them (3MF writers mark every field,
 * the disk numbers too).  Only a real disk number other than 0, or counts
 * that differ, make a split archive. */
int readEndRecords(const pyxlocal::ByteSource &source, const unsigned char *record,
                   EndFacts *facts) {
    const uint32_t disk = le16(record + PYX_END_DISK);
    const uint32_t directoryDisk = le16(record + PYX_END_DIRECTORY_DISK);
    const uint32_t entriesHere = le16(record + PYX_END_ENTRIES_ON_DISK);
    facts->entries = le16(record + PYX_END_ENTRIES);
    facts->directorySize = le32(record + PYX_END_DIRECTORY_SIZE);
    facts->directoryOffset = le32(record + PYX_END_DIRECTORY_OFFSET);
    facts->directoryEnd = facts->endRecordAt;
    facts->marked = disk == PYX_ZIP64_MARKER_16 || directoryDisk == PYX_ZIP64_MARKER_16 ||
                    entriesHere == PYX_ZIP64_MARKER_16 || facts->entries == PYX_ZIP64_MARKER_16 ||
                    facts->directorySize == PYX_ZIP64_MARKER_32 ||
                    facts->directoryOffset == PYX_ZIP64_MARKER_32;
    const auto split = [](uint32_t number) { return number != 0 && number != PYX_ZIP64_MARKER_16; };
    if (split(disk) || split(directoryDisk) ||
        (entriesHere != facts->entries && entriesHere != PYX_ZIP64_MARKER_16 &&
         facts->entries != PYX_ZIP64_MARKER_16)) {
        return PYX_E_MULTI_DISK;
    }
    const int result = readZip64(source, facts);
    if (result == PYX_OK && !facts->zip64 &&
        (disk != 0 || directoryDisk != 0 || entriesHere != facts->entries)) {
        return PYX_E_MULTI_DISK; /* markers with nothing to defer to are numbers */
    }
    return result;
}

/* A fault of entry `index`, whose central header would start at `at` in
 * the directory: the code, with where it lies kept for the caller. */
int centralFault(pyx_archive *archive, uint64_t index, uint64_t at, int code) {
    archive->faultEntry = index;
    archive->faultOffset = archive->directoryOffset + at;
    return code;
}

/* Checks the central headers from index `first` to the entry count, from
 * *at on, and records where each starts; *at ends after the last. */
int decodeHeaders(pyx_archive *archive, uint64_t first, uint64_t *at) {
    for (uint64_t i = first; i < archive->entryCount; ++i) {
        /* The directory used up before the count: the count is wrong. */
        if (*at == archive->directorySize) {
            return centralFault(archive, i, *at, PYX_E_BAD_ENTRY_COUNT);
        }
        pyxlocal::CentralRecord central;
        const int result =
            pyxlocal::decodeCentral(archive->directory, archive->directorySize, *at, &central);
        if (result != PYX_OK) {
            return centralFault(archive, i, *at, result);
        }
        /* Every local header lies before the directory. */
        uint64_t local = 0;
        if (!pyxlocal::addSize(central.localOffset, archive->prefix, &local) ||
            local >= archive->directoryOffset) {
            return centralFault(archive, i, *at, PYX_E_BAD_OFFSET);
        }
        archive->headerAt[i] = *at;
        *at = static_cast<uint64_t>(central.comment + central.commentLength - archive->directory);
    }
    return PYX_OK;
}

/* How many whole central headers follow `at` and fill the directory to its
 * end; 0 when they do not. */
uint64_t countHeaders(const unsigned char *directory, uint64_t size, uint64_t at) {
    uint64_t count = 0;
    while (at < size) {
        pyxlocal::CentralRecord central;
        if (pyxlocal::decodeCentral(directory, size, at, &central) != PYX_OK) {
            return 0;
        }
        at = static_cast<uint64_t>(central.comment + central.commentLength - directory);
        ++count;
    }
    return count;
}

/* Reads and checks every central header, filling the table.  *absent says
 * the directory is not there at all: outside the file, or not starting with
 * a central header. */
int readDirectory(pyx_archive *archive, const EndFacts &facts, bool *absent) {
    /* The directory ends where the end records begin, which fixes the
     * foreign data in front: prefix = where it is minus where it says. */
    uint64_t recordedEnd = 0;
    if (!pyxlocal::addSize(facts.directoryOffset, facts.directorySize, &recordedEnd) ||
        recordedEnd > facts.directoryEnd) {
        *absent = true;
        return PYX_E_BAD_DIRECTORY;
    }
    archive->prefix = facts.directoryEnd - recordedEnd;
    archive->directoryOffset = facts.directoryOffset + archive->prefix;
    archive->directorySize = facts.directorySize;
    archive->entryCount = facts.entries;
    if (facts.entries > facts.directorySize / PYX_CENTRAL_HEADER_SIZE) {
        return PYX_E_BAD_ENTRY_COUNT;
    }
    if (facts.directorySize > SIZE_MAX || facts.entries > SIZE_MAX / sizeof(uint64_t)) {
        return PYX_E_NO_MEMORY;
    }
    /* Both sizes are now bounded by bytes that exist in the file. */
    archive->directory = static_cast<unsigned char *>(
        pyxlocal::allocate(static_cast<std::size_t>(facts.directorySize) + 1));
    archive->headerAt = static_cast<uint64_t *>(
        pyxlocal::allocate(static_cast<std::size_t>(facts.entries) * sizeof(uint64_t) + 1));
    if (archive->directory == nullptr || archive->headerAt == nullptr) {
        return PYX_E_NO_MEMORY;
    }
    pyxlocal::prefault(archive->directory, static_cast<std::size_t>(facts.directorySize));
    pyxlocal::prefault(archive->headerAt,
                       static_cast<std::size_t>(facts.entries) * sizeof(uint64_t));
    int result =
        pyxlocal::readExact(archive->source, archive->directoryOffset, archive->directory,
                            static_cast<std::size_t>(facts.directorySize), PYX_E_READ_FAILED);
    if (result != PYX_OK) {
        return result;
    }
    *absent = facts.entries > 0 &&
              (facts.directorySize < 4 || le32(archive->directory) != PYX_SIG_CENTRAL_HEADER);
    uint64_t at = 0;
    result = decodeHeaders(archive, 0, &at);
    if (result != PYX_OK) {
        return result;
    }
    if (at + 4 > facts.directorySize || le32(archive->directory + at) != PYX_SIG_CENTRAL_HEADER) {
        return PYX_OK;
    }
    /* Another header after the counted ones.  A writer without ZIP64 that
     * let a count beyond 65,535 wrap leaves the count modulo 65,536 and the
     * headers filling the directory: the directory is taken at its word, as
     * other readers do.  Any other disagreement is a wrong count. */
    const uint64_t extra = countHeaders(archive->directory, facts.directorySize, at);
    if (facts.zip64 || extra == 0 || extra % 65536 != 0) {
        return centralFault(archive, facts.entries, at, PYX_E_BAD_ENTRY_COUNT);
    }
    auto *grown = static_cast<uint64_t *>(
        pyxlocal::allocate(static_cast<std::size_t>(facts.entries + extra) * sizeof(uint64_t)));
    if (grown == nullptr) {
        return PYX_E_NO_MEMORY;
    }
    if (facts.entries > 0) {
        std::memcpy(grown, archive->headerAt,
                    static_cast<std::size_t>(facts.entries) * sizeof(uint64_t));
    }
    pyxlocal::release(archive->headerAt);
    archive->headerAt = grown;
    archive->entryCount = facts.entries + extra;
    return decodeHeaders(archive, facts.entries, &at);
}

constexpr uint32_t kOpenChecks =
    PYX_OPEN_NO_OVERLAP_CHECK | PYX_OPEN_NO_NAME_CHECK | PYX_OPEN_NO_SIZE_CHECK;

/* The catalogue as one end record describes it. */
int readFrom(pyx_archive *archive, const unsigned char *record, EndFacts *facts, bool *absent) {
    int result = readEndRecords(archive->source, record, facts);
    if (result != PYX_OK) {
        return result;
    }
    archive->zip64 = facts->zip64;
    if (facts->commentLength > 0) {
        archive->comment = static_cast<unsigned char *>(pyxlocal::allocate(facts->commentLength));
        if (archive->comment == nullptr) {
            return PYX_E_NO_MEMORY;
        }
        result = pyxlocal::readExact(archive->source, facts->endRecordAt + PYX_END_RECORD_SIZE,
                                     archive->comment, facts->commentLength, PYX_E_READ_FAILED);
        if (result != PYX_OK) {
            return result;
        }
    }
    archive->commentLength = facts->commentLength;
    return readDirectory(archive, *facts, absent);
}

/* What one end record's reading left in the archive, undone. */
void forgetCatalogue(pyx_archive *archive) {
    pyxlocal::release(archive->directory);
    pyxlocal::release(archive->headerAt);
    pyxlocal::release(archive->comment);
    archive->directory = nullptr;
    archive->headerAt = nullptr;
    archive->comment = nullptr;
    archive->commentLength = 0;
    archive->directorySize = archive->directoryOffset = archive->prefix = 0;
    archive->entryCount = 0;
    archive->zip64 = false;
}

/* A file that starts with a local header but has no end record was most
 * likely cut short (a download, a copy) rather than never a ZIP archive. */
int noEndRecord(const pyxlocal::ByteSource &source) {
    unsigned char signature[4];
    /* A failed read is said as such: the same bytes from a sound source may
     * well start with a local header. */
    const int rc = pyxlocal::readExact(source, 0, signature, sizeof signature, PYX_E_NOT_ZIP);
    if (rc != PYX_OK) {
        return rc;
    }
    return le32(signature) == PYX_SIG_LOCAL_HEADER ? PYX_E_CUT_SHORT : PYX_E_NOT_ZIP;
}

/* Reads the catalogue of an archive whose source is set up.  The end record
 * nearest the end is the archive's; only when the directory it describes is
 * not there at all (the record lies in a comment or in stored data of an
 * archive appended to another) is an earlier one tried, and its reading
 * taken only when it is whole.  A failure is the first record's. */
int openCatalogue(pyx_archive *archive) {
    Tail tail;
    int first = readTail(archive->source, &tail);
    if (first != PYX_OK) {
        return first;
    }
    std::size_t before = tail.length;
    unsigned char record[PYX_END_RECORD_SIZE];
    EndFacts facts;
    first = findEndRecord(tail, &before, &facts, &record);
    if (first != PYX_OK) {
        return first == PYX_E_NOT_ZIP ? noEndRecord(archive->source) : first;
    }
    bool absent = false;
    first = readFrom(archive, record, &facts, &absent);
    while (first != PYX_OK && absent) {
        forgetCatalogue(archive);
        facts = EndFacts();
        absent = false;
        if (findEndRecord(tail, &before, &facts, &record) != PYX_OK) {
            break;
        }
        bool earlierAbsent = false;
        const int earlier = readFrom(archive, record, &facts, &earlierAbsent);
        /* A source that fails, or memory that runs out, says nothing of
         * the archive: that is the answer. */
        if (earlier == PYX_OK || earlier == PYX_E_READ_FAILED || earlier == PYX_E_NO_MEMORY) {
            return earlier;
        }
        absent = earlierAbsent;
    }
    return first;
}

/* Fills the caller's record of a failure, when there is one. */
int report(pyx_error_detail *detail, int code, int systemError, uint64_t entry, uint64_t offset) {
    if (detail != nullptr) {
        detail->code = code;
        detail->system_error = systemError;
        detail->entry = entry;
        detail->offset = offset;
    }
    return code;
}

/* Finishes an open: the catalogue is read, or the archive released. */
int finishOpen(pyx_archive *archive, int result, pyx_archive **out, pyx_error_detail *detail) {
    if (result == PYX_OK) {
        result = openCatalogue(archive);
        /* A catalogue that could not be read whole says nothing of the
         * archive: an earlier end record tried after a failed read, or a
         * check that a failed read made fail, is not the answer. */
        if (result != PYX_OK && result != PYX_E_NO_MEMORY &&
            archive->source.failed.load(std::memory_order_relaxed)) {
            result = PYX_E_READ_FAILED;
        }
    }
    if (result != PYX_OK) {
        /* errno still holds the failed call's reason: nothing since set it. */
        const int systemError =
            result == PYX_E_OPEN_FAILED || result == PYX_E_READ_FAILED ? errno : 0;
        const uint64_t entry = archive->faultEntry;
        const uint64_t offset = archive->faultOffset;
        pyxlocal::destroy(archive);
        return report(detail, result, systemError, entry, offset);
    }
    *out = archive;
    return report(detail, PYX_OK, 0, PYX_NO_ENTRY, PYX_NO_OFFSET);
}

}  // namespace

namespace pyxlocal {

bool findExtra(const unsigned char *extra, uint32_t length, uint32_t id, const unsigned char **data,
               uint32_t *size) {
    uint32_t at = 0;
    while (length - at >= PYX_EXTRA_HEADER_SIZE) {
        const uint32_t fieldId = le16(extra + at);
        const uint32_t fieldSize = le16(extra + at + 2);
        if (fieldSize > length - at - PYX_EXTRA_HEADER_SIZE) {
            return false;
        }
        if (fieldId == id) {
            *data = extra + at + PYX_EXTRA_HEADER_SIZE;
            *size = fieldSize;
            return true;
        }
        at += PYX_EXTRA_HEADER_SIZE + fieldSize;
    }
    return false;
}

bool extraFieldsFit(const unsigned char *extra, uint32_t length) {
    for (uint32_t x = 0; length - x >= PYX_EXTRA_HEADER_SIZE;) {
        const uint32_t fieldSize = le16(extra + x + 2);
        if (fieldSize > length - x - PYX_EXTRA_HEADER_SIZE) {
            return false;
        }
        x += PYX_EXTRA_HEADER_SIZE + fieldSize;
    }
    return true;
}

int decodeCentral(const unsigned char *directory, uint64_t directorySize, uint64_t at,
                  CentralRecord *out) {
    if (directorySize - at < PYX_CENTRAL_HEADER_SIZE) {
        return PYX_E_BAD_CENTRAL_HEADER;
    }
    const unsigned char *h = directory + at;
    if (le32(h + PYX_CEN_SIGNATURE) != PYX_SIG_CENTRAL_HEADER) {
        return PYX_E_BAD_CENTRAL_HEADER;
    }
    out->header = h;
    out->nameLength = le16(h + PYX_CEN_NAME_LENGTH);
    out->extraLength = le16(h + PYX_CEN_EXTRA_LENGTH);
    out->commentLength = le16(h + PYX_CEN_COMMENT_LENGTH);
    const uint64_t variable = uint64_t{out->nameLength} + out->extraLength + out->commentLength;
    if (directorySize - at - PYX_CENTRAL_HEADER_SIZE < variable) {
        return PYX_E_BAD_CENTRAL_HEADER;
    }
    out->name = h + PYX_CENTRAL_HEADER_SIZE;
    out->extra = out->name + out->nameLength;
    out->comment = out->extra + out->extraLength;
    out->method = le16(h + PYX_CEN_METHOD);
    out->flags = le16(h + PYX_CEN_FLAGS);
    out->crc32 = le32(h + PYX_CEN_CRC32);
    out->compressedSize = le32(h + PYX_CEN_COMPRESSED);
    out->uncompressedSize = le32(h + PYX_CEN_UNCOMPRESSED);
    out->localOffset = le32(h + PYX_CEN_LOCAL_HEADER_OFFSET);

    if (!extraFieldsFit(out->extra, out->extraLength)) {
        return PYX_E_BAD_EXTRA_FIELD;
    }

    /* The ZIP64 field holds a value only for each header field that holds
     * its all-ones marker, in a fixed order; without markers it is not read.
     * A marker with no ZIP64 field is the value itself, as older readers
     * take it. */
    const bool wantUncompressed = out->uncompressedSize == PYX_ZIP64_MARKER_32;
    const bool wantCompressed = out->compressedSize == PYX_ZIP64_MARKER_32;
    const bool wantOffset = out->localOffset == PYX_ZIP64_MARKER_32;
    const bool wantDisk = le16(h + PYX_CEN_DISK_START) == PYX_ZIP64_MARKER_16;
    const unsigned char *z64 = nullptr;
    uint32_t z64Size = 0;
    if ((wantUncompressed || wantCompressed || wantOffset || wantDisk) &&
        findExtra(out->extra, out->extraLength, PYX_EXTRA_ZIP64, &z64, &z64Size)) {
        const uint32_t needed =
            8 * (uint32_t{wantUncompressed} + wantCompressed + wantOffset) + 4 * wantDisk;
        if (z64Size < needed) {
            return PYX_E_BAD_EXTRA_FIELD;
        }
        if (wantUncompressed) {
            out->uncompressedSize = le64(z64);
            z64 += 8;
        }
        if (wantCompressed) {
            out->compressedSize = le64(z64);
            z64 += 8;
        }
        if (wantOffset) {
            out->localOffset = le64(z64);
        }
    }
    return PYX_OK;
}

void releaseArchive(pyx_archive *archive) {
    if (archive->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        destroy(archive);
    }
}

}  // namespace pyxlocal

pyx_archive::~pyx_archive() {
    pyxlocal::release(directory);
    pyxlocal::release(headerAt);
    pyxlocal::release(comment);
    pyxlocal::destroyIndex(nameIndex[0].load());
    pyxlocal::destroyIndex(nameIndex[1].load());
    pyxlocal::destroyEncoding(nameEncoding.load());
    pyxlocal::release(dataLimits.load());
    pyxlocal::release(block);
    pyxlocal::releaseCrypto(this);
}

extern "C" {

PYX_EXPORT int pyx_open_path_detail(const char *path, uint32_t flags, pyx_archive **out,
                                    pyx_error_detail *detail) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (path == nullptr || out == nullptr || (flags & ~kOpenChecks) != 0) {
        return report(detail, PYX_E_INVALID_ARGUMENT, 0, PYX_NO_ENTRY, PYX_NO_OFFSET);
    }
    pyx_archive *archive = pyxlocal::create<pyx_archive>();
    if (archive == nullptr) {
        return report(detail, PYX_E_NO_MEMORY, 0, PYX_NO_ENTRY, PYX_NO_OFFSET);
    }
    archive->flags = flags;
    return finishOpen(archive, pyxlocal::sourceFromPath(&archive->source, path), out, detail);
}

PYX_EXPORT int pyx_open_path(const char *path, uint32_t flags, pyx_archive **out) {
    return pyx_open_path_detail(path, flags, out, nullptr);
}

PYX_EXPORT int pyx_open_fd_detail(int fd, uint32_t flags, pyx_archive **out,
                                  pyx_error_detail *detail) {
    const bool closeFd = (flags & PYX_OPEN_CLOSE_FD) != 0;
    if (out != nullptr) {
        *out = nullptr;
    }
    if (out == nullptr || fd < 0 || (flags & ~(kOpenChecks | PYX_OPEN_CLOSE_FD)) != 0) {
        if (closeFd && fd >= 0) {
            ::close(fd);
        }
        return report(detail, PYX_E_INVALID_ARGUMENT, 0, PYX_NO_ENTRY, PYX_NO_OFFSET);
    }
    pyx_archive *archive = pyxlocal::create<pyx_archive>();
    if (archive == nullptr) {
        if (closeFd) {
            ::close(fd);
        }
        return report(detail, PYX_E_NO_MEMORY, 0, PYX_NO_ENTRY, PYX_NO_OFFSET);
    }
    archive->flags = flags & kOpenChecks;
    return finishOpen(archive, pyxlocal::sourceFromFd(&archive->source, fd, closeFd), out, detail);
}

PYX_EXPORT int pyx_open_fd(int fd, uint32_t flags, pyx_archive **out) {
    return pyx_open_fd_detail(fd, flags, out, nullptr);
}

PYX_EXPORT int pyx_open_memory_owned(const void *data, size_t size, void (*release)(void *context),
                                     void *context, uint32_t flags, pyx_archive **out,
                                     pyx_error_detail *detail) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (out == nullptr || (data == nullptr && size != 0) || (flags & ~kOpenChecks) != 0) {
        if (release != nullptr) {
            release(context);
        }
        return report(detail, PYX_E_INVALID_ARGUMENT, 0, PYX_NO_ENTRY, PYX_NO_OFFSET);
    }
    pyx_archive *archive = pyxlocal::create<pyx_archive>();
    if (archive == nullptr) {
        if (release != nullptr) {
            release(context);
        }
        return report(detail, PYX_E_NO_MEMORY, 0, PYX_NO_ENTRY, PYX_NO_OFFSET);
    }
    archive->flags = flags;
    pyxlocal::sourceFromMemory(&archive->source, data, size, release, context);
    return finishOpen(archive, PYX_OK, out, detail);
}

PYX_EXPORT int pyx_open_memory(const void *data, size_t size, uint32_t flags, pyx_archive **out) {
    return pyx_open_memory_owned(data, size, nullptr, nullptr, flags, out, nullptr);
}

PYX_EXPORT int pyx_open_source_detail(const pyx_source *source, uint32_t flags, pyx_archive **out,
                                      pyx_error_detail *detail) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (source == nullptr) {
        return report(detail, PYX_E_INVALID_ARGUMENT, 0, PYX_NO_ENTRY, PYX_NO_OFFSET);
    }
    if (out == nullptr || source->read_at == nullptr || (flags & ~kOpenChecks) != 0) {
        if (source->close != nullptr) {
            source->close(source->context);
        }
        return report(detail, PYX_E_INVALID_ARGUMENT, 0, PYX_NO_ENTRY, PYX_NO_OFFSET);
    }
    pyx_archive *archive = pyxlocal::create<pyx_archive>();
    if (archive == nullptr) {
        if (source->close != nullptr) {
            source->close(source->context);
        }
        return report(detail, PYX_E_NO_MEMORY, 0, PYX_NO_ENTRY, PYX_NO_OFFSET);
    }
    archive->flags = flags;
    pyxlocal::sourceFromCallbacks(&archive->source, *source);
    return finishOpen(archive, PYX_OK, out, detail);
}

PYX_EXPORT int pyx_open_source(const pyx_source *source, uint32_t flags, pyx_archive **out) {
    return pyx_open_source_detail(source, flags, out, nullptr);
}

PYX_EXPORT void pyx_close(pyx_archive *archive) {
    if (archive != nullptr) {
        pyxlocal::releaseArchive(archive);
    }
}

PYX_EXPORT int pyx_get_archive_info(const pyx_archive *archive, pyx_archive_info *info) {
    if (archive == nullptr || info == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    info->entry_count = archive->entryCount;
    info->directory_offset = archive->directoryOffset;
    info->directory_size = archive->directorySize;
    info->prefix_bytes = archive->prefix;
    info->comment = archive->comment;
    info->comment_length = archive->commentLength;
    info->zip64 = archive->zip64 ? 1 : 0;
    return PYX_OK;
}

PYX_EXPORT uint64_t pyx_entry_count(const pyx_archive *archive) {
    return archive == nullptr ? 0 : archive->entryCount;
}

}  // extern "C"
