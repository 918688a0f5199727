/* crc32.cpp -- the CRC-32 by the fastest library at hand: ISA-L's runs about
 * four times as fast as zlib's, which matters once inflating is fast. */
#include "crc32.h"

#include <zlib.h>
#ifdef PYX_WITH_ISAL
#include <isa-l/crc.h>
#endif

namespace pyxlocal {

uint32_t crc32Update(uint32_t crc, const unsigned char *data, std::size_t length) {
#ifdef PYX_WITH_ISAL
    /* ISA-L's folding costs more to set up than a table takes for a few
     * bytes, which is what tiny entries have: zlib's table, byte by byte. */
    constexpr std::size_t kShort = 16;
    if (length < kShort) {
        const z_crc_t *table = get_crc_table();
        uint32_t c = ~crc;
        for (std::size_t i = 0; i < length; ++i) {
            c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
        }
        return ~c;
    }
    /* ISA-L only reads the bytes; its prototype lacks the const. */
    return crc32_gzip_refl(crc, const_cast<unsigned char *>(data), length);
#else
    return static_cast<uint32_t>(crc32_z(crc, data, length));
#endif
}

}  // namespace pyxlocal
