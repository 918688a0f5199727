/* codec.h -- one decoder shape for every compression method the second
 * interface reads, chosen by method number in one table (codec.cpp).
 *
 * A decoder pulls its compressed input through a fetch callback and writes
 * decoded bytes into the caller's room, as much as it can, so hand-written
 * decoders need no suspension on input and library ones (zlib, libbz2,
 * liblzma, libzstd) simply refill when their input runs dry.  A decoder never
 * reads outside the chunks fetch hands it nor writes past the room it is
 * given; damaged data is a status, never a crash or a hang.  Sizes, CRC and
 * trailing-data checks belong to the entry reader, not here. */
#ifndef PYX_CODEC_H
#define PYX_CODEC_H

#include <cstddef>
#include <cstdint>

namespace pyxlocal {

enum class CodecStatus {
    Progress,   /* bytes were produced, or more calls will produce some */
    End,        /* the stream's own end was reached; nothing more comes (the
                   call that says so may deliver the last bytes with it) */
    Damaged,    /* the data is not a valid stream of this method */
    Truncated,  /* fetch had no more input before the stream's end */
    ReadFailed, /* fetch failed */
    NoMemory,   /* the decoder could not allocate what it needs */
    OverBudget, /* what it needs passes the memory budget (CodecEntry::memory) */
};

class MemoryBudget; /* memory.h */
struct MemoryCharge;

/* Where compressed bytes come from.  fetch sets *data and *length to the next
 * chunk (valid until the next call) and answers 0; *length 0 means there is
 * no more input; a negative answer is a read failure.  The reader bounds the
 * chunks by the entry's recorded compressed size. */
struct CodecInput {
    int (*fetch)(void *context, const unsigned char **data, std::size_t *length);
    void *context;
    /* Optional: makes fetch start again from the stream's first byte; 0, or
     * a negative answer when it cannot.  A decoder that may go back to the
     * start (BZip2 on threads, see CodecEntry::threads) needs it; null
     * leaves such a decoder sequential. */
    int (*rewind)(void *context) = nullptr;
};

/* What a decoder may need to know of its entry: LZMA's stream has no end
 * marker unless flag bit 1 says so, and then stops at the recorded size. */
struct CodecEntry {
    uint32_t flags;            /* the entry's general purpose flags */
    uint64_t uncompressedSize; /* as recorded */
    /* Codecs with access points (Codec::point): decode stops at the first
     * block boundary once this many bytes came out since the last point, so
     * that one can be taken; 0 takes none.  A codec may decode by another
     * road when it is asked for points (Deflate: zlib's, not ISA-L's). */
    uint64_t pointSpacing = 0;
    /* BZip2 may decode a large stream's blocks on several threads (with
     * CodecInput::rewind); its bytes and verdict are the sequential ones. */
    bool threads = false;
    /* The reader's share of its archive's memory budget, which the decoder's
     * library allocations are taken from (null: none). */
    MemoryCharge *memory = nullptr;
};

/* An access point: where a stream can be resumed without what came before
 * it but the window.  `input` counts the stream's bytes wholly consumed
 * before the point; when `bits` is not 0, the point begins inside the byte
 * before that, whose top `bits` bits (held in `partial`, low bits first)
 * are still to be decoded.  The window is the last windowLength bytes of
 * output before the point. */
struct CodecPoint {
    uint64_t input;
    uint64_t output; /* bytes the stream decoded to before the point */
    uint32_t bits;
    uint32_t partial;
    uint32_t windowLength;
};

struct Decoder; /* a codec's own state, opaque to the reader */

using WholeDecode = CodecStatus (*)(const unsigned char *in, std::size_t inLength,
                                    unsigned char *out, std::size_t room, std::size_t *used,
                                    std::size_t *produced);

struct Codec {
    uint32_t method;  /* ZIP method number */
    const char *name; /* "Deflate", "BZip2", ... */
    /* A decoder reading from input, or null when memory ran out. */
    Decoder *(*create)(const CodecInput &input, const CodecEntry &entry);
    /* Writes up to room bytes at out, *produced telling how many. */
    CodecStatus (*decode)(Decoder *decoder, unsigned char *out, std::size_t room,
                          std::size_t *produced);
    /* Input fetched but not consumed by the stream, once decode said End:
     * what lies past the stream's end within the last chunk. */
    std::size_t (*unusedInput)(const Decoder *decoder);
    void (*destroy)(Decoder *decoder);

    /* The rest is optional: null where a codec lacks it. */

    /* Decodes the whole stream of in (inLength bytes, all the input there is)
     * into out in one call: End with *used and *produced set when the stream
     * ended within room bytes, or another status (Damaged also when room ran
     * out first) after which the caller decodes again with decode, whose
     * verdict is the one that counts. */
    WholeDecode decodeWhole = nullptr;
    /* Access points.  maxWindow is the window a point holds at most.  After a
     * decode call, point answers true when the decoder stopped at a point
     * (see CodecEntry::pointSpacing) and fills *point and window (maxWindow
     * bytes of room); at most once per point.  resume makes a decoder that
     * continues at a point taken from a decoder of the same entry, its input
     * fetched from point.input on, or null when memory ran out. */
    uint32_t maxWindow = 0;
    bool (*point)(Decoder *decoder, CodecPoint *point, unsigned char *window) = nullptr;
    Decoder *(*resume)(const CodecInput &input, const CodecEntry &entry, const CodecPoint &point,
                       const unsigned char *window) = nullptr;
    /* For a codec whose fast decoder reads some streams its reference
     * decoder refuses: once the entry's checks found a stream unsound, the
     * reference decodes it again from the start (input.rewind), into scratch,
     * until it ends, fails or has made `cap` bytes; the answer is its status
     * (Progress when it reached cap) with *produced its count.  The reader
     * then gives the reference's failure as the verdict, and keeps its own
     * when the reference reads the stream too. */
    CodecStatus (*settle)(const CodecInput &input, const CodecEntry &entry, uint64_t cap,
                          uint64_t *produced) = nullptr;
};

/* ---- Deflate on threads at access points (deflate_threads.cpp) ---------- */

/* Compressed bytes by offset in the stream, from any thread at once:
 * readAt fills length bytes at to and answers 0, or a negative answer when
 * it cannot. */
struct ChunkSource {
    int (*readAt)(void *context, uint64_t offset, unsigned char *to, std::size_t length);
    void *context;
};

constexpr unsigned kMaxInflateWorkers = 8;
/* A chunk between access points, compressed or decoded, is at most this
 * long on threads; a stream with a longer one is decoded sequentially. */
constexpr uint64_t kMaxChunk = uint64_t{64} << 20;

enum class RunStatus {
    Progress, /* bytes were delivered, or more calls deliver some */
    End,      /* every chunk was delivered and proven; inflateRunCrc is the data's CRC-32 */
    Doubt,    /* decode the rest sequentially: nothing more comes from the run */
};

struct InflateRun;

/* Whether count access points (ascending, each with a 32 KiB window) can
 * cut a stream of these sizes into chunks for threads. */
bool inflateRunFits(uint64_t compressedSize, uint64_t uncompressedSize, const CodecPoint *points,
                    std::size_t count);
/* Starts decoding a Deflate stream on up to `workers` threads (0: the CPUs
 * this thread may use, at most kMaxInflateWorkers), chunk by chunk between
 * the points; the points and windows must outlive the run.  Null when the
 * points do not fit, or no memory or thread is to be had. */
InflateRun *startInflateRun(const ChunkSource &source, uint64_t compressedSize,
                            uint64_t uncompressedSize, const CodecPoint *points,
                            unsigned char *const *windows, std::size_t count, unsigned workers);
/* Delivers up to room decoded bytes in order, each one proven to be the
 * sequential decoder's. */
RunStatus inflateRunRead(InflateRun *run, unsigned char *out, std::size_t room,
                         std::size_t *produced);
uint32_t inflateRunCrc(const InflateRun *run);
void stopInflateRun(InflateRun *run);

/* The built-in codec for a method, or null when this build has none for it
 * (stored entries need no codec and have none). */
const Codec *findCodec(uint32_t method);

/* The method's name in words ("Deflate64", "PPMd", "WinZip AES", ...) for
 * every method number the format names, built in or not; null for a number
 * the format does not name. */
const char *methodName(uint32_t method);

}  // namespace pyxlocal

#endif /* PYX_CODEC_H */
