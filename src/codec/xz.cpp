/* xz.cpp -- XZ (method 95) through liblzma's .xz stream decoder, which checks
 * the stream's own integrity check too.  A ZIP entry holds one .xz stream;
 * bytes after it are left to the entry reader.  The decoder's memory is
 * the archive's budget's (CodecEntry::memory): liblzma's limit is the
 * budget's, so a block header asking for more is refused before anything
 * is allocated, and what it allocates is taken from the budget. */
#ifdef PYX_WITH_LZMA

#include "../alloc.h"
#include "../format.h"
#include "codecs.h"

#include <cstddef>
#include <cstdint>

#include <lzma.h>

namespace pyxlocal {

namespace {

struct XzDecoder : Decoder {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_allocator allocator{};
    bool ready = false; /* lzma_stream_decoder succeeded: lzma_end is owed */
    PulledInput in;
    CodecStatus verdict = CodecStatus::Progress;
    MemoryCharge *charge = nullptr;
};

void *xzAlloc(void *opaque, std::size_t items, std::size_t size) {
    return codecAllocItems(opaque, items, size);
}

Decoder *createDecoder(const CodecInput &input, const CodecEntry &entry) {
    XzDecoder *d = create<XzDecoder>();
    if (d == nullptr) {
        return nullptr;
    }
    d->in.input = input;
    d->charge = entry.memory;
    d->allocator.alloc = xzAlloc;
    d->allocator.free = codecRelease;
    d->allocator.opaque = entry.memory;
    d->stream.allocator = &d->allocator;
    const uint64_t limit = entry.memory != nullptr && entry.memory->budget != nullptr
                               ? entry.memory->budget->limit()
                               : kDefaultMemoryLimit;
    if (lzma_stream_decoder(&d->stream, limit == 0 ? 1 : limit, 0) != LZMA_OK) {
        destroy(d);
        return nullptr;
    }
    d->ready = true;
    return d;
}

CodecStatus decode(Decoder *decoder, unsigned char *out, std::size_t room, std::size_t *produced) {
    XzDecoder *d = static_cast<XzDecoder *>(decoder);
    lzma_stream &z = d->stream;
    MemoryCharge *charge = d->charge;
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
                        case LZMA_MEMLIMIT_ERROR: /* a block needs more than the limit */
                            if (charge == nullptr) {
                                return CodecStatus::NoMemory;
                            }
                            charge->refuse(lzma_memusage(&z));
                            return CodecStatus::OverBudget;
                        default:
                            return CodecStatus::Damaged;
                    }
                });
}

std::size_t unusedInput(const Decoder *decoder) {
    return static_cast<const XzDecoder *>(decoder)->in.left;
}

void destroyDecoder(Decoder *decoder) {
    XzDecoder *d = static_cast<XzDecoder *>(decoder);
    if (d != nullptr && d->ready) {
        lzma_end(&d->stream);
    }
    destroy(d);
}

}  // namespace

const Codec xzCodec = {PYX_METHOD_XZ, "XZ", createDecoder, decode, unusedInput, destroyDecoder};

}  // namespace pyxlocal

#endif /* PYX_WITH_LZMA */
