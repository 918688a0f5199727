/* internal.h -- private to pyx.h's implementation (src/classic/): never
 * installed, never included by callers.  Laid out by source file, in the
 * order the files build on each other: each section declares what its file
 * provides to the others.  The format's facts come from format.h, the heap
 * from alloc.h; inflate_isal.h is ISA-L's own.
 *
 * Names: pyxlocal_ with C linkage for the operations pyx.h's contract names
 * (the field readers, the end-record search, the header decoders, the DOS
 * date, the case-insensitive comparison); everything else in namespace
 * pyxlocal, functions lowerCamelCase, types UpperCamelCase, constants
 * upper case. */
#ifndef PYX_INTERNAL_H
#define PYX_INTERNAL_H

/* Archives may sit in files larger than 2 GiB; positions inside stay 32-bit. */
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "alloc.h"
#include "format.h"
#include "pyx.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

static_assert(sizeof(pyxArchiveInfo) == 2 * sizeof(uint32_t), "pyxArchiveInfo is plain uint32_t");
static_assert(sizeof(pyxDateTime) == 6 * sizeof(uint32_t), "pyxDateTime is plain uint32_t");
static_assert(sizeof(pyxEntryInfo) == 20 * sizeof(uint32_t), "pyxEntryInfo is plain uint32_t");

/* ---- fields.cpp: the field-reading rule and the byte-wise readers -------- */

namespace pyxlocal {

/* How one byte of a field came: delivered, missing because the stream
 * ended, or missing because the stream reported an error. */
enum class Delivery { ARRIVED, ENDED, FAILED };

/* The one field-reading rule.  Assembles a field of `width` bytes, least
 * significant first, from `deliver(i, &byte)`: a byte missing at the end of
 * the file reads as 0 and the following bytes are still asked for (the
 * callers' signatures and agreement checks catch what that lets through); a
 * byte missing through a stream error fails the field, which then reads as
 * 0, and its remaining bytes are not asked for.  PYX_RESULT_OK or
 * PYX_RESULT_STREAM_ERROR. */
template <typename Deliver>
int assembleField(uint32_t width, Deliver deliver, uint32_t *value) {
    uint32_t assembled = 0;
    for (uint32_t i = 0; i < width; ++i) {
        unsigned char byte = 0;
        if (deliver(i, &byte) == Delivery::FAILED) {
            *value = 0;
            return PYX_RESULT_STREAM_ERROR;
        }
        assembled |= static_cast<uint32_t>(byte) << (8 * i);
    }
    *value = assembled;
    return PYX_RESULT_OK;
}

/* Reads size bytes as one item; 0, or -1 when they are not all delivered. */
int readBlock(std::FILE *stream, void *buffer, uint32_t size);

}  // namespace pyxlocal

extern "C" {

/* The field readers: the rule above, each byte read with its own one-byte
 * fread.  0 on success; -1 when the stream's error indicator is met (the
 * value is then 0 and the field's remaining bytes are not read).  A stream
 * that simply ends is no failure: the missing bytes read as 0.  getByte
 * stores nothing for a byte not delivered. */
int pyxlocal_getByte(std::FILE *stream, int *value);
int pyxlocal_getShort(std::FILE *stream, uint32_t *value);
int pyxlocal_getLong(std::FILE *stream, uint32_t *value);
}

/* ---- source.cpp: how the stream is read ---------------------------------- */

/* Reads larger than this go straight to the stream, full 16 KiB data chunks
 * among them, so entry data is always fetched when it is asked for. */
constexpr uint32_t PYX_DIRECT_READ = 8192;

namespace pyxlocal {

/* Which read-ahead window serves a read: the central directory is walked in
 * one region of the file, local headers and entry data lie in another, and
 * giving each its own window keeps them from evicting each other. */
enum Role { DIRECTORY_WINDOW = 0, ENTRY_WINDOW = 1 };

/* The archive's stream as the library reads it.  Small reads are served from
 * two read-ahead windows; the stream's position is remembered so that a seek
 * that would not move it is skipped.  The stream itself is unbuffered: the
 * windows are its buffer.  Without windows (their allocation failed) every
 * read goes to the stream, with the same results, only slower.  The archive
 * is taken not to change while it is open. */
struct Source {
    std::FILE *stream = nullptr;
    unsigned char *window[2] = {nullptr, nullptr};
    uint32_t windowSize[2] = {0, 0};
    uint64_t windowStart[2] = {0, 0};
    uint32_t windowLength[2] = {0, 0};
    uint64_t position = 0; /* the stream's position, while positionKnown */
    bool positionKnown = false;

    Source() = default;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    ~Source() {
        release(window[0]);
        release(window[1]);
    }
};

/* The fixed part of a record, read with one call and taken apart field by
 * field, each at its offset from format.h, under the field-reading rule, as
 * if its bytes came from the stream one by one: those beyond the end of the
 * file read as 0, and once the read met a stream error, every field from that
 * byte on fails and reads as 0.  `failed` remembers that any field failed. */
struct FixedPart {
    unsigned char bytes[PYX_CENTRAL_HEADER_SIZE]; /* the largest fixed part */
    uint32_t delivered = 0;                       /* bytes the read delivered */
    bool streamError = false;                     /* the read met the stream's error indicator */
    bool failed = false;

    /* Takes the field of `width` bytes at `offset`; false, with the value 0,
     * when it failed. */
    bool take(uint32_t offset, uint32_t width, uint32_t *value) {
        auto deliver = [this, offset](uint32_t i, unsigned char *byte) {
            if (offset + i < delivered) {
                *byte = bytes[offset + i];
                return Delivery::ARRIVED;
            }
            return streamError ? Delivery::FAILED : Delivery::ENDED;
        };
        const bool ok = assembleField(width, deliver, value) == PYX_RESULT_OK;
        failed = failed || !ok;
        return ok;
    }
    uint32_t u16(uint32_t offset) { return value(offset, 2); }
    uint32_t u32(uint32_t offset) { return value(offset, 4); }

   private:
    uint32_t value(uint32_t offset, uint32_t width) {
        uint32_t v = 0;
        take(offset, width, &v);
        return v;
    }
};

/* The actual position of a recorded one: recorded + prefixBytes, or false
 * when that does not fit in 32 bits (such a position is a failed seek, never
 * a wrapped-around one). */
bool actualPosition(uint64_t recorded, uint32_t prefixBytes, uint64_t *actual);

/* Reads up to size bytes at actual position pos into buffer; *delivered
 * tells how many arrived.  0 when the shortfall, if any, is the end of the
 * file; -1 when the stream's error indicator was met or the seek failed. */
int readAt(Source &source, Role role, uint64_t pos, void *buffer, uint32_t size,
           uint32_t *delivered);

/* Reads the fixed part of a record (at most PYX_CENTRAL_HEADER_SIZE bytes)
 * at pos, for taking apart field by field. */
void readFixedPart(Source &source, Role role, uint64_t pos, uint32_t size, FixedPart *part);

/* Reads exactly size bytes at pos; 0, or -1 when they are not all delivered. */
int readBlockAt(Source &source, Role role, uint64_t pos, void *buffer, uint32_t size);

}  // namespace pyxlocal

/* ---- directory.cpp: central headers and the walk ------------------------- */

namespace pyxlocal {

/* The walk's current entry: where its central header is, whether it decoded,
 * and what it said.  It travels as one value: a lookup saves and restores it,
 * and the name index keeps the one the walk would leave on each name. */
struct CurrentEntry {
    uint32_t index = 0;       /* index of the entry, from 0 */
    uint64_t dirOffset = 0;   /* recorded position of its central header; 64 bits so that
                                 a walk over damaged lengths never wraps */
    uint32_t valid = 0;       /* 1 when the central header decoded cleanly */
    pyxEntryInfo info{};      /* the decoded central record */
    uint32_t localOffset = 0; /* recorded position of its local header */
};

}  // namespace pyxlocal

extern "C" {

/* Decodes the central header at the current entry's position; the record and
 * the local header's recorded position are copied out only on success. */
int pyxlocal_GetCurrentFileInfoInternal(pyxArchive archive, pyxEntryInfo *info,
                                        uint32_t *localOffset, char *nameBuffer,
                                        uint32_t nameBufferSize, void *extraBuffer,
                                        uint32_t extraBufferSize, char *commentBuffer,
                                        uint32_t commentBufferSize);

/* Breaks a DOS date and time down; no field is range-checked. */
void pyxlocal_DosDateToDateTime(uint32_t dosDateTime, pyxDateTime *out);
}

/* ---- lookup.cpp: names and the name index -------------------------------- */

constexpr uint32_t PYX_NAME_LIMIT = 256; /* a requested name is shorter than this */

namespace pyxlocal {

struct NameIndex; /* defined with the lookup */
struct IndexDeleter {
    void operator()(NameIndex *index) const;
};
using IndexPtr = std::unique_ptr<NameIndex, IndexDeleter>;

}  // namespace pyxlocal

/* Case-insensitive comparison: a-z fold to A-Z, bytes compare as signed 8-bit
 * values; -1, 0 or 1. */
extern "C" int pyxlocal_CompareNoCase(const char *name1, const char *name2);

/* ---- entry.cpp: the entry reader ----------------------------------------- */

constexpr uint32_t PYX_READ_CHUNK = 16384; /* entry data is fetched in chunks this large */
/* Stored data is read straight into a large caller buffer, up to this much
 * per system call. */
constexpr uint32_t PYX_STRAIGHT_READ_LIMIT = 64 * PYX_READ_CHUNK;

struct pyxEntryReader; /* defined with the entry reader */

namespace pyxlocal {

/* Releases an entry reader: its buffer, its inflater, the record itself. */
struct ReaderDeleter {
    void operator()(pyxEntryReader *reader) const;
};
using ReaderPtr = std::unique_ptr<pyxEntryReader, ReaderDeleter>;

}  // namespace pyxlocal

/* Checks the current entry's local header against its central record. */
extern "C" int pyxlocal_CheckCurrentFileCoherencyHeader(pyxArchive archive, uint32_t *variableSize,
                                                        uint64_t *localExtraOffset,
                                                        uint32_t *localExtraSize);

/* ---- archive.cpp: the handle, the end record ----------------------------- */

constexpr uint32_t PYX_END_SEARCH_STEP = 1024; /* windows of STEP + 4 bytes, STEP apart */
/* The read-ahead windows the handle gives its Source: the directory window
 * serves headers and names, the entry window local headers and the data of
 * small entries. */
constexpr uint32_t PYX_DIRECTORY_WINDOW_SIZE = 65536;
constexpr uint32_t PYX_ENTRY_WINDOW_SIZE = 65536;
/* The directory window grows to hold the whole central directory, so that a
 * listing reads it once and lookups decode from memory.  Its size is bounded:
 * the directory lies before the end record, so a forged size cannot ask for
 * more than the file holds, nor more than this. */
constexpr uint32_t PYX_DIRECTORY_WINDOW_LIMIT = 16u << 20;

namespace pyxlocal {

struct FileCloser {
    void operator()(std::FILE *stream) const { std::fclose(stream); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace pyxlocal

/* The state behind a handle. */
struct pyxArchiveState {
    pyxlocal::FilePtr stream;       /* the archive file, opened "rb" */
    pyxArchiveInfo info;            /* entryCount and commentLength from the end record */
    uint32_t prefixBytes;           /* foreign data before the archive proper */
    pyxlocal::CurrentEntry current; /* the walk's current entry */
    uint32_t endRecordPos;          /* actual file position of the end record */
    uint32_t dirSize;               /* central directory size, from the end record */
    uint32_t dirOffset;             /* recorded central directory position */
    pyxlocal::ReaderPtr reader;     /* the entry open for reading, or null */
    pyxlocal::Source source;        /* how the stream is read: windows, remembered position */
    /* Name indexes for lookups, built on the first lookup of each kind:
     * [0] exact names, [1] names folded to upper case. */
    pyxlocal::IndexPtr nameIndex[2];
};

/* Actual position of the end record's signature, or this value when none was
 * found within the last 65535 bytes (a record at position 0 is found). */
constexpr uint64_t PYX_END_RECORD_NOT_FOUND = ~uint64_t{0};
extern "C" uint64_t pyxlocal_SearchCentralDir(std::FILE *stream);

#endif /* PYX_INTERNAL_H */
