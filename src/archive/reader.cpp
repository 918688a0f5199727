/* reader.cpp -- entry readers: data delivered through the entry's codec, or
 * as stored, with the CRC-32 and the three size checks (Go's checksum
 * reader over one decompressor per method).  Where the data lies, and the
 * checks of the local header, are locate.cpp's.  A reader holds a reference
 * on its archive, so the archive outlives pyx_close while readers remain.
 * A codec chooses its own roads and settles its own doubts (codec.h); the
 * reader asks it for bytes and gives the verdict. */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "../codec/codec.h"
#include "../crc32.h"
#include "archive.h"
#include "decryption.h"

namespace {

using pyxlocal::addSize;
using pyxlocal::allocate;
using pyxlocal::CentralRecord;
using pyxlocal::CodecStatus;
using pyxlocal::crc32Update;
using pyxlocal::release;

constexpr std::size_t kInputChunk = 65536; /* compressed bytes fetched at a time */
/* Decoded output is asked of a codec this much at a time, however large the
 * read: the CRC-32 then runs over bytes still in cache, and a library that
 * decodes into its own window (liblzma) copies them out while they are hot.
 * Reading a large entry whole otherwise costs a second pass over memory. */
constexpr std::size_t kOutputPiece = std::size_t{256} << 10;
/* A decoded entry of at most this many compressed bytes is read whole, in
 * one read on its first decoded read, into room allocated with its reader:
 * its codec is then fed in place, with no chunk buffer. */
constexpr std::size_t kHoldLimit = 65536;
/* Access points of a seeking reader: one per MiB of output at first; when
 * kMaxPoints are taken, every other one goes and the spacing doubles, so a
 * reader holds at most kMaxPoints windows (8 MiB of Deflate's 32 KiB ones,
 * 16 MiB of Deflate64's 64 KiB ones). */
constexpr uint64_t kPointSpacing = uint64_t{1} << 20;
constexpr std::size_t kMaxPoints = 256;

/* The room allocated with a reader of this entry: for what its open reads,
 * and for a small decoded entry's compressed bytes (kHoldLimit).  None for
 * memory, which is read in place. */
std::size_t readerRoom(const pyx_archive &archive, const CentralRecord &central, bool decoded) {
    if (archive.source.memory != nullptr) {
        return 0;
    }
    const std::size_t ahead = pyxlocal::openAhead(central);
    if (decoded && central.compressedSize <= kHoldLimit && central.compressedSize > ahead) {
        return static_cast<std::size_t>(central.compressedSize);
    }
    return ahead;
}

/* Access points in ascending order of output, each with its window. */
struct PointTable {
    std::size_t count = 0;
    pyxlocal::CodecPoint points[kMaxPoints] = {};
    unsigned char *windows[kMaxPoints] = {};

    PointTable() = default;
    PointTable(const PointTable &) = delete;
    PointTable &operator=(const PointTable &) = delete;
    ~PointTable() {
        for (std::size_t i = 0; i < count; ++i) {
            pyxlocal::release(windows[i]);
        }
    }
};

}  // namespace

/* A reader's state, in four parts that change apart: the entry's facts,
 * fixed at open; the input, the compressed bytes and the decoder taking
 * them; the verdict, what was delivered and what the checks found; and
 * seeking, the access points. */
struct pyx_reader {
    pyx_archive *archive = nullptr;

    struct Facts {
        bool raw = false;
        bool threads = false; /* PYX_READER_THREADS */
        bool sizeCheck = true;
        uint32_t method = 0;
        uint32_t flags = 0;
        uint32_t crc = 0;
        uint64_t dataStart = 0;
        uint64_t compressedSize = 0;
        uint64_t uncompressedSize = 0;
        uint64_t inputLimit = 0; /* compressed bytes the codec may be given */
        uint64_t index = 0;
        const pyxlocal::Codec *codec = nullptr; /* null: stored, or raw */
        /* Where the data's bytes come from: the archive's source, or for an
         * encrypted entry its decrypting stage (../crypto/), whose offsets
         * start at the data after the encryption header. */
        const pyxlocal::ByteSource *source = nullptr;
        pyxlocal::Decryption *decryption = nullptr;
    } entry;

    /* The entry's data from dataStart on, as far as it is in memory: a
     * memory source's own bytes, a tiny entry's taken with its local header
     * (kAheadPage), or a small decoded entry's read on its first decoded
     * read (holdData), all in the room after this struct; the rest comes
     * from the source, chunk by chunk. */
    struct Input {
        unsigned char *room = nullptr;
        std::size_t roomSize = 0;
        const unsigned char *held = nullptr;
        std::size_t heldLength = 0;
        unsigned char *chunk = nullptr;       /* made when the held bytes do not suffice */
        uint64_t fetched = 0;                 /* compressed bytes handed to the codec */
        pyxlocal::Decoder *decoder = nullptr; /* made on the first decoded read */
        pyxlocal::MemoryCharge memory;        /* the decoders' share of the archive's budget */
    } in;

    /* `position` counts bytes delivered (decoded, or stored bytes for raw
     * readers).  Once `error` is set it is every later answer. */
    struct Verdict {
        uint64_t position = 0;
        uint32_t crc = 0;
        bool crcWhole = true; /* every byte so far was delivered in one run from the start */
        bool streamEnded = false;
        bool finished = false; /* the end was reached and every check passed */
        int error = PYX_OK;
        int errorErrno = 0; /* errno of a failed source read (pyx_reader_error) */
    } out;

    /* Access points, once the reader has sought with a codec that takes
     * them (allocated then, so that readers that never seek pay nothing). */
    struct Seeking {
        bool on = false;
        bool complete = false; /* the points cover the data: taken over all of it, or imported */
        uint64_t pointSpacing = 0;
        PointTable *table = nullptr;
    } seek;

    /* Deflate on threads between the access points (PYX_READER_THREADS),
     * for a read from the start once the reader holds points. */
    struct Threads {
        unsigned workers = 0; /* pyx_reader_set_threads; 0: the CPUs allowed */
        bool tried = false;   /* this run from the start went on threads, or could not */
        pyxlocal::InflateRun *run = nullptr;
    } threads;

    pyx_reader() = default;
    pyx_reader(const pyx_reader &) = delete;
    pyx_reader &operator=(const pyx_reader &) = delete;
    ~pyx_reader() {
        if (threads.run != nullptr) {
            pyxlocal::stopInflateRun(threads.run);
        }
        if (in.decoder != nullptr) {
            entry.codec->destroy(in.decoder);
        }
        pyxlocal::destroy(seek.table);
        pyxlocal::release(in.chunk);
        pyxlocal::destroyDecryption(entry.decryption);
        if (archive != nullptr) {
            pyxlocal::releaseArchive(archive);
        }
    }
};

namespace {

/* ---- Input ------------------------------------------------------------------ */

/* A decoded entry's compressed bytes, once, into the reader's room when
 * they fit: one read.  A short or failed read holds what came; fetchInput
 * reads the rest from the source and answers as that read does. */
void holdData(pyx_reader *r) {
    if (r->in.held != nullptr || r->entry.inputLimit > r->in.roomSize) {
        return;
    }
    r->in.held = r->in.room;
    r->in.heldLength = pyxlocal::readAhead(*r->entry.source, r->entry.dataStart, r->in.room,
                                           static_cast<std::size_t>(r->entry.inputLimit));
}

/* The held bytes, and the chunk buffer when they do not suffice. */
int prepareInput(pyx_reader *r) {
    holdData(r);
    if (r->in.chunk == nullptr && r->entry.inputLimit > r->in.heldLength) {
        r->in.chunk = static_cast<unsigned char *>(allocate(kInputChunk));
        if (r->in.chunk == nullptr) {
            return PYX_E_NO_MEMORY;
        }
    }
    return PYX_OK;
}

/* The codec's input: the entry's compressed bytes, the held ones in place,
 * then chunk by chunk from the source, never past inputLimit. */
int fetchInput(void *context, const unsigned char **data, std::size_t *length) {
    auto *r = static_cast<pyx_reader *>(context);
    pyx_reader::Input &in = r->in;
    const uint64_t left = r->entry.inputLimit - in.fetched;
    if (in.fetched < in.heldLength) {
        const std::size_t held = in.heldLength - static_cast<std::size_t>(in.fetched);
        *data = in.held + in.fetched;
        *length = left < held ? static_cast<std::size_t>(left) : held;
        in.fetched += *length;
        return 0;
    }
    *data = in.chunk;
    *length = 0;
    const std::size_t want = left < kInputChunk ? static_cast<std::size_t>(left) : kInputChunk;
    const int64_t got =
        pyxlocal::readSome(*r->entry.source, r->entry.dataStart + in.fetched, in.chunk, want);
    if (got < 0) {
        return -1;
    }
    in.fetched += static_cast<uint64_t>(got);
    *length = static_cast<std::size_t>(got);
    return 0;
}

/* The codec's input from its first byte again. */
int rewindInput(void *context) {
    static_cast<pyx_reader *>(context)->in.fetched = 0;
    return 0;
}

pyxlocal::CodecInput codecInput(pyx_reader *r) { return {fetchInput, r, rewindInput}; }

pyxlocal::CodecEntry codecEntry(pyx_reader *r) {
    return {r->entry.flags, r->entry.uncompressedSize, r->seek.pointSpacing, r->entry.threads,
            &r->in.memory};
}

void dropDecoder(pyx_reader *r) {
    if (r->in.decoder != nullptr) {
        r->entry.codec->destroy(r->in.decoder);
        r->in.decoder = nullptr;
    }
}

int startDecoder(pyx_reader *r) {
    dropDecoder(r);
    const int prepared = prepareInput(r);
    if (prepared != PYX_OK) {
        return prepared;
    }
    r->in.fetched = 0;
    r->out.position = 0;
    r->out.crc = 0;
    r->out.crcWhole = true;
    r->out.streamEnded = false;
    r->in.decoder = r->entry.codec->create(codecInput(r), codecEntry(r));
    return r->in.decoder == nullptr ? PYX_E_NO_MEMORY : PYX_OK;
}

/* ---- Seeking ---------------------------------------------------------------- */

/* Continues the stream at an access point.  The bytes before it are not
 * decoded in this run, so the CRC-32 is not checked. */
int resumeDecoder(pyx_reader *r, std::size_t at) {
    dropDecoder(r);
    /* The chunk buffer, for a reader whose points were imported before it
     * decoded. */
    const int prepared = prepareInput(r);
    if (prepared != PYX_OK) {
        return prepared;
    }
    const pyxlocal::CodecPoint &point = r->seek.table->points[at];
    r->in.fetched = point.input;
    r->out.position = point.output;
    r->out.crc = 0;
    r->out.crcWhole = false;
    r->out.streamEnded = false;
    r->out.finished = false;
    r->in.decoder =
        r->entry.codec->resume(codecInput(r), codecEntry(r), point, r->seek.table->windows[at]);
    return r->in.decoder == nullptr ? PYX_E_NO_MEMORY : PYX_OK;
}

/* Keeps every other access point and doubles the spacing. */
void thinPoints(pyx_reader *r) {
    PointTable &table = *r->seek.table;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < table.count; ++i) {
        if (i % 2 == 1) {
            table.points[kept] = table.points[i];
            table.windows[kept] = table.windows[i];
            ++kept;
        } else {
            pyxlocal::release(table.windows[i]);
        }
    }
    table.count = kept;
    r->seek.pointSpacing *= 2;
}

/* Takes the access point the decoder stopped at, when it lies a spacing
 * beyond the last one kept (a decoder resumed behind the last point passes
 * points already kept).  A point that cannot be allocated is not kept:
 * seeks then decode further, and nothing else changes. */
void takePoint(pyx_reader *r) {
    if (!r->seek.on) {
        return;
    }
    unsigned char *window = static_cast<unsigned char *>(allocate(r->entry.codec->maxWindow));
    if (window == nullptr) {
        return;
    }
    PointTable &table = *r->seek.table;
    pyxlocal::CodecPoint point{};
    const uint64_t last = table.count == 0 ? 0 : table.points[table.count - 1].output;
    if (!r->entry.codec->point(r->in.decoder, &point, window) ||
        point.output < last + r->seek.pointSpacing) {
        release(window);
        return;
    }
    if (table.count == kMaxPoints) {
        thinPoints(r);
        if (point.output < table.points[table.count - 1].output + r->seek.pointSpacing) {
            release(window);
            return;
        }
    }
    table.points[table.count] = point;
    table.windows[table.count] = window;
    ++table.count;
}

/* ---- The verdict ------------------------------------------------------------ */

bool isDataVerdict(int64_t code);

int fail(pyx_reader *r, int code) {
    /* Decrypted data that fails a check: its authentication speaks first. */
    if (r->entry.decryption != nullptr && isDataVerdict(code)) {
        code = pyxlocal::dataFailure(r->entry.decryption, code);
    }
    /* The failed read was this thread's last call that sets errno. */
    r->out.errorErrno = code == PYX_E_READ_FAILED ? errno : 0;
    r->out.error = code;
    return code;
}

/* The verdict at the end of the data: sizes first, then the CRC-32. */
int finish(pyx_reader *r, int sizeVerdict) {
    if (sizeVerdict != PYX_OK) {
        return fail(r, sizeVerdict);
    }
    if (r->entry.decryption != nullptr) {
        const int authenticated = pyxlocal::endVerdict(r->entry.decryption);
        if (authenticated != PYX_OK) {
            return fail(r, authenticated);
        }
    }
    if (!r->entry.raw && r->out.crcWhole && r->out.crc != r->entry.crc &&
        (r->entry.decryption == nullptr || pyxlocal::checksCrc(*r->entry.decryption))) {
        return fail(r, PYX_E_CRC_MISMATCH);
    }
    r->out.finished = true;
    if (r->seek.on && r->out.crcWhole) {
        r->seek.complete = true;
    }
    return PYX_OK;
}

/* Maps a codec's failure to its code. */
int codecFailure(CodecStatus status) {
    switch (status) {
        case CodecStatus::Damaged:
            return PYX_E_DAMAGED;
        case CodecStatus::Truncated:
            return PYX_E_TRUNCATED;
        case CodecStatus::ReadFailed:
            return PYX_E_READ_FAILED;
        case CodecStatus::NoMemory:
            return PYX_E_NO_MEMORY;
        case CodecStatus::OverBudget:
            return PYX_E_MEMORY_LIMIT;
        default:
            return PYX_OK;
    }
}

/* The size verdict once the stream has ended. */
int endedVerdict(const pyx_reader *r) {
    if (!r->entry.sizeCheck) {
        return PYX_OK;
    }
    if (r->out.position < r->entry.uncompressedSize) {
        return PYX_E_TRUNCATED;
    }
    const uint64_t used = r->in.fetched - r->entry.codec->unusedInput(r->in.decoder);
    return used != r->entry.compressedSize ? PYX_E_TRAILING_DATA : PYX_OK;
}

bool isDataVerdict(int64_t code) {
    return code == PYX_E_DAMAGED || code == PYX_E_CRC_MISMATCH || code == PYX_E_TRUNCATED ||
           code == PYX_E_TOO_LONG || code == PYX_E_TRAILING_DATA;
}

/* The checks found the stream unsound: a codec with a reference decoder
 * lets it name the damage (Codec::settle), read as this reader reads, with
 * the same size rule: more than the recorded size is too long.  The
 * reference reading the stream leaves this reader's code; its decode
 * failing for want of input or memory gives that failure's code, as a road
 * that met it first would.  The bytes already delivered stay delivered, and
 * the reader's offset stays where they took it. */
int64_t settleVerdict(pyx_reader *r, int64_t code) {
    const pyxlocal::Codec *codec = r->entry.codec;
    if (codec->settle == nullptr) {
        return code;
    }
    dropDecoder(r);
    int verdict = prepareInput(r);
    if (verdict == PYX_OK) {
        const uint64_t size = r->entry.uncompressedSize;
        const uint64_t cap = !r->entry.sizeCheck  ? UINT64_MAX
                             : size == UINT64_MAX ? size
                                                  : size + 1;
        uint64_t produced = 0;
        const CodecStatus status = codec->settle(codecInput(r), codecEntry(r), cap, &produced);
        if (r->entry.sizeCheck && produced > size) {
            verdict = PYX_E_TOO_LONG;
        } else if (status == CodecStatus::End || status == CodecStatus::Progress) {
            verdict = static_cast<int>(code);
        } else {
            verdict = codecFailure(status);
        }
    }
    return fail(r, verdict);
}

/* ---- Reading ---------------------------------------------------------------- */

/* Stored entries and raw readers: the bytes as they lie.  A stored entry
 * delivers its stored bytes up to its recorded size; more stored bytes than
 * that are too long, fewer are truncated. */
int64_t readStored(pyx_reader *r, unsigned char *out, std::size_t size) {
    const pyx_reader::Facts &e = r->entry;
    pyx_reader::Verdict &v = r->out;
    uint64_t deliverable = e.compressedSize;
    int sizeVerdict = PYX_OK;
    if (!e.raw && e.sizeCheck && e.compressedSize != e.uncompressedSize) {
        deliverable = std::min(e.compressedSize, e.uncompressedSize);
        sizeVerdict = e.compressedSize < e.uncompressedSize ? PYX_E_TRUNCATED : PYX_E_TOO_LONG;
    }
    const uint64_t left = deliverable - v.position;
    const std::size_t want = left < size ? static_cast<std::size_t>(left) : size;
    std::size_t done = 0;
    while (done < want) {
        /* Without the overlap check a recorded size may reach past any
         * source, and a seek with it: such data is cut short, never wrapped. */
        uint64_t at = 0;
        if (!addSize(e.dataStart, v.position, &at)) {
            return fail(r, PYX_E_TRUNCATED);
        }
        int64_t got = 0;
        if (v.position < r->in.heldLength) {
            const std::size_t held = r->in.heldLength - static_cast<std::size_t>(v.position);
            got = static_cast<int64_t>(std::min(held, want - done));
            std::memcpy(out + done, r->in.held + v.position, static_cast<std::size_t>(got));
        } else {
            got = pyxlocal::readSome(*r->entry.source, at, out + done, want - done);
        }
        if (got < 0) {
            return fail(r, PYX_E_READ_FAILED);
        }
        if (got == 0) {
            return fail(r, PYX_E_TRUNCATED); /* the source ends inside the data */
        }
        if (!e.raw && v.crcWhole) {
            v.crc = crc32Update(v.crc, out + done, static_cast<std::size_t>(got));
        }
        done += static_cast<std::size_t>(got);
        v.position += static_cast<uint64_t>(got);
    }
    if (v.position == deliverable) {
        const int verdict = finish(r, sizeVerdict);
        if (verdict != PYX_OK) {
            return verdict;
        }
    }
    return static_cast<int64_t>(done);
}

/* Decoded entries.  With the size check the output stops at the recorded
 * size, and the call that reaches it asks the stream for one byte more:
 * a byte is too long, the stream's end is checked for trailing data. */
int64_t readDecoded(pyx_reader *r, unsigned char *out, std::size_t size) {
    if (r->in.decoder == nullptr) {
        const int started = startDecoder(r);
        if (started != PYX_OK) {
            return fail(r, started);
        }
    }
    const pyxlocal::Codec *codec = r->entry.codec;
    pyx_reader::Verdict &v = r->out;
    std::size_t room = size;
    if (r->entry.sizeCheck) {
        const uint64_t left = r->entry.uncompressedSize - v.position;
        room = left < size ? static_cast<std::size_t>(left) : size;
    }
    std::size_t done = 0;
    while (done < room && !v.streamEnded) {
        std::size_t produced = 0;
        const std::size_t piece = std::min(room - done, kOutputPiece);
        const CodecStatus status = codec->decode(r->in.decoder, out + done, piece, &produced);
        if (v.crcWhole) {
            v.crc = crc32Update(v.crc, out + done, produced);
        }
        takePoint(r);
        done += produced;
        v.position += produced;
        if (status == CodecStatus::End) {
            v.streamEnded = true;
        } else if (status != CodecStatus::Progress) {
            return fail(r, codecFailure(status));
        }
    }
    if (!v.streamEnded && r->entry.sizeCheck && v.position == r->entry.uncompressedSize) {
        unsigned char extra = 0;
        std::size_t produced = 0;
        CodecStatus status = CodecStatus::Progress;
        while (status == CodecStatus::Progress && produced == 0) {
            status = codec->decode(r->in.decoder, &extra, 1, &produced);
        }
        if (produced != 0) {
            return fail(r, PYX_E_TOO_LONG);
        }
        if (status != CodecStatus::End) {
            return fail(r, codecFailure(status));
        }
        v.streamEnded = true;
    }
    if (v.streamEnded) {
        const int verdict = finish(r, endedVerdict(r));
        if (verdict != PYX_OK) {
            return verdict;
        }
    }
    return static_cast<int64_t>(done);
}

/* A whole entry asked for at once, into room for all of it: one call of the
 * codec's decodeWhole over the compressed bytes, in place for memory
 * sources, else read into one buffer.  Answers as readDecoded, or kNotWhole
 * when that path is not taken or the codec declined (damage, no memory, no
 * room): the stream is then decoded as always, and its verdict counts. */
constexpr int64_t kNotWhole = INT64_MIN;

int64_t readWhole(pyx_reader *r, unsigned char *out, std::size_t size) {
    const pyx_reader::Facts &e = r->entry;
    const pyxlocal::ByteSource &source = *r->entry.source;
    const uint64_t sourceLeft =
        source.calls.size > e.dataStart ? source.calls.size - e.dataStart : 0;
    const uint64_t inLength = std::min(e.compressedSize, sourceLeft);
    if (inLength > SIZE_MAX - 1 || e.uncompressedSize >= SIZE_MAX) {
        return kNotWhole;
    }
    const unsigned char *in = nullptr;
    unsigned char *copy = nullptr;
    holdData(r);
    if (inLength <= r->in.heldLength) {
        in = r->in.held;
    } else {
        copy = static_cast<unsigned char *>(allocate(static_cast<std::size_t>(inLength) + 1));
        if (copy == nullptr ||
            pyxlocal::readExact(source, e.dataStart, copy, static_cast<std::size_t>(inLength),
                                PYX_E_TRUNCATED) != PYX_OK) {
            release(copy);
            return kNotWhole;
        }
        in = copy;
    }
    /* Room for one byte more than recorded shows a stream that is too long. */
    const std::size_t room = std::min(size, static_cast<std::size_t>(e.uncompressedSize) + 1);
    std::size_t used = 0;
    std::size_t produced = 0;
    const CodecStatus status =
        e.codec->decodeWhole(in, static_cast<std::size_t>(inLength), out, room, &used, &produced);
    release(copy);
    if (status != CodecStatus::End) {
        return kNotWhole;
    }
    /* The streaming path's verdicts, in its order. */
    pyx_reader::Verdict &v = r->out;
    v.streamEnded = true;
    if (produced > e.uncompressedSize) {
        v.position = e.uncompressedSize;
        return fail(r, PYX_E_TOO_LONG);
    }
    v.position = produced;
    v.crc = crc32Update(v.crc, out, produced);
    int sizeVerdict = PYX_OK;
    if (produced < e.uncompressedSize) {
        sizeVerdict = PYX_E_TRUNCATED;
    } else if (used != e.compressedSize) {
        sizeVerdict = PYX_E_TRAILING_DATA;
    }
    const int verdict = finish(r, sizeVerdict);
    return verdict != PYX_OK ? verdict : static_cast<int64_t>(produced);
}

/* ---- Deflate on threads ------------------------------------------------------ */

int64_t skipTo(pyx_reader *r, uint64_t offset);

/* The compressed bytes of the entry for the workers, read at their offset. */
int readChunk(void *context, uint64_t offset, unsigned char *to, std::size_t length) {
    const pyx_reader *r = static_cast<const pyx_reader *>(context);
    return pyxlocal::readExact(*r->entry.source, r->entry.dataStart + offset, to, length,
                               PYX_E_TRUNCATED) == PYX_OK
               ? 0
               : -1;
}

/* A read from the start of a Deflate entry whose reader holds access points
 * goes on threads, when asked to (PYX_READER_THREADS). */
void startThreads(pyx_reader *r) {
    pyx_reader::Threads &t = r->threads;
    const pyx_reader::Facts &e = r->entry;
    if (t.tried || !e.threads || !e.sizeCheck || e.method != PYX_METHOD_DEFLATED ||
        e.decryption != nullptr || r->seek.table == nullptr || r->seek.table->count == 0 ||
        r->out.position != 0 || r->in.fetched != 0 || !r->out.crcWhole) {
        return;
    }
    t.tried = true;
    const PointTable &table = *r->seek.table;
    t.run = pyxlocal::startInflateRun({readChunk, r}, e.compressedSize, e.uncompressedSize,
                                      table.points, table.windows, table.count, t.workers);
}

/* The threads are given up: the sequential decoder from the start passes
 * over what they delivered and goes on; 0, or its failure's code. */
int64_t leaveThreads(pyx_reader *r) {
    pyxlocal::stopInflateRun(r->threads.run);
    r->threads.run = nullptr;
    const uint64_t delivered = r->out.position;
    const int started = startDecoder(r);
    if (started != PYX_OK) {
        return fail(r, started);
    }
    return skipTo(r, delivered);
}

/* Not on threads (any more): the caller decodes sequentially. */
constexpr int64_t kNotThreaded = INT64_MIN + 1;

/* The run's bytes, each proven the sequential decoder's.  The read that
 * delivers the last byte gives the verdict, as the sequential road's does:
 * sound only once every chunk was proven and the CRC-32 of them all
 * matches; any other end is the sequential decoder's to judge. */
int64_t readThreaded(pyx_reader *r, unsigned char *out, std::size_t size) {
    pyx_reader::Verdict &v = r->out;
    const uint64_t left = r->entry.uncompressedSize - v.position;
    const std::size_t room = left < size ? static_cast<std::size_t>(left) : size;
    std::size_t produced = 0;
    pyxlocal::RunStatus status = pyxlocal::inflateRunRead(r->threads.run, out, room, &produced);
    v.position += produced;
    if (status == pyxlocal::RunStatus::Progress && v.position == r->entry.uncompressedSize) {
        std::size_t none = 0;
        status = pyxlocal::inflateRunRead(r->threads.run, out + produced, 0, &none);
    }
    if (status == pyxlocal::RunStatus::Progress) {
        return static_cast<int64_t>(produced);
    }
    if (status == pyxlocal::RunStatus::End &&
        pyxlocal::inflateRunCrc(r->threads.run) == r->entry.crc) {
        pyxlocal::stopInflateRun(r->threads.run);
        r->threads.run = nullptr;
        v.crc = r->entry.crc;
        v.streamEnded = true;
        const int verdict = finish(r, PYX_OK);
        return verdict != PYX_OK ? verdict : static_cast<int64_t>(produced);
    }
    const int64_t settled = leaveThreads(r);
    if (settled < 0) {
        return settled;
    }
    return produced != 0 ? static_cast<int64_t>(produced) : kNotThreaded;
}

int64_t readAny(pyx_reader *r, unsigned char *out, std::size_t size) {
    if (r->out.error != PYX_OK) {
        return r->out.error;
    }
    if (r->out.finished) {
        return 0;
    }
    const pyxlocal::Codec *codec = r->entry.codec;
    if (codec == nullptr) {
        return readStored(r, out, size);
    }
    startThreads(r);
    if (r->threads.run != nullptr) {
        const int64_t threaded = readThreaded(r, out, size);
        if (threaded != kNotThreaded) {
            return threaded;
        }
    }
    int64_t got = kNotWhole;
    if (codec->decodeWhole != nullptr && r->entry.sizeCheck && r->in.fetched == 0 &&
        r->out.position == 0 && !r->seek.on && size >= r->entry.uncompressedSize) {
        got = readWhole(r, out, size);
    }
    if (got == kNotWhole) {
        got = readDecoded(r, out, size);
    }
    return isDataVerdict(got) ? settleVerdict(r, got) : got;
}

/* Decodes forward, into scratch, until the reader stands at offset or its
 * data ends there first: 0, or the failing read's code. */
int64_t skipTo(pyx_reader *r, uint64_t offset) {
    unsigned char scratch[16384];
    while (r->out.position < offset && !r->out.finished) {
        const uint64_t left = offset - r->out.position;
        const int64_t got = readAny(r, scratch, left < sizeof scratch ? left : sizeof scratch);
        if (got < 0) {
            return got;
        }
        if (got == 0 && !r->out.finished) {
            break;
        }
    }
    return 0;
}

/* Before a seek of a decoded entry decodes forward: the first seek makes
 * the reader a seeking one, restarted with a decoder that takes access
 * points where its codec has them; each seek then resumes at the last point
 * at or before the offset when that lies ahead of the reader or the offset
 * lies behind it, and restarts from the start when the offset lies behind
 * it and before every point. */
int moveDecoder(pyx_reader *r, uint64_t offset) {
    pyx_reader::Seeking &s = r->seek;
    if (!s.on && r->entry.codec->point != nullptr) {
        /* Without memory for the table the reader seeks as it did before. */
        s.table = pyxlocal::create<PointTable>();
        if (s.table != nullptr) {
            s.on = true;
            dropDecoder(r);
            s.pointSpacing = kPointSpacing;
            r->out.finished = false;
            return startDecoder(r); /* from the start: the CRC-32 check goes on */
        }
    }
    uint64_t target = offset;
    if (r->entry.sizeCheck) {
        target = std::min(offset, r->entry.uncompressedSize);
    }
    const uint64_t position = r->out.position;
    if (s.table == nullptr) {
        if (target < position) {
            r->out.finished = false;
            return startDecoder(r);
        }
        return PYX_OK;
    }
    std::size_t best = s.table->count;
    for (std::size_t i = s.table->count; i > 0; --i) {
        if (s.table->points[i - 1].output <= target) {
            best = i - 1;
            break;
        }
    }
    if (best != s.table->count && (target < position || s.table->points[best].output > position)) {
        return resumeDecoder(r, best);
    }
    if (target < position) {
        r->out.finished = false;
        return startDecoder(r);
    }
    return PYX_OK;
}

/* Where a stored entry's (or a raw reader's) bytes end. */
uint64_t storedEnd(const pyx_reader *r) {
    const pyx_reader::Facts &e = r->entry;
    return !e.raw && e.sizeCheck ? std::min(e.compressedSize, e.uncompressedSize)
                                 : e.compressedSize;
}

/* The size PYX_SEEK_END counts from: the recorded size of what the reader
 * delivers. */
uint64_t dataSize(const pyx_reader *r) {
    return r->entry.raw ? r->entry.compressedSize : r->entry.uncompressedSize;
}

/* Moves the reader to offset, as pyx_reader_seek says. */
int seekTo(pyx_reader *r, uint64_t offset) {
    if (r->out.error != PYX_OK) {
        return r->out.error;
    }
    if (r->entry.codec == nullptr) {
        const uint64_t target = std::min(offset, storedEnd(r));
        if (target != r->out.position) {
            /* Back at the start the check begins afresh; anywhere else it
             * cannot see the skipped bytes. */
            r->out.crcWhole = target == 0;
            r->out.crc = 0;
            r->out.position = target;
            r->out.finished = false;
        }
        return PYX_OK;
    }
    if (r->threads.run != nullptr) {
        /* A seek leaves the threads: the reader goes on sequentially. */
        pyxlocal::stopInflateRun(r->threads.run);
        r->threads.run = nullptr;
        r->out.finished = false;
        const int started = startDecoder(r);
        if (started != PYX_OK) {
            return fail(r, started);
        }
    }
    if (offset == 0) {
        r->threads.tried = false; /* a read from the start may go on threads again */
    }
    const int moved = moveDecoder(r, offset);
    if (moved != PYX_OK) {
        return fail(r, moved);
    }
    return static_cast<int>(skipTo(r, offset));
}

/* ---- Saved indexes ------------------------------------------------------------ */

/* An index, little-endian throughout:
 *   "PYXINDEX", version (4 bytes, 1), method (4), compressed size (8),
 *   uncompressed size (8), the entry's CRC-32 (4), point count (4), point
 *   spacing (8), CRC-32 of the first and of the last kProbe compressed
 *   bytes (4 each);
 *   each point: input (8), output (8), bits (4), partial (4), window length
 *   (4), the window;
 *   the CRC-32 of every byte before it (4).
 * Windows are kept as they are: 32 KiB a point, 8 MiB for an entry of 1 GiB,
 * under 1 % of the data. */
constexpr unsigned char kIndexMagic[8] = {'P', 'Y', 'X', 'I', 'N', 'D', 'E', 'X'};
constexpr uint32_t kIndexVersion = 1;
constexpr std::size_t kIndexHead = 56;
constexpr std::size_t kPointHead = 28;
constexpr std::size_t kProbe = 4096;

void put32(unsigned char *to, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        to[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

void put64(unsigned char *to, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        to[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

uint32_t get32(const unsigned char *from) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | from[i];
    }
    return value;
}

uint64_t get64(const unsigned char *from) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | from[i];
    }
    return value;
}

/* CRC-32 of the first (or last) kProbe compressed bytes: ties an index to
 * its entry's stream beyond sizes and CRC.  0 with *code set on failure. */
int probeCrc(const pyx_reader *r, bool last, uint32_t *crc) {
    const uint64_t size = r->entry.compressedSize;
    const std::size_t length = size < kProbe ? static_cast<std::size_t>(size) : kProbe;
    unsigned char bytes[kProbe];
    const int read =
        pyxlocal::readExact(*r->entry.source, r->entry.dataStart + (last ? size - length : 0),
                            bytes, length, PYX_E_TRUNCATED);
    *crc = crc32Update(0, bytes, length);
    return read;
}

/* Encrypted entries are left out: their decrypting stage reads in order. */
bool indexable(const pyx_reader *r) {
    return !r->entry.raw && r->entry.codec != nullptr && r->entry.codec->point != nullptr &&
           r->entry.decryption == nullptr;
}

std::size_t indexSize(const PointTable &table) {
    std::size_t size = kIndexHead + 4;
    for (std::size_t i = 0; i < table.count; ++i) {
        size += kPointHead + table.points[i].windowLength;
    }
    return size;
}

/* The index's bytes, checked in the order the header promises: damaged
 * (its own checksum, its shape), then another entry's, then each point. */
int importIndex(pyx_reader *r, const unsigned char *data, std::size_t size) {
    if (size < kIndexHead + 4 || std::memcmp(data, kIndexMagic, sizeof kIndexMagic) != 0 ||
        get32(data + size - 4) != crc32Update(0, data, size - 4)) {
        return PYX_E_INDEX_DAMAGED;
    }
    if (get32(data + 8) != kIndexVersion) {
        return PYX_E_INDEX_DAMAGED;
    }
    const pyx_reader::Facts &e = r->entry;
    const uint32_t count = get32(data + 36);
    const uint64_t spacing = get64(data + 40);
    uint32_t head = 0;
    uint32_t tail = 0;
    int read = probeCrc(r, false, &head);
    if (read == PYX_OK) {
        read = probeCrc(r, true, &tail);
    }
    if (read != PYX_OK) {
        return read;
    }
    if (get32(data + 12) != e.method || get64(data + 16) != e.compressedSize ||
        get64(data + 24) != e.uncompressedSize || get32(data + 32) != e.crc ||
        get32(data + 48) != head || get32(data + 52) != tail) {
        return PYX_E_INDEX_MISMATCH;
    }
    if (count > kMaxPoints || spacing < kPointSpacing || (spacing & (spacing - 1)) != 0) {
        return PYX_E_INDEX_DAMAGED;
    }
    PointTable *table = pyxlocal::create<PointTable>();
    if (table == nullptr) {
        return PYX_E_NO_MEMORY;
    }
    const uint32_t maxWindow = e.codec->maxWindow;
    std::size_t at = kIndexHead;
    int verdict = PYX_OK;
    for (uint32_t i = 0; i < count && verdict == PYX_OK; ++i) {
        if (size - 4 - at < kPointHead) {
            verdict = PYX_E_INDEX_DAMAGED;
            break;
        }
        pyxlocal::CodecPoint point{};
        point.input = get64(data + at);
        point.output = get64(data + at + 8);
        point.bits = get32(data + at + 16);
        point.partial = get32(data + at + 20);
        point.windowLength = get32(data + at + 24);
        at += kPointHead;
        const uint64_t before = i == 0 ? 0 : table->points[i - 1].output;
        const uint64_t beforeInput = i == 0 ? 0 : table->points[i - 1].input;
        const uint64_t window = point.output < maxWindow ? point.output : maxWindow;
        if (point.output <= before || point.output > e.uncompressedSize ||
            point.input < beforeInput || point.input > e.compressedSize || point.bits > 7 ||
            (point.bits != 0 && point.input == 0) || point.partial >> point.bits != 0 ||
            point.windowLength != window || size - 4 - at < point.windowLength) {
            verdict = PYX_E_INDEX_DAMAGED;
            break;
        }
        if (point.bits != 0) {
            unsigned char byte = 0;
            verdict = pyxlocal::readExact(*r->entry.source, e.dataStart + point.input - 1, &byte, 1,
                                          PYX_E_TRUNCATED);
            if (verdict == PYX_OK && uint32_t{byte} >> (8 - point.bits) != point.partial) {
                verdict = PYX_E_INDEX_MISMATCH;
            }
            if (verdict != PYX_OK) {
                break;
            }
        }
        unsigned char *copy = static_cast<unsigned char *>(allocate(maxWindow));
        if (copy == nullptr) {
            verdict = PYX_E_NO_MEMORY;
            break;
        }
        std::memcpy(copy, data + at, point.windowLength);
        at += point.windowLength;
        table->points[i] = point;
        table->windows[i] = copy;
        table->count = i + 1;
    }
    if (verdict == PYX_OK && at != size - 4) {
        verdict = PYX_E_INDEX_DAMAGED;
    }
    if (verdict != PYX_OK) {
        pyxlocal::destroy(table);
        return verdict;
    }
    r->seek.table = table;
    r->seek.on = true;
    r->seek.complete = true;
    r->seek.pointSpacing = spacing;
    return PYX_OK;
}

/* The reader's points over the whole entry: read through once from the
 * start, sequentially, when it holds none that cover it. */
int coverEntry(pyx_reader *r) {
    if (r->seek.complete) {
        return PYX_OK;
    }
    /* From the start, as a seeking reader, on the sequential road. */
    const int moved = seekTo(r, 0);
    if (moved != PYX_OK) {
        return moved;
    }
    r->threads.tried = true;
    const int64_t skipped = skipTo(r, UINT64_MAX);
    if (skipped < 0) {
        return static_cast<int>(skipped);
    }
    if (!r->seek.complete) {
        /* No points could be kept (no memory for the table). */
        return r->out.error != PYX_OK ? r->out.error : PYX_E_NO_MEMORY;
    }
    return PYX_OK;
}

}  // namespace

extern "C" {

PYX_EXPORT int pyx_reader_set_threads(pyx_reader *reader, unsigned count) {
    if (reader == nullptr || count > pyxlocal::kMaxInflateWorkers) {
        return PYX_E_INVALID_ARGUMENT;
    }
    reader->threads.workers = count;
    return PYX_OK;
}

PYX_EXPORT int64_t pyx_reader_export_index(pyx_reader *reader, void *buffer, size_t size) {
    if (reader == nullptr || (buffer == nullptr && size != 0)) {
        return PYX_E_INVALID_ARGUMENT;
    }
    if (!indexable(reader)) {
        return PYX_E_NO_INDEX;
    }
    if (reader->out.error != PYX_OK) {
        return reader->out.error;
    }
    const int covered = coverEntry(reader);
    if (covered != PYX_OK) {
        return covered;
    }
    const PointTable &table = *reader->seek.table;
    const std::size_t need = indexSize(table);
    if (size < need) {
        return static_cast<int64_t>(need);
    }
    uint32_t head = 0;
    uint32_t tail = 0;
    int read = probeCrc(reader, false, &head);
    if (read == PYX_OK) {
        read = probeCrc(reader, true, &tail);
    }
    if (read != PYX_OK) {
        return read;
    }
    const pyx_reader::Facts &e = reader->entry;
    unsigned char *out = static_cast<unsigned char *>(buffer);
    std::memcpy(out, kIndexMagic, sizeof kIndexMagic);
    put32(out + 8, kIndexVersion);
    put32(out + 12, e.method);
    put64(out + 16, e.compressedSize);
    put64(out + 24, e.uncompressedSize);
    put32(out + 32, e.crc);
    put32(out + 36, static_cast<uint32_t>(table.count));
    put64(out + 40, reader->seek.pointSpacing);
    put32(out + 48, head);
    put32(out + 52, tail);
    std::size_t at = kIndexHead;
    for (std::size_t i = 0; i < table.count; ++i) {
        const pyxlocal::CodecPoint &point = table.points[i];
        put64(out + at, point.input);
        put64(out + at + 8, point.output);
        put32(out + at + 16, point.bits);
        put32(out + at + 20, point.partial);
        put32(out + at + 24, point.windowLength);
        at += kPointHead;
        std::memcpy(out + at, table.windows[i], point.windowLength);
        at += point.windowLength;
    }
    put32(out + at, crc32Update(0, out, at));
    return static_cast<int64_t>(need);
}

PYX_EXPORT int pyx_reader_import_index(pyx_reader *reader, const void *index, size_t size) {
    if (reader == nullptr || index == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    if (!indexable(reader)) {
        return PYX_E_NO_INDEX;
    }
    if (reader->seek.on || reader->in.decoder != nullptr || reader->out.position != 0 ||
        reader->out.error != PYX_OK || reader->threads.run != nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    return importIndex(reader, static_cast<const unsigned char *>(index), size);
}

PYX_EXPORT int pyx_reader_open_password(pyx_archive *archive, uint64_t index, uint32_t flags,
                                        const void *password, size_t passwordLength,
                                        pyx_reader **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (archive == nullptr || out == nullptr || index >= archive->entryCount ||
        (flags & ~(PYX_READER_RAW | PYX_READER_THREADS | PYX_READER_WAIT_FOR_MEMORY)) != 0 ||
        (password == nullptr && passwordLength != 0)) {
        return PYX_E_INVALID_ARGUMENT;
    }
    CentralRecord central;
    pyxlocal::decodeCentral(archive->directory, archive->directorySize, archive->headerAt[index],
                            &central);
    const bool raw = (flags & PYX_READER_RAW) != 0;
    const pyxlocal::Codec *codec = nullptr;
    pyxlocal::EntryEncryption encryption;
    if (!raw) {
        const int scheme = pyxlocal::describeEncryption(central, &encryption);
        if (scheme != PYX_OK) {
            return scheme;
        }
        if (encryption.method != PYX_METHOD_STORED) {
            codec = pyxlocal::findCodec(encryption.method);
            if (codec == nullptr) {
                return PYX_E_UNSUPPORTED_METHOD;
            }
        }
        /* Recorded as empty, with no compressed bytes at all (some writers
         * give an empty file no stream): nothing to decode, as pyx.h has it. */
        if (central.compressedSize == 0 && central.uncompressedSize == 0 &&
            (archive->flags & PYX_OPEN_NO_SIZE_CHECK) == 0) {
            codec = nullptr;
        }
        if (encryption.scheme != PYX_ENCRYPTION_NONE && password == nullptr) {
            pyxlocal::Hold hold(archive->cryptoLock);
            if (archive->password == nullptr) {
                return PYX_E_ENCRYPTED;
            }
        }
    }
    /* One block: the reader, then the bytes it reads ahead. */
    const std::size_t roomSize = readerRoom(*archive, central, codec != nullptr);
    void *block = allocate(sizeof(pyx_reader) + roomSize);
    if (block == nullptr) {
        return PYX_E_NO_MEMORY;
    }
    pyx_reader *r = new (block) pyx_reader;
    r->in.room = reinterpret_cast<unsigned char *>(r + 1);
    r->in.roomSize = roomSize;
    uint64_t dataStart = 0;
    pyxlocal::Ahead ahead;
    /* A tiny entry's open reads its neighbours' bytes too, for their opens. */
    const std::size_t aheadSize = pyxlocal::openAhead(central);
    const bool tiny = aheadSize > pyxlocal::headerAhead(central);
    const int located =
        pyxlocal::locateData(*archive, index, central, r->in.room, std::min(roomSize, aheadSize),
                             tiny, &ahead, &dataStart);
    if (located != PYX_OK) {
        pyxlocal::destroy(r);
        return located;
    }
    /* The data is held when the open's read took all of it (memory always):
     * a read that took part of it is not used for data. */
    const uint64_t headerLength = dataStart - (central.localOffset + archive->prefix);
    if (headerLength <= ahead.length &&
        central.compressedSize <= ahead.length - static_cast<std::size_t>(headerLength)) {
        r->in.held = ahead.bytes + headerLength;
        r->in.heldLength = ahead.length - static_cast<std::size_t>(headerLength);
    }
    archive->references.fetch_add(1, std::memory_order_relaxed);
    r->archive = archive;
    pyx_reader::Facts &e = r->entry;
    e.index = index;
    e.raw = raw;
    e.threads = (flags & PYX_READER_THREADS) != 0;
    e.sizeCheck = (archive->flags & PYX_OPEN_NO_SIZE_CHECK) == 0;
    e.method = central.method;
    e.flags = central.flags;
    e.crc = central.crc32;
    e.dataStart = dataStart;
    e.compressedSize = central.compressedSize;
    e.uncompressedSize = central.uncompressedSize;
    const uint64_t sourceLeft =
        archive->source.calls.size > dataStart ? archive->source.calls.size - dataStart : 0;
    e.inputLimit = e.sizeCheck ? central.compressedSize : sourceLeft;
    e.codec = codec;
    e.source = &archive->source;
    if (encryption.scheme != PYX_ENCRYPTION_NONE) {
        /* The decrypting stage stands between the stored bytes and the codec. */
        const int opened = pyxlocal::openDecryption(
            *archive, central, encryption, dataStart, r->in.held, r->in.heldLength,
            static_cast<const unsigned char *>(password), passwordLength, &e.decryption);
        if (opened != PYX_OK) {
            *out = nullptr;
            pyxlocal::destroy(r);
            return opened;
        }
        e.source = &pyxlocal::decryptedSource(*e.decryption);
        e.method = encryption.method;
        e.dataStart = 0;
        e.compressedSize = e.source->calls.size;
        e.inputLimit = e.compressedSize;
        r->in.held = pyxlocal::decryptedHeld(*e.decryption, &r->in.heldLength);
        if (e.compressedSize == 0 && e.uncompressedSize == 0 && e.sizeCheck) {
            e.codec = nullptr; /* an empty entry, as above; its code is still checked */
        }
    }
    r->in.memory.budget = &archive->memory;
    r->in.memory.wait = (flags & PYX_READER_WAIT_FOR_MEMORY) != 0;
    *out = r;
    return PYX_OK;
}

PYX_EXPORT int pyx_reader_open(pyx_archive *archive, uint64_t index, uint32_t flags,
                               pyx_reader **out) {
    return pyx_reader_open_password(archive, index, flags, nullptr, 0, out);
}

PYX_EXPORT int pyx_set_memory_limit(pyx_archive *archive, uint64_t bytes) {
    if (archive == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    archive->memory.setLimit(bytes);
    return PYX_OK;
}

PYX_EXPORT int pyx_get_memory_use(const pyx_archive *archive, pyx_memory_use *use) {
    if (archive == nullptr || use == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    use->limit = archive->memory.limit();
    use->in_use = archive->memory.inUse();
    use->peak = archive->memory.peak();
    return PYX_OK;
}

PYX_EXPORT uint64_t pyx_reader_memory_needed(const pyx_reader *reader) {
    return reader == nullptr ? 0 : reader->in.memory.refused.load();
}

PYX_EXPORT int pyx_reader_open_detail(pyx_archive *archive, uint64_t index, uint32_t flags,
                                      pyx_reader **out, pyx_error_detail *detail) {
    const int result = pyx_reader_open(archive, index, flags, out);
    /* errno still holds a failed read's reason: nothing since set it. */
    const int systemError = result == PYX_E_READ_FAILED ? errno : 0;
    if (detail != nullptr) {
        const bool known = archive != nullptr && index < archive->entryCount;
        detail->code = result;
        detail->system_error = systemError;
        detail->entry = result != PYX_OK && known ? index : PYX_NO_ENTRY;
        detail->offset = PYX_NO_OFFSET;
        if (result != PYX_OK && known) {
            pyx_entry entry;
            pyx_get_entry(archive, index, &entry);
            detail->offset = entry.local_header_offset;
        }
    }
    return result;
}

PYX_EXPORT int64_t pyx_read(pyx_reader *reader, void *buffer, size_t size) {
    if (reader == nullptr || (buffer == nullptr && size != 0)) {
        return PYX_E_INVALID_ARGUMENT;
    }
    if (size == 0) {
        return reader->out.error != PYX_OK ? reader->out.error : 0;
    }
    return readAny(reader, static_cast<unsigned char *>(buffer), size);
}

PYX_EXPORT int pyx_reader_seek(pyx_reader *reader, uint64_t offset) {
    if (reader == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    return seekTo(reader, offset);
}

PYX_EXPORT int pyx_reader_seek_from(pyx_reader *reader, int64_t offset, int whence) {
    if (reader == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    uint64_t base = 0;
    switch (whence) {
        case PYX_SEEK_SET:
            break;
        case PYX_SEEK_CUR:
            base = reader->out.position;
            break;
        case PYX_SEEK_END:
            base = dataSize(reader);
            break;
        default:
            return PYX_E_INVALID_ARGUMENT;
    }
    /* Negative results are refused, and so are sums past 64 bits. */
    const uint64_t magnitude =
        offset < 0 ? uint64_t{0} - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
    uint64_t target = 0;
    if (offset < 0) {
        if (magnitude > base) {
            return PYX_E_INVALID_ARGUMENT;
        }
        target = base - magnitude;
    } else if (!addSize(base, magnitude, &target)) {
        return PYX_E_INVALID_ARGUMENT;
    }
    return seekTo(reader, target);
}

PYX_EXPORT uint64_t pyx_reader_tell(const pyx_reader *reader) {
    return reader == nullptr ? 0 : reader->out.position;
}

PYX_EXPORT int pyx_reader_error(const pyx_reader *reader, pyx_error_detail *detail) {
    if (reader == nullptr || detail == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    detail->code = reader->out.error;
    detail->system_error = reader->out.errorErrno;
    detail->entry = reader->entry.index;
    /* Where the entry's data starts: every fault a reader meets lies in it. */
    detail->offset = reader->out.error != PYX_OK ? reader->entry.dataStart : PYX_NO_OFFSET;
    return PYX_OK;
}

PYX_EXPORT int pyx_reader_verified(const pyx_reader *reader) {
    if (reader == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    const pyx_reader::Verdict &v = reader->out;
    return v.finished && v.crcWhole && !reader->entry.raw ? 1 : 0;
}

PYX_EXPORT int pyx_reader_close(pyx_reader *reader) {
    if (reader == nullptr) {
        return PYX_OK;
    }
    const int verdict = reader->out.error;
    pyxlocal::destroy(reader);
    return verdict;
}

}  // extern "C"
