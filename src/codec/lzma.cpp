/* lzma.cpp -- LZMA (method 14) through liblzma.  The ZIP form puts a small
 * header before the raw LZMA1 stream: a 2-byte encoder version, a 2-byte
 * properties size (5), and the 5 properties bytes (lc/lp/pb in one byte, then
 * the dictionary size).  The stream ends with an end marker when flag bit 1
 * says so; otherwise it simply stops at the recorded uncompressed size.
 *
 * liblzma's raw decoder with LZMA_FILTER_LZMA1EXT takes that size: it then
 * ends the stream itself at the size and checks that the range coder finished
 * cleanly, so End and the unused input are exact.  (The .lzma decoder would
 * need a synthesized 13-byte header for the same, and still could not be told
 * that a marker is required.)  With the flag the size is left unknown, so the
 * marker must be there and a stream running past the size is the entry
 * reader's to catch.  (liblzma could also take the size and allow a marker
 * right after it, but then, in 5.4, whether a marked stream is read depends
 * on how its last bytes are split into chunks; pyx asks for nothing like
 * that.) */
#ifdef PYX_WITH_LZMA

#include "../alloc.h"
#include "../format.h"
#include "codecs.h"

#include <cstddef>
#include <cstdint>

#include <lzma.h>

namespace pyxlocal {

namespace {

constexpr std::size_t zipHeaderSize = 9; /* version 2, properties size 2, properties 5 */
constexpr uint32_t propertiesSize = 5;
constexpr uint32_t smallestDictionary = 4096;

struct LzmaDecoder : Decoder {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_allocator allocator{};
    bool ready = false; /* the raw decoder is set up: lzma_end is owed */
    unsigned char header[zipHeaderSize] = {};
    std::size_t headerHave = 0;
    CodecEntry entry{};
    PulledInput in;
    CodecStatus verdict = CodecStatus::Progress;
};

void *lzmaAlloc(void *opaque, std::size_t items, std::size_t size) {
    return codecAllocItems(opaque, items, size);
}

/* Gathers the ZIP header, which may arrive in pieces, then sets up the raw
 * decoder from it. */
CodecStatus start(LzmaDecoder *d) {
    while (d->headerHave < zipHeaderSize) {
        if (!d->in.refill()) {
            return d->in.starved();
        }
        std::size_t take = zipHeaderSize - d->headerHave;
        take = take < d->in.left ? take : d->in.left;
        for (std::size_t i = 0; i < take; ++i) {
            d->header[d->headerHave + i] = d->in.next[i];
        }
        d->headerHave += take;
        d->in.consume(take);
    }
    const unsigned char *h = d->header;
    if ((h[2] | (uint32_t{h[3]} << 8)) != propertiesSize) {
        return CodecStatus::Damaged;
    }
    uint32_t packed = h[4];
    if (packed >= 9 * 5 * 5) {
        return CodecStatus::Damaged;
    }
    lzma_options_lzma options{};
    options.lc = packed % 9;
    packed /= 9;
    options.lp = packed % 5;
    options.pb = packed / 5;
    options.dict_size =
        h[5] | (uint32_t{h[6]} << 8) | (uint32_t{h[7]} << 16) | (uint32_t{h[8]} << 24);
    /* Matches never reach back past the entry's start, so a dictionary larger
     * than the entry is never used: a forged size cannot ask for gigabytes. */
    const uint64_t enough = d->entry.uncompressedSize < smallestDictionary
                                ? smallestDictionary
                                : d->entry.uncompressedSize;
    if (options.dict_size > enough) {
        options.dict_size = static_cast<uint32_t>(enough);
    }
    if (options.dict_size < smallestDictionary) {
        options.dict_size = smallestDictionary;
    }
    if ((d->entry.flags & PYX_FLAG_LZMA_EOS) != 0) {
        lzma_set_ext_size(options, UINT64_MAX);
    } else {
        lzma_set_ext_size(options, d->entry.uncompressedSize);
    }
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    d->stream.allocator = &d->allocator;
    const lzma_ret result = lzma_raw_decoder(&d->stream, filters);
    if (result == LZMA_MEM_ERROR) {
        return memoryFailure(d->entry.memory);
    }
    if (result != LZMA_OK) {
        return CodecStatus::Damaged; /* properties liblzma does not take (lc + lp > 4) */
    }
    d->ready = true;
    return CodecStatus::Progress;
}

Decoder *createDecoder(const CodecInput &input, const CodecEntry &entry) {
    LzmaDecoder *d = create<LzmaDecoder>();
    if (d == nullptr) {
        return nullptr;
    }
    d->in.input = input;
    d->entry = entry;
    d->allocator.alloc = lzmaAlloc;
    d->allocator.free = codecRelease;
    d->allocator.opaque = entry.memory; /* the dictionary is taken from the budget */
    return d;
}

CodecStatus decode(Decoder *decoder, unsigned char *out, std::size_t room, std::size_t *produced) {
    LzmaDecoder *d = static_cast<LzmaDecoder *>(decoder);
    *produced = 0;
    if (!d->ready && d->verdict == CodecStatus::Progress && room != 0) {
        d->verdict = start(d);
    }
    if (!d->ready) {
        return d->verdict;
    }
    lzma_stream &z = d->stream;
    const MemoryCharge *charge = d->entry.memory;
    return pump(d->in, d->verdict, out, room, produced,
                [&z, charge](const PulledInput &in, unsigned char *to, std::size_t space,
                             std::size_t *used, std::size_t *made) {
                    z.next_in = in.next;
                    z.avail_in = in.left;
                    z.next_out = to;
                    z.avail_out = space;
                    const lzma_ret result = lzma_code(&z, in.exhausted ? LZMA_FINISH : LZMA_RUN);
                    *used = in.left - z.avail_in;
                    *made = space - z.avail_out;
                    switch (result) {
                        case LZMA_OK:
                        case LZMA_BUF_ERROR: /* no step possible now; pump decides */
                            return CodecStatus::Progress;
                        case LZMA_STREAM_END:
                            return CodecStatus::End;
                        case LZMA_MEM_ERROR:
                            return memoryFailure(charge);
                        default:
                            return CodecStatus::Damaged;
                    }
                });
}

std::size_t unusedInput(const Decoder *decoder) {
    return static_cast<const LzmaDecoder *>(decoder)->in.left;
}

void destroyDecoder(Decoder *decoder) {
    LzmaDecoder *d = static_cast<LzmaDecoder *>(decoder);
    if (d != nullptr && d->ready) {
        lzma_end(&d->stream);
    }
    destroy(d);
}

}  // namespace

const Codec lzmaCodec = {PYX_METHOD_LZMA, "LZMA",      createDecoder,
                         decode,          unusedInput, destroyDecoder};

}  // namespace pyxlocal

#endif /* PYX_WITH_LZMA */
