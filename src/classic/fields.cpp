/* fields.cpp -- little-endian field readers, block reads and positioned seeks.
 * Every numeric field of the three records is assembled here byte by byte,
 * least significant first, so nothing depends on the host's byte order or
 * alignment.  A stream that ends early is no failure here: missing bytes read
 * as 0, and the callers' own checks (signatures, local/central agreement)
 * catch what that lets through.  A field wholly beyond the end reads as 0,
 * which never equals a signature. */
#include "internal.h"

#include <cstring>

namespace {

/* Assembles a field of `count` bytes.  On a stream error the field is 0 and
 * its remaining bytes are not read; at the plain end of the stream the
 * remaining bytes are still attempted and read as 0. */
int getField(std::FILE *stream, int count, uint32_t *value) {
    uint32_t assembled = 0;
    int result = PYX_RESULT_OK;
    for (int i = 0; i < count; ++i) {
        unsigned char byte = 0;
        if (std::fread(&byte, 1, 1, stream) != 1) {
            if (std::ferror(stream)) {
                result = PYX_RESULT_STREAM_ERROR;
                break;
            }
            byte = 0;
        }
        assembled |= static_cast<uint32_t>(byte) << (8 * i);
    }
    *value = result == PYX_RESULT_OK ? assembled : 0;
    return result;
}

}  // namespace

extern "C" int pyxlocal_getByte(std::FILE *stream, int *value) {
    unsigned char byte = 0;
    if (std::fread(&byte, 1, 1, stream) == 1) {
        *value = byte;
        return PYX_RESULT_OK;
    }
    /* The byte was not delivered: nothing is stored. */
    return std::ferror(stream) ? PYX_RESULT_STREAM_ERROR : PYX_RESULT_OK;
}

extern "C" int pyxlocal_getShort(std::FILE *stream, uint32_t *value) {
    return getField(stream, 2, value);
}

extern "C" int pyxlocal_getLong(std::FILE *stream, uint32_t *value) {
    return getField(stream, 4, value);
}

extern "C" int pyxlocal_readBlock(std::FILE *stream, void *buffer, uint32_t size) {
    return std::fread(buffer, size, 1, stream) == 1 ? PYX_RESULT_OK : PYX_RESULT_STREAM_ERROR;
}
