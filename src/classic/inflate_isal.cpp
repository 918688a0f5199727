/* inflate_isal.cpp -- ISA-L's raw inflater behind zlib's inflate() step, for
 * builds made with PYX_ISAL=all (see inflate_isal.h for when zlib takes
 * over). */
#include "internal.h"

/* Compiled only into ISA-L builds: every source compiled together with zlib
 * alone still makes the zlib library. */
#ifdef PYX_INFLATER_ISAL

#include "inflate_isal.h"

#include <cstddef>
#include <cstring>

#include <isa-l/igzip_lib.h>

#include "../isal.h"

/* ISA-L's state (about 85 KiB) is allocated once per entry.  After a hand-over
 * the same block holds zlib's state and window from its front (bump
 * allocated; zlib frees it all at once with inflateEnd) and scratch output at
 * its back. */
struct pyxlocal::IsalInflater {
    union {
        inflate_state state;
        unsigned char bytes[sizeof(inflate_state)];
    };
    std::size_t arenaUsed;
};

namespace {

constexpr std::size_t ARENA_ALIGN = 16;
constexpr uint32_t SCRATCH_SIZE = 32768;
/* zlib's state (about 7 KiB) and its 32 KiB window fit in front of the scratch. */
static_assert(sizeof(inflate_state) >= SCRATCH_SIZE + 48 * 1024,
              "ISA-L's state is too small to lend");

voidpf arenaAlloc(voidpf opaque, uInt items, uInt size) {
    auto *inflater = static_cast<pyxlocal::IsalInflater *>(opaque);
    const std::size_t limit = sizeof inflater->bytes - SCRATCH_SIZE;
    if (size != 0 && items > limit / size) {
        return Z_NULL;
    }
    const std::size_t want = (std::size_t{items} * size + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1);
    if (want > limit - inflater->arenaUsed) {
        return Z_NULL;
    }
    void *block = inflater->bytes + inflater->arenaUsed;
    inflater->arenaUsed += want;
    return block;
}

void arenaFree(voidpf, voidpf) {}

}  // namespace

namespace pyxlocal {

IsalInflater *isalCreate() {
    void *block = allocate(sizeof(IsalInflater));
    if (block == nullptr) {
        return nullptr;
    }
    /* Default-initialised: ISA-L sets up what it reads, and clearing 85 KiB
     * for every entry opened would cost more than a small entry's reading. */
    auto *inflater = new (block) IsalInflater;
    isalStart(&inflater->state);
    inflater->arenaUsed = 0;
    return inflater;
}

void isalRelease(IsalInflater *inflater) { release(inflater); }

int isalInflate(IsalInflater *inflater, z_stream &z) {
    inflate_state &s = inflater->state;
    if (s.block_state == ISAL_BLOCK_FINISH) {
        return Z_STREAM_END; /* as zlib answers after the end: nothing more */
    }
    const uint32_t inBefore = z.avail_in;
    const uint32_t outBefore = z.avail_out;
    s.next_in = z.next_in;
    s.avail_in = z.avail_in;
    s.next_out = z.next_out;
    s.avail_out = z.avail_out;
    /* Running out of input or of room is no fault. */
    auto fine = [](int ret) {
        return ret == ISAL_DECOMP_OK || ret == ISAL_END_INPUT || ret == ISAL_OUT_OVERFLOW;
    };
    int ret = isal_inflate(&s);
    if (fine(ret) && s.avail_out == 0 && s.block_state != ISAL_BLOCK_FINISH) {
        /* With the buffer full, zlib still reads what needs no room: the end
         * of the block, the next block's header, the code after it, so that
         * the stream's end or a fault there shows in this very step.  ISA-L
         * reads ahead into its own buffer (delivered by the next step) and
         * meets them too. */
        ret = isal_inflate(&s);
    }
    const uint32_t consumed = inBefore - s.avail_in;
    const uint32_t produced = outBefore - s.avail_out;
    z.next_in = s.next_in;
    z.avail_in = s.avail_in;
    z.next_out = s.next_out;
    z.avail_out = s.avail_out;
    z.total_out += produced;
    if (!fine(ret)) {
        return PYX_ZLIB_DECIDES; /* damaged data: zlib says what and where */
    }
    if (s.block_state == ISAL_BLOCK_FINISH) {
        /* The bytes after the stream's last bit go back to this call's
         * input, where zlib leaves them; bytes loaded by earlier calls lie
         * in chunks already gone, and nothing reads past the stream. */
        std::size_t kept = consumed;
        isalGiveBack(s, &kept);
        const auto unread = static_cast<uint32_t>(consumed - kept);
        z.next_in -= unread;
        z.avail_in += unread;
        return Z_STREAM_END;
    }
    if (produced == 0 && consumed == 0) {
        /* The data ran out: zlib delivers what ISA-L still holds back. */
        return PYX_ZLIB_DECIDES;
    }
    return Z_OK;
}

int isalHandOver(IsalInflater *inflater, z_stream &z, unsigned char **scratch,
                 uint32_t *scratchSize) {
    inflater->arenaUsed = 0;
    std::memset(&z, 0, sizeof z);
    z.zalloc = arenaAlloc;
    z.zfree = arenaFree;
    z.opaque = inflater;
    *scratch = inflater->bytes + sizeof inflater->bytes - SCRATCH_SIZE;
    *scratchSize = SCRATCH_SIZE;
    return inflateInit2(&z, -MAX_WBITS);
}

}  // namespace pyxlocal

#endif /* PYX_INFLATER_ISAL */
