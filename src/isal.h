/* isal.h -- the ISA-L building blocks both interfaces share, in builds with
 * PYX_WITH_ISAL: a raw inflater's start, and where its stream ended.
 *
 * ISA-L loads input ahead of its need, so when a stream ends its cursors
 * stand past the stream's last byte: read_in_length counts the bits loaded
 * and not used, and its whole bytes belong to whatever follows the stream.
 * Every reader of an ISA-L stream's end takes them back through isalGiveBack. */
#ifndef PYX_ISAL_H
#define PYX_ISAL_H

#ifdef PYX_WITH_ISAL

#include <cstddef>
#include <cstring>

#include <isa-l/igzip_lib.h>

namespace pyxlocal {

/* A raw inflater at a stream's start: ZIP keeps the CRC-32 itself.
 * isal_inflate_init sets up what ISA-L reads of a sound stream, but a
 * hostile stream's back-reference can reach into the history buffer before
 * anything was written there, and ISA-L copies those bytes out: cleared,
 * they are zeros rather than whatever the heap held before. */
inline void isalStart(inflate_state *s) {
    std::memset(s->tmp_out_buffer, 0, sizeof s->tmp_out_buffer);
    isal_inflate_init(s);
    s->crc_flag = ISAL_DEFLATE;
}

/* Once s has reached the stream's end (block_state ISAL_BLOCK_FINISH): the
 * whole bytes loaded past its last bit go back, out of the *consumed bytes
 * of the last call first; the answer is what is left over, loaded by calls
 * before it. */
inline std::size_t isalGiveBack(const inflate_state &s, std::size_t *consumed) {
    const std::size_t unread =
        s.read_in_length > 0 ? static_cast<std::size_t>(s.read_in_length) / 8 : 0;
    if (unread > *consumed) {
        const std::size_t before = unread - *consumed;
        *consumed = 0;
        return before;
    }
    *consumed -= unread;
    return 0;
}

}  // namespace pyxlocal

#endif /* PYX_WITH_ISAL */

#endif /* PYX_ISAL_H */
