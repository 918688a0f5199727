/* source.cpp -- how the library reads its stream.  Every read names an
 * absolute position, so no operation depends on where another left the
 * stream.  Small reads (record fixed parts, names, short entry data) are
 * served from two read-ahead windows, one for the central directory and one
 * for local headers and data; the stream's position is remembered, so a
 * sequential read costs no seek.  Results are those of reading the stream
 * directly: bytes past the end of the file are simply not delivered, and a
 * stream error fails the read that meets it. */
#include "internal.h"

#include <cstring>

namespace {

#if defined(__GLIBC__)
/* One handle belongs to one thread at a time, so stdio's locks buy nothing. */
inline std::size_t readStream(void *buffer, std::size_t size, std::FILE *stream) {
    return fread_unlocked(buffer, 1, size, stream);
}
#else
inline std::size_t readStream(void *buffer, std::size_t size, std::FILE *stream) {
    return std::fread(buffer, 1, size, stream);
}
#endif

/* Reads straight from the stream at pos, seeking only when it is elsewhere. */
int readDirect(pyxlocal::Source &source, uint64_t pos, void *buffer, uint32_t size,
               uint32_t *delivered) {
    *delivered = 0;
    if (!source.positionKnown || source.position != pos) {
        source.positionKnown = false;
        if (pos > static_cast<uint64_t>(INT64_MAX) ||
            fseeko(source.stream, static_cast<off_t>(pos), SEEK_SET) != 0) {
            return PYX_RESULT_STREAM_ERROR;
        }
        source.position = pos;
        source.positionKnown = true;
    }
    const std::size_t got = readStream(buffer, size, source.stream);
    *delivered = static_cast<uint32_t>(got);
    source.position += got;
    if (got < size) {
        /* The end of the file or an error: seek afresh next time, which also
         * clears the end-of-file indicator. */
        source.positionKnown = false;
        return std::ferror(source.stream) ? PYX_RESULT_STREAM_ERROR : PYX_RESULT_OK;
    }
    return PYX_RESULT_OK;
}

}  // namespace

bool pyxlocal::actualPosition(uint64_t recorded, uint32_t prefixBytes, uint64_t *actual) {
    *actual = recorded + prefixBytes;
    return recorded <= UINT32_MAX && *actual <= UINT32_MAX;
}

int pyxlocal::readAt(pyxlocal::Source &source, pyxlocal::Role role, uint64_t pos, void *buffer,
                     uint32_t size, uint32_t *delivered) {
    *delivered = 0;
    if (size == 0) {
        return PYX_RESULT_OK;
    }
    unsigned char *window = source.window[role];
    const uint32_t windowSize = source.windowSize[role];
    if (window == nullptr || size > PYX_DIRECT_READ) {
        return readDirect(source, pos, buffer, size, delivered);
    }
    const uint64_t start = source.windowStart[role];
    const uint32_t length = source.windowLength[role];
    if (pos >= start && pos - start <= length && length - (pos - start) >= size) {
        std::memcpy(buffer, window + (pos - start), size);
        *delivered = size;
        return PYX_RESULT_OK;
    }
    /* Refill the window from pos.  An error the read-ahead meets beyond the
     * bytes asked for is reported when a read reaches that far. */
    uint32_t filled = 0;
    const int result = readDirect(source, pos, window, windowSize, &filled);
    source.windowStart[role] = pos;
    source.windowLength[role] = result == PYX_RESULT_OK || filled > 0 ? filled : 0;
    const uint32_t n = filled < size ? filled : size;
    std::memcpy(buffer, window, n);
    *delivered = n;
    return n < size ? result : PYX_RESULT_OK;
}

void pyxlocal::readFixedPart(pyxlocal::Source &source, pyxlocal::Role role, uint64_t pos,
                             uint32_t size, pyxlocal::FixedPart *part) {
    const int result = pyxlocal::readAt(source, role, pos, part->bytes, size, &part->delivered);
    part->streamError = result != PYX_RESULT_OK;
}

int pyxlocal::readBlockAt(pyxlocal::Source &source, pyxlocal::Role role, uint64_t pos, void *buffer,
                          uint32_t size) {
    uint32_t delivered = 0;
    const int result = pyxlocal::readAt(source, role, pos, buffer, size, &delivered);
    return result == PYX_RESULT_OK && delivered == size ? PYX_RESULT_OK : PYX_RESULT_STREAM_ERROR;
}
