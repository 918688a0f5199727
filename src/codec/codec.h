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
};

/* Where compressed bytes come from.  fetch sets *data and *length to the next
 * chunk (valid until the next call) and answers 0; *length 0 means there is
 * no more input; a negative answer is a read failure.  The reader bounds the
 * chunks by the entry's recorded compressed size. */
struct CodecInput {
    int (*fetch)(void *context, const unsigned char **data, std::size_t *length);
    void *context;
};

/* What a decoder may need to know of its entry: LZMA's stream has no end
 * marker unless flag bit 1 says so, and then stops at the recorded size. */
struct CodecEntry {
    uint32_t flags;            /* the entry's general purpose flags */
    uint64_t uncompressedSize; /* as recorded */
};

struct Decoder; /* a codec's own state, opaque to the reader */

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
};

/* The built-in codec for a method, or null when this build has none for it
 * (stored entries need no codec and have none). */
const Codec *findCodec(uint32_t method);

/* The method's name in words ("Deflate64", "PPMd", "WinZip AES", ...) for
 * every method number the format names, built in or not; null for a number
 * the format does not name. */
const char *methodName(uint32_t method);

}  // namespace pyxlocal

#endif /* PYX_CODEC_H */
