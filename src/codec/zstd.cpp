/* zstd.cpp -- Zstandard (method 93) through libzstd's streaming decoder.  A
 * ZIP entry holds one frame; bytes after it are left to the entry reader.
 * The number 20, given to zstd first and then withdrawn, stays refused, as
 * 7-Zip and libarchive refuse it.  libzstd allocates through
 * pyxlocal::allocate, and its default window limit (128 MiB) bounds what a
 * forged frame header can ask for. */
#ifdef PYX_WITH_ZSTD

#include "../alloc.h"
#include "../format.h"
#include "codecs.h"

#include <cstddef>

#define ZSTD_STATIC_LINKING_ONLY /* ZSTD_createDCtx_advanced: our allocator */
#include <zstd.h>
#include <zstd_errors.h>

namespace pyxlocal {

namespace {

struct ZstdDecoder : Decoder {
    ZSTD_DCtx *context = nullptr;
    PulledInput in;
    CodecStatus verdict = CodecStatus::Progress;
};

void *zstdAlloc(void *opaque, std::size_t size) { return codecAllocItems(opaque, 1, size); }

Decoder *createDecoder(const CodecInput &input, const CodecEntry &) {
    ZstdDecoder *d = create<ZstdDecoder>();
    if (d == nullptr) {
        return nullptr;
    }
    d->in.input = input;
    const ZSTD_customMem memory = {zstdAlloc, codecRelease, nullptr};
    d->context = ZSTD_createDCtx_advanced(memory);
    if (d->context == nullptr) {
        destroy(d);
        return nullptr;
    }
    return d;
}

CodecStatus decode(Decoder *decoder, unsigned char *out, std::size_t room, std::size_t *produced) {
    ZstdDecoder *d = static_cast<ZstdDecoder *>(decoder);
    ZSTD_DCtx *context = d->context;
    return pump(d->in, d->verdict, out, room, produced,
                [context](const PulledInput &in, unsigned char *to, std::size_t space,
                          std::size_t *used, std::size_t *made) {
                    ZSTD_inBuffer source = {in.next, in.left, 0};
                    ZSTD_outBuffer target = {to, space, 0};
                    const std::size_t result = ZSTD_decompressStream(context, &target, &source);
                    *used = source.pos;
                    *made = target.pos;
                    if (ZSTD_isError(result)) {
                        switch (ZSTD_getErrorCode(result)) {
                            case ZSTD_error_memory_allocation:
                            case ZSTD_error_frameParameter_windowTooLarge:
                                return CodecStatus::NoMemory;
                            default:
                                return CodecStatus::Damaged;
                        }
                    }
                    /* 0: the frame is complete and all of it delivered. */
                    return result == 0 ? CodecStatus::End : CodecStatus::Progress;
                });
}

std::size_t unusedInput(const Decoder *decoder) {
    return static_cast<const ZstdDecoder *>(decoder)->in.left;
}

void destroyDecoder(Decoder *decoder) {
    ZstdDecoder *d = static_cast<ZstdDecoder *>(decoder);
    if (d != nullptr) {
        ZSTD_freeDCtx(d->context);
    }
    destroy(d);
}

}  // namespace

const Codec zstdCodec = {PYX_METHOD_ZSTD, "Zstandard", createDecoder,
                         decode,          unusedInput, destroyDecoder};

}  // namespace pyxlocal

#endif /* PYX_WITH_ZSTD */
