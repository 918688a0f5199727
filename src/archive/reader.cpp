/* reader.cpp -- entry readers: the local header check, the overlap check,
 * and data delivered through a codec with the CRC-32 and the three size
 * checks, or as stored.  A reader holds a reference on its archive, so the
 * archive outlives pyx_close while readers remain.
 *
 * Overlap is decided from one table built on the first reader open, under
 * the archive's lock: every entry's data must end at or before the next
 * distinct local header in the file, or the directory when none follows,
 * and no other entry may share its local header.  The entries are sorted
 * once by local header offset (O(n log n), 4 bytes an entry while it lasts)
 * and swept into where each entry's data must end (8 bytes an entry,
 * kept), so each open costs one look-up.  The check looks forward from
 * each entry, which is where a zip bomb's reused stream lies. */
#include <zlib.h>
#ifdef PYX_WITH_ISAL
#include <isa-l/crc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "../codec/codec.h"
#include "archive.h"

namespace {

using pyxlocal::addSize;
using pyxlocal::allocate;
using pyxlocal::CentralRecord;
using pyxlocal::le16;
using pyxlocal::le32;
using pyxlocal::le64;
using pyxlocal::readExact;
using pyxlocal::release;

constexpr std::size_t kInputChunk = 65536; /* compressed bytes fetched at a time */
/* Decoded output is asked of a codec this much at a time, however large the
 * read: the CRC-32 then runs over bytes still in cache, and a library that
 * decodes into its own window (liblzma) copies them out while they are hot.
 * Reading a large entry whole otherwise costs a second pass over memory. */
constexpr std::size_t kOutputPiece = std::size_t{256} << 10;
/* A reader's open reads its local header, name and this much local extra
 * field (most writers put 0 to 36 bytes there) in one read, and the data
 * with them when the whole is at most kAheadPage: a read costs about the
 * same for any size up to a page, so a tiny entry costs one read.  Larger
 * data is read when it is asked for. */
constexpr std::size_t kAheadExtra = 64;
constexpr std::size_t kAheadPage = 4096;
/* Tiny entries' opens read through one block per archive: an archive of
 * many tiny entries then costs a read per block, not one per entry. */
constexpr std::size_t kBlockSize = 65536;
/* A decoded entry of at most this many compressed bytes is read whole, in
 * one read on its first decoded read, into room allocated with its reader:
 * its codec is then fed in place, with no chunk buffer. */
constexpr std::size_t kHoldLimit = 65536;
/* Access points of a seeking reader: one per MiB of output at first; when
 * kMaxPoints are taken, every other one goes and the spacing doubles, so a
 * reader holds at most kMaxPoints windows (8 MiB of Deflate's 32 KiB ones,
 * 16 MiB of Deflate64's 64 KiB ones). */
constexpr uint64_t kPointSpacing = uint64_t{1} << 20;
constexpr std::size_t kMaxPoints = 256;
#ifdef PYX_WITH_ISAL
/* Below this many bytes a table is the faster CRC-32 (see crcUpdate). */
constexpr std::size_t kShortCrc = 16;
#endif

/* The table of where each entry's data must end; 0 for entries that share
 * their local header, as no data ends there.  Null when memory ran out.
 * Built in the array of offsets itself: the sweep writes a group's limits
 * only once it has read the offset after the group, and no slot of a group
 * is read again. */
const uint64_t *dataLimitsOf(const pyx_archive &archive) {
    uint64_t *limits = archive.dataLimits.load(std::memory_order_acquire);
    if (limits != nullptr) {
        return limits;
    }
    pyxlocal::Hold hold(archive.lazyLock);
    limits = archive.dataLimits.load(std::memory_order_relaxed);
    if (limits != nullptr) {
        return limits;
    }
    /* Every central header takes 46 bytes or more of a directory held in
     * memory, so the count fits in 32 bits wherever the table fits. */
    if (archive.entryCount > UINT32_MAX) {
        return nullptr;
    }
    const auto count = static_cast<std::size_t>(archive.entryCount);
    limits = static_cast<uint64_t *>(allocate(count * sizeof(uint64_t) + 1));
    auto *order = static_cast<uint32_t *>(allocate(count * sizeof(uint32_t) + 1));
    if (limits == nullptr || order == nullptr) {
        release(limits);
        release(order);
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        pyxlocal::CentralRecord central;
        pyxlocal::decodeCentral(archive.directory, archive.directorySize, archive.headerAt[i],
                                &central);
        limits[i] = central.localOffset;
        order[i] = static_cast<uint32_t>(i);
    }
    const uint64_t *offsets = limits;
    /* Most writers put the directory in the order of the data: no sort then. */
    if (!std::is_sorted(offsets, offsets + count)) {
        std::sort(order, order + count, [offsets](uint32_t a, uint32_t b) {
            return offsets[a] < offsets[b] || (offsets[a] == offsets[b] && a < b);
        });
    }
    for (std::size_t first = 0; first < count;) {
        std::size_t next = first + 1;
        while (next < count && offsets[order[next]] == offsets[order[first]]) {
            ++next;
        }
        /* Recorded offsets below the directory (checked at open): the sum fits. */
        const uint64_t limit =
            next == count ? archive.directoryOffset : offsets[order[next]] + archive.prefix;
        for (std::size_t k = first; k < next; ++k) {
            limits[order[k]] = next - first > 1 ? 0 : limit;
        }
        first = next;
    }
    release(order);
    archive.dataLimits.store(limits, std::memory_order_release);
    return limits;
}

/* PYX_OK when entry index's data, ending at dataEnd, runs into no other
 * entry's local header nor the directory. */
int checkOverlap(const pyx_archive &archive, uint64_t index, uint64_t dataEnd) {
    const uint64_t *limits = dataLimitsOf(archive);
    if (limits == nullptr) {
        return PYX_E_NO_MEMORY;
    }
    return dataEnd > limits[index] ? PYX_E_OVERLAP : PYX_OK;
}

/* Names agree byte for byte, except that a backslash in one and a slash in
 * the other at the same place count as equal: Windows tools write either. */
bool sameStoredName(const unsigned char *a, const unsigned char *b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (a[i] != b[i] && !((a[i] == '\\' && b[i] == '/') || (a[i] == '/' && b[i] == '\\'))) {
            return false;
        }
    }
    return true;
}

/* The bytes from a local header on that one read took in: the header, its
 * name, a guess at its extra field and, when all of that is small, the
 * data too.  Memory sources are viewed in place, whole.  Whatever lies
 * beyond `length` is read from the source when needed, so a guess that
 * falls short costs a second read, never a check. */
struct Ahead {
    const unsigned char *bytes = nullptr;
    std::size_t length = 0;
};

/* Reads up to size bytes at offset, as many as the source gives before it
 * ends or fails: the rest is read again where it is needed, which then
 * answers with the code the failure deserves. */
std::size_t readAhead(const pyxlocal::ByteSource &source, uint64_t offset, unsigned char *buffer,
                      std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const int64_t got = pyxlocal::readSome(source, offset + done, buffer + done, size - done);
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

/* Copies up to size bytes at offset out of the archive's block, reading the
 * block afresh at offset when it does not hold them all: the count copied,
 * which is short only where the source ends or failed.  False when another
 * thread has the block or it cannot be allocated: the caller then reads for
 * itself, and no thread waits for another's read. */
bool readThroughBlock(const pyx_archive &archive, uint64_t offset, unsigned char *buffer,
                      std::size_t size, std::size_t *got) {
    if (!archive.blockLock.tryLock()) {
        return false;
    }
    if (archive.block == nullptr) {
        archive.block = static_cast<unsigned char *>(allocate(kBlockSize));
    }
    const bool taken = archive.block != nullptr;
    if (taken) {
        const bool within = offset >= archive.blockAt &&
                            offset - archive.blockAt <= archive.blockLength &&
                            size <= archive.blockLength - (offset - archive.blockAt);
        if (!within) {
            const uint64_t left = archive.source.calls.size - offset;
            const std::size_t want =
                left < kBlockSize ? static_cast<std::size_t>(left) : kBlockSize;
            archive.blockAt = offset;
            archive.blockLength = readAhead(archive.source, offset, archive.block, want);
        }
        const std::size_t skip = static_cast<std::size_t>(offset - archive.blockAt);
        const std::size_t held = archive.blockLength - skip;
        *got = held < size ? held : size;
        std::memcpy(buffer, archive.block + skip, *got);
    }
    archive.blockLock.unlock();
    return taken;
}

/* Takes in the bytes at the local header `local` (below the directory, so
 * within the source): up to `capacity` into buffer, through the archive's
 * block when `shared` (at most kBlockSize), or a view of memory. */
Ahead takeAhead(const pyx_archive &archive, uint64_t local, unsigned char *buffer,
                std::size_t capacity, bool shared) {
    const pyxlocal::ByteSource &source = archive.source;
    Ahead ahead;
    const uint64_t left = source.calls.size - local;
    if (source.memory != nullptr) {
        ahead.bytes = source.memory + local;
        ahead.length = static_cast<std::size_t>(left); /* memory sizes are size_t */
        return ahead;
    }
    const std::size_t want = left < capacity ? static_cast<std::size_t>(left) : capacity;
    ahead.bytes = buffer;
    if (!shared || !readThroughBlock(archive, local, buffer, want, &ahead.length)) {
        ahead.length = readAhead(source, local, buffer, want);
    }
    return ahead;
}

/* A local header whose sizes hold the ZIP64 marker carries them in its own
 * 0x0001 field, uncompressed size first; they must be the central ones. */
int checkLocalZip64(const pyx_archive &archive, const Ahead &ahead, uint64_t local,
                    uint32_t extraAt, uint32_t extraLength, uint32_t localCompressed,
                    uint32_t localUncompressed, const pyxlocal::CentralRecord &central) {
    const bool wantUncompressed = localUncompressed == PYX_ZIP64_MARKER_32;
    const bool wantCompressed = localCompressed == PYX_ZIP64_MARKER_32;
    unsigned char *copy = nullptr;
    const unsigned char *extra = nullptr;
    int result = PYX_OK;
    if (extraAt <= ahead.length && extraLength <= ahead.length - extraAt) {
        extra = ahead.bytes + extraAt;
    } else {
        copy = static_cast<unsigned char *>(pyxlocal::allocate(extraLength + 1u));
        if (copy == nullptr) {
            return PYX_E_NO_MEMORY;
        }
        result =
            readExact(archive.source, local + extraAt, copy, extraLength, PYX_E_BAD_LOCAL_HEADER);
        extra = copy;
    }
    const unsigned char *z64 = nullptr;
    uint32_t size = 0;
    if (result == PYX_OK) {
        const uint32_t needed = 8 * (uint32_t{wantUncompressed} + wantCompressed);
        if (!pyxlocal::findExtra(extra, extraLength, PYX_EXTRA_ZIP64, &z64, &size) ||
            size < needed) {
            result = PYX_E_BAD_LOCAL_HEADER;
        } else if ((archive.flags & PYX_OPEN_NO_SIZE_CHECK) == 0 &&
                   ((wantUncompressed && le64(z64) != central.uncompressedSize) ||
                    (wantCompressed &&
                     le64(z64 + (wantUncompressed ? 8 : 0)) != central.compressedSize))) {
            result = PYX_E_BAD_LOCAL_HEADER;
        }
    }
    pyxlocal::release(copy);
    return result;
}

/* Every local extra field fits in the header's extra length, as in the
 * central header: one that claims more is damage in the local header. */
int checkLocalExtra(const pyx_archive &archive, const Ahead &ahead, uint64_t local,
                    uint32_t extraAt, uint32_t extraLength) {
    if (extraAt <= ahead.length && extraLength <= ahead.length - extraAt) {
        return pyxlocal::extraFieldsFit(ahead.bytes + extraAt, extraLength)
                   ? PYX_OK
                   : PYX_E_BAD_LOCAL_HEADER;
    }
    auto *extra = static_cast<unsigned char *>(allocate(extraLength + 1u));
    if (extra == nullptr) {
        return PYX_E_NO_MEMORY;
    }
    int result =
        readExact(archive.source, local + extraAt, extra, extraLength, PYX_E_BAD_LOCAL_HEADER);
    if (result == PYX_OK && !pyxlocal::extraFieldsFit(extra, extraLength)) {
        result = PYX_E_BAD_LOCAL_HEADER;
    }
    release(extra);
    return result;
}

/* What a reader's open reads at the local header: the header, the name and
 * kAheadExtra, and the data after them when the whole is at most
 * kAheadPage. */
std::size_t headerAhead(const CentralRecord &central) {
    return PYX_LOCAL_HEADER_SIZE + central.nameLength + kAheadExtra;
}

std::size_t openAhead(const CentralRecord &central) {
    const std::size_t header = headerAhead(central);
    if (header < kAheadPage && central.compressedSize <= kAheadPage - header) {
        return header + static_cast<std::size_t>(central.compressedSize);
    }
    return header;
}

/* The room allocated with a reader of this entry: for what its open reads,
 * and for a small decoded entry's compressed bytes (kHoldLimit).  None for
 * memory, which is read in place. */
std::size_t readerRoom(const pyx_archive &archive, const CentralRecord &central, bool decoded) {
    if (archive.source.memory != nullptr) {
        return 0;
    }
    const std::size_t ahead = openAhead(central);
    if (decoded && central.compressedSize <= kHoldLimit && central.compressedSize > ahead) {
        return static_cast<std::size_t>(central.compressedSize);
    }
    return ahead;
}

/* The names of the central and the local header agree. */
int checkLocalName(const pyx_archive &archive, const Ahead &ahead, uint64_t local,
                   uint32_t nameLength, const CentralRecord &central) {
    if (nameLength != central.nameLength) {
        return PYX_E_NAME_MISMATCH;
    }
    const uint32_t at = PYX_LOCAL_HEADER_SIZE;
    if (at <= ahead.length && nameLength <= ahead.length - at) {
        return sameStoredName(ahead.bytes + at, central.name, nameLength) ? PYX_OK
                                                                          : PYX_E_NAME_MISMATCH;
    }
    auto *name = static_cast<unsigned char *>(allocate(nameLength + 1u));
    if (name == nullptr) {
        return PYX_E_NO_MEMORY;
    }
    int result = readExact(archive.source, local + at, name, nameLength, PYX_E_BAD_LOCAL_HEADER);
    if (result == PYX_OK && !sameStoredName(name, central.name, nameLength)) {
        result = PYX_E_NAME_MISMATCH;
    }
    release(name);
    return result;
}

/* Where an entry's data lies, after the local header and integrity checks
 * the archive's flags leave on: PYX_OK or a source or entry code.  The
 * bytes at the local header are taken in first (takeAhead into buffer), so
 * that the checks, and the reader after them, find them there. */
int locateData(const pyx_archive &archive, uint64_t index, const CentralRecord &central,
               unsigned char *buffer, std::size_t capacity, bool shared, Ahead *ahead,
               uint64_t *dataOffset) {
    const uint64_t local = central.localOffset + archive.prefix; /* checked at open */
    const uint64_t room = archive.directoryOffset - local;       /* local < directory */
    if (room < PYX_LOCAL_HEADER_SIZE) {
        return PYX_E_BAD_LOCAL_HEADER;
    }
    *ahead = takeAhead(archive, local, buffer, capacity, shared);
    unsigned char copy[PYX_LOCAL_HEADER_SIZE];
    const unsigned char *h = ahead->bytes;
    if (ahead->length < PYX_LOCAL_HEADER_SIZE) {
        const int result =
            readExact(archive.source, local, copy, sizeof copy, PYX_E_BAD_LOCAL_HEADER);
        if (result != PYX_OK) {
            return result;
        }
        h = copy;
    }
    const uint32_t nameLength = le16(h + PYX_LOC_NAME_LENGTH);
    const uint32_t extraLength = le16(h + PYX_LOC_EXTRA_LENGTH);
    if (le32(h + PYX_LOC_SIGNATURE) != PYX_SIG_LOCAL_HEADER ||
        room - PYX_LOCAL_HEADER_SIZE < uint64_t{nameLength} + extraLength ||
        le16(h + PYX_LOC_METHOD) != central.method) {
        return PYX_E_BAD_LOCAL_HEADER;
    }
    int result = PYX_OK;
    if ((archive.flags & PYX_OPEN_NO_NAME_CHECK) == 0) {
        result = checkLocalName(archive, *ahead, local, nameLength, central);
        if (result != PYX_OK) {
            return result;
        }
    }
    result =
        checkLocalExtra(archive, *ahead, local, PYX_LOCAL_HEADER_SIZE + nameLength, extraLength);
    if (result != PYX_OK) {
        return result;
    }
    /* Without a data descriptor the local header holds the CRC and sizes
     * too, and they must be the central ones (the central header is the
     * authority; a disagreement is damage, as pyx.h has it).  Masked local
     * headers hold none. */
    const uint32_t localCompressed = le32(h + PYX_LOC_COMPRESSED);
    const uint32_t localUncompressed = le32(h + PYX_LOC_UNCOMPRESSED);
    const uint32_t localFlags = le16(h + PYX_LOC_FLAGS);
    const bool sizesHere = (localFlags & (PYX_FLAG_DATA_DESCRIPTOR | PYX_FLAG_MASKED_LOCAL)) == 0;
    if (sizesHere && (archive.flags & PYX_OPEN_NO_SIZE_CHECK) == 0 &&
        (le32(h + PYX_LOC_CRC32) != central.crc32 ||
         (localCompressed != PYX_ZIP64_MARKER_32 && localCompressed != central.compressedSize) ||
         (localUncompressed != PYX_ZIP64_MARKER_32 &&
          localUncompressed != central.uncompressedSize))) {
        return PYX_E_BAD_LOCAL_HEADER;
    }
    if (sizesHere &&
        (localCompressed == PYX_ZIP64_MARKER_32 || localUncompressed == PYX_ZIP64_MARKER_32)) {
        result = checkLocalZip64(archive, *ahead, local, PYX_LOCAL_HEADER_SIZE + nameLength,
                                 extraLength, localCompressed, localUncompressed, central);
        if (result != PYX_OK) {
            return result;
        }
    }
    const uint64_t data = local + PYX_LOCAL_HEADER_SIZE + nameLength + extraLength;
    if ((archive.flags & PYX_OPEN_NO_OVERLAP_CHECK) == 0) {
        uint64_t dataEnd = 0;
        if (!addSize(data, central.compressedSize, &dataEnd)) {
            return PYX_E_OVERLAP;
        }
        result = checkOverlap(archive, index, dataEnd);
        if (result != PYX_OK) {
            return result;
        }
    }
    *dataOffset = data;
    return PYX_OK;
}

/* Access points in ascending order of output, each with its window. */
struct PointTable {
    std::size_t count = 0;
    pyxlocal::CodecPoint points[kMaxPoints] = {};
    unsigned char *windows[kMaxPoints] = {};

    PointTable() = default;
    PointTable(const PointTable &) = delete;
    PointTable &operator=(const PointTable &) = delete;
    ~PointTable() {
        for (std::size_t i = 0; i < count; ++i) {
            pyxlocal::release(windows[i]);
        }
    }
};

}  // namespace

/* A reader's state.  `position` counts bytes delivered (decoded, or stored
 * bytes for raw readers); `fetched` counts compressed bytes handed to the
 * codec.  Once `error` is set it is every later answer. */
struct pyx_reader {
    pyx_archive *archive = nullptr;
    bool raw = false;
    bool threads = false; /* PYX_READER_THREADS */
    bool sizeCheck = true;
    uint32_t method = 0;
    uint32_t entryFlags = 0;
    uint32_t expectedCrc = 0;
    uint64_t dataStart = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint64_t inputLimit = 0; /* compressed bytes the codec may be given */

    uint64_t position = 0;
    uint64_t fetched = 0;
    uint32_t crc = 0;
    bool crcWhole = true; /* every byte so far was delivered in one run from the start */
    bool streamEnded = false;
    bool finished = false; /* the end was reached and every check passed */
    int error = PYX_OK;
    int errorErrno = 0; /* errno of a failed source read (pyx_reader_error) */
    uint64_t index = 0;

    /* The entry's data from dataStart on, as far as it is in memory: a
     * memory source's own bytes, a tiny entry's taken with its local header
     * (kAheadPage), or a small decoded entry's read on its first decoded
     * read (holdData), all in the room after this struct; the rest comes
     * from the source. */
    unsigned char *room = nullptr;
    std::size_t roomSize = 0;
    const unsigned char *held = nullptr;
    std::size_t heldLength = 0;

    const pyxlocal::Codec *codec = nullptr;
    pyxlocal::Decoder *decoder = nullptr; /* made on the first decoded read */
    unsigned char *input = nullptr;       /* made when the held bytes do not suffice */

    /* Access points, once the reader has sought with a codec that takes
     * them (allocated then, so that readers that never seek pay nothing). */
    bool seeking = false;
    bool seekerRefused = false; /* the seeking codec refused what the streaming one reads */
    uint64_t pointSpacing = 0;
    PointTable *table = nullptr;

    pyx_reader() = default;
    pyx_reader(const pyx_reader &) = delete;
    pyx_reader &operator=(const pyx_reader &) = delete;
    ~pyx_reader() {
        if (decoder != nullptr) {
            codec->destroy(decoder);
        }
        pyxlocal::destroy(table);
        pyxlocal::release(input);
        if (archive != nullptr) {
            pyxlocal::releaseArchive(archive);
        }
    }
};

namespace {

/* The CRC-32 by the fastest library at hand: ISA-L's runs about four times
 * as fast as zlib's, which matters once inflating is fast. */
uint32_t crcUpdate(uint32_t crc, const unsigned char *data, std::size_t length) {
#ifdef PYX_WITH_ISAL
    /* ISA-L's folding costs more to set up than a table takes for a few
     * bytes, which is what tiny entries have: zlib's table, byte by byte. */
    if (length < kShortCrc) {
        const z_crc_t *table = get_crc_table();
        uint32_t c = ~crc;
        for (std::size_t i = 0; i < length; ++i) {
            c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
        }
        return ~c;
    }
    /* ISA-L only reads the bytes; its prototype lacks the const. */
    return crc32_gzip_refl(crc, const_cast<unsigned char *>(data), length);
#else
    return static_cast<uint32_t>(crc32_z(crc, data, length));
#endif
}

/* A decoded entry's compressed bytes, once, into the reader's room when
 * they fit: one read.  A short or failed read holds what came; fetchInput
 * reads the rest from the source and answers as that read does. */
void holdData(pyx_reader *r) {
    if (r->held != nullptr || r->inputLimit > r->roomSize) {
        return;
    }
    r->held = r->room;
    r->heldLength = readAhead(r->archive->source, r->dataStart, r->room,
                              static_cast<std::size_t>(r->inputLimit));
}

/* The codec's input: the entry's compressed bytes, the held ones in place,
 * then chunk by chunk from the source, never past inputLimit. */
int fetchInput(void *context, const unsigned char **data, std::size_t *length) {
    auto *r = static_cast<pyx_reader *>(context);
    const uint64_t left = r->inputLimit - r->fetched;
    if (r->fetched < r->heldLength) {
        const std::size_t held = r->heldLength - static_cast<std::size_t>(r->fetched);
        *data = r->held + r->fetched;
        *length = left < held ? static_cast<std::size_t>(left) : held;
        r->fetched += *length;
        return 0;
    }
    *data = r->input;
    *length = 0;
    const std::size_t want = left < kInputChunk ? static_cast<std::size_t>(left) : kInputChunk;
    const int64_t got =
        pyxlocal::readSome(r->archive->source, r->dataStart + r->fetched, r->input, want);
    if (got < 0) {
        return -1;
    }
    r->fetched += static_cast<uint64_t>(got);
    *length = static_cast<std::size_t>(got);
    return 0;
}

/* The codec's input from its first byte again. */
int rewindInput(void *context) {
    static_cast<pyx_reader *>(context)->fetched = 0;
    return 0;
}

void dropDecoder(pyx_reader *r) {
    if (r->decoder != nullptr) {
        r->codec->destroy(r->decoder);
        r->decoder = nullptr;
    }
}

int startDecoder(pyx_reader *r) {
    dropDecoder(r);
    holdData(r);
    if (r->input == nullptr && r->inputLimit > r->heldLength) {
        r->input = static_cast<unsigned char *>(allocate(kInputChunk));
        if (r->input == nullptr) {
            return PYX_E_NO_MEMORY;
        }
    }
    r->fetched = 0;
    r->position = 0;
    r->crc = 0;
    r->crcWhole = true;
    r->streamEnded = false;
    const pyxlocal::CodecInput input{fetchInput, r, rewindInput};
    const pyxlocal::CodecEntry entry{r->entryFlags, r->uncompressedSize, r->pointSpacing,
                                     r->threads};
    r->decoder = r->codec->create(input, entry);
    return r->decoder == nullptr ? PYX_E_NO_MEMORY : PYX_OK;
}

/* Continues the stream at an access point.  The bytes before it are not
 * decoded in this run, so the CRC-32 is not checked. */
int resumeDecoder(pyx_reader *r, std::size_t at) {
    dropDecoder(r); /* startDecoder came first: the input buffer is there when needed */
    const pyxlocal::CodecPoint &point = r->table->points[at];
    r->fetched = point.input;
    r->position = point.output;
    r->crc = 0;
    r->crcWhole = false;
    r->streamEnded = false;
    r->finished = false;
    const pyxlocal::CodecInput input{fetchInput, r};
    const pyxlocal::CodecEntry entry{r->entryFlags, r->uncompressedSize, r->pointSpacing};
    r->decoder = r->codec->resume(input, entry, point, r->table->windows[at]);
    return r->decoder == nullptr ? PYX_E_NO_MEMORY : PYX_OK;
}

/* Keeps every other access point and doubles the spacing. */
void thinPoints(pyx_reader *r) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < r->table->count; ++i) {
        if (i % 2 == 1) {
            r->table->points[kept] = r->table->points[i];
            r->table->windows[kept] = r->table->windows[i];
            ++kept;
        } else {
            pyxlocal::release(r->table->windows[i]);
        }
    }
    r->table->count = kept;
    r->pointSpacing *= 2;
}

/* Takes the access point the decoder stopped at, when it lies a spacing
 * beyond the last one kept (a decoder resumed behind the last point passes
 * points already kept).  A point that cannot be allocated is not kept:
 * seeks then decode further, and nothing else changes. */
void takePoint(pyx_reader *r) {
    if (!r->seeking) {
        return;
    }
    unsigned char *window = static_cast<unsigned char *>(allocate(r->codec->maxWindow));
    if (window == nullptr) {
        return;
    }
    pyxlocal::CodecPoint point{};
    const uint64_t last = r->table->count == 0 ? 0 : r->table->points[r->table->count - 1].output;
    if (!r->codec->point(r->decoder, &point, window) || point.output < last + r->pointSpacing) {
        release(window);
        return;
    }
    if (r->table->count == kMaxPoints) {
        thinPoints(r);
        if (point.output < r->table->points[r->table->count - 1].output + r->pointSpacing) {
            release(window);
            return;
        }
    }
    r->table->points[r->table->count] = point;
    r->table->windows[r->table->count] = window;
    ++r->table->count;
}

int fail(pyx_reader *r, int code) {
    /* The failed read was this thread's last call that sets errno. */
    r->errorErrno = code == PYX_E_READ_FAILED ? errno : 0;
    r->error = code;
    return code;
}

/* The verdict at the end of the data: sizes first, then the CRC-32. */
int finish(pyx_reader *r, int sizeVerdict) {
    if (sizeVerdict != PYX_OK) {
        return fail(r, sizeVerdict);
    }
    if (!r->raw && r->crcWhole && r->crc != r->expectedCrc) {
        return fail(r, PYX_E_CRC_MISMATCH);
    }
    r->finished = true;
    return PYX_OK;
}

/* Stored entries and raw readers: the bytes as they lie.  A stored entry
 * delivers its stored bytes up to its recorded size; more stored bytes than
 * that are too long, fewer are truncated. */
int64_t readStored(pyx_reader *r, unsigned char *out, std::size_t size) {
    uint64_t deliverable = r->compressedSize;
    int sizeVerdict = PYX_OK;
    if (!r->raw && r->sizeCheck && r->compressedSize != r->uncompressedSize) {
        deliverable = std::min(r->compressedSize, r->uncompressedSize);
        sizeVerdict = r->compressedSize < r->uncompressedSize ? PYX_E_TRUNCATED : PYX_E_TOO_LONG;
    }
    const uint64_t left = deliverable - r->position;
    const std::size_t want = left < size ? static_cast<std::size_t>(left) : size;
    std::size_t done = 0;
    while (done < want) {
        /* Without the overlap check a recorded size may reach past any
         * source, and a seek with it: such data is cut short, never wrapped. */
        uint64_t at = 0;
        if (!addSize(r->dataStart, r->position, &at)) {
            return fail(r, PYX_E_TRUNCATED);
        }
        int64_t got = 0;
        if (r->position < r->heldLength) {
            const std::size_t held = r->heldLength - static_cast<std::size_t>(r->position);
            got = static_cast<int64_t>(std::min(held, want - done));
            std::memcpy(out + done, r->held + r->position, static_cast<std::size_t>(got));
        } else {
            got = pyxlocal::readSome(r->archive->source, at, out + done, want - done);
        }
        if (got < 0) {
            return fail(r, PYX_E_READ_FAILED);
        }
        if (got == 0) {
            return fail(r, PYX_E_TRUNCATED); /* the source ends inside the data */
        }
        if (!r->raw && r->crcWhole) {
            r->crc = crcUpdate(r->crc, out + done, static_cast<std::size_t>(got));
        }
        done += static_cast<std::size_t>(got);
        r->position += static_cast<uint64_t>(got);
    }
    if (r->position == deliverable) {
        const int verdict = finish(r, sizeVerdict);
        if (verdict != PYX_OK) {
            return verdict;
        }
    }
    return static_cast<int64_t>(done);
}

/* Maps a codec's failure to its code. */
int codecFailure(pyxlocal::CodecStatus status) {
    switch (status) {
        case pyxlocal::CodecStatus::Damaged:
            return PYX_E_DAMAGED;
        case pyxlocal::CodecStatus::Truncated:
            return PYX_E_TRUNCATED;
        case pyxlocal::CodecStatus::ReadFailed:
            return PYX_E_READ_FAILED;
        case pyxlocal::CodecStatus::NoMemory:
            return PYX_E_NO_MEMORY;
        default:
            return PYX_OK;
    }
}

/* The size verdict once the stream has ended. */
int endedVerdict(const pyx_reader *r) {
    if (!r->sizeCheck) {
        return PYX_OK;
    }
    if (r->position < r->uncompressedSize) {
        return PYX_E_TRUNCATED;
    }
    const uint64_t used = r->fetched - r->codec->unusedInput(r->decoder);
    return used != r->compressedSize ? PYX_E_TRAILING_DATA : PYX_OK;
}

/* Decoded entries.  With the size check the output stops at the recorded
 * size, and the call that reaches it asks the stream for one byte more:
 * a byte is too long, the stream's end is checked for trailing data. */
int64_t readDecoded(pyx_reader *r, unsigned char *out, std::size_t size) {
    if (r->decoder == nullptr) {
        const int started = startDecoder(r);
        if (started != PYX_OK) {
            return fail(r, started);
        }
    }
    std::size_t room = size;
    if (r->sizeCheck) {
        const uint64_t left = r->uncompressedSize - r->position;
        room = left < size ? static_cast<std::size_t>(left) : size;
    }
    std::size_t done = 0;
    while (done < room && !r->streamEnded) {
        std::size_t produced = 0;
        const std::size_t piece = std::min(room - done, kOutputPiece);
        const pyxlocal::CodecStatus status =
            r->codec->decode(r->decoder, out + done, piece, &produced);
        if (r->crcWhole) {
            r->crc = crcUpdate(r->crc, out + done, produced);
        }
        takePoint(r);
        done += produced;
        r->position += produced;
        if (status == pyxlocal::CodecStatus::End) {
            r->streamEnded = true;
        } else if (status != pyxlocal::CodecStatus::Progress) {
            return fail(r, codecFailure(status));
        }
    }
    if (!r->streamEnded && r->sizeCheck && r->position == r->uncompressedSize) {
        unsigned char extra = 0;
        std::size_t produced = 0;
        pyxlocal::CodecStatus status = pyxlocal::CodecStatus::Progress;
        while (status == pyxlocal::CodecStatus::Progress && produced == 0) {
            status = r->codec->decode(r->decoder, &extra, 1, &produced);
        }
        if (produced != 0) {
            return fail(r, PYX_E_TOO_LONG);
        }
        if (status != pyxlocal::CodecStatus::End) {
            return fail(r, codecFailure(status));
        }
        r->streamEnded = true;
    }
    if (r->streamEnded) {
        const int verdict = finish(r, endedVerdict(r));
        if (verdict != PYX_OK) {
            return verdict;
        }
    }
    return static_cast<int64_t>(done);
}

/* A whole deflated entry asked for at once, into room for all of it: one
 * call of the codec's decodeWhole over the compressed bytes, in place for
 * memory sources, else read into one buffer.  Answers as readDecoded, or
 * kNotWhole when that path is not taken or the codec declined (damage, no
 * memory, no room): the stream is then decoded as always, and its verdict
 * counts. */
constexpr int64_t kNotWhole = INT64_MIN;

int64_t readWhole(pyx_reader *r, unsigned char *out, std::size_t size) {
    const pyxlocal::ByteSource &source = r->archive->source;
    const uint64_t sourceLeft =
        source.calls.size > r->dataStart ? source.calls.size - r->dataStart : 0;
    const uint64_t inLength = std::min(r->compressedSize, sourceLeft);
    if (inLength > SIZE_MAX - 1 || r->uncompressedSize >= SIZE_MAX) {
        return kNotWhole;
    }
    const unsigned char *in = nullptr;
    unsigned char *copy = nullptr;
    holdData(r);
    if (inLength <= r->heldLength) {
        in = r->held;
    } else {
        copy = static_cast<unsigned char *>(allocate(static_cast<std::size_t>(inLength) + 1));
        if (copy == nullptr ||
            readExact(source, r->dataStart, copy, static_cast<std::size_t>(inLength),
                      PYX_E_TRUNCATED) != PYX_OK) {
            release(copy);
            return kNotWhole;
        }
        in = copy;
    }
    /* Room for one byte more than recorded shows a stream that is too long. */
    const std::size_t room = std::min(size, static_cast<std::size_t>(r->uncompressedSize) + 1);
    std::size_t used = 0;
    std::size_t produced = 0;
    const pyxlocal::CodecStatus status =
        r->codec->decodeWhole(in, static_cast<std::size_t>(inLength), out, room, &used, &produced);
    release(copy);
    if (status != pyxlocal::CodecStatus::End) {
        return kNotWhole;
    }
    /* The streaming path's verdicts, in its order. */
    r->streamEnded = true;
    if (produced > r->uncompressedSize) {
        r->position = r->uncompressedSize;
        return fail(r, PYX_E_TOO_LONG);
    }
    r->position = produced;
    r->crc = crcUpdate(r->crc, out, produced);
    int sizeVerdict = PYX_OK;
    if (produced < r->uncompressedSize) {
        sizeVerdict = PYX_E_TRUNCATED;
    } else if (used != r->compressedSize) {
        sizeVerdict = PYX_E_TRAILING_DATA;
    }
    const int verdict = finish(r, sizeVerdict);
    return verdict != PYX_OK ? verdict : static_cast<int64_t>(produced);
}

bool isDataVerdict(int64_t code) {
    return code == PYX_E_DAMAGED || code == PYX_E_CRC_MISMATCH || code == PYX_E_TRUNCATED ||
           code == PYX_E_TOO_LONG || code == PYX_E_TRAILING_DATA;
}

/* Where ISA-L streams Deflate, zlib's codec is the reference: ISA-L says
 * whether a stream is sound, zlib what its damage is.  ISA-L's failures come
 * out as other codes than zlib's, or later; so when a stream fails on
 * ISA-L's road, zlib decodes it afresh from the start, into scratch, and its
 * code is the verdict: every road answers with one code.  zlib finding the
 * stream sound leaves ISA-L's code; zlib's decode failing for want of input
 * or memory gives that failure's code, as a road that met it first would.
 * The bytes already delivered stay delivered, and the reader's offset stays
 * where they took it. */
int64_t confirmVerdict(pyx_reader *r, int64_t code) {
    const pyxlocal::Codec *reference = pyxlocal::findSeekingCodec(r->method);
    if (reference == nullptr) {
        return code;
    }
    const uint64_t delivered = r->position;
    dropDecoder(r);
    r->codec = reference;
    r->error = PYX_OK;
    int verdict = static_cast<int>(code);
    const int started = startDecoder(r);
    if (started != PYX_OK) {
        verdict = started;
    } else {
        unsigned char scratch[16384];
        while (r->error == PYX_OK && !r->finished && readDecoded(r, scratch, sizeof scratch) > 0) {
        }
        if (r->error != PYX_OK) {
            verdict = r->error;
        }
    }
    r->error = verdict;
    r->position = delivered;
    return verdict;
}

/* ISA-L reads some invalid streams zlib refuses (an incomplete set of
 * Huffman codes whose unused codes never occur).  A reader that seeks decodes
 * with zlib; when it finds damage, the stream is decoded again from the start
 * by the streaming codec, and the reader goes on as one that never sought
 * (later seeks decode forward, from the start when going back): a verdict
 * never depends on whether a reader sought.  start is where the failed read
 * began, which the new run reaches before it reads again. */
int64_t readAny(pyx_reader *r, unsigned char *out, std::size_t size);

/* Decodes forward, into scratch, until the reader stands at offset or its
 * data ends there first: 0, or the failing read's code. */
int64_t skipTo(pyx_reader *r, uint64_t offset) {
    unsigned char scratch[16384];
    while (r->position < offset && !r->finished) {
        const uint64_t left = offset - r->position;
        const int64_t got = readAny(r, scratch, left < sizeof scratch ? left : sizeof scratch);
        if (got < 0) {
            return got;
        }
        if (got == 0 && !r->finished) {
            break;
        }
    }
    return 0;
}

int64_t streamAfresh(pyx_reader *r, uint64_t start, unsigned char *out, std::size_t size) {
    pyxlocal::destroy(r->table);
    r->table = nullptr;
    r->seeking = false;
    r->seekerRefused = true;
    dropDecoder(r);
    r->codec = pyxlocal::findCodec(r->method);
    r->error = PYX_OK;
    r->finished = false;
    const int started = startDecoder(r);
    if (started != PYX_OK) {
        return fail(r, started);
    }
    const int64_t skipped = skipTo(r, start);
    return skipped < 0 ? skipped : readAny(r, out, size);
}

int64_t readAny(pyx_reader *r, unsigned char *out, std::size_t size) {
    if (r->error != PYX_OK) {
        return r->error;
    }
    if (r->finished) {
        return 0;
    }
    if (r->codec == nullptr) {
        return readStored(r, out, size);
    }
    if (r->codec->decodeWhole != nullptr && r->sizeCheck && r->fetched == 0 && r->position == 0 &&
        !r->seeking && size >= r->uncompressedSize) {
        const int64_t whole = readWhole(r, out, size);
        if (whole != kNotWhole) {
            return isDataVerdict(whole) ? confirmVerdict(r, whole) : whole;
        }
    }
    const uint64_t start = r->position;
    const int64_t got = readDecoded(r, out, size);
    if (!isDataVerdict(got)) {
        return got;
    }
    /* The codecs are looked up only here, off the path of sound data. */
    if (r->codec != pyxlocal::findSeekingCodec(r->method)) {
        return confirmVerdict(r, got);
    }
    if (r->seeking && r->codec != pyxlocal::findCodec(r->method)) {
        return streamAfresh(r, start, out, size);
    }
    return got;
}

/* Before a seek of a decoded entry decodes forward: the first seek makes
 * the reader a seeking one, restarted with a codec that takes access points
 * where there is one (ISA-L's takes none: zlib's serves then); each seek
 * then resumes at the last point at or before the offset when that lies
 * ahead of the reader or the offset lies behind it, and restarts from the
 * start when the offset lies behind it and before every point. */
int moveDecoder(pyx_reader *r, uint64_t offset) {
    if (!r->seeking && !r->seekerRefused) {
        const pyxlocal::Codec *seeker = pyxlocal::findSeekingCodec(r->method);
        /* Without memory for the table the reader seeks as it did before. */
        if (seeker != nullptr) {
            r->table = pyxlocal::create<PointTable>();
        }
        if (r->table != nullptr) {
            r->seeking = true;
            dropDecoder(r);
            r->codec = seeker;
            r->pointSpacing = kPointSpacing;
            r->finished = false;
            return startDecoder(r); /* from the start: the CRC-32 check goes on */
        }
    }
    uint64_t target = offset;
    if (r->sizeCheck) {
        target = std::min(offset, r->uncompressedSize);
    }
    if (r->table == nullptr) {
        if (target < r->position) {
            r->finished = false;
            return startDecoder(r);
        }
        return PYX_OK;
    }
    std::size_t best = r->table->count;
    for (std::size_t i = r->table->count; i > 0; --i) {
        if (r->table->points[i - 1].output <= target) {
            best = i - 1;
            break;
        }
    }
    if (best != r->table->count &&
        (target < r->position || r->table->points[best].output > r->position)) {
        return resumeDecoder(r, best);
    }
    if (target < r->position) {
        r->finished = false;
        return startDecoder(r);
    }
    return PYX_OK;
}

}  // namespace

extern "C" {

PYX_EXPORT int pyx_get_data_offset(const pyx_archive *archive, uint64_t index, uint64_t *offset,
                                   uint64_t *span) {
    if (archive == nullptr || index >= archive->entryCount || offset == nullptr ||
        span == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    pyxlocal::CentralRecord central;
    pyxlocal::decodeCentral(archive->directory, archive->directorySize, archive->headerAt[index],
                            &central);
    unsigned char buffer[PYX_LOCAL_HEADER_SIZE + kAheadExtra + 256];
    Ahead ahead;
    const int result =
        locateData(*archive, index, central, buffer, sizeof buffer, false, &ahead, offset);
    if (result != PYX_OK) {
        return result;
    }
    *span = central.compressedSize;
    return PYX_OK;
}

PYX_EXPORT int pyx_reader_open(pyx_archive *archive, uint64_t index, uint32_t flags,
                               pyx_reader **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (archive == nullptr || out == nullptr || index >= archive->entryCount ||
        (flags & ~(PYX_READER_RAW | PYX_READER_THREADS)) != 0) {
        return PYX_E_INVALID_ARGUMENT;
    }
    pyxlocal::CentralRecord central;
    pyxlocal::decodeCentral(archive->directory, archive->directorySize, archive->headerAt[index],
                            &central);
    const bool raw = (flags & PYX_READER_RAW) != 0;
    const pyxlocal::Codec *codec = nullptr;
    if (!raw) {
        uint32_t keyBits = 0;
        if (pyxlocal::encryptionOf(central, &keyBits) != PYX_ENCRYPTION_NONE) {
            return PYX_E_ENCRYPTED;
        }
        if (central.method != PYX_METHOD_STORED) {
            codec = pyxlocal::findCodec(central.method);
            if (codec == nullptr) {
                return PYX_E_UNSUPPORTED_METHOD;
            }
        }
        /* Recorded as empty, with no compressed bytes at all (some writers
         * give an empty file no stream): nothing to decode, as pyx.h has it. */
        if (central.compressedSize == 0 && central.uncompressedSize == 0 &&
            (archive->flags & PYX_OPEN_NO_SIZE_CHECK) == 0) {
            codec = nullptr;
        }
    }
    /* One block: the reader, then the bytes it reads ahead. */
    const std::size_t roomSize = readerRoom(*archive, central, codec != nullptr);
    void *block = allocate(sizeof(pyx_reader) + roomSize);
    if (block == nullptr) {
        return PYX_E_NO_MEMORY;
    }
    pyx_reader *r = new (block) pyx_reader;
    r->room = reinterpret_cast<unsigned char *>(r + 1);
    r->roomSize = roomSize;
    uint64_t dataStart = 0;
    Ahead ahead;
    /* A tiny entry's open reads its neighbours' bytes too, for their opens. */
    const std::size_t aheadSize = openAhead(central);
    const bool tiny = aheadSize > headerAhead(central);
    const int located = locateData(*archive, index, central, r->room, std::min(roomSize, aheadSize),
                                   tiny, &ahead, &dataStart);
    if (located != PYX_OK) {
        pyxlocal::destroy(r);
        return located;
    }
    /* The data is held when the open's read took all of it (memory always):
     * a read that took part of it is not used for data. */
    const uint64_t headerLength = dataStart - (central.localOffset + archive->prefix);
    if (headerLength <= ahead.length &&
        central.compressedSize <= ahead.length - static_cast<std::size_t>(headerLength)) {
        r->held = ahead.bytes + headerLength;
        r->heldLength = ahead.length - static_cast<std::size_t>(headerLength);
    }
    archive->references.fetch_add(1, std::memory_order_relaxed);
    r->archive = archive;
    r->index = index;
    r->raw = raw;
    r->threads = (flags & PYX_READER_THREADS) != 0;
    r->sizeCheck = (archive->flags & PYX_OPEN_NO_SIZE_CHECK) == 0;
    r->method = central.method;
    r->entryFlags = central.flags;
    r->expectedCrc = central.crc32;
    r->dataStart = dataStart;
    r->compressedSize = central.compressedSize;
    r->uncompressedSize = central.uncompressedSize;
    const uint64_t sourceLeft =
        archive->source.calls.size > dataStart ? archive->source.calls.size - dataStart : 0;
    r->inputLimit = r->sizeCheck ? central.compressedSize : sourceLeft;
    r->codec = codec;
    *out = r;
    return PYX_OK;
}

PYX_EXPORT int pyx_reader_open_detail(pyx_archive *archive, uint64_t index, uint32_t flags,
                                      pyx_reader **out, pyx_error_detail *detail) {
    const int result = pyx_reader_open(archive, index, flags, out);
    /* errno still holds a failed read's reason: nothing since set it. */
    const int systemError = result == PYX_E_READ_FAILED ? errno : 0;
    if (detail != nullptr) {
        const bool known = archive != nullptr && index < archive->entryCount;
        detail->code = result;
        detail->system_error = systemError;
        detail->entry = result != PYX_OK && known ? index : PYX_NO_ENTRY;
        detail->offset = PYX_NO_OFFSET;
        if (result != PYX_OK && known) {
            pyx_entry entry;
            pyx_get_entry(archive, index, &entry);
            detail->offset = entry.local_header_offset;
        }
    }
    return result;
}

PYX_EXPORT int64_t pyx_read(pyx_reader *reader, void *buffer, size_t size) {
    if (reader == nullptr || (buffer == nullptr && size != 0)) {
        return PYX_E_INVALID_ARGUMENT;
    }
    if (size == 0) {
        return reader->error != PYX_OK ? reader->error : 0;
    }
    return readAny(reader, static_cast<unsigned char *>(buffer), size);
}

PYX_EXPORT int pyx_reader_seek(pyx_reader *reader, uint64_t offset) {
    if (reader == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    pyx_reader *r = reader;
    if (r->error != PYX_OK) {
        return r->error;
    }
    if (r->codec == nullptr) {
        uint64_t end = r->compressedSize;
        if (!r->raw && r->sizeCheck) {
            end = std::min(r->compressedSize, r->uncompressedSize);
        }
        const uint64_t target = std::min(offset, end);
        if (target != r->position) {
            /* Back at the start the check begins afresh; anywhere else it
             * cannot see the skipped bytes. */
            r->crcWhole = target == 0;
            r->crc = 0;
            r->position = target;
            r->finished = false;
        }
        return PYX_OK;
    }
    const int moved = moveDecoder(r, offset);
    if (moved != PYX_OK) {
        return fail(r, moved);
    }
    return static_cast<int>(skipTo(r, offset));
}

PYX_EXPORT uint64_t pyx_reader_tell(const pyx_reader *reader) {
    return reader == nullptr ? 0 : reader->position;
}

PYX_EXPORT int pyx_reader_error(const pyx_reader *reader, pyx_error_detail *detail) {
    if (reader == nullptr || detail == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    detail->code = reader->error;
    detail->system_error = reader->errorErrno;
    detail->entry = reader->index;
    /* Where the entry's data starts: every fault a reader meets lies in it. */
    detail->offset = reader->error != PYX_OK ? reader->dataStart : PYX_NO_OFFSET;
    return PYX_OK;
}

PYX_EXPORT int pyx_reader_close(pyx_reader *reader) {
    if (reader == nullptr) {
        return PYX_OK;
    }
    const int verdict = reader->error;
    pyxlocal::destroy(reader);
    return verdict;
}

}  // extern "C"
