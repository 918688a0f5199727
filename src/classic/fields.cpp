/* fields.cpp -- the byte-wise field readers and the block read on a stream.
 * They read under the one field-reading rule (pyxlocal::assembleField in
 * internal.h), which FixedPart follows too: least significant byte first, so
 * nothing depends on the host's byte order or alignment; a stream that ends
 * early is no failure, missing bytes read as 0, and a field wholly beyond the
 * end reads as 0, which never equals a signature. */
#include "internal.h"

namespace {

/* One byte of a field, read with its own one-byte fread. */
pyxlocal::Delivery readByte(std::FILE *stream, unsigned char *byte) {
    if (std::fread(byte, 1, 1, stream) == 1) {
        return pyxlocal::Delivery::ARRIVED;
    }
    return std::ferror(stream) ? pyxlocal::Delivery::FAILED : pyxlocal::Delivery::ENDED;
}

int getField(std::FILE *stream, uint32_t width, uint32_t *value) {
    auto deliver = [stream](uint32_t, unsigned char *byte) { return readByte(stream, byte); };
    return pyxlocal::assembleField(width, deliver, value);
}

}  // namespace

extern "C" int pyxlocal_getByte(std::FILE *stream, int *value) {
    bool arrived = false;
    auto deliver = [stream, &arrived](uint32_t, unsigned char *byte) {
        const pyxlocal::Delivery delivery = readByte(stream, byte);
        arrived = delivery == pyxlocal::Delivery::ARRIVED;
        return delivery;
    };
    uint32_t byte = 0;
    const int result = pyxlocal::assembleField(1, deliver, &byte);
    /* A byte that was not delivered stores nothing, at the end as on an error. */
    if (arrived) {
        *value = static_cast<int>(byte);
    }
    return result;
}

extern "C" int pyxlocal_getShort(std::FILE *stream, uint32_t *value) {
    return getField(stream, 2, value);
}

extern "C" int pyxlocal_getLong(std::FILE *stream, uint32_t *value) {
    return getField(stream, 4, value);
}

int pyxlocal::readBlock(std::FILE *stream, void *buffer, uint32_t size) {
    return std::fread(buffer, size, 1, stream) == 1 ? PYX_RESULT_OK : PYX_RESULT_STREAM_ERROR;
}
