/* inflate_isal.h -- ISA-L's raw inflater in zlib's place, in builds made with
 * PYX_ISAL=all.  Private to the library.  Its start and where a stream ended
 * are the building blocks the archive interface's ISA-L road shares
 * (src/isal.h).
 *
 * Every result must stay exactly what zlib gives.  For intact data ISA-L
 * delivers the same bytes, so isalInflate() stands in for one
 * inflate(Z_SYNC_FLUSH) step.  Where ISA-L cannot tell what zlib would answer
 * it says PYX_ZLIB_DECIDES instead, and the entry reader hands the entry over
 * to zlib for good: zlib decodes it again from its first byte up to the
 * bytes already delivered and carries on from there.  That happens for
 * damaged data (ISA-L's checks are not zlib's, and it finds faults further
 * ahead of what it delivers), for data that ends early (ISA-L keeps back the
 * last codes it cannot decode in one table look-up, where zlib would deliver
 * them), and when a fetch fails in the middle (the same held-back codes).
 * zlib then runs inside the memory ISA-L used, so nothing is allocated
 * while reading.
 *
 * One difference is left: ISA-L reads a block whose set of Huffman codes is
 * incomplete, where zlib refuses the set.  When the unused codes never occur
 * ISA-L decodes the stream to its bytes, and an entry zlib finds damaged
 * reads as sound here.  Telling would mean parsing every block header ISA-L
 * passes, which its interface does not stop at. */
#ifndef PYX_INFLATE_ISAL_H
#define PYX_INFLATE_ISAL_H

#include <cstdint>

#include <zlib.h>

namespace pyxlocal {

struct IsalInflater;

/* A raw inflater at the start of a stream; null when memory runs out. */
IsalInflater *isalCreate();
void isalRelease(IsalInflater *inflater);

/* isalInflate's answer when zlib must decide the step. */
constexpr int PYX_ZLIB_DECIDES = 1000;

/* One step over z's cursors (next_in, avail_in, next_out, avail_out,
 * total_out), as inflate(&z, Z_SYNC_FLUSH) takes it: Z_OK, Z_STREAM_END, or
 * PYX_ZLIB_DECIDES, after which the cursors are of no further use. */
int isalInflate(IsalInflater *inflater, z_stream &z);

/* Sets z up as zlib's raw inflater (window bits -15) within the inflater's
 * own memory, which ISA-L gives up for good, and lends the rest of that
 * memory as scratch room for output.  inflateInit2's result. */
int isalHandOver(IsalInflater *inflater, z_stream &z, unsigned char **scratch,
                 uint32_t *scratchSize);

}  // namespace pyxlocal

#endif /* PYX_INFLATE_ISAL_H */
