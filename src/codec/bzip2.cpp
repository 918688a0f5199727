/* bzip2.cpp -- BZip2 (method 12) through libbz2.  A ZIP entry holds one
 * bzip2 stream; bytes after its end are left to the entry reader.  libbz2
 * allocates through pyxlocal::allocate, its block tables when the stream's
 * header arrives, so running out of memory usually surfaces in decode.
 *
 * On request (CodecEntry::threads) a large stream's blocks are decoded on
 * worker threads: see "Blocks on threads" below.  Its bytes and its verdict
 * are always those of the one sequential libbz2 stream. */
#ifdef PYX_WITH_BZIP2

#include "../alloc.h"
#include "../format.h"
#include "codecs.h"

#include <pthread.h>
#include <sched.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <bzlib.h>

namespace pyxlocal {

namespace {

void *bzipAlloc(void *opaque, int items, int size) {
    if (items < 0 || size < 0) {
        return nullptr;
    }
    return codecAllocItems(opaque, static_cast<std::size_t>(items), static_cast<std::size_t>(size));
}

/* BZ2_bzDecompressInit with pyx's allocator, its tables taken from charge
 * (null: none); false when it failed. */
bool startStream(bz_stream *z, MemoryCharge *charge) {
    *z = bz_stream{};
    z->bzalloc = bzipAlloc;
    z->bzfree = codecRelease;
    z->opaque = charge;
    /* Not the small-memory mode: it halves the memory and the speed. */
    return BZ2_bzDecompressInit(z, 0, 0) == BZ_OK;
}

/* One sequential libbz2 stream over pulled input. */
struct Sequential {
    bz_stream stream{};
    bool ready = false; /* BZ2_bzDecompressInit succeeded: BZ2_bzDecompressEnd is owed */
    PulledInput in;
    CodecStatus verdict = CodecStatus::Progress;

    Sequential() = default;
    Sequential(const Sequential &) = delete;
    Sequential &operator=(const Sequential &) = delete;
    ~Sequential() { stop(); }

    void stop() {
        if (ready) {
            BZ2_bzDecompressEnd(&stream);
            ready = false;
        }
    }

    CodecStatus decode(unsigned char *out, std::size_t room, std::size_t *produced) {
        bz_stream &z = stream;
        return pump(in, verdict, out, room, produced,
                    [&z](const PulledInput &from, unsigned char *to, std::size_t space,
                         std::size_t *used, std::size_t *made) {
                        z.next_in = const_cast<char *>(reinterpret_cast<const char *>(from.next));
                        z.avail_in = from.left32();
                        z.next_out = reinterpret_cast<char *>(to);
                        z.avail_out =
                            space > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(space);
                        const unsigned int inBefore = z.avail_in;
                        const unsigned int outBefore = z.avail_out;
                        const int result = BZ2_bzDecompress(&z);
                        *used = inBefore - z.avail_in;
                        *made = outBefore - z.avail_out;
                        switch (result) {
                            case BZ_OK:
                                return CodecStatus::Progress;
                            case BZ_STREAM_END:
                                return CodecStatus::End;
                            case BZ_MEM_ERROR:
                                return memoryFailure(static_cast<MemoryCharge *>(z.opaque));
                            default:
                                return CodecStatus::Damaged;
                        }
                    });
    }
};

/* ---- Blocks on threads --------------------------------------------------
 * A bzip2 stream is "BZh" and a level digit (blocks of level * 100,000
 * bytes), then blocks, each opening with the 48-bit magic 0x314159265359
 * and the block's CRC (32 bits), at any bit offset, then the end magic
 * 0x177245385090 and the stream's CRC (every block's folded in: rotated
 * left by one, xored), padded to a byte.  A block needs nothing from
 * before it, so each is cut out at its magic, framed as a stream of its own
 * (a header, the block's bits, the end magic and the block's CRC as the
 * stream's, which is what one block folds to) and decoded by libbz2 on a
 * worker; the caller's thread scans, frames and delivers in order.
 *
 * The magic may also occur inside a block's data, by chance or by design.
 * A cut there leaves a piece that fails to decode or fails its CRC, and the
 * stream's CRC must match the blocks found, so a wrong cut is never
 * delivered.  On any failure, and on anything unexpected (a stream that does
 * not open as bzip2 does, no end before the input ends, a piece or a block's
 * output beyond its bounds, no thread to be had), the decoder goes back to
 * the stream's start (CodecInput::rewind) as one sequential stream, skips
 * the bytes already delivered, and that stream gives every byte and the
 * verdict from there on. */

constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr uint64_t kEndMagic = 0x177245385090;
constexpr uint64_t kMagicMask = (uint64_t{1} << 48) - 1;
constexpr std::size_t kHeaderBytes = 4;    /* "BZh" and the level */
constexpr uint64_t kBlockHeadBits = 80;    /* magic and CRC */
constexpr uint64_t kThreadsFrom = 1 << 20; /* smaller entries stay sequential */
/* Each worker's libbz2 holds 3.6 MB of tables at level 9, and each of the
 * kSpareJobs more jobs than workers a piece and a block's output: about
 * 50 MB for 8 workers, 130 MB at most (blocks of long runs, kMaxOutput).
 * All of it is taken from the memory budget, without waiting: the workers
 * are as many as half of what the budget has free affords, and a job
 * refused memory is a doubt like any other, so a short budget gives fewer
 * workers, or the sequential stream. */
constexpr unsigned kMaxWorkers = 8;
constexpr unsigned kSpareJobs = 2;
/* A block holds at most 900,000 bytes before its last step, which expands
 * runs (at most 255 of a byte from 5); a piece's compressed bits stay far
 * below kMaxPiece.  A block decoding to more than kMaxOutput (runs) is left
 * to the sequential stream rather than held. */
constexpr std::size_t kMaxPiece = std::size_t{2} << 20;
constexpr std::size_t kMaxOutput = std::size_t{8} << 20;
constexpr std::size_t kScratch = 65536;
constexpr std::size_t kTake = std::size_t{256} << 10; /* bytes of a chunk scanned at a time */

enum class JobState { Queued, Working, Done, Failed };

struct Job {
    unsigned char *piece = nullptr; /* the framed one-block stream */
    std::size_t pieceLength = 0;
    unsigned char *output = nullptr;
    std::size_t outputLength = 0;
    std::size_t taken = 0; /* output bytes delivered */
    JobState state = JobState::Queued;
};

void clearJob(Job *job, MemoryCharge *charge) {
    releaseCharged(charge, job->piece);
    releaseCharged(charge, job->output);
    *job = Job{};
}

/* Decodes a job's piece into its output; false on any failure. */
bool decodeJob(Job *job, std::size_t firstRoom, MemoryCharge *charge) {
    bz_stream z;
    if (!startStream(&z, charge)) {
        return false;
    }
    std::size_t room = firstRoom;
    job->output = static_cast<unsigned char *>(allocateCharged(charge, room, false));
    bool ended = false;
    bool sound = job->output != nullptr;
    z.next_in = reinterpret_cast<char *>(job->piece);
    z.avail_in = static_cast<unsigned int>(job->pieceLength);
    while (sound && !ended) {
        if (job->outputLength == room) {
            if (room >= kMaxOutput) {
                sound = false;
                break;
            }
            const std::size_t larger = room * 2 < kMaxOutput ? room * 2 : kMaxOutput;
            auto *grown = static_cast<unsigned char *>(allocateCharged(charge, larger, false));
            if (grown == nullptr) {
                sound = false;
                break;
            }
            std::memcpy(grown, job->output, job->outputLength);
            releaseCharged(charge, job->output);
            job->output = grown;
            room = larger;
        }
        z.next_out = reinterpret_cast<char *>(job->output + job->outputLength);
        z.avail_out = static_cast<unsigned int>(room - job->outputLength);
        const unsigned int inBefore = z.avail_in;
        const unsigned int outBefore = z.avail_out;
        const int result = BZ2_bzDecompress(&z);
        job->outputLength += outBefore - z.avail_out;
        if (result == BZ_STREAM_END) {
            ended = true;
        } else if (result != BZ_OK || (inBefore == z.avail_in && outBefore == z.avail_out)) {
            sound = false;
        }
    }
    /* The piece is exactly one stream: all of it is used. */
    sound = sound && ended && z.avail_in == 0;
    BZ2_bzDecompressEnd(&z);
    return sound;
}

/* The n (at most 57) bits at bit offset `at` of bytes, first bit highest. */
uint64_t bitsAt(const unsigned char *bytes, uint64_t at, unsigned n) {
    uint64_t value = 0;
    const std::size_t first = static_cast<std::size_t>(at / 8);
    const unsigned skip = static_cast<unsigned>(at % 8);
    const std::size_t count = (skip + n + 7) / 8;
    for (std::size_t i = 0; i < count; ++i) {
        value = (value << 8) | bytes[first + i];
    }
    return (value >> (count * 8 - skip - n)) & ((uint64_t{1} << n) - 1);
}

/* Appends the n (at most 57) low bits of value at bit offset *at of out,
 * whose bytes from there on are zero. */
void putBits(unsigned char *out, uint64_t *at, uint64_t value, unsigned n) {
    for (unsigned i = n; i > 0; --i) {
        if (((value >> (i - 1)) & 1) != 0) {
            out[*at / 8] |= static_cast<unsigned char>(0x80u >> (*at % 8));
        }
        ++*at;
    }
}

struct Bzip2Decoder : Decoder {
    CodecInput input{};
    MemoryCharge *charge = nullptr; /* the reader's, for the sequential stream */
    /* The threaded road's share of the same budget: it never waits. */
    MemoryCharge jobCharge;
    Sequential sequential;
    bool threaded = false;  /* the threaded road is taken, not yet given up */
    bool doubt = false;     /* the threads are to be given up */
    bool retreated = false; /* they were: the sequential stream decodes */
    uint64_t delivered = 0; /* bytes given to the caller */
    uint64_t skip = 0;      /* delivered bytes the sequential stream must pass over */

    /* The scan: the stream's bytes from byte `bufferAt` on, as fetched. */
    PulledInput in;
    unsigned char *buffer = nullptr;
    std::size_t bufferLength = 0;
    std::size_t bufferRoom = 0;
    uint64_t bufferAt = 0;
    uint64_t scanned = 0; /* bytes fed to `window` */
    uint64_t window = 0;  /* the last 8 bytes scanned */
    uint64_t blockAt = 0; /* bit offset of the block being cut out */
    unsigned level = 0;
    uint32_t streamCrc = 0; /* the blocks' CRCs folded so far */
    bool headerRead = false;
    bool scanEnded = false;    /* the end magic was found and checked */
    uint64_t endByte = 0;      /* the stream's bytes: all input up to its end */
    uint64_t scannedInput = 0; /* bytes taken from the fetched chunks */

    /* The ring of jobs: [head, tail) queued or decoded, [head, next) taken
     * by workers; under `lock`. */
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t workReady = PTHREAD_COND_INITIALIZER;
    pthread_cond_t jobDone = PTHREAD_COND_INITIALIZER;
    Job *jobs = nullptr;
    std::size_t ringSize = 0;
    uint64_t head = 0;
    uint64_t tail = 0;
    uint64_t next = 0;
    bool stopping = false;
    pthread_t workers[kMaxWorkers] = {};
    unsigned workerCount = 0;
    unsigned wanted = 0;

    Bzip2Decoder() = default;
    Bzip2Decoder(const Bzip2Decoder &) = delete;
    Bzip2Decoder &operator=(const Bzip2Decoder &) = delete;
    ~Bzip2Decoder() {
        stopWorkers();
        releaseCharged(&jobCharge, buffer);
        pthread_cond_destroy(&workReady);
        pthread_cond_destroy(&jobDone);
        pthread_mutex_destroy(&lock);
    }

    void stopWorkers() {
        pthread_mutex_lock(&lock);
        stopping = true;
        pthread_cond_broadcast(&workReady);
        pthread_mutex_unlock(&lock);
        for (unsigned i = 0; i < workerCount; ++i) {
            pthread_join(workers[i], nullptr);
        }
        workerCount = 0;
        for (std::size_t i = 0; i < ringSize; ++i) {
            clearJob(&jobs[i], &jobCharge);
        }
        releaseCharged(&jobCharge, jobs);
        jobs = nullptr;
        ringSize = 0;
    }
};

void *work(void *context) {
    auto *d = static_cast<Bzip2Decoder *>(context);
    const std::size_t firstRoom = std::size_t{d->level} * 100000 + 65536;
    pthread_mutex_lock(&d->lock);
    for (;;) {
        while (!d->stopping && d->next == d->tail) {
            pthread_cond_wait(&d->workReady, &d->lock);
        }
        if (d->stopping) {
            break;
        }
        Job *job = &d->jobs[d->next % d->ringSize];
        ++d->next;
        job->state = JobState::Working;
        pthread_mutex_unlock(&d->lock);
        const bool sound = decodeJob(job, firstRoom, &d->jobCharge);
        pthread_mutex_lock(&d->lock);
        job->state = sound ? JobState::Done : JobState::Failed;
        pthread_cond_broadcast(&d->jobDone);
    }
    pthread_mutex_unlock(&d->lock);
    return nullptr;
}

/* CPUs this thread may run on, at most kMaxWorkers. */
unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count < 1 ? 1 : count > static_cast<int>(kMaxWorkers) ? kMaxWorkers : count;
}

/* Fetches the next chunk into the scan's buffer, keeping the bytes from the
 * block being cut out on; false when there is none (or no memory). */
bool fetchMore(Bzip2Decoder *d) {
    if (!d->in.refill()) {
        return false;
    }
    const uint64_t keepFrom = d->blockAt / 8 > d->bufferAt ? d->blockAt / 8 : d->bufferAt;
    const auto drop = static_cast<std::size_t>(keepFrom - d->bufferAt);
    if (drop != 0) {
        std::memmove(d->buffer, d->buffer + drop, d->bufferLength - drop);
        d->bufferLength -= drop;
        d->bufferAt = keepFrom;
    }
    /* A memory source hands all its bytes in one chunk: they are taken a
     * part at a time, so the buffer holds about one block. */
    const std::size_t take = d->in.left < kTake ? d->in.left : kTake;
    if (d->bufferLength + take > d->bufferRoom) {
        if (d->bufferLength + take > kMaxPiece + 2 * kTake) {
            return false;
        }
        const std::size_t room = d->bufferLength + take + kTake;
        auto *grown = static_cast<unsigned char *>(allocateCharged(&d->jobCharge, room, false));
        if (grown == nullptr) {
            return false;
        }
        if (d->bufferLength != 0) {
            std::memcpy(grown, d->buffer, d->bufferLength);
        }
        releaseCharged(&d->jobCharge, d->buffer);
        d->buffer = grown;
        d->bufferRoom = room;
    }
    std::memcpy(d->buffer + d->bufferLength, d->in.next, take);
    d->bufferLength += take;
    d->scannedInput += take;
    d->in.consume(take);
    return true;
}

/* Frames the bits [d->blockAt, end) as a one-block stream into the job at
 * the ring's tail; false when memory ran out. */
bool frameBlock(Bzip2Decoder *d, uint64_t end, Job *job) {
    const uint64_t bits = end - d->blockAt;
    const std::size_t length = kHeaderBytes + static_cast<std::size_t>((bits + 80 + 7) / 8);
    auto *piece = static_cast<unsigned char *>(allocateCharged(&d->jobCharge, length, false));
    if (piece == nullptr) {
        return false;
    }
    std::memset(piece, 0, length);
    piece[0] = 'B';
    piece[1] = 'Z';
    piece[2] = 'h';
    piece[3] = static_cast<unsigned char>('0' + d->level);
    const uint64_t from = d->blockAt - d->bufferAt * 8;
    const unsigned char *src = d->buffer + from / 8;
    const unsigned shift = static_cast<unsigned>(from % 8);
    const auto whole = static_cast<std::size_t>(bits / 8);
    unsigned char *dst = piece + kHeaderBytes;
    /* The bits of a byte come from two: the source holds the magic after
     * `end`, so src[i + 1] is always there. */
    for (std::size_t i = 0; i < whole; ++i) {
        dst[i] = shift == 0
                     ? src[i]
                     : static_cast<unsigned char>((src[i] << shift) | (src[i + 1] >> (8 - shift)));
    }
    uint64_t at = kHeaderBytes * 8 + whole * 8;
    const auto rest = static_cast<unsigned>(bits % 8);
    if (rest != 0) {
        putBits(piece, &at, bitsAt(d->buffer, from + whole * 8, rest), rest);
    }
    const auto crc = static_cast<uint32_t>(bitsAt(d->buffer, from + 48, 32));
    putBits(piece, &at, kEndMagic, 48);
    putBits(piece, &at, crc, 32);
    d->streamCrc = ((d->streamCrc << 1) | (d->streamCrc >> 31)) ^ crc;
    job->piece = piece;
    job->pieceLength = length;
    return true;
}

/* Scans to the next magic after the block being cut out and queues the
 * block before it.  False on anything unexpected: the caller retreats. */
bool queueBlock(Bzip2Decoder *d) {
    for (;;) {
        while (d->scanned < d->bufferAt + d->bufferLength) {
            d->window =
                (d->window << 8) | d->buffer[static_cast<std::size_t>(d->scanned - d->bufferAt)];
            ++d->scanned;
            if (d->scanned < 7) {
                continue;
            }
            /* The last byte scanned ends the window: a magic ending s bits
             * before that byte's end starts at bit 8 * scanned - 48 - s. */
            for (unsigned s = 8; s > 0; --s) {
                const uint64_t candidate = (d->window >> (s - 1)) & kMagicMask;
                if (candidate != kBlockMagic && candidate != kEndMagic) {
                    continue;
                }
                const uint64_t at = d->scanned * 8 - 48 - (s - 1);
                if (at < d->blockAt + kBlockHeadBits) {
                    continue;
                }
                if (at - d->blockAt > uint64_t{kMaxPiece} * 8) {
                    return false;
                }
                if (candidate == kEndMagic) {
                    /* The stream's CRC follows: the bytes through it must be
                     * in the buffer. */
                    const uint64_t through = (at + 80 + 7) / 8;
                    while (d->bufferAt + d->bufferLength < through) {
                        if (!fetchMore(d)) {
                            return false;
                        }
                    }
                    const auto stored =
                        static_cast<uint32_t>(bitsAt(d->buffer, at + 48 - d->bufferAt * 8, 32));
                    Job *job = &d->jobs[d->tail % d->ringSize];
                    if (!frameBlock(d, at, job) || d->streamCrc != stored) {
                        clearJob(job, &d->jobCharge);
                        return false;
                    }
                    d->endByte = through;
                    d->scanEnded = true;
                } else {
                    Job *job = &d->jobs[d->tail % d->ringSize];
                    if (!frameBlock(d, at, job)) {
                        return false;
                    }
                    d->blockAt = at;
                }
                pthread_mutex_lock(&d->lock);
                ++d->tail;
                pthread_cond_signal(&d->workReady);
                pthread_mutex_unlock(&d->lock);
                return true;
            }
        }
        if (!fetchMore(d)) {
            return false;
        }
    }
}

/* The stream opens as "BZh1".."BZh9" and the first block's magic. */
bool readHeader(Bzip2Decoder *d) {
    while (d->bufferLength < kHeaderBytes + 6) {
        if (!fetchMore(d)) {
            return false;
        }
    }
    const unsigned char *b = d->buffer;
    if (b[0] != 'B' || b[1] != 'Z' || b[2] != 'h' || b[3] < '1' || b[3] > '9' ||
        bitsAt(b, kHeaderBytes * 8, 48) != kBlockMagic) {
        return false;
    }
    d->level = static_cast<unsigned>(b[3] - '0');
    d->blockAt = kHeaderBytes * 8;
    d->headerRead = true;
    return true;
}

/* What a worker costs at the stream's level: its libbz2 tables, and a piece
 * and a block's output for its job and its share of the spare ones. */
uint64_t workerCost(unsigned level) {
    const uint64_t block = uint64_t{level} * 100000;
    return 4 * block + (1 + kSpareJobs) * (2 * block + 65536) + 65536;
}

bool startWorkers(Bzip2Decoder *d) {
    if (const MemoryBudget *budget = d->jobCharge.budget) {
        const uint64_t limit = budget->limit();
        const uint64_t used = budget->inUse();
        const uint64_t affordable = (used < limit ? limit - used : 0) / 2 / workerCost(d->level);
        if (affordable < d->wanted) {
            d->wanted = static_cast<unsigned>(affordable);
        }
        if (d->wanted < 2) {
            return false; /* the sequential stream is cheaper than one worker */
        }
    }
    const std::size_t ringSize = std::size_t{d->wanted} + kSpareJobs;
    d->jobs = static_cast<Job *>(allocateCharged(&d->jobCharge, ringSize * sizeof(Job), false));
    if (d->jobs == nullptr) {
        return false;
    }
    d->ringSize = ringSize;
    for (std::size_t i = 0; i < d->ringSize; ++i) {
        new (&d->jobs[i]) Job();
    }
    for (unsigned i = 0; i < d->wanted; ++i) {
        if (pthread_create(&d->workers[d->workerCount], nullptr, work, d) != 0) {
            break;
        }
        ++d->workerCount;
    }
    return d->workerCount != 0;
}

/* Gives up the threads: one sequential stream from the start, which passes
 * over what was delivered. */
CodecStatus retreat(Bzip2Decoder *d) {
    d->threaded = false;
    d->retreated = true;
    d->stopWorkers();
    releaseCharged(&d->jobCharge, d->buffer);
    d->buffer = nullptr;
    d->skip = d->delivered;
    if (d->input.rewind(d->input.context) < 0) {
        return d->sequential.verdict = CodecStatus::ReadFailed;
    }
    if (!startStream(&d->sequential.stream, d->charge)) {
        return d->sequential.verdict = memoryFailure(d->charge);
    }
    d->sequential.ready = true;
    return CodecStatus::Progress;
}

/* The sequential stream, past the bytes the threads delivered. */
CodecStatus decodeSequential(Bzip2Decoder *d, unsigned char *out, std::size_t room,
                             std::size_t *produced) {
    *produced = 0;
    if (d->skip != 0) {
        auto *scratch = static_cast<unsigned char *>(allocate(kScratch));
        if (scratch == nullptr) {
            return d->sequential.verdict = CodecStatus::NoMemory;
        }
        uint64_t passed = 0;
        /* Ended or failed within what was delivered: the sticky status is
         * the verdict, given by the call below. */
        passOver(d->skip, scratch, kScratch, &passed,
                 [d](unsigned char *to, std::size_t space, std::size_t *made) {
                     return d->sequential.decode(to, space, made);
                 });
        release(scratch);
        d->skip = 0;
    }
    return d->sequential.decode(out, room, produced);
}

CodecStatus decodeThreaded(Bzip2Decoder *d, unsigned char *out, std::size_t room,
                           std::size_t *produced) {
    std::size_t done = 0;
    bool doubt = d->doubt;
    if (!doubt && !d->headerRead && (!readHeader(d) || !startWorkers(d))) {
        doubt = true;
    }
    while (!doubt && done < room) {
        while (!d->scanEnded && d->tail - d->head < d->ringSize) {
            if (!queueBlock(d)) {
                doubt = true;
                break;
            }
        }
        if (doubt) {
            break;
        }
        if (d->head == d->tail) {
            break; /* the end: every block delivered */
        }
        Job *job = &d->jobs[d->head % d->ringSize];
        pthread_mutex_lock(&d->lock);
        while (job->state == JobState::Queued || job->state == JobState::Working) {
            pthread_cond_wait(&d->jobDone, &d->lock);
        }
        const bool sound = job->state == JobState::Done;
        pthread_mutex_unlock(&d->lock);
        if (!sound) {
            doubt = true;
            break;
        }
        const std::size_t left = job->outputLength - job->taken;
        const std::size_t take = left < room - done ? left : room - done;
        std::memcpy(out + done, job->output + job->taken, take);
        job->taken += take;
        done += take;
        d->delivered += take;
        if (job->taken == job->outputLength) {
            clearJob(job, &d->jobCharge);
            pthread_mutex_lock(&d->lock);
            ++d->head;
            pthread_mutex_unlock(&d->lock);
        }
    }
    *produced = done;
    if (doubt) {
        d->doubt = true;
        if (done != 0) {
            return CodecStatus::Progress; /* delivered first; the retreat on the next call */
        }
        const CodecStatus status = retreat(d);
        if (status != CodecStatus::Progress) {
            return status;
        }
        return decodeSequential(d, out, room, produced);
    }
    if (d->scanEnded && d->head == d->tail) {
        d->threaded = false;
        d->stopWorkers();
        d->sequential.verdict = CodecStatus::End;
        return CodecStatus::End;
    }
    return CodecStatus::Progress;
}

Decoder *createDecoder(const CodecInput &input, const CodecEntry &entry) {
    Bzip2Decoder *d = create<Bzip2Decoder>();
    if (d == nullptr) {
        return nullptr;
    }
    d->input = input;
    d->in.input = input;
    d->sequential.in.input = input;
    d->charge = entry.memory;
    if (entry.memory != nullptr) {
        d->jobCharge.budget = entry.memory->budget;
    }
    d->wanted = entry.threads && input.rewind != nullptr && entry.uncompressedSize >= kThreadsFrom
                    ? usableCpus()
                    : 1;
    if (d->wanted > 1) {
        d->threaded = true;
        return d;
    }
    if (!startStream(&d->sequential.stream, d->charge)) {
        destroy(d);
        return nullptr;
    }
    d->sequential.ready = true;
    return d;
}

CodecStatus decode(Decoder *decoder, unsigned char *out, std::size_t room, std::size_t *produced) {
    Bzip2Decoder *d = static_cast<Bzip2Decoder *>(decoder);
    *produced = 0;
    if (d->threaded && room != 0) {
        return decodeThreaded(d, out, room, produced);
    }
    if (d->threaded) {
        return CodecStatus::Progress;
    }
    return decodeSequential(d, out, room, produced);
}

std::size_t unusedInput(const Decoder *decoder) {
    const Bzip2Decoder *d = static_cast<const Bzip2Decoder *>(decoder);
    if (!d->retreated && !d->sequential.ready) {
        /* Ended on threads: what was fetched past the stream's last byte. */
        return static_cast<std::size_t>(d->scannedInput - d->endByte) + d->in.left;
    }
    return d->sequential.in.left;
}

void destroyDecoder(Decoder *decoder) { destroy(static_cast<Bzip2Decoder *>(decoder)); }

}  // namespace

const Codec bzip2Codec = {PYX_METHOD_BZIP2, "BZip2",     createDecoder,
                          decode,           unusedInput, destroyDecoder};

}  // namespace pyxlocal

#endif /* PYX_WITH_BZIP2 */
