/* crc32.h -- the one CRC-32 of every interface: zlib's value (the running
 * CRC, starting from 0), computed by ISA-L where the build has it. */
#ifndef PYX_CRC32_H
#define PYX_CRC32_H

#include <cstddef>
#include <cstdint>

namespace pyxlocal {

uint32_t crc32Update(uint32_t crc, const unsigned char *data, std::size_t length);

}  // namespace pyxlocal

#endif /* PYX_CRC32_H */
