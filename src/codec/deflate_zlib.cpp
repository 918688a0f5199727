/* deflate_zlib.cpp -- Deflate's reference road (deflate.cpp): zlib's raw
 * inflate.  ZIP carries its own CRC, so the stream has no zlib header
 * (window bits -15).
 * zlib allocates through pyxlocal::allocate; its window comes with the first
 * decode, so running out of memory can surface there too.
 *
 * Access points: asked for (CodecEntry::pointSpacing), inflate runs with
 * Z_BLOCK, which returns at every block boundary; there data_type & 128 is
 * set and data_type & 7 counts the bits of the last byte consumed that the
 * next block begins with.  A point is such a boundary, the bits, and the
 * 32 KiB window (inflateGetDictionary); a stream resumes there with
 * inflatePrime and inflateSetDictionary on a fresh raw inflater. */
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

    /* Access points; spacing 0 takes none. */
    uint64_t spacing = 0;
    uint64_t inputBase = 0;  /* stream bytes consumed before this decoder began */
    uint64_t outputBase = 0; /* bytes decoded before it began */
    uint64_t nextPoint = 0;  /* output count from which the next boundary is a point */
    bool atPoint = false;
    unsigned char lastByte = 0; /* the last byte inflate consumed */
};

voidpf zlibAlloc(voidpf opaque, uInt items, uInt size) {
    return codecAllocItems(opaque, items, size);
}

void zlibFree(voidpf opaque, voidpf block) { codecRelease(opaque, block); }

ZlibDecoder *newDecoder(const CodecInput &input, const CodecEntry &entry) {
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
    d->spacing = entry.pointSpacing;
    d->nextPoint = entry.pointSpacing;
    return d;
}

Decoder *createDecoder(const CodecInput &input, const CodecEntry &entry) {
    return newDecoder(input, entry);
}

void destroyDecoder(Decoder *decoder) {
    ZlibDecoder *d = static_cast<ZlibDecoder *>(decoder);
    if (d != nullptr && d->ready) {
        inflateEnd(&d->stream);
    }
    destroy(d);
}

Decoder *resumeDecoder(const CodecInput &input, const CodecEntry &entry, const CodecPoint &point,
                       const unsigned char *window) {
    ZlibDecoder *d = newDecoder(input, entry);
    if (d == nullptr) {
        return nullptr;
    }
    /* inflateSetDictionary allocates the window; both fail only for want of
     * memory on a fresh raw stream. */
    if ((point.bits != 0 && inflatePrime(&d->stream, static_cast<int>(point.bits),
                                         static_cast<int>(point.partial)) != Z_OK) ||
        inflateSetDictionary(&d->stream, window, point.windowLength) != Z_OK) {
        destroyDecoder(d);
        return nullptr;
    }
    d->inputBase = point.input;
    d->outputBase = point.output;
    d->nextPoint = point.output + d->spacing;
    return d;
}

CodecStatus decode(Decoder *decoder, unsigned char *out, std::size_t room, std::size_t *produced) {
    ZlibDecoder *d = static_cast<ZlibDecoder *>(decoder);
    z_stream &z = d->stream;
    d->atPoint = false;
    const int flush = d->spacing != 0 ? Z_BLOCK : Z_NO_FLUSH;
    return pump(
        d->in, d->verdict, out, room, produced,
        [d, &z, flush](const PulledInput &in, unsigned char *to, std::size_t space,
                       std::size_t *used, std::size_t *made) {
            z.next_in = const_cast<Bytef *>(in.next);
            z.avail_in = in.left32();
            z.next_out = to;
            z.avail_out = space > UINT_MAX ? UINT_MAX : static_cast<uInt>(space);
            const uInt inBefore = z.avail_in;
            const uInt outBefore = z.avail_out;
            const int result = inflate(&z, flush);
            *used = inBefore - z.avail_in;
            *made = outBefore - z.avail_out;
            if (*used != 0) {
                d->lastByte = in.next[*used - 1];
            }
            switch (result) {
                case Z_OK:
                case Z_BUF_ERROR: /* no step possible now; pump decides */
                    /* A boundary between blocks, not after the last one. */
                    if (d->spacing != 0 && (z.data_type & 128) != 0 && (z.data_type & 64) == 0 &&
                        d->outputBase + z.total_out >= d->nextPoint) {
                        d->atPoint = true;
                    }
                    return CodecStatus::Progress;
                case Z_STREAM_END:
                    return CodecStatus::End;
                case Z_MEM_ERROR:
                    return CodecStatus::NoMemory;
                default:
                    return CodecStatus::Damaged;
            }
        },
        [d] { return d->atPoint; });
}

bool takePoint(Decoder *decoder, CodecPoint *point, unsigned char *window) {
    ZlibDecoder *d = static_cast<ZlibDecoder *>(decoder);
    if (!d->atPoint) {
        return false;
    }
    d->atPoint = false;
    z_stream &z = d->stream;
    const uint32_t bits = static_cast<uint32_t>(z.data_type) & 7;
    uInt length = 0;
    if (inflateGetDictionary(&z, window, &length) != Z_OK) {
        return false;
    }
    point->input = d->inputBase + z.total_in;
    point->output = d->outputBase + z.total_out;
    point->bits = bits;
    point->partial = bits != 0 ? uint32_t{d->lastByte} >> (8 - bits) : 0;
    point->windowLength = length;
    d->nextPoint = point->output + d->spacing;
    return true;
}

std::size_t unusedInput(const Decoder *decoder) {
    return static_cast<const ZlibDecoder *>(decoder)->in.left;
}

}  // namespace

const Codec zlibInflateRoad = {PYX_METHOD_DEFLATED, "Deflate",      createDecoder, decode,
                               unusedInput,         destroyDecoder, nullptr,       kDeflateWindow,
                               takePoint,           resumeDecoder};

}  // namespace pyxlocal
