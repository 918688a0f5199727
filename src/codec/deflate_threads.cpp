/* deflate_threads.cpp -- one Deflate stream decoded on several threads at
 * access points (codec.h, InflateRun).
 *
 * The points cut the stream into chunks; a worker inflates each one alone
 * with zlib (inflatePrime for the bits of the byte it begins inside,
 * inflateSetDictionary for the 32 KiB before it) from its compressed bytes,
 * read at their offset, into a buffer of its own, and takes its CRC-32; the
 * caller's thread delivers the chunks in order and folds their CRCs
 * together (crc32_combine).
 *
 * A chunk is delivered only once it is proven to be the stream's own
 * continuation: it must stop at a block boundary exactly at the next
 * point's output count, input byte and bit, and the window it began with
 * must equal the last 32 KiB of the chunk before it, as delivered (the
 * first chunk begins at the stream's start, with no window).  By induction
 * every byte delivered is the sequential decoder's.  The last chunk must end
 * the stream with its last compressed byte at the recorded size and its
 * output at the recorded size.  Anything else (damage, a point that is not
 * where it claims, no memory, a failed read) is a doubt: the run stops and
 * the caller decodes sequentially, passing over what was delivered, and
 * that decoder's verdict counts.  A point list from a saved index therefore
 * needs no trust.
 *
 * zlib rather than ISA-L on the workers: zlib stops at each block boundary
 * (Z_BLOCK) and tells the bit it stands at, which the proof above needs.
 *
 * Memory: workers + 2 chunks in flight, each its compressed bytes and its
 * output (the caller keeps chunks within kMaxChunk), plus a zlib inflater
 * (about 40 KiB) per worker. */
#include "../alloc.h"
#include "../crc32.h"
#include "codecs.h"

#include <pthread.h>
#include <sched.h>

#include <climits>
#include <cstring>

#include <zlib.h>

namespace pyxlocal {

namespace {

constexpr unsigned kSpareJobs = 2;
constexpr unsigned kMaxJobs = kMaxInflateWorkers + kSpareJobs;

enum class JobState { Free, Queued, Busy, Done };

struct Job {
    JobState state = JobState::Free;
    std::size_t chunk = 0;
    bool sound = false;
    unsigned char *input = nullptr;
    std::size_t inputLength = 0;
    unsigned char *output = nullptr;
    std::size_t outputLength = 0; /* what the chunk must decode to */
    uint32_t crc = 0;
};

voidpf zlibAlloc(voidpf opaque, uInt items, uInt size) {
    return codecAllocItems(opaque, items, size);
}

void zlibFree(voidpf opaque, voidpf block) { codecRelease(opaque, block); }

}  // namespace

struct InflateRun {
    ChunkSource source{};
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    const CodecPoint *points = nullptr;
    unsigned char *const *windows = nullptr;
    std::size_t chunks = 0; /* count of points + 1 */

    Job jobs[kMaxJobs];
    unsigned jobCount = 0;
    std::size_t nextQueued = 0; /* the next chunk to hand out */
    std::size_t current = 0;    /* the chunk being delivered */
    std::size_t deliveredInChunk = 0;
    uint32_t crc = 0;
    bool doubt = false;
    unsigned char tail[kDeflateWindow] = {}; /* the last window of output delivered */

    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t workReady = PTHREAD_COND_INITIALIZER;
    pthread_cond_t jobDone = PTHREAD_COND_INITIALIZER;
    bool stopping = false;
    pthread_t workers[kMaxInflateWorkers] = {};
    unsigned workerCount = 0;

    InflateRun() = default;
    InflateRun(const InflateRun &) = delete;
    InflateRun &operator=(const InflateRun &) = delete;
    ~InflateRun() {
        pthread_mutex_lock(&lock);
        stopping = true;
        pthread_cond_broadcast(&workReady);
        pthread_mutex_unlock(&lock);
        for (unsigned i = 0; i < workerCount; ++i) {
            pthread_join(workers[i], nullptr);
        }
        for (Job &job : jobs) {
            release(job.input);
            release(job.output);
        }
        pthread_cond_destroy(&workReady);
        pthread_cond_destroy(&jobDone);
        pthread_mutex_destroy(&lock);
    }

    uint64_t startOutput(std::size_t chunk) const {
        return chunk == 0 ? 0 : points[chunk - 1].output;
    }
    uint64_t endOutput(std::size_t chunk) const {
        return chunk + 1 == chunks ? uncompressedSize : points[chunk].output;
    }
};

namespace {

/* Inflates a job's chunk: true when it ends exactly where the next chunk
 * begins (or, for the last, where the stream and the entry end). */
bool inflateChunk(const InflateRun &run, Job &job) {
    const std::size_t k = job.chunk;
    const bool last = k + 1 == run.chunks;
    const CodecPoint *start = k == 0 ? nullptr : &run.points[k - 1];
    const std::size_t lead = start != nullptr && start->bits != 0 ? 1 : 0;
    z_stream z{};
    z.zalloc = zlibAlloc;
    z.zfree = zlibFree;
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        return false;
    }
    bool sound = true;
    if (start != nullptr) {
        sound = (start->bits == 0 || inflatePrime(&z, static_cast<int>(start->bits),
                                                  job.input[0] >> (8 - start->bits)) == Z_OK) &&
                inflateSetDictionary(&z, run.windows[k - 1], start->windowLength) == Z_OK;
    }
    const uint64_t wantInput = job.inputLength - lead;
    z.next_in = job.input + lead;
    z.avail_in = static_cast<uInt>(wantInput);
    z.next_out = job.output;
    z.avail_out = static_cast<uInt>(job.outputLength + 1); /* a byte more shows a long chunk */
    while (sound) {
        const int result = inflate(&z, last ? Z_NO_FLUSH : Z_BLOCK);
        if (result == Z_STREAM_END) {
            sound = last && z.total_out == job.outputLength && z.total_in == wantInput;
            break;
        }
        if (result != Z_OK || z.total_out > job.outputLength) {
            sound = false;
            break;
        }
        if (!last && (z.data_type & 128) != 0 && (z.data_type & 64) == 0 &&
            z.total_out == job.outputLength) {
            const CodecPoint &end = run.points[k];
            sound = z.total_in == wantInput && static_cast<uint32_t>(z.data_type & 7) == end.bits;
            break;
        }
        if (z.avail_in == 0) {
            sound = false; /* a chunk that runs past its end */
        }
    }
    inflateEnd(&z);
    if (sound) {
        job.crc = crc32Update(0, job.output, job.outputLength);
    }
    return sound;
}

void *work(void *context) {
    InflateRun *run = static_cast<InflateRun *>(context);
    pthread_mutex_lock(&run->lock);
    for (;;) {
        Job *job = nullptr;
        for (unsigned i = 0; i < run->jobCount && job == nullptr; ++i) {
            if (run->jobs[i].state == JobState::Queued) {
                job = &run->jobs[i];
            }
        }
        if (run->stopping) {
            break;
        }
        if (job == nullptr) {
            pthread_cond_wait(&run->workReady, &run->lock);
            continue;
        }
        job->state = JobState::Busy;
        pthread_mutex_unlock(&run->lock);
        const bool sound = inflateChunk(*run, *job);
        pthread_mutex_lock(&run->lock);
        job->sound = sound;
        job->state = JobState::Done;
        pthread_cond_broadcast(&run->jobDone);
    }
    pthread_mutex_unlock(&run->lock);
    return nullptr;
}

/* Reads the next chunk's bytes into a free job and queues it; false on a
 * doubt (no memory, a failed read).  Called with the lock not held: only
 * this thread touches a Free job. */
bool queueNext(InflateRun *run, Job &job) {
    const std::size_t k = run->nextQueued;
    const CodecPoint *start = k == 0 ? nullptr : &run->points[k - 1];
    const uint64_t from = start == nullptr ? 0 : start->input - (start->bits != 0 ? 1 : 0);
    const uint64_t to = k + 1 == run->chunks ? run->compressedSize : run->points[k].input;
    job.chunk = k;
    job.inputLength = static_cast<std::size_t>(to - from);
    job.outputLength = static_cast<std::size_t>(run->endOutput(k) - run->startOutput(k));
    release(job.input);
    release(job.output);
    job.input = static_cast<unsigned char *>(allocate(job.inputLength));
    job.output = static_cast<unsigned char *>(allocate(job.outputLength + 1));
    if (job.input == nullptr || job.output == nullptr ||
        run->source.readAt(run->source.context, from, job.input, job.inputLength) < 0) {
        return false;
    }
    ++run->nextQueued;
    pthread_mutex_lock(&run->lock);
    job.state = JobState::Queued;
    pthread_cond_signal(&run->workReady);
    pthread_mutex_unlock(&run->lock);
    return true;
}

/* Keeps every free job busy with the chunks that come next. */
bool queueAll(InflateRun *run) {
    for (unsigned i = 0; i < run->jobCount && run->nextQueued < run->chunks; ++i) {
        Job &job = run->jobs[i];
        pthread_mutex_lock(&run->lock);
        const bool free = job.state == JobState::Free;
        pthread_mutex_unlock(&run->lock);
        if (free && !queueNext(run, job)) {
            return false;
        }
    }
    return true;
}

/* CPUs this thread may run on, at most kMaxInflateWorkers. */
unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count < 1                                      ? 1
           : count > static_cast<int>(kMaxInflateWorkers) ? kMaxInflateWorkers
                                                          : static_cast<unsigned>(count);
}

}  // namespace

bool inflateRunFits(uint64_t compressedSize, uint64_t uncompressedSize, const CodecPoint *points,
                    std::size_t count) {
    uint64_t input = 0;
    uint64_t output = 0;
    for (std::size_t k = 0; k <= count; ++k) {
        const uint64_t endInput = k == count ? compressedSize : points[k].input;
        const uint64_t endOutput = k == count ? uncompressedSize : points[k].output;
        /* Each window must lie wholly in the chunk before its point. */
        const uint64_t least = k == count ? 0 : kDeflateWindow;
        if (endInput < input || endOutput < output || endOutput - output < least ||
            endInput - input > kMaxChunk || endOutput - output > kMaxChunk ||
            (k < count && (points[k].windowLength != kDeflateWindow || points[k].bits > 7 ||
                           (points[k].bits != 0 && points[k].input == 0)))) {
            return false;
        }
        input = endInput;
        output = endOutput;
    }
    return true;
}

InflateRun *startInflateRun(const ChunkSource &source, uint64_t compressedSize,
                            uint64_t uncompressedSize, const CodecPoint *points,
                            unsigned char *const *windows, std::size_t count, unsigned workers) {
    if (!inflateRunFits(compressedSize, uncompressedSize, points, count)) {
        return nullptr;
    }
    InflateRun *run = create<InflateRun>();
    if (run == nullptr) {
        return nullptr;
    }
    run->source = source;
    run->compressedSize = compressedSize;
    run->uncompressedSize = uncompressedSize;
    run->points = points;
    run->windows = windows;
    run->chunks = count + 1;
    const unsigned cpus = usableCpus();
    const unsigned want = workers == 0 || workers > cpus ? cpus : workers;
    run->jobCount = want + kSpareJobs;
    for (unsigned i = 0; i < want; ++i) {
        if (pthread_create(&run->workers[run->workerCount], nullptr, work, run) != 0) {
            break;
        }
        ++run->workerCount;
    }
    if (run->workerCount == 0 || !queueAll(run)) {
        destroy(run);
        return nullptr;
    }
    return run;
}

RunStatus inflateRunRead(InflateRun *run, unsigned char *out, std::size_t room,
                         std::size_t *produced) {
    *produced = 0;
    while (!run->doubt && *produced < room && run->current < run->chunks) {
        Job *job = nullptr;
        pthread_mutex_lock(&run->lock);
        for (unsigned i = 0; i < run->jobCount; ++i) {
            if (run->jobs[i].chunk == run->current && run->jobs[i].state != JobState::Free) {
                job = &run->jobs[i];
            }
        }
        while (job != nullptr && job->state != JobState::Done) {
            pthread_cond_wait(&run->jobDone, &run->lock);
        }
        pthread_mutex_unlock(&run->lock);
        if (job == nullptr) {
            run->doubt = true; /* every chunk is queued before it is delivered */
            break;
        }
        if (run->deliveredInChunk == 0) {
            const std::size_t k = run->current;
            if (!job->sound ||
                (k != 0 && std::memcmp(run->windows[k - 1], run->tail, kDeflateWindow) != 0)) {
                run->doubt = true;
                break;
            }
        }
        const std::size_t left = job->outputLength - run->deliveredInChunk;
        const std::size_t take = left < room - *produced ? left : room - *produced;
        std::memcpy(out + *produced, job->output + run->deliveredInChunk, take);
        *produced += take;
        run->deliveredInChunk += take;
        if (run->deliveredInChunk == job->outputLength) {
            /* Every chunk before a point holds a window (inflateRunFits);
             * the last may be shorter and needs none. */
            if (run->current + 1 < run->chunks) {
                std::memcpy(run->tail, job->output + job->outputLength - kDeflateWindow,
                            kDeflateWindow);
            }
            run->crc = crc32_combine(run->crc, job->crc, static_cast<z_off_t>(job->outputLength));
            ++run->current;
            run->deliveredInChunk = 0;
            release(job->input);
            release(job->output);
            job->input = nullptr;
            job->output = nullptr;
            pthread_mutex_lock(&run->lock);
            job->state = JobState::Free;
            pthread_mutex_unlock(&run->lock);
            if (!queueAll(run)) {
                run->doubt = true;
            }
        }
    }
    if (*produced != 0) {
        return RunStatus::Progress; /* a doubt is told on the next call */
    }
    if (run->doubt) {
        return RunStatus::Doubt;
    }
    return run->current == run->chunks ? RunStatus::End : RunStatus::Progress;
}

uint32_t inflateRunCrc(const InflateRun *run) { return run->crc; }

void stopInflateRun(InflateRun *run) { destroy(run); }

}  // namespace pyxlocal
