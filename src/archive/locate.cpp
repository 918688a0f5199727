/* locate.cpp -- where an entry's data lies: its local header read and
 * checked against the central one (signature, method, room, name, CRC and
 * sizes, ZIP64 sizes), and the overlap check; the bytes at the local header
 * read in once for the checks and the reader after them, through a block the
 * archive shares for tiny entries.
 *
 * Overlap is decided from one table built on the first look, under the
 * archive's lock: every entry's data must end at or before the next
 * distinct local header in the file, or the directory when none follows,
 * and no other entry may share its local header.  The entries are sorted
 * once by local header offset (O(n log n), 4 bytes an entry while it lasts,
 * none when the directory is in the data's order, as most writers put it)
 * and swept into where each entry's data must end (8 bytes an entry,
 * kept), so each open costs one look-up.  The check looks forward from
 * each entry, which is where a zip bomb's reused stream lies. */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "archive.h"

namespace pyxlocal {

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

namespace {

/* Tiny entries' opens read through one block per archive: an archive of
 * many tiny entries then costs a read per block, not one per entry. */
constexpr std::size_t kBlockSize = 65536;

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
    if (limits == nullptr) {
        return nullptr;
    }
    prefault(limits, count * sizeof(uint64_t));
    for (std::size_t i = 0; i < count; ++i) {
        pyxlocal::CentralRecord central;
        pyxlocal::decodeCentral(archive.directory, archive.directorySize, archive.headerAt[i],
                                &central);
        limits[i] = central.localOffset;
    }
    const uint64_t *offsets = limits;
    /* Most writers put the directory in the order of the data: no sort, and
     * no order array, then. */
    uint32_t *order = nullptr;
    if (!std::is_sorted(offsets, offsets + count)) {
        order = static_cast<uint32_t *>(allocate(count * sizeof(uint32_t) + 1));
        if (order == nullptr) {
            release(limits);
            return nullptr;
        }
        for (std::size_t i = 0; i < count; ++i) {
            order[i] = static_cast<uint32_t>(i);
        }
        std::sort(order, order + count, [offsets](uint32_t a, uint32_t b) {
            return offsets[a] < offsets[b] || (offsets[a] == offsets[b] && a < b);
        });
    }
    const auto nth = [order](std::size_t k) { return order != nullptr ? order[k] : k; };
    for (std::size_t first = 0; first < count;) {
        std::size_t next = first + 1;
        while (next < count && offsets[nth(next)] == offsets[nth(first)]) {
            ++next;
        }
        /* Recorded offsets below the directory (checked at open): the sum fits. */
        const uint64_t limit =
            next == count ? archive.directoryOffset : offsets[nth(next)] + archive.prefix;
        for (std::size_t k = first; k < next; ++k) {
            limits[nth(k)] = next - first > 1 ? 0 : limit;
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
    if (std::memcmp(a, b, length) == 0) {
        return true; /* the common case, at memcmp's speed */
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (a[i] != b[i] && !((a[i] == '\\' && b[i] == '/') || (a[i] == '/' && b[i] == '\\'))) {
            return false;
        }
    }
    return true;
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

}  // namespace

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

}  // namespace pyxlocal

extern "C" PYX_EXPORT int pyx_get_data_offset(const pyx_archive *archive, uint64_t index,
                                              uint64_t *offset, uint64_t *span) {
    if (archive == nullptr || index >= archive->entryCount || offset == nullptr ||
        span == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    pyxlocal::CentralRecord central;
    pyxlocal::decodeCentral(archive->directory, archive->directorySize, archive->headerAt[index],
                            &central);
    unsigned char buffer[PYX_LOCAL_HEADER_SIZE + pyxlocal::kAheadExtra + 256];
    pyxlocal::Ahead ahead;
    const int result = pyxlocal::locateData(*archive, index, central, buffer, sizeof buffer, false,
                                            &ahead, offset);
    if (result != PYX_OK) {
        return result;
    }
    *span = central.compressedSize;
    return PYX_OK;
}
