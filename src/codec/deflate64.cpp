/* deflate64.cpp -- Deflate64 (method 9), pyx's own decoder: no library in
 * Debian decodes it.  Deflate64 is deflate with a 64 KiB window, distance
 * codes 30 and 31 (bases 32769 and 49153, 14 extra bits each) and length
 * code 285 meaning 3 plus 16 extra bits (not deflate's 258).
 *
 * Input is pulled chunk by chunk into a 64-bit bit buffer; Huffman codes are
 * decoded through tables of a primary index and second-level subtables (the
 * way zlib's inflate does it, written here from the format alone).  Output
 * is decoded into the decoder's own buffer, which keeps the last 64 KiB as
 * the window, and copied to the caller's room; a match longer than the room
 * carries over to the next call.  Every table is checked as it is built,
 * every distance against the output so far, every read against the chunk at
 * hand, and every loop consumes input or makes output.  Access points lie
 * between blocks: the bit position and the 64 KiB window before it. */
#include "../alloc.h"
#include "../format.h"
#include "codecs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pyxlocal {

namespace {

constexpr std::size_t windowSize = std::size_t{1} << 16;
/* The window, then as much again of fresh output before it slides back. */
constexpr std::size_t bufferSize = 2 * windowSize;
/* Room past the buffer's end for a match copy's last 8-byte step. */
constexpr std::size_t copySlack = 8;

constexpr unsigned maxCodeBits = 15;
constexpr unsigned litLenSymbols = 288; /* 286 and 287 appear in the fixed code only */
constexpr unsigned distSymbols = 32;
constexpr unsigned codeLenSymbols = 19;

/* Primary index widths: most codes resolve in one look-up, the rest in a
 * subtable under their first bits. */
constexpr unsigned litLenPrimary = 10;
constexpr unsigned distPrimary = 8;
constexpr unsigned codeLenPrimary = 7;

/* A table entry: bits 0-7 the bits a code takes; bits 8-15 its kind; bits
 * 16-31 the symbol, or for a subtable its offset, with the subtable's index
 * width in bits 0-7. */
constexpr uint32_t kindSymbol = 0;
constexpr uint32_t kindSubtable = 1;
constexpr uint32_t kindInvalid = 2;
constexpr uint32_t invalidEntry = kindInvalid << 8;

/* Worst case sizes: each subtable holds at least one code longer than the
 * primary width, so there are at most as many subtables as symbols. */
constexpr std::size_t litLenCapacity =
    (std::size_t{1} << litLenPrimary) +
    (std::size_t{litLenSymbols} << (maxCodeBits - litLenPrimary));
constexpr std::size_t distCapacity =
    (std::size_t{1} << distPrimary) + (std::size_t{distSymbols} << (maxCodeBits - distPrimary));
constexpr std::size_t codeLenCapacity = std::size_t{1}
                                        << codeLenPrimary; /* lengths are 7 bits at most */

/* Length codes 257..285 and distance codes 0..31: base and extra bits. */
constexpr uint16_t lengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                     15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                     67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr uint16_t distBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                   17,   25,   33,   49,    65,    97,    129,   193,
                                   257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                   4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t distExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                   7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
/* The order in which a dynamic block sends its code length code lengths. */
constexpr uint8_t codeLenOrder[codeLenSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};

enum class Mode { BlockHeader, Stored, Codes, Done };

/* What one run over the buffer ended with. */
enum class Run { Full, End, Damaged, Starved, AtPoint };

struct Deflate64Decoder : Decoder {
    /* Written before read: left out of value-initialization, which would
     * clear the 190 KiB of tables and buffer for every entry. */
    Deflate64Decoder() {}

    PulledInput in;
    uint64_t bits = 0;  /* unread input, least significant bit first */
    unsigned count = 0; /* how many bits of it are valid */

    Mode mode = Mode::BlockHeader;
    bool lastBlock = false;
    std::size_t storedLeft = 0;
    std::size_t matchLeft = 0; /* a match the previous call had no room for */
    std::size_t matchDistance = 0;
    bool fixedTables = false; /* the tables hold the fixed code */

    CodecStatus verdict = CodecStatus::Progress;
    std::size_t pos = 0; /* next byte of output in buffer */
    uint64_t total = 0;  /* output so far, for the distance check */

    /* Access points (spacing 0 takes none): between blocks, once total has
     * reached nextPoint.  consumed counts stream bytes taken from the chunks,
     * from the stream's start. */
    uint64_t spacing = 0;
    uint64_t nextPoint = 0;
    uint64_t consumed = 0;
    bool atPoint = false;

    uint32_t litLen[litLenCapacity];
    uint32_t dist[distCapacity];
    uint32_t codeLen[codeLenCapacity];
    unsigned char buffer[bufferSize + copySlack];
};

/* ---- Bits ------------------------------------------------------------------ */

/* Tops the bit buffer up to at least want bits (want <= 56) while input
 * lasts; it may hold fewer only when the input has run out. */
inline void need(Deflate64Decoder *d, unsigned want) {
    while (d->count < want) {
        if (d->in.left == 0 && !d->in.refill()) {
            return;
        }
        if (d->in.left >= 8) {
            /* Eight bytes at once; the bytes above count are the ones the next
             * load puts in the same places, so leaving them is harmless. */
            uint64_t word = 0;
            for (unsigned i = 0; i < 8; ++i) {
                word |= uint64_t{d->in.next[i]} << (8 * i);
            }
            d->bits |= word << d->count;
            const unsigned take = (63 - d->count) >> 3;
            d->in.consume(take);
            d->consumed += take;
            d->count += 8 * take;
        } else {
            d->bits |= uint64_t{d->in.next[0]} << d->count;
            d->in.consume(1);
            d->consumed += 1;
            d->count += 8;
        }
    }
}

inline uint32_t peek(const Deflate64Decoder *d, unsigned n) {
    return static_cast<uint32_t>(d->bits & ((uint64_t{1} << n) - 1));
}

inline void drop(Deflate64Decoder *d, unsigned n) {
    d->bits >>= n;
    d->count -= n;
}

/* n bits (n <= 16), or false when the input ran out first. */
inline bool take(Deflate64Decoder *d, unsigned n, uint32_t *value) {
    need(d, n);
    if (d->count < n) {
        return false;
    }
    *value = peek(d, n);
    drop(d, n);
    return true;
}

/* ---- Huffman tables -------------------------------------------------------- */

/* Builds the look-up table of a canonical code from its lengths (0: symbol
 * unused); false for a set of lengths that is no code.  Over-subscribed
 * lengths are refused, and so are incomplete ones unless every code has
 * length 1 (deflate allows a lone distance code, or none); the unused
 * entries of such a table decode as invalid. */
bool buildTable(const uint8_t *lengths, unsigned symbols, unsigned primary, uint32_t *table,
                std::size_t capacity) {
    unsigned perLength[maxCodeBits + 1] = {};
    for (unsigned s = 0; s < symbols; ++s) {
        if (lengths[s] > maxCodeBits) {
            return false;
        }
        ++perLength[lengths[s]];
    }
    int left = 1;
    unsigned longest = 0;
    for (unsigned len = 1; len <= maxCodeBits; ++len) {
        left = 2 * left - static_cast<int>(perLength[len]);
        if (left < 0) {
            return false;
        }
        if (perLength[len] != 0) {
            longest = len;
        }
    }
    if (left > 0 && longest > 1) {
        return false;
    }
    perLength[0] = 0; /* unused symbols take no codes */
    uint32_t nextCode[maxCodeBits + 1] = {};
    uint32_t code = 0;
    for (unsigned len = 1; len <= maxCodeBits; ++len) {
        code = (code + perLength[len - 1]) << 1;
        nextCode[len] = code;
    }
    const std::size_t primarySize = std::size_t{1} << primary;
    for (std::size_t i = 0; i < primarySize; ++i) {
        table[i] = invalidEntry;
    }
    const unsigned subBits = longest > primary ? longest - primary : 0;
    const std::size_t subSize = std::size_t{1} << subBits;
    std::size_t used = primarySize;
    for (unsigned s = 0; s < symbols; ++s) {
        const unsigned len = lengths[s];
        if (len == 0) {
            continue;
        }
        /* Codes go into the stream first bit first: index by the reversal. */
        const uint32_t c = nextCode[len]++;
        uint32_t reversed = 0;
        for (unsigned b = 0; b < len; ++b) {
            reversed |= ((c >> b) & 1u) << (len - 1 - b);
        }
        const uint32_t entry = (uint32_t{s} << 16) | (kindSymbol << 8) | len;
        if (len <= primary) {
            for (std::size_t i = reversed; i < primarySize; i += std::size_t{1} << len) {
                table[i] = entry;
            }
            continue;
        }
        const std::size_t head = reversed & (primarySize - 1);
        if (((table[head] >> 8) & 0xFF) != kindSubtable) {
            if (used + subSize > capacity) {
                return false;
            }
            for (std::size_t i = 0; i < subSize; ++i) {
                table[used + i] = invalidEntry;
            }
            table[head] = (static_cast<uint32_t>(used) << 16) | (kindSubtable << 8) | subBits;
            used += subSize;
        }
        const std::size_t base = table[head] >> 16;
        for (std::size_t i = reversed >> primary; i < subSize;
             i += std::size_t{1} << (len - primary)) {
            table[base + i] = entry;
        }
    }
    return true;
}

/* The next symbol of the code in table; false for an invalid code (with
 * *starved set when the input ran out inside it instead). */
inline bool decodeSymbol(Deflate64Decoder *d, const uint32_t *table, unsigned primary,
                         uint32_t *symbol, bool *starved) {
    need(d, maxCodeBits);
    uint32_t entry = table[peek(d, primary)];
    if (((entry >> 8) & 0xFF) == kindSubtable) {
        const unsigned subBits = entry & 0xFF;
        entry = table[(entry >> 16) + ((d->bits >> primary) & ((uint64_t{1} << subBits) - 1))];
    }
    const unsigned len = entry & 0xFF;
    if (((entry >> 8) & 0xFF) != kindSymbol) {
        /* Past the end of the input the missing bits read as zeros, which
         * may name no code: that is a short stream, not a bad one. */
        *starved = d->count < maxCodeBits && d->in.exhausted;
        return false;
    }
    if (len > d->count) {
        *starved = true;
        return false;
    }
    drop(d, len);
    *symbol = entry >> 16;
    return true;
}

void buildFixedTables(Deflate64Decoder *d) {
    uint8_t lengths[litLenSymbols];
    for (unsigned s = 0; s < litLenSymbols; ++s) {
        lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    }
    buildTable(lengths, litLenSymbols, litLenPrimary, d->litLen, litLenCapacity);
    for (unsigned s = 0; s < distSymbols; ++s) {
        lengths[s] = 5;
    }
    buildTable(lengths, distSymbols, distPrimary, d->dist, distCapacity);
    d->fixedTables = true;
}

/* A dynamic block's header: the code length code, then the literal/length
 * and distance code lengths through it, then their tables. */
Run readDynamicTables(Deflate64Decoder *d) {
    d->fixedTables = false;
    uint32_t hlit = 0;
    uint32_t hdist = 0;
    uint32_t hclen = 0;
    if (!take(d, 5, &hlit) || !take(d, 5, &hdist) || !take(d, 4, &hclen)) {
        return Run::Starved;
    }
    const unsigned litLenCount = hlit + 257;
    const unsigned distCount = hdist + 1; /* all 32 are valid in Deflate64 */
    if (litLenCount > 286) {
        return Run::Damaged;
    }
    uint8_t codeLenLengths[codeLenSymbols] = {};
    for (unsigned i = 0; i < hclen + 4; ++i) {
        uint32_t len = 0;
        if (!take(d, 3, &len)) {
            return Run::Starved;
        }
        codeLenLengths[codeLenOrder[i]] = static_cast<uint8_t>(len);
    }
    if (!buildTable(codeLenLengths, codeLenSymbols, codeLenPrimary, d->codeLen, codeLenCapacity)) {
        return Run::Damaged;
    }
    uint8_t lengths[litLenSymbols + distSymbols] = {};
    const unsigned all = litLenCount + distCount;
    unsigned i = 0;
    while (i < all) {
        uint32_t symbol = 0;
        bool starved = false;
        if (!decodeSymbol(d, d->codeLen, codeLenPrimary, &symbol, &starved)) {
            return starved ? Run::Starved : Run::Damaged;
        }
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t repeated = 0;
        uint32_t times = 0;
        if (symbol == 16) {
            if (i == 0) {
                return Run::Damaged; /* nothing to repeat */
            }
            repeated = lengths[i - 1];
            if (!take(d, 2, &times)) {
                return Run::Starved;
            }
            times += 3;
        } else if (symbol == 17) {
            if (!take(d, 3, &times)) {
                return Run::Starved;
            }
            times += 3;
        } else {
            if (!take(d, 7, &times)) {
                return Run::Starved;
            }
            times += 11;
        }
        if (times > all - i) {
            return Run::Damaged;
        }
        for (uint32_t t = 0; t < times; ++t) {
            lengths[i++] = repeated;
        }
    }
    if (lengths[256] == 0) {
        return Run::Damaged; /* a block that cannot end */
    }
    if (!buildTable(lengths, litLenCount, litLenPrimary, d->litLen, litLenCapacity) ||
        !buildTable(lengths + litLenCount, distCount, distPrimary, d->dist, distCapacity)) {
        return Run::Damaged;
    }
    return Run::Full;
}

/* ---- Blocks ---------------------------------------------------------------- */

Run readBlockHeader(Deflate64Decoder *d) {
    if (d->lastBlock) {
        d->mode = Mode::Done;
        return Run::End;
    }
    uint32_t header = 0;
    if (!take(d, 3, &header)) {
        return Run::Starved;
    }
    d->lastBlock = (header & 1) != 0;
    switch (header >> 1) {
        case 0: {
            drop(d, d->count & 7); /* stored data starts on a byte */
            uint32_t length = 0;
            uint32_t complement = 0;
            if (!take(d, 16, &length) || !take(d, 16, &complement)) {
                return Run::Starved;
            }
            if ((length ^ 0xFFFF) != complement) {
                return Run::Damaged;
            }
            d->storedLeft = length;
            d->mode = Mode::Stored;
            return Run::Full;
        }
        case 1:
            if (!d->fixedTables) {
                buildFixedTables(d);
            }
            d->mode = Mode::Codes;
            return Run::Full;
        case 2: {
            const Run result = readDynamicTables(d);
            if (result == Run::Full) {
                d->mode = Mode::Codes;
            }
            return result;
        }
        default:
            return Run::Damaged;
    }
}

/* Stored bytes up to limit: first those still in the bit buffer (whole
 * bytes, as the block starts on one), then straight from the chunks. */
Run copyStored(Deflate64Decoder *d, std::size_t limit) {
    while (d->storedLeft != 0 && d->pos < limit) {
        if (d->count >= 8) {
            d->buffer[d->pos++] = static_cast<unsigned char>(d->bits);
            drop(d, 8);
            --d->storedLeft;
            continue;
        }
        /* The bit buffer is empty; bytes above its count were looked at
         * ahead and are now taken straight from the chunk. */
        d->bits = 0;
        if (d->in.left == 0 && !d->in.refill()) {
            return Run::Starved;
        }
        std::size_t n = d->storedLeft;
        n = n < limit - d->pos ? n : limit - d->pos;
        n = n < d->in.left ? n : d->in.left;
        std::memcpy(d->buffer + d->pos, d->in.next, n);
        d->in.consume(n);
        d->consumed += n;
        d->pos += n;
        d->storedLeft -= n;
    }
    if (d->storedLeft == 0) {
        d->mode = Mode::BlockHeader;
    }
    return Run::Full;
}

/* Copies up to the limit of a match, keeping what does not fit. */
inline void copyMatch(Deflate64Decoder *d, std::size_t limit) {
    std::size_t n = d->matchLeft;
    n = n < limit - d->pos ? n : limit - d->pos;
    unsigned char *to = d->buffer + d->pos;
    const unsigned char *from = to - d->matchDistance;
    if (d->matchDistance >= n) {
        std::memcpy(to, from, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            to[i] = from[i];
        }
    }
    d->pos += n;
    d->matchLeft -= n;
}

/* The hot loop, for as long as the chunk holds 16 bytes or more: every
 * refill is then one 8-byte load from it and never a fetch, so the state can
 * live in locals (the output's byte stores would otherwise send it back to
 * memory at every symbol).  The end of a block and anything out of the
 * ordinary go back to decodeCodes. */
enum class Fast { Slow, EndOfBlock, Damaged };

inline uint32_t kindOf(uint32_t entry) { return (entry >> 8) & 0xFF; }

Fast decodeFast(Deflate64Decoder *d, std::size_t limit) {
    uint64_t bits = d->bits;
    unsigned count = d->count;
    const unsigned char *next = d->in.next;
    std::size_t left = d->in.left;
    unsigned char *const buffer = d->buffer;
    std::size_t pos = d->pos;
    uint64_t total = d->total;
    const uint32_t *const litLen = d->litLen;
    const uint32_t *const dist = d->dist;
    Fast result = Fast::Slow;
    while (pos < limit && left >= 16) {
        /* Up to 57 bits: a literal/length code and its extra bits fit. */
        uint64_t word = 0;
        for (unsigned i = 0; i < 8; ++i) {
            word |= uint64_t{next[i]} << (8 * i);
        }
        bits |= word << count;
        unsigned take = (63 - count) >> 3;
        next += take;
        left -= take;
        count += 8 * take;

        uint32_t entry = litLen[bits & ((1u << litLenPrimary) - 1)];
        if (kindOf(entry) == kindSubtable) {
            entry = litLen[(entry >> 16) +
                           ((bits >> litLenPrimary) & ((uint64_t{1} << (entry & 0xFF)) - 1))];
        }
        if (kindOf(entry) != kindSymbol) {
            result = Fast::Damaged;
            break;
        }
        bits >>= entry & 0xFF;
        count -= entry & 0xFF;
        uint32_t symbol = entry >> 16;
        if (symbol < 256) {
            buffer[pos++] = static_cast<unsigned char>(symbol);
            ++total;
            continue;
        }
        if (symbol == 256) {
            result = Fast::EndOfBlock;
            break;
        }
        if (symbol > 285) {
            result = Fast::Damaged;
            break;
        }
        unsigned extra = lengthExtra[symbol - 257];
        const std::size_t length = lengthBase[symbol - 257] + (bits & ((uint64_t{1} << extra) - 1));
        bits >>= extra;
        count -= extra;

        /* Again, for the distance code and its extra bits (left >= 9 here). */
        word = 0;
        for (unsigned i = 0; i < 8; ++i) {
            word |= uint64_t{next[i]} << (8 * i);
        }
        bits |= word << count;
        take = (63 - count) >> 3;
        next += take;
        left -= take;
        count += 8 * take;

        entry = dist[bits & ((1u << distPrimary) - 1)];
        if (kindOf(entry) == kindSubtable) {
            entry = dist[(entry >> 16) +
                         ((bits >> distPrimary) & ((uint64_t{1} << (entry & 0xFF)) - 1))];
        }
        if (kindOf(entry) != kindSymbol) {
            result = Fast::Damaged;
            break;
        }
        bits >>= entry & 0xFF;
        count -= entry & 0xFF;
        symbol = entry >> 16;
        extra = distExtra[symbol];
        const std::size_t distance = distBase[symbol] + (bits & ((uint64_t{1} << extra) - 1));
        bits >>= extra;
        count -= extra;
        if (distance > total) {
            result = Fast::Damaged; /* reaches back before the entry's start */
            break;
        }
        const std::size_t room = limit - pos;
        const std::size_t n = length < room ? length : room;
        unsigned char *to = buffer + pos;
        const unsigned char *from = to - distance;
        if (distance >= 8) {
            /* Eight bytes a step, each read from bytes already written; the
             * last step may write up to 7 bytes past n, into the slack. */
            for (std::size_t i = 0; i < n; i += 8) {
                std::memcpy(to + i, from + i, 8);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                to[i] = from[i];
            }
        }
        pos += n;
        total += n;
        if (n < length) {
            d->matchLeft = length - n; /* the limit cut it: the rest next time */
            d->matchDistance = distance;
            break;
        }
    }
    d->bits = bits;
    d->count = count;
    d->consumed += d->in.left - left;
    d->in.next = next;
    d->in.left = left;
    d->pos = pos;
    d->total = total;
    return result;
}

/* Literals and matches of a Huffman block up to limit. */
Run decodeCodes(Deflate64Decoder *d, std::size_t limit) {
    while (d->pos < limit) {
        if (d->in.left >= 16) {
            const Fast fast = decodeFast(d, limit);
            if (fast == Fast::EndOfBlock) {
                d->mode = Mode::BlockHeader;
                return Run::Full;
            }
            if (fast == Fast::Damaged) {
                return Run::Damaged;
            }
            if (d->pos >= limit || d->matchLeft != 0) {
                return Run::Full;
            }
        }
        uint32_t symbol = 0;
        bool starved = false;
        if (!decodeSymbol(d, d->litLen, litLenPrimary, &symbol, &starved)) {
            return starved ? Run::Starved : Run::Damaged;
        }
        if (symbol < 256) {
            d->buffer[d->pos++] = static_cast<unsigned char>(symbol);
            ++d->total;
            continue;
        }
        if (symbol == 256) {
            d->mode = Mode::BlockHeader;
            return Run::Full;
        }
        if (symbol > 285) {
            return Run::Damaged;
        }
        uint32_t extra = 0;
        if (!take(d, lengthExtra[symbol - 257], &extra)) {
            return Run::Starved;
        }
        const std::size_t length = lengthBase[symbol - 257] + std::size_t{extra};
        if (!decodeSymbol(d, d->dist, distPrimary, &symbol, &starved)) {
            return starved ? Run::Starved : Run::Damaged;
        }
        if (!take(d, distExtra[symbol], &extra)) {
            return Run::Starved;
        }
        const std::size_t distance = distBase[symbol] + std::size_t{extra};
        if (distance > d->total) {
            return Run::Damaged; /* reaches back before the entry's start */
        }
        d->matchLeft = length;
        d->matchDistance = distance;
        const std::size_t before = d->pos;
        copyMatch(d, limit);
        d->total += d->pos - before;
    }
    return Run::Full;
}

/* Decodes into the buffer up to limit. */
Run run(Deflate64Decoder *d, std::size_t limit) {
    while (d->pos < limit) {
        if (d->spacing != 0 && d->mode == Mode::BlockHeader && d->matchLeft == 0 && !d->lastBlock &&
            d->total >= d->nextPoint) {
            /* Offered once: a point the caller does not take is passed by. */
            d->atPoint = true;
            d->nextPoint = d->total + d->spacing;
            return Run::AtPoint;
        }
        if (d->matchLeft != 0) {
            const std::size_t before = d->pos;
            copyMatch(d, limit);
            d->total += d->pos - before;
            continue;
        }
        Run result = Run::Full;
        switch (d->mode) {
            case Mode::BlockHeader:
                result = readBlockHeader(d);
                break;
            case Mode::Stored: {
                const std::size_t before = d->pos;
                result = copyStored(d, limit);
                d->total += d->pos - before;
                break;
            }
            case Mode::Codes:
                result = decodeCodes(d, limit);
                break;
            case Mode::Done:
                result = Run::End;
                break;
        }
        if (result != Run::Full) {
            return result;
        }
    }
    /* The last block may end exactly at the limit. */
    if (d->matchLeft == 0 && d->mode == Mode::BlockHeader && d->lastBlock) {
        d->mode = Mode::Done;
        return Run::End;
    }
    return Run::Full;
}

Deflate64Decoder *newDecoder(const CodecInput &input, const CodecEntry &entry) {
    Deflate64Decoder *d = create<Deflate64Decoder>();
    if (d == nullptr) {
        return nullptr;
    }
    d->in.input = input;
    d->spacing = entry.pointSpacing;
    d->nextPoint = entry.pointSpacing;
    return d;
}

Decoder *createDecoder(const CodecInput &input, const CodecEntry &entry) {
    return newDecoder(input, entry);
}

/* A point lies between blocks: the bits of the byte before point.input that
 * are not yet decoded go back into the bit buffer, the window into the
 * buffer, as if the stream had been decoded up to there. */
Decoder *resumeDecoder(const CodecInput &input, const CodecEntry &entry, const CodecPoint &point,
                       const unsigned char *window) {
    if (point.windowLength > windowSize || point.bits > 7 ||
        (point.output >= windowSize && point.windowLength != windowSize)) {
        return nullptr;
    }
    Deflate64Decoder *d = newDecoder(input, entry);
    if (d == nullptr) {
        return nullptr;
    }
    d->bits = point.partial;
    d->count = point.bits;
    std::memcpy(d->buffer, window, point.windowLength);
    d->pos = point.windowLength;
    d->total = point.output;
    d->consumed = point.input;
    d->nextPoint = point.output + d->spacing;
    return d;
}

bool takePoint(Decoder *decoder, CodecPoint *point, unsigned char *window) {
    Deflate64Decoder *d = static_cast<Deflate64Decoder *>(decoder);
    if (!d->atPoint) {
        return false;
    }
    d->atPoint = false;
    /* Whole bytes in the bit buffer are not consumed; the rest of a byte is. */
    const uint32_t bits = d->count % 8;
    const std::size_t length =
        d->total < windowSize ? static_cast<std::size_t>(d->total) : windowSize;
    std::memcpy(window, d->buffer + d->pos - length, length);
    point->input = d->consumed - d->count / 8;
    point->output = d->total;
    point->bits = bits;
    point->partial = static_cast<uint32_t>(d->bits & ((uint64_t{1} << bits) - 1));
    point->windowLength = static_cast<uint32_t>(length);
    return true;
}

CodecStatus decode(Decoder *decoder, unsigned char *out, std::size_t room, std::size_t *produced) {
    Deflate64Decoder *d = static_cast<Deflate64Decoder *>(decoder);
    *produced = 0;
    d->atPoint = false;
    if (d->verdict != CodecStatus::Progress) {
        return d->verdict;
    }
    std::size_t done = 0;
    while (done < room) {
        if (d->pos == bufferSize) {
            /* Keep the last 64 KiB as the window; all of it went out. */
            std::memmove(d->buffer, d->buffer + bufferSize - windowSize, windowSize);
            d->pos = windowSize;
        }
        const std::size_t start = d->pos;
        const std::size_t space = bufferSize - d->pos;
        const std::size_t limit = start + (room - done < space ? room - done : space);
        const Run result = run(d, limit);
        std::memcpy(out + done, d->buffer + start, d->pos - start);
        done += d->pos - start;
        if (result == Run::End) {
            d->verdict = CodecStatus::End;
            break;
        }
        if (result == Run::Damaged) {
            d->verdict = CodecStatus::Damaged;
            break;
        }
        if (result == Run::Starved) {
            d->verdict = d->in.starved();
            break;
        }
        if (result == Run::AtPoint) {
            break; /* the caller takes the point first */
        }
    }
    *produced = done;
    if (d->verdict == CodecStatus::End || done == 0) {
        return d->verdict;
    }
    return CodecStatus::Progress;
}

/* Whole bytes still in the bit buffer were fetched but never used. */
std::size_t unusedInput(const Decoder *decoder) {
    const Deflate64Decoder *d = static_cast<const Deflate64Decoder *>(decoder);
    return d->in.left + d->count / 8;
}

void destroyDecoder(Decoder *decoder) { destroy(static_cast<Deflate64Decoder *>(decoder)); }

}  // namespace

const Codec deflate64Codec = {PYX_METHOD_DEFLATE64,
                              "Deflate64",
                              createDecoder,
                              decode,
                              unusedInput,
                              destroyDecoder,
                              nullptr,
                              static_cast<uint32_t>(windowSize),
                              takePoint,
                              resumeDecoder};

}  // namespace pyxlocal
