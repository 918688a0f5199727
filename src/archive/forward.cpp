/* forward.cpp -- the forward reader: local headers in file order, from a
 * source read once from its first byte to its last (a pipe, a socket, a
 * caller's stream), and the same walk over a seekable one as a salvage.
 *
 * All input passes through one buffer of kBufferSize bytes: room for the
 * largest record read whole (a central header of 46 + 3 x 65,535 bytes, the
 * end record and its comment) and for the look-ahead a data descriptor
 * needs.  `begin` is the next unread byte; bytes before it are gone once the
 * buffer is compacted, which only `fill` does.  A codec's fetch hands out
 * what the buffer holds and moves `begin` past it; when the stream ends
 * inside that chunk the unused bytes are taken back (Codec::unusedInput),
 * which is sound because nothing compacts between the fetch and that.
 *
 * Per entry the walk keeps 40 bytes (Seen) for the check against the
 * central directory at the end, found by local header offset, which grows
 * with the walk, so a binary search finds it. */
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "../codec/codec.h"
#include "../crc32.h"
#include "archive.h"

namespace {

using pyxlocal::allocate;
using pyxlocal::le16;
using pyxlocal::le32;
using pyxlocal::le64;
using pyxlocal::release;

constexpr std::size_t kBufferSize = std::size_t{256} << 10;
constexpr std::size_t kReadSize = std::size_t{64} << 10;
constexpr std::size_t kOutputPiece = std::size_t{256} << 10;
/* A descriptor at most: signature, CRC-32, two 8-byte sizes; and the
 * signature that must follow it. */
constexpr std::size_t kDescriptorLook = 24 + 4;
/* The dictionary an LZMA entry of unknown size may ask for at most. */
constexpr uint64_t kLzmaUnknownSize = uint64_t{64} << 20;
constexpr uint32_t kSigDigitalSignature = 0x05054B50;
constexpr uint32_t kSigSpanMarker = 0x30304B50; /* "PK00": a one-part split archive */

/* What the walk saw of an entry, for the directory's check. */
struct Seen {
    uint64_t offset;
    uint64_t compressed;
    uint64_t uncompressed;
    uint32_t crc;
    uint32_t nameCrc; /* of the name with backslashes read as slashes */
    uint32_t nameLength;
    uint32_t matched;
};

enum class Data { Stored, StoredScan, Decoded, Unreadable };

uint32_t nameCrc(const unsigned char *name, std::size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned char piece[256];
    for (std::size_t at = 0; at < length;) {
        const std::size_t n = length - at < sizeof piece ? length - at : sizeof piece;
        for (std::size_t i = 0; i < n; ++i) {
            piece[i] = name[at + i] == '\\' ? '/' : name[at + i];
        }
        crc = crc32(crc, piece, static_cast<uInt>(n));
        at += n;
    }
    return static_cast<uint32_t>(crc);
}

bool isSignature(uint32_t value) {
    return value == PYX_SIG_LOCAL_HEADER || value == PYX_SIG_CENTRAL_HEADER ||
           value == PYX_SIG_ZIP64_END_RECORD || value == PYX_SIG_END_RECORD;
}

}  // namespace

struct pyx_forward {
    uint32_t flags = 0;
    /* The source: a stream, a descriptor or memory. */
    pyx_stream stream = {nullptr, nullptr, nullptr};
    int fd = -1;
    bool ownsFd = false;
    const unsigned char *memory = nullptr;
    std::size_t memorySize = 0, memoryAt = 0;

    unsigned char *buffer = nullptr;
    std::size_t begin = 0, end = 0;
    uint64_t base = 0; /* source offset of buffer[0] */
    bool eof = false;
    bool readFailed = false;

    int final = 0; /* once set, every pyx_forward_next's answer */
    bool started = false;
    uint64_t prefix = 0;
    uint64_t entries = 0;

    /* The current entry. */
    bool current = false;
    pyx_forward_entry entry = {};
    unsigned char *header = nullptr; /* its name and extra field */
    Data data = Data::Stored;
    int unreadable = PYX_OK; /* the read code of an entry that cannot be read */
    bool descriptor = false; /* a data descriptor follows the data */
    bool zip64Local = false; /* the local header has a ZIP64 field */
    bool sizesKnown = false;
    uint64_t dataStart = 0;
    uint64_t fetched = 0;  /* compressed bytes handed to the codec, or stored bytes passed */
    uint64_t produced = 0; /* bytes delivered */
    uint32_t crc = 0;
    int verdict = PYX_OK;    /* sticky read failure */
    bool finished = false;   /* the data's end found and checked */
    bool positioned = false; /* the source stands after the data and its descriptor */
    const pyxlocal::Codec *codec = nullptr;
    pyxlocal::Decoder *decoder = nullptr;
    bool streamEnded = false;
    unsigned char *scratch = nullptr;

    Seen *seen = nullptr;
    std::size_t seenCount = 0, seenCapacity = 0;

    /* The end. */
    bool directoryRead = false;
    uint64_t directoryEntries = 0;
    unsigned char *comment = nullptr;
    std::size_t commentLength = 0;
    bool zip64 = false;
    uint64_t differing = UINT64_MAX;

    /* The decoders' memory, as an archive's readers have it (memory.h):
     * the default limit, so a header's claim is refused here too. */
    pyxlocal::MemoryBudget budget;
    pyxlocal::MemoryCharge charge;

    pyx_forward() { charge.budget = &budget; }
    pyx_forward(const pyx_forward &) = delete;
    pyx_forward &operator=(const pyx_forward &) = delete;
    ~pyx_forward() {
        if (decoder != nullptr) {
            codec->destroy(decoder);
        }
        release(buffer);
        release(header);
        release(scratch);
        release(seen);
        release(comment);
        if (ownsFd && fd >= 0) {
            ::close(fd);
        }
        if (stream.close != nullptr) {
            stream.close(stream.context);
        }
    }

    uint64_t at() const { return base + begin; }
    std::size_t held() const { return end - begin; }
};

namespace {

int64_t readSource(pyx_forward *f, unsigned char *into, std::size_t size) {
    if (f->memory != nullptr || (f->fd < 0 && f->stream.read == nullptr)) {
        const std::size_t left = f->memorySize - f->memoryAt;
        const std::size_t n = left < size ? left : size;
        if (n > 0) {
            std::memcpy(into, f->memory + f->memoryAt, n);
        }
        f->memoryAt += n;
        return static_cast<int64_t>(n);
    }
    if (f->fd >= 0) {
        for (;;) {
            const ssize_t n = ::read(f->fd, into, size);
            if (n >= 0 || errno != EINTR) {
                return n;
            }
        }
    }
    const int64_t n = f->stream.read(f->stream.context, into, size);
    return n > static_cast<int64_t>(size) ? -1 : n;
}

/* Makes at least `want` (at most kBufferSize) bytes available from begin,
 * fewer only where the source ends: the count held, or -1 once it failed. */
int64_t fill(pyx_forward *f, std::size_t want) {
    while (f->held() < want && !f->eof && !f->readFailed) {
        if (f->begin > 0 &&
            (f->held() == 0 || kBufferSize - f->end < kReadSize || kBufferSize - f->begin < want)) {
            std::memmove(f->buffer, f->buffer + f->begin, f->held());
            f->base += f->begin;
            f->end -= f->begin;
            f->begin = 0;
        }
        const std::size_t room = kBufferSize - f->end;
        const int64_t got = readSource(f, f->buffer + f->end, room < kReadSize ? room : kReadSize);
        if (got < 0) {
            f->readFailed = true;
        } else if (got == 0) {
            f->eof = true;
        } else {
            f->end += static_cast<std::size_t>(got);
        }
    }
    if (f->readFailed && f->held() < want) {
        return -1;
    }
    return static_cast<int64_t>(f->held());
}

/* Passes over n bytes: PYX_OK, PYX_E_CUT_OFF or PYX_E_READ_FAILED. */
int skip(pyx_forward *f, uint64_t n) {
    while (n > 0) {
        const int64_t held = fill(f, 1);
        if (held < 0) {
            return PYX_E_READ_FAILED;
        }
        if (held == 0) {
            return PYX_E_CUT_OFF;
        }
        const std::size_t take = static_cast<uint64_t>(held) < n ? static_cast<std::size_t>(held)
                                                                 : static_cast<std::size_t>(n);
        f->begin += take;
        n -= take;
    }
    return PYX_OK;
}

/* Passes over what is left of data of a known compressed size (a size
 * recorded, so it may be any number: no sum with it is formed). */
int skipRest(pyx_forward *f) {
    const uint64_t passed = f->at() - f->dataStart;
    return passed < f->entry.compressed_size ? skip(f, f->entry.compressed_size - passed) : PYX_OK;
}

/* Moves to the next `wanted` signature (a local header, or with `central`
 * the directory too) at or after begin + from: true when one is found. */
bool scanFor(pyx_forward *f, std::size_t from, bool central) {
    for (;;) {
        const int64_t held = fill(f, kBufferSize / 2);
        if (held < 0) {
            return false;
        }
        const unsigned char *p = f->buffer + f->begin;
        const std::size_t n = static_cast<std::size_t>(held);
        for (std::size_t i = from; i + 4 <= n; ++i) {
            if (p[i] != 'P') {
                continue;
            }
            const uint32_t sig = le32(p + i);
            if (sig == PYX_SIG_LOCAL_HEADER ||
                (central && (sig == PYX_SIG_CENTRAL_HEADER || sig == PYX_SIG_END_RECORD ||
                             sig == PYX_SIG_ZIP64_END_RECORD))) {
                f->begin += i;
                return true;
            }
        }
        if (f->eof) {
            f->begin = f->end;
            return false;
        }
        const std::size_t keep = n < 3 ? n : 3;
        f->begin += n - keep;
        from = 0;
    }
}

/* A data descriptor at p (held bytes there, the source ending after them
 * when `last`) that agrees with `fetched` compressed and `produced`
 * decoded bytes: its length, or 0.  Forms are tried with the ZIP64 one
 * first when the local header has a ZIP64 field.  `checkCrc` asks for its
 * CRC-32 to be `crc`, `checkNext` for a signature or the source's end right
 * after it. */
std::size_t descriptorAt(const unsigned char *p, std::size_t held, bool last, uint64_t fetched,
                         uint64_t produced, bool zip64, bool checkCrc, bool checkNext, uint32_t crc,
                         uint32_t *crcOut, uint64_t *compressedOut, uint64_t *uncompressedOut) {
    for (int form = 0; form < 4; ++form) {
        const bool signature = form == 0 || form == 2;
        const bool wide = (form < 2) == zip64;
        const std::size_t length = (signature ? 4 : 0) + 4 + (wide ? 16 : 8);
        if (held < length || (signature && le32(p) != PYX_SIG_DATA_DESCRIPTOR)) {
            continue;
        }
        const unsigned char *q = p + (signature ? 4 : 0);
        const uint64_t compressed = wide ? le64(q + 4) : le32(q + 4);
        const uint64_t uncompressed = wide ? le64(q + 12) : le32(q + 8);
        const bool sizes =
            wide ? compressed == fetched && uncompressed == produced
                 : compressed == (fetched & 0xFFFFFFFF) && uncompressed == (produced & 0xFFFFFFFF);
        if (!sizes) {
            continue;
        }
        if (checkCrc && le32(q) != crc) {
            continue;
        }
        if (checkNext &&
            !((held == length && last) || (held >= length + 4 && isSignature(le32(p + length))))) {
            continue;
        }
        *crcOut = le32(q);
        *compressedOut = fetched;
        *uncompressedOut = produced;
        return length;
    }
    return 0;
}

/* Reads the descriptor after data whose end is known: the verdict. */
int readDescriptor(pyx_forward *f) {
    const int64_t held = fill(f, kDescriptorLook);
    if (held < 0) {
        return PYX_E_READ_FAILED;
    }
    const unsigned char *p = f->buffer + f->begin;
    uint32_t crc = 0;
    uint64_t compressed = 0, uncompressed = 0;
    /* The form that agrees in everything; else one whose sizes agree, a
     * signature after it (the data is damaged, not the descriptor); else
     * one whose sizes agree. */
    std::size_t length = 0;
    const std::size_t n = static_cast<std::size_t>(held);
    const bool passes[3][2] = {{true, true}, {false, true}, {false, false}};
    for (int pass = 0; pass < 3 && length == 0; ++pass) {
        length = descriptorAt(p, n, f->eof, f->fetched, f->produced, f->zip64Local, passes[pass][0],
                              passes[pass][1], f->crc, &crc, &compressed, &uncompressed);
    }
    if (length == 0) {
        return held < 12 && f->eof ? PYX_E_CUT_OFF : PYX_E_BAD_DESCRIPTOR;
    }
    f->begin += length;
    f->positioned = true;
    /* The descriptor's CRC-32 is the entry's: writers that fill in the local
     * sizes before a descriptor leave the local CRC-32 0. */
    f->entry.crc32 = crc;
    if (!f->sizesKnown) {
        f->entry.compressed_size = compressed;
        f->entry.uncompressed_size = uncompressed;
        f->entry.sizes_known = 1;
    }
    return crc == f->crc ? PYX_OK : PYX_E_CRC_MISMATCH;
}

/* The checks once the data's end is found (the source standing right after
 * the data): the verdict. */
int finishData(pyx_forward *f) {
    f->finished = true;
    if (f->sizesKnown) {
        int result = PYX_OK;
        if (f->produced < f->entry.uncompressed_size) {
            result = PYX_E_TRUNCATED;
        } else if (f->fetched != f->entry.compressed_size) {
            result = PYX_E_TRAILING_DATA;
        }
        const int skipped = skipRest(f);
        if (skipped != PYX_OK) {
            return skipped;
        }
        if (f->descriptor) {
            const int described = readDescriptor(f);
            /* A descriptor the source ends in is an entry cut off, whatever
             * else is wrong with it. */
            if (described == PYX_E_CUT_OFF || described == PYX_E_READ_FAILED) {
                return described;
            }
            if (result == PYX_OK) {
                result = described;
            }
        }
        f->positioned = true;
        if (result == PYX_OK && f->crc != f->entry.crc32) {
            result = PYX_E_CRC_MISMATCH;
        }
        return result;
    }
    return readDescriptor(f);
}

int fail(pyx_forward *f, int code) {
    if (f->verdict == PYX_OK) {
        f->verdict = code;
    }
    return f->verdict;
}

int fetchInput(void *context, const unsigned char **data, std::size_t *length) {
    auto *f = static_cast<pyx_forward *>(context);
    uint64_t left = UINT64_MAX;
    if (f->sizesKnown) {
        left = f->entry.compressed_size - f->fetched;
        if (left == 0) {
            *length = 0;
            return 0;
        }
    }
    if (f->held() == 0 && fill(f, 1) < 0) {
        return -1;
    }
    const std::size_t n = left < f->held() ? static_cast<std::size_t>(left) : f->held();
    *data = f->buffer + f->begin;
    *length = n;
    f->begin += n;
    f->fetched += n;
    return 0;
}

int codecCode(const pyx_forward *f, pyxlocal::CodecStatus status) {
    switch (status) {
        case pyxlocal::CodecStatus::Damaged:
            return PYX_E_DAMAGED;
        case pyxlocal::CodecStatus::Truncated:
            return f->eof && f->held() == 0 &&
                           (!f->sizesKnown || f->fetched < f->entry.compressed_size)
                       ? PYX_E_CUT_OFF
                       : PYX_E_TRUNCATED;
        case pyxlocal::CodecStatus::ReadFailed:
            return PYX_E_READ_FAILED;
        case pyxlocal::CodecStatus::NoMemory:
            return PYX_E_NO_MEMORY;
        case pyxlocal::CodecStatus::OverBudget:
            return PYX_E_MEMORY_LIMIT;
        default:
            return PYX_OK;
    }
}

void streamEnded(pyx_forward *f) {
    f->streamEnded = true;
    const std::size_t unused = f->codec->unusedInput(f->decoder);
    f->begin -= unused; /* still in the buffer: nothing compacted since the fetch */
    f->fetched -= unused;
}

int64_t readDecoded(pyx_forward *f, unsigned char *out, std::size_t size) {
    if (f->decoder == nullptr) {
        const pyxlocal::CodecInput input{fetchInput, f};
        const pyxlocal::CodecEntry entry{
            f->entry.flags, f->sizesKnown ? f->entry.uncompressed_size : kLzmaUnknownSize, 0, false,
            &f->charge};
        f->decoder = f->codec->create(input, entry);
        if (f->decoder == nullptr) {
            return fail(f, PYX_E_NO_MEMORY);
        }
    }
    std::size_t room = size;
    if (f->sizesKnown) {
        const uint64_t left = f->entry.uncompressed_size - f->produced;
        room = left < size ? static_cast<std::size_t>(left) : size;
    }
    std::size_t done = 0;
    while (done < room && !f->streamEnded) {
        std::size_t produced = 0;
        const std::size_t piece = room - done < kOutputPiece ? room - done : kOutputPiece;
        const pyxlocal::CodecStatus status =
            f->codec->decode(f->decoder, out + done, piece, &produced);
        f->crc = pyxlocal::crc32Update(f->crc, out + done, produced);
        done += produced;
        f->produced += produced;
        if (status == pyxlocal::CodecStatus::End) {
            streamEnded(f);
        } else if (status != pyxlocal::CodecStatus::Progress) {
            return fail(f, codecCode(f, status));
        }
    }
    if (!f->streamEnded && f->sizesKnown && f->produced == f->entry.uncompressed_size) {
        unsigned char extra = 0;
        std::size_t produced = 0;
        pyxlocal::CodecStatus status = pyxlocal::CodecStatus::Progress;
        while (status == pyxlocal::CodecStatus::Progress && produced == 0) {
            status = f->codec->decode(f->decoder, &extra, 1, &produced);
        }
        if (produced != 0) {
            return fail(f, PYX_E_TOO_LONG);
        }
        if (status != pyxlocal::CodecStatus::End) {
            return fail(f, codecCode(f, status));
        }
        streamEnded(f);
    }
    if (f->streamEnded) {
        const int verdict = finishData(f);
        if (verdict != PYX_OK) {
            return fail(f, verdict);
        }
    }
    return static_cast<int64_t>(done);
}

int64_t readStored(pyx_forward *f, unsigned char *out, std::size_t size) {
    const uint64_t left = f->entry.compressed_size - f->fetched;
    std::size_t done = 0;
    while (done < size && f->fetched < f->entry.compressed_size) {
        const int64_t held = fill(f, 1);
        if (held < 0) {
            return fail(f, PYX_E_READ_FAILED);
        }
        if (held == 0) {
            return fail(f, PYX_E_CUT_OFF);
        }
        std::size_t n = size - done;
        if (static_cast<uint64_t>(n) > left - done) {
            n = static_cast<std::size_t>(left - done);
        }
        if (n > static_cast<std::size_t>(held)) {
            n = static_cast<std::size_t>(held);
        }
        std::memcpy(out + done, f->buffer + f->begin, n);
        f->crc = pyxlocal::crc32Update(f->crc, out + done, n);
        f->begin += n;
        done += n;
        f->fetched += n;
    }
    f->produced = f->fetched;
    if (f->fetched == f->entry.compressed_size) {
        int verdict = PYX_OK;
        if (f->entry.uncompressed_size > f->entry.compressed_size) {
            verdict = PYX_E_TRUNCATED;
        } else if (f->entry.uncompressed_size < f->entry.compressed_size) {
            verdict = PYX_E_TOO_LONG;
        }
        const int checked = finishData(f);
        if (verdict == PYX_OK) {
            verdict = checked;
        }
        if (verdict != PYX_OK) {
            return fail(f, verdict);
        }
    }
    return static_cast<int64_t>(done);
}

/* A stored entry whose sizes are only in its descriptor: its bytes are data
 * up to the first position where a descriptor of the bytes before it
 * stands, followed by a signature or the source's end. */
int64_t readStoredScan(pyx_forward *f, unsigned char *out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const int64_t held = fill(f, kDescriptorLook + 4096);
        if (held < 0) {
            return fail(f, PYX_E_READ_FAILED);
        }
        const unsigned char *p = f->buffer + f->begin;
        const std::size_t n = static_cast<std::size_t>(held);
        /* Positions with the whole look-ahead after them, or all at the end. */
        const std::size_t checkable = f->eof ? n : n - kDescriptorLook;
        std::size_t i = 0;
        std::size_t found = 0;
        bool hit = false;
        /* The CRC-32 up to the candidate at hand, carried forward. */
        uint32_t running = f->crc;
        std::size_t runningAt = 0;
        for (; i <= checkable && done + i < size; ++i) {
            const std::size_t rest = n - i;
            if (rest >= 8 && (le32(p + i) == PYX_SIG_DATA_DESCRIPTOR ||
                              le32(p + i + 4) == ((f->fetched + i) & 0xFFFFFFFF))) {
                running = pyxlocal::crc32Update(running, p + runningAt, i - runningAt);
                runningAt = i;
                const uint32_t crc = running;
                uint32_t got = 0;
                uint64_t c = 0, u = 0;
                const uint64_t at = f->fetched + i;
                /* Either form is tried first: a stored entry's local header
                 * says nothing of the descriptor's width when sizes are zero. */
                found = descriptorAt(p + i, rest, f->eof, at, at, f->zip64Local, true, true, crc,
                                     &got, &c, &u);
                if (found != 0) {
                    hit = true;
                    break;
                }
            }
            if (i == checkable) {
                break;
            }
        }
        if (i > size - done) {
            i = size - done;
        }
        std::memcpy(out + done, p, i);
        f->crc = pyxlocal::crc32Update(f->crc, p, i);
        f->begin += i;
        f->fetched += i;
        f->produced += i;
        done += i;
        if (hit) {
            const int verdict = readDescriptor(f);
            f->finished = true;
            if (verdict != PYX_OK) {
                return fail(f, verdict);
            }
            return static_cast<int64_t>(done);
        }
        if (f->eof && f->held() == 0) {
            return fail(f, PYX_E_CUT_OFF);
        }
        if (i == 0 && done < size && f->eof) {
            return fail(f, PYX_E_CUT_OFF);
        }
    }
    return static_cast<int64_t>(done);
}

int64_t readEntry(pyx_forward *f, unsigned char *out, std::size_t size) {
    if (f->verdict != PYX_OK) {
        return f->verdict;
    }
    if (f->finished || size == 0) {
        return 0;
    }
    switch (f->data) {
        case Data::Stored:
            return readStored(f, out, size);
        case Data::StoredScan:
            return readStoredScan(f, out, size);
        case Data::Decoded:
            return readDecoded(f, out, size);
        case Data::Unreadable:
            break;
    }
    return fail(f, f->unreadable);
}

/* Brings the source to the end of the current entry: PYX_OK, or the code
 * that keeps the walk from going on. */
int passEntry(pyx_forward *f) {
    if (f->positioned) {
        return PYX_OK;
    }
    if (f->sizesKnown) {
        /* The data's length is known: pass over the rest without decoding,
         * whether or not some of it was read, so that the walk goes on the
         * same way however much of an entry the caller read. */
        const int skipped = skipRest(f);
        if (skipped != PYX_OK) {
            return skipped;
        }
        if (f->descriptor) {
            f->fetched = f->entry.compressed_size;
            f->produced = f->entry.uncompressed_size;
            f->crc = f->entry.crc32;
            const int described = readDescriptor(f);
            if (described == PYX_E_CUT_OFF || described == PYX_E_READ_FAILED) {
                return described;
            }
        }
        f->positioned = true;
        return PYX_OK;
    }
    if (f->verdict != PYX_OK) {
        return f->verdict == PYX_E_UNSUPPORTED_METHOD || f->verdict == PYX_E_ENCRYPTED
                   ? PYX_E_NOT_STREAMABLE
                   : f->verdict;
    }
    if (f->data == Data::Unreadable) {
        return PYX_E_NOT_STREAMABLE;
    }
    if (f->scratch == nullptr) {
        f->scratch = static_cast<unsigned char *>(allocate(kReadSize));
        if (f->scratch == nullptr) {
            return PYX_E_NO_MEMORY;
        }
    }
    int64_t got = 0;
    while ((got = readEntry(f, f->scratch, kReadSize)) > 0) {
    }
    if (f->positioned) {
        return PYX_OK;
    }
    return got < 0 ? static_cast<int>(got) : PYX_E_LOST;
}

void endEntry(pyx_forward *f) {
    if (f->decoder != nullptr) {
        f->codec->destroy(f->decoder);
        f->decoder = nullptr;
    }
    /* What the walk learnt of the entry, for the directory. */
    if (f->current && f->seenCount > 0) {
        Seen &s = f->seen[f->seenCount - 1];
        s.crc = f->entry.crc32;
        s.compressed = f->entry.compressed_size;
        s.uncompressed = f->entry.uncompressed_size;
    }
    f->current = false;
}

int remember(pyx_forward *f) {
    if (f->seenCount == f->seenCapacity) {
        const std::size_t grown = f->seenCapacity == 0 ? 64 : f->seenCapacity * 2;
        auto *more = static_cast<Seen *>(allocate(grown * sizeof(Seen)));
        if (more == nullptr) {
            return PYX_E_NO_MEMORY;
        }
        if (f->seenCount > 0) {
            std::memcpy(more, f->seen, f->seenCount * sizeof(Seen));
        }
        release(f->seen);
        f->seen = more;
        f->seenCapacity = grown;
    }
    Seen &s = f->seen[f->seenCount++];
    s.offset = f->entry.local_header_offset;
    s.compressed = f->entry.compressed_size;
    s.uncompressed = f->entry.uncompressed_size;
    s.crc = f->entry.crc32;
    s.nameCrc = nameCrc(f->entry.name, f->entry.name_length);
    s.nameLength = static_cast<uint32_t>(f->entry.name_length);
    s.matched = 0;
    return PYX_OK;
}

/* The local header at begin (its signature checked): the current entry. */
int readLocal(pyx_forward *f) {
    int64_t held = fill(f, PYX_LOCAL_HEADER_SIZE);
    if (held < 0) {
        return PYX_E_READ_FAILED;
    }
    if (held < PYX_LOCAL_HEADER_SIZE) {
        return PYX_E_CUT_OFF;
    }
    const unsigned char *h = f->buffer + f->begin;
    const uint32_t nameLength = le16(h + PYX_LOC_NAME_LENGTH);
    const uint32_t extraLength = le16(h + PYX_LOC_EXTRA_LENGTH);
    const std::size_t total = PYX_LOCAL_HEADER_SIZE + nameLength + extraLength;
    held = fill(f, total);
    if (held < 0) {
        return PYX_E_READ_FAILED;
    }
    if (static_cast<std::size_t>(held) < total) {
        return PYX_E_CUT_OFF;
    }
    h = f->buffer + f->begin;
    std::memcpy(f->header, h + PYX_LOCAL_HEADER_SIZE, nameLength + extraLength);
    const unsigned char *extra = f->header + nameLength;
    if (!pyxlocal::extraFieldsFit(extra, extraLength)) {
        return PYX_E_BAD_LOCAL_HEADER;
    }
    pyx_forward_entry &e = f->entry;
    e = pyx_forward_entry();
    e.index = f->entries;
    e.local_header_offset = f->at();
    e.data_offset = f->at() + total;
    e.name = f->header;
    e.name_length = nameLength;
    e.extra = extra;
    e.extra_length = extraLength;
    e.version_needed = le16(h + PYX_LOC_VERSION_NEEDED);
    e.flags = le16(h + PYX_LOC_FLAGS);
    e.method = le16(h + PYX_LOC_METHOD);
    e.dos_time = le32(h + PYX_LOC_DOS_TIME);
    e.crc32 = le32(h + PYX_LOC_CRC32);
    e.compressed_size = le32(h + PYX_LOC_COMPRESSED);
    e.uncompressed_size = le32(h + PYX_LOC_UNCOMPRESSED);
    e.utf8 = (e.flags & PYX_FLAG_UTF8) != 0 ? 1 : 0;
    e.kind =
        nameLength > 0 && f->header[nameLength - 1] == '/' ? PYX_KIND_DIRECTORY : PYX_KIND_FILE;
    pyxlocal::entryTime(extra, extraLength, e.dos_time, &e.time_kind, &e.mtime,
                        &e.mtime_nanoseconds);

    const unsigned char *z64 = nullptr;
    uint32_t z64Size = 0;
    f->zip64Local = pyxlocal::findExtra(extra, extraLength, PYX_EXTRA_ZIP64, &z64, &z64Size);
    f->descriptor = (e.flags & PYX_FLAG_DATA_DESCRIPTOR) != 0;
    const bool wantUncompressed = e.uncompressed_size == PYX_ZIP64_MARKER_32;
    const bool wantCompressed = e.compressed_size == PYX_ZIP64_MARKER_32;
    if (wantUncompressed || wantCompressed) {
        const uint32_t needed = 8 * (uint32_t{wantUncompressed} + wantCompressed);
        if (!f->zip64Local || z64Size < needed) {
            return PYX_E_BAD_LOCAL_HEADER;
        }
        if (wantUncompressed) {
            e.uncompressed_size = le64(z64);
            z64 += 8;
        }
        if (wantCompressed) {
            e.compressed_size = le64(z64);
        }
    }
    /* With a descriptor the local fields are zeros, but some writers fill
     * them in: a compressed size there is taken, and the descriptor must
     * agree. */
    f->sizesKnown = !f->descriptor || e.compressed_size != 0;
    if (!f->sizesKnown) {
        e.crc32 = 0;
        e.uncompressed_size = 0;
    }
    e.sizes_known = f->sizesKnown ? 1 : 0;

    f->codec = nullptr;
    f->unreadable = PYX_OK;
    const bool encrypted =
        (e.flags & (PYX_FLAG_ENCRYPTED | PYX_FLAG_STRONG_ENCRYPTION | PYX_FLAG_MASKED_LOCAL)) !=
            0 ||
        e.method == PYX_METHOD_AES;
    if (encrypted) {
        f->unreadable = PYX_E_ENCRYPTED;
    } else if (e.method == PYX_METHOD_STORED) {
        f->data = f->sizesKnown ? Data::Stored : Data::StoredScan;
    } else {
        f->codec = pyxlocal::findCodec(e.method);
        if (f->codec == nullptr) {
            f->unreadable = PYX_E_UNSUPPORTED_METHOD;
        } else if (!f->sizesKnown && e.method == PYX_METHOD_LZMA &&
                   (e.flags & PYX_FLAG_LZMA_EOS) == 0) {
            f->unreadable = PYX_E_NOT_STREAMABLE;
        } else {
            f->data = Data::Decoded;
        }
    }
    if (f->unreadable != PYX_OK) {
        f->data = Data::Unreadable;
    }
    f->begin += total;
    f->dataStart = f->at();
    f->fetched = f->produced = 0;
    f->crc = 0;
    f->verdict = PYX_OK;
    f->finished = f->positioned = f->streamEnded = false;
    const int remembered = remember(f);
    if (remembered == PYX_OK) {
        f->current = true;
        ++f->entries;
    }
    return remembered;
}

const Seen *findSeen(const pyx_forward *f, uint64_t offset) {
    std::size_t low = 0, high = f->seenCount;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (f->seen[mid].offset < offset) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low < f->seenCount && f->seen[low].offset == offset ? &f->seen[low] : nullptr;
}

void differs(pyx_forward *f, uint64_t index) {
    if (f->differing == UINT64_MAX || (index < f->differing)) {
        f->differing = index;
    }
}

/* One central header at begin, checked against the entry it names. */
int readCentral(pyx_forward *f, bool *disagree, uint64_t *bytes) {
    int64_t held = fill(f, PYX_CENTRAL_HEADER_SIZE);
    if (held < 0) {
        return PYX_E_READ_FAILED;
    }
    if (held < PYX_CENTRAL_HEADER_SIZE) {
        return PYX_E_CUT_SHORT;
    }
    const unsigned char *h = f->buffer + f->begin;
    const std::size_t total = PYX_CENTRAL_HEADER_SIZE + le16(h + PYX_CEN_NAME_LENGTH) +
                              le16(h + PYX_CEN_EXTRA_LENGTH) + le16(h + PYX_CEN_COMMENT_LENGTH);
    held = fill(f, total);
    if (held < 0) {
        return PYX_E_READ_FAILED;
    }
    if (static_cast<std::size_t>(held) < total) {
        return PYX_E_CUT_SHORT;
    }
    pyxlocal::CentralRecord central;
    const int result = pyxlocal::decodeCentral(f->buffer + f->begin, total, 0, &central);
    if (result != PYX_OK) {
        return result;
    }
    /* Offsets as recorded, or shifted by the bytes in front. */
    const Seen *seen = findSeen(f, central.localOffset + f->prefix);
    if (seen == nullptr && f->prefix != 0) {
        seen = findSeen(f, central.localOffset);
    }
    if (seen == nullptr || seen->matched != 0) {
        *disagree = true;
    } else {
        auto *s = const_cast<Seen *>(seen);
        s->matched = 1;
        if (s->nameLength != central.nameLength ||
            s->nameCrc != nameCrc(central.name, central.nameLength) || s->crc != central.crc32 ||
            s->compressed != central.compressedSize ||
            s->uncompressed != central.uncompressedSize) {
            differs(f, static_cast<uint64_t>(s - f->seen));
        }
    }
    f->begin += total;
    *bytes += total;
    return PYX_OK;
}

/* The central directory and the end records, from begin to the end record's
 * comment: PYX_FORWARD_END when they agree with the walk. */
int readDirectory(pyx_forward *f) {
    const uint64_t directoryAt = f->at();
    uint64_t count = 0, bytes = 0;
    bool disagree = false;
    for (;;) {
        const int64_t held = fill(f, 4);
        if (held < 0) {
            return PYX_E_READ_FAILED;
        }
        if (held < 4) {
            return PYX_E_CUT_SHORT;
        }
        const uint32_t sig = le32(f->buffer + f->begin);
        if (sig == PYX_SIG_CENTRAL_HEADER) {
            const int result = readCentral(f, &disagree, &bytes);
            if (result != PYX_OK) {
                return result;
            }
            ++count;
            continue;
        }
        if (sig == kSigDigitalSignature) {
            if (fill(f, 6) < 6) {
                return PYX_E_CUT_SHORT;
            }
            const int result = skip(f, 6 + le16(f->buffer + f->begin + 4));
            if (result != PYX_OK) {
                return result == PYX_E_CUT_OFF ? PYX_E_CUT_SHORT : result;
            }
            continue;
        }
        if (sig != PYX_SIG_ZIP64_END_RECORD && sig != PYX_SIG_END_RECORD) {
            return PYX_E_BAD_CENTRAL_HEADER;
        }
        break;
    }
    f->directoryEntries = count;
    uint64_t entries = 0, size = 0, offset = 0;
    bool haveZip64 = false;
    if (le32(f->buffer + f->begin) == PYX_SIG_ZIP64_END_RECORD) {
        if (fill(f, PYX_ZIP64_END_RECORD_SIZE) < PYX_ZIP64_END_RECORD_SIZE) {
            return PYX_E_CUT_SHORT;
        }
        const unsigned char *z = f->buffer + f->begin;
        const uint64_t recordSize = le64(z + PYX_Z64END_RECORD_SIZE);
        if (recordSize < PYX_ZIP64_END_RECORD_SIZE - 12 || recordSize > UINT64_MAX - 12) {
            return PYX_E_BAD_ZIP64_END_RECORD;
        }
        if (le32(z + PYX_Z64END_DISK) != 0 || le32(z + PYX_Z64END_DIRECTORY_DISK) != 0 ||
            le64(z + PYX_Z64END_ENTRIES_ON_DISK) != le64(z + PYX_Z64END_ENTRIES)) {
            return PYX_E_MULTI_DISK;
        }
        entries = le64(z + PYX_Z64END_ENTRIES);
        size = le64(z + PYX_Z64END_DIRECTORY_SIZE);
        offset = le64(z + PYX_Z64END_DIRECTORY_OFFSET);
        haveZip64 = true;
        int result = skip(f, recordSize + 12);
        if (result == PYX_OK && (fill(f, PYX_ZIP64_LOCATOR_SIZE) < PYX_ZIP64_LOCATOR_SIZE ||
                                 le32(f->buffer + f->begin) != PYX_SIG_ZIP64_LOCATOR)) {
            result = f->readFailed                        ? PYX_E_READ_FAILED
                     : f->held() < PYX_ZIP64_LOCATOR_SIZE ? PYX_E_CUT_SHORT
                                                          : PYX_E_BAD_ZIP64_LOCATOR;
        }
        if (result != PYX_OK) {
            return result == PYX_E_CUT_OFF ? PYX_E_CUT_SHORT : result;
        }
        f->begin += PYX_ZIP64_LOCATOR_SIZE;
    }
    int64_t held = fill(f, PYX_END_RECORD_SIZE);
    if (held < 0) {
        return PYX_E_READ_FAILED;
    }
    if (held < PYX_END_RECORD_SIZE) {
        return PYX_E_CUT_SHORT;
    }
    const unsigned char *r = f->buffer + f->begin;
    if (le32(r) != PYX_SIG_END_RECORD) {
        return PYX_E_BAD_END_RECORD;
    }
    const uint32_t commentLength = le16(r + PYX_END_COMMENT_LENGTH);
    const uint32_t disk = le16(r + PYX_END_DISK);
    const uint32_t directoryDisk = le16(r + PYX_END_DIRECTORY_DISK);
    const auto split = [haveZip64](uint32_t number) {
        return number != 0 && !(haveZip64 && number == PYX_ZIP64_MARKER_16);
    };
    if (split(disk) || split(directoryDisk)) {
        return PYX_E_MULTI_DISK;
    }
    if (!haveZip64) {
        entries = le16(r + PYX_END_ENTRIES);
        size = le32(r + PYX_END_DIRECTORY_SIZE);
        offset = le32(r + PYX_END_DIRECTORY_OFFSET);
    }
    held = fill(f, PYX_END_RECORD_SIZE + commentLength);
    if (held < 0) {
        return PYX_E_READ_FAILED;
    }
    if (static_cast<std::size_t>(held) < PYX_END_RECORD_SIZE + commentLength) {
        return PYX_E_BAD_END_RECORD;
    }
    if (commentLength > 0) {
        f->comment = static_cast<unsigned char *>(allocate(commentLength));
        if (f->comment == nullptr) {
            return PYX_E_NO_MEMORY;
        }
        std::memcpy(f->comment, r + PYX_END_RECORD_SIZE, commentLength);
    }
    f->commentLength = commentLength;
    f->begin += PYX_END_RECORD_SIZE + commentLength;
    f->zip64 = haveZip64;
    f->directoryRead = true;

    /* A count without ZIP64 wraps past 65,535, as writers without it leave it. */
    const bool countFits = haveZip64 ? entries == count : entries == (count & 0xFFFF);
    if (!countFits) {
        return PYX_E_BAD_ENTRY_COUNT;
    }
    if (size != bytes || (offset + f->prefix != directoryAt && offset != directoryAt)) {
        return PYX_E_BAD_DIRECTORY;
    }
    for (std::size_t i = 0; i < f->seenCount; ++i) {
        if (f->seen[i].matched == 0) {
            differs(f, i);
        }
    }
    return disagree || f->differing != UINT64_MAX ? PYX_E_DIRECTORY_DIFFERS : PYX_FORWARD_END;
}

/* The first record of the archive: bytes in front of it are the prefix. */
int findStart(pyx_forward *f) {
    const int64_t held = fill(f, 8);
    if (held < 0) {
        return PYX_E_READ_FAILED;
    }
    /* A one-part split archive starts with a marker before its first header. */
    if (held >= 8 &&
        (le32(f->buffer) == PYX_SIG_DATA_DESCRIPTOR || le32(f->buffer) == kSigSpanMarker) &&
        le32(f->buffer + 4) == PYX_SIG_LOCAL_HEADER) {
        f->begin = 4;
    }
    if (!scanFor(f, 0, true)) {
        return f->readFailed ? PYX_E_READ_FAILED : PYX_E_NOT_ZIP;
    }
    f->prefix = f->at();
    return PYX_OK;
}

int step(pyx_forward *f) {
    if (f->current) {
        int passed = passEntry(f);
        endEntry(f);
        if (passed != PYX_OK) {
            if ((f->flags & PYX_OPEN_FORWARD_RESYNC) == 0 || passed == PYX_E_READ_FAILED ||
                passed == PYX_E_NO_MEMORY) {
                return passed;
            }
            /* Look on from the damaged entry's data: from its start when
             * the buffer still holds it (a decoder takes in all it holds). */
            if (f->at() < f->dataStart && skip(f, f->dataStart - f->at()) != PYX_OK) {
                return PYX_E_CUT_SHORT;
            }
            if (f->dataStart >= f->base && f->dataStart < f->at()) {
                f->begin = static_cast<std::size_t>(f->dataStart - f->base);
            }
            if (!scanFor(f, 0, true)) {
                return f->readFailed ? PYX_E_READ_FAILED : PYX_E_CUT_SHORT;
            }
        }
    } else if (!f->started) {
        f->started = true;
        const int result = findStart(f);
        if (result != PYX_OK) {
            return result;
        }
    }
    for (;;) {
        const int64_t held = fill(f, 4);
        if (held < 0) {
            return PYX_E_READ_FAILED;
        }
        if (held < 4) {
            return PYX_E_CUT_SHORT;
        }
        const uint32_t sig = le32(f->buffer + f->begin);
        if (sig == PYX_SIG_LOCAL_HEADER) {
            return readLocal(f);
        }
        if (sig == PYX_SIG_CENTRAL_HEADER || sig == PYX_SIG_ZIP64_END_RECORD ||
            sig == PYX_SIG_END_RECORD) {
            return readDirectory(f);
        }
        if ((f->flags & PYX_OPEN_FORWARD_RESYNC) == 0) {
            return PYX_E_LOST;
        }
        if (!scanFor(f, 1, true)) {
            return f->readFailed ? PYX_E_READ_FAILED : PYX_E_CUT_SHORT;
        }
    }
}

constexpr uint32_t kForwardFlags = PYX_OPEN_FORWARD_RESYNC;

/* A reader with its buffers, or null. */
pyx_forward *createForward(uint32_t flags) {
    auto *f = pyxlocal::create<pyx_forward>();
    if (f == nullptr) {
        return nullptr;
    }
    f->flags = flags;
    f->buffer = static_cast<unsigned char *>(allocate(kBufferSize));
    f->header = static_cast<unsigned char *>(allocate(2 * 65535 + 1));
    if (f->buffer == nullptr || f->header == nullptr) {
        pyxlocal::destroy(f);
        return nullptr;
    }
    return f;
}

}  // namespace

extern "C" {

PYX_EXPORT int pyx_forward_open_stream(const pyx_stream *stream, uint32_t flags,
                                       pyx_forward **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (stream == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    if (out == nullptr || stream->read == nullptr || (flags & ~kForwardFlags) != 0) {
        if (stream->close != nullptr) {
            stream->close(stream->context);
        }
        return PYX_E_INVALID_ARGUMENT;
    }
    pyx_forward *f = createForward(flags);
    if (f == nullptr) {
        if (stream->close != nullptr) {
            stream->close(stream->context);
        }
        return PYX_E_NO_MEMORY;
    }
    f->stream = *stream;
    *out = f;
    return PYX_OK;
}

PYX_EXPORT int pyx_forward_open_fd(int fd, uint32_t flags, pyx_forward **out) {
    const bool closeFd = (flags & PYX_OPEN_CLOSE_FD) != 0;
    if (out != nullptr) {
        *out = nullptr;
    }
    if (out == nullptr || fd < 0 || (flags & ~(kForwardFlags | PYX_OPEN_CLOSE_FD)) != 0) {
        if (closeFd && fd >= 0) {
            ::close(fd);
        }
        return PYX_E_INVALID_ARGUMENT;
    }
    pyx_forward *f = createForward(flags & kForwardFlags);
    if (f == nullptr) {
        if (closeFd) {
            ::close(fd);
        }
        return PYX_E_NO_MEMORY;
    }
    f->fd = fd;
    f->ownsFd = closeFd;
    *out = f;
    return PYX_OK;
}

PYX_EXPORT int pyx_forward_open_path(const char *path, uint32_t flags, pyx_forward **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (path == nullptr || out == nullptr || (flags & ~kForwardFlags) != 0) {
        return PYX_E_INVALID_ARGUMENT;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return PYX_E_OPEN_FAILED;
    }
    return pyx_forward_open_fd(fd, flags | PYX_OPEN_CLOSE_FD, out);
}

PYX_EXPORT int pyx_forward_open_memory(const void *data, size_t size, uint32_t flags,
                                       pyx_forward **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (out == nullptr || (data == nullptr && size != 0) || (flags & ~kForwardFlags) != 0) {
        return PYX_E_INVALID_ARGUMENT;
    }
    pyx_forward *f = createForward(flags);
    if (f == nullptr) {
        return PYX_E_NO_MEMORY;
    }
    static const unsigned char kNothing = 0;
    f->memory = data == nullptr ? &kNothing : static_cast<const unsigned char *>(data);
    f->memorySize = size;
    *out = f;
    return PYX_OK;
}

PYX_EXPORT int pyx_forward_next(pyx_forward *forward, pyx_forward_entry *entry) {
    if (forward == nullptr || entry == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    if (forward->final != 0) {
        return forward->final;
    }
    const int result = step(forward);
    if (result != PYX_OK) {
        endEntry(forward);
        forward->final = result;
        return result;
    }
    *entry = forward->entry;
    return PYX_OK;
}

PYX_EXPORT int pyx_forward_get_entry(const pyx_forward *forward, pyx_forward_entry *entry) {
    if (forward == nullptr || entry == nullptr || !forward->current) {
        return PYX_E_INVALID_ARGUMENT;
    }
    *entry = forward->entry;
    return PYX_OK;
}

PYX_EXPORT int64_t pyx_forward_read(pyx_forward *forward, void *buffer, size_t size) {
    if (forward == nullptr || !forward->current || (buffer == nullptr && size != 0)) {
        return PYX_E_INVALID_ARGUMENT;
    }
    return readEntry(forward, static_cast<unsigned char *>(buffer), size);
}

PYX_EXPORT int pyx_forward_get_info(const pyx_forward *forward, pyx_forward_info *info) {
    if (forward == nullptr || info == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    *info = pyx_forward_info();
    info->prefix_bytes = forward->prefix;
    info->entries = forward->entries;
    info->position = forward->at();
    info->directory_read = forward->directoryRead ? 1 : 0;
    info->directory_entries = forward->directoryEntries;
    info->comment = forward->comment;
    info->comment_length = forward->commentLength;
    info->zip64 = forward->zip64 ? 1 : 0;
    info->differing_entry = forward->differing;
    return PYX_OK;
}

PYX_EXPORT void pyx_forward_close(pyx_forward *forward) {
    if (forward != nullptr) {
        pyxlocal::destroy(forward);
    }
}

}  // extern "C"
