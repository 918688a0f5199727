/* bzip2.cpp -- BZip2 (method 12) through libbz2.  A ZIP entry holds one
 * bzip2 stream; bytes after its end are left to the entry reader.  libbz2
 * allocates through pyxlocal::allocate, its block tables when the stream's
 * header arrives, so running out of memory usually surfaces in decode. */
#ifdef PYX_WITH_BZIP2

#include "../alloc.h"
#include "../format.h"
#include "codecs.h"

#include <climits>
#include <cstddef>

#include <bzlib.h>

namespace pyxlocal {

namespace {

struct Bzip2Decoder : Decoder {
    bz_stream stream{};
    bool ready = false; /* BZ2_bzDecompressInit succeeded: BZ2_bzDecompressEnd is owed */
    PulledInput in;
    CodecStatus verdict = CodecStatus::Progress;
};

void *bzipAlloc(void *opaque, int items, int size) {
    if (items < 0 || size < 0) {
        return nullptr;
    }
    return codecAllocItems(opaque, static_cast<std::size_t>(items), static_cast<std::size_t>(size));
}

Decoder *createDecoder(const CodecInput &input, const CodecEntry &) {
    Bzip2Decoder *d = create<Bzip2Decoder>();
    if (d == nullptr) {
        return nullptr;
    }
    d->in.input = input;
    d->stream.bzalloc = bzipAlloc;
    d->stream.bzfree = codecRelease;
    d->stream.opaque = nullptr;
    /* Not the small-memory mode: it halves the memory and the speed. */
    if (BZ2_bzDecompressInit(&d->stream, 0, 0) != BZ_OK) {
        destroy(d);
        return nullptr;
    }
    d->ready = true;
    return d;
}

CodecStatus decode(Decoder *decoder, unsigned char *out, std::size_t room, std::size_t *produced) {
    Bzip2Decoder *d = static_cast<Bzip2Decoder *>(decoder);
    bz_stream &z = d->stream;
    return pump(d->in, d->verdict, out, room, produced,
                [&z](const PulledInput &in, unsigned char *to, std::size_t space, std::size_t *used,
                     std::size_t *made) {
                    z.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.next));
                    z.avail_in = in.left32();
                    z.next_out = reinterpret_cast<char *>(to);
                    z.avail_out = space > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(space);
                    const unsigned int inBefore = z.avail_in;
                    const unsigned int outBefore = z.avail_out;
                    const int result = BZ2_bzDecompress(&z);
                    *used = inBefore - z.avail_in;
                    *made = outBefore - z.avail_out;
                    switch (result) {
                        case BZ_OK:
                            return CodecStatus::Progress;
                        case BZ_STREAM_END:
                            return CodecStatus::End;
                        case BZ_MEM_ERROR:
                            return CodecStatus::NoMemory;
                        default:
                            return CodecStatus::Damaged;
                    }
                });
}

std::size_t unusedInput(const Decoder *decoder) {
    return static_cast<const Bzip2Decoder *>(decoder)->in.left;
}

void destroyDecoder(Decoder *decoder) {
    Bzip2Decoder *d = static_cast<Bzip2Decoder *>(decoder);
    if (d != nullptr && d->ready) {
        BZ2_bzDecompressEnd(&d->stream);
    }
    destroy(d);
}

}  // namespace

const Codec bzip2Codec = {PYX_METHOD_BZIP2, "BZip2",     createDecoder,
                          decode,           unusedInput, destroyDecoder};

}  // namespace pyxlocal

#endif /* PYX_WITH_BZIP2 */
