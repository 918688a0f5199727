/* deflate.cpp -- Deflate (method 8): one codec over two roads.  Where ISA-L
 * is built in it streams the entry and inflates a whole one in one call;
 * zlib decodes for readers that take access points (ISA-L cannot resume at
 * a bit position), and zlib is the reference that names a stream's damage.
 * Without ISA-L zlib is every road.
 *
 * One verdict on every road.  ISA-L reads some invalid streams zlib refuses
 * (an incomplete set of Huffman codes whose unused codes never occur), so:
 * whether a stream is sound is ISA-L's finding, what its damage is zlib's.
 * When zlib, decoding for access points, finds damage, ISA-L decodes the
 * stream again from its start, passes over what zlib delivered and goes on
 * (the stream has no access points after that).  When the entry's checks
 * find a stream unsound, settle lets zlib decode it again from its start
 * and name the damage. */
#include "../alloc.h"
#include "../format.h"
#include "codecs.h"

#include <cstddef>
#include <cstdint>

namespace pyxlocal {

namespace {

#ifdef PYX_WITH_ISAL
/* What a hand-over or a settling decode passes over, a piece at a time. */
constexpr std::size_t kScratch = 16384;
#endif

struct DeflateDecoder : Decoder {
    CodecInput input{};
    CodecEntry entry{};
    const Codec *road = nullptr;
    Decoder *decoder = nullptr;
    uint64_t output = 0; /* bytes the stream decoded to so far, from its start */
    CodecStatus failed = CodecStatus::Progress; /* a hand-over's failure, sticky */

    DeflateDecoder() = default;
    DeflateDecoder(const DeflateDecoder &) = delete;
    DeflateDecoder &operator=(const DeflateDecoder &) = delete;
    ~DeflateDecoder() { drop(); }

    void drop() {
        if (decoder != nullptr) {
            road->destroy(decoder);
            decoder = nullptr;
        }
    }
};

/* The road for a new decoder: zlib's when access points are asked for. */
const Codec *roadFor(const CodecEntry &entry) {
#ifdef PYX_WITH_ISAL
    if (entry.pointSpacing == 0) {
        return &isalInflateRoad;
    }
#else
    (void)entry;
#endif
    return &zlibInflateRoad;
}

Decoder *createDecoder(const CodecInput &input, const CodecEntry &entry) {
    DeflateDecoder *d = create<DeflateDecoder>();
    if (d == nullptr) {
        return nullptr;
    }
    d->input = input;
    d->entry = entry;
    d->road = roadFor(entry);
    d->decoder = d->road->create(input, entry);
    if (d->decoder == nullptr) {
        destroy(d);
        return nullptr;
    }
    return d;
}

Decoder *resumeDecoder(const CodecInput &input, const CodecEntry &entry, const CodecPoint &point,
                       const unsigned char *window) {
    DeflateDecoder *d = create<DeflateDecoder>();
    if (d == nullptr) {
        return nullptr;
    }
    d->input = input;
    d->entry = entry;
    d->road = &zlibInflateRoad;
    d->output = point.output;
    d->decoder = zlibInflateRoad.resume(input, entry, point, window);
    if (d->decoder == nullptr) {
        destroy(d);
        return nullptr;
    }
    return d;
}

#ifdef PYX_WITH_ISAL
/* zlib found damage: ISA-L decodes the stream from its start and passes
 * over what was delivered.  Progress when it stands there, else the status
 * that stopped it (a stream that ends before those bytes is damaged). */
CodecStatus handToIsal(DeflateDecoder *d) {
    d->drop();
    d->road = &isalInflateRoad;
    if (d->input.rewind(d->input.context) < 0) {
        return CodecStatus::ReadFailed;
    }
    d->decoder =
        isalInflateRoad.create(d->input, CodecEntry{d->entry.flags, d->entry.uncompressedSize});
    if (d->decoder == nullptr) {
        return CodecStatus::NoMemory;
    }
    auto *scratch = static_cast<unsigned char *>(allocate(kScratch));
    if (scratch == nullptr) {
        return CodecStatus::NoMemory;
    }
    uint64_t passed = 0;
    Decoder *isal = d->decoder;
    const CodecStatus status =
        passOver(d->output, scratch, kScratch, &passed,
                 [isal](unsigned char *to, std::size_t room, std::size_t *made) {
                     return isalInflateRoad.decode(isal, to, room, made);
                 });
    release(scratch);
    return status == CodecStatus::End ? CodecStatus::Damaged : status;
}
#endif

CodecStatus decode(Decoder *decoder, unsigned char *out, std::size_t room, std::size_t *produced) {
    DeflateDecoder *d = static_cast<DeflateDecoder *>(decoder);
    if (d->decoder == nullptr) {
        *produced = 0;
        return d->failed;
    }
    CodecStatus status = d->road->decode(d->decoder, out, room, produced);
#ifdef PYX_WITH_ISAL
    if (status == CodecStatus::Damaged && d->road == &zlibInflateRoad &&
        d->input.rewind != nullptr) {
        status = handToIsal(d);
        if (status != CodecStatus::Progress) {
            d->drop();
            d->failed = status;
            return status;
        }
        status = d->road->decode(d->decoder, out, room, produced);
    }
#endif
    d->output += *produced;
    return status;
}

std::size_t unusedInput(const Decoder *decoder) {
    const DeflateDecoder *d = static_cast<const DeflateDecoder *>(decoder);
    return d->decoder != nullptr ? d->road->unusedInput(d->decoder) : 0;
}

void destroyDecoder(Decoder *decoder) { destroy(static_cast<DeflateDecoder *>(decoder)); }

bool takePoint(Decoder *decoder, CodecPoint *point, unsigned char *window) {
    DeflateDecoder *d = static_cast<DeflateDecoder *>(decoder);
    return d->road == &zlibInflateRoad && d->decoder != nullptr &&
           zlibInflateRoad.point(d->decoder, point, window);
}

#ifdef PYX_WITH_ISAL
/* zlib, the reference, decodes the stream again from its start. */
CodecStatus settle(const CodecInput &input, const CodecEntry &entry, uint64_t cap,
                   uint64_t *produced) {
    *produced = 0;
    if (input.rewind == nullptr || input.rewind(input.context) < 0) {
        return CodecStatus::ReadFailed;
    }
    Decoder *z = zlibInflateRoad.create(input, CodecEntry{entry.flags, entry.uncompressedSize});
    if (z == nullptr) {
        return CodecStatus::NoMemory;
    }
    unsigned char scratch[kScratch];
    const CodecStatus status =
        passOver(cap, scratch, sizeof scratch, produced,
                 [z](unsigned char *to, std::size_t room, std::size_t *made) {
                     return zlibInflateRoad.decode(z, to, room, made);
                 });
    zlibInflateRoad.destroy(z);
    return status;
}
#endif

}  // namespace

const Codec deflateCodec = {PYX_METHOD_DEFLATED,
                            "Deflate",
                            createDecoder,
                            decode,
                            unusedInput,
                            destroyDecoder,
#ifdef PYX_WITH_ISAL
                            isalInflateWhole,
#else
                            nullptr,
#endif
                            kDeflateWindow,
                            takePoint,
                            resumeDecoder,
#ifdef PYX_WITH_ISAL
                            settle
#else
                            nullptr
#endif
};

}  // namespace pyxlocal
