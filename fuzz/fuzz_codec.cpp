// Fuzz target over the codecs of src/codec/ (every method this build decodes).
//
// What it proves: for any stream, a decoder neither crashes, hangs, leaks,
// reads outside the chunks it is handed or writes outside the room it is
// given, nor runs into undefined behaviour; it never claims more bytes than
// its room, every Progress brings bytes, End stays End, and the unused input
// it reports lies within what it fetched.  Chunks and rooms are allocated to
// their exact sizes, so AddressSanitizer sees any stray access.
//
// Input layout: an 8-byte header, then the stream.
//   0     the method, as an index into kMethods
//   1     bit 0: the entry's LZMA end-marker flag (flag bit 1); bit 1: decode
//         again as a reader allowing threads (BZip2's), which must give the
//         same bytes, status and unused input; bit 2 (Deflate): take access
//         points every 32 KiB on the sequential road, then decode on threads
//         between them (InflateRun), a point altered as bits 3-5 say, which
//         must deliver only the sequential bytes, and all of them when it ends
//   2-4   the recorded uncompressed size, little-endian
//   5     how rooms are sized; 6 how chunks are sized (see pickSize)
//   7     the seed of the sizes drawn
// Output stops after kOutputCap bytes.  fuzz/make_codec_corpus.py writes
// seeds in this layout.

#include "codec/codec.h"
#include "fuzz_common.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kOutputCap = 4u << 20;
/* Deflate, Deflate64, BZip2, LZMA, XZ, Zstandard. */
constexpr uint32_t kMethods[] = {8, 9, 12, 14, 95, 93};

struct Sizes {
    uint32_t state;
    uint8_t mode;

    uint32_t next() {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    }
    size_t pick() {
        switch (mode % 6) {
            case 0:
                return 1;
            case 1:
                return 1 + next() % 16;
            case 2:
                return 1 + next() % 4096;
            case 3:
                return 65536;
            case 4:
                return 1 + next() % 200000;
            default: /* a mix of the above */
                return (next() & 1) != 0 ? 1 + next() % 8 : 1 + next() % 70000;
        }
    }
};

struct Source {
    const uint8_t *data;
    size_t left;
    Sizes sizes;
    std::unique_ptr<unsigned char[]> chunk;
    size_t fetched = 0;
    const uint8_t *start = nullptr;
    size_t size = 0;

    static int rewind(void *context) {
        Source *s = static_cast<Source *>(context);
        s->data = s->start;
        s->left = s->size;
        s->fetched = 0;
        return 0;
    }

    static int fetch(void *context, const unsigned char **data, size_t *length) {
        Source *s = static_cast<Source *>(context);
        size_t n = s->sizes.pick();
        n = n < s->left ? n : s->left;
        s->chunk.reset(n != 0 ? new unsigned char[n] : nullptr);
        if (n != 0) {
            std::memcpy(s->chunk.get(), s->data, n);
        }
        s->data += n;
        s->left -= n;
        s->fetched += n;
        *data = s->chunk.get();
        *length = n;
        return 0;
    }
};

struct Run {
    pyxlocal::CodecStatus status = pyxlocal::CodecStatus::Progress;
    std::string bytes;
    size_t unused = 0;
};

/* Decodes the stream after the header with the header's rooms and chunks;
 * with threads, as a reader that allows them (and can rewind). */
Run decodeOnce(const pyxlocal::Codec *codec, const uint8_t *data, size_t size, bool threads) {
    pyxlocal::CodecEntry entry{(data[1] & 1u) != 0 ? 2u : 0u,
                               data[2] | (uint32_t{data[3]} << 8) | (uint32_t{data[4]} << 16)};
    entry.threads = threads;
    Sizes rooms{data[7] * 2654435761u, data[5]};
    Source source{data + kHeaderSize, size - kHeaderSize, Sizes{data[7] + 1u, data[6]}, nullptr};
    source.start = source.data;
    source.size = source.left;
    const pyxlocal::CodecInput input{Source::fetch, &source, Source::rewind};

    Run run;
    pyxlocal::Decoder *decoder = codec->create(input, entry);
    FUZZ_CHECK(decoder != nullptr); /* nothing fails allocation here */
    pyxlocal::CodecStatus &status = run.status;
    while (run.bytes.size() < kOutputCap) {
        const size_t room = rooms.pick();
        std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
        size_t produced = ~size_t{0};
        status = codec->decode(decoder, out.get(), room, &produced);
        FUZZ_CHECK(produced <= room);
        run.bytes.append(reinterpret_cast<const char *>(out.get()), produced);
        if (status != pyxlocal::CodecStatus::Progress) {
            break;
        }
        FUZZ_CHECK(produced != 0);
    }
    if (status == pyxlocal::CodecStatus::End) {
        run.unused = codec->unusedInput(decoder);
        FUZZ_CHECK(run.unused <= source.fetched);
        unsigned char byte = 0;
        size_t produced = 1;
        FUZZ_CHECK(codec->decode(decoder, &byte, 1, &produced) == pyxlocal::CodecStatus::End);
        FUZZ_CHECK(produced == 0);
    } else if (status != pyxlocal::CodecStatus::Progress) {
        /* A failure is sticky too. */
        unsigned char byte = 0;
        size_t produced = 1;
        FUZZ_CHECK(codec->decode(decoder, &byte, 1, &produced) == status);
        FUZZ_CHECK(produced == 0);
    }
    codec->destroy(decoder);
    return run;
}

/* Deflate on threads between the points the sequential road took: the run
 * may doubt, but whatever it delivers is the sequential road's, and when it
 * ends it delivered all of it.  Bits 3-5 of byte 1 alter one point (its
 * window, its input byte, its bit count, its output), which the run must
 * catch or find harmless. */
void compareThreaded(const uint8_t *data, size_t size) {
    const pyxlocal::Codec *codec = pyxlocal::findCodec(8);
    const unsigned char *stream = data + kHeaderSize;
    const size_t length = size - kHeaderSize;
    Source source{stream, length, Sizes{data[7] + 1u, data[6]}, nullptr};
    source.start = source.data;
    source.size = source.left;
    pyxlocal::CodecEntry entry{0, 0};
    entry.pointSpacing = 32768; /* the least spacing the run takes */
    pyxlocal::Decoder *decoder =
        codec->create(pyxlocal::CodecInput{Source::fetch, &source, nullptr}, entry);
    FUZZ_CHECK(decoder != nullptr);
    constexpr size_t kMost = 64;
    pyxlocal::CodecPoint points[kMost];
    std::unique_ptr<unsigned char[]> windows[kMost];
    unsigned char *windowAt[kMost];
    size_t count = 0;
    std::string sequential;
    pyxlocal::CodecStatus status = pyxlocal::CodecStatus::Progress;
    std::unique_ptr<unsigned char[]> out(new unsigned char[65536]);
    while (status == pyxlocal::CodecStatus::Progress && sequential.size() < kOutputCap) {
        size_t produced = 0;
        status = codec->decode(decoder, out.get(), 65536, &produced);
        sequential.append(reinterpret_cast<const char *>(out.get()), produced);
        if (count < kMost) {
            windows[count].reset(new unsigned char[codec->maxWindow]);
            if (codec->point(decoder, &points[count], windows[count].get())) {
                windowAt[count] = windows[count].get();
                ++count;
            }
        }
    }
    const size_t used = status == pyxlocal::CodecStatus::End
                            ? source.fetched - codec->unusedInput(decoder)
                            : length;
    codec->destroy(decoder);
    if (count == 0) {
        return;
    }
    const unsigned alter = (data[1] >> 3) & 7u;
    pyxlocal::CodecPoint &victim = points[data[7] % count];
    switch (alter) {
        case 1:
            windowAt[data[7] % count][data[5] % 32768] ^= 1;
            break;
        case 2:
            victim.input += victim.input < used ? 1 : 0;
            break;
        case 3:
            victim.bits = (victim.bits + 1) % 8;
            break;
        case 4:
            victim.output += 1;
            break;
        default:
            break;
    }
    struct Memory {
        const unsigned char *bytes;
        size_t size;
        static int readAt(void *context, uint64_t offset, unsigned char *to, size_t n) {
            const Memory *m = static_cast<const Memory *>(context);
            if (offset > m->size || n > m->size - offset) {
                return -1;
            }
            std::memcpy(to, m->bytes + offset, n);
            return 0;
        }
    } memory{stream, used};
    /* The size the sequential road reached stands for the recorded one. */
    pyxlocal::InflateRun *run =
        pyxlocal::startInflateRun({Memory::readAt, &memory}, used, sequential.size(), points,
                                  windowAt, count, 1 + data[6] % 4);
    if (run == nullptr) {
        return; /* points that do not fit: the sequential road alone */
    }
    std::string threaded;
    pyxlocal::RunStatus verdict = pyxlocal::RunStatus::Progress;
    while (verdict == pyxlocal::RunStatus::Progress) {
        size_t produced = 0;
        verdict = pyxlocal::inflateRunRead(run, out.get(), 1 + data[5] * 257u % 65536, &produced);
        threaded.append(reinterpret_cast<const char *>(out.get()), produced);
        FUZZ_CHECK(threaded.size() <= sequential.size());
    }
    FUZZ_CHECK(sequential.compare(0, threaded.size(), threaded) == 0);
    if (verdict == pyxlocal::RunStatus::End) {
        FUZZ_CHECK(status == pyxlocal::CodecStatus::End);
        FUZZ_CHECK(threaded == sequential);
    }
    pyxlocal::stopInflateRun(run);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kHeaderSize) {
        return 0;
    }
    const uint32_t method = kMethods[data[0] % (sizeof kMethods / sizeof kMethods[0])];
    const pyxlocal::Codec *codec = pyxlocal::findCodec(method);
    if (codec == nullptr) {
        return 0; /* not in this build */
    }
    const Run one = decodeOnce(codec, data, size, false);
    if (method == 8 && (data[1] & 4u) != 0) {
        compareThreaded(data, size);
    }
    if ((data[1] & 2u) != 0) {
        /* Threads change nothing a caller sees: bytes, status, unused input.
         * Output stopped at the cap compares only as far as both came. */
        const Run threads = decodeOnce(codec, data, size, true);
        if (one.status == pyxlocal::CodecStatus::Progress ||
            threads.status == pyxlocal::CodecStatus::Progress) {
            const size_t both = std::min(one.bytes.size(), threads.bytes.size());
            FUZZ_CHECK(one.bytes.compare(0, both, threads.bytes, 0, both) == 0);
        } else {
            FUZZ_CHECK(threads.status == one.status);
            FUZZ_CHECK(threads.bytes == one.bytes);
            FUZZ_CHECK(threads.unused == one.unused);
        }
    }
    return 0;
}
