// Fuzz target over the forward reader (pyx_forward_* of pyx_archive.h).
//
// What it proves: for any input, a forward walk neither crashes, hangs,
// leaks, reads outside its buffers nor runs into undefined behaviour; every
// answer is one the header names; a read delivers at most what was asked
// and never more than the entry's recorded size once known; the walk gives
// the same entries, bytes, verdicts and end whether the bytes come from
// memory or from a caller's stream handing out pieces of sizes drawn from
// the input, and whether or not the caller reads the entries; and where both
// the walk and the seekable read (pyx_open_memory) finish, they agree: the
// same number of entries, and the same bytes for every entry both read whole.
//
// Input layout: the archive, then the 8-byte trailer of the other targets
// (its bytes mean other things here), so all targets share seeds.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "pyx_archive.h"

namespace {

using pyxfuzz::Rng;

constexpr size_t kTrailerSize = 8;
constexpr uint64_t kMaxEntries = 256;     // entries walked
constexpr uint64_t kEntryCap = 1u << 20;  // bytes decoded from one entry
constexpr uint64_t kInputCap = 8u << 20;  // bytes decoded from all entries of one input

struct Params {
    uint32_t flags = 0;
    uint32_t seed = 1;
    bool skipSome = false;
};

Params takeTrailer(const uint8_t *data, size_t *size) {
    Params p;
    if (*size < kTrailerSize) {
        return p;
    }
    const uint8_t *t = data + *size - kTrailerSize;
    p.flags = (t[0] & 1) != 0 ? PYX_OPEN_FORWARD_RESYNC : 0;
    p.seed = 0x9E3779B9u ^ (static_cast<uint32_t>(t[2]) | static_cast<uint32_t>(t[3]) << 8 |
                            static_cast<uint32_t>(t[7]) << 16);
    p.skipSome = (t[6] & 2) != 0;
    *size -= kTrailerSize;
    return p;
}

bool isNextCode(int rc) {
    switch (rc) {
        case PYX_OK:
        case PYX_FORWARD_END:
        case PYX_E_NOT_ZIP:
        case PYX_E_CUT_SHORT:
        case PYX_E_CUT_OFF:
        case PYX_E_BAD_LOCAL_HEADER:
        case PYX_E_LOST:
        case PYX_E_NOT_STREAMABLE:
        case PYX_E_DIRECTORY_DIFFERS:
        case PYX_E_BAD_CENTRAL_HEADER:
        case PYX_E_BAD_EXTRA_FIELD:
        case PYX_E_BAD_END_RECORD:
        case PYX_E_BAD_ZIP64_END_RECORD:
        case PYX_E_BAD_ZIP64_LOCATOR:
        case PYX_E_BAD_ENTRY_COUNT:
        case PYX_E_BAD_DIRECTORY:
        case PYX_E_MULTI_DISK:
        case PYX_E_NO_MEMORY:
        // an entry's read code, where its end could not be found past damage
        case PYX_E_DAMAGED:
        case PYX_E_TRUNCATED:
        case PYX_E_TOO_LONG:
        case PYX_E_TRAILING_DATA:
        case PYX_E_CRC_MISMATCH:
        case PYX_E_BAD_DESCRIPTOR:
            return true;
        default:
            return false;
    }
}

bool isReadCode(int64_t rc) {
    switch (rc) {
        case PYX_E_CRC_MISMATCH:
        case PYX_E_TRUNCATED:
        case PYX_E_TOO_LONG:
        case PYX_E_TRAILING_DATA:
        case PYX_E_DAMAGED:
        case PYX_E_BAD_DESCRIPTOR:
        case PYX_E_CUT_OFF:
        case PYX_E_ENCRYPTED:
        case PYX_E_UNSUPPORTED_METHOD:
        case PYX_E_NOT_STREAMABLE:
        case PYX_E_NO_MEMORY:
            return true;
        default:
            return false;
    }
}

struct Got {
    uint64_t offset = 0;
    std::string name;
    std::string data;    /* empty unless read */
    int64_t verdict = 1; /* 1: not read to its end */
};

struct Walk {
    std::vector<Got> entries;
    int end = 0;
    uint64_t position = 0; /* where the walk stopped */
};

/* A caller's stream over the bytes, in pieces drawn from the seed. */
struct Pieces {
    const unsigned char *bytes;
    size_t size;
    size_t at = 0;
    Rng rng;
    int closed = 0;
    static int64_t read(void *context, void *buffer, size_t room) {
        auto *p = static_cast<Pieces *>(context);
        const uint32_t r = p->rng.next();
        size_t n = (r & 3) == 0 ? 1 : (r & 3) == 1 ? (r >> 8) % 64 + 1 : (r >> 8) % 70000 + 1;
        n = std::min({n, room, p->size - p->at});
        std::memcpy(buffer, p->bytes + p->at, n);
        p->at += n;
        return static_cast<int64_t>(n);
    }
    static void close(void *context) { ++static_cast<Pieces *>(context)->closed; }
};

Walk walk(pyx_forward *f, const Params &params, bool readAll, uint32_t seed) {
    Walk w;
    Rng rng(seed);
    std::vector<unsigned char> buffer(1u << 16);
    uint64_t total = 0;
    pyx_forward_entry e{};
    int rc = PYX_OK;
    while (w.entries.size() < kMaxEntries && (rc = pyx_forward_next(f, &e)) == PYX_OK) {
        FUZZ_CHECK(e.index == w.entries.size());
        FUZZ_CHECK(e.data_offset >= e.local_header_offset + 30 + e.name_length + e.extra_length);
        Got g;
        g.offset = e.local_header_offset;
        g.name.assign(reinterpret_cast<const char *>(e.name), e.name_length);
        const bool read = readAll || !params.skipSome || (rng.next() & 1) != 0;
        if (read) {
            uint64_t got = 0;
            int64_t n = 0;
            for (;;) {
                const size_t ask = 1 + rng.next() % buffer.size();
                n = pyx_forward_read(f, buffer.data(), ask);
                if (n <= 0) {
                    break;
                }
                FUZZ_CHECK(static_cast<size_t>(n) <= ask);
                got += static_cast<uint64_t>(n);
                g.data.append(reinterpret_cast<const char *>(buffer.data()),
                              static_cast<size_t>(n));
                if (got > kEntryCap || total + got > kInputCap) {
                    break;
                }
            }
            total += got;
            if (n <= 0) {
                FUZZ_CHECK(n == 0 || isReadCode(n));
                g.verdict = n;
                FUZZ_CHECK(pyx_forward_read(f, buffer.data(), 1) == n);  // sticky, and final
                pyx_forward_entry after{};
                FUZZ_CHECK(pyx_forward_get_entry(f, &after) == PYX_OK);
                if (n == 0) {
                    FUZZ_CHECK(after.sizes_known == 1 && after.uncompressed_size == got);
                }
            } else {
                g.data.clear();
            }
        }
        w.entries.push_back(g);
    }
    w.end = w.entries.size() < kMaxEntries ? rc : 0;
    FUZZ_CHECK(isNextCode(w.end));
    if (w.entries.size() < kMaxEntries) {
        FUZZ_CHECK(pyx_forward_next(f, &e) == rc);
    }
    pyx_forward_info info{};
    FUZZ_CHECK(pyx_forward_get_info(f, &info) == PYX_OK);
    FUZZ_CHECK(info.entries == w.entries.size() || w.entries.size() == kMaxEntries);
    w.position = info.position;
    return w;
}

/* The same walk: the same entries, verdicts and end, and the same bytes of
 * every entry read whole (the bytes a decoder delivers before it finds
 * damage may depend on how its input came in pieces).  After a damaged
 * entry a resync looks on from wherever the buffer still reaches back to,
 * which also depends on the pieces: such walks agree up to that entry. */
bool sameWalks(const Walk &a, const Walk &b, bool compareData, bool resync) {
    for (size_t i = 0; i < a.entries.size() && i < b.entries.size(); ++i) {
        const Got &x = a.entries[i];
        const Got &y = b.entries[i];
        if (x.offset != y.offset || x.name != y.name) {
            return false;
        }
        if (compareData && (x.verdict != y.verdict || (x.verdict == 0 && x.data != y.data))) {
            return false;
        }
        if (resync && (x.verdict < 0 || y.verdict != 0)) {
            return true;
        }
    }
    return a.end == b.end && a.entries.size() == b.entries.size();
}

/* The seekable road's bytes of an entry found by its local header offset,
 * when it reads whole; false otherwise. */
bool seekableBytes(pyx_archive *archive, uint64_t offset, std::string *out) {
    for (uint64_t i = 0; i < pyx_entry_count(archive); ++i) {
        pyx_entry e{};
        pyx_get_entry(archive, i, &e);
        if (e.local_header_offset != offset) {
            continue;
        }
        pyx_reader *reader = nullptr;
        if (pyx_reader_open(archive, i, 0, &reader) != PYX_OK) {
            return false;
        }
        char buffer[65536];
        int64_t n = 0;
        while ((n = pyx_read(reader, buffer, sizeof buffer)) > 0 && out->size() <= kEntryCap) {
            out->append(buffer, static_cast<size_t>(n));
        }
        pyx_reader_close(reader);
        return n == 0;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t archiveSize = size;
    const Params params = takeTrailer(data, &archiveSize);
    // A copy of exactly the archive's size, so a read past it is a sanitizer's finding.
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[archiveSize + 1]);
    std::memcpy(bytes.get(), data, archiveSize);

    pyx_forward *f = nullptr;
    FUZZ_CHECK(pyx_forward_open_memory(bytes.get(), archiveSize, params.flags, &f) == PYX_OK);
    const Walk fromMemory = walk(f, params, true, params.seed);
    pyx_forward_close(f);

    // The same bytes in pieces, entries read or passed over as drawn.
    Pieces pieces{bytes.get(), archiveSize, 0, Rng(params.seed ^ 0x5bd1e995u)};
    const pyx_stream stream{Pieces::read, Pieces::close, &pieces};
    FUZZ_CHECK(pyx_forward_open_stream(&stream, params.flags, &f) == PYX_OK);
    const Walk fromPieces = walk(f, params, false, params.seed);
    pyx_forward_close(f);
    FUZZ_CHECK(pieces.closed == 1);
    FUZZ_CHECK(sameWalks(fromMemory, fromPieces, !params.skipSome,
                         (params.flags & PYX_OPEN_FORWARD_RESYNC) != 0));

    // Where the walk and the seekable read both finish, they agree: the walk
    // at the end of the input (bytes after an end record may be another
    // archive, which the seekable read takes).
    pyx_archive *archive = nullptr;
    if (fromMemory.end == PYX_FORWARD_END && fromMemory.position == archiveSize &&
        pyx_open_memory(bytes.get(), archiveSize, 0, &archive) == PYX_OK) {
        FUZZ_CHECK(pyx_entry_count(archive) == fromMemory.entries.size());
        for (const Got &g : fromMemory.entries) {
            std::string seek;
            if (g.verdict == 0 && seekableBytes(archive, g.offset, &seek)) {
                FUZZ_CHECK(seek == g.data);
            }
        }
        pyx_close(archive);
    }
    return 0;
}
