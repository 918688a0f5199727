/* deflate_zlib.cpp -- Deflate (method 8) through zlib's raw inflate: ZIP
 * carries its own CRC, so the stream has no zlib header (window bits -15).
 * zlib allocates through pyxlocal::allocate; its window comes with the first
 * decode, so running out of memory can surface there too. */
#include "../alloc.h"
#include "../format.h"
#include "codecs.h"

#include <climits>
#include <cstddef>

#include <zlib.h>

namespace pyxlocal {

namespace {

struct ZlibDecoder : Decoder {
    z_stream stream{};
    bool ready = false; /* inflateInit2 succeeded: inflateEnd is owed */
    PulledInput in;
    CodecStatus verdict = CodecStatus::Progress;
};

voidpf zlibAlloc(voidpf opaque, uInt items, uInt size) {
    return codecAllocItems(opaque, items, size);
}

void zlibFree(voidpf opaque, voidpf block) { codecRelease(opaque, block); }

Decoder *createDecoder(const CodecInput &input, const CodecEntry &) {
    ZlibDecoder *d = create<ZlibDecoder>();
    if (d == nullptr) {
        return nullptr;
    }
    d->in.input = input;
    d->stream.zalloc = zlibAlloc;
    d->stream.zfree = zlibFree;
    d->stream.opaque = Z_NULL;
    if (inflateInit2(&d->stream, -MAX_WBITS) != Z_OK) {
        destroy(d);
        return nullptr;
    }
    d->ready = true;
    return d;
}

CodecStatus decode(Decoder *decoder, unsigned char *out, std::size_t room, std::size_t *produced) {
    ZlibDecoder *d = static_cast<ZlibDecoder *>(decoder);
    z_stream &z = d->stream;
    return pump(d->in, d->verdict, out, room, produced,
                [&z](const PulledInput &in, unsigned char *to, std::size_t space, std::size_t *used,
                     std::size_t *made) {
                    z.next_in = const_cast<Bytef *>(in.next);
                    z.avail_in = in.left32();
                    z.next_out = to;
                    z.avail_out = space > UINT_MAX ? UINT_MAX : static_cast<uInt>(space);
                    const uInt inBefore = z.avail_in;
                    const uInt outBefore = z.avail_out;
                    const int result = inflate(&z, Z_NO_FLUSH);
                    *used = inBefore - z.avail_in;
                    *made = outBefore - z.avail_out;
                    switch (result) {
                        case Z_OK:
                        case Z_BUF_ERROR: /* no step possible now; pump decides */
                            return CodecStatus::Progress;
                        case Z_STREAM_END:
                            return CodecStatus::End;
                        case Z_MEM_ERROR:
                            return CodecStatus::NoMemory;
                        default:
                            return CodecStatus::Damaged;
                    }
                });
}

std::size_t unusedInput(const Decoder *decoder) {
    return static_cast<const ZlibDecoder *>(decoder)->in.left;
}

void destroyDecoder(Decoder *decoder) {
    ZlibDecoder *d = static_cast<ZlibDecoder *>(decoder);
    if (d != nullptr && d->ready) {
        inflateEnd(&d->stream);
    }
    destroy(d);
}

}  // namespace

const Codec deflateCodec = {PYX_METHOD_DEFLATED, "Deflate",     createDecoder, decode,
                            unusedInput,         destroyDecoder};

}  // namespace pyxlocal
