/* entry.cpp -- the entry reader: checking the local header against the
 * central record, opening and closing the current entry with its CRC
 * verdict, and delivering the entry's bytes.  The central directory is the
 * authority for the method, sizes and CRC; the local header only has to
 * agree with it (bit 3 of its flags excuses CRC and sizes, which then follow
 * the data in a descriptor that is never read). */
#include "internal.h"

#include <climits>
#include <cstring>

#include <zlib.h>

#include "../crc32.h"
#ifdef PYX_INFLATER_ISAL
#include "inflate_isal.h"
#endif

/* The entry open for reading.  It copies all it needs from the handle when it
 * is created, so walking or searching the directory afterwards does not
 * disturb it.  zlib's stream record doubles as the cursor for stored data:
 * next_in/avail_in over readBuffer, next_out/avail_out over the caller's
 * buffer, and total_out as the count delivered. */
struct pyxEntryReader {
    unsigned char *readBuffer; /* PYX_READ_CHUNK bytes of fetched entry data, owned */
    z_stream inflater;         /* raw inflater, or the cursors alone for stored data */
    uint64_t dataPos;          /* recorded position of the next byte to fetch */
    uint32_t inflaterReady;    /* inflateInit2 succeeded: inflateEnd is owed */
    uint64_t localExtraOffset; /* recorded position of the local extra field */
    uint32_t localExtraSize;
    uint32_t crcSoFar;         /* CRC-32 of the bytes delivered so far */
    uint32_t crcExpected;      /* from the central directory */
    uint32_t compressedLeft;   /* entry data not yet fetched */
    uint32_t uncompressedLeft; /* bytes not yet delivered */
    pyxlocal::Source *source;  /* the handle's stream, not owned */
    uint32_t method;           /* 0 stored, otherwise deflated */
    uint32_t prefixBytes;      /* the handle's, copied */
    uint32_t streamEnded;      /* the deflate stream ended: nothing more will come */
#ifdef PYX_INFLATER_ISAL
    pyxlocal::IsalInflater *isal; /* ISA-L's inflater, owned; zlib's memory after a hand-over */
    uint64_t dataStart;           /* recorded position of the entry's first data byte */
    uint32_t compressedSize;      /* the central record's, to fetch the data again */
    uint32_t zlibInflates;        /* handed over: `inflater` is zlib's, within `isal` */
    uint32_t catchUpPending;      /* zlib has yet to reach the bytes delivered */
#endif
};

namespace pyxlocal {

void ReaderDeleter::operator()(pyxEntryReader *reader) const {
    if (reader == nullptr) {
        return;
    }
    release(reader->readBuffer);
#ifdef PYX_INFLATER_ISAL
    if (reader->zlibInflates) {
        inflateEnd(&reader->inflater); /* before the memory it lies in goes */
    }
    isalRelease(reader->isal);
#else
    if (reader->inflaterReady) {
        inflateEnd(&reader->inflater);
    }
#endif
    destroy(reader);
}

}  // namespace pyxlocal

namespace {

#if defined(PYX_TEST_SEAMS) && !defined(PYX_INFLATER_ISAL)
/* The test build hands zlib the library's allocator, so that a test can fail
 * the inflater's own allocations too. */
voidpf inflaterAlloc(voidpf, uInt items, uInt size) {
    if (size != 0 && items > SIZE_MAX / size) {
        return Z_NULL;
    }
    return pyxlocal::allocate(std::size_t{items} * size);
}
void inflaterFree(voidpf, voidpf block) { pyxlocal::release(block); }
#endif

}  // namespace

extern "C" int pyxlocal_CheckCurrentFileCoherencyHeader(pyxArchive archive, uint32_t *variableSize,
                                                        uint64_t *localExtraOffset,
                                                        uint32_t *localExtraSize) {
    *variableSize = 0;
    *localExtraOffset = 0;
    *localExtraSize = 0;
    const pyxEntryInfo &central = archive->current.info;
    uint64_t pos = 0;
    if (!pyxlocal::actualPosition(archive->current.localOffset, archive->prefixBytes, &pos)) {
        return PYX_RESULT_STREAM_ERROR;
    }
    pyxlocal::FixedPart in;
    pyxlocal::readFixedPart(archive->source, pyxlocal::ENTRY_WINDOW, pos, PYX_LOCAL_HEADER_SIZE,
                            &in);

    /* Every field is read whatever failed before.  A read failure is -1, also
     * over a mismatch; otherwise the header must agree with the central
     * record as follows, or it is -103. */
    const uint32_t signature = in.u32(PYX_LOC_SIGNATURE);
    in.u16(PYX_LOC_VERSION_NEEDED); /* not compared */
    const uint32_t flags = in.u16(PYX_LOC_FLAGS);
    const uint32_t method = in.u16(PYX_LOC_METHOD);
    in.u32(PYX_LOC_DOS_TIME); /* not compared */
    const uint32_t crc = in.u32(PYX_LOC_CRC32);
    const uint32_t compressedSize = in.u32(PYX_LOC_COMPRESSED);
    const uint32_t uncompressedSize = in.u32(PYX_LOC_UNCOMPRESSED);
    const uint32_t nameLength = in.u16(PYX_LOC_NAME_LENGTH);
    const uint32_t extraLength = in.u16(PYX_LOC_EXTRA_LENGTH);

    /* With a data descriptor the local CRC and sizes may be zeros.  Only the
     * name's length is compared, not its bytes. */
    const bool descriptor = (flags & PYX_FLAG_DATA_DESCRIPTOR) != 0;
    const bool agrees =
        signature == PYX_SIG_LOCAL_HEADER && method == central.compressionMethod &&
        (central.compressionMethod == PYX_METHOD_STORED ||
         central.compressionMethod == PYX_METHOD_DEFLATED) &&
        (descriptor || (crc == central.crc && compressedSize == central.compressedSize &&
                        uncompressedSize == central.uncompressedSize)) &&
        nameLength == central.nameLength;
    int err = PYX_RESULT_OK;
    if (in.failed) {
        err = PYX_RESULT_STREAM_ERROR;
    } else if (!agrees) {
        err = PYX_RESULT_BAD_ARCHIVE;
    }

    *variableSize = nameLength + extraLength;
    *localExtraOffset = uint64_t{archive->current.localOffset} + PYX_LOCAL_HEADER_SIZE + nameLength;
    *localExtraSize = extraLength;
    return err;
}

extern "C" int pyxOpenCurrentFile(pyxArchive archive) {
    if (archive == nullptr || !archive->current.valid) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    if (archive->reader) {
        pyxCloseCurrentFile(archive); /* the verdict of the entry left is not reported */
    }
    uint32_t variableSize = 0, localExtraSize = 0;
    uint64_t localExtraOffset = 0;
    if (pyxlocal_CheckCurrentFileCoherencyHeader(archive, &variableSize, &localExtraOffset,
                                                 &localExtraSize) != PYX_RESULT_OK) {
        return PYX_RESULT_BAD_ARCHIVE; /* stream failures included */
    }

    pyxlocal::ReaderPtr reader(pyxlocal::create<pyxEntryReader>());
    if (!reader) {
        return PYX_RESULT_NO_MEMORY;
    }
    reader->readBuffer = static_cast<unsigned char *>(pyxlocal::allocate(PYX_READ_CHUNK));
    if (reader->readBuffer == nullptr) {
        return PYX_RESULT_NO_MEMORY; /* the record goes with `reader` */
    }

    const pyxEntryInfo &entry = archive->current.info;
    reader->localExtraOffset = localExtraOffset;
    reader->localExtraSize = localExtraSize;
    reader->crcExpected = entry.crc;
    reader->crcSoFar = 0;
    reader->method = entry.compressionMethod;
    reader->source = &archive->source;
    reader->prefixBytes = archive->prefixBytes;
    reader->inflater.total_out = 0;

    if (reader->method != PYX_METHOD_STORED) {
#ifdef PYX_INFLATER_ISAL
        /* All the inflater's memory is taken now; a failure is not reported. */
        reader->isal = pyxlocal::isalCreate();
        reader->inflaterReady = reader->isal != nullptr ? 1 : 0;
#else
#ifdef PYX_TEST_SEAMS
        reader->inflater.zalloc = inflaterAlloc;
        reader->inflater.zfree = inflaterFree;
#else
        reader->inflater.zalloc = Z_NULL;
        reader->inflater.zfree = Z_NULL;
#endif
        reader->inflater.opaque = Z_NULL;
        /* Negative window bits: raw deflate data, ZIP carries its own CRC.  A
         * failure here is not reported; the reads then refuse to inflate. */
        if (inflateInit2(&reader->inflater, -MAX_WBITS) == Z_OK) {
            reader->inflaterReady = 1;
        }
#endif
    }

    reader->compressedLeft = entry.compressedSize;
    reader->uncompressedLeft = entry.uncompressedSize;
    reader->dataPos = uint64_t{archive->current.localOffset} + PYX_LOCAL_HEADER_SIZE + variableSize;
    reader->inflater.avail_in = 0;
#ifdef PYX_INFLATER_ISAL
    reader->dataStart = reader->dataPos;
    reader->compressedSize = entry.compressedSize;
#endif
    archive->reader = std::move(reader);
    return PYX_RESULT_OK;
}

extern "C" int pyxCloseCurrentFile(pyxArchive archive) {
    if (archive == nullptr || !archive->reader) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    const pyxEntryReader &r = *archive->reader;
    /* A verdict only for data delivered whole: its recorded size, or all that
     * its deflate stream held.  An entry left part-read is never called bad. */
    const bool whole = r.uncompressedLeft == 0 || r.streamEnded;
    const int result =
        whole && r.crcSoFar != r.crcExpected ? PYX_RESULT_CRC_MISMATCH : PYX_RESULT_OK;
    archive->reader.reset();
    return result;
}

namespace {

/* ---- Reading: one delivery rule, one fetch, a path per method ------------ */

/* Bytes already placed in this call are reported as a count rather than lost
 * behind a failure code; the next call meets the failure afresh. */
int partial(uint32_t delivered, int code) {
    return delivered > 0 ? static_cast<int>(delivered) : code;
}

/* The one road for delivered bytes: `n` bytes now at `at` in the caller's
 * buffer go into the CRC, come off the size left and onto the call's count. */
void deliver(pyxEntryReader &r, const Bytef *at, uint32_t n, uint32_t *delivered) {
    r.crcSoFar = pyxlocal::crc32Update(r.crcSoFar, at, n);
    r.uncompressedLeft -= n;
    *delivered += n;
}

/* Stored bytes just placed at the output cursor: delivered, and the cursor
 * moves past them (inflate moves it itself). */
void placeStored(pyxEntryReader &r, z_stream &z, uint32_t n, uint32_t *delivered) {
    deliver(r, z.next_out, n, delivered);
    z.next_out += n;
    z.avail_out -= n;
    z.total_out += n;
}

uint32_t nextChunk(const pyxEntryReader &r) {
    return r.compressedLeft < PYX_READ_CHUNK ? r.compressedLeft : PYX_READ_CHUNK;
}

/* Fetches the next `n` bytes of entry data into `into`.  The position moves
 * only after a good read, so the next call fetches the same chunk again. */
int fetchChunk(pyxEntryReader &r, unsigned char *into, uint32_t n) {
    uint64_t pos = 0;
    if (!pyxlocal::actualPosition(r.dataPos, r.prefixBytes, &pos) ||
        pyxlocal::readBlockAt(*r.source, pyxlocal::ENTRY_WINDOW, pos, into, n) != PYX_RESULT_OK) {
        return PYX_RESULT_STREAM_ERROR;
    }
    r.dataPos += n;
    r.compressedLeft -= n;
    return PYX_RESULT_OK;
}

/* When the caller's buffer has room for a whole 16 KiB chunk, or for all the
 * data left, stored data is read straight into it, many chunks in one system
 * call (up to PYX_STRAIGHT_READ_LIMIT), saving a copy.  The outcome is
 * exactly the chunk-by-chunk one: the chunks that arrived whole are
 * delivered, and when the read came up short the first incomplete chunk
 * counts as a failed fetch.  1 when all of it was delivered, 0 when this path
 * does not apply, -1 when a chunk could not be fetched whole. */
int readStoredStraight(pyxEntryReader &r, z_stream &z, uint32_t *delivered) {
    uint32_t span = r.compressedLeft <= z.avail_out ? r.compressedLeft
                                                    : z.avail_out / PYX_READ_CHUNK * PYX_READ_CHUNK;
    if (span > PYX_STRAIGHT_READ_LIMIT) {
        span = PYX_STRAIGHT_READ_LIMIT;
    }
    uint64_t pos = 0;
    /* Past 4 GiB the chunk-by-chunk fetch decides, through the reader's buffer. */
    if (span == 0 || !pyxlocal::actualPosition(r.dataPos, r.prefixBytes, &pos) ||
        pos + span - 1 > UINT32_MAX) {
        return 0;
    }
    uint32_t got = 0;
    pyxlocal::readAt(*r.source, pyxlocal::ENTRY_WINDOW, pos, z.next_out, span, &got);
    const uint32_t whole = got == span ? span : got / PYX_READ_CHUNK * PYX_READ_CHUNK;
    if (whole > 0) {
        r.dataPos += whole;
        r.compressedLeft -= whole;
        placeStored(r, z, whole, delivered);
    }
    return whole < span ? PYX_RESULT_STREAM_ERROR : 1;
}

/* Stored data: straight into the caller's buffer where it has the room,
 * otherwise a chunk at a time through the reader's buffer.  zlib's cursors
 * serve as the cursors over both buffers. */
int readStored(pyxEntryReader &r, z_stream &z) {
    uint32_t delivered = 0;
    while (z.avail_out != 0) {
        if (z.avail_in == 0) {
            const int straight = readStoredStraight(r, z, &delivered);
            if (straight == PYX_RESULT_STREAM_ERROR) {
                return partial(delivered, PYX_RESULT_STREAM_ERROR);
            }
            if (straight > 0) {
                continue;
            }
            if (r.compressedLeft > 0) {
                const uint32_t n = nextChunk(r);
                if (fetchChunk(r, r.readBuffer, n) != PYX_RESULT_OK) {
                    return partial(delivered, PYX_RESULT_STREAM_ERROR);
                }
                z.next_in = r.readBuffer;
                z.avail_in = n;
            }
        }
        const uint32_t k = z.avail_out < z.avail_in ? z.avail_out : z.avail_in;
        if (k == 0) {
            /* The recorded compressed size ran out before the uncompressed
             * one: the data ends early, which is no clean end. */
            return partial(delivered, Z_BUF_ERROR);
        }
        std::memcpy(z.next_out, z.next_in, k);
        z.next_in += k;
        z.avail_in -= k;
        placeStored(r, z, k, &delivered);
    }
    return static_cast<int>(delivered);
}

#ifdef PYX_INFLATER_ISAL
/* Where a read call started, for zlib to take over from. */
struct CallStart {
    Bytef *buffer;
    uint32_t length;
    uLong total;
    uint32_t crc;
    uint32_t left;
};

bool isalInflates(const pyxEntryReader &r) { return r.inflaterReady && !r.zlibInflates; }

/* Hands the entry over to zlib for good (inflate_isal.h says when) and starts
 * the call again: zlib decodes the entry once more from its first byte, into
 * scratch room, up to the bytes delivered before this call, then the call
 * carries on with zlib.  Z_OK; -1 when a fetch fails (the next call tries
 * again); or zlib's code when zlib stops short of those bytes, which only
 * damaged data makes it do. */
int zlibTakesOver(pyxEntryReader &r, const CallStart &start) {
    z_stream &z = r.inflater;
    r.crcSoFar = start.crc;
    r.uncompressedLeft = start.left;
    if (r.zlibInflates) {
        inflateEnd(&z);
        r.zlibInflates = 0;
    }
    unsigned char *scratch = nullptr;
    uint32_t scratchSize = 0;
    if (pyxlocal::isalHandOver(r.isal, z, &scratch, &scratchSize) != Z_OK) {
        r.inflaterReady = 0; /* cannot happen: the memory is sized for zlib */
        z.total_out = start.total;
        return Z_STREAM_ERROR;
    }
    r.zlibInflates = 1;
    r.catchUpPending = 1;
    r.dataPos = r.dataStart;
    r.compressedLeft = r.compressedSize;
    while (z.total_out < start.total) {
        if (z.avail_in == 0 && r.compressedLeft > 0) {
            /* The same chunks as before, so that zlib stands exactly where it
             * would have stood had it inflated from the start. */
            const uint32_t n = nextChunk(r);
            if (fetchChunk(r, r.readBuffer, n) != PYX_RESULT_OK) {
                z.total_out = start.total;
                return PYX_RESULT_STREAM_ERROR;
            }
            z.next_in = r.readBuffer;
            z.avail_in = n;
        }
        const uLong want = start.total - z.total_out;
        z.next_out = scratch;
        z.avail_out = want < scratchSize ? static_cast<uInt>(want) : scratchSize;
        const int zresult = inflate(&z, Z_SYNC_FLUSH);
        if (zresult != Z_OK) {
            /* ISA-L delivered bytes that zlib rejects; zlib answers from now on. */
            z.total_out = start.total;
            r.catchUpPending = 0;
            return zresult == Z_STREAM_END || zresult == Z_BUF_ERROR ? Z_DATA_ERROR : zresult;
        }
    }
    r.catchUpPending = 0;
    z.next_out = start.buffer;
    z.avail_out = start.length;
    return Z_OK;
}
#endif

/* One inflate(Z_SYNC_FLUSH) step, by ISA-L where it inflates, else by zlib. */
int inflateStep(pyxEntryReader &r, z_stream &z) {
#ifdef PYX_INFLATER_ISAL
    if (isalInflates(r)) {
        return pyxlocal::isalInflate(r.isal, z);
    }
#else
    (void)r;
#endif
    return inflate(&z, Z_SYNC_FLUSH);
}

/* Deflated data: fetched a chunk at a time into the reader's buffer and
 * inflated into the caller's.  Each call passes zlib's result on. */
int readDeflated(pyxEntryReader &r, z_stream &z) {
    uint32_t delivered = 0;
#ifdef PYX_INFLATER_ISAL
    const CallStart start{z.next_out, z.avail_out, z.total_out, r.crcSoFar, r.uncompressedLeft};
    /* A hand-over the last call could not finish is finished first. */
    bool handOver = r.catchUpPending != 0;
#endif
    for (;;) {
#ifdef PYX_INFLATER_ISAL
        /* Every reason to hand over to zlib leads here, and the call starts
         * again from its first byte. */
        if (handOver) {
            handOver = false;
            const int caught = zlibTakesOver(r, start);
            if (caught != Z_OK) {
                return caught;
            }
            delivered = 0;
        }
#endif
        if (z.avail_out == 0) {
            return static_cast<int>(delivered);
        }
        if (!r.inflaterReady) {
            return Z_STREAM_ERROR; /* an inflater that never started is not driven */
        }
        if (z.avail_in == 0 && r.compressedLeft > 0) {
            const uint32_t n = nextChunk(r);
            if (fetchChunk(r, r.readBuffer, n) != PYX_RESULT_OK) {
#ifdef PYX_INFLATER_ISAL
                /* ISA-L may hold back codes of the last chunk that zlib would
                 * have delivered before this fetch. */
                if (isalInflates(r) && !r.streamEnded) {
                    handOver = true;
                    continue;
                }
#endif
                return partial(delivered, PYX_RESULT_STREAM_ERROR);
            }
            z.next_in = r.readBuffer;
            z.avail_in = n;
        }
        const uLong totalBefore = z.total_out;
        Bytef *const outBefore = z.next_out;
        const int zresult = inflateStep(r, z);
#ifdef PYX_INFLATER_ISAL
        if (zresult == pyxlocal::PYX_ZLIB_DECIDES) {
            handOver = true;
            continue;
        }
#endif
        deliver(r, outBefore, static_cast<uint32_t>(z.total_out - totalBefore), &delivered);
        if (zresult == Z_STREAM_END) {
            r.streamEnded = 1;
            return static_cast<int>(delivered);
        }
        if (zresult != Z_OK) {
            return zresult;
        }
    }
}

}  // namespace

extern "C" int pyxReadCurrentFile(pyxArchive archive, void *buffer, uint32_t length) {
    if (archive == nullptr || !archive->reader) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    if (length == 0) {
        return 0;
    }
    pyxEntryReader &r = *archive->reader;
    z_stream &z = r.inflater;
    /* A count must never look like a negative code, and no read asks for more
     * than the central directory says is left. */
    if (length > INT_MAX) {
        length = INT_MAX;
    }
    if (length > r.uncompressedLeft) {
        length = r.uncompressedLeft;
    }
    z.next_out = static_cast<Bytef *>(buffer);
    z.avail_out = length;
    return r.method == PYX_METHOD_STORED ? readStored(r, z) : readDeflated(r, z);
}

extern "C" int32_t pyxtell(pyxArchive archive) {
    if (archive == nullptr || !archive->reader) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    /* Held at the largest count, so that a huge entry never reads as an error. */
    const uLong total = archive->reader->inflater.total_out;
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

extern "C" int pyxeof(pyxArchive archive) {
    if (archive == nullptr || !archive->reader) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    return archive->reader->uncompressedLeft == 0 ? 1 : 0;
}

extern "C" int pyxGetLocalExtrafield(pyxArchive archive, void *buffer, uint32_t length) {
    if (archive == nullptr || !archive->reader) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    const pyxEntryReader &r = *archive->reader;
    if (buffer == nullptr) {
        return static_cast<int>(r.localExtraSize);
    }
    const uint32_t n = length < r.localExtraSize ? length : r.localExtraSize;
    if (n == 0) {
        return 0;
    }
    /* Every call reads from the field's start; the data cursor is untouched. */
    uint64_t pos = 0;
    if (!pyxlocal::actualPosition(r.localExtraOffset, r.prefixBytes, &pos) ||
        pyxlocal::readBlockAt(*r.source, pyxlocal::ENTRY_WINDOW, pos, buffer, n) != PYX_RESULT_OK) {
        return PYX_RESULT_STREAM_ERROR;
    }
    return static_cast<int>(n);
}
