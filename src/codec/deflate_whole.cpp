/* deflate_whole.cpp -- a whole Deflate stream in memory inflated in one call
 * by libdeflate (builds with PYX_WITH_LIBDEFLATE), for reads that ask for a
 * whole entry at once: about twice as fast as zlib.  Any outcome but a
 * stream that ends within the room sends the caller back to the streaming
 * codec, whose verdict is the one that counts, so both agree.  libdeflate
 * 1.14 allocates its decompressor (about 32 KiB) with malloc: its only hook,
 * libdeflate_set_memory_allocator, is global to the process, which a library
 * must not change under its program. */
#include "codecs.h"

#ifdef PYX_WITH_LIBDEFLATE

#include <cstddef>

#include <libdeflate.h>

namespace pyxlocal {

CodecStatus wholeDeflate(const unsigned char *in, std::size_t inLength, unsigned char *out,
                         std::size_t room, std::size_t *used, std::size_t *produced) {
    *used = 0;
    *produced = 0;
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (d == nullptr) {
        return CodecStatus::NoMemory;
    }
    const libdeflate_result result =
        libdeflate_deflate_decompress_ex(d, in, inLength, out, room, used, produced);
    libdeflate_free_decompressor(d);
    return result == LIBDEFLATE_SUCCESS ? CodecStatus::End : CodecStatus::Damaged;
}

}  // namespace pyxlocal

#endif /* PYX_WITH_LIBDEFLATE */
