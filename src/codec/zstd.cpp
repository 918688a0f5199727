/* zstd.cpp -- Zstandard (method 93) through libzstd's streaming decoder.  A
 * ZIP entry holds one frame; bytes after it are left to the entry reader.
 * The number 20, given to zstd first and then withdrawn, stays refused, as
 * 7-Zip and libarchive refuse it.  libzstd allocates through
 * pyxlocal::allocate, from the archive's memory budget (CodecEntry::memory):
 * the budget, not libzstd's fixed window limit of 128 MiB, bounds what a
 * frame header can ask for, so a raised budget reads --long=31 frames. */
#ifdef PYX_WITH_ZSTD

#include "../alloc.h"
#include "../format.h"
#include "codecs.h"

#include <cstddef>
#include <cstdint>

#define ZSTD_STATIC_LINKING_ONLY /* ZSTD_createDCtx_advanced: our allocator */
#include <zstd.h>
#include <zstd_errors.h>

namespace pyxlocal {

namespace {

struct ZstdDecoder : Decoder {
    ZSTD_DCtx *context = nullptr;
    PulledInput in;
    CodecStatus verdict = CodecStatus::Progress;
    MemoryCharge *charge = nullptr;
};

void *zstdAlloc(void *opaque, std::size_t size) { return codecAllocItems(opaque, 1, size); }

Decoder *createDecoder(const CodecInput &input, const CodecEntry &entry) {
    ZstdDecoder *d = create<ZstdDecoder>();
    if (d == nullptr) {
        return nullptr;
    }
    d->in.input = input;
    d->charge = entry.memory;
    const ZSTD_customMem memory = {zstdAlloc, codecRelease, entry.memory};
    d->context = ZSTD_createDCtx_advanced(memory);
    if (d->context == nullptr) {
        destroy(d);
        return nullptr;
    }
    if (entry.memory != nullptr) {
        /* The budget decides; libzstd's own cap would refuse windows the
         * budget allows. */
        ZSTD_DCtx_setParameter(d->context, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX);
    }
    return d;
}

CodecStatus decode(Decoder *decoder, unsigned char *out, std::size_t room, std::size_t *produced) {
    ZstdDecoder *d = static_cast<ZstdDecoder *>(decoder);
    ZSTD_DCtx *context = d->context;
    MemoryCharge *charge = d->charge;
    return pump(d->in, d->verdict, out, room, produced,
                [context, charge](const PulledInput &in, unsigned char *to, std::size_t space,
                                  std::size_t *used, std::size_t *made) {
                    ZSTD_inBuffer source = {in.next, in.left, 0};
                    ZSTD_outBuffer target = {to, space, 0};
                    const std::size_t result = ZSTD_decompressStream(context, &target, &source);
                    *used = source.pos;
                    *made = target.pos;
                    if (ZSTD_isError(result)) {
                        switch (ZSTD_getErrorCode(result)) {
                            case ZSTD_error_memory_allocation:
                                return memoryFailure(charge);
                            case ZSTD_error_frameParameter_windowTooLarge:
                                /* more than any limit may allow: past 2 GiB */
                                if (charge == nullptr) {
                                    return CodecStatus::NoMemory;
                                }
                                charge->refuse((uint64_t{1} << ZSTD_WINDOWLOG_MAX) + 1);
                                return CodecStatus::OverBudget;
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
