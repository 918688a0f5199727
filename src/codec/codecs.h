/* codecs.h -- what the codec files share and the table in codec.cpp needs:
 * each built-in codec's descriptor, the pulled-input cursor the library
 * wrappers refill from, and the allocator adapters that route zlib's,
 * libbz2's, liblzma's and libzstd's allocations through pyxlocal::allocate,
 * so that the test seam reaches them too. */
#ifndef PYX_CODEC_CODECS_H
#define PYX_CODEC_CODECS_H

#include "codec.h"
#include "memory.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace pyxlocal {

/* Each codec's state derives from this, in its own file. */
struct Decoder {};

/* Always built: zlib is a hard dependency and Deflate64 is pyx's own.
 * deflateCodec (deflate.cpp) is Deflate's one codec, which chooses among
 * its roads: zlib's inflater, with access points (deflate_zlib.cpp), and
 * ISA-L's, streaming and whole (deflate_isal.cpp), where built in. */
extern const Codec deflateCodec;
extern const Codec deflate64Codec;
extern const Codec zlibInflateRoad;
constexpr uint32_t kDeflateWindow = 32768; /* what an access point holds */
#ifdef PYX_WITH_ISAL
extern const Codec isalInflateRoad;
CodecStatus isalInflateWhole(const unsigned char *in, std::size_t inLength, unsigned char *out,
                             std::size_t room, std::size_t *used, std::size_t *produced);
#endif
#ifdef PYX_WITH_BZIP2
extern const Codec bzip2Codec;
#endif
#ifdef PYX_WITH_LZMA
extern const Codec lzmaCodec;
extern const Codec xzCodec;
#endif
#ifdef PYX_WITH_ZSTD
extern const Codec zstdCodec;
#endif

/* The chunk a decoder is consuming.  refill() asks fetch for the next chunk
 * once the current one is used up; after fetch says there is no more (or
 * fails) it never asks again. */
struct PulledInput {
    CodecInput input{};
    const unsigned char *next = nullptr;
    std::size_t left = 0;
    bool exhausted = false; /* fetch said no more, or failed */
    bool failed = false;    /* fetch failed */

    /* Fetches when the chunk is used up; true when bytes are at hand. */
    bool refill() {
        while (left == 0 && !exhausted) {
            const unsigned char *data = nullptr;
            std::size_t length = 0;
            if (input.fetch(input.context, &data, &length) < 0) {
                failed = true;
                exhausted = true;
            } else if (length == 0 || data == nullptr) {
                exhausted = true;
            } else {
                next = data;
                left = length;
            }
        }
        return left != 0;
    }

    /* The chunk's bytes as a library's 32-bit count takes them. */
    unsigned int left32() const {
        return left > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(left);
    }

    void consume(std::size_t count) {
        next += count;
        left -= count;
    }

    /* The status for a decoder that needs input it cannot get. */
    CodecStatus starved() const {
        return failed ? CodecStatus::ReadFailed : CodecStatus::Truncated;
    }
};

/* The decode loop every library wrapper shares.  step(in, out, room, &used,
 * &made) runs the library once over the chunk at hand (in.next, in.left) and
 * answers Progress, End, Damaged or NoMemory; pump refills, counts, and turns
 * a step that can go no further for want of input into Truncated (or
 * ReadFailed).  verdict is sticky: once a stream ends or fails it stays so.
 * Bytes made before a failure are delivered first, the failure on the next
 * call.  paused() is asked after each step; true ends the call there (a
 * decoder at an access point). */
template <typename Step, typename Pause>
CodecStatus pump(PulledInput &in, CodecStatus &verdict, unsigned char *out, std::size_t room,
                 std::size_t *produced, Step step, Pause paused) {
    *produced = 0;
    if (verdict != CodecStatus::Progress) {
        return verdict;
    }
    std::size_t done = 0;
    int idle = 0; /* steps in a row that moved nothing though input was at hand */
    while (done < room) {
        in.refill();
        if (in.failed) {
            /* Not the end of the input: the library must not be told so. */
            verdict = CodecStatus::ReadFailed;
            break;
        }
        std::size_t used = 0;
        std::size_t made = 0;
        const CodecStatus status = step(in, out + done, room - done, &used, &made);
        in.consume(used);
        done += made;
        if (status != CodecStatus::Progress) {
            verdict = status;
            break;
        }
        if (paused()) {
            break; /* at an access point: the caller takes it first */
        }
        if (used != 0 || made != 0) {
            idle = 0;
        } else if (in.exhausted) {
            verdict = in.starved();
            break;
        } else if (in.left != 0 && ++idle > 1) {
            /* A library that takes nothing and gives nothing would spin. */
            verdict = CodecStatus::Damaged;
            break;
        }
    }
    *produced = done;
    if (verdict == CodecStatus::End || done == 0) {
        return verdict;
    }
    return CodecStatus::Progress;
}

/* pump for decoders that never pause. */
template <typename Step>
CodecStatus pump(PulledInput &in, CodecStatus &verdict, unsigned char *out, std::size_t room,
                 std::size_t *produced, Step step) {
    return pump(in, verdict, out, room, produced, step, [] { return false; });
}

/* Decodes and drops `count` bytes of a stream through decode(out, room,
 * &made), room by room of scratch: Progress once they are passed, else the
 * status that stopped it, with *passed the count passed (End may come with
 * the last of them).  A decoder that starts a stream again from its start,
 * to settle a doubt of another, passes over what was delivered with it. */
template <typename Decode>
CodecStatus passOver(uint64_t count, unsigned char *scratch, std::size_t room, uint64_t *passed,
                     Decode decode) {
    *passed = 0;
    while (*passed < count) {
        const uint64_t left = count - *passed;
        std::size_t made = 0;
        const CodecStatus status =
            decode(scratch, left < room ? static_cast<std::size_t>(left) : room, &made);
        *passed += made;
        if (status != CodecStatus::Progress) {
            return status;
        }
    }
    return CodecStatus::Progress;
}

/* Allocator adapters in the shapes the libraries ask for (a count of items of
 * a size, checked for overflow; or a byte size).  opaque is the decoder's
 * MemoryCharge (CodecEntry::memory), or null for none. */
void *codecAllocItems(void *opaque, std::size_t items, std::size_t size);
void codecRelease(void *opaque, void *block);
/* A library's allocation failure: OverBudget when the charge refused it,
 * else NoMemory. */
CodecStatus memoryFailure(const MemoryCharge *charge);

}  // namespace pyxlocal

#endif /* PYX_CODEC_CODECS_H */
