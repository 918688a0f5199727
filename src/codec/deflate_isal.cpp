/* deflate_isal.cpp -- Deflate's fast road (deflate.cpp) in builds with
 * PYX_WITH_ISAL: ISA-L's raw inflater, streaming and for whole entries in
 * one call.  It decodes about twice as fast as zlib, and a whole entry within
 * 10 % of libdeflate.  libdeflate is not used: it reads the fixed code's
 * length symbols 286 and 287, which zlib and ISA-L refuse, so a verdict would
 * depend on how much a read asks for.  ISA-L has no access points (its
 * public state cannot be restarted at a bit position).  Its state (about
 * 85 KiB, with its own window) is allocated through pyxlocal::allocate. */
#include "codecs.h"

/* Compiled only into ISA-L builds: every source compiled together without
 * ISA-L still makes the library. */
#ifdef PYX_WITH_ISAL

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <isa-l/igzip_lib.h>

#include "../alloc.h"
#include "../format.h"
#include "../isal.h"

namespace pyxlocal {

namespace {

struct IsalDecoder : Decoder {
    inflate_state state;
    PulledInput in;
    CodecStatus verdict = CodecStatus::Progress;
    /* Bytes ISA-L read ahead of the stream's end out of chunks before the last. */
    std::size_t unreadBefore = 0;
};

Decoder *createDecoder(const CodecInput &input, const CodecEntry &) {
    /* Not cleared but for its history (isalStart): clearing 85 KiB per
     * entry would cost more than reading a small one. */
    void *block = allocate(sizeof(IsalDecoder));
    if (block == nullptr) {
        return nullptr;
    }
    auto *d = new (block) IsalDecoder;
    isalStart(&d->state);
    d->in.input = input;
    return d;
}

CodecStatus decode(Decoder *decoder, unsigned char *out, std::size_t room, std::size_t *produced) {
    IsalDecoder *d = static_cast<IsalDecoder *>(decoder);
    inflate_state &s = d->state;
    return pump(d->in, d->verdict, out, room, produced,
                [d, &s](const PulledInput &in, unsigned char *to, std::size_t space,
                        std::size_t *used, std::size_t *made) {
                    s.next_in = const_cast<uint8_t *>(in.next);
                    s.avail_in = in.left32();
                    s.next_out = to;
                    s.avail_out = space > UINT_MAX ? UINT_MAX : static_cast<uint32_t>(space);
                    const uint32_t inBefore = s.avail_in;
                    const uint32_t outBefore = s.avail_out;
                    const int result = isal_inflate(&s);
                    std::size_t consumed = inBefore - s.avail_in;
                    *made = outBefore - s.avail_out;
                    if (result < 0) {
                        *used = consumed;
                        return CodecStatus::Damaged;
                    }
                    if (s.block_state == ISAL_BLOCK_FINISH) {
                        d->unreadBefore = isalGiveBack(s, &consumed);
                        *used = consumed;
                        return CodecStatus::End;
                    }
                    *used = consumed;
                    return CodecStatus::Progress;
                });
}

std::size_t unusedInput(const Decoder *decoder) {
    const IsalDecoder *d = static_cast<const IsalDecoder *>(decoder);
    return d->in.left + d->unreadBefore;
}

void destroyDecoder(Decoder *decoder) { destroy(static_cast<IsalDecoder *>(decoder)); }

}  // namespace

/* A whole stream in one call (in pieces of ISA-L's 32-bit counts when
 * larger).  Input ending before the stream does, or the room running out,
 * is Damaged here: the streaming decoder then gives the verdict. */
CodecStatus isalInflateWhole(const unsigned char *in, std::size_t inLength, unsigned char *out,
                             std::size_t room, std::size_t *used, std::size_t *produced) {
    *used = 0;
    *produced = 0;
    inflate_state *s = static_cast<inflate_state *>(allocate(sizeof(inflate_state)));
    if (s == nullptr) {
        return CodecStatus::NoMemory;
    }
    isalStart(s);
    std::size_t inLeft = inLength;
    std::size_t outLeft = room;
    s->next_in = const_cast<uint8_t *>(in);
    s->next_out = out;
    CodecStatus status = CodecStatus::Damaged;
    for (;;) {
        const uint32_t inChunk = inLeft > UINT_MAX ? UINT_MAX : static_cast<uint32_t>(inLeft);
        const uint32_t outChunk = outLeft > UINT_MAX ? UINT_MAX : static_cast<uint32_t>(outLeft);
        s->avail_in = inChunk;
        s->avail_out = outChunk;
        const int result = isal_inflate(s);
        inLeft -= inChunk - s->avail_in;
        outLeft -= outChunk - s->avail_out;
        if (result < 0) {
            break;
        }
        if (s->block_state == ISAL_BLOCK_FINISH) {
            std::size_t consumed = inLength - inLeft;
            isalGiveBack(*s, &consumed); /* all the input there is: nothing before it */
            *used = consumed;
            status = CodecStatus::End;
            break;
        }
        /* Neither piece ran out (or both did): ISA-L can go no further. */
        if ((s->avail_in != 0 || inLeft == 0) && (s->avail_out != 0 || outLeft == 0)) {
            break;
        }
    }
    *produced = room - outLeft;
    release(s);
    return status;
}

const Codec isalInflateRoad = {PYX_METHOD_DEFLATED,
                               "Deflate",
                               createDecoder,
                               decode,
                               unusedInput,
                               destroyDecoder,
                               nullptr,
                               0,
                               nullptr,
                               nullptr};

}  // namespace pyxlocal

#endif /* PYX_WITH_ISAL */
