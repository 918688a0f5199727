/* deflate_isal.cpp -- Deflate (method 8) through ISA-L's raw inflater, the
 * table's choice for streaming reads in builds with PYX_WITH_ISAL: it
 * decodes about twice as fast as zlib.  It has no access points (its public
 * state cannot be restarted at a bit position), so a reader that seeks
 * switches to zlib's codec.  ISA-L accepts some invalid streams zlib
 * refuses (an incomplete set of Huffman codes): such data decodes to bytes
 * the entry's CRC-32 then refuses.  Its state (about 85 KiB, with its own
 * window) is allocated through pyxlocal::allocate. */
#include "codecs.h"

/* Compiled only into ISA-L builds: every source compiled together without
 * ISA-L still makes the library. */
#ifdef PYX_WITH_ISAL

#include <climits>
#include <cstddef>
#include <cstdint>

#include <isa-l/igzip_lib.h>

#include "../alloc.h"
#include "../format.h"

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
    /* Not cleared: isal_inflate_init sets up what ISA-L reads, and clearing
     * 85 KiB per entry would cost more than reading a small one. */
    void *block = allocate(sizeof(IsalDecoder));
    if (block == nullptr) {
        return nullptr;
    }
    auto *d = new (block) IsalDecoder;
    isal_inflate_init(&d->state);
    d->state.crc_flag = ISAL_DEFLATE; /* raw data: ZIP keeps the CRC-32 */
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
                        /* ISA-L loads input ahead of its need: whole bytes
                         * after the stream's last bit are not the stream's. */
                        const std::size_t unread =
                            s.read_in_length > 0 ? static_cast<std::size_t>(s.read_in_length) / 8
                                                 : 0;
                        if (unread > consumed) {
                            d->unreadBefore = unread - consumed;
                            consumed = 0;
                        } else {
                            consumed -= unread;
                        }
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

const Codec deflateIsalCodec = {
    PYX_METHOD_DEFLATED, "Deflate", createDecoder, decode, unusedInput, destroyDecoder,
    wholeDeflate,        0,         nullptr,       nullptr};

}  // namespace pyxlocal

#endif /* PYX_WITH_ISAL */
